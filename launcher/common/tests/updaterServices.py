#!/usr/bin/env python3
# The version service of the updater tests: answers /launcher/version.php over TLS on argv[1]:argv[2] with the
# version text argv[5] (escapes like \n allowed), using the certificate argv[3] and key argv[4]; prints "UP".
import http.server
import ssl
import sys
import threading
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = sys.argv[5].encode().decode("unicode_escape").encode()
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/launcher/version.php" or urllib.parse.parse_qs(url.query).get("app_id") != ["plugin"]:
            body, status = b"no", 404
        else:
            status = 200
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[3], sys.argv[4])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("UP", flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
