// Forced seeding against python3-libtorrent, whole processes, in one run: a 1 GiB game (8 files of 128 MiB, 4 MiB
// pieces) announced through opentracker and downloaded by aria2c (TCP, talking from 127.0.0.2) into an emptied
// target on tmpfs, from
// (a) python3-libtorrent with high_performance_seed() seeding the same files,
// (b) a project of this downloader seeding them (this program run with --seed: forced seeding, no limits, TCP only).
// The upload rate is 1 GiB over aria2c's seconds from its start to its exit; warm page cache, alternating, medians
// of 3. Goal: ours >= 0.9x python3-libtorrent's rate.
#include "zedBenchProcesses.h"

#include <kor_netns.h>

#include <zeload/zedLoader.h>
#include <zeload/zedProject.h>

#include <zenmo2/zeDebug.h>

#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace lt = libtorrent;
using namespace zed_bench;

namespace
{
const char *PYTHON = "/usr/bin/python3";

void quiet(const char *) {}

// The project's reports the seeding child waits on.
class Client : public IZenmo2DownloaderProjectCB
{
public:
  void onProjectState(int32_t state, int32_t) override { this->state = state; }
  void onProgress(float) override {}
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *) override {}
  void onPackComplete(const char *) override {}
  void onFileComplete(const char *) override {}
  void onActionTerminated() override { terminated = true; }
  void onBrokenFiles(IZenmo2Strings *) override {}
  void onFilesCheckDone() override {}
  void onDownloadDone() override {}
  void onUninstallDone() override {}
  void onPurifyDone() override {}
  void onError(int32_t code) override { error = code; }
  void onTorrentPause(bool) override {}
  void onFilesToDownload(IZenmo2Strings *) override {}
  void onDownloadSize(int64_t, int64_t) override {}
  void onOldZepUpdateFiles(IZenmo2Strings *) override {}
  IZenmo2String *onFileUnpack(const char *, const char *, UnpackType) override { return nullptr; }
  std::atomic<int32_t> state{0}, error{-1};
  std::atomic<bool> terminated{false};
};

