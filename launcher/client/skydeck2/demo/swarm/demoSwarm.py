#!/usr/bin/python3
"""Runs the demo game's swarm on 127.0.0.1: opentracker, one python3-libtorrent seed of both versions and an nginx
web seed that honours Range.

usage: demoSwarm.py GAME RUN [--no-tracker] [--no-web-seed] [--no-peer]

GAME is a folder demoGame.py made; RUN a folder for this run's files (logs, configurations, and the manifests
v1.zep and v2.zep with the tracker's announce URL). Once every part listens it prints one line
"READY {json}" with the ports, the manifests and the web seed's URL of each version, and serves until it gets SIGTERM
or SIGINT, or until its standard input closes when that is a pipe; then it stops all it started.
"""
import json
import os
import select
import signal
import socket
import stat
import subprocess
import sys
import time

import libtorrent as lt


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what):
    until = time.monotonic() + 20
    while time.monotonic() < until:
        if proc is not None and proc.poll() is not None:
            sys.exit("demoSwarm: %s exited with %d" % (what, proc.returncode))
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)  # a poll interval
    sys.exit("demoSwarm: %s does not listen on %d" % (what, port))


def start_tracker(run, port, hashes):
    # As root opentracker chroots into its folder: the whitelist is named relative to it and readable by all.
    root = os.path.join(run, "tracker")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "whitelist"), "w") as f:
        f.write("".join(h + "\n" for h in hashes))
    os.chmod(root, 0o755)
    os.chmod(os.path.join(root, "whitelist"), 0o644)
    log = open(os.path.join(run, "tracker.log"), "wb")
    return subprocess.Popen(["opentracker", "-i", "127.0.0.1", "-p", str(port), "-P", str(port), "-d", root,
                             "-w", "whitelist"], stdout=log, stderr=log, stdin=subprocess.DEVNULL)


def start_web_seed(run, port, root):
    temp = os.path.join(run, "nginx")
    os.makedirs(temp, exist_ok=True)
    conf = os.path.join(run, "nginx.conf")
    with open(conf, "w") as f:
        f.write("daemon off; user root; worker_processes 2; pid %s/nginx.pid; error_log %s/web-seed-error.log;\n"
                "events { worker_connections 256; }\n"
                "http { access_log %s/web-seed-access.log; client_body_temp_path %s; proxy_temp_path %s;\n"
                "  fastcgi_temp_path %s; uwsgi_temp_path %s; scgi_temp_path %s;\n"
                "  server { listen 127.0.0.1:%d; root %s; } }\n" % ((temp, run, run) + (temp,) * 5 + (port, root)))
    return subprocess.Popen(["nginx", "-p", temp, "-c", conf], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(run, "web-seed.log"), "wb"))


def with_announce(source, target, announce):
    with open(source, "rb") as f:
        entry = lt.bdecode(f.read())
    entry[b"announce"] = announce.encode()
    with open(target + ".tmp", "wb") as f:
        f.write(lt.bencode(entry))
    os.replace(target + ".tmp", target)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 2:
        sys.exit(__doc__)
    game, run = (os.path.abspath(a) for a in args)
    os.makedirs(run, exist_ok=True)
    children = []

    def stop(*_, status=0):
        for proc in children:
            if proc.poll() is None:
                proc.terminate()
        for proc in children:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
        os._exit(status)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        ready = {"manifests": {}, "webSeeds": {}}
        tracker_port = free_port()
        announce = "http://127.0.0.1:%d/announce" % tracker_port
        infos = {}
        for v in ("v1", "v2"):
            target = os.path.join(run, v + ".zep")
            with_announce(os.path.join(game, v + ".zep"), target, announce)
            infos[v] = lt.torrent_info(target)
            ready["manifests"][v] = target
        if "--no-tracker" not in sys.argv:
            children.append(start_tracker(run, tracker_port, [str(i.info_hash()) for i in infos.values()]))
            wait_listening(tracker_port, children[-1], "opentracker")
            ready["tracker"] = tracker_port
        if "--no-web-seed" not in sys.argv:
            port = free_port()
            children.append(start_web_seed(run, port, game))
            wait_listening(port, children[-1], "nginx")
            ready["webSeedPort"] = port
            # The web seed's URL of a version: its folder, under which the torrent folder "demo" lies.
            ready["webSeeds"] = {v: "http://127.0.0.1:%d/%s/" % (port, v) for v in infos}
        session = None
        if "--no-peer" not in sys.argv:
            settings = lt.high_performance_seed()
            # Every peer here has the address 127.0.0.1: one connection per address would admit only one of them.
            settings.update({"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
                             "enable_upnp": False, "enable_natpmp": False, "allow_multiple_connections_per_ip": True})
            session = lt.session(settings)
            handles = [session.add_torrent({"ti": info, "save_path": os.path.join(game, v),
                                            "flags": lt.torrent_flags.seed_mode}) for v, info in infos.items()]
            # Ready once seeding, so that no peer comes before the torrents do.
            until = time.monotonic() + 20
            while any(h.status().state != lt.torrent_status.seeding for h in handles):
                if time.monotonic() > until:
                    sys.exit("demoSwarm: the seed does not start")
                session.wait_for_alert(50)
                session.pop_alerts()
            ready["peer"] = session.listen_port()
        print("READY " + json.dumps(ready, sort_keys=True), flush=True)
        piped = stat.S_ISFIFO(os.fstat(sys.stdin.fileno()).st_mode)
        while True:
            if session:
                session.pop_alerts()
            if not piped:
                time.sleep(0.1)
            elif select.select([sys.stdin], [], [], 0.1)[0] and not os.read(sys.stdin.fileno(), 4096):
                break
    except (SystemExit, Exception) as failure:
        # A part that did not start: its message, then everything else stopped.
        print(failure.code if isinstance(failure, SystemExit) else repr(failure), file=sys.stderr, flush=True)
        stop(status=1)
    stop()


if __name__ == "__main__":
    main()
