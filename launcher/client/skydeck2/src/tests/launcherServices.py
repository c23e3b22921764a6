#!/usr/bin/env python3
"""Stand-in of the launcher services for tests.

Usage: launcherServices.py PORT TABLE LOG [--tls=CERT,KEY] ADDRESS...

Listens on every ADDRESS at PORT. Each request is appended to LOG as one JSON line (address, method, path, query,
arrival number; a POST also its headers as [name, value] pairs and its body in base64) and answered from TABLE, a
JSON file read per request: {"ADDRESS PATH": ROW} or {"* PATH": ROW}, where ROW is {"body": text, "body_b64": bytes
in base64, "type": Content-Type, "status": code, "fault": "cut_headers" | "cut_body" | "slow" | "hang",
"delay": seconds}; "slow" sends the body one byte a second, below the client's low-speed limit; "hang" never
answers (until the client goes, at most 60 s). A request without a row gets 404.
"""
import base64
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

port = int(sys.argv[1])
table_path, log_path = sys.argv[2], sys.argv[3]
addresses = sys.argv[4:]
tls = None
if addresses and addresses[0].startswith("--tls="):
    tls = addresses.pop(0)[len("--tls="):].split(",")
lock = threading.Lock()
arrivals = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer({"method": "POST", "headers": [[k, v] for k, v in self.headers.items()],
                     "body": base64.b64encode(body).decode()})

    def do_GET(self):
        self.answer({"method": "GET"})

    def answer(self, record):
        address = self.connection.getsockname()[0]
        parsed = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        with lock:
            arrivals[0] += 1
            with open(log_path, "a") as log:
                log.write(json.dumps({"address": address, "method": record.pop("method"), "path": parsed.path,
                                      "query": query, "n": arrivals[0], **record}) + "\n")
            try:
                with open(table_path) as f:
                    table = json.load(f)
            except (OSError, ValueError):
                table = {}
        row = table.get(address + " " + parsed.path) or table.get("* " + parsed.path)
        if row is None:
            self.send_error(404)
            return
        time.sleep(row.get("delay", 0))
        fault = row.get("fault")
        if fault == "hang":
            self.connection.settimeout(60)
            try:
                self.connection.recv(1)
            except OSError:
                pass
            return
        body = base64.b64decode(row["body_b64"]) if "body_b64" in row else row.get("body", "").encode()
        self.send_response(row.get("status", 200))
        self.send_header("Content-Type", row.get("type", "text/plain"))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if fault == "cut_headers":
            self.wfile.flush()
            self.connection.shutdown(2)
            return
        if fault == "cut_body":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.connection.shutdown(2)
            return
        if fault == "slow":
            for i in range(len(body)):
                self.wfile.write(body[i : i + 1])
                self.wfile.flush()
                time.sleep(1)
            return
        self.wfile.write(body)


# socketserver's threading TCP server, not http.server's HTTPServer: that one's bind looks the address's name up,
# which a name server that never answers holds for seconds.
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


servers = [Server((a, port), Handler) for a in addresses]
if tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tls[0], tls[1])
    for s in servers:
        s.socket = context.wrap_socket(s.socket, server_side=True)
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
servers[0].serve_forever()
