"""Stand-in of the maker's web services for the demo game, on 127.0.0.1: the manifest index, the manifests, the
remote version, the CDN configuration and the launcher version, plus the demo's control paths.

Service paths (GET), as the launcher asks them:
  /zeitem/get_zep.php?proj=P&tag=T&consist=1   "MD5\\nURL" of the published manifest of P, or "NOITEM"
  /files/P/vN.zep                               the manifest bytes (signed when a key was given)
  /zeitem/get_version.php?proj=P                the published version text
  /launcher/cdn_conf.php?proj=P                 the CDN configuration: trackers and the web seed, JSON
  /launcher/version.php?ver=V                   the launcher's version: V itself, so there is no update
  /news/P.html                                  the news page of P: one <div> per item between <body> and </body>
Control paths (GET or POST; the demo's walk-through and the tests use them, no launcher does):
  /__demo/publish?version=N                     publishes version N ("1" or "2")
  /__demo/fault?part=PART&state=STATE           tracker, webseed or peer: down or up; manifest: good, badsign
                                                (the signature of other bytes) or broken (cut in half)
  /__demo/seeds?rate=BYTES                      the seed's and the web seed's upload, BYTES a second each (0: no limit)
  /__demo/seeds?state=paused|running            paused: both seeds keep their connections and send nothing; running:
                                                they send again at the rate in force
  /__demo/stats                                 JSON: the seed's payload upload per version, the web seed's bytes
                                                and requests, every service request so far
"""
import hashlib
import http.server
import json
import socketserver
import threading
import urllib.parse


class DemoServices:
    """Serves the services of one project from `manifests` ({version: bytes}) on 127.0.0.1:port (0: a free one).
    `control` is called as control(part, state) for the faults of the swarm's parts and `seeds` as seeds(rate,
    paused) for their pace (rate None or paused None: unchanged); each returns an error text or None. `stats` returns
    the swarm's counters as a dictionary."""

    def __init__(self, project, manifests, trackers, web_seed, control, stats, seeds=None, port=0):
        self.project = project
        self.manifests = manifests
        self.trackers = trackers
        self.web_seed = web_seed
        self.control = control
        self.stats = stats
        self.seeds = seeds
        self.published = min(manifests)
        self.manifest_fault = "good"
        self.requests = []
        self.lock = threading.Lock()
        self.server = _Server(("127.0.0.1", port), _handler(self))
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def manifest_bytes(self, version):
        """The served bytes of a version under the manifest fault in force."""
        data = self.manifests[version]
        if self.manifest_fault == "broken":
            return data[: len(data) // 2]
        if self.manifest_fault == "badsign":
            return _other_signature(data)
        return data

    def answer(self, path, query):
        """(status, content type, body) of one request."""
        with self.lock:
            self.requests.append({"path": path, "query": query})
        proj = query.get("proj", "")
        if path == "/zeitem/get_zep.php":
            if proj != self.project:
                return 200, "text/plain", b"NOITEM"
            data = self.manifest_bytes(self.published)
            url = "http://127.0.0.1:%d/files/%s/v%s.zep" % (self.port, proj, self.published)
            return 200, "text/plain", ("%s\n%s" % (hashlib.md5(data).hexdigest(), url)).encode()
        if path.startswith("/files/%s/v" % self.project) and path.endswith(".zep"):
            version = path[len("/files/%s/v" % self.project):-len(".zep")]
            if version not in self.manifests:
                return 404, "text/plain", b"no such manifest"
            return 200, "application/octet-stream", self.manifest_bytes(version)
        if path == "/zeitem/get_version.php":
            if proj != self.project:
                return 200, "text/plain", b"NOITEM"
            return 200, "text/plain", self.published.encode()
        if path == "/launcher/cdn_conf.php":
            conf = {"status": "OK", "ip": "127.0.0.1", "country": "--", "trackers": self.trackers,
                    "seeds": [{"url": self.web_seed, "tier": 1}] if self.web_seed else []}
            return 200, "application/json", json.dumps(conf).encode()
        if path == "/launcher/version.php":
            return 200, "text/plain", query.get("ver", "").encode()
        if path == "/news/%s.html" % self.project:
            return 200, "text/html; charset=utf-8", NEWS_PAGE
        if path == "/__demo/publish":
            version = query.get("version", "")
            if version not in self.manifests:
                return 400, "text/plain", b"unknown version"
            self.published = version
            return 200, "text/plain", b"published " + version.encode()
        if path == "/__demo/fault":
            return self.fault(query.get("part", ""), query.get("state", ""))
        if path == "/__demo/seeds":
            return self.pace(query)
        if path == "/__demo/stats":
            with self.lock:
                body = dict(self.stats(), requests=list(self.requests), published=self.published)
            return 200, "application/json", json.dumps(body).encode()
        return 404, "text/plain", b"not found"

    def fault(self, part, state):
        if part == "manifest":
            if state not in ("good", "badsign", "broken"):
                return 400, "text/plain", b"unknown state"
            self.manifest_fault = state
            return 200, "text/plain", b"manifest " + state.encode()
        if state not in ("down", "up"):
            return 400, "text/plain", b"unknown state"
        failure = self.control(part, state)
        if failure:
            return 500, "text/plain", failure.encode()
        return 200, "text/plain", ("%s %s" % (part, state)).encode()


    def pace(self, query):
        rate, state = query.get("rate"), query.get("state")
        if rate is not None and not rate.isdigit():
            return 400, "text/plain", b"rate is a count of bytes"
        if state not in (None, "paused", "running") or (rate is None and state is None) or not self.seeds:
            return 400, "text/plain", b"unknown state"
        failure = self.seeds(None if rate is None else int(rate), None if state is None else state == "paused")
        if failure:
            return 500, "text/plain", failure.encode()
        return 200, "text/plain", b"seeds " + "&".join("%s=%s" % kv for kv in sorted(query.items())).encode()


# The news page: a page as a maker's site serves it, whose items the launcher's news strip shows one at a time.
NEWS_PAGE = """<!DOCTYPE html>
<html><head><title>Ironvale news</title></head>
<body><div class="item"><b>Version 2 is coming</b> New areas, renamed maps and a faster start. Update when it is out.</div>
<div class="item"><b>Voice-over pack</b> Every character speaks: add the Voice pack from the launcher at any time.</div>
<div class="item"><b>High-quality textures</b> The HQ pack doubles the texture detail for strong graphics cards.</div>
</body></html>
""".encode()


def _other_signature(data):
    """The manifest with its signature's last byte changed, so that it signs other bytes."""
    at = data.find(b"4:sign")
    if at < 0:
        return data
    colon = data.index(b":", at + 6)
    length = int(data[at + 6:colon])
    last = colon + length
    return data[:last] + bytes([data[last] ^ 1]) + data[last + 1:]


# socketserver's threading TCP server, not http.server's HTTPServer: that one's bind looks the address's name up,
# which a name server that never answers holds for seconds.
class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def _handler(services):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.reply()

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.reply()

        def reply(self):
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            status, kind, body = services.answer(url.path, query)
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler
