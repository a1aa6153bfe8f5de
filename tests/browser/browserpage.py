"""What the console's browser tests share: Debian's Chromium driven headless, the
browser's log, and the waits and look-ups of a page."""

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import consolefixture as cf

# Generous: a server built with AddressSanitizer answers several times slower.
WAIT = 60


def make_driver(italian=False):
    o = Options()
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,900",
              "--lang=" + ("it-IT" if italian else "en-US")):
        o.add_argument(a)
    # The pages pick their language from navigator.languages, which follows this.
    o.add_experimental_option("prefs", {"intl.accept_languages": "it-IT,it" if italian else "en-US,en"})
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    o.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    driver.set_page_load_timeout(2 * WAIT)
    return driver


def bad_log_entries(entries):
    """Script errors and CSP violations; failed requests (a 401 after sign-out) are expected."""
    return [e for e in entries
            if e.get("source") in ("javascript", "security")
            or "Content Security Policy" in e.get("message", "")
            or "Uncaught" in e.get("message", "")
            or (e.get("source") == "console-api" and e.get("level") == "SEVERE")]


class BrowserLog:
    """Collects a driver's log: reading it empties it, so everything read is kept here."""

    def __init__(self, driver):
        self.driver = driver
        self.entries = []
        self.checked = 0

    def collect(self):
        self.entries.extend(self.driver.get_log("browser"))
        return self.entries

    def new_bad_entries(self):
        self.collect()
        fresh = self.entries[self.checked:]
        self.checked = len(self.entries)
        return bad_log_entries(fresh)


class PageHelpers:
    """Mixed into a TestCase with `driver` (the default browser) and `base` (the console's URL)."""

    def js(self, script, *args, driver=None):
        return (driver or self.driver).execute_script(script, *args)

    def wait(self, condition, message, timeout=WAIT, driver=None, poll=0.1):
        d = driver or self.driver
        try:
            return WebDriverWait(d, timeout, poll_frequency=poll).until(lambda _: condition())
        except TimeoutException:
            raise AssertionError(f"after {timeout} s: {message} (at {d.current_url})") from None

    def page_state(self, driver=None):
        return self.js("return [document.body ? document.body.dataset.page : null,"
                       " document.body ? document.body.dataset.ready : null]", driver=driver)

    def wait_ready(self, page, driver=None):
        self.wait(lambda: self.page_state(driver) == [page, "1"], f"the {page} page never became ready",
                  driver=driver)

    def open_page(self, page, query="", driver=None):
        d = driver or self.driver
        d.get(f"{self.base}/{page}" + (f"?{query}" if query else ""))
        self.wait_ready(page, driver=d)
        # No page may show an error on load, nor run anything stored in the database.
        message = self.js("const m = document.getElementById('message'); return m && !m.hidden ? m.textContent : null",
                          driver=d)
        self.assertIsNone(message, f"the {page} page shows an error")
        self.assertIsNone(self.js("return window.pwned === undefined ? null : String(window.pwned)", driver=d),
                          f"text from the store ran as script on the {page} page")

    def sign_in(self, driver=None, name=cf.ADMIN_NAME, password=cf.ADMIN_PASSWORD):
        d = driver or self.driver
        box = d.find_element(By.ID, "signin-name")
        box.clear()
        box.send_keys(name)
        d.find_element(By.ID, "signin-password").send_keys(password)
        d.find_element(By.ID, "signin-submit").click()

    def sign_in_if_needed(self, driver=None):
        d = driver or self.driver
        d.get(f"{self.base}/overview")
        self.wait(lambda: self.page_state(d) in (["overview", "1"], ["signin", "1"]),
                  "neither the overview nor the sign-in page came", driver=d)
        if self.page_state(d)[0] == "signin":
            self.sign_in(d)
            self.wait_ready("overview", driver=d)

    def renders(self):
        return int(self.js("return document.body.dataset.renders || '0'"))

    def attr(self, element_id, name="data-value"):
        return self.driver.find_element(By.ID, element_id).get_attribute(name)

    def table_rows(self, table_id, columns):
        """[data-id, then textContent of each column's .datum (or the cell's data-value)] per row."""
        return self.js("""
            const [id, cols] = arguments;
            return [...document.querySelectorAll('#' + id + ' tbody tr[data-id]')].map(tr =>
                [tr.dataset.id].concat(cols.map(c => {
                    const cell = typeof c === 'number' ? tr.cells[c] : tr.querySelector(c);
                    if (!cell) return null;
                    if (cell.dataset.value !== undefined) return cell.dataset.value;
                    const d = cell.querySelector('.datum');
                    return (d || cell).textContent;
                })));""", table_id, columns)
