// The session's request framework against the service stand-in on loopback: 1000 sequential synchronous logins
// and 50 sessions with one asynchronous request each, against one curl process sending the same requests; and
// doAction's own cost with a request that completes at once, against a mutex lock pair and one allocation.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeSessionActions.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Times session and HTTP client calls beside curl runs of the same requests, all answered by one
// Python process that the first standIn() call starts and that reports its ports over a pipe.
// Special answers are posted to its control port, so answer() has to run before the requests that
// rely on it. Session benchmarks give doAction an action class and a lambda whose tuple matches
// that class's run arguments; a null call makes it synchronous, while a Zenmo2AsyncCall reports to
// CountCb. Code before a benchmark's state loop is not timed, which is why servers and files are
// prepared there.
extern char **environ;

namespace
{
void quiet(const char *) {}

// sessionServer.py with one plain listener; stopped when the program ends.
struct StandIn
{
  StandIn()
  {
    // Element 0 of a pipe is its read end and element 1 its write end: the child's stdout feeds
    // fromChild, and its stdin drains toChild.
    int fromChild[2], toChild[2];
    if (pipe(fromChild) || pipe(toChild)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const char *argv[] = {"python3", SESSION_SERVER_PY, R"({"listeners": [{"host": "127.0.0.2"}]})", nullptr};
    posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end, or the fscanf below would block forever if
    // the child exited before printing its READY line.
    close(fromChild[1]);
    close(toChild[0]);
    in = toChild[1];
    FILE *out = fdopen(fromChild[0], "r");
    if (!out || fscanf(out, "READY %d %d", &port, &controlPort) != 2) port = 0;
    if (out) fclose(out);
  }
  ~StandIn()
  {
    close(in);
    waitpid(pid, nullptr, 0);
    // The same name that bigManifest builds, so the two must change together. The files live on
    // tmpfs and would hold memory after the run; if bigManifest never ran, unlink just fails.
    std::string big = "/dev/shm/sessionRequests_bench_" + std::to_string(getpid()) + ".zep";
    unlink(big.c_str());
    unlink((big + ".md5").c_str());
  }
  std::string url(const std::string &path) const { return "http://127.0.0.2:" + std::to_string(port) + path; }
  // Sets the answer of one path (a JSON order of the stand-in's /__answer).
  void answer(const std::string &order) const
  {
    ZeHttp::Bytes body(order.begin(), order.end()), result;
    ZeHttp::self()->postSync("http://127.0.0.1:" + std::to_string(controlPort) + "/__answer", body, result);
  }
  pid_t pid = -1;
  int in = -1;
  int port = 0, controlPort = 0;
};

StandIn &standIn()
{
  static StandIn server;
  return server;
}

class BenchLogin : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &url, const ZeHttp::Params &params)
  {
    beginAction();
    return sendPost(url, params);
  }
};

class BenchAtOnce : public ZeSession::AsyncAction
{
public:
  using AsyncAction::AsyncAction;
  // Nothing is left to stop, because run completes the action before it returns.
  void stop() override {}
  bool run()
  {
    beginAction();
    // done comes before event.set, so a waiter released by the event cannot get ahead of the
    // result.
    done(ZENMO2_OK, nullptr);
    event.set();
    return true;
  }
};

// Has to stay in step with the data line in runCurl: for i = 7 both sides send login user7 with
// the same password.
ZeHttp::Params fields(int i)
{
  return {{"login", "user" + std::to_string(i)}, {"password", "secret"}};
}

