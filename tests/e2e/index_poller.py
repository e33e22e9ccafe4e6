#!/usr/bin/env python3
"""Reads a served update folder's three index files every few milliseconds, as a stream of
players would, until STOP_FILE appears, and writes what it saw to OUT_FILE as key=value lines.

Usage: index_poller.py SERVED_DIR NEW_DIR STOP_FILE OUT_FILE

Each poll reads publication.txt, then version.txt, then Updates.xml: the reverse of the order in
which a careful upload replaces them, so a poll never mixes a newer file read first with an older
one read after it by the timing of its own reads. It counts
- missing: polls whose Updates.xml names a file that is not in the folder;
- disagreeing: polls whose publication.txt does not cover the Updates.xml and version.txt read
  beside it;
- out_of_order: polls that saw a file of NEW_DIR (the version being uploaded) while a file
  replaced before it in the careful order (Updates.xml, version.txt, publication.txt) was still
  the old one.
"""
import hashlib
import os
import re
import sys
import time

served, new_dir, stop_file, out_file = sys.argv[1:5]
ORDER = ["Updates.xml", "version.txt", "publication.txt"]
NAMED = re.compile(rb"<(?:file|files|patch|snapshot)>([^<]+)</")


def read(folder, name):
    try:
        with open(os.path.join(folder, name), "rb") as handle:
            return handle.read()
    except FileNotFoundError:
        return None


def covers(statement, updates, version):
    if statement is None or updates is None or version is None:
        return False
    fields = dict(
        line.split(b": ", 1) for line in statement.splitlines() if b": " in line
    )
    return (
        fields.get(b"updates-sha256") == hashlib.sha256(updates).hexdigest().encode()
        and fields.get(b"version-sha256") == hashlib.sha256(version).hexdigest().encode()
    )


new = {name: read(new_dir, name) for name in ORDER}
polls = missing = disagreeing = out_of_order = 0
while not os.path.exists(stop_file):
    seen = {}
    for name in reversed(ORDER):
        seen[name] = read(served, name)
    polls += 1
    if seen["Updates.xml"] is not None:
        for named in NAMED.findall(seen["Updates.xml"]):
            if not os.path.exists(os.path.join(served, named.decode())):
                missing += 1
                break
    if not covers(seen["publication.txt"], seen["Updates.xml"], seen["version.txt"]):
        disagreeing += 1
    is_new = [seen[name] == new[name] for name in ORDER]
    # Allowed: the new files form a prefix of the order.
    if any(is_new[later] and not is_new[earlier]
           for earlier in range(len(ORDER)) for later in range(earlier + 1, len(ORDER))):
        out_of_order += 1
    time.sleep(0.002)

with open(out_file, "w") as out:
    out.write(f"polls={polls}\nmissing={missing}\ndisagreeing={disagreeing}\n"
              f"out_of_order={out_of_order}\n")
