#!/usr/bin/env python3
# Loopback stand-in of the asynchronous HTTP client tests. It listens on 127.0.0.1 (a free port), prints
# "PORT p" and serves until its standard input closes. Routes:
#   /final              200 "final body" with X-Final: yes
#   /redirect?to=U      302 to U with X-Hop: redirect
#   /chain/K            K more redirects, then /final
#   /status/N           status N with the body "status N"
#   /headers            X-Dup twice (a, then b), X-Pad with three leading blanks, an empty X-Empty
#   /bytes/N            N bytes of a pattern
#   /trailers           a chunked body followed by the trailer X-Trailer: t
#   /drip               one byte every 300 ms, 30 bytes
#   /silent             never answers (until the client goes, at most 30 s)
#   /echo               JSON of the method, the request headers (in order) and the body (latin-1)
#   /range              1000 bytes of the pattern, honouring "Range: bytes=A-B" with 206
#   /gzip               the pattern of 5000 bytes, gzip-encoded when the client accepts it
import gzip
import http.server
import json
import socketserver
import sys
import threading
import time
import urllib.parse


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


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
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if path == "/final":
            return self.reply(200, b"final body", [("X-Final", "yes")])
        if path == "/redirect":
            return self.reply(302, b"moved", [("Location", query["to"][0]), ("X-Hop", "redirect")])
        if path.startswith("/chain/"):
            k = int(path[7:])
            return self.reply(302, b"", [("Location", "/chain/%d" % (k - 1) if k > 1 else "/final")])
        if path.startswith("/status/"):
            n = int(path[8:])
            return self.reply(n, b"status %d" % n)
        if path == "/headers":
            self.send_response(200)
            self.send_header("X-Dup", "a")
            self.send_header("X-Dup", "b")
            self._headers_buffer.append(b"X-Pad:    padded\r\nX-Empty:\r\nX-Blank:   \r\n")
            self.send_header("Content-Length", "2")
            self.end_headers()
            return self.wfile.write(b"ok")
        if path.startswith("/bytes/"):
            return self.reply(200, pattern(int(path[7:])))
        if path == "/trailers":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Trailer", "X-Trailer")
            self.end_headers()
            for piece in (b"hello ", b"chunked ", b"world"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            return self.wfile.write(b"0\r\nX-Trailer: t\r\n\r\n")
        if path == "/drip":
            self.send_response(200)
            self.send_header("Content-Length", "30")
            self.end_headers()
            for _ in range(30):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(0.3)
            return
        if path == "/silent":
            self.connection.settimeout(30)
            try:
                self.connection.recv(1)
            except OSError:
                pass
            self.close_connection = True
            return
        if path == "/echo":
            out = {"method": self.command, "headers": list(self.headers.items()), "body": body.decode("latin-1")}
            return self.reply(200, json.dumps(out).encode())
        if path == "/range":
            data = pattern(1000)
            r = self.headers.get("Range", "")
            if r.startswith("bytes="):
                a, b = r[6:].split("-")
                return self.reply(206, data[int(a):int(b) + 1], [("Content-Range", "bytes %s-%s/1000" % (a, b))])
            return self.reply(200, data)
        if path == "/gzip":
            data = pattern(5000)
            if "gzip" in self.headers.get("Accept-Encoding", ""):
                return self.reply(200, gzip.compress(data), [("Content-Encoding", "gzip")])
            return self.reply(200, data)
        return self.reply(404, b"no route")

    do_GET = do_POST = do_HEAD = do_DELETE = handle_any


# socketserver's threading TCP server, not http.server's HTTPServer: that one's bind looks the address's name up,
# which a name server that never answers holds for seconds.
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


main()
