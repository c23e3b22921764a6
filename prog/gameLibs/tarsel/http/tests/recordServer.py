#!/usr/bin/env python3
# Loopback stand-in of the script HTTP module tests: python3 recording server on 127.0.0.1:PORT (argv[1]).
# Every request but /_records is recorded (method, path, headers in order, raw body). Routes:
#   /_records           JSON list of the records so far, then the list is emptied
#   /echo               200 "echo"
#   /status/N           status N with the body "status N"
#   /empty              200 with an empty body
#   /bytes/N            N bytes of a pattern
#   /gzip/N             N random bytes (seeded by N), gzip-encoded: Content-Length is the encoded length
#   /throttle/N         N bytes of the pattern in pieces of 64 KiB, one every 50 ms
#   /silent             never answers (until the client goes, at most 30 s)
import gzip
import http.server
import json
import random
import socketserver
import sys
import threading
import time

records = []
lock = threading.Lock()


def pattern(n):
    block = bytes((i * 7 + 3) % 251 for i in range(65536))
    return (block * (n // 65536 + 1))[:n]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        path = self.path
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if path == "/_records":
            with lock:
                text = json.dumps(records).encode()
                records.clear()
            return self.reply(200, text, [("Content-Type", "application/json")])
        with lock:
            records.append({"method": self.command, "path": path, "headers": [[k, v] for k, v in self.headers.items()],
                            "body": body.decode("latin-1")})
        if path == "/echo":
            return self.reply(200, b"echo", [("X-Echo", "yes")])
        if path.startswith("/status/"):
            n = int(path[8:])
            return self.reply(n, b"status %d" % n)
        if path == "/empty":
            return self.reply(200)
        if path.startswith("/bytes/"):
            return self.reply(200, pattern(int(path[7:])))
        if path.startswith("/gzip/"):
            n = int(path[6:])
            data = random.Random(n).randbytes(n)
            return self.reply(200, gzip.compress(data), [("Content-Encoding", "gzip")])
        if path.startswith("/throttle/"):
            n = int(path[10:])
            data = pattern(n)
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            try:
                for i in range(0, n, 65536):
                    self.wfile.write(data[i:i + 65536])
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
            return
        if path == "/silent":
            self.connection.settimeout(30)
            try:
                self.connection.recv(1)
            except OSError:
                pass
            self.close_connection = True
            return
        return self.reply(404, b"not found")

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = handle_any


# socketserver's threading TCP server, not http.server's HTTPServer: that one's bind looks the address's name up,
# which a name server that never answers holds for seconds.
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
