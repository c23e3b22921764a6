#!/usr/bin/python3
"""Runs the launcher on its demo: makes the demo game (cached), starts its world on 127.0.0.1 (tracker, seed, web
seed and the stand-in services, swarm/demoSwarm.py), then the launcher on the demo UI pack, and stops everything
when the launcher exits, dies, or on Ctrl-C. The world and the launcher run in a network namespace of their own with
only loopback up (testing/inNetns.sh): the torrent session maps ports and listens everywhere, and nothing of the
demo is meant to leave the machine. The window still reaches a local display through its socket path; a TCP
display (ssh's localhost:10) is refused with the reason, and where the kernel refuses the namespace nothing runs.

usage: demoRun.py LAUNCHER --sign-key KEY [--walk] [--fresh] [--size-mib N] [--files N] [-- LAUNCHER_ARGS...]

The game is made in $XDG_CACHE_HOME/korvo-demo (default ~/.cache/korvo-demo) and installed into
$XDG_DATA_HOME/korvo-demo/ironvale (default ~/.local/share/korvo-demo/ironvale), or into the folder chosen on the
page in an earlier run. Each run's files (the world's logs, the launcher's log and the walk-through's screenshots)
go to a fresh folder $XDG_CACHE_HOME/korvo-demo/run; the launcher's own XDG folders (its desktop entry, the
cross-project file records, the folder chosen on the page, the game's start log) are kept from run to run in
$XDG_CACHE_HOME/korvo-demo/home, which --fresh removes first, so that the launcher starts as on a new machine.
With --walk the demo script walks through its own buttons, from a game folder it empties of the game first, and
this script saves a picture of the window after each step through the UI engine's control socket. The exit status
is the launcher's.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"
IN_NETNS = os.path.join(HERE, "..", "..", "..", "..", "testing", "inNetns.sh")


def user_folder(variable, default):
    value = os.environ.get(variable, "")
    return value if value else os.path.join(os.path.expanduser("~"), default)


def scratch_xdg(home):
    """The XDG base folders of the launcher below `home`, made now, so that its desktop entry, file records, state
    and cache stay in the demo's folder and never reach the user's own."""
    folders = {}
    for variable, name in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_STATE_HOME", "state"),
                           ("XDG_CACHE_HOME", "cache")):
        folders[variable] = os.path.join(home, name)
        os.makedirs(folders[variable], exist_ok=True)
    return folders


def option(args, name, default=None):
    if name not in args:
        return default
    at = args.index(name)
    value = args[at + 1]
    del args[at:at + 2]
    return value


def tcp_display():
    """The X display the launcher would use when it is reached over TCP (a host before the colon), else None."""
    display = os.environ.get("DISPLAY", "")
    if os.environ.get("WAYLAND_DISPLAY") or ":" not in display:
        return None
    host = display.rsplit(":", 1)[0]
    return display if host not in ("", "unix") else None


def confine():
    """Runs this program again through testing/inNetns.sh, in a network namespace of its own (a fresh one, also when
    the caller sits in one), unless this is that run. The wrapper keeps the process id and names it in
    KOR_NETNS_PID; where the kernel refuses the namespace it says so and ends with status 77."""
    if os.environ.get("KOR_NETNS_PID") == str(os.getpid()):
        return
    os.execv(IN_NETNS, [IN_NETNS, SYSTEM_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])


def stop_group(proc, seconds=10):
    """Ends the process group of proc: SIGTERM, then SIGKILL; reaps proc."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def group_alive(pgid, seconds=10):
    """Whether a process of the group is still there once those that died are reaped (at most `seconds`)."""
    until = time.monotonic() + seconds
    while True:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return False
        except PermissionError:
            pass
        if time.monotonic() > until:
            return True
        time.sleep(0.05)  # a poll interval


def screenshot(control, path):
    """The window's picture into path, through the UI engine's control socket; whether it was written."""
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(20)
            s.connect(control)
            s.sendall(("png %s.tmp\n" % path).encode())
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        if answer.strip() != b"ok":
            return False
        os.replace(path + ".tmp", path)
        return True
    except OSError:
        return False


