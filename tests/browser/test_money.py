#!/usr/bin/python3
"""Money in the console, in a real browser (Debian's Chromium, headless): a price and then
a change of price from a date (past months keep their cost), a person moved to a department
and the department's page down to a job, an import with bad rows (nothing stored) then fixed,
and statements downloaded as CSV and PDF. Every expected figure is computed here.

    test_money.py --server PATH/corvessaserver --screenshots DIR [unittest options]
"""

import argparse
import datetime as dt
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

from selenium.webdriver.common.by import By

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import consolefixture as cf  # noqa: E402
import browserpage as bp  # noqa: E402
from browserpage import WAIT, BrowserLog, make_driver  # noqa: E402

RUN_LIMIT = 270
HP = "HP LaserJet (2nd floor)"
CANON = "Canon iR-ADV C5535"
# host, name, last name
PEOPLE = [("PC-ANNA", "Anna", "Rossi"), ("PC-LUCA", "Luca", "Bianchi"), ("PC-MARA", "Mara", "Verdi")]


def month_start(day):
    return day.replace(day=1)


class MoneyInBrowser(bp.PageHelpers, unittest.TestCase):
    server_binary = None
    screenshot_dir = None

    @classmethod
    def setUpClass(cls):
        cls.started = time.monotonic()
        cls.folder = tempfile.mkdtemp(prefix="console-money-")
        cls.downloads = os.path.join(cls.folder, "downloads")
        os.makedirs(cls.downloads)
        cls.server = cf.Server(cls.server_binary, cls.folder)
        cls.driver = None
        try:
            cls.seed()
            cls.server.start(timeout=WAIT)
            cls.driver = make_driver()
            cls.driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": cls.downloads})
        except BaseException:
            cls.tearDownClass()
            raise
        cls.log = BrowserLog(cls.driver)
        cls.base = cls.server.console

    @classmethod
    def seed(cls):
        s = cls.server
        s.run("add-admin", "--name", cf.ADMIN_NAME, "--password-stdin", stdin=cf.ADMIN_PASSWORD + "\n")
        cls.ids = {host: s.add_user(host, name, last) for host, name, last in PEOPLE}
        now = dt.datetime.now().astimezone()
        # A report needs a minute of this month behind it.
        while now - cf.local_moment(month_start(now.date()), 0, 0, 0) < dt.timedelta(minutes=3):
            time.sleep(5)
            now = dt.datetime.now().astimezone()
        this = month_start(now.date())
        last = month_start(this - dt.timedelta(days=1))
        cls.this_month, cls.last_month = this, last
        cls.last_month_end = this - dt.timedelta(days=1)
        # host, day, printer, pages, colour
        cls.jobs = [
            ("PC-ANNA", last.replace(day=10), HP, 10, False),
            ("PC-LUCA", last.replace(day=20), CANON, 4, True),
            ("PC-MARA", last.replace(day=15), HP, 2, False),
            ("PC-ANNA", this, HP, 6, False),
            ("PC-LUCA", this, CANON, 2, True),
        ]
        with sqlite3.connect(s.db) as con:
            for n, (host, day, printer, pages, color) in enumerate(cls.jobs):
                moment = cf.local_moment(day, 0, 1 + n % 2, 0)
                con.execute(
                    "INSERT INTO reports (received, user_id, job_id, pages, printer, color, host, document,"
                    " start_date, start_time, peer) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                    (cf.iso_utc(moment), cls.ids[host], 100 + n, pages, printer, int(color), host,
                     f"Document {n}.pdf", moment.strftime("%d/%m/%Y"), moment.strftime("%H:%M:%S"), "192.0.2.1:5000"))

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        code = cls.server.stop()
        if code != 0:
            print(f"server exit status {code}; its standard error:\n{cls.server.errors()}", file=sys.stderr)
        else:
            shutil.rmtree(cls.folder, ignore_errors=True)
        print(f"whole file: {time.monotonic() - cls.started:.1f} s", flush=True)
        assert code == 0, f"corvessaserver exited with {code} (files kept in {cls.folder})"

    def setUp(self):
        self.sign_in_if_needed()
        self.log.new_bad_entries()

    def tearDown(self):
        self.assertEqual(self.log.new_bad_entries(), [], "the browser logged script errors or CSP violations")

    # ---- helpers ------------------------------------------------------------

    def set_value(self, element_id, value):
        """A field's value as a person would leave it (date and month fields take no typing here)."""
        self.js("const e = document.getElementById(arguments[0]); e.value = arguments[1];"
                " e.dispatchEvent(new Event('input', {bubbles: true})); e.dispatchEvent(new Event('change', {bubbles: true}))",
                element_id, value)

    def message(self):
        return self.js("const m = document.getElementById('message'); return m.hidden ? '' : m.textContent")

    def wait_message(self, text):
        self.wait(lambda: text in self.message(), f"no message saying {text!r} (it says {self.message()!r})")

    def view_cost(self, query):
        self.open_page("reports", query)
        self.wait(lambda: self.attr("reports-cost") not in ("", None), "the cost of the view never came")
        return int(self.attr("reports-cost"))

    def people_count(self):
        with sqlite3.connect(f"file:{self.server.db}?mode=ro", uri=True, timeout=30) as con:
            return con.execute("SELECT COUNT(*) FROM users").fetchone()[0]

    def set_price(self, printer, kind, start, amount, reaches):
        self.open_page("money")
        self.set_value("price-printer", printer)
        self.set_value("price-kind", kind)
        self.set_value("price-from", start.isoformat())
        self.set_value("price-amount", amount)
        self.driver.find_element(By.ID, "price-check").click()
        self.wait(lambda: self.js("return !document.getElementById('price-confirm').hidden"),
                  "the price was not checked first")
        self.assertEqual(self.attr("price-confirm", "data-reports"), str(reaches))
        self.assertIn(str(reaches), self.driver.find_element(By.ID, "price-confirm-text").text)
        before = self.renders()
        self.driver.find_element(By.ID, "price-set").click()
        self.wait(lambda: self.renders() > before, "the prices were not shown again after the change")
        self.wait_message("The price is set.")

    def wait_download(self, name):
        path = os.path.join(self.downloads, name)
        self.wait(lambda: os.path.exists(path) and not os.path.exists(path + ".crdownload"), f"{name} was not downloaded")
        with open(path, "rb") as f:
            return f.read()

    # ---- the tests ----------------------------------------------------------

    def test_1_a_price_change_leaves_past_months_as_they_were(self):
        last = f"from={self.last_month.isoformat()}&to={self.last_month_end.isoformat()}"
        this = f"from={self.this_month.isoformat()}"
        self.set_price("", "mono", self.last_month, "0.05", 3)
        self.set_price("", "color", self.last_month, "0.20", 2)
        # Last month: Anna 10×5 + Luca 4×20 + Mara 2×5; this month Anna 6×5 + Luca 2×20.
        self.assertEqual(self.view_cost(last), 140)
        self.assertEqual(self.view_cost(this), 70)
        self.set_price(HP, "mono", self.this_month, "0,03", 1)
        self.assertEqual(self.view_cost(last), 140, "a new price changed a past month")
        self.assertEqual(self.view_cost(this), 58)
        # Each row shows its own cost, in the browser's locale.
        costs = self.js("return [...document.querySelectorAll('#reports-table tbody tr')]"
                        ".map(tr => Number(tr.querySelector('.col-cost').dataset.value)).sort((a, b) => a - b)")
        self.assertEqual(costs, [18, 40])
        self.open_page("money")
        prices = self.js("return [...document.querySelectorAll('#prices-table tbody tr[data-from]')]"
                         ".map(tr => [tr.dataset.printer, tr.dataset.color, tr.dataset.from, tr.cells[3].dataset.value])")
        self.assertEqual(prices, [["", "0", self.last_month.isoformat(), "5"], ["", "1", self.last_month.isoformat(), "20"],
                                  [HP, "0", self.this_month.isoformat(), "3"]])

    def test_2_a_department_down_to_a_job(self):
        self.open_page("money")
        self.set_value("department-name", "Vendite")
        self.driver.find_element(By.ID, "department-add").click()
        self.wait_message("Vendite")
        self.open_page("people")
        anna = str(self.ids["PC-ANNA"])
        self.js("const s = document.querySelector('select.department-select[data-id=\"' + arguments[0] + '\"]');"
                " s.value = [...s.options].find(o => o.text === 'Vendite').value;"
                " s.dispatchEvent(new Event('change', {bubbles: true}))", anna)
        self.wait_message("Anna is now in: Vendite.")
        # The Overview's top departments lead to the department's page.
        self.open_page("overview")
        self.driver.find_element(By.CSS_SELECTOR, "#top-departments a.datum-link").click()
        self.wait_ready("drill")
        self.assertEqual(self.driver.find_element(By.ID, "drill-name").text, "Vendite")
        self.assertEqual(self.attr("figure-year"), "16")
        self.wait(lambda: self.js("return document.querySelectorAll('#top-people li[data-value]').length") == 1,
                  "the department's people were not listed")
        self.driver.find_element(By.ID, "drill-reports").click()
        self.wait_ready("reports")
        self.assertFalse(self.js("return document.getElementById('scope').hidden"))
        self.assertEqual(self.attr("reports-total"), "2")
        # From a job, to its printer's page.
        self.driver.find_element(By.CSS_SELECTOR, "#reports-table tbody tr .col-printer a").click()
        self.wait_ready("drill")
        self.assertEqual(self.driver.find_element(By.ID, "drill-name").text, HP)
        self.save_screenshot("console-drill.png")

    def test_3_an_import_with_bad_rows_stores_nothing_until_fixed(self):
        bad = os.path.join(self.folder, "people-bad.csv")
        with open(bad, "w", encoding="utf-8") as f:
            f.write("host;name;last_name;department\nPC-NEW1;Nina;Gallo;Acquisti\nPC-NEW2;=HYPERLINK(\"x\");;Acquisti\n"
                    "pc-new1;Olga;Sala;Acquisti\n")
        before = self.people_count()
        self.open_page("money")
        self.driver.find_element(By.ID, "import-file").send_keys(bad)
        self.driver.find_element(By.ID, "import-preview").click()
        self.wait(lambda: self.js("return !document.getElementById('import-errors').hidden"), "no errors were shown")
        lines = self.js("return [...document.querySelectorAll('#import-errors tbody tr')].map(tr => tr.cells[0].dataset.value)")
        self.assertEqual(lines, ["3", "4"])
        self.assertTrue(self.js("return document.getElementById('import-store').hidden"), "a bad file could be stored")
        self.assertEqual(self.people_count(), before, "a preview stored people")

        good = os.path.join(self.folder, "people-good.csv")
        with open(good, "w", encoding="utf-8") as f:
            f.write("host;name;last_name;department\nPC-NEW1;Nina;Gallo;Acquisti\nPC-NEW2;Piero;Conti;Acquisti\n")
        self.driver.find_element(By.ID, "import-file").send_keys(good)
        self.driver.find_element(By.ID, "import-preview").click()
        self.wait(lambda: self.js("return !document.getElementById('import-store').hidden"), "the fixed file was refused")
        self.assertEqual(self.people_count(), before)
        self.save_screenshot("console-money.png", "import")
        self.driver.find_element(By.ID, "import-store").click()
        self.wait_message("The people are imported.")
        self.assertEqual(self.people_count(), before + 2)
        self.open_page("people")
        names = self.js("return [...document.querySelectorAll('#people-table .col-name')].map(td => td.textContent)")
        self.assertIn("Piero", names)

    def test_4_statements_download(self):
        self.open_page("money")
        month = self.last_month.strftime("%Y-%m")
        self.set_value("statement-month", month)
        self.driver.find_element(By.ID, "statement-csv").click()
        csv = self.wait_download(f"statement-{month}-all.csv").decode()
        # Prices as the first test set them; Anna's department is the second test's.
        lines = csv.split("\r\n")
        self.assertEqual(lines[0], "Department,Person,Printer,Mono pages,Colour pages,Cost (EUR)")
        self.assertIn(f"Vendite,Anna Rossi,{HP},10,0,0.50", lines)
        self.assertIn(f",Luca Bianchi,{CANON},0,4,0.80", lines)
        self.assertEqual(lines[-2], "Total,,,12,4,1.40")
        self.driver.find_element(By.ID, "statement-pdf").click()
        pdf = self.wait_download(f"statement-{month}-all.pdf")
        self.assertTrue(pdf.startswith(b"%PDF-"))
        text = subprocess.run(["pdftotext", "-layout", os.path.join(self.downloads, f"statement-{month}-all.pdf"), "-"],
                              capture_output=True, text=True, timeout=60, check=True).stdout
        for expected in ("Anna Rossi", "Luca Bianchi", "Mara Verdi", "1.40"):
            self.assertIn(expected, text)

    def save_screenshot(self, name, anchor=None):
        if not self.screenshot_dir:
            return
        os.makedirs(self.screenshot_dir, exist_ok=True)
        if anchor:
            self.js("document.getElementById(arguments[0]).scrollIntoView()", anchor)
        else:
            self.js("window.scrollTo(0, 0)")
        # Chart.js animates: the picture waits for the end.
        self.wait(lambda: self.js("""
            return [...document.querySelectorAll('canvas')].every(c => {
                const chart = window.Chart && Chart.getChart(c);
                return !chart || !Chart.animator.running(chart);
            });"""), "the charts were not drawn")
        self.assertTrue(self.driver.save_screenshot(os.path.join(self.screenshot_dir, name)))


def give_up(signum, frame):
    print(f"\nthe money browser tests ran past {RUN_LIMIT} s: stopping", file=sys.stderr)
    try:
        if MoneyInBrowser.driver:
            MoneyInBrowser.driver.quit()
    finally:
        MoneyInBrowser.server.stop(timeout=10)
        os._exit(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, help="the corvessaserver program")
    parser.add_argument("--screenshots", required=True, help="folder for the screenshots of docs/screenshots.md")
    args, rest = parser.parse_known_args()
    MoneyInBrowser.server_binary = os.path.abspath(args.server)
    MoneyInBrowser.screenshot_dir = os.path.abspath(os.environ.get("CORVESSA_CONSOLE_SCREENSHOTS") or args.screenshots)
    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(RUN_LIMIT)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
