#!/usr/bin/python3
"""Runs the demo game's world on 127.0.0.1: opentracker, one python3-libtorrent seed of both versions, an nginx web
seed that honours Range, and the stand-in of the maker's services (demoServices.py).

usage: demoSwarm.py GAME RUN [--sign-key KEY] [--rate BYTES] [--no-tracker] [--no-web-seed] [--no-peer]

GAME is a folder demoGame.py made; RUN a folder for this run's files (logs, configurations, and the manifests
v1.zep and v2.zep with the tracker's announce URL, signed with the PEM private key KEY when one is given). Once
every part listens it prints one line "READY {json}" with the ports, the manifests and the web seed's URL of each
version, and serves until it gets SIGTERM or SIGINT, or until its standard input closes when that is a pipe; then
it stops all it started. --rate limits the seed's upload and each web seed connection to BYTES a second. The
--no-... switches leave a part down from the start; the services' control paths (see demoServices.py) take parts
down and up again, change the seeds' rate and pause them while it runs.
"""
import json
import os
import re
import select
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import libtorrent as lt

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demoServices  # noqa: E402

PROJECT = "demo"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what):
    until = time.monotonic() + 20
    while time.monotonic() < until:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("demoSwarm: %s exited with %d" % (what, proc.returncode))
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)  # a poll interval
    raise RuntimeError("demoSwarm: %s does not listen on %d" % (what, port))


def start_tracker(run, port, hashes):
    # As root opentracker chroots into its folder: the whitelist is named relative to it and readable by all.
    root = os.path.join(run, "tracker")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "whitelist"), "w") as f:
        f.write("".join(h + "\n" for h in hashes))
    os.chmod(root, 0o755)
    os.chmod(os.path.join(root, "whitelist"), 0o644)
    log = open(os.path.join(run, "tracker.log"), "ab")
    return subprocess.Popen(["opentracker", "-i", "127.0.0.1", "-p", str(port), "-P", str(port), "-d", root,
                             "-w", "whitelist"], stdout=log, stderr=log, stdin=subprocess.DEVNULL)


def write_web_seed_conf(run, port, root, rate):
    """nginx's configuration of the web seed, each connection at `rate` bytes a second (0: no limit); its path."""
    temp = os.path.join(run, "nginx")
    os.makedirs(temp, exist_ok=True)
    conf = os.path.join(run, "nginx.conf")
    with open(conf + ".tmp", "w") as f:
        f.write("daemon off; user root; worker_processes 2; pid %s/nginx.pid; error_log %s/web-seed-error.log;\n"
                "events { worker_connections 256; }\n"
                "http { log_format seed '$status $body_bytes_sent $request_uri';\n"
                "  access_log %s/web-seed-access.log seed; client_body_temp_path %s; proxy_temp_path %s;\n"
                "  fastcgi_temp_path %s; uwsgi_temp_path %s; scgi_temp_path %s;\n"
                "  server { listen 127.0.0.1:%d; root %s; %s} }\n" %
                ((temp, run, run) + (temp,) * 5 + (port, root, "limit_rate %d; " % rate if rate else "")))
    os.replace(conf + ".tmp", conf)
    return conf


def start_web_seed(run, port, root, rate):
    conf = write_web_seed_conf(run, port, root, rate)
    return subprocess.Popen(["nginx", "-p", os.path.join(run, "nginx"), "-c", conf], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(run, "web-seed.log"), "ab"))


def children(pid):
    """The processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass  # a process that ended meanwhile
    return found


def sign(data, key):
    """The bencoded manifest with a top-level "sign" entry: the RSA SHA-256 signature of the bytes without it."""
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=data, capture_output=True,
                               check=True).stdout
    entry = lt.bdecode(data)
    entry[b"sign"] = signature
    return lt.bencode(entry)


def write_manifest(source, target, announce, key):
    """The manifest with the tracker's announce URL, signed when a key is given; its bytes."""
    with open(source, "rb") as f:
        entry = lt.bdecode(f.read())
    entry[b"announce"] = announce.encode()
    data = lt.bencode(entry)
    if key:
        data = sign(data, key)
    with open(target + ".tmp", "wb") as f:
        f.write(data)
    os.replace(target + ".tmp", target)
    return data


