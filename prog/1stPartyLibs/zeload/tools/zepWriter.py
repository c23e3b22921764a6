#!/usr/bin/python3
"""Writes a `.zep` manifest from a JSON description on standard input: a game maker's manifest of the game's files,
each named by "from" (the files' bytes are held in memory while the manifest is written), and the tests'
manifests. It prints as JSON the model that the manifest reader must make of it, found by its own reading of the
rules (mask matching, special tags, packs, sections).

usage: zepWriter.py OUT.zep [--game DIR] [--no-model]

Description keys (all optional):
  version       1 or 2 (layout; default 2)
  zepVersion    the value written as "zep" "zep_version" (default: 2 for version 2, absent for version 1)
  name, project, zepFileVersion ("zep" "version"), folder, pieceLength (default 16384)
  files         [{path, content | size + seed | from (a file's bytes), mtime, zip: [[path, content], ...] | zipSize + zipp}]
  infoFiles     version 2 "info" "files" written as given, in order: [{path: [...], length, attr, content | size +
                seed, mtime, zip | zipSize + zipp}]; entries with attr "p" are padding (length zero bytes)
  tags          {tag: {platform: [mask, ...]}}
  platforms     the added unpack platforms the reader is given
  sections      {name: text}
  sign          text of a top-level "sign" entry
  raw           any JSON value written as bencode as it is (strings "hex:..." as bytes); nothing is printed
With --no-model nothing is printed but {}. With --game the files (their times set) and the unpacked archive entries are written below DIR.
"""
import hashlib
import io
import json
import os
import random
import re
import sys
import zipfile

try:
    import libtorrent as lt
except ImportError as missing:
    # Another python3 first on PATH (pyenv, a virtualenv) lacks the Debian package's module.
    sys.exit("zepWriter.py: %s under %s; it needs the Debian package python3-libtorrent of the system's interpreter: "
             "run it as /usr/bin/python3 %s" % (missing, sys.executable, sys.argv[0]))


def benc(v):
    """Bencode with the keys of dictionaries in byte order; a "hex:" text is raw bytes."""
    if isinstance(v, bool):
        return b"i%de" % int(v)
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, str):
        v = bytes.fromhex(v[4:]) if v.startswith("hex:") else v.encode()
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, list):
        return b"l" + b"".join(benc(x) for x in v) + b"e"
    if isinstance(v, dict):
        items = sorted(((k.encode() if isinstance(k, str) else k), x) for k, x in v.items())
        return b"d" + b"".join(benc(k) + benc(x) for k, x in items) + b"e"
    raise TypeError(type(v))


def normal(path):
    """The normal form of a path text: "\\" made "/", one trailing "/" and a leading "./" dropped."""
    path = path.replace("\\", "/")
    if len(path) >= 2 and path.endswith("/"):
        path = path[:-1]
    if len(path) >= 3 and path.startswith("./"):
        path = path[2:]
    return path


def mask_regex(mask):
    return re.compile("".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in mask), re.S)


def ikey(text):
    return text.encode().lower()


def zip_bytes(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for name, content in entries:
            z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), content.encode())
    return out.getvalue()


def content_of(f):
    if "zip" in f:
        return zip_bytes(f["zip"])
    if "content" in f:
        return f["content"].encode()
    if "from" in f:
        with open(f["from"], "rb") as source:
            return source.read()
    return random.Random(f.get("seed", 0)).randbytes(f["size"])


def packs_name(tag):
    return tag[5:] if len(tag.encode()) >= 6 and tag[:5].lower() == "pack_" else None


