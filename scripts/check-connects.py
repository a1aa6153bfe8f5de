#!/usr/bin/python3
"""Finds connections without a context object: QObject::connect(sender,
signal, functor) with three arguments. Such a functor outlives whatever it
captured when the receiver goes first; every connection names the object
whose lifetime bounds it. Qt 6.7 and later refuse them at compile time
(QT_NO_CONTEXTLESS_CONNECT, set for the whole project); this check does
the same on the Qt of Debian 12.
Usage: check-connects.py FILE...   Exits 1 and lists the calls if any."""
import re
import sys

CALL = re.compile(r"(?<![\w.>])(?:QObject::)?connect\s*\(")


def arguments(text, start):
    """The top-level arguments of the call whose '(' is at `start`."""
    depth, args, current, i = 0, [], [], start + 1
    quote = None
    while i < len(text):
        c = text[i]
        if quote:
            current.append(c)
            if c == "\\":
                current.append(text[i + 1])
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
            current.append(c)
        elif c in "([{":
            depth += 1
            current.append(c)
        elif c in ")]}":
            if depth == 0:
                args.append("".join(current).strip())
                return args
            depth -= 1
            current.append(c)
        elif c == "," and depth == 0:
            args.append("".join(current).strip())
            current = []
        else:
            current.append(c)
        i += 1
    return args


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group()), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def main(paths):
    found = []
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = strip_comments(f.read())
        for match in CALL.finditer(text):
            args = arguments(text, match.end() - 1)
            # A signal given as a member pointer and a third argument that is
            # not a receiver: a lambda or another callable.
            if len(args) == 3 and args[1].startswith("&") and not args[2].startswith("&"):
                line = text.count("\n", 0, match.start()) + 1
                found.append(f"{path}:{line}: connection without a context object")
    for entry in found:
        print(entry)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
