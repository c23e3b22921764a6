#!/usr/bin/python3
# The launcher's main job on its 1 GiB demo game against the peers a user would run instead, whole processes in one
# loopback world (the demo's demoSwarm.py: tracker, seed, nginx web seed and services, plus seeding peers that are
# processes of their own) and one Xvfb, everything inside a network namespace with only loopback up
# (testing/inNetns.sh). Every comparison times the same span on both sides and prints which; clients take turns in a
# rotating order, five rounds (one with --quick), the machine's load printed beside each round; medians and spreads
# (least-most). Usage: demo_bench [--quick] [ROW...]; rows (all of them without names):
# - install: process start to every file complete (the launcher: its page's end message; aria2c: its
#   --on-bt-download-complete hook; python3-libtorrent, defaults and tuned: is_seeding; transmission-cli: its
#   finish script), each on the same torrent, tracker, seeds and web seed; every install then verified against the
#   manifest's SHA-1s, untimed; each source's share of the bytes. Goals: the launcher's median at least 1.3x the
#   fastest peer's speed, no launcher round slower than the slowest peer's median.
# - spread: twenty launcher installs alone (three with --quick); goal: the slowest below 1.5x the median.
# - rate: one seed and the web seed limited to RATE bytes a second together, no other seeds: CPU seconds
#   (user+system of the whole process, /proc at the moment the completion shows) per GiB installed; goal: the
#   launcher at most 0.7x the leanest peer. The limit is the loopback's own (a token bucket on its queue): the
#   world's --rate holds per connection of the web seed, which a client of many connections at once passes
#   (aria2c reached 123 MiB/s through a limit of 25 MiB/s).
# - stop: the downloader's release after each finished install of the launcher (the window closed; its log's
#   "zeload stopped in"); goal: at most 0.2 s.
# - check: the full piece check on N cores by taskset, whole processes from their start to every file checked: the
#   launcher (Repair clicked once enabled, to its end message), xargs -P N sha1sum and openssl sha1 (to their exit),
#   python3-libtorrent's force_recheck with N hashing threads (to the check's end); beside them the launcher's click
#   and libtorrent's call, each to the check's end. Goals: at N = 8 at least 1.5x openssl's speed, the speed-up from
#   1 to 8 cores at least 85 % of openssl's own.
# - update: from version 1 to 2 against a fresh install of version 2 (both click to end message); goal: at most 0.3x.
# - idle: the launcher's CPU with the page open, from /proc/PID/stat over IDLE_SECONDS; goal: below 1 % of a core.
# The game (made once, kept as a cache) and the installs go to the build folder, or to $DEMO_BENCH_SCRATCH when it
# names a folder (a tmpfs on a machine whose disk is short); the game is read from the page cache (read once before).
# Every wait, the bench's and its children's, has a limit that names what was waited for and fails the run. Every
# child runs in a process group of its own, stopped on every path out of the bench; one the bench leaves without
# stopping (killed itself) gets SIGTERM from the kernel.
import collections, concurrent.futures, ctypes, hashlib, json, os, re, select, shutil, signal, socket, statistics
import subprocess, sys, time, urllib.error, urllib.request

import libtorrent as lt

SKYDECK_DIR = "@DEMO_BENCH_SKYDECK_DIR@"
DEMO_KEY = "@DEMO_BENCH_KEY@"
DEMO_DIR = "@DEMO_BENCH_DEMO_DIR@"
CACHE = "@DEMO_BENCH_CACHE@"
IN_NETNS = "@DEMO_BENCH_IN_NETNS@"
PYTHON = "/usr/bin/python3"
ROWS = ("install", "spread", "stop", "check", "update", "idle", "rate")
SEEDS = 3  # seeding peers besides the world's own, each a process on an address of its own
# The seeds' addresses, on the loopback of the run's own namespace: the documentation range, which transmission-cli
# takes as peers (not 127.0.0.0/8, which it refuses) and which no route leads anywhere.
SEED_NET = "192.0.2"
RATE = 50 << 20  # the seed and the web seed together: a player's line
ACTION_SECONDS = 180  # the longest an action may take before it counts as hung
IDLE_SECONDS = 10
POLL = 0.005  # seconds between two looks at a run's completion signal
MIB, GIB = 1 << 20, 1 << 30
# How much a run measures: rounds of each comparison, installs of the spread row, the core counts of the check and the
# idle runs. The full run takes the goals' five rounds and twenty installs; --quick gives a first look in a few
# minutes, its goals judged on those few figures.
Plan = collections.namedtuple("Plan", "rounds spread cores idle_runs")
FULL = Plan(rounds=5, spread=20, cores=(1, 2, 4, 8), idle_runs=3)
QUICK = Plan(rounds=1, spread=3, cores=(1, 8), idle_runs=1)

# python3-libtorrent downloading the torrent argv[1] into argv[2] as a user runs it, with its default settings
# (argv[3] "defaults") or its high-performance ones with more disk and hashing threads and web seed connections
# ("tuned"); discovery off, loopback only. Prints "DONE" once every piece is checked and written (seeding, and the
# flush of its disk jobs answered: its pieces pass their checks before their writes are done).
LT_CLIENT = r"""import libtorrent as lt, sys, time
settings = lt.high_performance_seed() if sys.argv[3] == 'tuned' else {}
if sys.argv[3] == 'tuned':
    settings.update({'aio_threads': 16, 'hashing_threads': 8, 'max_web_seed_connections': 16})
settings.update({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
                 'enable_upnp': False, 'enable_natpmp': False})
ses = lt.session(settings)
h = ses.add_torrent({'ti': lt.torrent_info(sys.argv[1]), 'save_path': sys.argv[2]})
until = time.monotonic() + %d
def wait(what, done):
    while not done():
        if time.monotonic() > until:
            sys.exit('python3-libtorrent: %%s: not within %d s' %% what)
        ses.wait_for_alert(100)
flushed = []
def seeding():
    ses.pop_alerts()
    return h.status().is_seeding
wait('every piece', seeding)
h.flush_cache()
wait('the flush of the cache', lambda: flushed.extend(a for a in ses.pop_alerts()
                                                      if isinstance(a, lt.cache_flushed_alert)) or flushed)
print('DONE', flush=True)
""" % (ACTION_SECONDS, ACTION_SECONDS)

