#!/usr/bin/env python3
"""Checks the relative links and images of the Markdown pages.

Reads README.md, docs/*.md and every README.md git tracks. For each link or
image that is not an address (http, https, mailto...): the file it names must
exist, and an #anchor must match a heading of the Markdown file it leads to,
made into an anchor as GitHub does. Prints each broken link with its file and
line; exits 1 if any, else prints "links: ok".
"""

import os
import re
import subprocess
import sys
import unicodedata
from urllib.parse import unquote

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
# [text](target) and ![alt](target); the text may hold one level of brackets
# (an image inside a link) and run over lines.
INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>\n]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
REFDEF = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)", re.MULTILINE)
HTML_ID = re.compile(r"<a\s[^>]*?(?:name|id)\s*=\s*[\"']([^\"']+)[\"']", re.IGNORECASE)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def masked(text):
    """The text with fenced code blocks and code spans blanked out (lengths
    and newlines kept, so offsets still give the right line)."""
    out = []
    fence = None
    for line in text.split("\n"):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                fence = None
            out.append(" " * len(line))
            continue
        if m:
            fence = m.group(1)
            out.append(" " * len(line))
            continue
        out.append(line)
    text = "\n".join(out)

    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))

    # Code spans: a run of backticks up to the same run, within a paragraph.
    return re.sub(r"(`+)(?:(?!\1)(?!\n[ \t]*\n)[\s\S])*?\1", blank, text)


def slug(heading):
    """GitHub's anchor for a heading's text."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links: their text
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML tags
    text = text.strip().lower()
    kept = []
    for ch in text:
        if ch in "-_":
            kept.append(ch)
        elif ch == " ":
            kept.append("-")
        elif unicodedata.category(ch)[0] in "LNM":
            kept.append(ch)
    return "".join(kept)


_anchors = {}


def anchors(path):
    """Every anchor a Markdown file offers."""
    if path in _anchors:
        return _anchors[path]
    with open(path, encoding="utf-8") as f:
        raw = f.read()
    lines = masked(raw).split("\n")
    found = set()
    seen = {}

    def add(heading):
        base = slug(heading)
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else "%s-%d" % (base, n))

    for i, line in enumerate(lines):
        m = ATX.match(line)
        if m:
            add(raw.split("\n")[i].strip().lstrip("#").strip().rstrip("#").strip())
            continue
        if i > 0 and SETEXT.match(line) and lines[i - 1].strip() and not ATX.match(lines[i - 1]):
            prev = lines[i - 1]
            if not re.match(r"^\s*([-*+]|\d+[.)]|>|\|)", prev) and not (line.strip().startswith("-") and prev.strip() == ""):
                add(raw.split("\n")[i - 1].strip())
    found.update(HTML_ID.findall(raw))
    _anchors[path] = found
    return found


def pages():
    names = {"README.md"}
    docs = os.path.join(ROOT, "docs")
    if os.path.isdir(docs):
        names.update("docs/" + n for n in os.listdir(docs) if n.endswith(".md"))
    try:
        tracked = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "*README.md"],
                                 check=True, capture_output=True, text=True).stdout
        names.update(n for n in tracked.split("\0") if n)
    except (OSError, subprocess.CalledProcessError):
        for top, _, files in os.walk(ROOT):
            if "/." in top or "/build" in top:
                continue
            for n in files:
                if n.endswith("README.md"):
                    names.add(os.path.relpath(os.path.join(top, n), ROOT))
    return sorted(n for n in names if os.path.isfile(os.path.join(ROOT, n)))


def check(page):
    path = os.path.join(ROOT, page)
    with open(path, encoding="utf-8") as f:
        text = masked(f.read())
    targets = [(m.start(1), m.group(1)) for m in INLINE.finditer(text)]
    targets += [(m.start(1), m.group(1)) for m in REFDEF.finditer(text)]
    broken = []
    for offset, target in sorted(targets):
        line = text.count("\n", 0, offset) + 1
        if target.startswith("<") and target.endswith(">"):
            target = target[1:-1]
        if not target or SCHEME.match(target):
            continue
        file_part, _, anchor = target.partition("#")
        file_part = unquote(file_part.split("?", 1)[0])
        if not file_part:
            dest = path
        elif file_part.startswith("/"):
            dest = os.path.join(ROOT, file_part.lstrip("/"))
        else:
            dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part))
        if not os.path.exists(dest):
            broken.append((line, target, "no such file"))
            continue
        if anchor:
            if not dest.endswith(".md") or os.path.isdir(dest):
                broken.append((line, target, "an anchor into a file that is not Markdown"))
            elif unquote(anchor) not in anchors(dest):
                broken.append((line, target, "no heading with this anchor"))
    return broken


def main():
    failures = 0
    for page in pages():
        for line, target, why in check(page):
            print("%s:%d: %s: %s" % (page, line, target, why))
            failures += 1
    if failures:
        print("links: %d broken" % failures)
        return 1
    print("links: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
