"""The console's browser tests: a seeded store, the server process, the agents'
wire protocol and what the seed implies (computed here, never asked of the server)."""

import ctypes
import datetime as dt
import os
import random
import selectors
import signal
import socket
import sqlite3
import subprocess
import time
from dataclasses import dataclass, field

ADMIN_NAME = "Adèle"
ADMIN_PASSWORD = "correct-horse-battery-7"

SCRIPT_PAYLOAD = "<script>window.pwned=1</script>"
IMG_PAYLOAD = '"><img src=x onerror="window.pwned=1">'
# One word with nowhere to break: the worst case for a table cell.
LONG_DOCUMENT = ("Quarterly" + "".join(f"Budget{i:04d}" for i in range(200)))[:1024]
RTL_NAME = "Ren\u202eée 🦊"
BIDI_CONTROLS = set("\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")

PRINTER_IR = "Canon iR-ADV C5535"
PRINTER_LBP = "Canon LBP-6030 (reception)"
PRINTER_HP = "HP LaserJet 4050 (2nd floor)"
PRINTER_EPSON = "Epson WF-C5790"

# host, name, last name, share of the seeded reports
PEOPLE = [
    ("PC-ANNA", "Anna", "Bianchi", 40),
    ("PC-LUCA", "Luca", "Verdi", 25),
    ("PC-MARA", "Mara", "Neri", 25),
    ("PC-RTL", RTL_NAME, "Costa", 10),
]
ENROLLED_HOST = "KIOSK-07"

# Documents a spreadsheet would take for formulas, or that need quoting.
AWKWARD_DOCUMENTS = ["=SUM(A1:A3)", "+39 rubrica.xlsx", "@risorse interne", "-bozza-", 'Offerta "finale", v2.docx']

CSV_HEADER = ["ID", "Received", "IDUser", "Name", "LastName", "Host", "Printer", "JobID", "Pages",
              "ColorPrinting", "Document", "DataInizio", "OraInizio", "Peer"]


def local_zone():
    return dt.datetime.now().astimezone().tzinfo


def iso_utc(moment):
    u = moment.astimezone(dt.timezone.utc)
    return u.strftime("%Y-%m-%dT%H:%M:%S.") + f"{u.microsecond // 1000:03d}Z"


def parse_iso_utc(text):
    return dt.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=dt.timezone.utc)


def local_moment(day, hour, minute, second):
    """A wall-clock time of the machine's zone, as an aware datetime."""
    return dt.datetime.combine(day, dt.time(hour, minute, second)).astimezone()


def csv_cell(text):
    """What the export writes for a text cell once a CSV reader has unquoted it."""
    return "'" + text if text and text[0] in "=+-@\t\r" else text


@dataclass
class Report:
    id: int
    received: str  # as stored: ISO 8601 UTC with milliseconds
    user_id: int
    name: str
    last_name: str
    host: str
    printer: str
    job_id: int
    pages: int
    color: bool
    document: str
    start_date: str
    start_time: str
    peer: str

    @property
    def local_day(self):
        return parse_iso_utc(self.received).astimezone().date()

    @property
    def user(self):
        # As the server joins them: a part holding a direction control is isolated (U+2068..U+2069).
        def isolated(part):
            part = part.strip()
            return "\u2068" + part + "\u2069" if any(c in BIDI_CONTROLS for c in part) else part
        return (isolated(self.name) + " " + isolated(self.last_name)).strip()

    def csv_row(self):
        return [str(self.id), self.received, str(self.user_id), self.name, self.last_name, self.host,
                self.printer, str(self.job_id), str(self.pages), "True" if self.color else "False",
                csv_cell(self.document), self.start_date, self.start_time, self.peer]


@dataclass
class Person:
    id: int
    host: str
    name: str
    last_name: str
    enrolled: bool = False


@dataclass
class Agent:
    host: str
    ip: str
    version: int | None
    registrations: int = 0
    notices: int = 0


