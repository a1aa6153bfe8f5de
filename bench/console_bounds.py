#!/usr/bin/python3
"""What the console's data API sends when the agents sent huge texts.

On each store (SQLite, then PostgreSQL) the reference server is fed, over the
agents' port as agents send them, 60 job reports whose document names are
700,000 characters and printer names 300,000, and 20,000 registrations of
20,000 computers. Then, each on a freshly started server (so every peak is its
own), it signs in to the console and measures:

  one        GET /console/api/reports?size=200
  eight      the same 8 times at once
  agents     GET /console/api/agents, and its largest page (size=200)
  report     GET /console/api/reports/<id>: one report's whole texts
  csv        GET /console/api/reports.csv, which carries every text whole

printing the size of each reply, the time it took, and the server's peak
resident memory over the requests (VmHWM from /proc/PID/status, reset after
the sign-in, whose password hash takes tens of MiB for a moment) with its
private part (RssAnon, sampled every 2 ms: VmHWM also counts the pages of
SQLite's file mapping, which the system may drop at will). An older server without paging or whole-text replies
answers what it can; a reply it cannot give is shown as such.

Usage: console_bounds.py --server PATH [--stores sqlite,postgres] [--baseline PATH]
  --baseline PATH  an older corvessaserver measured the same way, with ratios
"""

import argparse
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
from server_scale import PrivatePostgres, free_port, frame  # noqa: E402

REPORTS = 60
DOCUMENT_CHARS = 700_000
PRINTER_CHARS = 300_000
PRINTER_FALLBACK_CHARS = 2_000
REGISTRATIONS = 20_000
CONCURRENT = 8
PASSWORD = "bench-console-bounds-7"


def read_reply(sock):
    buffer = b""
    while b"\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection before a reply")
        buffer += chunk
    head, rest = buffer.split(b"\r\n", 1)
    length = int(head[len(b"MSGLENGTH="):])
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection inside a reply")
        rest += chunk
    return rest[:length]


def ask(port, body):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sock.sendall(frame(body))
        return read_reply(sock)


