#!/usr/bin/python3
"""The reference server at site scale, driven by a small asynchronous client.

Agents are simulated, not started: each is one socket (or two) from a
loopback source address of its own, speaking the agent's frames. Modes:

  bench  on each store (SQLite, then PostgreSQL): user look-ups against an
         idle server; AGENTS persistent connections held (look-ups again,
         resident memory); the server restarted and every agent reconnecting
         within STORM_SECONDS (registration, then the persistent notice), with
         a look-up prober running all along. Prints one table.
  check  a test: a few thousand persistent connections held, look-ups and
         job reports answered correctly meanwhile, the connection limit's
         outcome, /metrics counting what was sent. Exits non-zero on a fault.

Usage: server_scale.py {bench|check} --server PATH [--agents N] [--stores sqlite,postgres]
"""

import argparse
import asyncio
import multiprocessing
import os
import pwd
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import glob

LOOKUP_HOST = b"LOOKUP-PC"
WORKERS = 2  # client processes: each stays within its own open-file limit


# ---- the agent's frames -----------------------------------------------------

def frame(body):
    return b"MSGLENGTH=%d\r\n" % len(body) + body


def registration(host):
    return frame(b"TipoMessaggio=13\r\nVersione=501\r\nHostName=" + host + b"\r\nIP=10.0.0.1\r\nTipoClient=2")


def notice(host):
    return frame(b"TipoMessaggio=23\r\nHostName=" + host + b"\r\nIP=10.0.0.1\r\nTipoClient=2")


def lookup(host):
    return frame(b"TipoMessaggio=17\r\nHost=" + host + b"\r\n")


def job_report(user_id, job_id, host):
    return frame(b"TipoMessaggio=18\r\nIDUser=%d\r\nJobID=%d\r\nPages=2\r\nPrinter=Scale\r\nColorPrinting=False\r\n"
                 b"Host=%s\r\nDocument=scale %d\r\nDataInizio=13/12/2026\r\nOraInizio=10:00:00\r\n"
                 % (user_id, job_id, host, job_id))


def value(body, key):
    for line in body.split(b"\r\n"):
        name, _, rest = line.partition(b"=")
        if name.lower() == key.lower():
            return rest
    return None


async def read_frame(reader):
    header = await reader.readuntil(b"\r\n")
    if not header.startswith(b"MSGLENGTH="):
        raise ValueError("not a frame: %r" % header[:40])
    return await reader.readexactly(int(header[10:-2]))