# python3-libtorrent's full check on argv[3] hashing threads: the torrent argv[1] in argv[2] added in seed mode, then
# force_recheck timed from the call to the end of the check. Prints "SECONDS s PIECES have of all". A check that has
# not begun 5 s after the call is taken as done already; one that does not end within the limit fails the child.
LT_RECHECK = r"""import libtorrent as lt, sys, time
n = int(sys.argv[3])
ses = lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
                  'enable_upnp': False, 'enable_natpmp': False, 'hashing_threads': n, 'aio_threads': n})
h = ses.add_torrent({'ti': lt.torrent_info(sys.argv[1]), 'save_path': sys.argv[2],
                     'flags': lt.torrent_flags.seed_mode})
def wait(done, seconds, pause):
    until = time.monotonic() + seconds
    while not done():
        if time.monotonic() > until:
            return False
        time.sleep(pause)
    return True
def need(what, done, pause):
    if not wait(done, %d, pause):
        sys.exit("python3-libtorrent's recheck: %%s: not within %d s (state %%s)" %% (what, h.status().state))
checking = (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data)
need('the torrent seeding in seed mode', lambda: h.status().state == lt.torrent_status.seeding, 0.01)
t0 = time.monotonic()
h.force_recheck()
wait(lambda: h.status().state in checking, 5, 0.001)
need('the end of the check', lambda: h.status().state not in checking, 0.001)
seconds = time.monotonic() - t0
st = h.status()
print('SECONDS %%.4f PIECES %%d %%d' %% (seconds, st.num_pieces, h.torrent_file().num_pieces()), flush=True)
""" % (ACTION_SECONDS, ACTION_SECONDS)

# A seeding peer of its own: python3-libtorrent listening on argv[1] (an address on the loopback), seeding each
# torrent argv[2k] from the folder argv[2k+1] and announcing itself to their tracker. Prints "PORT n" once it
# seeds, then a JSON list of the payload bytes it sent of each torrent for every line read; ends with its input.
SEED_PY = r"""import json, libtorrent as lt, sys, time
s = lt.high_performance_seed()
s.update({'listen_interfaces': sys.argv[1] + ':0', 'enable_dht': False, 'enable_lsd': False, 'enable_upnp': False,
          'enable_natpmp': False, 'allow_multiple_connections_per_ip': True, 'announce_to_all_trackers': True})
ses = lt.session(s)
handles = [ses.add_torrent({'ti': lt.torrent_info(t), 'save_path': p, 'flags': lt.torrent_flags.seed_mode})
           for t, p in zip(sys.argv[2::2], sys.argv[3::2])]
until = time.monotonic() + %d
while any(h.status().state != lt.torrent_status.seeding for h in handles):
    if time.monotonic() > until:
        sys.exit('the seed on %%s: not seeding within %d s' %% sys.argv[1])
    time.sleep(0.01)
print('PORT', ses.listen_port(), flush=True)
for _ in sys.stdin:
    ses.pop_alerts()
    print(json.dumps([h.status().total_payload_upload for h in handles]), flush=True)
""" % (ACTION_SECONDS, ACTION_SECONDS)


class Failure(Exception):
    pass


class NO_USAGE:
    ru_utime = ru_stime = 0.0


started = []  # every process group this run started, stopped on every path
unstopped = []  # the groups that outlived their SIGKILL: the run fails
STOP_SECONDS = 5  # from SIGTERM to SIGKILL
REAP_SECONDS = 30  # from SIGKILL to the exit, which only a process stuck in the kernel exceeds
LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def ends_with_parent(parent):
    """The children's first step: the kernel sends SIGTERM once the bench is gone, so that a bench killed itself
    leaves nothing running (each child's own group is out of reach of a signal to the bench's). A bench already
    gone before that is seen here."""
    def setup():
        LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
        if os.getppid() != parent:
            os._exit(1)
    return setup


# SIGTERM (and Ctrl-C) end the run through KeyboardInterrupt, held back while a child is started and not yet listed.
interrupt = {"held": 0, "pending": False}


def stop_all(*_):
    if interrupt["held"]:
        interrupt["pending"] = True
        return
    raise KeyboardInterrupt


def spawn(argv, **kw):
    """A child in a session and process group of its own, listed in `started` before any interrupt is taken."""
    interrupt["held"] += 1
    try:
        proc = subprocess.Popen(argv, start_new_session=True, preexec_fn=ends_with_parent(os.getpid()), **kw)
        started.append(proc)
    finally:
        interrupt["held"] -= 1
    if interrupt["pending"] and not interrupt["held"]:
        interrupt["pending"] = False
        raise KeyboardInterrupt
    return proc


def start(argv, out, **kw):
    """A child of its own group (spawn), its output into the file `out` (emptied first)."""
    with open(out, "wb") as log:
        return spawn(argv, stdout=log, stderr=subprocess.STDOUT, **kw)


def stop(proc):
    """SIGTERM to the child's group, SIGKILL after STOP_SECONDS; reaped (REAP_SECONDS at most, else it is named
    and the run fails)."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(STOP_SECONDS)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)  # whatever is left of the group
    except ProcessLookupError:
        pass
    try:
        proc.wait(REAP_SECONDS)
    except subprocess.TimeoutExpired:
        print("demo_bench: %s (process group %d) did not end within %d s of SIGKILL" % (proc.args[0], proc.pid,
                                                                                       REAP_SECONDS), flush=True)
        unstopped.append(proc)
    if proc in started:
        started.remove(proc)


def run(argv, what, seconds, **kw):
    """A short child run to its end (at most `seconds`, else Failure naming `what`); its CompletedProcess."""
    try:
        return subprocess.run(argv, timeout=seconds, preexec_fn=ends_with_parent(os.getpid()), **kw)
    except subprocess.TimeoutExpired:
        raise Failure("%s: not done within %d s" % (what, seconds))


def read_line(stream, what, seconds):
    """The next line of a child's pipe, at most `seconds` (else Failure naming `what`); "" at its end."""
    if not select.select([stream], [], [], seconds)[0]:
        raise Failure("%s: no line within %d s" % (what, seconds))
    return stream.readline()


