#!/usr/bin/python3
# The closure stream's byte layout, built with struct from a JSON description of a function tree; prints hex.
import json
import struct
import sys

TYPES = {"null": 0, "int": 0x4000002, "float": 0x4000004, "bool": 0x8, "str": 0x8000010}
PART = struct.pack("<I", 0x50415254)


def obj(o):
    kind = o[0]
    out = struct.pack("<I", TYPES[kind])
    if kind == "null":
        return out
    if kind in ("int", "bool"):
        return out + struct.pack("<q", o[1])
    if kind == "float":
        return out + struct.pack("<f", o[1])
    data = bytes.fromhex(o[1])
    return out + struct.pack("<q", len(data)) + data


def name(s):
    return obj(["null"]) if s is None else obj(["str", s.encode().hex()])


def proto(p, features):
    lines = p["lines"]
    out = PART + name(p["source"]) + name(p["name"]) + PART
    out += struct.pack("<I", features)
    out += struct.pack("<qqqqqBqqqq", len(p["literals"]), len(p["params"]), len(p["outers"]), len(p["locals"]),
                       len(lines["entries"]), 1 if lines["compact"] else 0, len(p["defaults"]), len(p["code"]),
                       len(p["functions"]), p["nstaticmemos"])
    out += PART + b"".join(obj(o) for o in p["literals"])
    out += PART + b"".join(name(s) for s in p["params"])
    out += PART
    for o in p["outers"]:
        out += struct.pack("<IB3x", o["type"], o["flag"]) + obj(["int", o["src"]]) + name(o["name"])
        out += struct.pack("<q", o["flag"])
    out += PART
    for l in p["locals"]:
        out += name(l["name"]) + struct.pack("<IB3xIIII", l["pos"], l["flag"], l["start"], l["end"], l["end"], l["pos"])
    out += PART
    table = struct.pack("<I", lines["base"] | (0x80000000 if lines["compact"] else 0))
    for op, line, step in lines["entries"]:
        delta = line - lines["base"]
        if lines["compact"]:
            table += struct.pack("<BB", op, delta | (0x80 if step else 0))
        else:
            table += struct.pack("<II", op, delta | (0x80000000 if step else 0))
    table += b"\0" * (-len(table) % 8)
    out += table + PART
    out += b"".join(struct.pack("<i", d) for d in p["defaults"])
    out += b"".join(struct.pack("<I", m) for m in p["masks"][:len(p["defaults"])])
    out += PART
    out += b"".join(struct.pack("<iBBBB", a1, op, a0, a2, a3) for op, a0, a1, a2, a3 in p["code"])
    out += PART + b"".join(proto(f, features) for f in p["functions"])
    out += struct.pack("<iBBBi", p["stacksize"], p["generator"], p["pure"], p["nodiscard"], p["varparams"])
    return out


def stream(d):
    head = struct.pack("<HIIII", 0xFAFA, 0x53514952, 1, 8, 4)
    return head + proto(d["proto"], d["features"]) + struct.pack("<I", 0x5441494C)


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        print(stream(json.load(f)).hex())