// One curl process sending `count` POSTs of the same bodies, at most `parallel` at a time.
void runCurl(int count, int parallel)
{
  std::string config = "/tmp/sessionRequests_bench_" + std::to_string(getpid()) + ".cfg";
  FILE *f = fopen(config.c_str(), "w");
  for (int i = 0; i < count; i++)
  {
    // In a curl config, next starts a new transfer with fresh options, so each block repeats its
    // own data and output. A count of 3 writes two next lines.
    if (i) fprintf(f, "next\n");
    fprintf(f, "url = \"%s\"\ndata = \"login=user%d&password=secret\"\noutput = \"/dev/null\"\n",
            standIn().url("/login.php").c_str(), i);
  }
  fclose(f);
  std::string max = std::to_string(parallel);
  // Used only when parallel is above 1, for example 50 with --parallel-max 50; otherwise the
  // serial list below makes curl take the URLs one after another.
  const char *argv[] = {"curl",           "-s",        "-K",   config.c_str(), parallel > 1 ? "--parallel" : "-s",
                        "--parallel-max", max.c_str(), nullptr};
  const char *serial[] = {"curl", "-s", "-K", config.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  posix_spawnp(&pid, "curl", &actions, nullptr, const_cast<char **>(parallel > 1 ? argv : serial), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Waiting puts curl's whole run into the timing and keeps the config file in place until curl
  // has finished with it.
  waitpid(pid, nullptr, 0);
  unlink(config.c_str());
}

void BM_SyncLogins(benchmark::State &state)
{
  ZeDebug::redirectDebug(&quiet);
  ZeSession *s = new ZeSession("bench", "", 0, "");
  std::string url = standIn().url("/login.php");
  for (auto _ : state)
    for (int i = 0; i < 1000; i++)
      s->doAction<false, BenchLogin>(ZeSession::LOGIN, ZENMO2_MSG_LOGIN, nullptr, ze_session_out::None(),
                                     [&] { return std::make_tuple(url, fields(i)); });
  s->free();
}
BENCHMARK(BM_SyncLogins)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The HTTP client alone: the same 1000 POSTs, each awaited, without the session.
void BM_HttpClientSequential(benchmark::State &state)
{
  ZeDebug::redirectDebug(&quiet);
  std::string url = standIn().url("/login.php");
  for (auto _ : state)
    for (int i = 0; i < 1000; i++)
    {
      ZeHttp::Bytes answer;
      ZeHttp::self()->postSync(url, fields(i), answer);
    }
}
BENCHMARK(BM_HttpClientSequential)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlSequential(benchmark::State &state)
{
  standIn();
  for (auto _ : state) runCurl(1000, 1);
}
BENCHMARK(BM_CurlSequential)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

struct CountCb : IZenmo2Cb
{
  void onMessage(int, void *, int, const void *) override
  {
    // The atomic increment lets exactly one call see 50, even if calls overlap. The number must
    // match the session count in BM_FiftySessions.
    if (++calls == 50) all.set();
  }
  std::atomic<int> calls{0};
  ZeEvent all;
};

void BM_FiftySessions(benchmark::State &state)
{
  ZeDebug::redirectDebug(&quiet);
  std::string url = standIn().url("/login.php");
  for (auto _ : state)
  {
    // A new counter per iteration starts from zero, and it outlives the sessions that report to
    // it, as they are freed before the scope ends. Creating and freeing the sessions is part of
    // the timing.
    CountCb cb;
    std::vector<ZeSession *> sessions;
    for (int i = 0; i < 50; i++)
    {
      sessions.push_back(new ZeSession("bench", "", 0, ""));
      Zenmo2AsyncCall call = {&cb, nullptr};
      sessions.back()->doAction<false, BenchLogin>(ZeSession::LOGIN, ZENMO2_MSG_LOGIN, &call, ze_session_out::None(),
                                                   [&] { return std::make_tuple(url, fields(i)); });
    }
    cb.all.wait(60000);
    for (ZeSession *s : sessions) s->free();
  }
}
BENCHMARK(BM_FiftySessions)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlParallel50(benchmark::State &state)
{
  standIn();
  for (auto _ : state) runCurl(50, 50);
}
BENCHMARK(BM_CurlParallel50)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs a shell command line and waits for it.
void shell(const std::string &command)
{
  const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid;
  posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char **>(argv), environ);
  waitpid(pid, nullptr, 0);
}

// A 64 MiB manifest on tmpfs behind the stand-in's manifest index; its MD5 from md5sum.
const std::string &bigManifest()
{
  // The initializer runs once, on the first call, so both manifest benchmarks share one file and
  // one pair of answers.
  static std::string path = []
  {
    std::string file = "/dev/shm/sessionRequests_bench_" + std::to_string(getpid()) + ".zep";
    // 67108864 is 64 * 1024 * 1024. md5sum prints the digest followed by the file name, and cut
    // keeps the 32 hex digits.
    shell("head -c 67108864 /dev/urandom > " + file + " && md5sum " + file + " | cut -c1-32 > " + file + ".md5");
    char md5[64] = "";
    if (FILE *f = fopen((file + ".md5").c_str(), "r"))
    {
      if (!fgets(md5, sizeof(md5), f)) md5[0] = 0;
      fclose(f);
    }
    // Cuts off the newline that fgets keeps after the 32 digits.
    md5[32] = 0;
    standIn().answer(R"({"path": "/files/big.zep", "file": ")" + file + "\"}");
    // The index body is two lines, the MD5 and then the file's URL. The doubled backslash leaves
    // \n as a JSON escape, since a raw line break is not valid inside a JSON string.
    standIn().answer(R"({"path": "/zeitem/get_zep.php", "body": ")" + std::string(md5) + "\\n" +
                     standIn().url("/files/big.zep") + "\"}");
    return file;
  }();
  return path;
}

