#!/usr/bin/python3
# Whole-process pairs against curl over one loopback nginx serving tmpfs: 10,000 small GETs from a script (16 in
# flight) against curl --parallel --parallel-max 16, and a 1 GiB httpDownload against curl -o to tmpfs, with and
# without progress events every chunk. Prints each time (best of 3) and ratio.
import os, shutil, signal, socket, subprocess, sys, tempfile, time

RUNNER = "@TARSEL_RUN@"
SCRIPTS = "@SCRIPTS_DIR@"
GETS = 10000
REPEATS = 5


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port):
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("nginx did not start")


def best(cmd, env=None, before=None):
    times = []
    for _ in range(REPEATS):
        if before:
            before()
        t0 = time.perf_counter()
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=600, env=env)
        times.append(time.perf_counter() - t0)
        if r.returncode != 0:
            sys.exit("%s failed (%d): %s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return min(times), r.stdout


def main(root):
    www = os.path.join(root, "www")
    os.makedirs(os.path.join(root, "logs"))
    os.makedirs(www)
    with open(os.path.join(www, "small.txt"), "wb") as f:
        f.write(b"x" * 512)
    subprocess.run(["head", "-c", "1073741824", "/dev/urandom"], stdout=open(os.path.join(www, "big.bin"), "wb"),
                   check=True)
    port = free_port()
    conf = os.path.join(root, "nginx.conf")
    tmp = os.path.join(root, "tmp")
    with open(conf, "w") as f:
        f.write("daemon off; master_process off; worker_processes 1; pid %s/nginx.pid; error_log %s/logs/error.log;\n"
                "events { worker_connections 1024; }\nhttp { access_log off; sendfile on; keepalive_requests 100000;\n"
                " client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s; uwsgi_temp_path %s;"
                " scgi_temp_path %s;\n server { listen 127.0.0.1:%d; root %s; } }\n"
                % (root, root, tmp, tmp, tmp, tmp, tmp, port, www))
    nginx = subprocess.Popen(["nginx", "-p", root, "-c", conf], start_new_session=True)
    try:
        wait_listening(port)
        base = "http://127.0.0.1:%d" % port
        small = base + "/small.txt"
        urls = os.path.join(root, "urls.cfg")
        with open(urls, "w") as f:
            for _ in range(GETS):
                f.write('url = "%s"\noutput = "/dev/null"\n' % small)
        env = dict(os.environ, BENCH_URL=small, BENCH_COUNT=str(GETS))
        ts, out = best([RUNNER, os.path.join(SCRIPTS, "gets.nut")], env)
        if out.strip() != "%d done, 0 failed" % GETS:
            sys.exit("gets: " + out)
        cs, _ = best(["curl", "-s", "--parallel", "--parallel-max", "16", "-K", urls])
        print("%-34s %8.3f s  curl %8.3f s  %5.2fx (goal: at most 1.3x)" % ("10,000 small GETs, 16 in flight", ts, cs,
                                                                             ts / cs))

        target = os.path.join(root, "out.bin")
        remove = lambda: os.path.exists(target) and os.remove(target)
        rows = []
        for label, period in (("1 GiB download", -1), ("1 GiB download, progress every chunk", 0)):
            env = dict(os.environ, BENCH_URL=base + "/big.bin", BENCH_TARGET=target, BENCH_PERIOD=str(period))
            t, out = best([RUNNER, os.path.join(SCRIPTS, "download.nut")], env, remove)
            if "status 0, 1073741824 bytes" not in out:
                sys.exit("download: " + out)
            rows.append((label, t))
        cs, _ = best(["curl", "-s", "-o", target, base + "/big.bin"], None, remove)
        remove()
        print("%-34s %8.3f s  curl %8.3f s  %5.2fx (goal: at most 1.05x)" % (rows[0][0], rows[0][1], cs,
                                                                              rows[0][1] / cs))
        print("%-34s %8.3f s  plain %7.3f s  %5.2fx (goal: at most 1.10x)" % (rows[1][0], rows[1][1], rows[0][1],
                                                                               rows[1][1] / rows[0][1]))
    finally:
        os.killpg(nginx.pid, signal.SIGTERM)
        try:
            nginx.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(nginx.pid, signal.SIGKILL)
            nginx.wait()


if shutil.which("nginx") is None or shutil.which("curl") is None:
    sys.exit("nginx and curl are needed")
folder = tempfile.mkdtemp(prefix="korvo-http-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
try:
    main(folder)
finally:
    shutil.rmtree(folder, ignore_errors=True)