template <class F> bool waitUntil(F ready, int seconds)
{
  for (auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;)
  {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

// The forced seed: "SEEDING" once the project seeds, then it serves until SIGTERM.
int runSeed(const std::string &game, const std::string &tracker)
{
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr); // the threads made below inherit the mask
  ZeDebug::redirectDebug(quiet);
  ZedLoader loader{ZePath()};
  const uint16_t port = uint16_t(freePort());
  loader.setLookupPorts(port, uint16_t(port + 5));
  loader.setDHT(false);
  loader.setLSD(false);
  loader.setUTP(false);
  const char *trackers[] = {tracker.c_str()};
  loader.setTrackers(trackers, 1);
  Client client;
  ZedProject project(loader, "game", ZePath(game), &client);
  project.seed();
  if (!waitUntil([&] { return client.state == ZE2_STATE_SEEDING || client.error >= 0; }, 120) ||
      client.state != ZE2_STATE_SEEDING)
    return 1;
  printf("SEEDING 1\n");
  fflush(stdout);
  int signal = 0;
  sigwait(&term, &signal);
  project.stop();
  waitUntil([&] { return client.terminated.load(); }, 30);
  return 0;
}

// aria2c downloading the torrent (its peers from the tracker) into `target`, from 127.0.0.2: the tracker lists our
// seed to itself, and the engine bans the address it found itself on. Seconds to its exit; negative on failure.
double runAria2c(const std::string &torrent, const std::string &target, const std::string &out)
{
  const auto start = Clock::now();
  pid_t pid = spawn({"aria2c", "--seed-time=0", "--dir=" + target, "--enable-dht=false", "--enable-dht6=false",
                     "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--file-allocation=none",
                     "--console-log-level=error", "--summary-interval=0", "--interface=127.0.0.2",
                     "--bt-stop-timeout=60", "--listen-port=" + std::to_string(freePort()), torrent},
                    out);
  int status = -1;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -seconds;
}

std::string hexHash(const std::string &torrent)
{
  std::ostringstream h;
  h << lt::torrent_info(torrent).info_hashes().v1;
  return h.str();
}

double median(std::vector<double> v)
{
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void forcedSeeding(const std::string &self, const std::string &work)
{
  const std::string game = work + "/game", zep = game + "/game.zep", torrent = work + "/game.torrent";
  const int trackerPort = freePort();
  const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  std::string files;
  for (int i = 0; i < 8; i++)
    files += std::string(i ? ", " : "") + "{\"path\": \"data/p" + std::to_string(i) +
             ".bin\", \"size\": 134217728, \"seed\": " + std::to_string(300 + i) + ", \"mtime\": 1600000000}";
  writeFile(work + "/gib.json", "{\"project\": \"game\", \"name\": \"game\", \"pieceLength\": 4194304, "
                                "\"sections\": {\"announce\": \"" +
                                    announce + "\"}, \"files\": [" + files + "]}");
  sh("mkdir -p " + quote(game) + " && " + PYTHON + " " + quote(ZEP_WRITER) + " " + quote(zep) + " --game " +
     quote(game) + " < " + quote(work + "/gib.json") + " > /dev/null && cp " + quote(zep) + " " + quote(torrent));
  sh("mkdir -p " + quote(work + "/tracker") + " && chmod 755 " + quote(work + "/tracker"));
  writeFile(work + "/tracker/whitelist", hexHash(torrent) + "\n");
  sh("chmod 644 " + quote(work + "/tracker/whitelist"));
  pid_t tracker = spawn({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(trackerPort), "-P",
                         std::to_string(trackerPort), "-d", work + "/tracker", "-w", "whitelist"},
                        work + "/tracker.out");
  const std::string target = "/dev/shm/zedSeedBench.target";
  const char *names[] = {"python3-libtorrent high_performance_seed", "ours (forced seeding)"};
  std::map<char, std::vector<double>> runs;
  bool failed = false;
  for (int run = 0; run < 3; run++)
    for (char c : std::string("ab"))
    {
      sh("cat " + quote(game) + "/data/* > /dev/null"); // warm: both seeds read from the page cache
      sh("rm -rf " + quote(target) + " && mkdir -p " + quote(target));
      const std::string seedOut = work + "/seed.out";
      unlink(seedOut.c_str());
      pid_t seed = c == 'a' ? spawn({PYTHON, work + "/seed.py", torrent, work, std::to_string(freePort())}, seedOut)
                            : spawn({self, "--seed", game, announce}, seedOut);
      const std::string ready = waitFor(seedOut, c == 'a' ? "PORT " : "SEEDING ");
      double seconds = 0;
      if (ready.empty())
        fprintf(stderr, "the seed did not start: %s\n", readFile(seedOut).c_str());
      else
        seconds = runAria2c(torrent, target, work + "/aria2.out");
      stop(seed);
      if (seconds <= 0)
      {
        failed = true;
        fprintf(stderr, "aria2c failed after %.1f s: %s\n", -seconds, readFile(work + "/aria2.out").c_str());
        continue;
      }
      printf("    run %d %-42s %7.3f s  %7.1f MiB/s\n", run + 1, names[c - 'a'], seconds, 1024 / seconds);
      runs[c].push_back(seconds);
    }
  const double theirs = median(runs['a']), ours = median(runs['b']);
  for (char c : std::string("ab"))
  {
    const double m = median(runs[c]);
    printf("  median %-42s %7.3f s  %7.1f MiB/s\n", names[c - 'a'], m, m > 0 ? 1024 / m : 0);
  }
  if (ours > 0 && theirs > 0)
    printf("  ours %.2fx python3-libtorrent's upload rate (goal >= 0.9x)%s\n", theirs / ours,
           failed ? "  (some runs FAILED)" : "");
  stop(tracker);
  sh("rm -rf " + quote(target) + " " + quote(game));
}
} // namespace

int main(int argc, char **argv)
{
  run_in_own_netns(KOR_IN_NETNS, argv);
  if (argc == 4 && std::string(argv[1]) == "--seed") return runSeed(argv[2], argv[3]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/var/tmp/zedSeedBench.XXXXXX";
  const std::string work = mkdtemp(tmpl);
  writeFile(work + "/seed.py", SEED_PY);
  printf("Forced seeding of 1 GiB to aria2c on loopback:\n");
  forcedSeeding(argv[0], work);
  sh("rm -rf " + quote(work));
  return 0;
}
