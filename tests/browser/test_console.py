#!/usr/bin/python3
"""The administrators' console in a real browser (Debian's Chromium, headless).

One server on a seeded temporary store and one browser serve the whole file.
Every expected figure is computed here from the seed, never read back from the
server, and every wait is an explicit condition with a deadline.

    test_console.py --server PATH/corvessaserver --screenshots DIR [unittest options]
"""

import argparse
import csv
import datetime as dt
import io
import math
import os
import shutil
import signal
import struct
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
from http.client import HTTPConnection

from selenium.webdriver.common.by import By

# Run from the source tree: leave no __pycache__ behind in it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import consolefixture as cf  # noqa: E402
import browserpage as bp  # noqa: E402
from browserpage import WAIT, BrowserLog, bad_log_entries, make_driver  # noqa: E402

# A live report must show within this, whatever the build.
LIVE_WAIT = 5
# Below the CTest timeout, so the browser and the server are stopped by us, not orphaned.
RUN_LIMIT = 270


def path_of(driver):
    return urllib.parse.urlsplit(driver.current_url).path


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    return struct.unpack(">II", head[16:24])


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def http(url, cookie=None, data=None, headers=None):
    """(status, headers, body) without following redirects."""
    request = urllib.request.Request(url, data=data, headers=dict(headers or {}))
    if cookie:
        request.add_header("Cookie", "corvessa_session=" + cookie)
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(request, timeout=WAIT) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class ConsoleInBrowser(bp.PageHelpers, unittest.TestCase):
    server_binary = None
    screenshot_dir = None

    @classmethod
    def setUpClass(cls):
        cls.started = time.monotonic()
        cls.folder = tempfile.mkdtemp(prefix="console-browser-")
        cls.server = cf.Server(cls.server_binary, cls.folder)
        cls.seed = cf.Seeder(cls.server)
        cls.model = cls.seed.model
        cls.driver = None
        cls.drivers = []
        try:
            cls.seed.before_start()
            cls.server.start(timeout=WAIT)
            cls.seed.after_start()
            cls.driver = make_driver()
            cls.drivers.append(cls.driver)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.log = BrowserLog(cls.driver)
        cls.base = cls.server.console
        print(f"\nserver: console {cls.base}, reports on port {cls.server.report_port}, "
              f"{len(cls.model.reports)} reports seeded, ready in {time.monotonic() - cls.started:.1f} s",
              flush=True)

    @classmethod
    def quit_drivers(cls):
        while cls.drivers:
            cls.drivers.pop().quit()

    @classmethod
    def tearDownClass(cls):
        cls.quit_drivers()
        code = cls.server.stop()
        keep = code != 0
        if keep:
            print(f"server exit status {code}; its standard error:\n{cls.server.errors()}", file=sys.stderr)
        else:
            shutil.rmtree(cls.folder, ignore_errors=True)
        print(f"whole file: {time.monotonic() - cls.started:.1f} s", flush=True)
        # A crash or a sanitizer report at shutdown fails the run.
        assert code == 0, f"corvessaserver exited with {code} (files kept in {cls.folder})"

    def setUp(self):
        self.t0 = time.monotonic()
        self.sign_in_if_needed()
        self.log.new_bad_entries()  # what the sign-in left is not this test's

    def tearDown(self):
        bad = self.log.new_bad_entries()
        print(f"  [{time.monotonic() - self.t0:.1f} s]", end=" ", flush=True)
        self.assertEqual(bad, [], "the browser logged script errors or CSP violations")

    # ---- helpers ------------------------------------------------------------

    def session_cookie(self, driver=None):
        for c in (driver or self.driver).get_cookies():
            if c["name"] == "corvessa_session" and c["value"]:
                return c
        return None

    def wait_charts_drawn(self):
        # Chart.js animates: a screenshot or a pixel check waits for the end.
        self.wait(lambda: self.js("""
            return ['chart-days', 'chart-color'].every(id => {
                const c = document.getElementById(id);
                const chart = window.Chart && Chart.getChart(c);
                return chart && !Chart.animator.running(chart);
            });"""), "the charts were not drawn")

    # ---- 1. signing in and out ---------------------------------------------------

    def test_01_sign_in(self):
        d = self.driver
        d.delete_all_cookies()
        d.get(f"{self.base}/overview")
        self.wait_ready("signin")
        self.assertEqual(path_of(d), "/console/signin", "a page without a session must lead to the sign-in")

        self.sign_in(password="not-the-password-1")
        self.wait(lambda: "error=credentials" in d.current_url, "a wrong password was not turned back")
        self.wait_ready("signin")
        message = d.find_element(By.ID, "signin-message")
        self.assertTrue(message.is_displayed(), "no message after a wrong password")
        self.assertEqual(message.text, "Wrong name or password.")
        self.assertIsNone(self.session_cookie(), "a wrong password opened a session")

        self.sign_in()
        self.wait_ready("overview")
        self.assertEqual(path_of(d), "/console/overview")
        self.wait(lambda: d.find_element(By.ID, "admin-name").text == cf.ADMIN_NAME,
                  "the administrator's name is not shown")
        cookie = self.session_cookie()
        self.assertIsNotNone(cookie, "no session cookie after signing in")
        self.assertTrue(cookie["httpOnly"], "the session cookie is readable by scripts")
        self.assertEqual(cookie["sameSite"], "Strict")
        self.assertNotIn("corvessa_session", self.js("return document.cookie"))

    def test_02_sign_out(self):
        d = self.driver
        self.open_page("overview")
        old = self.session_cookie()["value"]
        status, _, _ = http(f"{self.base}/api/overview", cookie=old)
        self.assertEqual(status, 200, "the session cookie does not open the API")

        d.find_element(By.ID, "signout").click()
        self.wait_ready("signin")
        self.assertEqual(path_of(d), "/console/signin")
        self.assertEqual(d.find_element(By.ID, "signin-message").text, "You are signed out.")
        self.assertIsNone(self.session_cookie(), "the session cookie outlived the sign-out")
        # The server forgot the session itself, not only the browser its cookie.
        status, _, body = http(f"{self.base}/api/overview", cookie=old)
        self.assertEqual(status, 401, f"the API still answers a signed-out session: {body[:200]!r}")
        d.get(f"{self.base}/reports")
        self.wait_ready("signin")
        self.assertEqual(path_of(d), "/console/signin")

        # A page left open when its session ends elsewhere goes to the sign-in at its next call.
        self.sign_in()
        self.wait_ready("overview")
        self.open_page("reports")
        token = self.js("return document.querySelector('meta[name=\"csrf-token\"]').content")
        status, headers, _ = http(f"{self.base}/signout", cookie=self.session_cookie()["value"],
                                  data=urllib.parse.urlencode({"csrf": token}).encode(),
                                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual((status, headers.get("Location")), (303, "/console/signin?signedout=1"))
        d.find_element(By.ID, "filter-apply").click()
        self.wait_ready("signin")
        self.assertEqual(path_of(d), "/console/signin", "a page whose session ended stayed open")

    # ---- 2. every page shows the seed's figures --------------------------------

    def test_03_overview_figures_and_charts(self):
        self.open_page("overview")
        expected = self.model.overview(dt.date.today())
        for period in ("today", "week", "month"):
            pages, jobs = expected[period]
            box = f"figure-{period}"
            self.assertEqual((self.attr(box), self.attr(box, "data-jobs")), (str(pages), str(jobs)),
                             f"{period}: pages and jobs")
            shown = self.driver.find_element(By.CSS_SELECTOR, f"#{box} .figure-value").text
            self.assertEqual(shown, f"{pages:,}", f"{period}: the figure as written")
        self.assertEqual((self.attr("figure-color"), self.attr("figure-mono")),
                         (str(expected["color"]), str(expected["mono"])), "colour and mono pages, 30 days")
        for list_id, key in (("top-users", "top_users"), ("top-printers", "top_printers")):
            shown = self.js("return [...document.querySelectorAll('#' + arguments[0] + ' li')]"
                            ".map(li => [li.querySelector('.datum').textContent, Number(li.dataset.value)])",
                            list_id)
            self.assertEqual([tuple(x) for x in shown], expected[key], list_id)
        self.assertGreater(len(expected["top_users"]), 1, "the seed should rank several users")

        self.wait_charts_drawn()
        charts = self.js("""
            const out = {};
            for (const id of ['chart-days', 'chart-color']) {
                const c = document.getElementById(id);
                const chart = Chart.getChart(c);
                // Painted pixels prove the chart drew, not only that it exists.
                const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                let painted = 0;
                for (let i = 3; i < px.length; i += 4) if (px[i]) painted++;
                out[id] = {width: c.width, height: c.height, painted,
                           labels: chart.data.labels.length,
                           data: chart.data.datasets.map(s => s.data.slice())};
            }
            return out;""")
        days = charts["chart-days"]
        self.assertGreater(days["width"], 0)
        self.assertGreater(days["painted"], 1000, "the bar chart is blank")
        self.assertEqual(days["labels"], 30)
        mono, color = days["data"]
        self.assertEqual(len(mono), 30)
        self.assertEqual([[m + c, c] for m, c in zip(mono, color)], [[p, c] for _, p, c in expected["days"]],
                         "pages per day (mono + colour, colour)")
        ring = charts["chart-color"]
        self.assertGreater(ring["painted"], 1000, "the doughnut chart is blank")
        self.assertEqual(ring["data"], [[expected["color"], expected["mono"]]])
        # The same figures as a table, newest day first.
        table = self.table_rows_plain("days-table")
        self.assertEqual(table, [[str(p), str(c)] for _, p, c in reversed(expected["days"])])

    def table_rows_plain(self, table_id):
        return self.js("return [...document.querySelectorAll('#' + arguments[0] + ' tbody tr')]"
                       ".map(tr => [...tr.querySelectorAll('td[data-value]')].map(td => td.dataset.value))", table_id)

    def test_04_reports_totals_and_first_page(self):
        self.open_page("reports")
        reports = self.model.reports
        self.assertEqual(self.attr("reports-total"), str(len(reports)), "total count")
        self.assertEqual(self.attr("reports-pages"), str(sum(r.pages for r in reports)), "total pages")
        self.assertEqual(self.driver.find_element(By.ID, "reports-total").text, f"{len(reports):,} reports")
        self.assertEqual(self.attr("page-info", "data-pages"), str(math.ceil(len(reports) / 50)))
        shown = self.table_rows("reports-table", [".col-user", ".col-computer", ".col-printer", 5, ".col-color",
                                                  ".col-document"])
        expected = [[str(r.id), r.user, r.host, r.printer, str(r.pages), "color" if r.color else "mono", r.document]
                    for r in self.model.newest_first()[:50]]
        self.assertEqual(shown, expected, "the first page, newest first")

    def test_05_people_list_and_enrolled_mark(self):
        self.open_page("people")
        shown = self.table_rows("people-table", [".col-host", ".col-name", ".col-lastname", 4])
        enrolled = self.js("return Object.fromEntries([...document.querySelectorAll('#people-table tbody tr')]"
                           ".map(tr => [tr.dataset.id, [tr.dataset.enrolled,"
                           " !!tr.querySelector('.badge-enrolled')]]))")
        people = sorted(self.model.people.values(), key=lambda p: (p.host.upper(), p.id))
        self.assertEqual(shown, [[str(p.id), p.host, p.name, p.last_name, str(self.model.reports_of(p.id))]
                                 for p in people])
        self.assertEqual(enrolled, {str(p.id): ["1" if p.enrolled else "0", p.enrolled] for p in people},
                         "only the computer that enrolled itself is marked")
        self.assertEqual(self.attr("enrolled-note"), "1")
        # A name with a right-to-left override stays isolated: it cannot reorder the page.
        rtl = next(p for p in people if p.name == cf.RTL_NAME)
        bidi = self.js("const s = document.querySelector('#people-table tr[data-id=\"' + arguments[0] + '\"]"
                       " .col-name .datum'); return [s.dir, getComputedStyle(s).unicodeBidi]", str(rtl.id))
        self.assertEqual(bidi[0], "auto")
        self.assertIn(bidi[1], ("isolate", "plaintext", "isolate-override"))

        before = self.renders()
        self.driver.find_element(By.ID, "filter-enrolled").click()
        self.wait(lambda: self.renders() > before, "the enrolled-only filter did not re-render")
        only = [row[0] for row in self.table_rows("people-table", [])]
        self.assertEqual(only, [str(p.id) for p in people if p.enrolled])

    def test_06_agents_list(self):
        self.open_page("agents")
        shown = self.table_rows("agents-table", [".col-host", ".col-ip", 3, 7, 8])
        versions = self.js("return Object.fromEntries([...document.querySelectorAll('#agents-table tbody tr')]"
                           ".map(tr => [tr.dataset.id, tr.cells[3].textContent]))")
        expected = {a.host: [a.host, a.host, a.ip, str(a.version) if a.version is not None else "",
                             str(a.registrations), str(a.notices)] for a in self.model.agents.values()}
        self.assertEqual(sorted(shown), sorted(expected.values()))
        self.assertEqual(versions, {a.host: "%d.%02d" % divmod(a.version, 100) for a in self.model.agents.values()},
                         "versions as the agents show them (402 is 4.02)")
        self.assertEqual(self.attr("agents-count"), str(len(self.model.agents)))

    # ---- 3. filters change the table and the export -----------------------------

    def test_07_filters_table_and_export(self):
        d = self.driver
        # The seed's own day: the range must not move if the run crosses midnight.
        seeded = self.seed.now.date()
        first, last = seeded - dt.timedelta(days=20), seeded - dt.timedelta(days=6)
        subset = [r for r in self.model.reports if "canon ir" in r.printer.lower() and first <= r.local_day <= last]
        self.assertTrue(5 < len(subset) <= 50, f"the seed gives {len(subset)} rows; the test wants one page")

        self.open_page("reports")
        printer = d.find_element(By.ID, "filter-printer")
        printer.clear()
        printer.send_keys("canon ir")  # lower case: the filter ignores case
        self.js("document.getElementById('filter-from').value = arguments[0];"
                "document.getElementById('filter-to').value = arguments[1];", first.isoformat(), last.isoformat())
        before = self.renders()
        d.find_element(By.ID, "filter-apply").click()
        self.wait(lambda: self.renders() > before, "applying the filters did not re-render the table")
        self.wait_ready("reports")

        def check_table(where):
            ids = [row[0] for row in self.table_rows("reports-table", [])]
            documents = [row[1] for row in self.table_rows("reports-table", [".col-document"])]
            self.assertEqual(ids, [str(r.id) for r in self.model.newest_first(subset)], where)
            self.assertEqual(self.attr("reports-total"), str(len(subset)), where)
            self.assertEqual(self.attr("reports-pages"), str(sum(r.pages for r in subset)), where)
            # The range is of whole local days: the first and last seconds in, the next ones out.
            for inside in ("Primo minuto.pdf", "Ultimo minuto.pdf"):
                self.assertIn(inside, documents, where)
            for outside in ("Fuori prima.pdf", "Fuori dopo.pdf"):
                self.assertNotIn(outside, documents, where)

        check_table("after Apply")
        # The filters live in the address: a reload shows the same.
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(d.current_url).query)
        self.assertEqual(query, {"printer": ["canon ir"], "from": [first.isoformat()], "to": [last.isoformat()]})
        d.refresh()
        self.wait_ready("reports")
        check_table("after a reload")

        href = d.find_element(By.ID, "export-csv").get_attribute("href")
        status, headers, body = http(href, cookie=self.session_cookie()["value"])
        self.assertEqual(status, 200, body[:300])
        self.assertTrue(headers.get("Content-Type", "").startswith("text/csv"))
        self.assertIn("attachment", headers.get("Content-Disposition", ""))
        text = body.decode("utf-8")
        self.assertTrue(text.endswith("\r\n"))
        self.assertEqual(text.count("\r\n"), len(subset) + 1, "header plus one line per filtered report")
        rows = list(csv.reader(io.StringIO(text, newline="")))
        self.assertEqual(rows[0], cf.CSV_HEADER)
        self.assertEqual(sorted(rows[1:], key=lambda row: int(row[0])),
                         [r.csv_row() for r in sorted(subset, key=lambda r: r.id)])
        # The seed put every awkward document in this subset: each came out as text.
        documents = {row[10] for row in rows[1:]}
        for awkward in cf.AWKWARD_DOCUMENTS:
            self.assertIn(cf.csv_cell(awkward), documents)
        self.assertIn("'=SUM(A1:A3)", documents)

        # Without the session the export is refused.
        status, _, _ = http(href)
        self.assertEqual(status, 401)

    # ---- 4. People: a mapping added and edited ------------------------------------

    def test_08_people_add_and_edit(self):
        d = self.driver
        self.open_page("people")

        def row_values(pid):
            rows = [r for r in self.table_rows("people-table", [".col-host", ".col-name", ".col-lastname"])
                    if r[0] == pid]
            return rows[0][1:] if rows else None

        def submit_new(host, name, last):
            for box, value in (("person-host", host), ("person-name", name), ("person-lastname", last)):
                field = d.find_element(By.ID, box)
                field.clear()
                field.send_keys(value)
            before = self.renders()
            d.find_element(By.ID, "person-add").click()
            self.wait(lambda: self.renders() > before, "adding did not re-render the list")

        submit_new("PC-NUOVO-42", "Giulia", "Ferri")
        added = [r for r in self.table_rows("people-table", [".col-host"]) if r[1] == "PC-NUOVO-42"]
        self.assertEqual(len(added), 1, "the new mapping is not listed")
        pid = added[0][0]
        self.assertEqual(row_values(pid), ["PC-NUOVO-42", "Giulia", "Ferri"])
        self.model.people[int(pid)] = cf.Person(int(pid), "PC-NUOVO-42", "Giulia", "Ferri")

        # A computer that has a user already (names compare without case) is refused, visibly.
        count = len(self.table_rows("people-table", []))
        submit_new("pc-anna", "Altra", "Persona")
        self.assertEqual(d.find_element(By.ID, "message").text, "The computer pc-anna has a user already.")
        self.assertEqual(len(self.table_rows("people-table", [])), count, "a refused mapping was listed")

        d.find_element(By.CSS_SELECTOR, f'button[data-action="edit"][data-id="{pid}"]').click()
        name = self.wait(lambda: d.find_element(By.ID, "edit-name"), "the row did not open for editing")
        name.clear()
        name.send_keys("Giulietta")
        last = d.find_element(By.ID, "edit-lastname")
        last.clear()
        last.send_keys("Ferri Rossi")
        before = self.renders()
        d.find_element(By.CSS_SELECTOR, f'button[data-action="save"][data-id="{pid}"]').click()
        self.wait(lambda: self.renders() > before and not d.find_elements(By.ID, "edit-name"),
                  "saving did not close the editor")
        self.assertEqual(row_values(pid), ["PC-NUOVO-42", "Giulietta", "Ferri Rossi"])
        self.model.people[int(pid)] = cf.Person(int(pid), "PC-NUOVO-42", "Giulietta", "Ferri Rossi")

        d.refresh()
        self.wait_ready("people")
        self.assertEqual(row_values(pid), ["PC-NUOVO-42", "Giulietta", "Ferri Rossi"], "the edit did not last")

    # ---- 5. live reports --------------------------------------------------------------

    def watch(self, script):
        """Marks the document (a reload would lose the mark) and starts a change watcher."""
        self.js("window.__sameDocument = true; window.__changedAt = null;" + script)
        self.wait(lambda: self.attr("live-state", "data-state") == "open", "the live stream did not open")

    def test_09_live_reports(self):
        self.open_page("overview")
        self.watch("new MutationObserver(() => { window.__changedAt = window.__changedAt || Date.now(); })"
                   ".observe(document.getElementById('figure-today'),"
                   " {attributes: true, attributeFilter: ['data-value']});")
        before = int(self.attr("figure-today"))
        sent = time.time() * 1000
        report = self.seed.send_report("PC-MARA", cf.PRINTER_HP, 7, False, "Ordine materiale ufficio.pdf")
        self.wait(lambda: self.attr("figure-today") == str(before + 7),
                  "the Today figure did not follow a new report", timeout=LIVE_WAIT, poll=0.05)
        self.assertTrue(self.js("return window.__sameDocument === true"), "the page was reloaded")
        overview_delay = self.js("return window.__changedAt") - sent
        self.assertEqual(self.attr("figure-today"), str(self.model.overview(report.local_day)["today"][0]))

        self.open_page("reports")
        self.watch("new MutationObserver(() => { window.__changedAt = window.__changedAt || Date.now(); })"
                   ".observe(document.querySelector('#reports-table tbody'), {childList: true});")
        total_before = int(self.attr("reports-total"))
        sent = time.time() * 1000
        report = self.seed.send_report("PC-ANNA", cf.PRINTER_EPSON, 3, True, "Preventivo 2026-118.pdf")
        self.wait(lambda: self.js("const r = document.querySelector('#reports-table tbody tr');"
                                  " return r && r.dataset.id") == str(report.id),
                  "the new report is not at the top of the table", timeout=LIVE_WAIT, poll=0.05)
        self.assertTrue(self.js("return window.__sameDocument === true"), "the page was reloaded")
        reports_delay = self.js("return window.__changedAt") - sent
        top = self.table_rows("reports-table", [".col-user", ".col-document"])
        self.assertEqual(top[0], [str(report.id), report.user, "Preventivo 2026-118.pdf"])
        self.assertEqual(len(top), 50, "the first page grew past its size")
        self.assertEqual(self.attr("reports-total"), str(total_before + 1))
        self.assertEqual(self.attr("reports-total"), str(len(self.model.reports)))
        print(f"\n  live delay: overview {overview_delay:.0f} ms, reports {reports_delay:.0f} ms", end="")

    # ---- 6. hostile text ------------------------------------------------------------

    def test_10_hostile_text_stays_text(self):
        d = self.driver
        self.open_page("reports", "q=pwned")
        cells = d.find_elements(By.CSS_SELECTOR, "#reports-table tbody td.col-document")
        self.assertEqual(sorted(c.text for c in cells), sorted([cf.SCRIPT_PAYLOAD, cf.IMG_PAYLOAD]))
        found = self.js("""
            const body = document.querySelector('#reports-table tbody');
            return {elements: body.querySelectorAll('img, script').length,
                    fetched: performance.getEntriesByType('resource').map(e => e.name)
                                 .filter(n => /\\/x$/.test(new URL(n).pathname))};""")
        self.assertEqual(found, {"elements": 0, "fetched": []}, "a payload became markup")

        # 1,024 characters in one word: shown whole in the text and tooltip, without widening the page.
        self.open_page("reports", "q=" + cf.LONG_DOCUMENT[:40])
        long = self.js("""
            const d = document.querySelector('#reports-table tbody td.col-document .datum');
            return {text: d.textContent, title: d.title, width: d.getBoundingClientRect().width,
                    page: document.documentElement.scrollWidth, view: document.documentElement.clientWidth};""")
        self.assertEqual((long["text"], long["title"]), (cf.LONG_DOCUMENT, cf.LONG_DOCUMENT))
        self.assertLess(long["width"], long["view"] / 2, "the long name widened its column")
        self.assertLessEqual(long["page"], long["view"], "the long name made the page scroll sideways")

        for page in ("overview", "reports", "people", "agents"):
            self.open_page(page)  # checks window.pwned on each
        self.assertEqual(self.js("return typeof window.pwned"), "undefined")

    def test_11_csp_blocks_inline_script_and_the_log_sees_it(self):
        # Proves the log check can fail: an injected inline script is refused and reported.
        self.open_page("overview")
        self.js("const s = document.createElement('script'); s.textContent = 'window.probe = 1';"
                "document.head.appendChild(s); setTimeout(() => { throw new Error('log-probe'); }, 0);")
        self.wait(lambda: len(bad_log_entries(self.log.collect()[self.log.checked:])) >= 2,
                  "the CSP violation and the error did not reach the browser log")
        bad = self.log.new_bad_entries()
        self.assertTrue(any("Content Security Policy" in e["message"] for e in bad), bad)
        self.assertTrue(any("log-probe" in e["message"] for e in bad), bad)
        self.assertIsNone(self.js("return window.probe === undefined ? null : window.probe"),
                          "an inline script ran: the page has no working CSP")
        status, headers, _ = http(f"{self.base}/overview", cookie=self.session_cookie()["value"])
        self.assertEqual(status, 200)
        policy = headers.get("Content-Security-Policy", "")
        self.assertIn("script-src 'self'", policy)
        self.assertNotIn("unsafe-inline", policy)

    # ---- 7. English and Italian ------------------------------------------------------

    def test_12_english_and_italian(self):
        nav = "return [...document.querySelectorAll('.nav a')].map(a => a.textContent)"
        self.open_page("reports")
        self.assertEqual(self.js("return document.documentElement.lang"), "en")
        self.assertEqual(self.js(nav), ["Overview", "Reports", "People", "Agents", "Money", "Audit log", "Accounts"])
        self.assertEqual(self.driver.find_element(By.ID, "signout").text, "Sign out")

        italian = make_driver(italian=True)
        self.drivers.append(italian)
        log = BrowserLog(italian)
        try:
            italian.get(f"{self.base}/signin")
            self.wait_ready("signin", driver=italian)
            self.assertEqual(self.js("return document.documentElement.lang", driver=italian), "it")
            self.assertEqual(italian.find_element(By.TAG_NAME, "h1").text, "Accesso")
            self.assertEqual(italian.find_element(By.ID, "signin-submit").text, "Accedi")
            self.sign_in(italian, password="non-e-la-password")
            self.wait(lambda: "error=credentials" in italian.current_url, "the wrong password was accepted",
                      driver=italian)
            self.wait_ready("signin", driver=italian)
            self.assertEqual(italian.find_element(By.ID, "signin-message").text, "Nome o password errati.")
            self.sign_in(italian)
            self.wait_ready("overview", driver=italian)
            self.assertEqual(self.js(nav, driver=italian), ["Riepilogo", "Stampe", "Persone", "Agenti", "Costi", "Registro", "Account"])
            self.assertEqual(italian.find_element(By.ID, "signout").text, "Esci")
            self.assertEqual(italian.find_element(By.CSS_SELECTOR, "#figure-today .figure-label").text, "Oggi")
            self.open_page("reports", driver=italian)
            n = len(self.model.reports)
            self.assertEqual(italian.find_element(By.ID, "reports-total").text,
                             f"{n:,} stampe".replace(",", "."))
            self.assertEqual(log.new_bad_entries(), [], "the Italian pages logged errors")
        finally:
            self.drivers.remove(italian)
            italian.quit()

    # ---- 8. layout and screenshots for docs/screenshots.md ---------------------------------

    def cut_cells(self, page):
        """Table cells whose content spills past their edge (a .datum ends in an ellipsis on purpose)."""
        self.open_page(page)
        return self.js("""
            const out = [];
            document.querySelectorAll('table td, table th').forEach(cell => {
                if (cell.querySelector('.datum')) return;
                const box = cell.getBoundingClientRect();
                const over = Math.max(cell.scrollWidth - cell.clientWidth,
                    ...[...cell.querySelectorAll('*')].map(e => {
                        const r = e.getBoundingClientRect();
                        return r.width ? Math.max(r.right - box.right, box.left - r.left) : 0;
                    }));
                // Two pixels of rounding are not a cut.
                if (over > 2) out.push(cell.tagName + ' "' + cell.textContent.trim().slice(0, 40) + '" by '
                                       + Math.round(over) + ' px');
            });
            return out;""")

    def test_14_nothing_cut_at_desktop_width(self):
        self.viewport(1280, 800)
        try:
            for page in ("overview", "reports", "people"):
                with self.subTest(page=page):
                    self.assertEqual(self.cut_cells(page), [])
        finally:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_15_agents_nothing_cut_at_desktop_width(self):
        self.viewport(1280, 800)
        try:
            self.assertEqual(self.cut_cells("agents"), [])
        finally:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_18_a_start_time_shows_whole_at_desktop_width(self):
        """The agent's start date and time, as an English agent writes them, fit their column."""
        self.seed.send_report("PC-LUCA", cf.PRINTER_HP, 1, False, "Start column.pdf", start=("14 Dec 2026", "10:41:53"))
        self.viewport(1280, 900)
        try:
            self.open_page("reports")
            starts = self.js("""return [...document.querySelectorAll('#reports-table td.col-start .datum')].map(
                d => ({text: d.textContent, cut: d.scrollWidth > d.clientWidth + 1}));""")
            self.assertIn({"text": "14 Dec 2026 10:41:53", "cut": False}, starts)
            self.assertEqual([s["text"] for s in starts if s["cut"]], [])
        finally:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    # ---- 9. bounded replies: the agents a page at a time, long texts cut -------------------

    def test_16_agents_paged_sorted_and_searched_by_the_server(self):
        port = self.server.report_port
        for i in range(25):
            host = "PAGER-%02d" % i
            with cf.AgentConnection(port) as c:
                reply = c.ask(cf.body_of([("TipoMessaggio", 13), ("Versione", 500 + i), ("HostName", host),
                                          ("IP", "192.0.2.%d" % (100 + i)), ("TipoClient", 2)], final_break=False))
            self.assertTrue(reply.startswith("Esito=OK"), reply)
            self.model.agents[host] = cf.Agent(host, "192.0.2.%d" % (100 + i), 500 + i, registrations=1)
        by_name = sorted(self.model.agents, key=str.upper)

        self.open_page("agents", "sort=host&dir=asc&size=10")
        pages = math.ceil(len(by_name) / 10)
        self.assertEqual(self.attr("agents-count"), str(len(by_name)))
        self.assertEqual(self.attr("page-info", "data-pages"), str(pages))
        self.assertEqual([row[0] for row in self.table_rows("agents-table", [])], by_name[:10])
        before = self.renders()
        self.driver.find_element(By.ID, "page-next").click()
        self.wait(lambda: self.renders() > before, "the next page did not come")
        self.assertEqual([row[0] for row in self.table_rows("agents-table", [])], by_name[10:20])
        self.assertEqual(self.attr("page-info", "data-page"), "2")
        self.assertIn("page=2", self.driver.current_url, "the page lives in the address")

        # The search is the server's: lower case finds the names, and the pager follows.
        before = self.renders()
        box = self.driver.find_element(By.ID, "agents-filter")
        box.clear()
        box.send_keys("pager-1")
        self.wait(lambda: self.renders() > before and self.attr("agents-count") == "10",
                  "the search did not narrow the list")
        self.assertEqual([row[0] for row in self.table_rows("agents-table", [])],
                         ["PAGER-%02d" % i for i in range(10, 20)])
        self.assertEqual(self.attr("page-info", "data-pages"), "1")
        self.assertTrue(self.driver.find_element(By.ID, "page-next").get_attribute("disabled"))

        # A click on a header sorts on the server: the newest version first.
        before = self.renders()
        self.driver.find_element(By.CSS_SELECTOR, "#agents-table button[data-sort='version']").click()
        self.wait(lambda: self.renders() > before, "sorting did not re-render")
        self.assertEqual([row[0] for row in self.table_rows("agents-table", [])][:2], ["PAGER-19", "PAGER-18"])

    def test_17_a_long_document_shows_cut_with_a_mark_and_whole_on_request(self):
        document = "Verbale" + "".join(f" punto {i:05d}" for i in range(800))  # 10,407 characters
        report = self.seed.send_report("PC-LUCA", cf.PRINTER_HP, 1, False, document)
        self.open_page("reports", "q=" + urllib.parse.quote(document[:30]))
        cell = self.js("""
            const td = document.querySelector('#reports-table tbody tr[data-id="' + arguments[0] + '"] td.col-document');
            const mark = td && td.querySelector('button.cut-mark');
            return td && {text: td.querySelector('.datum').textContent, cut: td.dataset.cut,
                          mark: mark ? mark.textContent : null,
                          markShown: mark ? mark.getBoundingClientRect().width > 0 : false};""", str(report.id))
        self.assertEqual(cell["text"], document[:1024], "the list carries the first 1,024 characters")
        self.assertEqual(cell["cut"], "1")
        self.assertEqual(cell["mark"], "… show all")
        self.assertTrue(cell["markShown"], "the mark is visible beside the cut text")
        self.assertFalse(self.js("return document.querySelector('#reports-table td.col-printer.is-cut') !== null"),
                         "a short text has no mark")

        self.driver.find_element(By.CSS_SELECTOR, f'#reports-table tr[data-id="{report.id}"] button.cut-mark').click()
        self.wait(lambda: self.js("return document.getElementById('whole').open"), "the whole text was not shown")
        whole = self.js("return [...document.querySelectorAll('#whole-fields .whole-text')]"
                        ".map(e => [e.dataset.field, e.textContent])")
        self.assertIn(["document", document], whole)
        self.assertIn(["printer", cf.PRINTER_HP], whole)
        self.driver.find_element(By.ID, "whole-close").click()
        self.wait(lambda: not self.js("return document.getElementById('whole').open"), "the dialog did not close")

    def viewport(self, width, height, mobile=False):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})

    def shoot(self, name, size):
        path = os.path.join(self.screenshot_dir, name)
        self.assertTrue(self.driver.save_screenshot(path), f"no screenshot {path}")
        self.assertEqual(png_size(path), size, name)
        print(f"\n  wrote {path}", end="")

    def test_13_screenshots(self):
        d = self.driver
        os.makedirs(self.screenshot_dir, exist_ok=True)
        try:
            self.viewport(1280, 800)
            d.delete_all_cookies()
            d.get(f"{self.base}/signin")
            self.wait_ready("signin")
            self.shoot("console-signin.png", (1280, 800))
            self.sign_in()
            self.wait_ready("overview")
            self.wait(lambda: self.attr("live-state", "data-state") == "open", "the live stream did not open")
            self.wait_charts_drawn()
            self.shoot("console-overview.png", (1280, 800))
            for page in ("reports", "people", "agents"):
                self.open_page(page)
                self.wait(lambda: self.attr("live-state", "data-state") == "open", "the live stream did not open")
                self.shoot(f"console-{page}.png", (1280, 800))

            self.viewport(390, 844, mobile=True)
            self.open_page("overview")
            self.wait_charts_drawn()
            widths = self.js("return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
            self.assertLessEqual(widths[0], widths[1], "the phone layout scrolls sideways")
            self.shoot("console-phone.png", (390, 844))
        finally:
            d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    # ---- 99. a known device through a guesser's pause (last: it leaves the account held) ----

    def sign_in_from(self, source, password, device=None):
        """The sign-in form as a script sends it, from a loopback address of choice: (Location, Retry-After)."""
        where = urllib.parse.urlsplit(self.base)

        def exchange(method, body=None, headers=None):
            connection = HTTPConnection(where.hostname, where.port, timeout=WAIT, source_address=(source, 0))
            try:
                connection.request(method, "/console/signin", body=body, headers=headers or {})
                reply = connection.getresponse()
                reply.read()
                return reply
            finally:
                connection.close()

        form = exchange("GET")
        token = next(c.split(";", 1)[0].split("=", 1)[1] for c in form.headers.get_all("Set-Cookie", [])
                     if c.startswith("corvessa_signin="))
        cookies = "corvessa_signin=" + token + (f"; corvessa_device={device}" if device else "")
        body = urllib.parse.urlencode({"name": cf.ADMIN_NAME, "password": password, "csrf": token})
        reply = exchange("POST", body, {"Cookie": cookies, "Content-Type": "application/x-www-form-urlencoded"})
        return reply.getheader("Location") or "", reply.getheader("Retry-After")

    def device_cookie(self, driver=None):
        for c in (driver or self.driver).get_cookies():
            if c["name"] == "corvessa_device" and c["value"]:
                return c
        return None

    def test_99_known_device_signs_in_through_an_account_pause(self):
        d = self.driver
        d.delete_all_cookies()
        d.get(f"{self.base}/signin")
        self.wait_ready("signin")
        self.sign_in()
        self.wait_ready("overview")
        device = self.device_cookie()
        self.assertIsNotNone(device, "no known-device cookie after signing in")
        self.assertTrue(device["httpOnly"], "the known-device cookie is readable by scripts")
        self.assertEqual((device["sameSite"], device["path"]), ("Strict", "/console/"))
        days = (device["expiry"] - time.time()) / 86400
        self.assertTrue(89 < days <= 90, f"the known-device cookie lasts {days:.1f} days, not 90")
        self.assertNotIn("corvessa_device", self.js("return document.cookie"))
        d.find_element(By.ID, "signout").click()
        self.wait_ready("signin")
        self.assertIsNotNone(self.device_cookie(), "signing out forgot the device")

        # A guesser at 127.0.0.2 waits out each pause, as the console asks, until
        # the account is held 8 s (5 free failures, then 1, 2, 4 and 8 s).
        failures = tries = 0
        while failures < 9:
            tries += 1
            self.assertLess(tries, 40, "the guesser never got its failures in")
            location, retry = self.sign_in_from("127.0.0.2", f"guess-{failures}")
            if "error=throttled" in location:
                time.sleep(int(retry))
                continue
            self.assertEqual(location, "/console/signin?error=credentials")
            failures += 1
        held = time.monotonic()
        location, _ = self.sign_in_from("127.0.0.3", cf.ADMIN_PASSWORD)
        self.assertIn("error=throttled", location, "a browser without the cookie was not slowed by the account's pause")

        # The owner's browser, known, signs in at once.
        self.sign_in()
        self.wait(lambda: self.page_state() == ["overview", "1"] or "error=" in d.current_url,
                  "the known browser's sign-in got no answer")
        self.assertEqual(path_of(d), "/console/overview", f"the known browser was turned back: {d.current_url}")
        took = time.monotonic() - held
        location, _ = self.sign_in_from("127.0.0.3", cf.ADMIN_PASSWORD)
        self.assertIn("error=throttled", location,
                      f"the account's pause had ended ({took:.1f} s after it began): the sign-in proved nothing")
        log = self.server.errors()
        self.assertRegex(log, r'console sign-in: account "[^"\n]*" paused for unknown devices for \d+ s after \d+ '
                              r'failures, the last from address 127\.0\.0\.2')
        self.assertRegex(log, r'console sign-in: account "[^"\n]*" from address 127\.0\.0\.2 paused for 8 s after 9 '
                              r'failures')


def give_up(signum, frame):
    print(f"\nthe browser tests ran past {RUN_LIMIT} s: stopping the browser and the server", file=sys.stderr)
    try:
        ConsoleInBrowser.quit_drivers()
    finally:
        server = getattr(ConsoleInBrowser, "server", None)
        if server:
            server.stop(timeout=10)
        os._exit(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, help="the corvessaserver program")
    parser.add_argument("--screenshots", required=True, help="folder for the screenshots of docs/screenshots.md")
    args, rest = parser.parse_known_args()
    ConsoleInBrowser.server_binary = os.path.abspath(args.server)
    # The environment wins over the build's default folder.
    folder = os.environ.get("CORVESSA_CONSOLE_SCREENSHOTS") or args.screenshots
    ConsoleInBrowser.screenshot_dir = os.path.abspath(folder)
    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(RUN_LIMIT)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
