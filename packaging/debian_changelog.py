#!/usr/bin/env python3
"""Writes CHANGELOG.md in the form of a Debian changelog, which a native
package installs as changelog.gz: one entry per release, newest first.

  debian_changelog.py CHANGELOG.md OUTPUT
"""

import datetime
import re
import sys
import textwrap

# The project has no contact address; the entries name it without one.
MAINTAINER = "The ravelmark project <>"


def entries(text):
    """(version, date, [item, ...]) for each release in the Markdown."""
    releases = []
    for block in re.split(r"^## ", text, flags=re.M)[1:]:
        heading, _, body = block.partition("\n")
        # What is not released yet belongs to no version the package has.
        if heading.strip() == "Unreleased":
            continue
        match = re.fullmatch(r"(\S+) \((\d{4}-\d{2}-\d{2})\)", heading.strip())
        if not match:
            sys.exit(f"a release heading is VERSION (YYYY-MM-DD): {heading!r}")
        items = [" ".join(item.split())
                 for item in re.split(r"^- ", body, flags=re.M)[1:]]
        releases.append((match.group(1), match.group(2), items))
    return releases


def main():
    source, output = sys.argv[1:]
    with open(source, encoding="utf-8") as f:
        releases = entries(f.read())
    lines = []
    # Entries of one day get times an hour apart, newest latest, since
    # each entry must be newer than the one below it.
    later_that_day = {}
    for version, date, items in releases:
        lines.append(f"ravelmark ({version}) unstable; urgency=medium")
        lines.append("")
        for item in items:
            wrapped = textwrap.wrap(item.replace("`", ""), 76)
            lines.append("  * " + wrapped[0])
            lines += ["    " + more for more in wrapped[1:]]
        lines.append("")
        hour = 12 - later_that_day.get(date, 0)
        later_that_day[date] = later_that_day.get(date, 0) + 1
        day = datetime.datetime.strptime(date, "%Y-%m-%d").replace(
            hour=hour, tzinfo=datetime.timezone.utc)
        lines.append(f" -- {MAINTAINER}  "
                     f"{day.strftime('%a, %d %b %Y %H:%M:%S +0000')}")
        lines.append("")
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
