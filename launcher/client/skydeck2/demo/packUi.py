#!/usr/bin/env python3
"""Packs every file below a folder into a UI pack (a zip named by their relative paths) and, given a PEM private
key, signs it: the comment is "zipsign:" + base64 of the RSA SHA-256 signature of the bytes up to the comment's
length field.

usage: packUi.py OUT FOLDER [KEY]"""
import base64, io, os, struct, subprocess, sys, zipfile


def pack(folder):
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        for base, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(base, name)
                info = zipfile.ZipInfo(os.path.relpath(path, folder), (2020, 1, 1, 0, 0, 0))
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
    out, folder = sys.argv[1], sys.argv[2]
    data = pack(folder)
    if len(sys.argv) > 3 and sys.argv[3]:
        data = sign(data, sys.argv[3])
    tmp = out + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, out)


main()
