#!/usr/bin/python3
"""Roles in the console, in a real browser (Debian's Chromium, headless). An auditor opens
every page and sees its data, but no control that changes anything, and a change forced
through fetch() from the page is refused and changes nothing. An administrator has the
controls: an account added and its role changed on the Accounts page show on the audit log's
page, whose chain check holds.

    test_roles.py --server PATH/corvessaserver --screenshots DIR [unittest options]
"""

import argparse
import datetime as dt
import os
import shutil
import signal
import sqlite3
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

RUN_LIMIT = 240
AUDITOR = "Olga Revisora"
AUDITOR_PASSWORD = "auditor-password-42"
NEW_ACCOUNT = "Piet"
PRINTER = "HP LaserJet (2nd floor)"

# Every control that changes something, on any page: none may show enabled to an auditor.
CHANGE_CONTROLS = """
    const found = [];
    document.querySelectorAll(
        'main .admin-only, main button[data-action], main select.department-select, main select.role-select,'
        + ' main select.merge-into, main form.admin-edit input, main form.admin-edit button').forEach((e) => {
        const shown = e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
        if (shown && !e.disabled) found.push(e.id || e.className || e.tagName);
    });
    return found;"""


class RolesInBrowser(bp.PageHelpers, unittest.TestCase):
    server_binary = None
    screenshot_dir = None

    @classmethod
    def setUpClass(cls):
        cls.started = time.monotonic()
        cls.folder = tempfile.mkdtemp(prefix="console-roles-")
        cls.server = cf.Server(cls.server_binary, cls.folder)
        cls.driver = None
        cls.auditor = None
        try:
            cls.seed()
            cls.server.start(timeout=WAIT)
            cls.driver = make_driver()
            cls.auditor = make_driver()
        except BaseException:
            cls.tearDownClass()
            raise
        cls.log = BrowserLog(cls.driver)
        cls.auditor_log = BrowserLog(cls.auditor)
        cls.base = cls.server.console

    @classmethod
    def seed(cls):
        s = cls.server
        s.run("add-admin", "--name", cf.ADMIN_NAME, "--password-stdin", stdin=cf.ADMIN_PASSWORD + "\n")
        s.run("add-admin", "--name", AUDITOR, "--role", "auditor", "--password-stdin", stdin=AUDITOR_PASSWORD + "\n")
        cls.anna = s.add_user("PC-ANNA", "Anna", "Rossi")
        moment = dt.datetime.now().astimezone() - dt.timedelta(hours=1)
        with sqlite3.connect(s.db) as con:
            con.execute("INSERT INTO departments (name) VALUES ('Sales')")
            con.execute("UPDATE users SET department_id = (SELECT id FROM departments) WHERE id = ?", (cls.anna,))
            con.execute("INSERT INTO prices (printer, color, valid_from, minor_units) VALUES (?, 0, ?, 5)",
                        (PRINTER, "2020-01-01T00:00:00.000Z"))
            con.execute(
                "INSERT INTO reports (received, user_id, job_id, pages, printer, color, host, document,"
                " start_date, start_time, peer) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                (cf.iso_utc(moment), cls.anna, 7, 3, PRINTER, 0, "PC-ANNA", "Budget.pdf",
                 moment.strftime("%d/%m/%Y"), moment.strftime("%H:%M:%S"), "192.0.2.1:5000"))

    @classmethod
    def tearDownClass(cls):
        for driver in (cls.driver, cls.auditor):
            if driver:
                driver.quit()
        code = cls.server.stop()
        if code != 0:
            print(f"server exit status {code}; its standard error:\n{cls.server.errors()}", file=sys.stderr)
        else:
            shutil.rmtree(cls.folder, ignore_errors=True)
        print(f"whole file: {time.monotonic() - cls.started:.1f} s", flush=True)
        assert code == 0, f"corvessaserver exited with {code} (files kept in {cls.folder})"

    def setUp(self):
        self.sign_in_if_needed()
        self.sign_in_auditor()
        self.log.new_bad_entries()
        self.auditor_log.new_bad_entries()

    def tearDown(self):
        self.assertEqual(self.log.new_bad_entries(), [], "the browser logged script errors or CSP violations")
        self.assertEqual(self.auditor_log.new_bad_entries(), [], "the auditor's browser logged script errors")

    # ---- helpers ------------------------------------------------------------

    def sign_in_auditor(self):
        d = self.auditor
        d.get(f"{self.base}/overview")
        self.wait(lambda: self.page_state(d) in (["overview", "1"], ["signin", "1"]),
                  "neither the overview nor the sign-in page came", driver=d)
        if self.page_state(d)[0] == "signin":
            self.sign_in(d, name=AUDITOR, password=AUDITOR_PASSWORD)
            self.wait_ready("overview", driver=d)

    def store(self, sql, *args):
        with sqlite3.connect(f"file:{self.server.db}?mode=ro", uri=True, timeout=30) as con:
            return con.execute(sql, args).fetchall()

    def forced(self, method, path, body, driver):
        """A change sent from the page as its own scripts would send it: [status, reply]."""
        return driver.execute_async_script("""
            const [method, path, body, done] = arguments;
            const token = document.querySelector('meta[name="csrf-token"]').content;
            fetch(path, {method, credentials: 'same-origin',
                         headers: {'Content-Type': 'application/json', 'X-CSRF-Token': token},
                         body: body === null ? undefined : JSON.stringify(body)})
                .then(async (r) => done([r.status, await r.text()]), (e) => done([0, String(e)]));""",
                                           method, path, body)

    def set_value(self, element_id, value):
        self.js("const e = document.getElementById(arguments[0]); e.value = arguments[1];"
                " e.dispatchEvent(new Event('input', {bubbles: true}))", element_id, value)

    def save_screenshot(self, name):
        os.makedirs(self.screenshot_dir, exist_ok=True)
        self.assertTrue(self.driver.save_screenshot(os.path.join(self.screenshot_dir, name)))

    # ---- tests --------------------------------------------------------------

    def test_an_auditor_sees_everything_and_can_change_nothing(self):
        d = self.auditor
        # page, and a look-up of its data that must find something
        pages = [
            ("overview", "return document.querySelectorAll('main [data-value]').length"),
            ("reports", "return document.querySelectorAll('#reports-table tbody tr[data-id]').length"),
            ("people", "return document.querySelectorAll('#people-table tbody tr[data-id]').length"),
            ("agents", "return 1"),
            ("money", "return document.querySelectorAll('#prices-table tbody tr[data-printer]').length"
                      " * document.querySelectorAll('#departments-table tbody tr[data-id]').length"),
            ("audit", "return document.querySelectorAll('#audit-table tbody tr[data-id]').length"),
            ("accounts", "return document.querySelectorAll('#accounts-table tbody tr[data-name]').length"),
        ]
        for page, data in pages:
            with self.subTest(page=page):
                self.open_page(page, driver=d)
                self.assertGreater(self.js(data, driver=d), 0, f"the {page} page shows no data")
                self.assertEqual(self.js(CHANGE_CONTROLS, driver=d), [], f"the {page} page offers changes")
        # The people page names Anna's department, in a list that cannot change it.
        self.open_page("people", driver=d)
        self.assertEqual(self.js("const s = document.querySelector('select.department-select');"
                                 " return [s.options[s.selectedIndex].text, s.disabled]", driver=d), ["Sales", True])
        self.open_page("money", driver=d)
        self.assertTrue(self.js("return document.getElementById('paper-sheet').disabled", driver=d))

        # Forced from the page, each change is refused and nothing changes.
        people = self.store("SELECT id, host, name, department_id FROM users ORDER BY id")
        roles = self.store("SELECT name, role FROM admins ORDER BY name")
        prices = self.store("SELECT printer, minor_units FROM prices")
        for method, path, body in [
            ("POST", "/console/api/people", {"host": "PC-EVE", "name": "Eve"}),
            ("DELETE", f"/console/api/people/{self.anna}", None),
            ("PUT", f"/console/api/money/people/{self.anna}/department", {"department": None}),
            ("POST", "/console/api/money/prices",
             {"printer": PRINTER, "color": False, "from": "2020-01-01", "amount": "9.00", "confirm": True}),
            ("PUT", f"/console/api/accounts/{AUDITOR}", {"role": "administrator"}),
            ("POST", "/console/api/accounts", {"name": "Mallory", "password": "mallory-password", "role": "administrator"}),
        ]:
            with self.subTest(change=f"{method} {path}"):
                status, reply = self.forced(method, path, body, d)
                self.assertEqual(status, 403, reply)
                self.assertIn("auditor", reply)
        self.assertEqual(self.store("SELECT id, host, name, department_id FROM users ORDER BY id"), people)
        self.assertEqual(self.store("SELECT name, role FROM admins ORDER BY name"), roles)
        self.assertEqual(self.store("SELECT printer, minor_units FROM prices"), prices)
        self.assertEqual(self.store("SELECT COUNT(*) FROM audit_log WHERE actor = ? AND action NOT LIKE 'signin%'",
                                    AUDITOR), [(0,)])

    def test_an_administrator_changes_a_role_and_the_audit_log_shows_it(self):
        # What an auditor must not be offered is there for an administrator.
        for page in ("people", "money", "accounts"):
            self.open_page(page)
            self.assertNotEqual(self.js(CHANGE_CONTROLS), [], f"the {page} page offers no changes")
        self.assertTrue(self.driver.find_element(By.ID, "account-form").is_displayed())
        self.set_value("account-name", NEW_ACCOUNT)
        self.set_value("account-password", "piet-password-2026")
        self.set_value("account-role", "auditor")
        self.driver.find_element(By.ID, "account-add").click()
        row = f"#accounts-table tr[data-name='{NEW_ACCOUNT}']"
        self.wait(lambda: self.js(f"return !!document.querySelector(\"{row}\")"), "the new account is not listed")
        self.assertEqual(self.js(f"return document.querySelector(\"{row}\").dataset.role"), "auditor")
        # The role is changed in the list itself.
        self.js(f"const s = document.querySelector(\"{row} select.role-select\"); s.value = 'administrator';"
                " s.dispatchEvent(new Event('change', {bubbles: true}))")
        self.wait(lambda: self.js(f"const r = document.querySelector(\"{row}\"); return r && r.dataset.role")
                  == "administrator", "the role change did not show")
        self.assertEqual(self.store("SELECT role FROM admins WHERE name = ?", NEW_ACCOUNT), [("administrator",)])
        self.assertEqual(self.js(CHANGE_CONTROLS.replace("!e.disabled", "e.disabled")), [],
                         "an administrator's controls are disabled")
        self.save_screenshot("console-accounts.png")

        self.open_page("audit", "action=account.")
        rows = self.js("""return [...document.querySelectorAll('#audit-table tbody tr[data-id]')].map(
            (tr) => [...tr.cells].slice(1).map((c) => c.textContent.trim()));""")
        self.assertEqual(rows[:2], [
            [cf.ADMIN_NAME, "127.0.0.1", "account.role", NEW_ACCOUNT, "auditor", "administrator"],
            [cf.ADMIN_NAME, "127.0.0.1", "account.add", NEW_ACCOUNT, "", "auditor"],
        ])
        self.wait(lambda: self.attr("chain", "data-state") != "unknown", "the chain's check never came")
        self.assertEqual(self.attr("chain", "data-state"), "intact")
        self.assertNotIn("piet-password", self.driver.page_source)
        self.open_page("audit")
        self.save_screenshot("console-audit.png")


def give_up(signum, frame):
    print(f"\nthe roles browser tests ran past {RUN_LIMIT} s: stopping", file=sys.stderr)
    try:
        for driver in (RolesInBrowser.driver, RolesInBrowser.auditor):
            if driver:
                driver.quit()
    finally:
        RolesInBrowser.server.stop(timeout=10)
        os._exit(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, help="the corvessaserver program")
    parser.add_argument("--screenshots", required=True, help="folder for the screenshots of docs/screenshots.md")
    args, rest = parser.parse_known_args()
    RolesInBrowser.server_binary = os.path.abspath(args.server)
    RolesInBrowser.screenshot_dir = os.path.abspath(os.environ.get("CORVESSA_CONSOLE_SCREENSHOTS") or args.screenshots)
    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(RUN_LIMIT)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