def reaped(proc):
    """The rusage of the child once it has exited (reaped now, its exit code kept), else None; zero times for one
    that Popen reaped."""
    if proc.returncode is not None:
        return getattr(proc, "rusage", NO_USAGE)
    pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
    if pid == 0:
        return None
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.rusage = usage
    return usage


def cpu_seconds(pid):
    """User and system seconds of the live process `pid`, all its threads and its reaped children."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")


class Span:
    """A run measured from `t0` (a time.monotonic value) to the first look at which done() holds: its seconds and
    the process's CPU seconds at that moment. An exit before that is a Failure, unless the exit itself is the end
    (`exit_ends`: status 0)."""

    def __init__(self, proc, t0, done, what, out, exit_ends=False, limit=ACTION_SECONDS):
        while True:
            usage = reaped(proc)
            if usage is not None:
                if done() or (exit_ends and proc.returncode == 0):
                    self.seconds, self.cpu = time.monotonic() - t0, usage.ru_utime + usage.ru_stime
                    return
                raise Failure("%s ended with %s: %s" % (what, proc.returncode, tail(out)))
            if done():
                self.seconds, self.cpu = time.monotonic() - t0, cpu_seconds(proc.pid)
                return
            if time.monotonic() - t0 > limit:
                raise Failure("%s: not done within %d s: %s" % (what, limit, tail(out)))
            time.sleep(POLL)


def timed(argv, out, **kw):
    """Seconds of a whole process run from its start to its exit; Failure when it fails."""
    t0 = time.monotonic()
    proc = start(argv, out, **kw)
    try:
        return Span(proc, t0, lambda: False, argv[0], out, exit_ends=True).seconds
    finally:
        stop(proc)


def tail(path, lines=8):
    try:
        with open(path, errors="replace") as f:
            return " | ".join(f.read().splitlines()[-lines:])
    except OSError:
        return "(no output)"


class Lines:
    """The lines a child writes to the file `path`, read as they come."""

    def __init__(self, path):
        self.path, self.at, self.rest, self.seen = path, 0, "", []

    def more(self):
        try:
            with open(self.path, errors="replace") as f:
                f.seek(self.at)
                chunk = f.read()
                self.at = f.tell()
        except FileNotFoundError:
            return []
        text = self.rest + chunk
        lines = text.split("\n")
        self.rest = lines.pop()
        self.seen += lines
        return lines

    def find(self, pattern):
        """The first match of `pattern` in the lines so far, or None."""
        self.more()
        for line in self.seen:
            m = re.search(pattern, line)
            if m:
                return m
        return None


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


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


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
        number = read_line(f, "Xvfb's display number", 30).strip()
    if not number:
        raise Failure("Xvfb did not start: " + tail(os.path.join(work, "xvfb.log")))
    return proc, ":" + number


class Seed:
    """A seeding peer of its own process on the loopback address `address`, of both versions of the game."""

    def __init__(self, address, torrents, work):
        self.address = address
        with open(os.path.join(work, "seed-%s.log" % address), "ab") as log:
            self.proc = spawn([PYTHON, "-c", SEED_PY, address] + [x for pair in torrents for x in pair],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        # The seed's own limit ends it first: its reason is in its log.
        line = read_line(self.proc.stdout, "the seed on %s" % address, ACTION_SECONDS + 30).decode()
        if not line.startswith("PORT "):
            raise Failure("the seed on %s did not start: %s" % (address, tail(os.path.join(work, "seed-%s.log" %
                                                                                              address))))

    def sent(self):
        self.proc.stdin.write(b"\n")
        self.proc.stdin.flush()
        line = read_line(self.proc.stdout, "the upload count of the seed on %s" % self.address, 30)
        if not line:
            raise Failure("the seed on %s ended with %s" % (self.address, self.proc.poll()))
        return sum(json.loads(line))


class World:
    """demoSwarm.py on 127.0.0.1 (its seed paused when not `own_seed`) and `seeds` seeding peers on SEED_NET.2 and
    up: READY's ports, and the services' control paths."""

    def __init__(self, game, work, seeds, own_seed=True):
        self.out = os.path.join(work, "world.log")
        self.run = os.path.join(work, "world")
        shutil.rmtree(self.run, ignore_errors=True)
        argv = [PYTHON, os.path.join(DEMO_DIR, "swarm", "demoSwarm.py"), game, self.run, "--sign-key", DEMO_KEY]
        self.proc = start(argv + ([] if own_seed else ["--no-peer"]), self.out, stdin=subprocess.PIPE)
        lines = Lines(self.out)
        ready = until("the world's READY line", lambda: lines.find(r"^READY (.*)$") or self.proc.poll() is not None,
                      60, 0.05)
        if ready is True:
            raise Failure("the world did not start: " + tail(self.out))
        self.ready = json.loads(ready.group(1))
        self.services = "http://127.0.0.1:%d" % self.ready["services"]
        versions = [(self.ready["manifests"][v], os.path.join(game, v)) for v in ("v1", "v2")]
        self.seeds = []
        for i in range(seeds):
            address = "%s.%d" % (SEED_NET, 2 + i)
            if run(["ip", "address", "replace", address + "/32", "dev", "lo"], "ip address", 30).returncode != 0:
                raise Failure("the address %s could not be put on the loopback" % address)
            self.seeds.append(Seed(address, versions, work))

    def get(self, path):
        try:
            with urllib.request.urlopen(self.services + path, timeout=10) as r:
                return r.read()
        except (OSError, urllib.error.URLError) as e:
            raise Failure("the services' %s: %s (10 s at most)" % (path, e))

    def sent(self):
        """Bytes each source has sent so far: {source: bytes}."""
        s = json.loads(self.get("/__demo/stats"))
        sent = {"web seed": s["webSeedBytes"], "seed 127.0.0.1": sum(s["peerUpload"].values())}
        for seed in self.seeds:
            sent["seed " + seed.address] = seed.sent()
        return sent

    def close(self):
        for seed in self.seeds:
            stop(seed.proc)
        stop(self.proc)


def shares(before, after):
    """Each source's share of the bytes sent between two World.sent() readings, in %."""
    delta = {k: after[k] - before.get(k, 0) for k in after}
    total = sum(delta.values()) or 1
    return {k: 100.0 * v / total for k, v in delta.items()}


def shares_text(share):
    return ", ".join("%s %.0f %%" % (k, v) for k, v in sorted(share.items()))


