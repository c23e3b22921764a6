// What the crash reporter and the self-updater hand-off add to the launcher's start (installing the handler with
// the launcher's configuration; starting a do-nothing updater as the hand-off does), and the metrics sender's
// counter with its log line against the bare statsd counter on the same loopback sink.
#include "breakpadSetup.h"
#include "startApp.h"
#include "statSender.h"

#include <debug/kor_logSys.h>
#include <statsd/statsd.h>
#include <zenmo2/zePath.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// A datagram socket on the launcher's metrics port that nobody reads; -1 when the port is taken.
int bindSink()
{
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(StatSender::PORT);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (sockaddr *)&a, sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

void BM_enable_breakpad(benchmark::State &state)
{
  for (auto _ : state)
  {
    enable_breakpad();
    state.PauseTiming();
    shutdown_breakpad();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_enable_breakpad)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_hand_off_to_updater(benchmark::State &state)
{
  char marker[] = "/tmp/skydeck2_bench_XXXXXX";
  if (!mkdtemp(marker)) return state.SkipWithError("no scratch folder");
  const ZePath updater(std::string("/bin/true")), restart(std::string(marker) + "/launcher_restart.rq");
  for (auto _ : state)
  {
    if (!launchStartApp(updater, restart)) return state.SkipWithError("fork failed");
    state.PauseTiming();
    while (waitpid(-1, nullptr, 0) > 0)
    {
    }
    state.ResumeTiming();
  }
  rmdir(marker);
}
BENCHMARK(BM_hand_off_to_updater)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_stat_sender_counter(benchmark::State &state)
{
  const int sink = bindSink();
  if (sink < 0) return state.SkipWithError("port 20011 is taken");
  stat_sender.host = "127.0.0.1";
  stat_sender.init("bench");
  for (auto _ : state) stat_sender.counter("download.bytes", 1);
  stat_sender.shutdown();
  close(sink);
}
BENCHMARK(BM_stat_sender_counter)->Iterations(200000);

void BM_statsd_counter(benchmark::State &state)
{
  const int sink = bindSink();
  if (sink < 0) return state.SkipWithError("port 20011 is taken");
  const char *const keys[] = {"production", "launcher", "linux", nullptr};
  statsd::init(nullptr, keys, "127.0.0.1", StatSender::PORT, statsd::Env::production, statsd::Circuit{"production"},
               statsd::Application{"launcher"}, statsd::Platform{"linux"}, statsd::Project{"bench"},
               statsd::Host{"host_client"});
  for (auto _ : state) statsd::counter("download.bytes", 1);
  statsd::shutdown();
  close(sink);
}
BENCHMARK(BM_statsd_counter)->Iterations(200000);
} // namespace

int main(int argc, char **argv)
{
  // The launcher logs into a file: the counter's line is written as in a real run.
  char log[] = "/tmp/skydeck2_bench_log_XXXXXX";
  const int fd = mkstemp(log);
  if (fd >= 0) close(fd);
  start_classic_debug_system(log, true, false, 0, false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(log);
  return 0;
}
