#!/usr/bin/python3
# The launcher's main job on its 1 GiB demo game, whole processes on one loopback world (tracker, seed, web seed,
# services: the demo's demoSwarm.py) and one Xvfb, the launcher driven through its UI control socket:
# - install (click to the done message) against aria2c and python3-libtorrent with defaults (whole processes),
#   each given the world's seed and web seed; goals: at least 1.5x the faster one's speed, at least 400 MiB/s;
# - full piece check (Repair in a fresh launcher, the log's "Files checked for" seconds) against sha1sum with
#   xargs -P$(nproc), and under taskset on 1, 2, 4 and 8 cores; goals: at least 1.0x sha1sum, linear in cores;
# - update from version 1 to 2 against a fresh install of version 2; goal: at most 0.3x its time;
# - the launcher's CPU idling with the page open, from /proc/PID/stat over 10 s; goal: at most 1 % of one core.
# ROUNDS rounds, each peer in turn; medians. The game comes from the page cache (read once before). Everything runs in
# a network namespace of its own with only loopback up (testing/inNetns.sh).
import json, os, re, shutil, signal, socket, statistics, subprocess, sys, time, urllib.request

import libtorrent as lt

SKYDECK_DIR = "@DEMO_BENCH_SKYDECK_DIR@"
DEMO_KEY = "@DEMO_BENCH_KEY@"
DEMO_DIR = "@DEMO_BENCH_DEMO_DIR@"
CACHE = "@DEMO_BENCH_CACHE@"
IN_NETNS = "@DEMO_BENCH_IN_NETNS@"
PYTHON = "/usr/bin/python3"
ROUNDS = 3
ACTION_SECONDS = 180  # the longest an action may take before it counts as hung
IDLE_SECONDS = 10
MIB = 1 << 20

# python3-libtorrent with its default settings (only discovery off, loopback only): the torrent argv[1] into argv[2],
# the world's seed argv[3] as a peer besides the tracker and the torrent's web seed.
LT_CLIENT = r"""import libtorrent as lt, sys, time
ses = lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
                  'enable_upnp': False, 'enable_natpmp': False})
h = ses.add_torrent({'ti': lt.torrent_info(sys.argv[1]), 'save_path': sys.argv[2]})
h.connect_peer(('127.0.0.1', int(sys.argv[3])))
until = time.monotonic() + %d
while not h.status().is_seeding:
    if time.monotonic() > until:
        sys.exit('not finished')
    ses.wait_for_alert(100)
    ses.pop_alerts()
""" % ACTION_SECONDS


class Failure(Exception):
    pass


started = []  # every process group this run started, stopped on every path


def start(argv, out, **kw):
    """A child in a process group of its own, its output into the file `out`."""
    with open(out, "ab") as log:
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, start_new_session=True, **kw)
    started.append(proc)
    return proc


def stop(proc):
    """SIGTERM to the child's group, SIGKILL after 5 s; reaped."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)  # whatever is left of the group
    except ProcessLookupError:
        pass
    proc.wait()
    if proc in started:
        started.remove(proc)


def timed(argv, out, **kw):
    """Seconds of a whole process run to its end; Failure when it fails."""
    t0 = time.monotonic()
    proc = start(argv, out, **kw)
    try:
        rc = proc.wait(ACTION_SECONDS)
    except subprocess.TimeoutExpired:
        rc = "a timeout"
    seconds = time.monotonic() - t0
    stop(proc)
    if rc != 0:
        raise Failure("%s ended with %s: %s" % (argv[0], rc, tail(out)))
    return seconds


def tail(path, lines=8):
    try:
        with open(path, errors="replace") as f:
            return " | ".join(f.read().splitlines()[-lines:])
    except OSError:
        return "(no output)"


def until(what, ready, seconds, pause=0.01):
    """Polls ready() until it returns something true, at most `seconds`; its value, or Failure."""
    deadline = time.monotonic() + seconds
    while True:
        value = ready()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("%s: not within %d s" % (what, seconds))
        time.sleep(pause)


def start_display(work):
    """An Xvfb on a display number of its own; the process and its DISPLAY. It listens on its abstract socket alone,
    which belongs to this program's network namespace: with -displayfd it takes no lock file, and a socket file
    /tmp/.X11-unix/X<n> would replace that of another namespace's display of the same number."""
    r, w = os.pipe()
    proc = start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-nolisten", "unix",
                  "-noreset"],
                 os.path.join(work, "xvfb.log"), pass_fds=[w])
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        raise Failure("Xvfb did not start: " + tail(os.path.join(work, "xvfb.log")))
    return proc, ":" + number


