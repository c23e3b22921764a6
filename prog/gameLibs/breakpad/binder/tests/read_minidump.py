#!/usr/bin/python3
# Reads a minidump with struct alone and prints what the tests compare as JSON: the header, the stream directory,
# the thread, the exception, the modules with their build ids and the assertion record. Exits 1 on a malformed file.
import json
import struct
import sys

data = open(sys.argv[1], "rb").read()


def fail(why):
    print(json.dumps({"error": why}))
    sys.exit(1)


def at(fmt, off):
    size = struct.calcsize(fmt)
    if off < 0 or off + size > len(data):
        fail("read past the end at %d" % off)
    return struct.unpack_from(fmt, data, off)


def utf16(units):
    raw = b"".join(struct.pack("<H", u) for u in units)
    return raw.decode("utf-16-le", "replace").split("\0")[0]


sig, version, count, dir_rva, _checksum, _stamp, _flags = at("<6IQ", 0)
if sig != 0x504D444D:
    fail("bad signature")
out = {"version": version & 0xFFFF, "streams": []}
streams = {}
for i in range(count):
    stype, size, rva = at("<3I", dir_rva + 12 * i)
    if rva + size > len(data):
        fail("stream %x outside the file" % stype)
    out["streams"].append(stype)
    streams[stype] = (size, rva)

if 3 in streams:
    size, rva = streams[3]
    (n,) = at("<I", rva)
    tid, _, _, _, _teb, stack_start, stack_size, stack_rva, ctx_size, ctx_rva = at("<4IQQ2I2I", rva + 4)
    if stack_rva + stack_size > len(data) or ctx_rva + ctx_size > len(data):
        fail("thread data outside the file")
    flags = at("<I", ctx_rva + 48)[0]
    rsp, rbp = at("<QQ", ctx_rva + 152)
    rip = at("<Q", ctx_rva + 248)[0]
    out["threads"] = n
    out["thread"] = {"id": tid, "stack_size": stack_size, "context_size": ctx_size, "context_flags": flags,
                     "rsp_in_stack": stack_start <= rsp < stack_start + stack_size, "rip": rip}
if 6 in streams:
    size, rva = streams[6]
    tid, _, code, flags, _rec, addr = at("<4IQQ", rva)
    out["exception"] = {"thread": tid, "code": code, "flags": flags}
if 4 in streams:
    size, rva = streams[4]
    (n,) = at("<I", rva)
    mods = []
    for i in range(n):
        base, msize, _, _, name_rva = at("<Q4I", rva + 4 + 108 * i)
        cv_size, cv_rva = at("<2I", rva + 4 + 108 * i + 24 + 52)
        (nbytes,) = at("<I", name_rva)
        name = data[name_rva + 4:name_rva + 4 + nbytes].decode("utf-16-le")
        build_id = ""
        if cv_size >= 4 and at("<I", cv_rva)[0] == 0x4270454C:
            build_id = data[cv_rva + 4:cv_rva + cv_size].hex()
        mods.append({"name": name, "base": base, "size": msize, "build_id": build_id})
    out["modules"] = mods
if 0x47670002 in streams:
    size, rva = streams[0x47670002]
    if size != 776:
        fail("assertion record of %d bytes" % size)
    units = at("<384H", rva)
    line, atype = at("<2I", rva + 768)
    out["assertion"] = {"expression": utf16(units[0:128]), "function": utf16(units[128:256]),
                        "file": utf16(units[256:384]), "line": line, "type": atype}
print(json.dumps(out))
