// The launcher-service GET with host fallback over four loopback hosts with nothing listening, against the curl
// program trying the same four URLs in turn (one process per run, as the walk is one call).
#include "script/serviceRequests.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{
// A port of 127.0.0.1 that was free a moment ago: nothing listens on it on any loopback address.
int closed_port()
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

const int port = closed_port();
// The fixed fallback address of both walks: the fourth loopback host, in place of the maker's.
const char *const FALLBACK = "127.0.0.5";

// A walk whose end is an event the benchmark waits on.
class Walk final : public ZepmasterFailbackCb
{
public:
  Walk(const std::string &url, std::shared_ptr<ZeEvent> failed) : ZepmasterFailbackCb(url, {}), failed(failed) {}
  void onFailbackHttpError(const std::string &, int) override { failed->set(); }
  bool verifyAnswer(const std::vector<char> &) override { return true; }
  void onAnswer(const std::vector<char> &) override { failed->set(); }

private:
  std::shared_ptr<ZeEvent> failed;
};

void BM_FallbackWalk(benchmark::State &state)
{
  set_zepmaster_hosts({"127.0.0.3", "127.0.0.4"});
  zepmaster_fallback_address = FALLBACK;
  const std::string url = "http://127.0.0.2:" + std::to_string(port) + "/launcher/version.php";
  for (auto _ : state)
  {
    auto failed = std::make_shared<ZeEvent>();
    (new Walk(url, failed))->send();
    failed->wait(-1);
  }
}
BENCHMARK(BM_FallbackWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlFourUrls(benchmark::State &state)
{
  std::vector<std::string> args{"curl", "-s", "-o", "/dev/null"};
  for (const char *host : {"127.0.0.2", "127.0.0.3", "127.0.0.4", FALLBACK})
    args.push_back("http://" + std::string(host) + ":" + std::to_string(port) + "/launcher/version.php");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state)
  {
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
    {
      state.SkipWithError("curl not found");
      return;
    }
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_CurlFourUrls)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