class Launcher:
    """The launcher of SKYDECK_DIR on the demo page, on `cores` CPUs (all when None), its home on a tmpfs of its own
    (as root), driven through the UI engine's control socket; its start time is t0."""
    count = 0

    def __init__(self, work, world, display, game, cores=None):
        Launcher.count += 1
        self.sock = os.path.join(work, "ui%d.sock" % Launcher.count)
        self.out = os.path.join(work, "launcher%d.log" % Launcher.count)
        self.display = display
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
        self.lines = Lines(self.out)
        self.t0 = time.monotonic()
        self.proc = start(argv, self.out, env=env, cwd=SKYDECK_DIR)
        try:
            # The page's start ends in "init complete"; an action it resumes (one a stopped launcher left) ends first.
            until("the page", lambda: self.poll_dead() or self.lines.find(r"demo: init complete"), 60, POLL)
            if self.page()[1].endswith("..."):
                until("the resumed action", lambda: self.poll_dead() or self.lines.find(r"demo: \w+ ended"),
                      ACTION_SECONDS)
        except BaseException:
            stop(self.proc)
            raise

    def poll_dead(self):
        if self.proc.poll() is not None:
            raise Failure("the launcher exited with %d: %s" % (self.proc.returncode, tail(self.out)))
        return False

    def control(self, command):
        """One command's answer (30 s at most, else Failure); "" while the socket is not there yet."""
        deadline = time.monotonic() + 30
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(30)
                s.connect(self.sock)
                s.sendall((command + "\n").encode())
                answer = b""
                while not re.search(rb"(^|\n)(ok|error)[^\n]*\n$", answer):
                    s.settimeout(max(deadline - time.monotonic(), 0.001))
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
                return answer.decode(errors="replace")
        except (FileNotFoundError, ConnectionRefusedError):
            return ""
        except socket.timeout:
            raise Failure("the UI engine's control socket: no answer to %r within 30 s" % command)

    def page(self):
        """The texts of #state and #message."""
        dump = self.control("dump #page")
        texts = [re.search(r'#%s text="([^"]*)"' % i, dump) for i in ("state", "message")]
        return tuple(t.group(1) if t else "" for t in texts)

    def click(self, element):
        """Clicks #element once it is enabled (30 s at most); any other refusal is a Failure."""
        def clicked():
            answer = self.poll_dead() or self.control("click #" + element)
            if answer.startswith("error") and "disabled" not in answer:
                raise Failure("click #%s: %s" % (element, answer.strip()))
            return answer == "ok\n"
        until("#%s enabled" % element, clicked, 30, POLL)

    def ended(self, kind, done, t0, seconds=ACTION_SECONDS):
        """A Span from t0 to the page's end of the action `kind` (its log line "demo: KIND ended ..."); an end but
        "ok: " followed by `done`, an exit or the time limit is a Failure."""
        seen = len(self.lines.seen)
        pattern = r"demo: %s ended (\w+): (.*)$" % kind

        def end():
            self.lines.more()
            for line in self.lines.seen[seen:]:
                m = re.search(pattern, line)
                if m:
                    return m
            return None
        span = Span(self.proc, t0, end, "the launcher's " + kind, self.out, limit=seconds)
        outcome, message = end().groups()
        if outcome != "ok" or not message.startswith(done):
            raise Failure("%s: %s %s (%s)" % (kind, outcome, message, tail(self.out, 4)))
        return span

    def run(self, button, kind, done, seconds=ACTION_SECONDS):
        """Clicks the button and waits for the action's end: the Span from the click."""
        self.click(button)
        return self.ended(kind, done, time.monotonic(), seconds)

    def close(self):
        """Closes the window as a desktop does and waits for the exit (30 s at most): the downloader's release
        seconds from the log, or None when the log has none."""
        if close_window(self.display, self.proc.pid):
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                pass
        stop(self.proc)
        m = self.lines.find(r"zeload stopped in (\d+\.\d+) seconds")
        return float(m.group(1)) if m else None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        stop(self.proc)


