#!/usr/bin/env python3
# The update service of the updater tests, over TLS on argv[1]:argv[2] with the certificate argv[3] and key
# argv[4]; prints "UP". /launcher/version.php answers the version text argv[5] (escapes like \n allowed);
# /launcher/update.php answers the MD5 and the https URL of /pkg.zip, the file argv[6] (a wrong MD5 when argv[7]
# is "wrong").
import hashlib
import http.server
import socketserver
import ssl
import sys
import threading
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        package = open(sys.argv[6], "rb").read() if len(sys.argv) > 6 else b""
        status = 200
        if url.path == "/launcher/version.php" and query.get("app_id") == ["plugin"]:
            body = sys.argv[5].encode().decode("unicode_escape").encode()
        elif url.path == "/launcher/update.php" and query.get("consist") == ["1"] and query.get("ver") == ["1.0"]:
            md5 = hashlib.md5(package).hexdigest() if sys.argv[7] != "wrong" else "0" * 32
            body = ("%s\nhttps://%s/pkg.zip" % (md5, self.headers["Host"])).encode()
        elif url.path == "/pkg.zip":
            body = package
        else:
            body, status = b"no", 404
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


# socketserver's threading TCP server, not http.server's HTTPServer: that one's bind looks the address's name up,
# which a name server that never answers holds for seconds.
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server((sys.argv[1], int(sys.argv[2])), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[3], sys.argv[4])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("UP", flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