def main():
    args = sys.argv[1:]
    extra = []
    if "--" in args:
        extra = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    walk = "--walk" in args
    if walk:
        args.remove("--walk")
    fresh = "--fresh" in args
    if fresh:
        args.remove("--fresh")
    key = option(args, "--sign-key")
    size = option(args, "--size-mib", "200")
    files = option(args, "--files", "300")
    if len(args) != 1 or not key:
        sys.exit(__doc__)
    launcher = os.path.abspath(args[0])
    display = tcp_display()
    if display:
        sys.exit("demo: DISPLAY=%s is a TCP display (as ssh's X11 forwarding makes), which the launcher cannot reach "
                 "from the network namespace it runs in, with only loopback up; run it on a local display "
                 "(DISPLAY=:N), or ./dev.sh run without DISPLAY to walk through the demo on a virtual one" % display)
    confine()

    cache = os.path.join(user_folder("XDG_CACHE_HOME", ".cache"), "korvo-demo")
    game_dir = os.path.join(user_folder("XDG_DATA_HOME", ".local/share"), "korvo-demo", "ironvale")
    run = os.path.join(cache, "run")
    shutil.rmtree(run, ignore_errors=True)
    logs = os.path.join(run, "logs")
    os.makedirs(logs)
    home = os.path.join(cache, "home")
    if fresh:
        shutil.rmtree(home, ignore_errors=True)

    print("demo: making the demo game (%s MiB, %s files) in %s" % (size, files, cache), flush=True)
    made = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "swarm", "demoGame.py"), cache, "--size-mib", size,
                           "--files", files], capture_output=True, text=True)
    if made.returncode != 0:
        sys.exit("demo: the demo game was not made:\n" + made.stderr)
    game = made.stdout.strip()

    swarm = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "swarm", "demoSwarm.py"), game,
                              os.path.join(run, "world"), "--sign-key", key], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=open(os.path.join(run, "world.err"), "wb"),
                             start_new_session=True)
    launcher_proc = None
    status = 1

    def finish(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, finish)
    try:
        ready = swarm.stdout.readline().decode()
        if not ready.startswith("READY "):
            sys.exit("demo: the demo world did not start:\n" + open(os.path.join(run, "world.err")).read())
        world = json.loads(ready[len("READY "):])
        services = "http://127.0.0.1:%d" % world["services"]
        print("demo: services %s, tracker port %d, seed port %d, web seed port %d" %
              (services, world["tracker"], world["peer"], world["webSeedPort"]), flush=True)
        print("demo: the game goes to %s unless the page chose another folder; the run's logs to %s; the "
              "launcher's kept state in %s" % (game_dir, logs, home), flush=True)

        command = [launcher, "-copy_log_to_stdout", "-log_dir", logs, "-demo_services", services,
                   "-demo_game", game_dir] + (["-demo_walk", logs] if walk else []) + extra
        env = dict(os.environ, **scratch_xdg(home))
        control = os.path.join(run, "ui.sock")
        if walk:
            env["UISTAND_CONTROL"] = control
        launcher_proc = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env,
                                         start_new_session=True)
        print("demo: process groups %d (the world) and %d (the launcher)" % (swarm.pid, launcher_proc.pid), flush=True)
        for raw in launcher_proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            text = line[line.find("demo "):] if "demo " in line else ""
            if text.startswith("demo step") or text.startswith("demo walk-through"):
                print(text, flush=True)
            elif text.startswith("demo screenshot "):
                shot = text[len("demo screenshot "):]
                if not screenshot(control, shot):
                    print("demo: no screenshot %s" % shot, flush=True)
        status = launcher_proc.wait()
    except KeyboardInterrupt:
        status = 130
    finally:
        if launcher_proc is not None:
            stop_group(launcher_proc)
        swarm.stdin.close()
        stop_group(swarm)
    left = [p.pid for p in (launcher_proc, swarm) if p is not None and group_alive(p.pid)]
    if left:
        print("demo: process groups still alive: %s" % left, flush=True)
        status = status or 1
    print("demo: the launcher exited with %d; everything the demo started is stopped" % status, flush=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