@dataclass
class Model:
    """Everything the store holds, as the tests put it there."""
    people: dict = field(default_factory=dict)  # id -> Person
    reports: list = field(default_factory=list)
    agents: dict = field(default_factory=dict)  # host -> Agent

    def reports_of(self, person_id):
        return sum(1 for r in self.reports if r.user_id == person_id)

    def overview(self, today):
        """The Overview's figures for `today` (a local date), as the seed implies."""
        def pages_since(first):
            chosen = [r for r in self.reports if first <= r.local_day <= today]
            return sum(r.pages for r in chosen), len(chosen)
        since = today - dt.timedelta(days=29)
        recent = [r for r in self.reports if since <= r.local_day <= today]
        users, printers = {}, {}
        for r in recent:
            users[r.user] = users.get(r.user, 0) + r.pages
            printers[r.printer] = printers.get(r.printer, 0) + r.pages
        days = []
        for i in range(30):
            day = since + dt.timedelta(days=i)
            on = [r for r in recent if r.local_day == day]
            days.append((day.isoformat(), sum(r.pages for r in on), sum(r.pages for r in on if r.color)))
        # Ties go by name (code point order, as SQLite's binary collation of UTF-8).
        top = lambda d: sorted(d.items(), key=lambda kv: (-kv[1], kv[0]))[:10]  # noqa: E731
        color = sum(r.pages for r in recent if r.color)
        return {
            "today": pages_since(today),
            "week": pages_since(today - dt.timedelta(days=today.weekday())),
            "month": pages_since(today.replace(day=1)),
            "color": color,
            "mono": sum(r.pages for r in recent) - color,
            "top_users": top(users),
            "top_printers": top(printers),
            "days": days,
        }

    def newest_first(self, reports=None):
        return sorted(self.reports if reports is None else reports, key=lambda r: (r.received, r.id), reverse=True)


# ---- The agents' wire protocol ---------------------------------------------

def frame(body):
    return b"MSGLENGTH=%d\r\n" % len(body) + body


def body_of(pairs, final_break=True):
    text = "\r\n".join(f"{k}={v}" for k, v in pairs) + ("\r\n" if final_break else "")
    return text.encode("cp1252")


def read_frame(sock):
    buffer = b""
    while b"\r\n" not in buffer:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError(f"the server closed the connection before a reply (got {buffer!r})")
        buffer += chunk
    head, rest = buffer.split(b"\r\n", 1)
    if not head.startswith(b"MSGLENGTH="):
        raise ValueError(f"not a frame: {buffer!r}")
    length = int(head[len(b"MSGLENGTH="):])
    while len(rest) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("the server closed the connection inside a reply")
        rest += chunk
    return rest[:length].decode("cp1252")


class AgentConnection:
    """One connection to the report port, as an agent opens it."""

    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)

    def send(self, body):
        self.sock.sendall(frame(body))

    def ask(self, body):
        self.send(body)
        return read_frame(self.sock)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def job_report_body(user_id, job_id, pages, printer, color, host, document, start_date, start_time):
    return body_of([("TipoMessaggio", 18), ("IDUser", user_id), ("JobID", job_id), ("Pages", pages),
                    ("Printer", printer), ("ColorPrinting", "True" if color else "False"), ("Host", host),
                    ("Document", document), ("DataInizio", start_date), ("OraInizio", start_time)])


# ---- The server ---------------------------------------------------------------

