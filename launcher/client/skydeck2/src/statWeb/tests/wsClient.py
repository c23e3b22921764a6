#!/usr/bin/env python3
"""Websocket client of the status web server's tests.

  expect URL FILE        one question; the answer is one text frame ending in a line feed whose JSON equals FILE's
  silent URL             one question; no answer comes within a second
  loop URL CLIENTS COUNT CLIENTS connections ask COUNT times each; every answer is a JSON array in a text frame
Prints "ok" when the check holds, else what was wrong, and exits 1.
"""
import asyncio
import json
import sys

import websockets


def check_text(reply):
    if not isinstance(reply, str):
        raise AssertionError("not a text frame: %r" % reply[:80])
    if not reply.endswith("\n"):
        raise AssertionError("no line feed at the end: %r" % reply[-80:])
    return json.loads(reply)


async def expect(url, path):
    with open(path) as f:
        expected = json.load(f)
    async with websockets.connect(url, max_size=None) as ws:
        await ws.send("status")
        got = check_text(await asyncio.wait_for(ws.recv(), 20))
    if got != expected:
        raise AssertionError("got %s\nexpected %s" % (json.dumps(got, sort_keys=True), json.dumps(expected, sort_keys=True)))


async def silent(url):
    async with websockets.connect(url) as ws:
        await ws.send("status")
        try:
            reply = await asyncio.wait_for(ws.recv(), 1)
        except asyncio.TimeoutError:
            return
        raise AssertionError("an answer came: %r" % reply[:80])


async def client(url, count):
    async with websockets.connect(url, max_size=None) as ws:
        for _ in range(count):
            await ws.send("status")
            if not isinstance(check_text(await asyncio.wait_for(ws.recv(), 20)), list):
                raise AssertionError("not an array")


async def loop(url, clients, count):
    await asyncio.gather(*(client(url, count) for _ in range(clients)))


def main():
    mode, url = sys.argv[1], sys.argv[2]
    try:
        if mode == "expect":
            asyncio.run(expect(url, sys.argv[3]))
        elif mode == "silent":
            asyncio.run(silent(url))
        else:
            asyncio.run(loop(url, int(sys.argv[3]), int(sys.argv[4])))
    except Exception as e:  # every failure is the check's answer
        print("%s: %s" % (type(e).__name__, e))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
