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
    # Deterministic bytes per name: equal items in two packs have equal bytes, and a shorter one is a prefix.
    seed = sum(name.encode()) * 131 + len(name)
    if plan.get("fast_content") and size > 65536:
        # Big items for benchmarks: the first 64 KiB repeated.
        block = content(name, 65536)
        return (block * (size // 65536 + 1))[:size]
    return bytes((seed + i * 7 + (i >> 8)) & 0xFF for i in range(size))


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


def base_name(name):
    return name.rsplit("?", 1)[0] if "?" in name else name


def model_patch(old, new):
    """The packs a patch from `old` to `new` must leave: reusable items copied, the rest zero; returns the
    expected bytes by file and the reuse percentage."""
    built = {p["file"]: (grp if p["kind"] == "grp" else dxp)(p) for p in old}
    expected, reused, identical, total = {}, 0, 0, 0
    for kind in ("grp", "dxp"):
        sources = [p for p in old if p["kind"] == kind]
        for t in (p for p in new if p["kind"] == kind):
            data, copy, record = (grp if kind == "grp" else dxp)(t)
            total += len(data)
            old_file = next((p for p in old if p["file"] == t["file"]), None)
            if old_file is not None and built[old_file["file"]][0][:len(copy)] == copy:
                expected[t["file"]] = built[old_file["file"]][0]
                identical += len(data)
                continue
            pref = next((i for i, s in enumerate(sources) if s["file"].lower() == t["file"].lower()), -1)
            order = ([pref] if pref >= 0 else []) + [i for i in range(len(sources)) if i != pref]
            out = bytearray(len(data))
            out[:len(copy)] = copy
            reused += len(copy)
            for i, (name, ofs, size) in enumerate(zip(record["names"], record["offsets"], record["sizes"])):
                last = i + 1 == len(record["names"])
                filler = 0 if kind == "grp" or last else (-(ofs + size)) % 8
                for si in order:
                    src = sources[si]
                    if kind == "grp":
                        sizes = {}
                        for n, sz in src["resources"]:
                            sizes.setdefault(n, sz)
                        if name is None or name not in sizes:
                            continue
                        if sizes[name] == size:
                            out[ofs:ofs + size] = content(name, size)
                            reused += size
                        break
                    tex = {base_name(x[0]): x for x in src["textures"]}
                    want = next(x for x in t["textures"] if x[0] == name)
                    if base_name(name) not in tex:
                        continue
                    have = tex[base_name(name)]
                    if have[1:4] == want[1:4]:
                        n = min(size, have[4])
                        out[ofs:ofs + n] = content(base_name(name), n)
                        reused += size + filler
                    break
            expected[t["file"]] = bytes(out)
            if pref >= 0:
                del sources[pref]
    pct = (reused + identical) * 100 // total if total else 100
    return expected, pct


if "patch_from" in plan:
    expected, pct = model_patch(plan["patch_from"], plan["packs"])
    for f, data in expected.items():
        put(f + ".expected", data)
    print("percent %d" % pct)
    sys.exit(0)

records = []
lists = {"grp": [], "dxp": []}
for p in plan["packs"]:
    data, copy, record = (grp if p["kind"] == "grp" else dxp)(p)
    put(p["file"], data)
    put(p["file"] + "cache.bin", copy)
    lists[p["kind"]].append(p.get("list_name", p["file"]))
    records.append(record)
blk = ""


def pack_line(name):
    # A name holding a double quote is written in single quotes.
    return "  pack:t=%s\n" % (("'%s'" if '"' in name else '"%s"') % name)


if lists["dxp"] or plan.get("empty_blocks"):
    blk += "ddsxTexPacks{\n" + "".join(pack_line(f) for f in lists["dxp"]) + "}\n"
if lists["grp"] or plan.get("empty_blocks"):
    blk += "gameResPacks{\n" + "".join(pack_line(f) for f in lists["grp"]) + "}\n"
put(plan.get("list", "resPacks.blk"), blk.encode())
# One line per pack, then one per item: the name ("-" for none), offset and size.
for r in records:
    print("%s %s total=%d copy=%d items=%d" % (r["kind"], r["name"], r["total"], r["copy"], len(r["names"])))
    for name, ofs, size in zip(r["names"], r["offsets"], r["sizes"]):
        print("  %s %d %d" % (name if name is not None else "-", ofs, size))