def source_address(index):
    # 127.1.0.1 upwards: one loopback address per 250 agents keeps every
    # source far from running out of ports.
    return "127.1.%d.%d" % (index // 250, 1 + index % 250)


def agent_name(index):
    return b"AGENT%05d" % index


async def exchange(port, message, index=None, timeout=10.0):
    """One request on a connection of its own, as the agent sends it: the reply body."""
    local = (source_address(index), 0) if index is not None else None
    reader, writer = await asyncio.wait_for(
        asyncio.open_connection("127.0.0.1", port, local_addr=local), timeout)
    try:
        writer.write(message)
        return await asyncio.wait_for(read_frame(reader), timeout)
    finally:
        writer.close()


async def timed_lookups(port, count, expect_id=None, stop=None):
    """Look-ups one after another; their latencies in ms (stops early when `stop` is set)."""
    latencies = []
    failed = 0
    in_a_row = 0
    while len(latencies) < count and not (stop and stop.is_set()):
        started = time.perf_counter()
        try:
            reply = await exchange(port, lookup(LOOKUP_HOST))
            in_a_row = 0
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as error:
            # Counted, and tried again as the agent would; refused at the limit, say.
            failed += 1
            in_a_row += 1
            if in_a_row > 1000:
                raise RuntimeError("look-ups keep failing: %r" % error)
            await asyncio.sleep(0.01)
            continue
        latencies.append((time.perf_counter() - started) * 1000)
        if expect_id is not None and value(reply, b"IDUser") != expect_id:
            raise AssertionError("look-up answered %r" % reply)
    if failed:
        print("%d look-up(s) failed and were tried again" % failed, file=sys.stderr)
    timed_lookups.failed = failed
    return latencies


# ---- a holder process: a share of the agents --------------------------------

class Holder:
    def __init__(self, port, indices):
        self.port = port
        self.indices = indices
        self.held = {}

    async def open_persistent(self, index):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port,
                                                       local_addr=(source_address(index), 0))
        writer.write(notice(agent_name(index)))
        await writer.drain()
        self.held[index] = (reader, writer)

    async def hold(self):
        gate = asyncio.Semaphore(256)

        async def one(index):
            async with gate:
                try:
                    await self.open_persistent(index)
                    return True
                except OSError:
                    return False
        done = await asyncio.gather(*(one(i) for i in self.indices))
        return sum(done)

    def drop(self):
        for reader, writer in self.held.values():
            writer.transport.abort()
        self.held.clear()

    async def closed_by_server(self, within):
        """How many held connections the server has closed (EOF seen) within `within` seconds."""
        async def eof(reader):
            try:
                return await asyncio.wait_for(reader.read(1), within) == b""
            except (asyncio.TimeoutError, OSError):
                return False
        return sum(await asyncio.gather(*(eof(r) for r, w in self.held.values())))

    async def storm(self, start_at, spread, retry_after=5.0):
        """Each agent, at its moment within `spread`: registration (acknowledged), then its
        persistent connection with the notice; a failure is tried again after `retry_after`,
        as the agent does. Returns (seconds until the last registration, retries, failures)."""
        import random
        rng = random.Random(self.indices[0] if self.indices else 0)
        last = [0.0]
        retries = [0]
        failures = [0]

        async def agent(index):
            await asyncio.sleep(max(0.0, start_at + rng.uniform(0, spread) - time.time()))
            for attempt in range(6):
                try:
                    reply = await exchange(self.port, registration(agent_name(index)), index, timeout=30.0)
                    if value(reply, b"ErrorMsg"):
                        raise AssertionError("registration refused: %r" % reply)
                    last[0] = max(last[0], time.time() - start_at)
                    await self.open_persistent(index)
                    return
                except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
                    retries[0] += 1
                    await asyncio.sleep(retry_after)
            failures[0] += 1
        await asyncio.gather(*(agent(i) for i in self.indices))
        return last[0], retries[0], failures[0]


def holder_main(port, indices, pipe):
    raise_file_limit()
    holder = Holder(port, indices)
    loop = asyncio.new_event_loop()
    while True:
        command, argument = pipe.recv()
        if command == "hold":
            pipe.send(loop.run_until_complete(holder.hold()))
        elif command == "eof":
            pipe.send(loop.run_until_complete(holder.closed_by_server(argument)))
        elif command == "drop":
            holder.drop()
            pipe.send(True)
        elif command == "storm":
            holder.drop()
            pipe.send(loop.run_until_complete(holder.storm(*argument)))
        elif command == "port":
            holder.port = argument
            pipe.send(True)
        else:
            holder.drop()
            pipe.send(True)
            return


class Holders:
    def __init__(self, port, indices):
        self.pipes = []
        self.processes = []
        for n in range(WORKERS):
            ours, theirs = multiprocessing.Pipe()
            share = indices[n::WORKERS]
            process = multiprocessing.Process(target=holder_main, args=(port, share, theirs), daemon=True)
            process.start()
            self.pipes.append(ours)
            self.processes.append(process)

    def ask(self, command, argument=None):
        for pipe in self.pipes:
            pipe.send((command, argument))
        return [pipe.recv() for pipe in self.pipes]

    def close(self):
        self.ask("quit")
        for process in self.processes:
            process.join(10)


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


# ---- the server and its stores ------------------------------------------------

