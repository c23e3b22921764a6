#!/usr/bin/env python3
"""A DNS stand-in for the resolver tests: answers every query with A records after a delay, or never.
Usage: dnsStandin.py ADDRESS DELAY_SECONDS|never [ANSWER...]. The answers (default 127.0.0.1) come always in the
order given. Listens on UDP port 53 of ADDRESS, prints "ready", and stops when its standard input closes."""
import os
import socket
import struct
import sys
import threading


def answer(query, addresses):
    # The header with the query's id, the response and recursion flags, one question and the answers; then the
    # question as it came and one A record per address, each naming the question's name.
    qid = query[:2]
    end = 12
    while query[end] != 0:
        end += query[end] + 1
    question = query[12:end + 5]
    header = qid + struct.pack(">HHHHH", 0x8180, 1, len(addresses), 0, 0)
    records = b"".join(struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(a) for a in addresses)
    return header + question + records


def main():
    address, delay, addresses = sys.argv[1], sys.argv[2], sys.argv[3:] or ["127.0.0.1"]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    print("ready", flush=True)
    while True:
        try:
            query, peer = sock.recvfrom(512)
        except OSError:
            return
        if delay == "never":
            continue
        reply = answer(query, addresses)
        threading.Timer(float(delay), lambda r=reply, p=peer: sock.sendto(r, p)).start()


main()
