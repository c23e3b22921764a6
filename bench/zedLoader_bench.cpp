// The poll-mode report queue and the torrent session's start, in one run inside a network namespace of its own
// (the program runs itself again through testing/inNetns.sh):
// - 10^6 mixed reports from one thread, polled on another, against a std::mutex with a
//   std::deque<std::unique_ptr<...>> of the same messages; and a run of progress reports, whose queue stays at one
//   message (the queue_size counter);
// - getSession until its port accepts a connection, against python3-libtorrent's session() with the same settings
//   pack until the same; medians of 20 starts.
#include <kor_netns.h>

#include <zeload/zedLoader.h>
#include <zeload/zedProjectPoll.h>

#include <zenmo2/zeDebug.h>

#include <benchmark/benchmark.h>

#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lt = libtorrent;

namespace
{
using Clock = std::chrono::steady_clock;
// Keep this a multiple of ten: the kinds repeat every ten reports, and OTHERS is checked for an
// exact match. With 1000009, two further reports that are not progress would be sent and the check
// would fail.
constexpr int REPORTS = 1000000;

void quiet(const char *) {}

// Counts what it is told.
class CountingClient : public IZenmo2DownloaderProjectCB
{
public:
  void onProjectState(int32_t, int32_t) override { others++; }
  void onProgress(float) override { progress++; }
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *) override { others++; }
  void onPackComplete(const char *) override { others++; }
  void onActionTerminated() override { others++; }
  void onBrokenFiles(IZenmo2Strings *) override { others++; }
  void onFilesCheckDone() override { others++; }
  void onDownloadDone() override { others++; }
  void onUninstallDone() override { others++; }
  void onPurifyDone() override { others++; }
  void onError(int32_t) override { others++; }
  void onTorrentPause(bool) override { others++; }
  void onFilesToDownload(IZenmo2Strings *) override { others++; }
  bool usePoll() const override { return true; }

  // Plain integers, so the callbacks have to come from one thread, the one that polls. They are
  // kept apart because the number of progress reports delivered may be lower than the number sent,
  // while the others must all arrive.
  uint64_t progress = 0, others = 0;
};

// The mix: seven progress reports in ten, then a state change, a network status and a pause.
template <typename Sink> void produce(Sink &&sink)
{
  // The last digit of i is the kind: 0 to 6 are progress, 7 a state change, 8 a network status and
  // 9 a pause. Both queues are fed by this same loop, so they get the same sequence.
  for (int i = 0; i < REPORTS; i++) sink(i % 10, i);
}

// 1000000 / 10 * 3 = 300000, the count that both benchmarks expect after each run.
constexpr uint64_t OTHERS = REPORTS / 10 * 3;

void BM_PollQueue(benchmark::State &state)
{
  ZedLoader loader{ZePath()};
  CountingClient client;
  ZedProjectPoll project(loader, "bench", ZePath(std::string("/tmp")), &client);
  // Takes out whatever is queued before the first run, since a leftover would be counted in that
  // run's others.
  while (project.poll())
  {
  }
  const Zenmo2DownloaderNetStatus status{};
  for (auto _ : state)
  {
    // Reset while no producer is running, so that each run is checked by itself and the counters
    // reported at the end are those of the last run.
    client.progress = client.others = 0;
    std::atomic<bool> done{false};
    std::thread producer(
        [&]
        {
          produce(
              [&](int kind, int i)
              {
                if (kind < 7)
                  project.onProgress(float(i % 100));
                else if (kind == 7)
                  project.onStateChanged(2, 0);
                else if (kind == 8)
                  project.onNetStatus(&status);
                else
                  project.onTorrentPause(i & 1);
              });
          // Set after the last report. The polling loop ends on this flag and not on an empty
          // queue, because poll() may also find nothing when the producer is merely slower.
          done = true;
        });
    while (!done.load()) project.poll();
    // Joined before done goes out of scope, as the thread refers to it. From here on no report is
    // added, so the loop below can drain what was queued between the last poll and the flag.
    producer.join();
    while (project.poll())
    {
    }
    if (client.others != OTHERS) state.SkipWithError("a report was lost");
  }
  state.counters["progress_delivered"] = double(client.progress);
  state.counters["others_delivered"] = double(client.others);
}

