#!/usr/bin/env python3
"""hexcases.py SRC > CASES: turns a readable case list into proto-probe input.

Each line of SRC is one case with backslash escapes at the byte level (\\n, \\t, \\\\, \\xNN for
the raw byte NN); other characters stand for their UTF-8 bytes. Lines starting with "#" are
comments. Use it when writing a table; commit both files."""
import codecs
import sys

for raw in open(sys.argv[1], encoding="utf-8"):
    raw = raw.rstrip("\n")
    if raw.startswith("#"):
        continue
    print(codecs.escape_decode(raw.encode("utf-8"))[0].hex())
