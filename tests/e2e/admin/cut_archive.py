#!/usr/bin/env python3
"""Cuts a backup archive the way a backup killed part way leaves it: the tar stream stops where an
entry ends, as it does when the backup dies where one gzip member ends. Usage:
cut_archive.py IN OUT MODE, MODE "third" (before the first entry past a third of the entries) or
"end" (after the last entry, without the end-of-archive blocks)."""
import gzip
import sys
import tarfile

src, dst, mode = sys.argv[1:4]
with open(src, "rb") as f:
    raw = gzip.decompress(f.read())
with tarfile.open(src, "r:gz") as t:
    members = t.getmembers()
if mode == "third":
    cut = members[len(members) // 3].offset
elif mode == "end":
    last = members[-1]
    cut = last.offset_data + (last.size + 511) // 512 * 512
else:
    sys.exit("unknown mode " + mode)
with open(dst, "wb") as f:
    f.write(gzip.compress(raw[:cut], 1))