def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PrivatePostgres:
    """A throwaway PostgreSQL cluster on a free loopback port (as an unprivileged account under root)."""

    def __init__(self, folder):
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
        if not found:
            raise RuntimeError("no PostgreSQL server programs: install Debian's postgresql package")
        self.bin = os.path.dirname(found[-1])
        self.data = os.path.join(folder, "pg")
        self.port = free_port()
        self.account = None
        if os.geteuid() == 0:
            self.account = pwd.getpwnam("postgres" if self.has_account("postgres") else "nobody")
        os.chmod(folder, 0o755)
        os.mkdir(self.data, 0o700)
        if self.account:
            os.chown(self.data, self.account.pw_uid, self.account.pw_gid)
        self.run([os.path.join(self.bin, "initdb"), "-D", self.data, "-U", "corvessa", "--auth=trust", "-E", "UTF8",
                  "--no-sync"], check=True)
        self.server = self.run([os.path.join(self.bin, "postgres"), "-D", self.data, "-p", str(self.port),
                                "-c", "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=" + self.data,
                                "-c", "max_connections=200", "-c", "fsync=on"], wait=False)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                break
            except OSError:
                time.sleep(0.1)
        time.sleep(0.5)
        self.run([os.path.join(self.bin, "createdb"), "-h", "127.0.0.1", "-p", str(self.port), "-U", "corvessa",
                  "corvessa"], check=True)
        self.uri = "postgresql://corvessa@127.0.0.1:%d/corvessa" % self.port

    @staticmethod
    def has_account(name):
        try:
            pwd.getpwnam(name)
            return True
        except KeyError:
            return False

    def run(self, arguments, check=False, wait=True):
        def demote():
            os.setsid()
            if self.account:
                os.setgroups([])
                os.setgid(self.account.pw_gid)
                os.setuid(self.account.pw_uid)
        process = subprocess.Popen(arguments, preexec_fn=demote, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        if not wait:
            return process
        if process.wait() != 0 and check:
            raise RuntimeError("%s failed" % arguments[0])
        return process

    def stop(self):
        self.server.send_signal(signal.SIGINT)
        self.server.wait(30)


class Server:
    def __init__(self, program, store, extra=()):
        self.program = program
        self.store = store
        self.extra = list(extra)
        self.port = free_port()
        self.metrics_port = None
        self.process = None
        self.log = tempfile.NamedTemporaryFile(prefix="corvessaserver-", suffix=".log")

    def cli(self, *arguments):
        return subprocess.run([self.program, *arguments, "--db", self.store], check=True, capture_output=True,
                              text=True).stdout

    def start(self):
        arguments = [self.program, "serve", "--db", self.store, "--listen", "127.0.0.1:%d" % self.port, *self.extra]
        since = len(self.output())  # a restart writes to the same log
        self.process = subprocess.Popen(arguments, stdout=self.log, stderr=self.log)
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the server ended at start:\n" + self.output())
            # Its own word, not a probe connection, which the metrics would count.
            if "listening on" in self.output()[since:]:
                return
            time.sleep(0.05)
        raise RuntimeError("the server did not listen within 60 s")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(60)

    def output(self):
        with open(self.log.name, "rb") as log:
            return log.read().decode(errors="replace")

    def rss_mib(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def open_files(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))


def shut_down(holders, server, postgres):
    if holders:
        holders.close()
    server.stop()
    if postgres:
        postgres.stop()


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


# ---- bench ---------------------------------------------------------------------

def bench_store(program, kind, agents, lookups, spread, folder):
    postgres = None
    if kind == "postgres":
        postgres = PrivatePostgres(folder)
        store = postgres.uri
    else:
        store = os.path.join(folder, "scale.db")
    server = Server(program, store)
    figures = {}
    holders = None
    try:
        user_id = server.cli("add-user", "--host", LOOKUP_HOST.decode(), "--name", "Scale").split()[-1].encode()
        server.start()
        loop = asyncio.new_event_loop()
        idle = loop.run_until_complete(timed_lookups(server.port, lookups, user_id))
        figures["idle median"] = statistics.median(idle)
        figures["idle p95"] = percentile(idle, 0.95)
        figures["idle RSS"] = server.rss_mib()

        holders = Holders(server.port, list(range(agents)))
        started = time.time()
        held = sum(holders.ask("hold"))
        figures["opened in"] = time.time() - started
        figures["held"] = held
        time.sleep(2)  # the notices are in; the server is quiet again
        busy = loop.run_until_complete(timed_lookups(server.port, lookups, user_id))
        figures["held median"] = statistics.median(busy)
        figures["held p95"] = percentile(busy, 0.95)
        figures["held RSS"] = server.rss_mib()

        # A restart: every agent comes back within `spread` seconds.
        server.stop()
        holders.ask("drop")
        server.start()
        start_at = time.time() + 1.0
        stop = asyncio.Event()

        async def storm_with_prober():
            prober = asyncio.ensure_future(timed_lookups(server.port, 10 ** 9, user_id, stop))
            results = await loop.run_in_executor(None, holders.ask, "storm", (start_at, spread))
            stop.set()
            return results, await prober
        results, during = loop.run_until_complete(storm_with_prober())
        figures["storm all registered"] = max(r[0] for r in results)
        figures["storm retries"] = sum(r[1] for r in results)
        figures["storm failures"] = sum(r[2] for r in results)
        figures["storm look-ups"] = len(during)
        figures["storm look-ups refused"] = timed_lookups.failed
        figures["storm slowest look-up"] = max(during) if during else float("nan")
        figures["storm RSS"] = server.rss_mib()
    except BaseException:
        print("the server said, last:\n" + "\n".join(server.output().splitlines()[-20:]), file=sys.stderr)
        raise
    finally:
        shut_down(holders, server, postgres)
    return figures


def bench(arguments):
    rows = []
    hard = raise_file_limit()
    for kind in arguments.stores.split(","):
        with tempfile.TemporaryDirectory() as folder:
            print("%s: %d agents ..." % (kind, arguments.agents), file=sys.stderr, flush=True)
            rows.append((kind, bench_store(arguments.server, kind, arguments.agents, arguments.lookups,
                                           arguments.storm_seconds, folder)))
    print("\nReference server, %d simulated agents on loopback (%d cores, open-file limit %d)\n"
          % (arguments.agents, os.cpu_count(), hard))
    print("| figure | " + " | ".join(kind for kind, _ in rows) + " |")
    print("|---|" + "---:|" * len(rows))
    units = {"RSS": "MiB", "median": "ms", "p95": "ms", "look-up": "ms", "in": "s", "registered": "s"}
    for name in rows[0][1]:
        unit = next((u for key, u in units.items() if name.endswith(key)), "")
        cells = []
        for _, figures in rows:
            number = figures[name]
            cells.append(("%.2f %s" % (number, unit)).strip() if isinstance(number, float) else str(number))
        print("| %s | %s |" % (name, " | ".join(cells)))
    for kind, figures in rows:
        print("RESULT store=%s held_vs_idle_median=%.2f held_rss_mib=%.0f storm_registered_s=%.1f "
              "storm_slowest_lookup_ms=%.0f" % (kind, figures["held median"] / figures["idle median"],
                                                figures["held RSS"], figures["storm all registered"],
                                                figures["storm slowest look-up"]))


# ---- check -------------------------------------------------------------------

def http_get(port, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def metric_samples(text):
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, number = line.rpartition(" ")
            found[name] = float(number)
    return found


async def refused_at_once(port):
    """A connection beyond the limit: closed by the server at once, without a word."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(lookup(LOOKUP_HOST))
        try:
            data = await asyncio.wait_for(reader.read(1024), 5)
        except ConnectionResetError:
            data = b""
        return data == b""
    finally:
        writer.close()


async def reports(port, user_id, count, parallel=10):
    gate = asyncio.Semaphore(parallel)

    async def one(job):
        async with gate:
            return await exchange(port, job_report(user_id, job, b"SCALE-PC"))
    return await asyncio.gather(*(one(job) for job in range(1, count + 1)))


def check_store(program, kind, agents, folder, failures):
    postgres = PrivatePostgres(folder) if kind == "postgres" else None
    store = postgres.uri if postgres else os.path.join(folder, "scale.db")
    # Room for the look-ups and reports that come and go beside the held ones.
    limit = agents + 100
    server = Server(program, store, ["--max-connections", str(limit)])
    server.metrics_port = free_port()
    server.extra += ["--metrics", "127.0.0.1:%d" % server.metrics_port]
    holders = None

    def expect(what, holds, detail=""):
        print("%s %s: %s%s" % ("ok" if holds else "FAILED", kind, what, (" (%s)" % detail) if detail else ""),
              flush=True)
        if not holds:
            failures.append("%s: %s" % (kind, what))
    try:
        user_id = server.cli("add-user", "--host", LOOKUP_HOST.decode(), "--name", "Scale").split()[-1].encode()
        server.start()
        loop = asyncio.new_event_loop()
        holders = Holders(server.port, list(range(agents)))
        held = sum(holders.ask("hold"))
        expect("%d persistent connections opened" % agents, held == agents, "%d" % held)
        deadline = time.time() + 30
        while time.time() < deadline:
            metrics = metric_samples(http_get(server.metrics_port, "/metrics")[1])
            if metrics.get('corvessa_requests_total{type="23"}') == agents:
                break
            time.sleep(0.2)

        lookups = 200
        loop.run_until_complete(timed_lookups(server.port, lookups, user_id))
        expect("%d look-ups answered with the user's id while they are held" % lookups, True)
        answers = loop.run_until_complete(reports(server.port, int(user_id), 200))
        expect("200 job reports acknowledged while they are held",
               all(answer == b"Esito=OK" for answer in answers),
               "%d of 200" % sum(answer == b"Esito=OK" for answer in answers))
        listed = server.cli("list-reports").strip().splitlines()
        expect("200 job reports in the store", len(listed) == 201, "%d lines" % len(listed))
        expect("no held connection was closed meanwhile", sum(holders.ask("eof", 0.5)) == 0)

        # Up to the limit, then one more; once the short connections are gone.
        def wait_open(count):
            deadline = time.time() + 10
            while time.time() < deadline:
                if metric_samples(http_get(server.metrics_port, "/metrics")[1]).get(
                        "corvessa_connections_open") == count:
                    return True
                time.sleep(0.1)
            return False
        expect("the short connections are closed", wait_open(agents))
        extra = Holders(server.port, list(range(agents, limit)))
        expect("the connections up to the limit are taken",
               sum(extra.ask("hold")) == limit - agents and wait_open(limit))
        expect("a connection beyond the limit is closed at once, without a reply",
               loop.run_until_complete(refused_at_once(server.port)))
        extra.close()

        status, text = http_get(server.metrics_port, "/metrics")
        metrics = metric_samples(text)
        wanted = {
            'corvessa_requests_total{type="23"}': limit,
            'corvessa_requests_total{type="17"}': lookups,
            'corvessa_requests_total{type="18"}': 200,
            'corvessa_request_duration_seconds_count{type="17"}': lookups,
            "corvessa_reports_stored_total": 200,
            "corvessa_connections_refused_total": 1,
            "corvessa_connections_accepted_total": limit + lookups + 200,
            "corvessa_store_errors_total": 0,
        }
        for name, number in wanted.items():
            expect("/metrics %s = %d" % (name, number), metrics.get(name) == number, "got %s" % metrics.get(name))
        status, text = http_get(server.metrics_port, "/healthz")
        expect("/healthz answers 200 while the store answers", status == 200, "%d %s" % (status, text.strip()))
    finally:
        shut_down(holders, server, postgres)


def check(arguments):
    raise_file_limit()
    failures = []
    for kind in arguments.stores.split(","):
        with tempfile.TemporaryDirectory() as folder:
            check_store(arguments.server, kind, arguments.agents, folder, failures)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["bench", "check"])
    parser.add_argument("--server", required=True)
    parser.add_argument("--agents", type=int, default=18000)
    parser.add_argument("--lookups", type=int, default=2000)
    parser.add_argument("--storm-seconds", type=float, default=5.0)
    parser.add_argument("--stores", default="sqlite,postgres")
    arguments = parser.parse_args()
    (check if arguments.mode == "check" else bench)(arguments)


if __name__ == "__main__":
    main()
