// The asynchronous HTTP client against curl on the same nginx (loopback, plain HTTP), in one run: 1000 small
// requests with 10 in flight, and one 1 GiB download streamed through onResponseData, each driven by poll from a
// main loop at 60 passes per second and again with the poll thread; against `curl --parallel --parallel-max 10` and
// `curl -o /dev/null`. Also the per-frame cost of poll while idle. Goals: with the poll thread within 1.1x of
// curl and peak memory under 32 MB beyond the start; poll when idle below 5 us.
#include <asyncHTTPClient/asyncHTTPClient.h>

#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_cpuJobs.h>
#include <osApiWrappers/kor_threadId.h>
#include <util/kor_delayedAction.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace httprequests;
using Clock = std::chrono::steady_clock;

namespace
{
int quiet(int, const char *, const void *, int, const char *, int)
{
  return 0;
}

struct Counter : IAsyncHTTPCallback
{
  std::atomic<int> *done;
  std::atomic<uint64_t> *bytes;
  Counter(std::atomic<int> *d, std::atomic<uint64_t> *b) : done(d), bytes(b) {}
  void onRequestDone(RequestStatus, int, kor::Span<const char> body, const HttpHeaders &) override
  {
    *bytes += body.size();
    (*done)++;
  }
  bool onResponseData(kor::Span<const char> data) override
  {
    *bytes += data.size();
    return true;
  }
  void release() override { delete this; }
};

int freePort()
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(s, (sockaddr *)&a, sizeof(a));
  getsockname(s, (sockaddr *)&a, &len);
  close(s);
  return ntohs(a.sin_port);
}

long maxRssKb()
{
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double seconds(Clock::time_point t0)
{
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs `count` requests of `url` with at most 10 in flight; the main loop polls at 60 passes per second unless a
// poll thread drives the transfers (then the loop only waits).
double run(const std::string &url, int count, bool pollThread)
{
  shutdown_async();
  InitAsyncParams init;
  init.usePollThread = pollThread;
  init_async(init);
  std::atomic<int> done{0};
  std::atomic<uint64_t> bytes{0};
  int started = 0;
  auto t0 = Clock::now();
  auto nextFrame = t0;
  while (done.load() < count)
  {
    while (started < count && started - done.load() < 10)
    {
      AsyncRequestParams p;
      p.url = url.c_str();
      p.needResponseHeaders = false;
      p.sendResponseInMainThread = false;
      p.callback = new Counter(&done, &bytes);
      async_request(p);
      started++;
    }
    if (pollThread)
    {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    poll();
    nextFrame += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(nextFrame);
  }
  double s = seconds(t0);
  shutdown_async();
  return s;
}

double curlRun(const std::string &cmd)
{
  auto t0 = Clock::now();
  if (system(cmd.c_str()) != 0) fprintf(stderr, "failed: %s\n", cmd.c_str());
  return seconds(t0);
}
} // namespace

int main()
{
  debug_set_log_callback(&quiet);
  init_main_thread_id();
  cpujobs::init();
  char tmpl[] = "/tmp/async_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  if (system(("mkdir -p " + dir + "/www " + dir + "/logs && head -c 100 /dev/zero > " + dir +
              "/www/small && truncate -s 1G " + dir + "/www/big")
                 .c_str()) != 0)
    return 1;
  int port = freePort();
  FILE *conf = fopen((dir + "/nginx.conf").c_str(), "w");
  fprintf(conf,
          "daemon off; master_process off; worker_processes 1; pid %s/nginx.pid; error_log %s/logs/error.log;\n"
          "events { worker_connections 256; }\n"
          "http { access_log off; sendfile on; keepalive_requests 100000; client_body_temp_path %s;\n"
          "  server { listen 127.0.0.1:%d; root %s/www; } }\n",
          dir.c_str(), dir.c_str(), dir.c_str(), port, dir.c_str());
  fclose(conf);
  pid_t nginx = fork();
  if (nginx == 0)
  {
    execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), (char *)nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); // nginx's start-up, before any timing
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string small = base + "/small", big = base + "/big";

  std::string list = dir + "/urls.txt";
  FILE *urls = fopen(list.c_str(), "w");
  for (int i = 0; i < 1000; i++) fprintf(urls, "url = \"%s\"\noutput = \"/dev/null\"\n", small.c_str());
  fclose(urls);
  double curlSmall = curlRun("curl -s --parallel --parallel-max 10 -K " + list);
  double curlBig = curlRun("curl -s -o /dev/null " + big);

  double loopSmall = run(small, 1000, false);
  double threadSmall = run(small, 1000, true);
  long rss0 = maxRssKb();
  double threadBig = run(big, 1, true);
  long rssGrown = maxRssKb() - rss0;
  double loopBig = run(big, 1, false);

  // The idle cost of one main-loop poll.
  InitAsyncParams init;
  init_async(init);
  const int N = 200000;
  auto t0 = Clock::now();
  for (int i = 0; i < N; i++) poll();
  double idleUs = seconds(t0) * 1e6 / N;
  shutdown_async();

  printf("1000 small requests: curl --parallel %.3f s; poll thread %.3f s (%.2fx); main loop at 60 Hz %.3f s\n",
         curlSmall, threadSmall, threadSmall / curlSmall, loopSmall);
  printf("1 GiB download: curl %.3f s; poll thread %.3f s (%.2fx), peak memory +%ld KiB; main loop at 60 Hz %.3f s\n",
         curlBig, threadBig, threadBig / curlBig, rssGrown, loopBig);
  printf("idle poll: %.3f us per call\n", idleUs);
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  if (system(("rm -rf " + dir).c_str()) != 0) return 1;
  return 0;
}