// The baseline's messages: one class per kind, as the queue's.
struct Message
{
  // Virtual because the queue holds and deletes the messages through std::unique_ptr<Message>.
  virtual ~Message() = default;
  virtual void act(IZenmo2DownloaderProjectCB *cb) = 0;
};
struct ProgressMessage : Message
{
  explicit ProgressMessage(float percent) : percent(percent) {}
  void act(IZenmo2DownloaderProjectCB *cb) override { cb->onProgress(percent); }
  float percent;
};
struct StateMessage : Message
{
  void act(IZenmo2DownloaderProjectCB *cb) override { cb->onProjectState(2, 0); }
};
struct NetMessage : Message
{
  explicit NetMessage(const Zenmo2DownloaderNetStatus &status) : status(status) {}
  void act(IZenmo2DownloaderProjectCB *cb) override { cb->onNetworkStatus(&status); }
  // A copy, so the message does not depend on the caller's status. The pointer that act() passes
  // on is good only during the callback, as poll() destroys the message afterwards.
  Zenmo2DownloaderNetStatus status;
};
struct PauseMessage : Message
{
  explicit PauseMessage(bool paused) : paused(paused) {}
  void act(IZenmo2DownloaderProjectCB *cb) override { cb->onTorrentPause(paused); }
  bool paused;
};

void BM_MutexDeque(benchmark::State &state)
{
  CountingClient client;
  std::mutex mutex;
  std::deque<std::unique_ptr<Message>> queue;
  auto poll = [&]
  {
    // Declared outside the locked block, so that the callback and the deletion of the message both
    // come after the mutex is released, and the producer can push meanwhile.
    std::unique_ptr<Message> message;
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (queue.empty()) return false;
      message = std::move(queue.front());
      queue.pop_front();
    }
    message->act(&client);
    return true;
  };
  const Zenmo2DownloaderNetStatus status{};
  for (auto _ : state)
  {
    client.progress = client.others = 0;
    std::atomic<bool> done{false};
    std::thread producer(
        [&]
        {
          produce(
              [&](int kind, int i)
              {
                std::unique_ptr<Message> message;
                if (kind < 7)
                  message = std::make_unique<ProgressMessage>(float(i % 100));
                else if (kind == 7)
                  message = std::make_unique<StateMessage>();
                else if (kind == 8)
                  message = std::make_unique<NetMessage>(status);
                else
                  message = std::make_unique<PauseMessage>(i & 1);
                // Taken only once the message is built, which keeps the allocation out of the
                // locked part.
                std::lock_guard<std::mutex> hold(mutex);
                queue.push_back(std::move(message));
              });
          done = true;
        });
    while (!done.load()) poll();
    producer.join();
    while (poll())
    {
    }
    // Nothing is merged here, so a complete run also delivers all 700000 progress reports, the
    // figure to hold against the other queue's progress_delivered.
    if (client.others != OTHERS) state.SkipWithError("a report was lost");
  }
  state.counters["progress_delivered"] = double(client.progress);
  state.counters["others_delivered"] = double(client.others);
}

// Wall time, because the work is shared between two threads and the CPU time of the polling thread
// alone would miss the producer's part.
BENCHMARK(BM_MutexDeque)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PollQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10^6 progress reports with nobody polling: the queue keeps one.
void BM_PollQueueProgressRun(benchmark::State &state)
{
  ZedLoader loader{ZePath()};
  CountingClient client;
  ZedProjectPoll project(loader, "bench", ZePath(std::string("/tmp")), &client);
  while (project.poll())
  {
  }
  for (auto _ : state)
    for (int i = 0; i < REPORTS; i++) project.onProgress(float(i % 100));
  // Read after all the runs with no poll between them, so reports that piled up would show here as
  // a multiple of the iterations.
  state.counters["queue_size"] = double(project.queue.size());
}
BENCHMARK(BM_PollQueueProgressRun)->Unit(benchmark::kMillisecond);

// Used on both sides: as the iteration count of our benchmark and as the last argument of the
// Python script.
constexpr int STARTS = 20;

// Waits at most 10 s until 127.0.0.1:port accepts a TCP connection.
bool waitListening(int port)
{
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < limit)
  {
    // A new socket for every try, since one whose connect() failed can't be relied on for another.
    // If socket() itself fails, connect() fails on the -1 and the loop tries again until the
    // limit.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(50)); // no busy spin beside the session threads
  }
  return false;
}

