#!/usr/bin/python3
# Writes game resource packs (GRP2/GRP3), texture packs (DxP v2/v3), their "cache.bin" header copies and the
# pack list from a JSON plan on standard input, laid out with struct (little-endian) from the format tables, and
# prints the generator's own record of every pack as text. "set" overrides of a pack break single fields.
import json
import os
import struct
import sys

plan = json.load(sys.stdin)
root = plan["dir"]


def put(path, data):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)


def content(name, size):
    # Deterministic bytes per name and size, so equal resources in two packs have equal bytes.
    seed = sum(name.encode()) * 131 + size
    return bytes((seed + i * 7) & 0xFF for i in range(size))


def grp(p):
    s = p.get("set", {})
    res = p["resources"]  # [name or null, size]
    names = [r[0] for r in res if r[0] is not None]
    name_index = {}
    uniq = []
    for n in names:
        if n not in name_index:
            name_index[n] = len(uniq)
            uniq.append(n)
    n_res = len(res)
    entry_size = 24 if p["digit"] == 2 else 16
    refs = 48
    names_tab = 16 + refs
    entries_tab = names_tab + 4 * len(uniq)
    data_tab = entries_tab + 12 * n_res
    ref_arrays = data_tab + entry_size * n_res
    strings = ref_arrays + 2 * 2 * n_res
    blob = b""
    name_ofs = []
    for n in uniq:
        name_ofs.append(strings + len(blob))
        blob += n.encode() + b"\0"
    hdr_end = strings + len(blob)
    hdr_end += (-hdr_end) % 16
    H = hdr_end - 16
    offsets = []
    at = hdr_end
    for r in res:
        offsets.append(at)
        at += r[1]
    total = at
    out = bytearray(total)
    hd = bytearray()
    hd += struct.pack("<IIQ", s.get("names_ofs", names_tab), s.get("names_count", len(uniq)), 0)
    hd += struct.pack("<IIQ", s.get("entries_ofs", entries_tab), s.get("entries_count", n_res), 0)
    hd += struct.pack("<IIQ", s.get("data_ofs", data_tab), s.get("data_count", n_res), 0)
    for i, o in enumerate(name_ofs):
        hd += struct.pack("<I", s.get("name_ofs%d" % i, o) & 0xFFFFFFFF)
    for i, r in enumerate(res):
        ni = -1 if r[0] is None else name_index[r[0]]
        ni = s.get("entry_name_index%d" % i, ni)
        hd += struct.pack("<IIhH", 0x11110000 + i, s.get("res_ofs%d" % i, offsets[i]), ni, 0)
    for i, r in enumerate(res):
        ni = -1 if r[0] is None else name_index[r[0]]
        ni = s.get("data_name_index%d" % i, ni)
        ref_ofs = s.get("ref_ofs%d" % i, ref_arrays + 4 * i)
        if p["digit"] == 2:
            hd += struct.pack("<IIIIQ", 0x2222, ni & 0xFFFF, ref_ofs, 2, 0)
        else:
            hd += struct.pack("<IhHII", 0x3333, ni, 2, ref_ofs, 0)
    for i in range(n_res):
        hd += struct.pack("<HH", i, i + 1)
    hd += blob
    hd += b"\0" * (H - len(hd))
    head = b"GRP" + str(p["digit"]).encode() + struct.pack("<III", 0x5A5A5A5A, s.get("H", H),
                                                          s.get("rest", total - 16))
    out[0:16] = head
    out[16:16 + H] = hd
    for i, r in enumerate(res):
        out[offsets[i]:offsets[i] + r[1]] = content(r[0] or "", r[1])
    copy_len = (H + 31) & ~15
    copy = bytes(out[:16 + H]) + b"\0" * (copy_len - 16 - H)
    record = {"kind": "grp", "name": p["file"], "total": total, "copy": copy_len,
              "names": [r[0] for r in res], "offsets": offsets, "sizes": [r[1] for r in res]}
    return bytes(out), copy, record


def dxp(p):
    s = p.get("set", {})
    tex = sorted(p["textures"], key=lambda t: t[0].encode())  # [name, format, width, height, size]
    n = len(tex)
    rec_size = 24 if p["version"] == 2 else 12
    refs = 48
    names_tab = refs
    headers_tab = names_tab + 8 * n
    records_tab = headers_tab + 32 * n
    strings = records_tab + rec_size * n
    blob = b""
    name_ofs = []
    for t in tex:
        name_ofs.append(strings + len(blob))
        blob += t[0].encode() + b"\0"
    H = strings + len(blob)
    offsets = []
    at = 16 + H
    for i, t in enumerate(tex):
        at += (-at) % 8 if i else 0
        offsets.append(at)
        at += t[4]
    total = at
    hd = bytearray()
    hd += struct.pack("<IIQ", names_tab, s.get("names_count", n), 0)
    hd += struct.pack("<IIQ", s.get("headers_ofs", headers_tab), s.get("headers_count", n), 0)
    hd += struct.pack("<IIQ", s.get("records_ofs", records_tab), s.get("records_count", n), 0)
    for i, o in enumerate(name_ofs):
        hd += struct.pack("<iI", s.get("name_ofs%d" % i, o), 0xDEAD)
    for t in tex:
        hd += struct.pack("<IIIHHQQ", 0x44445358, t[1], 0, t[2], t[3], 0x77, 0)
    for i, t in enumerate(tex):
        o = s.get("tex_ofs%d" % i, offsets[i])
        if p["version"] == 2:
            hd += struct.pack("<QIIII", 0, 0x9999, o, t[4], 0)
        else:
            hd += struct.pack("<III", 0x9999, o, t[4])
    hd += blob
    out = bytearray(total)
    out[0:16] = b"DxP2" + struct.pack("<III", s.get("version", p["version"]), 0x12345678, s.get("H", H))
    out[16:16 + H] = hd
    for i, t in enumerate(tex):
        out[offsets[i]:offsets[i] + t[4]] = content(t[0].split("?")[0], t[4])
    copy = bytes(out[:16 + H])
    record = {"kind": "dxp", "name": p["file"], "total": total, "copy": 16 + H,
              "names": [t[0] for t in tex], "offsets": offsets, "sizes": [t[4] for t in tex]}
    return bytes(out), copy, record


records = []
lists = {"grp": [], "dxp": []}
for p in plan["packs"]:
    data, copy, record = (grp if p["kind"] == "grp" else dxp)(p)
    put(p["file"], data)
    put(p["file"] + "cache.bin", copy)
    lists[p["kind"]].append(p.get("list_name", p["file"]))
    records.append(record)
blk = ""
if lists["dxp"] or plan.get("empty_blocks"):
    blk += "ddsxTexPacks{\n" + "".join('  pack:t="%s"\n' % f for f in lists["dxp"]) + "}\n"
if lists["grp"] or plan.get("empty_blocks"):
    blk += "gameResPacks{\n" + "".join('  pack:t="%s"\n' % f for f in lists["grp"]) + "}\n"
put(plan.get("list", "resPacks.blk"), blk.encode())
# One line per pack, then one per item: the name ("-" for none), offset and size.
for r in records:
    print("%s %s total=%d copy=%d items=%d" % (r["kind"], r["name"], r["total"], r["copy"], len(r["names"])))
    for name, ofs, size in zip(r["names"], r["offsets"], r["sizes"]):
        print("  %s %d %d" % (name if name is not None else "-", ofs, size))