class World:
    """demoSwarm.py on 127.0.0.1: READY's ports, and the services' control paths."""

    def __init__(self, game, work):
        self.out = os.path.join(work, "world.log")
        self.proc = start([PYTHON, os.path.join(DEMO_DIR, "swarm", "demoSwarm.py"), game, os.path.join(work, "world"),
                           "--sign-key", DEMO_KEY], self.out, stdin=subprocess.PIPE)
        ready = until("the world's READY line", lambda: re.search(r"^READY (.*)$", tail(self.out, 50), re.M) or
                      self.proc.poll() is not None, 60, 0.05)
        if ready is True:
            raise Failure("the world did not start: " + tail(self.out))
        self.ready = json.loads(ready.group(1))
        self.services = "http://127.0.0.1:%d" % self.ready["services"]

    def get(self, path):
        with urllib.request.urlopen(self.services + path, timeout=10) as r:
            return r.read()

    def fetched(self):
        """Bytes the seed and the web seed have sent so far."""
        s = json.loads(self.get("/__demo/stats"))
        return sum(s["peerUpload"].values()) + s["webSeedBytes"]


class Launcher:
    """The launcher of SKYDECK_DIR on the demo page, on `cores` CPUs (all when None), its home on a tmpfs of its own
    (as root), driven through the UI engine's control socket."""
    count = 0

    def __init__(self, work, world, display, game, cores=None):
        Launcher.count += 1
        self.sock = os.path.join(work, "ui%d.sock" % Launcher.count)
        self.out = os.path.join(work, "launcher%d.log" % Launcher.count)
        argv = [os.path.join(SKYDECK_DIR, "korvo-launcher"), "-copy_log_to_stdout", "-log_dir",
                os.path.join(work, "logs"), "-demo_services", world.services, "-demo_game", game]
        if os.geteuid() == 0:
            argv = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                    'mount -t tmpfs tmpfs "$0" && exec "$@"', os.path.expanduser("~")] + argv
        if cores:
            argv = ["taskset", "-c", ",".join(map(str, cores))] + argv
        # Its desktop entry, file records, state and cache go to the run's folder, never to the user's own.
        xdg = {variable: os.path.join(work, "xdg%d" % Launcher.count, name) for variable, name in
               (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_STATE_HOME", "state"),
                ("XDG_CACHE_HOME", "cache"))}
        for folder in xdg.values():
            os.makedirs(folder, exist_ok=True)
        env = dict(os.environ, DISPLAY=display, UISTAND_CONTROL=self.sock, **xdg)
        self.proc = start(argv, self.out, env=env, cwd=SKYDECK_DIR)
        try:
            # The script's start() leaves "Starting"; an action it resumes (one a stopped launcher left) ends first.
            until("the page", lambda: self.poll_dead() or self.page()[0] not in ("", "Starting"), 60, 0.05)
            if self.page()[1].endswith("..."):
                until("the resumed action", lambda: self.poll_dead() or self.end_message(""), ACTION_SECONDS)
        except BaseException:
            stop(self.proc)
            raise

    def poll_dead(self):
        if self.proc.poll() is not None:
            raise Failure("the launcher exited with %d: %s" % (self.proc.returncode, tail(self.out)))
        return False

    def control(self, command):
        """One command's answer; "" while the socket is not there yet."""
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(30)
                s.connect(self.sock)
                s.sendall((command + "\n").encode())
                answer = b""
                while not re.search(rb"(^|\n)(ok|error)[^\n]*\n$", answer):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
                return answer.decode(errors="replace")
        except (FileNotFoundError, ConnectionRefusedError):
            return ""

    def page(self):
        """The texts of #state and #message."""
        dump = self.control("dump #page")
        texts = [re.search(r'#%s text="([^"]*)"' % i, dump) for i in ("state", "message")]
        return tuple(t.group(1) if t else "" for t in texts)

    def run(self, button, done, seconds=ACTION_SECONDS):
        """Clicks the button once it is enabled and waits for the action's end, a new message that is not a running
        one ("...ing the game..."): the seconds from the click to it. Any end message but one starting with `done`,
        an exit or the time limit (`seconds`) is a Failure."""
        before = self.page()[1]
        self.click(button)
        t0 = time.monotonic()
        message = until("the end of " + button, lambda: self.poll_dead() or self.end_message(before), seconds)
        seconds = time.monotonic() - t0
        if not message.startswith(done):
            raise Failure("%s: %s (%s)" % (button, message, tail(self.out, 4)))
        return seconds

    def click(self, element):
        """Clicks #element once it is enabled (30 s at most); any other refusal is a Failure."""
        def clicked():
            answer = self.poll_dead() or self.control("click #" + element)
            if answer.startswith("error") and "disabled" not in answer:
                raise Failure("click #%s: %s" % (element, answer.strip()))
            return answer == "ok\n"
        until("#%s enabled" % element, clicked, 30, 0.05)

    def end_message(self, before):
        message = self.page()[1]
        return message if message and message != before and not message.endswith("...") else None

    def cpu_seconds(self):
        fields = open("/proc/%d/stat" % self.proc.pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        stop(self.proc)


def check_seconds(launcher):
    """The full piece check's seconds from the launcher's log, of a check of every file."""
    log = open(launcher.out, errors="replace").read()
    checking = re.findall(r"Checking (\d+) of (\d+) files", log)
    seconds = re.findall(r"Files checked for (\d+\.\d+) seconds", log)
    if not checking or checking[0][0] != checking[0][1] or not seconds:
        raise Failure("no full piece check in the log: %s" % (checking or "no 'Checking ... files' line"))
    return float(seconds[0])


def game_files(torrent, folder, strip):
    """The torrent's files below folder (its own top folder left out when strip) and their sizes."""
    fs = lt.torrent_info(torrent).files()
    real = [i for i in range(fs.num_files()) if not fs.file_flags(i) & fs.flag_pad_file]
    paths = [fs.file_path(i).split("/", 1)[1] if strip else fs.file_path(i) for i in real]
    return [(os.path.join(folder, p), fs.file_size(i)) for p, i in zip(paths, real)]


def installed(torrent, folder, strip):
    """Failure unless every file of the torrent is in the folder with its size."""
    for path, size in game_files(torrent, folder, strip):
        if not os.path.exists(path) or os.path.getsize(path) != size:
            raise Failure("%s is missing or has another size" % path)


def new_bytes(old, new):
    """Bytes of the new manifest's files whose SHA-1 the old one has under no path."""
    files = lambda path: lt.bdecode(open(path, "rb").read())[b"info"][b"files"]
    known = {f.get(b"sha1") for f in files(old)}
    return sum(f[b"length"] for f in files(new) if f.get(b"sha1") not in known)


def sha1sum_seconds(files, cores, work):
    """sha1sum over the files, one file per process, as many at once as cores."""
    listing = os.path.join(work, "files.list")
    with open(listing, "w") as f:
        f.write("".join(path + "\0" for path, _ in files))
    with open(listing) as f:
        return timed(["taskset", "-c", ",".join(map(str, cores)), "xargs", "-0", "-n", "1", "-P", str(len(cores)),
                      "sha1sum"], os.path.join(work, "sha1sum.log"), stdin=f)


def refresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def median(values):
    return statistics.median(values) if values else 0


def main(work):
    made = subprocess.run([PYTHON, os.path.join(DEMO_DIR, "swarm", "demoGame.py"), CACHE, "--size-mib", "1024",
                           "--files", "300"], capture_output=True, text=True, timeout=1800)
    if made.returncode != 0:
        raise Failure("the demo game was not made: " + made.stderr)
    game = made.stdout.strip()
    subprocess.run("find %s/v1 %s/v2 -type f -exec cat {} + > /dev/null" % (game, game), shell=True, check=True)
    cpus = sorted(os.sched_getaffinity(0))
    print("demo_bench: %d cores (nproc), the 1 GiB demo game of 300 files in %s" % (len(cpus), game), flush=True)
    xvfb, display = start_display(work)
    world = World(game, work)
    v1 = os.path.join(work, "world", "v1.zep")
    # The peers' torrent: version 1's manifest with the web seed as its url-list.
    torrent = os.path.join(work, "v1-webseed.torrent")
    entry = lt.bdecode(open(v1, "rb").read())
    entry[b"url-list"] = [world.ready["webSeeds"]["v1"].encode()]
    open(torrent, "wb").write(lt.bencode(entry))
    peer_dir, game_dir = os.path.join(work, "peer"), os.path.join(work, "game")
    files = game_files(v1, game_dir, True)
    size = sum(s for _, s in files)
    counts = [n for n in (1, 2, 4, 8) if n <= len(cpus)]
    t = {k: [] for k in ["ours", "aria2c", "libtorrent", "check", "sha1sum", "update", "fresh2", "idle"] +
         ["check%d" % n for n in counts] + ["sha1sum%d" % n for n in counts]}
    fetched = []

    def action(button, done):
        """A fresh launcher's action to its end: its seconds."""
        with Launcher(work, world, display, game_dir) as launcher:
            return launcher.run(button, done)

    for r in range(1, ROUNDS + 1):
        world.get("/__demo/publish?version=1")
        refresh(game_dir)
        subprocess.run(["sync"])
        with Step(t, "ours", r, "install, launcher") as step:
            seconds = action("install", "Installed version 1")
            installed(v1, game_dir, True)
            step.add(seconds)
        for name in ("aria2c", "libtorrent"):
            refresh(peer_dir)
            subprocess.run(["sync"])
            with Step(t, name, r, "install, " + name) as step:
                out = os.path.join(work, name + ".log")
                if name == "aria2c":
                    seconds = timed(["aria2c", "--seed-time=0", "--dir=" + peer_dir, "--enable-dht=false",
                                     "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                                     "--file-allocation=none", "--console-log-level=error", "--summary-interval=0",
                                     torrent], out)
                else:
                    seconds = timed([PYTHON, "-c", LT_CLIENT, torrent, peer_dir, str(world.ready["peer"])], out)
                installed(v1, peer_dir, False)
                step.add(seconds)
            shutil.rmtree(peer_dir, ignore_errors=True)
        if not os.path.exists(os.path.join(game_dir, "demo.zep")):
            continue  # no installed game this round
        subprocess.run(["sync"])
        sha1sum_seconds(files, cpus, work)  # read once: from the page cache from here on
        for cores in [None] + counts:
            suffix, label = ("%d" % cores, "%d core%s" % (cores, "s" * (cores > 1))) if cores else ("", "all cores")
            with Step(t, "check" + suffix, r, "check, launcher on " + label) as step, \
                    Launcher(work, world, display, game_dir, cpus[:cores] if cores else None) as launcher:
                # The check's seconds count even when the repair fails to end: that failure is printed after them.
                try:
                    launcher.run("repair", "Repaired version 1", 30)  # nothing to fetch: the check alone
                    ended = None
                except Failure as failure:
                    ended = failure
                step.add(check_seconds(launcher))
                if ended:
                    raise ended
            with Step(t, "sha1sum" + suffix, r, "check, sha1sum on " + label) as step:
                step.add(sha1sum_seconds(files, cpus[:cores] if cores else cpus, work))
        with Step(t, "update", r, "update 1 to 2, launcher") as step, \
                Launcher(work, world, display, game_dir) as launcher:
            # Version 2 published through the page's link, which asks the services for the new version at once.
            launcher.click("publish")
            until("the publish", lambda: launcher.page()[1] == "The services publish version 2.", 30)
            before = world.fetched()
            step.add(launcher.run("update", "Updated to version 2"))
            fetched.append(world.fetched() - before)
        refresh(game_dir)
        subprocess.run(["sync"])
        with Step(t, "fresh2", r, "fresh install of 2, launcher") as step:
            step.add(action("install", "Installed version 2"))
        with Step(t, "idle", r, "idle CPU %, launcher") as step, Launcher(work, world, display, game_dir) as launcher:
            time.sleep(3)  # the start's own work settles (a measured interval, not a synchronisation)
            c0, t0 = launcher.cpu_seconds(), time.monotonic()
            time.sleep(IDLE_SECONDS)
            step.add(100 * (launcher.cpu_seconds() - c0) / (time.monotonic() - t0))
    stop(world.proc)
    stop(xvfb)
    report(t, size, counts, (median(fetched), new_bytes(v1, os.path.join(work, "world", "v2.zep"))), len(cpus))
    return Step.failures


class Step:
    """One measurement of figures[key], printed as it comes; its Failure is printed and counted, the run goes on."""
    failures = 0

    def __init__(self, figures, key, round_, name):
        self.values, self.name = figures[key], "round %d, %s" % (round_, name)

    def add(self, value):
        self.values.append(value)
        print("  %s: %.3f" % (self.name, value), flush=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, _):
        if kind is Failure:
            print("  %s: FAILED: %s" % (self.name, value), flush=True)
            Step.failures += 1
            return True
        return False


def report(t, size, counts, fetched, ncpu):
    mib = size / MIB
    m = {k: median(v) for k, v in t.items()}
    rate = lambda s: mib / s if s else 0
    print("demo_bench: %d cores; medians of %d rounds (the runs: %s)" %
          (ncpu, ROUNDS, ", ".join("%s %s" % (k, "/".join("%.3f" % x for x in v)) for k, v in t.items() if v)))
    print("install %.0f MiB over loopback, click to done (peers: whole processes):" % mib)
    for k, label in (("ours", "launcher"), ("aria2c", "aria2c"), ("libtorrent", "python3-libtorrent")):
        print("  %-20s %8.3f s  %7.1f MiB/s  (%d runs)" % (label, m[k], rate(m[k]), len(t[k])))
    faster = min([m[k] for k in ("aria2c", "libtorrent") if m[k]] or [0])
    if m["ours"] and faster:
        print("  launcher %.1f MiB/s (goal >= 400), %.2fx the faster peer's speed (goal >= 1.5x)" %
              (rate(m["ours"]), faster / m["ours"]))
    print("full piece check (the launcher's log) against sha1sum, xargs -n 1 -P cores:")
    for n in [None] + counts:
        c, s = m["check%d" % n if n else "check"], m["sha1sum%d" % n if n else "sha1sum"]
        print("  %-9s launcher %7.3f s %7.1f MiB/s   sha1sum %7.3f s %7.1f MiB/s   %.2fx" %
              ("%d core%s" % (n or ncpu, "s" if n != 1 else ""), c, rate(c), s, rate(s), s / c if c else 0))
    if m["check"] and m["sha1sum"]:
        print("  on all %d cores: %.2fx sha1sum's speed (goal >= 1.0x)" % (ncpu, m["sha1sum"] / m["check"]))
    if m.get("check1"):
        print("  launcher's speed-up over 1 core (goal: linear, the core count) on cores " + ", ".join(
            "%d: %.2fx (%.0f %%)" % (n, m["check1"] / m["check%d" % n], 100 * m["check1"] / m["check%d" % n] / n)
            for n in counts[1:] if m["check%d" % n]))
    if m.get("sha1sum1"):
        up = lambda n: m["sha1sum1"] / m["sha1sum%d" % n]
        print("  sha1sum's speed-up over 1 core, the same files (the machine's ceiling) on cores " + ", ".join(
            "%d: %.2fx (%.0f %%)" % (n, up(n), 100 * up(n) / n) for n in counts[1:] if m["sha1sum%d" % n]))
    if m["update"] and m["fresh2"]:
        print("update 1 to 2: %.3f s, fresh install of 2: %.3f s: %.2fx (goal <= 0.3x); the update fetched %.1f MiB,"
              " version 2 has %.1f MiB of content version 1 lacks" %
              (m["update"], m["fresh2"], m["update"] / m["fresh2"], fetched[0] / MIB, fetched[1] / MIB))
    if t["idle"]:
        print("idle with the page open: %.2f %% of one core over %d s (goal <= 1 %%)" % (m["idle"], IDLE_SECONDS))


def stop_all(*_):
    raise KeyboardInterrupt


if __name__ == "__main__":
    # Again through the wrapper, which keeps the process id and names it in KOR_NETNS_PID, unless this is that run;
    # where the kernel refuses the namespace the wrapper says so and ends with status 77.
    if os.environ.get("KOR_NETNS_PID") != str(os.getpid()):
        os.execv(IN_NETNS, [IN_NETNS, PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
    for need in ("aria2c", "opentracker", "nginx", "Xvfb", "taskset", "sha1sum"):
        if not shutil.which(need):
            sys.exit("demo_bench: %s is needed" % need)
    if not os.path.exists(os.path.join(SKYDECK_DIR, "launcherr.dat")):
        sys.exit("demo_bench: build the target demo_bench_parts first (the launcher folder %s)" % SKYDECK_DIR)
    signal.signal(signal.SIGTERM, stop_all)
    folder = os.path.join(os.path.dirname(CACHE), "demo_bench_work")
    refresh(folder)
    status = 0
    try:
        if main(folder):
            print("demo_bench: FAILED: %d measurements failed, above" % Step.failures, flush=True)
            status = 1
    except Failure as failure:
        print("demo_bench: FAILED: %s" % failure, flush=True)
        status = 1
    except KeyboardInterrupt:
        print("demo_bench: interrupted", flush=True)
        status = 130
    finally:
        for proc in list(reversed(started)):
            stop(proc)
        # The logs stay for a look at a failure; the games go.
        for name in ("game", "peer"):
            shutil.rmtree(os.path.join(folder, name), ignore_errors=True)
    sys.exit(status)
