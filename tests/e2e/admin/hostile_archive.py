#!/usr/bin/env python3
"""Writes a backup archive for the restore tests: a valid manifest and configuration, followed by
one hostile or broken part chosen by name, the trailer that records what the archive holds and
tar's end-of-archive blocks. Usage: hostile_archive.py KIND OUTPUT [OUTSIDE_DIR]"""
import gzip
import io
import json
import sys
import tarfile
import zlib

kind, output = sys.argv[1], sys.argv[2]
outside = sys.argv[3] if len(sys.argv) > 3 else "/nonexistent"


def regular(name, data=b"x", mode=0o600):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    return info, io.BytesIO(data)


def directory(name, mode=0o700):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = mode
    return info, None


manifest = json.dumps({"format_version": 1, "product": "tarnwick", "created_at": "2026-01-01T00:00:00Z",
                       "hostname": "h", "roots": ["/etc/tarnwick", "/var/lib/tarnwick"]}).encode()
head = [regular("tarnwick-backup-manifest.json", manifest), directory("etc/tarnwick"),
        regular("etc/tarnwick/config.json", b"{}\n"), directory("var/lib/tarnwick")]


def special(name, type_):
    info = tarfile.TarInfo(name)
    info.type = type_
    info.mode = 0o600
    if type_ == tarfile.SYMTYPE or type_ == tarfile.LNKTYPE:
        info.linkname = outside
    return info, None


fmt = tarfile.PAX_FORMAT
tail = []
if kind == "parent-escape":
    tail = [regular("../../escaped")]
elif kind == "absolute":
    tail = [regular("/etc/tarnwick/absolute")]
elif kind == "pax-long-escape":
    # The ustar name looks harmless; the PAX path record that replaces it climbs out.
    tail = [regular("etc/tarnwick/" + "d/" * 60 + "../" * 65 + "escaped")]
elif kind == "gnu-long-escape":
    fmt = tarfile.GNU_FORMAT
    tail = [regular("etc/tarnwick/" + "d/" * 60 + "../" * 65 + "escaped")]
elif kind == "symlink-escape":
    tail = [special("etc/tarnwick/link", tarfile.SYMTYPE), regular("etc/tarnwick/link/escaped")]
elif kind == "hardlink":
    tail = [special("etc/tarnwick/hard", tarfile.LNKTYPE)]
elif kind == "fifo":
    tail = [special("var/lib/tarnwick/pipe", tarfile.FIFOTYPE)]
elif kind == "device":
    tail = [special("var/lib/tarnwick/dev", tarfile.CHRTYPE)]
elif kind == "outside-roots":
    tail = [regular("usr/local/bin/evil")]
elif kind == "no-manifest":
    head = head[1:]
elif kind == "bad-format":
    head[0] = regular("tarnwick-backup-manifest.json",
                      json.dumps({"format_version": 2, "product": "tarnwick"}).encode())
elif kind == "etc-only":
    head = head[:3]
elif kind == "big-state":
    # Valid, and larger than a small file system it may have to be copied into.
    tail = [directory("var/lib/tarnwick/artifacts"),
            regular("var/lib/tarnwick/artifacts/big", b"\0" * (3 << 20))]
elif kind not in ("declared-huge", "many-entries", "zeros", "no-end-blocks", "one-end-block",
                  "no-trailer", "short-trailer", "two-trailers"):
    sys.exit("unknown kind " + kind)


def trailer(entries, nbytes):
    text = json.dumps({"entries": entries, "bytes": nbytes}, indent=2) + "\n"
    return regular("tarnwick-backup-trailer.json", text.encode())


# What the backup would have recorded: every entry of the trees, the bytes of their files.
tree = [(info, data) for info, data in head + tail if info.name != "tarnwick-backup-manifest.json"]
entries = len(tree)
nbytes = sum(info.size for info, _ in tree if info.isfile())
if kind == "zeros":
    entries, nbytes = entries + 1, nbytes + (1 << 30)
if kind == "short-trailer":
    tail.append(trailer(entries + 1, nbytes))
elif kind == "two-trailers":
    tail += [trailer(entries, nbytes), trailer(entries, nbytes)]
elif kind not in ("no-trailer", "zeros"):
    tail.append(trailer(entries, nbytes))

raw = io.BytesIO()
t = tarfile.open(fileobj=raw, mode="w", format=fmt)
for info, data in head + tail:
    t.addfile(info, data)
end = t.offset  # before the end-of-archive blocks, so that hostile parts can follow
t.close()
body = raw.getvalue()[:end]

with open(output, "wb") as f:
    f.write(gzip.compress(body, 1))
    if kind == "declared-huge":
        # A header that declares 17 GiB, whose data never comes.
        info = tarfile.TarInfo("var/lib/tarnwick/huge")
        info.size = 17 << 30
        f.write(gzip.compress(info.tobuf(tarfile.PAX_FORMAT) + b"\0" * 4096, 1))
    elif kind == "zeros":
        # One gibibyte of zeros in about a megabyte: gzip members of the same zero block.
        info = tarfile.TarInfo("var/lib/tarnwick/zeros")
        info.size = 1 << 30
        f.write(gzip.compress(info.tobuf(tarfile.USTAR_FORMAT), 1))
        block = zlib.compressobj(9, zlib.DEFLATED, 31)
        member = block.compress(b"\0" * (64 << 20)) + block.flush()
        for _ in range(16):
            f.write(member)
    elif kind == "many-entries":
        info = tarfile.TarInfo("var/lib/tarnwick/same")
        info.type = tarfile.DIRTYPE
        one = info.tobuf(tarfile.USTAR_FORMAT)
        f.write(gzip.compress(one * 250001, 1))
    if kind == "zeros":
        info, data = trailer(entries, nbytes)
        f.write(gzip.compress(info.tobuf(tarfile.USTAR_FORMAT) + data.getvalue().ljust(512, b"\0"), 1))
    # A backup cut short where a gzip member ends has no end-of-archive blocks, or only some.
    blocks = {"no-end-blocks": 0, "one-end-block": 1}.get(kind, 2)
    if blocks:
        f.write(gzip.compress(b"\0" * 512 * blocks, 1))