def job_report(user_id, job_id, index, printer_chars=PRINTER_CHARS):
    document = ("Doc%05d-" % index + "abcdefghijklmnopqrstuvwxyz" * (DOCUMENT_CHARS // 26 + 1))[:DOCUMENT_CHARS]
    printer = ("Printer%05d-" % index + "ZYXWVUTSRQPONMLKJIHGFEDCBA" * (printer_chars // 26 + 1))[:printer_chars]
    return (b"TipoMessaggio=18\r\nIDUser=%d\r\nJobID=%d\r\nPages=1\r\nPrinter=%s\r\nColorPrinting=False\r\n"
            b"Host=BENCH-PC\r\nDocument=%s\r\nDataInizio=13/12/2026\r\nOraInizio=10:%02d:%02d\r\n"
            % (user_id, job_id, printer.encode(), document.encode(), index // 60, index % 60))


def registration(index):
    return (b"TipoMessaggio=13\r\nVersione=%d\r\nHostName=AGENT%05d\r\nIP=10.%d.%d.%d\r\nTipoClient=2"
            % (400 + index % 100, index, index // 65536, index // 256 % 256, index % 256))


def fill(port, user_id):
    """The printer names' length it could store."""
    printer_chars = PRINTER_CHARS
    for i in range(REPORTS):
        try:
            reply = ask(port, job_report(user_id, 1000 + i, i, printer_chars))
        except (ConnectionError, socket.timeout) as error:
            reply = repr(error).encode()
        if not reply.startswith(b"Esito=OK") and i == 0:
            # PostgreSQL's unique index of the reports takes no printer name this long.
            printer_chars = PRINTER_FALLBACK_CHARS
            reply = ask(port, job_report(user_id, 1000 + i, i, printer_chars))
        if not reply.startswith(b"Esito=OK"):
            raise RuntimeError("report %d refused: %r" % (i, reply[:200]))
    errors = []

    def registrations(indices):
        try:
            for i in indices:
                for attempt in range(5):  # a reset connection is tried again, as an agent does
                    try:
                        reply = ask(port, registration(i))
                        break
                    except ConnectionError:
                        if attempt == 4:
                            raise
                        time.sleep(0.2)
                if not reply.startswith(b"Esito=OK"):
                    raise RuntimeError("registration %d refused: %r" % (i, reply[:200]))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)
    workers = [threading.Thread(target=registrations, args=(range(k, REGISTRATIONS, 16),)) for k in range(16)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    if errors:
        raise errors[0]
    return printer_chars


class Server:
    def __init__(self, program, store, folder):
        self.program = program
        self.store = store
        self.port = free_port()
        self.console_port = free_port()
        self.log_path = os.path.join(folder, "server-%d.log" % self.port)
        self.process = None

    def cli(self, *arguments, stdin=None):
        return subprocess.run([self.program, *arguments, "--db", self.store], check=True, capture_output=True,
                              text=True, input=stdin).stdout

    def start(self):
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [self.program, "serve", "--db", self.store, "--listen", "127.0.0.1:%d" % self.port,
             "--console", "127.0.0.1:%d" % self.console_port], stdout=self.log, stderr=self.log)
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the server ended at start:\n" + self.output())
            said = self.output()
            if "console at" in said and "listening on" in said:
                return
            time.sleep(0.05)
        raise RuntimeError("the server did not start within 60 s")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(60)
        self.log.close()

    def output(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def memory_mib(self, key):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024
        return float("nan")


def http_request(port, method, path, headers=None, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        reply = connection.getresponse()
        return reply.status, reply.getheaders(), reply.read()
    finally:
        connection.close()


def sign_in(port):
    status, headers, page = http_request(port, "GET", "/console/signin")
    cookie = next(v for k, v in headers if k.lower() == "set-cookie" and v.startswith("corvessa_signin="))
    token = cookie.split(";")[0].split("=", 1)[1]
    form = urllib.parse.urlencode({"name": "Bench", "password": PASSWORD, "csrf": token})
    status, headers, _ = http_request(port, "POST", "/console/signin", {
        "Cookie": "corvessa_signin=" + token, "Content-Type": "application/x-www-form-urlencoded"}, form)
    for k, v in headers:
        if k.lower() == "set-cookie" and v.startswith("corvessa_session="):
            return {"Cookie": v.split(";")[0]}
    raise RuntimeError("the sign-in failed (%d)" % status)


def timed_get(port, path, session):
    started = time.perf_counter()
    status, _, body = http_request(port, "GET", path, session)
    return status, body, time.perf_counter() - started


class AnonSampler:
    """The largest private (anonymous) resident memory seen while it runs, read every 2 ms:
    VmHWM also counts the pages of SQLite's file mapping, which the system may drop at will."""

    def __init__(self, server):
        self.server = server
        self.peak = 0.0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, self.server.memory_mib("RssAnon"))
            self.done.wait(0.002)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def scenario(program, store, folder, run):
    """`run(port, session)` on a server started for it alone; its figures and the server's memory."""
    server = Server(program, store, folder)
    server.start()
    try:
        session = sign_in(server.console_port)
        # The sign-in's password hash takes tens of MiB for a moment: the peak starts after it.
        with open("/proc/%d/clear_refs" % server.process.pid, "w") as refs:
            refs.write("5")
        before = server.memory_mib("VmRSS")
        with AnonSampler(server) as sampler:
            figures = run(server.console_port, session)
        figures["rss before"] = before
        figures["peak"] = server.memory_mib("VmHWM")
        figures["anon peak"] = max(sampler.peak, server.memory_mib("RssAnon"))
        return figures
    finally:
        server.stop()


def one_request(path):
    def run(port, session):
        status, body, seconds = timed_get(port, path, session)
        return {"status": status, "bytes": len(body), "seconds": seconds, "body": body}
    return run


def concurrent_requests(path, count):
    def run(port, session):
        results = [None] * count

        def worker(i):
            results[i] = timed_get(port, path, session)
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(count)]
        started = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        statuses = sorted({r[0] for r in results})
        return {"status": "/".join(str(s) for s in statuses), "bytes": sum(len(r[1]) for r in results),
                "seconds": time.perf_counter() - started}
    return run


def bench_store(program, kind, folder):
    postgres = PrivatePostgres(folder) if kind == "postgres" else None
    store = postgres.uri if postgres else os.path.join(folder, "bounds.db")
    try:
        filler = Server(program, store, folder)
        filler.cli("add-admin", "--name", "Bench", "--password-stdin", stdin=PASSWORD + "\n")
        user_id = int(filler.cli("add-user", "--host", "BENCH-PC", "--name", "Bench", "--last-name", "Pc").split()[-1])
        filler.start()
        started = time.time()
        try:
            printer_chars = fill(filler.port, user_id)
        finally:
            filler.stop()
        print("%s: filled in %.1f s" % (kind, time.time() - started), file=sys.stderr, flush=True)

        rows = {"printer characters stored": printer_chars}
        rows["reports?size=200, one"] = scenario(program, store, folder, one_request("/console/api/reports?size=200"))
        rows["reports?size=200, %d at once" % CONCURRENT] = scenario(
            program, store, folder, concurrent_requests("/console/api/reports?size=200", CONCURRENT))
        agents = scenario(program, store, folder, one_request("/console/api/agents"))
        rows["agents"] = agents
        rows["agents?size=200"] = scenario(program, store, folder, one_request("/console/api/agents?size=200"))
        rows["reports.csv (whole texts)"] = scenario(program, store, folder, one_request("/console/api/reports.csv"))
        first = json.loads(rows["reports?size=200, one"].pop("body") or b"{}").get("rows", [{}])
        report_id = first[0].get("id", 1) if first else 1
        rows["reports/<id>"] = scenario(program, store, folder, one_request("/console/api/reports/%d" % report_id))
        body = agents.pop("body")
        try:
            listed = json.loads(body)
            agents["rows"] = len(listed.get("agents", []))
            agents["total"] = listed.get("total", agents["rows"])
        except ValueError:
            agents["rows"] = "?"
        for figures in rows.values():
            if isinstance(figures, dict):
                figures.pop("body", None)
        return rows
    finally:
        if postgres:
            postgres.stop()


def measure(program, stores):
    results = {}
    for kind in stores:
        with tempfile.TemporaryDirectory() as folder:
            print("%s: %s ..." % (kind, program), file=sys.stderr, flush=True)
            results[kind] = bench_store(program, kind, folder)
    return results


def cell(figures):
    memory = "peak %.0f MiB (private %.0f)" % (figures["peak"], figures["anon peak"])
    if figures["status"] != 200 and not str(figures["status"]).startswith("200"):
        return "HTTP %s, %s" % (figures["status"], memory)
    return "%s in %.2f s, %s" % (size(figures["bytes"]), figures["seconds"], memory)


def size(count):
    if count >= 1024 * 1024:
        return "%.1f MiB" % (count / 1048576)
    if count >= 1024:
        return "%.1f KiB" % (count / 1024)
    return "%d B" % count


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True)
    parser.add_argument("--baseline", help="an older corvessaserver, measured the same way")
    parser.add_argument("--stores", default="sqlite,postgres")
    arguments = parser.parse_args()
    stores = arguments.stores.split(",")
    now = measure(arguments.server, stores)
    before = measure(arguments.baseline, stores) if arguments.baseline else None

    print("\nConsole replies: %d reports with %s-character documents and %s-character printers, "
          "%s registrations (%d cores)\n" % (REPORTS, format(DOCUMENT_CHARS, ","), format(PRINTER_CHARS, ","),
                                             format(REGISTRATIONS, ","), os.cpu_count()))
    header = "| store | request | reply, time, server's peak resident memory (private part) |"
    if before:
        header += " before | ratio of peaks (private) |"
    print(header)
    print("|---|---|---|" + ("---|---|" if before else ""))
    for kind in stores:
        stored = now[kind].pop("printer characters stored")
        if before:
            before[kind].pop("printer characters stored")
        if stored != PRINTER_CHARS:
            print("| %s | (it refused %s-character printer names: %s stored instead) | |%s" % (
                kind, format(PRINTER_CHARS, ","), format(stored, ","), " | |" if before else ""))
        for name, figures in now[kind].items():
            line = "| %s | %s | %s |" % (kind, name, cell(figures))
            if before:
                old = before[kind][name]
                line += " %s | %.1fx (%.1fx) |" % (cell(old), old["peak"] / figures["peak"],
                                                  old["anon peak"] / figures["anon peak"])
            print(line)
        print("| %s | idle server, signed in | %.0f MiB resident |%s" % (
            kind, now[kind]["reports?size=200, one"]["rss before"], " |  |" if before else ""))
    for kind in stores:
        one = now[kind]["reports?size=200, one"]
        eight = now[kind]["reports?size=200, %d at once" % CONCURRENT]
        agents = now[kind]["agents"]
        line = ("RESULT bench=console_bounds store=%s reports_bytes=%d reports_peak_mib=%.0f eight_peak_mib=%.0f "
                "eight_private_peak_mib=%.0f agents_bytes=%d agents_rows=%s"
                % (kind, one["bytes"], one["peak"], eight["peak"], eight["anon peak"], agents["bytes"],
                   agents.get("rows")))
        if before:
            line += " eight_peak_ratio=%.1f" % (before[kind]["reports?size=200, %d at once" % CONCURRENT]["peak"]
                                                / eight["peak"])
        print(line)


if __name__ == "__main__":
    main()