def web_seed_counts(run):
    """Bytes and requests the web seed answered with 200 or 206, by its access log."""
    sent = requests = 0
    try:
        with open(os.path.join(run, "web-seed-access.log")) as f:
            for line in f:
                m = re.match(r"(\d+) (\d+) ", line)
                if m and m.group(1) in ("200", "206"):
                    sent += int(m.group(2))
                    requests += 1
    except OSError:
        pass
    return sent, requests


class Swarm:
    """The parts and their control: each part can be taken down and started again on its own port."""

    def __init__(self, game, run, key, rate, args):
        self.game, self.run, self.rate, self.lock = game, run, rate, threading.Lock()
        self.tracker = self.web = self.session = None
        self.handles = {}
        self.tracker_port, self.web_port = free_port(), free_port()
        self.announce = "http://127.0.0.1:%d/announce" % self.tracker_port
        self.infos, self.manifests, self.paths = {}, {}, {}
        for v in ("1", "2"):
            target = os.path.join(run, "v%s.zep" % v)
            self.manifests[v] = write_manifest(os.path.join(game, "v%s.zep" % v), target, self.announce, key)
            self.infos[v] = lt.torrent_info(lt.bdecode(self.manifests[v]))
            self.paths[v] = target
        # The web seed's tree: the launcher asks BASE/PROJECT/VERSION/ followed by the torrent's own paths.
        self.web_root = os.path.join(run, "web")
        os.makedirs(os.path.join(self.web_root, PROJECT), exist_ok=True)
        for v in self.infos:
            link = os.path.join(self.web_root, PROJECT, v)
            if not os.path.islink(link):
                os.symlink(os.path.join(game, "v" + v), link)
        self.up = {"tracker": "--no-tracker" not in args, "webseed": "--no-web-seed" not in args,
                   "peer": "--no-peer" not in args}
        self.paused = False

    def start(self):
        if self.up["tracker"]:
            self.start_tracker()
        if self.up["webseed"]:
            self.start_web()
        self.start_peer()

    def start_tracker(self):
        self.tracker = start_tracker(self.run, self.tracker_port, [str(i.info_hash()) for i in self.infos.values()])
        wait_listening(self.tracker_port, self.tracker, "opentracker")

    def start_web(self):
        self.web = start_web_seed(self.run, self.web_port, self.web_root, self.rate)
        wait_listening(self.web_port, self.web, "nginx")

    def start_peer(self):
        settings = lt.high_performance_seed()
        # Every peer here has the address 127.0.0.1: one connection per address would admit only one of them.
        settings.update({"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
                         "enable_upnp": False, "enable_natpmp": False, "allow_multiple_connections_per_ip": True,
                         "announce_to_all_trackers": True})
        settings["upload_rate_limit"] = self.rate
        self.session = lt.session(settings)
        # Loopback peers are in the local class, which rate limits skip: every address joins the global one, so that
        # a rate set later holds too.
        rule = lt.ip_filter()
        rule.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
        self.session.set_peer_class_filter(rule)
        for v, info in self.infos.items():
            self.handles[v] = self.session.add_torrent({"ti": info, "save_path": os.path.join(self.game, "v" + v),
                                                       "flags": lt.torrent_flags.seed_mode})
        # Ready once seeding, so that no peer comes before the torrents do. Polled: python3-libtorrent's
        # wait_for_alert reads the alert it returns after the network thread may have moved it, a crash under load.
        until = time.monotonic() + 20
        while any(h.status().state != lt.torrent_status.seeding for h in self.handles.values()):
            if time.monotonic() > until:
                raise RuntimeError("demoSwarm: the seed does not start")
            time.sleep(0.05)
            self.session.pop_alerts()
        if not self.up["peer"]:
            self.session.pause()

    def control(self, part, state):
        """Takes a part down or up; an error text, or None."""
        with self.lock:
            try:
                if part == "tracker":
                    if state == "down" and self.tracker:
                        stop_process(self.tracker)
                        self.tracker = None
                    elif state == "up" and not self.tracker:
                        self.start_tracker()
                        # The seed announces again, so that the tracker knows it at once.
                        for h in self.handles.values():
                            h.force_reannounce()
                elif part == "webseed":
                    if state == "down" and self.web:
                        self.stop_web()
                        self.web = None
                    elif state == "up" and not self.web:
                        self.start_web()
                elif part == "peer":
                    if state == "down":
                        self.session.pause()
                    else:
                        self.session.resume()
                        for h in self.handles.values():
                            h.force_reannounce()
                else:
                    return "unknown part"
            except RuntimeError as failure:
                return str(failure)
            self.up[part] = state == "up"
        return None

    def pace(self, rate, paused):
        """The seeds' rate (bytes a second, 0: no limit) and pause, each unchanged when None; an error text, or None.
        A paused peer sends a byte a second at most and the running web seed's workers are stopped (one started
        later is not): both keep their connections. A new web seed rate holds for the connections made after it (nginx reloads its configuration;
        the running responses end at the old rate)."""
        with self.lock:
            if rate is not None and rate != self.rate:
                self.rate = rate
                write_web_seed_conf(self.run, self.web_port, self.web_root, rate)
                if self.web and not self.paused:
                    self.web.send_signal(signal.SIGHUP)
            if paused is not None and paused != self.paused:
                self.paused = paused
                if self.web:
                    for worker in children(self.web.pid):
                        os.kill(worker, signal.SIGSTOP if paused else signal.SIGCONT)
                    if not paused:
                        self.web.send_signal(signal.SIGHUP)  # a rate set while paused
            self.session.apply_settings({"upload_rate_limit": 1 if self.paused else self.rate})
        return None

    def stats(self):
        sent, requests = web_seed_counts(self.run)
        return {"peerUpload": {v: h.status().total_payload_upload for v, h in self.handles.items()},
                "webSeedBytes": sent, "webSeedRequests": requests, "up": dict(self.up)}

    def stop_web(self):
        for worker in children(self.web.pid):
            os.kill(worker, signal.SIGCONT)  # a stopped worker would not see its end
        stop_process(self.web)

    def stop(self):
        if self.web:
            self.stop_web()
        if self.tracker:
            stop_process(self.tracker)


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    argv = sys.argv[1:]
    key, rate = None, 0
    if "--sign-key" in argv:
        at = argv.index("--sign-key")
        key = os.path.abspath(argv[at + 1])
        del argv[at:at + 2]
    if "--rate" in argv:
        at = argv.index("--rate")
        rate = int(argv[at + 1])
        del argv[at:at + 2]
    args = [a for a in argv if not a.startswith("--")]
    if len(args) != 2:
        sys.exit(__doc__)
    game, run = (os.path.abspath(a) for a in args)
    os.makedirs(run, exist_ok=True)
    swarm = None

    def stop(*_, status=0):
        if swarm:
            swarm.stop()
        os._exit(status)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        swarm = Swarm(game, run, key, rate, argv)
        swarm.start()
        services = demoServices.DemoServices(PROJECT, swarm.manifests, [swarm.announce],
                                             "http://127.0.0.1:%d/" % swarm.web_port, swarm.control, swarm.stats,
                                             swarm.pace)
        ready = {"manifests": {"v" + v: p for v, p in swarm.paths.items()}, "tracker": swarm.tracker_port,
                 "webSeedPort": swarm.web_port, "peer": swarm.session.listen_port(), "services": services.port,
                 "webSeeds": {"v" + v: "http://127.0.0.1:%d/%s/%s/" % (swarm.web_port, PROJECT, v)
                              for v in swarm.infos}}
        print("READY " + json.dumps(ready, sort_keys=True), flush=True)
        piped = stat.S_ISFIFO(os.fstat(sys.stdin.fileno()).st_mode)
        while True:
            swarm.session.pop_alerts()
            if not piped:
                time.sleep(0.1)
            elif select.select([sys.stdin], [], [], 0.1)[0] and not os.read(sys.stdin.fileno(), 4096):
                break
    except (SystemExit, Exception) as failure:
        # A part that did not start: its message, then everything else stopped.
        print(failure.code if isinstance(failure, SystemExit) else failure, file=sys.stderr, flush=True)
        stop(status=1)
    stop()


if __name__ == "__main__":
    main()
