#!/usr/bin/env python3
"""Writes the seeds of fuzz_cupsevents into fuzz/corpus/cupsevents/.

Each seed: two bytes of IPP message length, a Get-Notifications answer laid
out as cupsd sends it, one byte choosing subscription and sequence, then a
script for the translator (the layout is in fuzz_cupsevents.cpp).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "cupsevents")

# IPP tags
OPERATION, EVENT, END = 0x01, 0x07, 0x03
INTEGER, BOOLEAN, ENUM = 0x21, 0x22, 0x23
TEXT, NAME, KEYWORD, URI, CHARSET, LANGUAGE = 0x41, 0x42, 0x44, 0x45, 0x47, 0x48


def attribute(tag, name, *values):
    out = b""
    for i, value in enumerate(values):
        if isinstance(value, int):
            value = struct.pack(">i", value) if tag != BOOLEAN else bytes([value])
        elif isinstance(value, str):
            value = value.encode()
        key = name.encode() if i == 0 else b""
        out += bytes([tag]) + struct.pack(">H", len(key)) + key + struct.pack(">H", len(value)) + value
    return out


def event(sequence, kind, job=None, state=None, name=None, impressions=None, subscription=1, printer="Office"):
    group = bytes([EVENT])
    if subscription is not None:
        group += attribute(INTEGER, "notify-subscription-id", subscription)
    group += attribute(URI, "notify-printer-uri", "ipp://localhost:631/printers/" + (printer or "Office"))
    group += attribute(KEYWORD, "notify-subscribed-event", kind)
    group += attribute(INTEGER, "printer-up-time", 1700000000)
    if sequence is not None:
        group += attribute(INTEGER, "notify-sequence-number", sequence)
    group += attribute(CHARSET, "notify-charset", "utf-8")
    group += attribute(LANGUAGE, "notify-natural-language", "en")
    group += attribute(TEXT, "notify-text", "Job " + kind)
    if printer is not None:
        group += attribute(NAME, "printer-name", printer)
    group += attribute(ENUM, "printer-state", 3)
    group += attribute(KEYWORD, "printer-state-reasons", "none")
    group += attribute(BOOLEAN, "printer-is-accepting-jobs", 1)
    if job is not None:
        group += attribute(INTEGER, "notify-job-id", job)
    if state is not None:
        group += attribute(ENUM, "job-state", state)
        group += attribute(KEYWORD, "job-state-reasons", "none")
    if name is not None:
        group += attribute(NAME, "job-name", name)
    if impressions is not None:
        group += attribute(INTEGER, "job-impressions-completed", impressions)
    return group


def answer(*events, status=0x0000):
    out = struct.pack(">BBHI", 2, 0, status, 1)
    out += bytes([OPERATION]) + attribute(CHARSET, "attributes-charset", "utf-8")
    out += attribute(LANGUAGE, "attributes-natural-language", "en")
    out += attribute(INTEGER, "notify-get-interval", 30)
    out += attribute(INTEGER, "printer-up-time", 1700000000)
    for e in events:
        out += e
    return out + bytes([END])


# Script pieces (see Script::run and Input in fuzz_cupsevents.cpp).
def num(n):
    if 0 <= n < 0x40:
        return bytes([n])
    return bytes([0x80]) + struct.pack(">i", n)


def jid(n):
    return bytes([n]) if n < 48 else b"\xff" + struct.pack(">I", n)


def text(data):
    assert len(data) < 40
    return bytes([len(data)]) + data


def ev(kind, job, state, name=b"", impressions=None):
    kinds = ["created", "state", "progress", "completed", "stopped", "printer-stopped", "other"]
    out = bytes([0, kinds.index(kind)]) + jid(job) + num(state) + text(name)
    return out + (b"\x01" if impressions is None else b"\x00" + num(impressions))


def facts(job, host=0, user=b"alice", name=b"Report", copies=1, state=3, impressions=None, kocts=2, done=None):
    out = bytes([5]) + jid(job) + bytes([host]) + text(user) + text(name) + num(copies) + num(3) + b"\x00" + text(b"monochrome")
    for value in (impressions, kocts):
        out += b"\x01" if value is None else b"\x00" + num(value)
    out += num(state)
    return out + (b"\x01" if done is None else b"\x00" + num(done))


CATCH_UP = bytes([2])


def adopt(job, state):
    return bytes([3]) + jid(job) + num(state)


def note(job):
    return bytes([4]) + jid(job)


def forget(job):
    return bytes([6]) + jid(job)


def away(on):
    return bytes([7, 1 if on else 0])


def burst(created, first, count):
    return bytes([8, 1 if created else 0]) + jid(first) + bytes([count])


# Translator limits: finished jobs kept and open jobs kept, 1..16 each.
REAL_LIMITS = 0xFF


def small(finished, open_jobs):
    return ((finished - 1) << 4) | (open_jobs - 1)


def seed(message, how, script=b"", limits=REAL_LIMITS):
    return struct.pack(">H", len(message)) + message + bytes([how, limits]) + script


SEEDS = {
    "life.bin": seed(
        answer(
            event(1, "job-created", 1, 4, "Report"),
            event(2, "job-state-changed", 1, 5, "Report", 0),
            event(3, "job-progress", 1, 5, "Report", 2),
            event(4, "job-progress", 1, 5, "Report", 2),
            event(5, "job-progress", 1, 5, "Report", 4),
            event(6, "job-completed", 1, 9, "Report", 4),
            event(7, "job-state-changed", 1, 9, "Report", 4),
        ),
        1,
        facts(2, copies=2, impressions=6, kocts=3) + ev("created", 2, 4) + ev("state", 2, 5) + CATCH_UP,
    ),
    "interleaved.bin": seed(
        answer(
            event(10, "job-created", 7, 3, "A"),
            event(11, "job-created", 8, 3, "B"),
            event(12, "job-state-changed", 7, 5, "A"),
            event(13, "printer-stopped", None, None, None),
            event(14, "job-state-changed", 7, 3, "A"),
            event(15, "job-stopped", 8, 6, "B"),
            event(16, "job-completed", 8, 7, "B"),
        ),
        1 | (3 << 2),
    ),
    "foreign.bin": seed(
        answer(
            event(1, "job-created", 3, 3, "Other sub", subscription=2),
            event(2, "job-created", 4, 3, "Other printer", printer="Elsewhere"),
            event(3, "job-created", 5, 3, "No printer", printer=None),
            event(None, "job-created", 6, 3, "No sequence"),
            event(2, "job-completed", 5, 9, "Behind"),
            event(4, "job-completed", 5, 9, "No subscription", 1, subscription=None),
        ),
        1,
    ),
    "odd-values.bin": seed(
        answer(
            event(1, "job-created", -5, 3, "negative id"),
            event(2, "job-created", 0, 3, ""),
            event(3, "job-created", 9, -1, "\xff\xfe\xc3 broken"),
            event(4, "job-progress", 9, 5, "x" * 3000, -7),
            event(5, "job-completed", 9, 99, "", 2147483647),
            event(6, "job-bogus", 9, 9, "unknown kind"),
        ),
        1,
        facts(9, host=9, user=b"\xc3\x28\xa0\xa1", copies=-3, impressions=-1, kocts=2147483647)
        + adopt(9, 9)
        + CATCH_UP,
    ),
    "last-sequence.bin": seed(
        answer(
            event(2147483646, "job-created", 1, 3, "almost"),
            event(2147483647, "job-completed", 1, 9, "last", 1),
        ),
        1 | (4 << 2),
    ),
    # A count of pages below zero once gave more bytes printed than the job has.
    "negative-progress.bin": seed(
        answer(event(1, "job-state-changed", 1, 5, "Report")),
        1,
        facts(1, impressions=4, kocts=8) + ev("progress", 1, 5, b"", -3) + ev("progress", 1, 5, b"", -2147483648),
    ),
    # More jobs open, or finished, than the translator keeps in mind.
    "bursts-open.bin": seed(
        b"",
        0,
        burst(True, 1, 20) + CATCH_UP + ev("created", 2, 3) + ev("completed", 1, 9),
        small(16, 8),
    ),
    "bursts-finished.bin": seed(
        b"",
        0,
        burst(False, 1, 40) + ev("completed", 1, 9, b"late", 1) + ev("completed", 39, 9) + adopt(3, 9),
        small(4, 16),
    ),
    "script-only.bin": seed(
        b"",
        0,
        note(5)
        + facts(3, state=9, done=4)
        + facts(6, state=5)
        + facts(7, state=7)
        + adopt(3, 9)
        + adopt(6, 5)
        + adopt(7, 7)
        + adopt(4, 3)
        + away(True)
        + CATCH_UP
        + away(False)
        + facts(6, state=6)
        + CATCH_UP
        + forget(6)
        + ev("printer-stopped", 0, 0)
        + ev("completed", 6, 9, b"done", 12)
        + ev("completed", 6, 9, b"again", 12),
    ),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
print(len(SEEDS), "seeds in", OUT)