def stop_with_parent():
    """In the child before exec: a test killed on its timeout takes its server along."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Server:
    def __init__(self, binary, folder):
        self.binary = binary
        self.folder = folder
        self.db = os.path.join(folder, "console.db")
        self.process = None
        self.report_port = None
        self.console = None
        self.stderr_path = os.path.join(folder, "server.stderr")
        # The server writes its error file under these; keep it inside the test's folder.
        home = os.path.join(folder, "home")
        os.makedirs(home, exist_ok=True)
        self.env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                        XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_DIRS=os.path.join(home, "shared"))

    def run(self, *args, stdin=None):
        done = subprocess.run([self.binary, *args, "--db", self.db], input=stdin, capture_output=True,
                              env=self.env, timeout=120, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"corvessaserver {' '.join(args)} failed ({done.returncode}): {done.stderr}")
        return done.stdout

    def add_user(self, host, name, last_name):
        return int(self.run("add-user", "--host", host, "--name", name, "--last-name", last_name).strip())

    def start(self, timeout=60):
        self.stderr = open(self.stderr_path, "w")
        self.process = subprocess.Popen(
            [self.binary, "serve", "--db", self.db, "--listen", "127.0.0.1:0", "--console", "127.0.0.1:0",
             "--enrol-unknown"], stdout=subprocess.PIPE, stderr=self.stderr, env=self.env,
            preexec_fn=stop_with_parent)
        # Both addresses are announced on standard output; wait for them with a deadline.
        wanted = {"listening on ": None, "console at ": None}
        deadline = time.monotonic() + timeout
        pending = b""
        with selectors.DefaultSelector() as sel:
            sel.register(self.process.stdout, selectors.EVENT_READ)
            while None in wanted.values():
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    raise RuntimeError(f"the server did not announce its addresses in {timeout} s: {self.errors()}")
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    raise RuntimeError(f"the server ended at start ({self.process.wait()}): {self.errors()}")
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    text = line.decode().strip()
                    for prefix in wanted:
                        if text.startswith(prefix):
                            wanted[prefix] = text[len(prefix):]
        self.report_port = int(wanted["listening on "].rsplit(":", 1)[1])
        self.console = wanted["console at "].rstrip("/")  # http://127.0.0.1:PORT/console

    def errors(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr_path, errors="replace") as f:
            return f.read()[-4000:]

    def stop(self, timeout=60):
        """SIGTERM, then the exit status: a crash or a sanitizer report on the way out is a failure."""
        if not self.process:
            return 0
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            code = "hung (killed)"
        self.process.stdout.close()
        self.stderr.close()
        return code

    def stored_report(self, job_id, host):
        """A report the server stored from the wire: its id and received time are the server's."""
        with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=30) as con:
            row = con.execute("SELECT id, received, peer FROM reports WHERE job_id = ? AND host = ?",
                              (job_id, host)).fetchone()
        if row is None:
            raise AssertionError(f"job {job_id} from {host} was acknowledged but is not in the store")
        return row


# ---- The seed -----------------------------------------------------------------

