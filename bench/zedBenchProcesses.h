// Whole-process helpers of the torrent benchmarks: shell commands, children in process groups of their own, ports
// and small files.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zed_bench
{
using Clock = std::chrono::steady_clock;

// The command's standard output.
inline std::string sh(const std::string &command)
{
  std::string out;
  if (FILE *p = popen(command.c_str(), "r"))
  {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline std::string quote(const std::string &s)
{
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A child in a process group of its own with standard output to `out`. A forked copy, not posix_spawn's shared
// memory: a child made in the parent's memory starts with the parent's peak RSS as its own.
inline pid_t spawn(const std::vector<std::string> &argv, const std::string &out)
{
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  int in = open("/dev/null", O_RDONLY);
  int to = open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(in, 0);
  dup2(to, 1);
  dup2(to, 2);
  execvp(args[0], args.data());
  _exit(127);
}

// Stops the child's group: SIGTERM, then SIGKILL after 5 s.
inline void stop(pid_t pid)
{
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  for (int i = 0; i < 100; i++)
  {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

inline int freePort()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline std::string readFile(const std::string &path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string &path, const std::string &text)
{
  std::ofstream(path) << text;
}

// Fills the file with `size` pseudo-random bytes.
inline void writeRandom(const std::string &path, int64_t size, uint64_t seed)
{
  std::vector<uint64_t> chunk(1 << 17);
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return;
  for (int64_t left = size; left > 0;)
  {
    for (uint64_t &w : chunk)
    {
      // splitmix64
      uint64_t z = (seed += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      w = z ^ (z >> 31);
    }
    const size_t n = size_t(std::min<int64_t>(left, int64_t(chunk.size() * 8)));
    fwrite(chunk.data(), 1, n, f);
    left -= int64_t(n);
  }
  fclose(f);
}

// Seconds and peak RSS (KiB) of a run.
struct Result
{
  double seconds = 0;
  long rssKb = 0;
};

// A process run to its end; its time and peak RSS from the kernel.
inline Result timed(const std::vector<std::string> &argv, const std::string &out)
{
  const auto start = Clock::now();
  pid_t pid = spawn(argv, out);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return {std::chrono::duration<double>(Clock::now() - start).count(), ru.ru_maxrss};
}

// Waits at most 60 s for a line starting with `key` in the file; its rest.
inline std::string waitFor(const std::string &path, const std::string &key)
{
  for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;)
  {
    std::string text = readFile(path);
    size_t at = text.find(key);
    if (at != std::string::npos && text.find('\n', at) != std::string::npos)
      return text.substr(at + key.size(), text.find('\n', at) - at - key.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// aria2c downloading the torrent (found through its tracker) into `target`, leaving at the end.
inline Result runAria2c(const std::string &torrent, const std::string &target, const std::string &out)
{
  return timed({"aria2c", "--seed-time=0", "--dir=" + target, "--enable-dht=false", "--enable-dht6=false",
                "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--file-allocation=none",
                "--console-log-level=error", "--summary-interval=0", "--listen-port=" + std::to_string(freePort()),
                torrent},
               out);
}

// transmission-cli downloading the torrent (found through its tracker) into `target`, given a minute: seconds to
// its completion script, and its peak RSS.
inline Result runTransmission(const std::string &torrent, const std::string &target, const std::string &work,
                              const std::string &out)
{
  const std::string config = work + "/transmission";
  sh("rm -rf " + quote(config) + " && mkdir -p " + quote(config));
  writeFile(config + "/settings.json", R"({"dht-enabled": false, "lpd-enabled": false, "utp-enabled": false,
      "port-forwarding-enabled": false, "rpc-enabled": false, "bind-address-ipv4": "127.0.0.1"})");
  writeFile(work + "/done.sh", "#!/bin/sh\ntouch " + work + "/done\n");
  sh("chmod +x " + quote(work + "/done.sh") + "; rm -f " + quote(work + "/done"));
  const auto start = Clock::now();
  pid_t pid = spawn({"transmission-cli", "-g", config, "-p", std::to_string(freePort()), "-w", target, "-M", "-f",
                     work + "/done.sh", torrent},
                    out);
  while (access((work + "/done").c_str(), F_OK) != 0 && Clock::now() - start < std::chrono::minutes(1))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Result r{std::chrono::duration<double>(Clock::now() - start).count(), 0};
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  if (at != std::string::npos) r.rssKb = atol(status.c_str() + at + 6);
  stop(pid);
  return r;
}

// python3-libtorrent seeding the torrent argv[1] from argv[2] on 127.0.0.1:argv[3] and printing "PORT N". On
// SIGTERM it says "stopped" to the tracker, which then never lists a seed that is gone.
inline const char *SEED_PY = R"(import libtorrent as lt, signal, sys, time
s = lt.high_performance_seed()
s.update({'listen_interfaces': '127.0.0.1:%s' % sys.argv[3], 'enable_dht': False, 'enable_lsd': False,
          'enable_upnp': False, 'enable_natpmp': False, 'allow_multiple_connections_per_ip': True})
ses = lt.session(s)
h = ses.add_torrent({'ti': lt.torrent_info(sys.argv[1]), 'save_path': sys.argv[2], 'flags': lt.torrent_flags.seed_mode})
while h.status().state != lt.torrent_status.seeding:
    time.sleep(0.01)
def stop(*_):
    global ses
    ses = None  # the session's end sends the "stopped" announce and waits for its answer
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
print('PORT', ses.listen_port(), flush=True)
while True:
    signal.pause()
)";
} // namespace zed_bench
