#!/usr/bin/python3
"""Makes the demo game: versions 1 and 2 of a generated game and their manifests, kept in a cache folder.

usage: demoGame.py CACHE [--size-mib N] [--files N]

Writes below CACHE/SIZE-FILES-fFORMAT (reused when its "done" stamp is there; one maker at a time, by a lock file):
  v1/demo/..., v2/demo/...   the two versions' files (the torrent folder is "demo")
  v1.zep, v2.zep             their manifests: v1-only torrents with "zep" dictionaries, no announce
and prints that folder. Version 2 changes a tenth of the files, adds some, removes some and renames some. Files
go under "content" (no pack), "hq" and "voice" (the packs "hq" and "voice"); "ui.zip", a zip-packed file (tag
"bin"), is unpacked into "ui", and "ironvale.zip" (tag "exe") into the game's program "bin/ironvale", which the
downloader marks executable. Content is pseudo-random from fixed seeds: every run makes the same bytes.

The program is a POSIX shell script that needs no display: started with one argument, it appends the line
"Ironvale version N started in GAME_FOLDER" to the file the argument names (making its folder), else it prints it.
"""
import fcntl
import hashlib
import io
import json
import os
import random
import shutil
import sys
import zipfile

import libtorrent as lt

PIECE = 1 << 18
MTIME = 1700000000
# The game's layout and content: a cache made with another format is made again.
FORMAT = 2
TAGS = {
    "pack_hq": {"linux": ["hq/*"]},
    "pack_voice": {"linux": ["voice/*"]},
    "bin": {"linux": ["ui.zip"]},
    "exe": {"linux": ["ironvale.zip"]},
}
ZIP_ENTRIES = [("ui/menu.txt", "Install Check Repair Update Remove\n"), ("ui/about.txt", "Korvo demo game\n")]
PROGRAM = "bin/ironvale"
PROGRAM_TEXT = """#!/bin/sh
# Ironvale, the demo game, version %d: its start is one line in the file its argument names, else on its output.
game=$(cd "$(dirname "$0")/.." && pwd)
line="Ironvale version %d started in $game"
if [ -z "$1" ]; then
  printf '%%s\\n' "$line"
  exit 0
fi
mkdir -p "$(dirname "$1")" && printf '%%s\\n' "$line" >>"$1"
"""
# The packed files at the game folder's top: name, entries as (path, text), by version.
PACKED = [("ui.zip", lambda version: ZIP_ENTRIES),
          ("ironvale.zip", lambda version: [(PROGRAM, PROGRAM_TEXT % (version, version))])]


def zip_bytes(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for name, text in entries:
            z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), text.encode())
    return out.getvalue()


def packed_bytes(version):
    """The bytes of the packed files of a version, archives and their unpacked entries."""
    return sum(len(zip_bytes(entries(version))) + sum(len(t.encode()) for _, t in entries(version))
               for _, entries in PACKED)


def layout(size, count):
    """Version 1's files as [path, size, seed]; with the packed files they sum to about `size` bytes."""
    rnd = random.Random(1)
    folders = ["content"] * 6 + ["hq"] * 3 + ["voice"]
    weights = [rnd.paretovariate(1.2) for _ in range(count)]
    scale = (size - packed_bytes(1)) / sum(weights)
    files = []
    for i, w in enumerate(weights):
        folder = folders[i % len(folders)]
        files.append(["%s/d%02d/f%04d.bin" % (folder, i % 7, i), max(1, int(w * scale)), 1000 + i])
    return files


def version2(files):
    """Version 2 from version 1: a tenth changed, a twentieth renamed, a twentieth removed, ten added."""
    rnd = random.Random(2)
    out = []
    for path, size, seed in files:
        roll = rnd.random()
        if roll < 0.10:
            out.append([path, size, seed + 500000])
        elif roll < 0.15:
            out.append([path.replace(".bin", "_r.bin"), size, seed])
        elif roll < 0.20:
            continue
        else:
            out.append([path, size, seed])
    for i in range(10):
        out.append(["content/new/n%02d.bin" % i, 200000 + 1000 * i, 900000 + i])
    return out


def write_version(root, files, version):
    """The files below root/demo, the packed ones among them, with their times set."""
    for path, size, seed in files:
        target = os.path.join(root, "demo", path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        rnd = random.Random(seed)
        with open(target, "wb") as f:
            left = size
            while left:
                n = min(left, 1 << 22)
                f.write(rnd.randbytes(n))
                left -= n
        os.utime(target, (MTIME, MTIME))
    for name, entries in PACKED:
        target = os.path.join(root, "demo", name)
        with open(target, "wb") as f:
            f.write(zip_bytes(entries(version)))
        os.utime(target, (MTIME, MTIME))


def manifest(root, out, version):
    fs = lt.file_storage()
    lt.add_files(fs, os.path.join(root, "demo"))
    flags = (lt.create_torrent.v1_only | lt.create_torrent.canonical_files |
             lt.create_torrent.canonical_files_no_tail_padding | lt.create_torrent.modification_time)
    ct = lt.create_torrent(fs, PIECE, flags=flags)
    lt.set_piece_hashes(ct, root)
    st = ct.files()
    for i in range(st.num_files()):
        if st.file_flags(i) & lt.file_storage.flag_pad_file:
            continue
        h = hashlib.sha1()
        with open(os.path.join(root, st.file_path(i)), "rb") as f:
            for block in iter(lambda: f.read(1 << 22), b""):
                h.update(block)
        ct.set_file_hash(i, h.digest())
    entry = ct.generate()
    for name, entries in PACKED:
        for e in entry[b"info"][b"files"]:
            if e[b"path"] == [name.encode()]:
                e[b"zip"] = sum(len(t.encode()) for _, t in entries(version))
                e[b"zipp"] = [p.encode() for p, _ in entries(version)]
    entry[b"zep"] = {b"project": b"demo", b"version": str(version).encode(), b"zep_version": 2,
                     b"tags": json.loads(json.dumps(TAGS))}
    entry[b"created by"] = b"demoGame"
    entry[b"creation date"] = MTIME
    with open(out + ".tmp", "wb") as f:
        f.write(lt.bencode(entry))
    os.replace(out + ".tmp", out)


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    size = int(args[args.index("--size-mib") + 1]) if "--size-mib" in args else 200
    count = int(args[args.index("--files") + 1]) if "--files" in args else 300
    folder = os.path.join(args[0], "%dmib-%d-f%d" % (size, count, FORMAT))
    os.makedirs(args[0], exist_ok=True)
    # One maker at a time: runs at once wait for the first one's game instead of making it twice.
    with open(os.path.join(args[0], ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(folder, "done")):
            shutil.rmtree(folder, ignore_errors=True)  # a game left half-made by a maker that was killed
            v1 = layout(size << 20, count)
            for version, files in ((1, v1), (2, version2(v1))):
                root = os.path.join(folder, "v%d" % version)
                write_version(root, files, version)
                manifest(root, os.path.join(folder, "v%d.zep" % version), version)
            open(os.path.join(folder, "done"), "w").close()
    print(folder)


if __name__ == "__main__":
    main()