void BM_Manifest64MiB(benchmark::State &state)
{
  ZeDebug::redirectDebug(&quiet);
  bigManifest();
  ZeSession *s = new ZeSession("bench", "", 0, "");
  s->setOptionStringSync(ZENMO2_OPT_ZEP_URL, standIn().url("/zeitem/get_zep.php").c_str());
  s->setOptionIntSync(ZENMO2_OPT_ZEPMASTER_FALLBACK, 0);
  for (auto _ : state)
  {
    IZenmo2Binary *binary = nullptr;
    if (s->getCurrentZepSync("game", &binary) != ZENMO2_OK) state.SkipWithError("the download failed");
    // Freed in every pass, so 64 MiB results do not pile up; the cost of freeing is timed too.
    if (binary) binary->free();
  }
  s->free();
}
BENCHMARK(BM_Manifest64MiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// curl asks the index, then fetches the file through md5sum.
void BM_CurlManifest64MiB(benchmark::State &state)
{
  bigManifest();
  // The & signs rely on the single quotes the command puts round this URL; unquoted, sh would end
  // the command at the first one and run it in the background.
  std::string index = standIn().url("/zeitem/get_zep.php?consist=1&proj=game&tag=");
  for (auto _ : state)
    shell("curl -s '" + index + "' > /dev/null && curl -s '" + standIn().url("/files/big.zep") +
          "' | md5sum > /dev/null");
}
BENCHMARK(BM_CurlManifest64MiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1000 version checks (the issue's 10,000 take minutes with a new connection per request).
void BM_CheckVersion1000(benchmark::State &state)
{
  ZeDebug::redirectDebug(&quiet);
  std::string folder = "/dev/shm/sessionRequests_bench_" + std::to_string(getpid());
  // The manifest is bencoded, each string prefixed by its length: 3:1.0 is the version 1.0. A
  // version of another length needs another prefix. The service answers 1.1, so the two differ on
  // every check.
  shell("mkdir -p " + folder + " && printf 'd3:zepd7:version3:1.0ee' > " + folder + "/game.zep");
  standIn().answer(R"({"path": "/zeitem/get_version.php", "body": "1.1"})");
  ZeSession *s = new ZeSession("bench", "", 0, "");
  s->setOptionStringSync(ZENMO2_OPT_VERSION_URL, standIn().url("/zeitem/get_version.php").c_str());
  s->setOptionIntSync(ZENMO2_OPT_ZEPMASTER_FALLBACK, 0);
  for (auto _ : state)
    for (int i = 0; i < 1000; i++)
    {
      bool newer = false;
      s->checkVersionSync(folder.c_str(), "game", &newer);
    }
  s->free();
  shell("rm -rf " + folder);
}
BENCHMARK(BM_CheckVersion1000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlVersion1000(benchmark::State &state)
{
  std::string config = "/tmp/sessionRequests_bench_" + std::to_string(getpid()) + ".urls";
  // Written once, before the loop, so unlike in runCurl the config's creation is not timed.
  FILE *f = fopen(config.c_str(), "w");
  for (int i = 0; i < 1000; i++)
    fprintf(f, "%surl = \"%s\"\noutput = \"/dev/null\"\n", i ? "next\n" : "",
            standIn().url("/zeitem/get_version.php?proj=game&tag=").c_str());
  fclose(f);
  for (auto _ : state) shell("curl -s -K " + config);
  unlink(config.c_str());
}
BENCHMARK(BM_CurlVersion1000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The sweep of 57 slots, the slot checks, creation, run and the synchronous collection.
void BM_DoActionAtOnce(benchmark::State &state)
{
  ZeDebug::redirectDebug(&quiet);
  ZeSession *s = new ZeSession("bench", "", 0, "");
  for (auto _ : state)
    benchmark::DoNotOptimize(s->doAction<false, BenchAtOnce>(ZeSession::LOCAL_VERSION, ZENMO2_MSG_LOCAL_VERSION,
                                                             nullptr, ze_session_out::None(),
                                                             [] { return std::make_tuple(); }));
  s->free();
}
BENCHMARK(BM_DoActionAtOnce);

// The floor: one lock pair and one allocation.
void BM_MutexAndAllocation(benchmark::State &state)
{
  // Only this thread takes the lock, so the floor holds no waiting.
  std::mutex lock;
  for (auto _ : state)
  {
    lock.lock();
    lock.unlock();
    auto *p = new std::string("x");
    // Makes the pointer escape; otherwise the compiler may remove the new and delete pair
    // altogether.
    benchmark::DoNotOptimize(p);
    delete p;
  }
}
BENCHMARK(BM_MutexAndAllocation);
} // namespace

BENCHMARK_MAIN();
