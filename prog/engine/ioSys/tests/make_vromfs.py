#!/usr/bin/env python3
"""Writes a read-only image dump from files, straight from the dump format's description.

usage: make_vromfs.py OUT [options] NAME=PATH...
"""
import argparse
import hashlib
import struct
import subprocess
import zlib

HEAD_MASK = bytes([0x5A, 0x3C, 0x96, 0xE1, 0x0F, 0x7B, 0x2D, 0xC4, 0x81, 0x6E, 0xB3, 0x47, 0xD9, 0x12, 0xA5, 0x38])
TAIL_MASK = bytes([0xC3, 0x29, 0x74, 0xBE, 0x1D, 0x8A, 0x56, 0xF0, 0x3B, 0xE7, 0x62, 0x9D, 0x04, 0xCF, 0x18, 0xA6])
TARGETS = {"pc": b"\0\0PC", "ios": b"\0iOS", "and": b"\0and", "bad": b"\0xyz"}


def align(n, a):
    return (n + a - 1) // a * a


def scramble(data):
    b = bytearray(data)
    if len(b) >= 16:
        for i in range(16):
            b[i] ^= HEAD_MASK[i]
    if len(b) >= 32:
        end = len(b) & ~3
        for i in range(16):
            b[end - 16 + i] ^= TAIL_MASK[i]
    return bytes(b)


def body_of(files, attrs, digests=False):
    files = sorted(files, key=lambda f: f[0])
    n = len(files)
    names_ofs = 48
    pos = names_ofs + 8 * n
    texts = bytearray()
    text_ofs = []
    for name, _ in files:
        text_ofs.append(pos + len(texts))
        texts += name + b"\0"
    pos = align(pos + len(texts), 8)
    data_ofs = pos
    pos += 16 * n
    attr_ofs = 0
    if attrs is not None:
        attr_ofs = pos
        pos += 1 + n
    digests_ofs = 0
    if digests:
        digests_ofs = pos
        pos += 20 * n
    hdr_sz = pos
    data_start = align(hdr_sz, 16) if n else hdr_sz
    data = bytearray()
    entries = []
    for _, content in files:
        entries.append((data_start + len(data), len(content)))
        data += content
        data += b"\0" * (align(len(data), 16) - len(data))
    body = bytearray(struct.pack("<IIQIIQIIII", names_ofs, n, 0, data_ofs, n, 0, hdr_sz, 0, digests_ofs, 0))
    for o in text_ofs:
        body += struct.pack("<Q", o)
    body += texts
    body += b"\0" * (data_ofs - len(body))
    for o, s in entries:
        body += struct.pack("<IIQ", o, s, 0)
    if attrs is not None:
        body += bytes([attrs[0]]) + bytes(attrs[1:1 + n]).ljust(n, b"\0")
    if digests:
        for _, content in files:
            body += hashlib.sha1(content).digest()
    body += b"\0" * (data_start - len(body))
    body += data
    return bytes(body), attr_ofs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("files", nargs="*")
    ap.add_argument("--pack", choices=["none", "zlib", "zstd"], default="none")
    ap.add_argument("--target", default="pc")
    ap.add_argument("--ext", action="store_true", help="write VRFx with an extension header")
    ap.add_argument("--version", type=int, default=0)
    ap.add_argument("--content-signed", action="store_true")
    ap.add_argument("--attrs", help="attribute block: version byte, then one kind per file, comma separated")
    ap.add_argument("--signed", action="store_true", help="set bit 31")
    ap.add_argument("--signature", default="", help="bytes after the digest (text)")
    ap.add_argument("--no-digest", action="store_true")
    ap.add_argument("--digests", action="store_true", help="a table of per-file SHA-1 digests, as packs carry")
    args = ap.parse_intermixed_args()

    files = []
    for spec in args.files:
        name, path = spec.split("=", 1)
        with open(path, "rb") as f:
            files.append((name.lower().encode().replace(b"\\xff", b"\xff"), f.read()))
    attrs = [int(x) for x in args.attrs.split(",")] if args.attrs else None
    body, attr_ofs = body_of(files, attrs, args.digests)

    stored = body
    packed_sz = 0
    if args.pack == "zlib":
        stored = zlib.compress(body)
        packed_sz = len(stored)
    elif args.pack == "zstd":
        stored = scramble(subprocess.run(["zstd", "-q", "-c", "--no-check"], input=body, check=True,
                                         stdout=subprocess.PIPE).stdout)
        packed_sz = len(stored) | (1 << 30)
    if args.signed:
        packed_sz |= 1 << 31

    ext = b""
    if args.ext:
        flags = (1 if args.content_signed else 0) | (2 if attrs is not None else 0)
        ext = struct.pack("<HHII", 12, flags, args.version, attr_ofs)
    magic = b"VRFx" if args.ext else b"VRFs"
    out = magic + TARGETS[args.target] + struct.pack("<II", len(body), packed_sz) + ext + stored
    if not args.no_digest:
        out += hashlib.md5(body).digest()
    out += args.signature.encode()
    with open(args.out, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