def close_window(display, pid):
    """Sends WM_DELETE_WINDOW to the top-level windows of the process `pid` on the X display; whether it found one."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
    x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                     ctypes.c_int, ctypes.c_ulong] + [ctypes.c_void_p] * 5
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x.XOpenDisplay(display.encode())
    if not dpy:
        return False
    pid_atom = x.XInternAtom(dpy, b"_NET_WM_PID", 0)
    protocols, delete = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0), x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), \
        ctypes.c_uint()
    sent = False
    if x.XQueryTree(dpy, x.XDefaultRootWindow(dpy), ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                    ctypes.byref(count)):
        for i in range(count.value):
            kind, form, items, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
            data = ctypes.POINTER(ctypes.c_ulong)()
            if x.XGetWindowProperty(dpy, children[i], pid_atom, 0, 1, 0, 6, ctypes.byref(kind), ctypes.byref(form),
                                    ctypes.byref(items), ctypes.byref(after), ctypes.byref(data)) != 0:
                continue
            ours = bool(data) and items.value == 1 and data[0] == pid
            if data:
                x.XFree(data)
            if not ours:
                continue
            event = Event()
            event.xclient.type, event.xclient.window, event.xclient.message_type = 33, children[i], protocols
            event.xclient.format, event.xclient.l[0] = 32, delete
            x.XSendEvent(dpy, children[i], 0, 0, ctypes.byref(event))
            sent = True
        if children:
            x.XFree(children)
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)
    return sent


class Game:
    """A version's manifest: its files (the torrent's top folder left out where the launcher installs them) with
    their sizes and SHA-1s."""

    def __init__(self, manifest):
        self.manifest = manifest
        info = lt.bdecode(open(manifest, "rb").read())[b"info"]
        self.files = [(os.path.join(*[p.decode() for p in f[b"path"]]), f[b"length"], f.get(b"sha1"))
                      for f in info[b"files"] if b"p" not in f.get(b"attr", b"")]
        self.size = sum(size for _, size, _ in self.files)

    def paths(self, folder, strip):
        top = "" if strip else lt.torrent_info(self.manifest).name()
        return [(os.path.join(folder, top, path), size, sha1) for path, size, sha1 in self.files]

    def verify(self, folder, strip):
        """Failure unless every file is in the folder with its size and SHA-1."""
        def one(entry):
            path, size, sha1 = entry
            if not os.path.exists(path) or os.path.getsize(path) != size:
                return "%s is missing or has another size" % path
            h = hashlib.sha1()
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 22), b""):
                    h.update(block)
            return None if sha1 is None or h.digest() == sha1 else "%s has other bytes" % path
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for fault in pool.map(one, self.paths(folder, strip)):
                if fault:
                    raise Failure(fault)


def refresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    run(["sync"], "sync", 120)


def median(values):
    return statistics.median(values) if values else 0


def spread(values, form="%.3f"):
    return ("median " + form + " (" + form + "-" + form + ", %d runs)") % (
        median(values), min(values), max(values), len(values)) if values else "no runs"


class Figures:
    """The figures of a run by key, each list in the order measured; failures counted. A measurement's Failure is
    printed and counted, the run goes on."""

    def __init__(self):
        self.values, self.failures = {}, 0

    def add(self, key, value):
        self.values.setdefault(key, []).append(value)

    def get(self, key):
        return self.values.get(key, [])

    def attempt(self, label, step):
        try:
            return step()
        except Failure as failure:
            print("    %s: FAILED: %s" % (label, failure), flush=True)
            self.failures += 1
            return None


def rotated(items, r):
    return items[r % len(items):] + items[:r % len(items)]


def goal(text, met):
    print("  %s: %s" % ("PASS" if met else "MISS", text), flush=True)


class Bench:
    def __init__(self, work, game_root, plan):
        self.work, self.root, self.plan = work, game_root, plan
        self.cpus = sorted(os.sched_getaffinity(0))
        self.figures = Figures()
        self.xvfb, self.display = start_display(work)
        self.world = None
        self.game_dir, self.peer_dir = os.path.join(work, "game"), os.path.join(work, "peer")

    def open_world(self, seeds, own_seed=True):
        if self.world:
            self.world.close()
        self.world = World(self.root, self.work, seeds, own_seed)
        self.v1, self.v2 = Game(self.world.ready["manifests"]["v1"]), Game(self.world.ready["manifests"]["v2"])
        # The peers' torrent: version 1's manifest (with the tracker's announce) and the web seed as its url-list.
        self.torrent = os.path.join(self.work, "v1-webseed.torrent")
        entry = lt.bdecode(open(self.v1.manifest, "rb").read())
        entry[b"url-list"] = [self.world.ready["webSeeds"]["v1"].encode()]
        open(self.torrent, "wb").write(lt.bencode(entry))
        self.world.get("/__demo/publish?version=1")

    def launcher(self, cores=None):
        return Launcher(self.work, self.world, self.display, self.game_dir, cores)

    # The install of version 1 by each client, from its process start to its completion: (Span, shares).
    def install(self, client):
        target = self.game_dir if client == "launcher" else self.peer_dir
        refresh(target)
        before = self.world.sent()
        span = getattr(self, "install_" + client.replace("-", "_"))(target)
        share = shares(before, self.world.sent())
        self.v1.verify(target, client == "launcher")
        if client != "launcher":
            shutil.rmtree(target, ignore_errors=True)
        return span, share

    def install_launcher(self, target):
        launcher = self.launcher()
        try:
            launcher.click("install")
            span = launcher.ended("install", "Installed version 1", launcher.t0)
        except BaseException:
            stop(launcher.proc)
            raise
        release = launcher.close()
        if release is not None:
            self.figures.add("stop", release)
        return span

    def install_aria2c(self, target):
        hook, out = os.path.join(self.work, "aria2c-done.sh"), os.path.join(self.work, "aria2c.log")
        mark = os.path.join(self.work, "aria2c.done")
        with open(hook, "w") as f:
            f.write("#!/bin/sh\n: > %s\n" % mark)
        os.chmod(hook, 0o755)
        if os.path.exists(mark):
            os.unlink(mark)
        t0 = time.monotonic()
        proc = start(["aria2c", "--seed-time=0", "--dir=" + target, "--enable-dht=false", "--enable-dht6=false",
                      "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--file-allocation=none",
                      "--console-log-level=warn", "--summary-interval=0", "--on-bt-download-complete=" + hook,
                      self.torrent], out)
        try:
            return Span(proc, t0, lambda: os.path.exists(mark), "aria2c", out, exit_ends=True)
        finally:
            stop(proc)

    def install_lt(self, target, how):
        out = os.path.join(self.work, "libtorrent-%s.log" % how)
        lines = Lines(out)
        t0 = time.monotonic()
        proc = start([PYTHON, "-c", LT_CLIENT, self.torrent, target, how], out)
        try:
            return Span(proc, t0, lambda: lines.find("^DONE$"), "python3-libtorrent " + how, out)
        finally:
            stop(proc)

    def install_libtorrent(self, target):
        return self.install_lt(target, "defaults")

    def install_libtorrent_tuned(self, target):
        return self.install_lt(target, "tuned")

    def install_transmission(self, target):
        config, out = os.path.join(self.work, "transmission"), os.path.join(self.work, "transmission.log")
        mark, hook = os.path.join(self.work, "transmission.done"), os.path.join(self.work, "transmission-done.sh")
        shutil.rmtree(config, ignore_errors=True)
        os.makedirs(config)
        with open(os.path.join(config, "settings.json"), "w") as f:
            json.dump({"dht-enabled": False, "lpd-enabled": False, "pex-enabled": False,
                       "port-forwarding-enabled": False, "rpc-enabled": False, "bind-address-ipv4": "127.0.0.1"}, f)
        with open(hook, "w") as f:
            f.write("#!/bin/sh\n: > %s\n" % mark)
        os.chmod(hook, 0o755)
        if os.path.exists(mark):
            os.unlink(mark)
        t0 = time.monotonic()
        proc = start(["transmission-cli", "-g", config, "-w", target, "-f", hook, self.torrent], out)
        try:
            return Span(proc, t0, lambda: os.path.exists(mark), "transmission-cli", out)
        finally:
            stop(proc)

    PEERS = ("aria2c", "libtorrent", "libtorrent-tuned", "transmission")
    LABELS = {"launcher": "launcher", "aria2c": "aria2c", "libtorrent": "python3-libtorrent defaults",
              "libtorrent-tuned": "python3-libtorrent tuned", "transmission": "transmission-cli"}

    def install_rounds(self, key, rounds):
        """Rounds of every client's install, in rotating order: figures KEY-client (seconds), KEY-client-cpu,
        KEY-client-web (the web seed's share)."""
        clients = ["launcher"] + list(self.PEERS)
        for r in range(rounds):
            print("  round %d (%s):" % (r + 1, load()), flush=True)
            for client in rotated(clients, r):
                label = self.LABELS[client]
                result = self.figures.attempt(label, lambda: self.install(client))
                if not result:
                    continue
                span, share = result
                for suffix, value in (("", span.seconds), ("-cpu", span.cpu), ("-web", share.get("web seed", 0))):
                    self.figures.add("%s-%s%s" % (key, client, suffix), value)
                print("    %-28s %7.3f s %7.1f MiB/s  CPU %6.2f s  %5.2f s/GiB  sources: %s" %
                      (label, span.seconds, self.v1.size / MIB / span.seconds, span.cpu,
                       span.cpu / (self.v1.size / GIB), shares_text(share)), flush=True)

    def row_install(self):
        print("install of version 1 (%.0f MiB, %d files): from each client's process start to every file complete "
              "(the launcher: its page's end message; aria2c: its --on-bt-download-complete hook; python3-libtorrent: "
              "is_seeding; transmission-cli: its -f script); sources: the world's seed, %d seeds of their own and "
              "the web seed; every install verified against the manifest's SHA-1s afterwards" %
              (self.v1.size / MIB, len(self.v1.files), SEEDS), flush=True)
        self.install_rounds("install", self.plan.rounds)
        f = self.figures
        rate = lambda s: self.v1.size / MIB / s
        for client in ["launcher"] + list(self.PEERS):
            runs = f.get("install-" + client)
            if runs:
                print("  %-28s %s s, %.1f MiB/s; the web seed's share %.0f %%" %
                      (self.LABELS[client], spread(runs), rate(median(runs)), median(f.get("install-%s-web" % client))))
        # The peers that finished every round: one that never finishes is no speed to compare with.
        peers = [p for p in self.PEERS if len(f.get("install-" + p)) == self.plan.rounds]
        ours = f.get("install-launcher")
        if ours and peers:
            fastest = min(peers, key=lambda p: median(f.get("install-" + p)))
            slowest = max(peers, key=lambda p: median(f.get("install-" + p)))
            ratio = median(f.get("install-" + fastest)) / median(ours)
            goal("the launcher's median %.1f MiB/s is %.2fx the fastest peer's (%s, %.1f MiB/s); goal >= 1.3x (%s, %d "
                 "cores)" % (rate(median(ours)), ratio, self.LABELS[fastest], rate(median(f.get("install-" + fastest))),
                             load(), len(self.cpus)), ratio >= 1.3)
            worst, bound = max(ours), median(f.get("install-" + slowest))
            goal("the launcher's slowest round %.3f s against the slowest peer's median %.3f s (%s); goal: not slower"
                 % (worst, bound, self.LABELS[slowest]), worst <= bound)

    def row_spread(self):
        print("spread of %d installs of version 1 by the launcher, from its process start to its page's end message "
              "(the same world):" % self.plan.spread, flush=True)
        for r in range(self.plan.spread):
            result = self.figures.attempt("install %d" % (r + 1), lambda: self.install("launcher"))
            if result:
                span, share = result
                self.figures.add("spread", span.seconds)
                print("    install %2d %7.3f s  %s  web seed %.0f %%" % (r + 1, span.seconds, load(),
                                                                          share.get("web seed", 0)), flush=True)
        runs = self.figures.get("spread")
        if runs:
            m = median(runs)
            goal("%d installs: least %.3f s, median %.3f s, most %.3f s: the most %.2fx the median; goal < 1.5x" %
                 (len(runs), min(runs), m, max(runs), max(runs) / m), max(runs) < 1.5 * m)

    def row_rate(self):
        # One seed, on an address that every client takes as a peer: the world's own on 127.0.0.1 rests.
        self.open_world(seeds=1, own_seed=False)
        print("CPU per GiB at a player's rate: one seed and the web seed at %.0f MiB/s together (the loopback's "
              "limit); the whole process's user+system CPU from its start to its completion (as in the install row)" %
              (RATE / MIB), flush=True)
        shaper = ["tc", "qdisc", "replace", "dev", "lo", "root", "tbf", "rate", "%dmibps" % (RATE // MIB), "burst",
                  "1mb", "latency", "50ms"]
        if run(shaper, "tc", 30).returncode != 0:
            raise Failure("the loopback's rate limit could not be set: " + " ".join(shaper))
        try:
            self.install_rounds("rate", self.plan.rounds)
        finally:
            run(["tc", "qdisc", "del", "dev", "lo", "root"], "tc", 30)
        f = self.figures
        per_gib = lambda client: median(f.get("rate-%s-cpu" % client)) / (self.v1.size / GIB)
        for client in ["launcher"] + list(self.PEERS):
            if f.get("rate-" + client):
                print("  %-28s CPU %s s, %.2f s/GiB, %.1f MiB/s" % (
                    self.LABELS[client], spread(f.get("rate-%s-cpu" % client), "%.2f"), per_gib(client),
                    self.v1.size / MIB / median(f.get("rate-" + client))))
        peers = [p for p in self.PEERS if len(f.get("rate-" + p)) == self.plan.rounds]
        if f.get("rate-launcher") and peers:
            leanest = min(peers, key=per_gib)
            ratio = per_gib("launcher") / per_gib(leanest)
            goal("the launcher's %.2f CPU s/GiB is %.2fx the leanest peer's (%s, %.2f s/GiB); goal <= 0.7x" %
                 (per_gib("launcher"), ratio, self.LABELS[leanest], per_gib(leanest)), ratio <= 0.7)

    def row_stop(self):
        if not self.figures.get("stop"):
            self.figures.attempt("install", lambda: self.install("launcher"))
        runs = self.figures.get("stop")
        print("the downloader's release after a finished install (the window closed; the log's \"zeload stopped in\", "
              "every launcher install of the rows above): %s s" % spread(runs), flush=True)
        if runs:
            goal("the longest release %.3f s; goal <= 0.2 s" % max(runs), max(runs) <= 0.2)

    def row_check(self):
        counts = [n for n in self.plan.cores if n <= len(self.cpus)]
        if not os.path.exists(os.path.join(self.game_dir, "demo.zep")):
            self.figures.attempt("check", lambda: self.install("launcher"))
        files = self.v1.paths(self.game_dir, True)
        listing = os.path.join(self.work, "files.list")
        with open(listing, "w") as f:
            f.write("".join(path + "\0" for path, _, _ in files))
        # python3-libtorrent sees the launcher's folder below the torrent's top folder.
        lt_root = os.path.join(self.work, "ltcheck")
        shutil.rmtree(lt_root, ignore_errors=True)
        os.makedirs(lt_root)
        os.symlink(self.game_dir, os.path.join(lt_root, lt.torrent_info(self.v1.manifest).name()))
        run(["cat"] + [p for p, _, _ in files], "the read into the page cache", 600, stdout=subprocess.DEVNULL)
        print("full piece check of %.0f MiB from the page cache, on N cores by taskset. Whole processes, from the "
              "process start to every file checked: the launcher (started, Repair clicked once enabled, to its end "
              "message); xargs -0 -n 1 -P N sha1sum and openssl sha1, a process per file, and openssl-n8, 8 files a "
              "process (to their exit); python3-libtorrent (started, the torrent added in seed mode, force_recheck "
              "with N hashing threads, to the check's end). From the command given to a running client: the "
              "launcher's click and python3-libtorrent's force_recheck call, each to the check's end" %
              (self.v1.size / MIB), flush=True)
        clients = ["launcher", "sha1sum", "openssl", "openssl-n8", "libtorrent"]
        f = self.figures
        for r in range(self.plan.rounds):
            print("  round %d (%s):" % (r + 1, load()), flush=True)
            for n in counts:
                cores = self.cpus[:n]
                for client in rotated(clients, r):
                    spans = f.attempt("%s on %d cores" % (client, n),
                                      lambda: self.check(client, cores, listing, lt_root))
                    for kind, seconds in (spans or {}).items():
                        f.add("check-%s-%s-%d" % (client, kind, n), seconds)
                print("    %d core%s: whole: %s; from the command: %s" % (n, "s" * (n > 1), "  ".join(
                    "%s %.3f s" % (c, f.get("check-%s-whole-%d" % (c, n))[-1]) for c in clients
                    if len(f.get("check-%s-whole-%d" % (c, n))) == r + 1), "  ".join(
                    "%s %.3f s" % (c, f.get("check-%s-call-%d" % (c, n))[-1]) for c in clients
                    if len(f.get("check-%s-call-%d" % (c, n))) == r + 1)), flush=True)
        mib = self.v1.size / MIB
        for n in counts:
            print("  %d core%s:" % (n, "s" * (n > 1)))
            for kind, label in (("whole", "whole process"), ("call", "from the command")):
                for c in clients:
                    runs = f.get("check-%s-%s-%d" % (c, kind, n))
                    if runs:
                        print("    %-16s %-10s %s s, %.0f MiB/s" % (label, c, spread(runs), mib / median(runs)))
        own = f.get("check-launcher-own")
        if own:
            print("  the launcher's own log figure of its check (\"Files checked for\", no peer's span), all N: %s s"
                  % spread(own))
        m = lambda c, n: median(f.get("check-%s-whole-%d" % (c, n)))
        # The goals take the faster of the two ways to run openssl at 8 cores, and that way's own speed-up.
        openssl = [c for c in ("openssl", "openssl-n8") if m(c, 8)]
        if 8 in counts and m("launcher", 8) and openssl:
            best = min(openssl, key=lambda c: m(c, 8))
            goal("on 8 cores the launcher (whole process) is %.2fx the speed of xargs -P 8 %s (whole process); "
                 "goal >= 1.5x" % (m(best, 8) / m("launcher", 8), best), m(best, 8) / m("launcher", 8) >= 1.5)
            if m("launcher", 1) and m(best, 1):
                ours, theirs = m("launcher", 1) / m("launcher", 8), m(best, 1) / m(best, 8)
                goal("the launcher's speed-up from 1 to 8 cores %.2fx is %.0f %% of %s's %.2fx; goal >= 85 %%"
                     % (ours, 100 * ours / theirs, best, theirs), ours >= 0.85 * theirs)

    def check(self, client, cores, listing, lt_root):
        """One full check on `cores`: {"whole": seconds from the process start} and, for a client that takes a
        command while it runs, {"call": seconds from that command}; both to the check's end."""
        taskset = ["taskset", "-c", ",".join(map(str, cores))]
        if client == "launcher":
            with self.launcher(cores) as launcher:
                launcher.click("repair")
                clicked = time.monotonic()
                span = launcher.ended("repair", "Repaired version 1", launcher.t0)
                m = launcher.lines.find(r"Files checked for (\d+\.\d+) seconds")
                if m:
                    self.figures.add("check-launcher-own", float(m.group(1)))
                launcher.close()
                return {"whole": span.seconds, "call": span.seconds - (clicked - launcher.t0)}
        if client in ("sha1sum", "openssl", "openssl-n8"):
            tool = ["sha1sum"] if client == "sha1sum" else ["openssl", "sha1"]
            batch = "8" if client == "openssl-n8" else "1"
            with open(listing) as f:
                return {"whole": timed(taskset + ["xargs", "-0", "-n", batch, "-P", str(len(cores))] + tool,
                                       os.path.join(self.work, client + ".log"), stdin=f)}
        out = os.path.join(self.work, "recheck.log")
        lines = Lines(out)
        t0 = time.monotonic()
        proc = start(taskset + [PYTHON, "-c", LT_RECHECK, self.v1.manifest, lt_root, str(len(cores))], out)
        try:
            whole = Span(proc, t0, lambda: lines.find(r"^SECONDS "), "python3-libtorrent's recheck", out).seconds
        finally:
            stop(proc)
        m = lines.find(r"^SECONDS (\S+) PIECES (\d+) (\d+)$")
        if not m or m.group(2) != m.group(3):
            raise Failure("python3-libtorrent's recheck: %s" % tail(out))
        return {"whole": whole, "call": float(m.group(1))}

    def row_update(self):
        print("update from version 1 to 2 against a fresh install of version 2 (each from the click in a running "
              "launcher to its end message)", flush=True)
        f = self.figures
        fetched = []
        for r in range(self.plan.rounds):
            print("  round %d (%s):" % (r + 1, load()), flush=True)
            for kind in rotated(["update", "fresh"], r):
                span = f.attempt(kind, lambda: self.update() if kind == "update" else self.fresh2())
                if span:
                    seconds, more = span
                    f.add(kind, seconds)
                    if more is not None:
                        fetched.append(more)
                    print("    %-26s %7.3f s" % ("update 1 to 2" if kind == "update" else "fresh install of 2",
                                                  seconds), flush=True)
        self.world.get("/__demo/publish?version=1")
        u, n = median(f.get("update")), median(f.get("fresh"))
        if u and n:
            goal("update %.3f s, fresh install of 2 %.3f s: %.2fx; goal <= 0.3x (the update fetched %.1f MiB, "
                 "version 2 has %.1f MiB that version 1 lacks)" % (u, n, u / n, median(fetched) / MIB,
                                                                  self.new_bytes() / MIB), u / n <= 0.3)

    def update(self):
        self.world.get("/__demo/publish?version=1")
        refresh(self.game_dir)
        with self.launcher() as launcher:
            launcher.run("install", "install", "Installed version 1")
            # Version 2 published through the page's link, which asks the services for the new version at once.
            launcher.click("publish")
            until("the publish", lambda: launcher.page()[1] == "The services publish version 2.", 30)
            before = sum(self.world.sent().values())
            span = launcher.run("update", "update", "Updated to version 2")
            fetched = sum(self.world.sent().values()) - before
            launcher.close()
        self.v2.verify(self.game_dir, True)
        return span.seconds, fetched

    def fresh2(self):
        self.world.get("/__demo/publish?version=2")
        refresh(self.game_dir)
        with self.launcher() as launcher:
            span = launcher.run("install", "install", "Installed version 2")
            launcher.close()
        self.v2.verify(self.game_dir, True)
        return span.seconds, None

    def new_bytes(self):
        """Bytes of version 2's files whose SHA-1 version 1 has under no path."""
        known = {sha1 for _, _, sha1 in self.v1.files}
        return sum(size for _, size, sha1 in self.v2.files if sha1 not in known)

    def row_idle(self):
        f = self.figures
        for r in range(self.plan.idle_runs):
            def idle():
                with self.launcher() as launcher:
                    time.sleep(3)  # the start's own work settles (a measured interval, not a synchronisation)
                    c0, t0 = cpu_seconds(launcher.proc.pid), time.monotonic()
                    time.sleep(IDLE_SECONDS)
                    return 100 * (cpu_seconds(launcher.proc.pid) - c0) / (time.monotonic() - t0)
            value = f.attempt("idle", idle)
            if value is not None:
                f.add("idle", value)
        runs = f.get("idle")
        if runs:
            goal("idle with the page open: %s %% of one core over %d s; goal < 1 %%" % (spread(runs, "%.2f"),
                                                                                      IDLE_SECONDS), max(runs) < 1)


def run_bench(work, cache, rows, plan):
    made = run([PYTHON, os.path.join(DEMO_DIR, "swarm", "demoGame.py"), cache, "--size-mib", "1024", "--files", "300"],
               "the demo game's making", 1800, capture_output=True, text=True)
    if made.returncode != 0:
        raise Failure("the demo game was not made: " + made.stderr)
    game = made.stdout.strip()
    if run("find %s/v1 %s/v2 -type f -exec cat {} + > /dev/null" % (game, game), "the read of the game", 600,
           shell=True).returncode != 0:
        raise Failure("the demo game in %s could not be read" % game)
    bench = Bench(work, game, plan)
    print("demo_bench: %d cores (nproc), %s, the 1 GiB demo game of 300 files in %s, installs in %s; %s" % (
        len(bench.cpus), time.strftime("%Y-%m-%d"), game, work, load()), flush=True)
    for row in ROWS:
        if row not in rows:
            continue
        if row != "rate" and not bench.world:
            bench.open_world(seeds=SEEDS)
        getattr(bench, "row_" + row)()
    print("demo_bench: %s at the end" % load(), flush=True)
    return bench.figures.failures


if __name__ == "__main__":
    args = sys.argv[1:]
    plan = QUICK if "--quick" in args else FULL
    rows = [a for a in args if a != "--quick"] or list(ROWS)
    if any(r not in ROWS for r in rows):
        sys.exit("usage: demo_bench [--quick] [%s]..." % "|".join(ROWS))
    # Again through the wrapper, which keeps the process id and names it in KOR_NETNS_PID, unless this is that run;
    # where the kernel refuses the namespace the wrapper says so and ends with status 77.
    if os.environ.get("KOR_NETNS_PID") != str(os.getpid()):
        os.execv(IN_NETNS, [IN_NETNS, PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
    for need in ("aria2c", "opentracker", "nginx", "Xvfb", "taskset", "sha1sum", "openssl", "transmission-cli", "ip",
                 "tc"):
        if not shutil.which(need):
            sys.exit("demo_bench: %s is needed" % need)
    if not os.path.exists(os.path.join(SKYDECK_DIR, "launcherr.dat")):
        sys.exit("demo_bench: build the target demo_bench_parts first (the launcher folder %s)" % SKYDECK_DIR)
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, stop_all)
    scratch = os.environ.get("DEMO_BENCH_SCRATCH", "")
    cache = os.path.join(scratch, "demo_game") if scratch else CACHE
    folder = os.path.join(os.path.dirname(cache), "demo_bench_work")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    status = 0
    try:
        failures = run_bench(folder, cache, rows, plan)
        if failures:
            print("demo_bench: FAILED: %d measurements failed, above" % failures, flush=True)
            status = 1
    except Failure as failure:
        print("demo_bench: FAILED: %s" % failure, flush=True)
        status = 1
    except KeyboardInterrupt:
        print("demo_bench: interrupted", flush=True)
        status = 130
    finally:
        # The stops are bounded: a second signal waits for them.
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        for proc in list(reversed(started)):
            stop(proc)
        if unstopped:
            status = status or 1
        # The logs stay for a look at a failure; the games go.
        for name in ("game", "peer"):
            shutil.rmtree(os.path.join(folder, name), ignore_errors=True)
    sys.exit(status)
