#!/usr/bin/env python3
"""One section of a Markdown page, kept or replaced by name.

docs/performance.md is written by two benchmarks: bench.py writes the whole
page, and bench/inflate.sh the section on the inflaters alone. Each keeps the
other's part: bench.py carries the inflaters' section over from the page it
replaces, and inflate.sh replaces that section alone.

Usage: bench/page_section.py PAGE HEADING < BODY
  puts "## HEADING" with BODY in PAGE in place of the section of that name,
  or before "## Rerun it" where the page has none.
"""
import sys

RERUN = "## Rerun it"


def find_section(page, heading):
    """(start, end) of the section "## heading" in page, or None."""
    marker = "## " + heading + "\n"
    start = page.find(marker)
    if start < 0:
        return None
    end = page.find("\n## ", start + len(marker))
    return start, len(page) if end < 0 else end + 1


def section(page, heading):
    """The section's text, heading included, or "" where the page has none."""
    found = find_section(page, heading)
    return page[found[0]:found[1]] if found else ""


def put_section(page, heading, text):
    """page with text (a whole section, heading included) in place of the
    section of that name, or before the rerun section where there is none."""
    if not text:
        return page
    if not text.endswith("\n\n"):
        text = text.rstrip("\n") + "\n\n"
    found = find_section(page, heading)
    if found:
        return page[:found[0]] + text + page[found[1]:]
    at = page.find(RERUN)
    return page + "\n" + text if at < 0 else page[:at] + text + page[at:]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: bench/page_section.py PAGE HEADING < BODY")
    path, heading = sys.argv[1], sys.argv[2]
    with open(path) as file:
        page = file.read()
    body = sys.stdin.read()
    with open(path, "w") as file:
        file.write(put_section(page, heading, "## " + heading + "\n\n" + body.strip("\n") + "\n"))


if __name__ == "__main__":
    main()