def expected_model(desc, info_files, zep_files):
    """The model by the reader's rules: files in manifest order without padding, their tags, flags and packs."""
    tags = desc.get("tags", {})
    table = {}  # normalised mask -> tags, case-insensitively unique, first spelling kept
    packs = {}
    for tag in sorted(tags, key=lambda t: t.encode()):
        per = tags[tag] if isinstance(tags[tag], dict) else {}
        lists = [(per["linux"] if "linux" in per else per.get(""), True)]
        if tag in ("exe", "bin"):
            lists += [(per.get(p), False) for p in sorted(desc.get("platforms", []), key=str.encode)]
        for masks, defines in lists:
            for m in masks if isinstance(masks, list) else []:
                table.setdefault(normal(m), {}).setdefault(tag.lower(), tag)
                name = packs_name(tag)
                if defines and name:
                    packs.setdefault(name.lower(), name)
    masks = [(mask_regex(m), sorted(table[m].values(), key=ikey)) for m in sorted(table, key=str.encode)]

    files, tag_files = [], {}
    for entry in zep_files if zep_files is not None else info_files:
        if zep_files is None and "p" in entry.get("attr", ""):
            continue
        path = normal(entry["path"])
        have = {}
        if zep_files is None:
            name = path.rsplit("/", 1)[-1]
            for rx, mtags in masks:
                if rx.fullmatch(path) or ("/" in path and rx.fullmatch(name)):
                    for t in mtags:
                        if t.lower() not in have:
                            have[t.lower()] = t
                            tag_files.setdefault(t.lower(), [t, []])[1].append(len(files))
        ftags = sorted(have.values(), key=ikey)
        unpack = {"bin": 1, "exe": 2, "app": 4, "sign": 3}
        types = [unpack[t.lower()] for t in ftags if t.lower() in unpack]
        unpackable = bool(types)
        files.append({
            "path": path,
            "size": entry["size"],
            "mtime": entry.get("mtime", 0),
            "hash": entry["hash"],
            "tags": ftags,
            "unpackable": unpackable,
            "inPack": any(packs_name(t) for t in ftags),
            "ignorable": any(t.lower() == "ignorable" for t in ftags),
            "unpackedSize": entry.get("unpackedSize", 0) if unpackable else 0,
            "zipPaths": [normal(p) for p in entry.get("zipPaths", []) if p] if unpackable else [],
            "unpackType": types[-1] if types else 0,
        })
    return {
        "files": files,
        "packs": sorted(packs.values(), key=ikey),
        "tagFiles": [v for _, v in sorted(tag_files.items(), key=lambda kv: kv[0].encode())],
    }


