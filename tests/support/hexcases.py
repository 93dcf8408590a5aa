#!/usr/bin/env python3
"""hexcases.py SRC [OUT]: turns a readable case list into proto-probe input (one hex line per
case), written to OUT or standard output. The build runs it for every tests/tables/*.src.

Each line of SRC is one case with backslash escapes at the byte level (\\n, \\t, \\\\, \\xNN for
the raw byte NN); other characters stand for their UTF-8 bytes. Lines starting with "#" are
comments."""
import codecs
import sys

lines = []
for raw in open(sys.argv[1], encoding="utf-8"):
    raw = raw.rstrip("\n")
    if raw.startswith("#"):
        continue
    lines.append(codecs.escape_decode(raw.encode("utf-8"))[0].hex() + "\n")
out = open(sys.argv[2], "w", encoding="ascii") if len(sys.argv) > 2 else sys.stdout
out.writelines(lines)