double median(std::vector<double> values)
{
  // Sorts its own copy, so the caller's order stays. With an even count it takes the upper of the
  // two middle values: for 20 values index 10, the eleventh smallest, just as the Python script
  // does.
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_GetSessionToListening(benchmark::State &state)
{
  std::vector<double> millis;
  int port = 40000;
  for (auto _ : state)
  {
    ZedLoader *loader = new ZedLoader(ZePath());
    loader->setLookupPorts(uint16_t(port), uint16_t(port + 10));
    // Started after the loader is made and its ports are set, so only getSession() and the wait
    // are timed.
    const Clock::time_point start = Clock::now();
    loader->getSession();
    bool listening = waitListening(port);
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Manual time is given in seconds, hence the division. It is set before free(), which leaves
    // the shutdown out of the result.
    state.SetIterationTime(millis.back() / 1e3);
    loader->free();
    if (!listening) state.SkipWithError("the session never listened");
    // Each start gets ports of its own: 40000 to 40010, then 40020 to 40030, up to 40380 to 40390.
    // A port still held by the previous session thus can't disturb the next one.
    port += 20;
  }
  state.counters["median_ms"] = median(millis);
}

// The settings our session is made with, as JSON for python3-libtorrent.
std::string settingsJson(int port)
{
  ZedLoader loader{ZePath()};
  loader.setLookupPorts(uint16_t(port), uint16_t(port + 10));
  lt::settings_pack pack = loader.makeSessionParams().settings;
  std::string json = "{";
  // Expects value as finished JSON text, so strings come with their quotes and booleans as words.
  // The comma is left out while json holds only the opening brace.
  auto add = [&](int setting, const std::string &value)
  { json += std::string(json.size() > 1 ? ", " : "") + "\"" + lt::name_for_setting(setting) + "\": " + value; };
  // libtorrent numbers its settings from a separate base for each type, so three loops go over
  // them; has_val() passes on only those the pack contains.
  for (int i = 0; i < lt::settings_pack::num_string_settings; i++)
    if (pack.has_val(lt::settings_pack::string_type_base + i))
      add(lt::settings_pack::string_type_base + i, "\"" + pack.get_str(lt::settings_pack::string_type_base + i) + "\"");
  for (int i = 0; i < lt::settings_pack::num_int_settings; i++)
    if (pack.has_val(lt::settings_pack::int_type_base + i))
      add(lt::settings_pack::int_type_base + i, std::to_string(pack.get_int(lt::settings_pack::int_type_base + i)));
  for (int i = 0; i < lt::settings_pack::num_bool_settings; i++)
    if (pack.has_val(lt::settings_pack::bool_type_base + i))
      add(lt::settings_pack::bool_type_base + i,
          pack.get_bool(lt::settings_pack::bool_type_base + i) ? "true" : "false");
  return json + "}";
}

// python3-libtorrent's session() with the same pack, STARTS times in one process; the median in ms.
void BM_PythonSessionToListening(benchmark::State &state)
{
  const int port = 50000;
  // A writable array, because mkstemp() replaces the X characters in place; afterwards it holds
  // the real name for the command and for unlink().
  char path[] = "/tmp/zedLoader_bench.XXXXXX";
  int fd = mkstemp(path);
  // The clock starts after the imports, so the interpreter's own start is not counted. Each run
  // overrides listen_interfaces with its own port, from 50000 to 50380, clear of the ports used by
  // our benchmark.
  const std::string script = R"PY(
import json, socket, sys, time
import libtorrent as lt
pack, port, starts = json.loads(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
times = []
for run in range(starts):
    p = port + 20 * run
    pack["listen_interfaces"] = "0.0.0.0:%d,[::]:%d" % (p, p)
    start = time.monotonic()
    session = lt.session(pack)
    limit = start + 10
    while time.monotonic() < limit:
        try:
            socket.create_connection(("127.0.0.1", p)).close()
            break
        except OSError:
            pass
    times.append((time.monotonic() - start) * 1000)
    del session
print(sorted(times)[len(times) // 2])
)PY";
  if (fd < 0 || write(fd, script.data(), script.size()) != ssize_t(script.size()))
  {
    state.SkipWithError("no script file");
    return;
  }
  close(fd);
  std::string quoted = settingsJson(port);
  // The JSON goes to the shell in single quotes, so each quote inside becomes four characters:
  // close, escaped quote, reopen. Stepping on by 4 passes over them; a smaller step would find the
  // inserted quotes again and never end.
  for (size_t at = 0; (at = quoted.find('\'', at)) != std::string::npos; at += 4) quoted.replace(at, 1, "'\\''");
  const std::string command = std::string("/usr/bin/python3 ") + path + " '" + quoted + "' " + std::to_string(port) +
                              " " + std::to_string(STARTS);
  double medianMs = 0;
  for (auto _ : state)
  {
    FILE *out = popen(command.c_str(), "r");
    // The script prints a single number, so if Python or the import fails there is nothing to read
    // and fscanf() does not return 1.
    if (!out || fscanf(out, "%lf", &medianMs) != 1) state.SkipWithError("python3-libtorrent failed");
    if (out) pclose(out);
    // Reports the median measured inside the script, not how long the process ran. One iteration
    // is therefore enough, as it already contains all the starts.
    state.SetIterationTime(medianMs / 1e3);
  }
  unlink(path);
  state.counters["median_ms"] = medianMs;
}

BENCHMARK(BM_PythonSessionToListening)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetSessionToListening)->UseManualTime()->Iterations(STARTS)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
  // Has to come before Initialize(), which removes the benchmark flags it knows from argv; the
  // second run of the program needs them all.
  run_in_own_netns(KOR_IN_NETNS, argv);
  ZeDebug::redirectDebug(&quiet);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