def main():
    out = sys.argv[1]
    game = sys.argv[sys.argv.index("--game") + 1] if "--game" in sys.argv else None
    desc = json.load(sys.stdin)
    if "raw" in desc:
        with open(out, "wb") as f:
            f.write(benc(desc["raw"]))
        print("{}")
        return

    version = desc.get("version", 2)
    name = desc.get("name", "game")
    piece = desc.get("pieceLength", 16384)
    described = desc.get("infoFiles") or desc.get("files", [])
    contents = {}
    for f in described:
        path = f["path"] if isinstance(f["path"], str) else "/".join(f["path"])
        contents[path] = b"\0" * f["length"] if "p" in f.get("attr", "") else content_of(f)

    # One entry per described file, with what the manifest says of it.
    def info_entry(f, path):
        data = contents[path]
        e = {"path": path, "size": len(data), "hash": hashlib.sha1(data).hexdigest()}
        if f.get("mtime"):
            e["mtime"] = f["mtime"]
        if "zip" in f:
            e["unpackedSize"] = sum(len(c.encode()) for _, c in f["zip"])
            e["zipPaths"] = [p for p, _ in f["zip"]]
        if "zipp" in f:
            e["unpackedSize"] = f.get("zipSize", 0)
            e["zipPaths"] = f["zipp"]
        if "attr" in f:
            e["attr"] = f["attr"]
        return e

    zep = {"project": desc.get("project", "game"), "version": desc.get("zepFileVersion", "1.0")}
    if "folder" in desc:
        zep["folder"] = desc["folder"]
    zep_version = desc.get("zepVersion", 2 if version == 2 else None)
    if zep_version is not None:
        zep["zep_version"] = zep_version
    if "tags" in desc:
        zep["tags"] = desc["tags"]

    if version == 2 and "infoFiles" not in desc:
        fs = lt.file_storage()
        for f in described:
            fs.add_file(name + "/" + f["path"], len(contents[f["path"]]), 0, f.get("mtime", 0))
        flags = (lt.create_torrent.v1_only | lt.create_torrent.canonical_files |
                 lt.create_torrent.canonical_files_no_tail_padding | lt.create_torrent.modification_time)
        ct = lt.create_torrent(fs, piece, flags=flags)
        st = ct.files()
        for i in range(st.num_files()):
            rel = st.file_path(i).split("/", 1)[1]
            if st.file_flags(i) & lt.file_storage.flag_pad_file:
                contents[rel] = b"\0" * st.file_size(i)
            ct.set_file_hash(i, hashlib.sha1(contents[rel]).digest())
        data = b"".join(contents[st.file_path(i).split("/", 1)[1]] for i in range(st.num_files()))
        for p in range(ct.num_pieces()):
            ct.set_hash(p, hashlib.sha1(data[p * piece:(p + 1) * piece]).digest())
        entry = ct.generate()
        info = entry[b"info"]
        by_path = {f["path"]: f for f in described}
        model_files = []
        for e in info[b"files"]:
            rel = "/".join(c.decode() for c in e[b"path"])
            if b"p" in e.get(b"attr", b""):
                model_files.append({"path": rel, "attr": "p"})
                continue
            f = by_path[rel]
            if "zip" in f:
                e[b"zip"] = sum(len(c.encode()) for _, c in f["zip"])
                e[b"zipp"] = [p.encode() for p, _ in f["zip"]]
            if "zipp" in f:
                e[b"zip"] = f.get("zipSize", 0)
                e[b"zipp"] = [p.encode() for p in f["zipp"]]
            model_files.append(info_entry(f, rel))
        entry[b"zep"] = json.loads(json.dumps(zep))
        top = {k.decode(): v for k, v in entry.items()}
    else:
        data, files, model_files = b"", [], []
        for f in described:
            path = f["path"] if isinstance(f["path"], str) else "/".join(f["path"])
            data += contents[path]
            comps = f["path"] if isinstance(f["path"], list) else path.split("/")
            e = {"path": comps, "length": len(contents[path])}
            if version == 2:
                if "attr" in f:
                    e["attr"] = f["attr"]
                e["sha1"] = "hex:" + hashlib.sha1(contents[path]).hexdigest()
                if f.get("mtime"):
                    e["mtime"] = f["mtime"]
                if "zip" in f:
                    e["zip"] = sum(len(c.encode()) for _, c in f["zip"])
                    e["zipp"] = [p for p, _ in f["zip"]]
                if "zipp" in f:
                    e["zip"] = f.get("zipSize", 0)
                    e["zipp"] = f["zipp"]
            files.append(e)
            model_files.append(info_entry(f, path) if "p" not in f.get("attr", "") else {"path": path, "attr": "p"})
        pieces = b"".join(hashlib.sha1(data[i:i + piece]).digest() for i in range(0, len(data), piece))
        top = {"info": {"name": name, "piece length": piece, "pieces": pieces, "files": files}}
        if version == 1:
            zep["files"] = [{"path": m["path"], "hash": m["hash"], "size": m["size"]} for m in model_files]
        top["zep"] = zep
    for k, v in desc.get("sections", {}).items():
        top[k] = v
    if "sign" in desc:
        top["sign"] = desc["sign"]
    top["created by"] = "zepWriter"
    top["creation date"] = 1700000000

    raw = benc(top)
    with open(out + ".tmp", "wb") as f:
        f.write(raw)
    os.replace(out + ".tmp", out)

    if "--no-model" in sys.argv:
        print("{}")
        return
    model = expected_model(desc, model_files, model_files if version == 1 else None)
    model.update({
        "name": name,
        "project": zep["project"],
        "version": zep["version"],
        "pieceLength": piece,
        "folder": normal(desc.get("folder", "")),
        "sections": {k: (v.encode().hex() if isinstance(v, str) else "")
                     for k, v in sorted(list(desc.get("sections", {}).items()) +
                                        ([("sign", desc["sign"])] if "sign" in desc else []))},
        "infoHash": hashlib.sha1(benc(top["info"])).hexdigest(),
    })
    if game:
        for f in described:
            path = f["path"] if isinstance(f["path"], str) else "/".join(f["path"])
            if "p" in f.get("attr", ""):
                continue
            target = os.path.join(game, path)
            os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
            with open(target, "wb") as out_file:
                out_file.write(contents[path])
            if f.get("mtime"):
                os.utime(target, (f["mtime"], f["mtime"]))
            for zpath, zcontent in f.get("zip", []):
                ztarget = os.path.join(game, normal(zpath))
                os.makedirs(os.path.dirname(ztarget) or ".", exist_ok=True)
                with open(ztarget, "wb") as out_file:
                    out_file.write(zcontent.encode())
    print(json.dumps(model, sort_keys=True))


if __name__ == "__main__":
    main()
