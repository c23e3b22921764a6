#!/usr/bin/env python3
# Stand-in of the online session's web services for the session tests. argv[1] is a JSON object:
#   {"listeners": [{"host": address, "tls": {"cert", "key"}?}, ...]}
# Every listener serves the same port (the first one's, chosen free), so that a fallback that replaces only the
# host of a URL reaches the next listener. A plain listener on 127.0.0.1 with a port of its own takes the test's
# orders. Once all listen it prints "READY port controlPort" and serves until its standard input closes.
# Service routes: every path answers from the table the test set for it (the default is {"status": "OK"}).
# Control routes (POST, JSON body):
#   /__answer  {"path", "listener"? (only that listener's answer), "body"? (latin-1), "code"? (HTTP status, 200),
#               "file"? (the bytes of that file as the body), "delayMs"?, "silent"? (accept, never answer),
#               "contentType"?}; an absent body answers {"status": "OK"}
#   /__log     JSON list of every service request: listener, method, path, query, headers, form fields (and
#              "formHex": each field's bytes in hex, "body": the raw body)
#   /__reset   clears answers and log
import email.parser
import email.policy
import http.server
import json
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
ANSWERS = {}
LOG = []


def form_bytes(headers, data):
    kind = headers.get("Content-Type", "")
    if kind.startswith("multipart/form-data"):
        head = b"Content-Type: " + kind.encode() + b"\r\n\r\n"
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + data)
        return {part.get_param("name", header="content-disposition"): part.get_payload(decode=True)
                for part in msg.iter_parts()}
    fields = urllib.parse.parse_qs(data.decode("latin-1"), keep_blank_values=True)
    return {k: v[0].encode("latin-1") for k, v in fields.items()}


def service_handler(listener):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            url = urllib.parse.urlsplit(self.path)
            n = int(self.headers.get("Content-Length") or 0)
            data = self.rfile.read(n) if n else b""
            form = form_bytes(self.headers, data)
            with LOCK:
                LOG.append({"listener": listener, "method": self.command, "path": url.path, "query": url.query,
                            "headers": {k.lower(): v for k, v in self.headers.items()},
                            "form": {k: v.decode("latin-1") for k, v in form.items()},
                            "formHex": {k: v.hex() for k, v in form.items()}, "body": data.decode("latin-1")})
                answer = dict(ANSWERS.get((listener, url.path), ANSWERS.get(url.path, {})))
            if answer.get("delayMs"):
                time.sleep(answer["delayMs"] / 1000.0)
            if answer.get("silent"):
                self.connection.settimeout(30)
                try:
                    self.connection.recv(1)
                except OSError:
                    pass
                self.close_connection = True
                return
            if "file" in answer:
                with open(answer["file"], "rb") as f:
                    body = f.read()
            else:
                body = answer.get("body", '{"status": "OK"}').encode("latin-1")
            self.send_response(answer.get("code", 200))
            self.send_header("Content-Type", answer.get("contentType", "application/json"))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST = handle_any

    return Handler


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        order = json.loads(self.rfile.read(n) or b"{}")
        out = b"{}"
        with LOCK:
            if self.path == "/__answer":
                ANSWERS[(order["listener"], order["path"]) if "listener" in order else order["path"]] = order
            elif self.path == "/__reset":
                ANSWERS.clear()
                LOG.clear()
            elif self.path == "/__log":
                out = json.dumps(LOG).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


# socketserver's threading TCP server, not http.server's HTTPServer: that one's bind looks the address's name up,
# which a name server that never answers holds for seconds.
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, host, port, handler, tls=None):
        super().__init__((host, port), handler)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls["cert"], tls["key"])
            self.socket = ctx.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def get_request(self):
        sock, addr = self.socket.accept()
        sock.settimeout(10)
        # Headers and body go out in two writes: without this a kept-alive connection waits for delayed ACKs.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock, addr

    def handle_error(self, request, client_address):
        pass


def main():
    conf = json.loads(sys.argv[1])
    servers = []
    port = 0
    for listener in conf["listeners"]:
        s = Server(listener["host"], port, service_handler(listener["host"]), listener.get("tls"))
        port = s.server_address[1]
        servers.append(s)
    control = Server("127.0.0.1", 0, ControlHandler)
    servers.append(control)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("READY %d %d" % (port, control.server_address[1]), flush=True)
    sys.stdin.read()


main()
