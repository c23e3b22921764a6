// The SDK HTTP client against the curl program on the same loopback server, as whole processes: 1 GiB held in
// memory, and 1000 small requests on fresh connections. Prints the best of three runs: time and peak memory.
// curl also stores the 1 GiB in a tmpfs file, which needs fresh memory pages as holding the answer does; the
// time of filling 1 GiB of fresh memory shows what that costs on the machine.
#include <zenmo2/zeHttp.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{
const size_t BIG = size_t(1) << 30;
const int SMALL_COUNT = 1000;

// Answers every connection in turn and closes it: "/big" with 1 GiB, anything else with 100 bytes.
[[noreturn]] void serve(int listener)
{
  std::vector<char> pattern(size_t(1) << 20);
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = char(i * 131);
  for (;;)
  {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos)
    {
      ssize_t n = read(c, buf, sizeof(buf));
      if (n <= 0) break;
      request.append(buf, size_t(n));
    }
    bool big = request.compare(0, 9, "GET /big ") == 0;
    size_t length = big ? BIG : 100;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    bool ok = write(c, head.data(), head.size()) == ssize_t(head.size());
    for (size_t sent = 0; ok && sent < length;)
    {
      ssize_t n = write(c, pattern.data(), std::min(pattern.size(), length - sent));
      ok = n > 0;
      sent += ok ? size_t(n) : 0;
    }
    close(c);
  }
}

struct Run
{
  double seconds;
  long peakKiB;
  bool ok;
};

Run finish(pid_t pid, std::chrono::steady_clock::time_point start)
{
  int status = 0;
  rusage usage = {};
  wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {seconds, usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Our client in a child process of its own, so that its peak memory is its own.
Run runZeHttp(const std::string &url, int count, size_t expected)
{
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0)
  {
    ZeHttp *http = ZeHttp::self();
    bool ok = true;
    for (int i = 0; i < count && ok; i++)
    {
      std::vector<char> body;
      ok = http->getSync(url, body) && body.size() == expected;
    }
    _exit(ok ? 0 : 1);
  }
  return finish(pid, start);
}

Run runCurl(const std::string &url, int count, const char *output)
{
  std::vector<std::string> args = {"curl", "-s", "-f", "-H", "Connection: close"};
  for (int i = 0; i < count; i++)
  {
    args.push_back("-o");
    args.push_back(output);
    args.push_back(url);
  }
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return {0, 0, false};
  Run run = finish(pid, start);
  if (strcmp(output, "/dev/null") != 0) unlink(output);
  return run;
}

// Fills 1 GiB of fresh memory as an answer's chunks arrive, in a child process.
Run runFill(const std::string &, int, size_t)
{
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0)
  {
    std::vector<char> chunk(16384, 'x'), all;
    all.reserve(BIG);
    while (all.size() < BIG) all.insert(all.end(), chunk.begin(), chunk.end());
    _exit(all.size() == BIG ? 0 : 1);
  }
  return finish(pid, start);
}

Run best(Run (*once)(const std::string &, int, size_t), const std::string &url, int count, size_t expected)
{
  Run top = {1e30, 0, true};
  for (int i = 0; i < 3; i++)
  {
    Run r = once(url, count, expected);
    top.ok = top.ok && r.ok;
    if (r.seconds < top.seconds) top.seconds = r.seconds;
    top.peakKiB = std::max(top.peakKiB, r.peakKiB);
  }
  return top;
}

Run curlOnce(const std::string &url, int count, size_t)
{
  return runCurl(url, count, "/dev/null");
}

Run curlToShm(const std::string &url, int count, size_t)
{
  return runCurl(url, count, ("/dev/shm/httpClient_bench." + std::to_string(getpid())).c_str());
}

void report(const char *what, const Run &ours, const Run &curl, double goal)
{
  printf("%-28s zenmo2 %8.3f s %9ld KiB | curl %8.3f s %9ld KiB | time ratio %.2f (goal <= %.1f)%s\n", what,
         ours.seconds, ours.peakKiB, curl.seconds, curl.peakKiB, ours.seconds / curl.seconds, goal,
         ours.ok && curl.ok ? "" : "  FAILED RUN");
}
} // namespace

int main()
{
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener < 0 || bind(listener, (sockaddr *)&addr, sizeof(addr)) != 0 || listen(listener, 64) != 0 ||
      getsockname(listener, (sockaddr *)&addr, &len) != 0)
  {
    perror("httpClient_bench: loopback listener");
    return 1;
  }
  pid_t server = fork();
  if (server == 0) serve(listener);
  close(listener);
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  Run oursBig = best(runZeHttp, base + "/big", 1, BIG);
  Run curlBig = best(curlOnce, base + "/big", 1, BIG);
  Run shmBig = best(curlToShm, base + "/big", 1, BIG);
  Run fill = best(runFill, "", 1, BIG);
  report("1 GiB answer", oursBig, curlBig, 1.2);
  report("1 GiB, curl into tmpfs", oursBig, shmBig, 1.2);
  printf("%-28s zenmo2 peak %.2f x the body (goal <= 2); filling 1 GiB of fresh memory alone takes %.3f s\n", "",
         double(oursBig.peakKiB) * 1024 / double(BIG), fill.seconds);
  Run oursSmall = best(runZeHttp, base + "/small", SMALL_COUNT, 100);
  Run curlSmall = best(curlOnce, base + "/small", SMALL_COUNT, 100);
  report("1000 small requests", oursSmall, curlSmall, 1.2);

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return oursBig.ok && curlBig.ok && shmBig.ok && fill.ok && oursSmall.ok && curlSmall.ok ? 0 : 1;
}