class Seeder:
    """Fills the store before the server starts, then talks to it as agents do."""

    def __init__(self, server, now=None):
        self.server = server
        self.model = Model()
        self.now = now or dt.datetime.now().astimezone()
        self.rng = random.Random(20261213)
        self.job = 1000

    def next_job(self):
        self.job += 1
        return self.job

    def before_start(self):
        s = self.server
        s.run("add-admin", "--name", ADMIN_NAME, "--password-stdin", stdin=ADMIN_PASSWORD + "\n")
        for host, name, last, _ in PEOPLE:
            pid = s.add_user(host, name, last)
            self.model.people[pid] = Person(pid, host, name, last)
        # Prices from before the seeded days, so the pages show money.
        since = (self.now.date() - dt.timedelta(days=60)).isoformat()
        s.run("set-price", "--mono", "--from", since, "--price", "0.04")
        s.run("set-price", "--colour", "--from", since, "--price", "0.15")
        rows = self.stored_rows()
        with sqlite3.connect(s.db) as con:
            for r in rows:
                cur = con.execute(
                    "INSERT INTO reports (received, user_id, job_id, pages, printer, color, host, document,"
                    " start_date, start_time, peer) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                    (r.received, r.user_id, r.job_id, r.pages, r.printer, int(r.color), r.host, r.document,
                     r.start_date, r.start_time, r.peer))
                r.id = cur.lastrowid
        self.model.reports.extend(rows)

    def person(self, host):
        return next(p for p in self.model.people.values() if p.host == host)

    def report_at(self, moment, host, printer, pages, color, document):
        p = self.person(host)
        return Report(0, iso_utc(moment), p.id, p.name, p.last_name, host, printer, self.next_job(), pages,
                      color, document, moment.strftime("%d/%m/%Y"), moment.strftime("%H:%M:%S"),
                      "192.0.2.%d:%d" % (10 + list(self.model.people).index(p.id), 49152 + self.job % 1000))

    def stored_rows(self):
        today = self.now.date()
        rows = []
        hosts = [h for h, *_ in PEOPLE]
        weights = [w for *_, w in PEOPLE]
        printers = [PRINTER_HP, PRINTER_IR, PRINTER_EPSON, PRINTER_LBP]
        documents = ["Verbale riunione.docx", "Fattura 2026-114.pdf", "Planimetria piano 2.pdf",
                     "Report vendite Q4.xlsx", "Lettera fornitore.odt", "Slides kickoff.pptx", "Ticket #4471.txt",
                     "Contratto quadro (bozza).pdf", "Orario turni.xlsx", "Manuale sicurezza.pdf"]
        # 35 days, so some fall outside the last 30; today only up to now.
        for back in range(34, -1, -1):
            day = today - dt.timedelta(days=back)
            for _ in range(self.rng.randint(6, 11)):
                if back == 0:
                    midnight = local_moment(day, 0, 0, 0)
                    span = max(1, int((self.now - midnight).total_seconds()) - 60)
                    moment = midnight + dt.timedelta(seconds=self.rng.randrange(span))
                else:
                    moment = local_moment(day, self.rng.randint(7, 19), self.rng.randint(0, 59),
                                          self.rng.randint(0, 59))
                host = self.rng.choices(hosts, weights)[0]
                # The hostile name stays off the first screens docs/screenshots.md shows.
                if host == "PC-RTL" and back < 7:
                    host = "PC-MARA"
                printer = self.rng.choices(printers, [45, 25, 20, 10])[0]
                rows.append(self.report_at(moment, host, printer, self.rng.randint(1, 24),
                                           printer in (PRINTER_IR, PRINTER_EPSON) and self.rng.random() < 0.6,
                                           self.rng.choice(documents)))
        # The filter test's range is today-20 .. today-6: reports on the iR just inside and
        # just outside it, and awkward documents within.
        inside_first, inside_last = today - dt.timedelta(days=20), today - dt.timedelta(days=6)
        rows.append(self.report_at(local_moment(inside_first, 0, 0, 5), "PC-LUCA", PRINTER_IR, 3, True,
                                   "Primo minuto.pdf"))
        rows.append(self.report_at(local_moment(inside_last, 23, 59, 55), "PC-LUCA", PRINTER_IR, 4, False,
                                   "Ultimo minuto.pdf"))
        rows.append(self.report_at(local_moment(inside_first - dt.timedelta(days=1), 23, 59, 50), "PC-LUCA",
                                   PRINTER_IR, 5, False, "Fuori prima.pdf"))
        rows.append(self.report_at(local_moment(inside_last + dt.timedelta(days=1), 0, 0, 10), "PC-LUCA",
                                   PRINTER_IR, 6, False, "Fuori dopo.pdf"))
        for i, doc in enumerate(AWKWARD_DOCUMENTS):
            rows.append(self.report_at(local_moment(today - dt.timedelta(days=10), 9, 10 + i, 0), "PC-ANNA",
                                       PRINTER_IR, 2 + i, i % 2 == 0, doc))
        # Hostile and oversized text, well off the first page of reports.
        old = today - dt.timedelta(days=12)
        rows.append(self.report_at(local_moment(old, 11, 0, 0), "PC-MARA", PRINTER_HP, 1, False, SCRIPT_PAYLOAD))
        rows.append(self.report_at(local_moment(old, 11, 5, 0), "PC-MARA", PRINTER_EPSON, 2, True, IMG_PAYLOAD))
        rows.append(self.report_at(local_moment(old, 11, 10, 0), "PC-RTL", PRINTER_HP, 3, False, LONG_DOCUMENT))
        return rows

    def after_start(self):
        """What agents send: registrations, notices, a look-up that enrols, and a few reports."""
        port = self.server.report_port
        with AgentConnection(port) as c:
            reply = c.ask(body_of([("TipoMessaggio", 17), ("Host", ENROLLED_HOST)]))
        fields = dict(line.split("=", 1) for line in reply.split("\r\n") if "=" in line)
        if "IDUser" not in fields:
            raise AssertionError(f"the look-up of an unknown computer did not enrol it: {reply!r}")
        eid = int(fields["IDUser"])
        self.model.people[eid] = Person(eid, ENROLLED_HOST, ENROLLED_HOST, "", True)

        def register(host, ip, version):
            with AgentConnection(port) as c:
                reply = c.ask(body_of([("TipoMessaggio", 13), ("Versione", version), ("HostName", host),
                                       ("IP", ip), ("TipoClient", 2)], final_break=False))
            assert reply.startswith("Esito=OK"), f"registration of {host} refused: {reply!r}"
            agent = self.model.agents.setdefault(host, Agent(host, ip, None))
            agent.version, agent.ip = version, ip
            agent.registrations += 1

        def notice(host, ip):
            # The notice has no reply and makes the connection persistent: a look-up behind
            # it on the same connection is answered only once the notice was handled.
            with AgentConnection(port) as c:
                c.send(body_of([("TipoMessaggio", 23), ("HostName", host), ("IP", ip), ("TipoClient", 2)],
                               final_break=False))
                reply = c.ask(body_of([("TipoMessaggio", 17), ("Host", host)]))
            assert "IDUser=" in reply, f"look-up after the notice of {host} failed: {reply!r}"
            agent = self.model.agents.setdefault(host, Agent(host, ip, None))
            agent.ip = ip
            agent.notices += 1

        register("PC-ANNA", "192.0.2.10", 315)
        register("PC-ANNA", "192.0.2.10", 402)
        notice("PC-ANNA", "192.0.2.10")
        register("PC-LUCA", "192.0.2.11", 398)
        notice("PC-LUCA", "192.0.2.11")
        notice("PC-LUCA", "192.0.2.11")
        for host, printer, pages, color, doc in [
            ("PC-ANNA", PRINTER_HP, 4, False, "Circolare interna.pdf"),
            ("PC-MARA", PRINTER_EPSON, 2, True, "Locandina evento.png"),
            ("PC-LUCA", PRINTER_IR, 9, True, "Preventivo cliente.pdf"),
        ]:
            self.send_report(host, printer, pages, color, doc)

    def send_report(self, host, printer, pages, color, document, start=None):
        """A job report over the wire; returns the model's copy with the server's id and time.
        `start`: the agent's start date and time as it writes them; now, in dd/mm/yyyy, by default."""
        p = self.person(host)
        job = self.next_job()
        now = dt.datetime.now().astimezone()
        start_date, start_time = start or (now.strftime("%d/%m/%Y"), now.strftime("%H:%M:%S"))
        with AgentConnection(self.server.report_port) as c:
            reply = c.ask(job_report_body(p.id, job, pages, printer, color, host, document, start_date, start_time))
        if not reply.startswith("Esito=OK"):
            raise AssertionError(f"the job report was refused: {reply!r}")
        rid, received, peer = self.server.stored_report(job, host)
        report = Report(rid, received, p.id, p.name, p.last_name, host, printer, job, pages, color, document,
                        start_date, start_time, peer)
        self.model.reports.append(report)
        return report
