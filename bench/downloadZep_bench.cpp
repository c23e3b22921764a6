// The install of a 64 MiB manifest through the manifest update (the fetch through the session from the
// manifest-index stand-in with its MD5 check, the validation, the flushed temporary file, the renames and the real
// downloader's comparison), against `curl -o tmp && sync tmp && mv tmp` of the same file, in one run. Both write
// into one folder beside the program, on a disk where fsync costs what it costs.
#include "downloaderProject/downloadZep.h"
#include "shell.h"

#include <osApiWrappers/kor_threadId.h>
#include <zeload/zedLoader.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeHttp.h>
#include <zenmo2/zeSession.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{
void quiet(const char *) {}

// Runs a shell command line and waits for it; whether it exited with 0.
bool shell(const std::string &command)
{
  const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) return false;
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// sessionServer.py with one plain listener; stopped when the program ends.
struct StandIn
{
  StandIn()
  {
    int fromChild[2], toChild[2];
    if (pipe2(fromChild, O_CLOEXEC) || pipe2(toChild, O_CLOEXEC)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const char *argv[] = {"python3", SESSION_SERVER_PY, R"({"listeners": [{"host": "127.0.0.2"}]})", nullptr};
    posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fromChild[1]);
    close(toChild[0]);
    in = toChild[1];
    FILE *out = fdopen(fromChild[0], "r");
    if (!out || fscanf(out, "READY %d %d", &port, &controlPort) != 2) port = 0;
    if (out) fclose(out);
  }
  // Its input closed, the server ends; one still serving a kept connection after 5 s is ended.
  ~StandIn()
  {
    close(in);
    for (int i = 0; i < 500 && waitpid(pid, nullptr, WNOHANG) == 0; i++) usleep(10000);
    if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
  std::string url(const std::string &path) const { return "http://127.0.0.2:" + std::to_string(port) + path; }
  void answer(const std::string &order) const
  {
    ZeHttp::Bytes body(order.begin(), order.end()), result;
    ZeHttp::self()->postSync("http://127.0.0.1:" + std::to_string(controlPort) + "/__answer", body, result);
  }
  pid_t pid = -1;
  int in = -1;
  int port = 0, controlPort = 0;
};

// The served manifest (64 MiB, by the manifest writer) on tmpfs, the game folder beside
// the program, the stand-in's index naming the manifest with its MD5, and the downloader.
struct Fixture
{
  Fixture()
  {
    init_main_thread_id();
    ZeDebug::redirectDebug(&quiet);
    served = "/dev/shm/downloadZep_bench_" + std::to_string(getpid()) + ".zep";
    game = ZeFs::getCurrentDir().str() + "/downloadZep_bench_game";
    // The manifest writer's description: one file and a 64 MiB zip section, the bulk of a real UI manifest.
    const char *script = "import json, os, subprocess, sys\n"
                         "d = {'project': 'game', 'files': [{'path': 'a.txt', 'content': 'alpha'}],\n"
                         "     'sections': {'ui': 'hex:' + os.urandom(64 * 1024 * 1024).hex()}}\n"
                         "subprocess.run(['/usr/bin/python3', sys.argv[1], sys.argv[2], '--no-model'], check=True,\n"
                         "               input=json.dumps(d).encode(), stdout=subprocess.DEVNULL)\n";
    const std::string py = "/dev/shm/downloadZep_bench_" + std::to_string(getpid()) + ".py";
    if (FILE *f = fopen(py.c_str(), "w"))
    {
      fputs(script, f);
      fclose(f);
    }
    ok = shell("/usr/bin/python3 " + py + " " ZEP_WRITER " " + served) &&
         shell("rm -rf " + game + " && mkdir -p " + game);
    unlink(py.c_str());
    char md5[64] = "";
    if (FILE *p = popen(("md5sum " + served + " | cut -c1-32").c_str(), "r"))
    {
      if (!fgets(md5, sizeof(md5), p)) md5[0] = 0;
      pclose(p);
    }
    md5[32] = 0;
    ok = ok && server.port > 0;
    server.answer(R"({"path": "/files/game.zep", "file": ")" + served + "\"}");
    server.answer(R"({"path": "/zeitem/get_zep.php", "body": ")" + std::string(md5) + "\\n" +
                  server.url("/files/game.zep") + "\"}");
    session = new ZeSession("bench", "", 0, "");
    session->setOptionStringSync(ZENMO2_OPT_ZEP_URL, server.url("/zeitem/get_zep.php").c_str());
    session->setOptionIntSync(ZENMO2_OPT_ZEPMASTER_FALLBACK, 0);
    zenmo2 = session;
    loader = new ZedLoader(ZePath(game + "_config"));
    zeload = loader;
    project = std::make_unique<DownloaderProject>("game", ZePath(game), false);
  }
  ~Fixture()
  {
    project->shutdown();
    project.reset();
    zeload = nullptr;
    loader->free();
    zenmo2 = nullptr;
    session->free();
    unlink(served.c_str());
    shell("rm -rf " + game + " " + game + "_config");
  }

  StandIn server;
  std::string served, game;
  bool ok = false;
  ZeSession *session = nullptr;
  ZedLoader *loader = nullptr;
  std::unique_ptr<DownloaderProject> project;
};

Fixture &fixture()
{
  static Fixture f;
  return f;
}

void BM_UpdateZep64MiB(benchmark::State &state)
{
  Fixture &f = fixture();
  if (!f.ok) state.SkipWithError("no stand-in or manifest");
  const ZePath zep(f.game + "/game.zep");
  for (auto _ : state)
  {
    // The thread body on this thread: no closures, so its ends log the null-callback line.
    DownloadZep job(f.project.get(), "", "game", zep, Sqrat::Object(), Sqrat::Object(), Sqrat::Object(),
                    Sqrat::Object());
    job.action();
    if (ZeFs::getFileSize(zep) != ZeFs::getFileSize(ZePath(f.served)))
      state.SkipWithError("the manifest was not installed");
  }
}
BENCHMARK(BM_UpdateZep64MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlSyncMv64MiB(benchmark::State &state)
{
  Fixture &f = fixture();
  if (!f.ok) state.SkipWithError("no stand-in or manifest");
  const std::string temp = f.game + "/curl.tmp", target = f.game + "/curl.zep";
  for (auto _ : state)
    if (!shell("curl -s -o " + temp + " " + f.server.url("/files/game.zep") + " && sync " + temp + " && mv " + temp +
               " " + target))
      state.SkipWithError("curl failed");
}
BENCHMARK(BM_CurlSyncMv64MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
