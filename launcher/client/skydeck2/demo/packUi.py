#!/usr/bin/env python3
"""Packs every file below a folder into a UI pack (a zip named by their relative paths) and, given a PEM private
key, signs it: the comment is "zipsign:" + base64 of the RSA SHA-256 signature of the bytes up to the comment's
length field. Each --add NAME=PATH puts the file PATH into the pack as NAME as well.

usage: packUi.py OUT FOLDER [KEY] [--add NAME=PATH]..."""
import base64, io, os, struct, subprocess, sys, zipfile


def pack(folder, extra):
    entries = []
    for base, dirs, files in os.walk(folder):
        dirs.sort()
        entries += [(os.path.relpath(os.path.join(base, name), folder), os.path.join(base, name))
                    for name in sorted(files)]
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, path in entries + extra:
            info = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, 'rb') as f:
                z.writestr(info, f.read())
    return out.getvalue()


def sign(data, key):
    head = data[:data.rfind(b'PK\x05\x06') + 20]
    sig = subprocess.run(['openssl', 'dgst', '-sha256', '-sign', key], input=head, capture_output=True,
                         check=True).stdout
    comment = b'zipsign:' + base64.b64encode(sig)
    return head + struct.pack('<H', len(comment)) + comment


def main():
    args, extra = [], []
    argv = sys.argv[1:]
    while argv:
        arg = argv.pop(0)
        if arg == '--add':
            name, path = argv.pop(0).split('=', 1)
            extra.append((name, path))
        else:
            args.append(arg)
    out, folder = args[0], args[1]
    data = pack(folder, extra)
    if len(args) > 2 and args[2]:
        data = sign(data, args[2])
    tmp = out + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, out)


main()
