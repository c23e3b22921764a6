#!/usr/bin/env python3
# Loopback HTTP(S) server of the HTTP client tests. argv[1] is a JSON list of listeners, each
# {"host": address, "tls": {"cert", "key", "clientCa"}?, "status": forced status?, "files": folder?,
# "samePortAs": index of an earlier listener?}; once all listen it prints "PORTS p1 p2 ..." and serves until its
# standard input closes. Routes:
#   /echo            JSON of method, path, query, headers (in order) and body (latin-1), and the listener's host
#   /status/N        status N, with a short body unless N is 204 or 304
#   /redirect/N?to=U status N with Location U (default 301), and the header X-Hop: redirect
#   /chain/K         K more redirects to /chain/K-1, then /echo
#   /file/NAME       the file NAME of "files"; .gz, .br and .zst are sent with their Content-Encoding
#   /bytes/N         N bytes of a pattern; ?chunked=1 without a length, ?slow=MS with a pause between 1 KiB pieces
#   /silent          reads the request and never answers (until the client goes, at most 30 s)
#   /form            the multipart body parsed by the email package: JSON list of [name, filename, hex body]
#   /cookie          status 200 with Set-Cookie: session=S3cr3tCookie
#   /index?mode=M    a manifest index: "NOITEM", or the MD5 and URL of /bytes/N (n=N, default 5000), per mode:
#                    good, noitem, short (31 digits), ftp, crlf, one (a line only), upper (upper-case digest),
#                    wrong (a wrong digest until an ignore[0] comes), two (wrong digests for URLs a, then b),
#                    missing (a URL answering 404)
#   /__log           JSON list of [listener host, method, path, Content-Type or ""] of every request before this one
import email.parser
import hashlib
import email.policy
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

LOG = []
LOG_LOCK = threading.Lock()


def make_handler(conf):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body=b"", headers=()):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            if status not in (204, 304):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if status not in (204, 304) and self.command != "HEAD":
                self.wfile.write(body)

        def body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n else b""

        def handle_any(self):
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            path = url.path
            data = self.body()
            if path != "/__log":
                with LOG_LOCK:
                    LOG.append([conf["host"], self.command, self.path, self.headers.get("Content-Type", "")])
            if "status" in conf:
                return self.reply(conf["status"], b"forced")
            if path == "/__log":
                with LOG_LOCK:
                    return self.reply(200, json.dumps(LOG).encode())
            if path == "/echo":
                out = {
                    "method": self.command,
                    "path": self.path,
                    "query": url.query,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": data.decode("latin-1"),
                    "listener": conf["host"],
                }
                return self.reply(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
            if path.startswith("/status/"):
                status = int(path.split("/")[2])
                return self.reply(status, b"" if status in (204, 304) else b"status body")
            if path.startswith("/redirect/"):
                status = int(path.split("/")[2])
                return self.reply(status, b"moved", [("Location", query["to"][0]), ("X-Hop", "redirect")])
            if path.startswith("/chain/"):
                left = int(path.split("/")[2])
                to = "/echo" if left == 0 else "/chain/%d" % (left - 1)
                return self.reply(302, b"", [("Location", to)])
            if path.startswith("/file/"):
                name = os.path.basename(path[len("/file/"):])
                with open(os.path.join(conf["files"], name), "rb") as f:
                    content = f.read()
                enc = {".gz": "gzip", ".br": "br", ".zst": "zstd"}.get(os.path.splitext(name)[1])
                headers = [("Content-Encoding", enc)] if enc else []
                return self.reply(200, content, headers)
            if path.startswith("/bytes/"):
                n = int(path.split("/")[2])
                pattern = bytes(range(256)) * (n // 256 + 1)
                pause = int(query.get("slow", ["0"])[0]) / 1000.0
                self.send_response(200)
                chunked = "chunked" in query
                if chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    self.send_header("Content-Length", str(n))
                self.end_headers()
                try:
                    for at in range(0, n, 1024):
                        piece = pattern[at:min(n, at + 1024)]
                        if chunked:
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                        else:
                            self.wfile.write(piece)
                        self.wfile.flush()
                        if pause:
                            time.sleep(pause)
                    if chunked:
                        self.wfile.write(b"0\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass
                return
            if path == "/endless":
                # A chunked body that never ends, until the client hangs up.
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                piece = bytes(range(256)) * 256
                try:
                    while True:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                except (BrokenPipeError, ConnectionResetError):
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
            if path == "/form":
                head = b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n"
                msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + data)
                parts = []
                for part in msg.iter_parts():
                    payload = part.get_payload(decode=True)
                    parts.append([part.get_param("name", header="content-disposition"), part.get_filename(),
                                  payload.hex()])
                return self.reply(200, json.dumps({"parts": parts, "defects": len(msg.defects)}).encode())
            if path == "/index":
                return self.reply(200, index_answer(conf, self.server.server_address[1], query).encode())
            if path == "/cookie":
                return self.reply(200, b"{}", [("Set-Cookie", "session=S3cr3tCookie"), ("Content-Type", "text/plain")])
            return self.reply(404, b"no route")

        do_GET = do_POST = do_HEAD = do_PUT = handle_any

    return Handler


def pattern(n):
    return (bytes(range(256)) * (n // 256 + 1))[:n]


def index_answer(conf, port, query):
    mode = query["mode"][0]
    n = int(query.get("n", ["5000"])[0])
    ignored = [query[k][0] for k in sorted(query) if k.startswith("ignore[")]
    md5 = hashlib.md5(pattern(n)).hexdigest()
    wrong = hashlib.md5(b"something else").hexdigest()
    file = "http://%s:%d/bytes/%d" % (conf["host"], port, n)
    answers = {
        "good": md5 + "\n" + file + "\nfurther lines are ignored",
        "noitem": "NOITEM no such file",
        "short": md5[:31] + "\n" + file,
        "ftp": md5 + "\nftp://" + conf["host"] + "/x",
        "crlf": md5 + "\r\n" + file + "\r\n",
        "one": md5,
        "upper": md5.upper() + "\n" + file,
        "wrong": (md5 if ignored else wrong) + "\n" + file + ("?second" if ignored else "?first"),
        "two": wrong + "\n" + file + ("?b" if len(ignored) == 1 else "?a"),
        "missing": md5 + "\nhttp://%s:%d/status/404" % (conf["host"], port),
    }
    return answers[mode]


# socketserver's threading TCP server, not http.server's HTTPServer: that one's bind looks the address's name up,
# which a name server that never answers holds for seconds.
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, conf):
        super().__init__((conf["host"], conf.get("port", 0)), make_handler(conf))
        tls = conf.get("tls")
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls["cert"], tls["key"])
            if tls.get("clientCa"):
                ctx.verify_mode = ssl.CERT_REQUIRED
                ctx.load_verify_locations(tls["clientCa"])
            self.socket = ctx.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def get_request(self):
        sock, addr = self.socket.accept()
        if isinstance(sock, ssl.SSLSocket):
            # The handshake runs on the request thread, so a failing client holds up no other.
            sock.settimeout(10)
        return sock, addr

    def handle_error(self, request, client_address):
        pass


def main():
    confs = json.loads(sys.argv[1])
    servers = []
    for c in confs:
        if "samePortAs" in c:
            c["port"] = servers[c["samePortAs"]].server_address[1]
        servers.append(Server(c))
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("PORTS " + " ".join(str(s.server_address[1]) for s in servers), flush=True)
    # Ends with the test: when its standard input closes.
    sys.stdin.read()


main()
