// The downloader against python3-libtorrent, whole processes, in one run with the same seed and manifests:
// - CPU at a fixed rate: a 2 GiB manifest (16 files, 1 MiB pieces) downloaded over TCP from a fresh
//   python3-libtorrent seed on loopback, capped at 200 MiB/s (the global and the local peer class alike).
//   CPU seconds of the client's process (/proc/self/stat) from the start of the download to its end, for a project
//   of this downloader (this program run with --rate) and a python3-libtorrent client; the action thread's and the
//   alert router's shares of one core. Three runs each, alternating; medians.
// - Memory per torrent: 50 manifests of 10,000 files (4 KiB each, 64 KiB pieces) added paused, no peers: RSS
//   growth per torrent over the idle session, for 50 projects (--mem) and a python3-libtorrent session adding the
//   same 50 torrents paused.
// - Stopping all 50 projects at once: from the 50 stop calls to the last project's end.
// - Install speed: a 1 GiB manifest (8 files, 4 MiB pieces) installed by a project (this program run with --install:
//   the download action with its plug-ins, opentracker as its tracker and the python3-libtorrent seed as a forced
//   peer, no limits) from a fresh warm seed into an emptied target, against python3-libtorrent with defaults, the
//   same tuned (high_performance_seed, hashing_threads 8), aria2c and transmission-cli (both through the tracker),
//   alternating, medians of 3, on disk (no fsync) and once on tmpfs (/dev/shm). Goals: >= 400 MiB/s and >= 1.4x
//   the tuned client. Beside each run, the CPU seconds of the seed's busiest thread (its network thread) while it
//   served that client.
// - Install spread: 20 installs of a 1 GiB manifest laid out as the demo game (300 files of Pareto-distributed
//   sizes, 256 KiB pieces: a pad file after nearly every file, so blocks that end in pad bytes), by a project
//   (this program run with --install-web) from a fresh python3-libtorrent seed as a forced peer and an nginx web
//   seed through the seed pool, at 128 MiB/s (the loopback class limited too), all on tmpfs: the least, the median
//   and the most seconds. Goal: the most below 1.5x the median.
// - Start with resume: a 100,000-file manifest (16 KiB pieces) with all its files in place but the last, no peers,
//   started once (a full check; the stop writes the resume file), then, in a fresh process each (--start), from its
//   resume file, timed from download() to downloading; against python3-libtorrent reading the manifest and its own
//   resume data of the same torrent and adding it, up to downloading. Medians of 3. Goal: within 2x.
// Goals: CPU at most 0.8x python3-libtorrent's; action thread under 1 %, router under 2 % of a core; RSS per
// torrent at most 1.0x; the stop within 5 s.
#include "zedBenchProcesses.h"

#include <kor_netns.h>

#include <zeload/zedLoader.h>
#include <zeload/zedProject.h>

#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeDebug.h>

#include <libtorrent/peer_class.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lt = libtorrent;
using namespace zed_bench;

namespace
{
const char *PYTHON = "/usr/bin/python3";
constexpr int RATE = 200 << 20;
constexpr int PROJECTS = 50;
// The spread's installs take about 8 s each at this rate: a stall of seconds stands out of the machine's noise.
constexpr int SPREAD_RATE = 128 << 20;

void quiet(const char *) {}

// CPU seconds of this process, or of the thread `tid`, from its stat file (utime + stime).
double cpuSeconds(const std::string &statPath)
{
  const std::string stat = readFile(statPath);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++)
  {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds per thread name of this process.
std::map<std::string, double> threadSeconds()
{
  std::map<std::string, double> out;
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent *e = readdir(dir))
  {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string name = readFile(task + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out[name] += cpuSeconds(task + "/stat");
  }
  closedir(dir);
  return out;
}

// CPU seconds of each thread of the process `pid`, by thread id.
std::map<std::string, double> taskSeconds(pid_t pid)
{
  std::map<std::string, double> out;
  const std::string root = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(root.c_str());
  if (!dir) return out;
  while (dirent *e = readdir(dir))
    if (e->d_name[0] != '.') out[e->d_name] = cpuSeconds(root + "/" + e->d_name + "/stat");
  closedir(dir);
  return out;
}

// The most CPU seconds one thread of `after` spent since `before` (a thread new in `after` counts from 0).
double busiestThread(const std::map<std::string, double> &before, const std::map<std::string, double> &after)
{
  double most = 0;
  for (const auto &[tid, seconds] : after)
  {
    const auto was = before.find(tid);
    most = std::max(most, seconds - (was == before.end() ? 0 : was->second));
  }
  return most;
}

long rssKb()
{
  const std::string status = readFile("/proc/self/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : atol(status.c_str() + at + 6);
}

// The downloader's threads get their names at the OS level, so that their CPU can be read per thread.
int namedThread(pthread_t *thread, const pthread_attr_t *attr, void *(*proc)(void *), void *arg)
{
  const int rc = pthread_create(thread, attr, proc, arg);
  if (rc == 0) pthread_setname_np(*thread, static_cast<ZeBetterThread *>(arg)->name.substr(0, 15).c_str());
  return rc;
}

class Client : public IZenmo2DownloaderProjectCB
{
public:
  void onProjectState(int32_t state, int32_t) override { this->state = state; }
  void onProgress(float) override {}
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *) override {}
  void onPackComplete(const char *) override {}
  void onActionTerminated() override { terminated = true; }
  void onBrokenFiles(IZenmo2Strings *) override {}
  void onFilesCheckDone() override {}
  void onDownloadDone() override { done = true; }
  void onUninstallDone() override {}
  void onPurifyDone() override {}
  void onError(int32_t code) override { error = code; }
  void onTorrentPause(bool on) override { paused = on; }
  void onFilesToDownload(IZenmo2Strings *) override {}
  std::atomic<int32_t> state{0}, error{-1};
  std::atomic<bool> done{false}, terminated{false}, paused{false};
};

// A downloader on free ports, without DHT or local discovery, over TCP only.
std::unique_ptr<ZedLoader> makeLoader()
{
  ZeDebug::redirectDebug(quiet);
  ZeBetterThread::createThread = namedThread;
  auto loader = std::make_unique<ZedLoader>(ZePath());
  const uint16_t port = uint16_t(freePort());
  loader->setLookupPorts(port, uint16_t(port + 5));
  loader->setDHT(false);
  loader->setLSD(false);
  loader->setUTP(false);
  loader->getSession();
  return loader;
}

template <class F> bool waitUntil(F ready, int seconds)
{
  for (auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;)
  {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

// ---- the downloader's sides, each in a process of its own ----

int runRate(const std::string &game, int seedPort)
{
  std::unique_ptr<ZedLoader> loader = makeLoader();
  loader->setDownloadLimit(RATE);
  // Loopback peers are in the local class, which the global limit does not reach.
  lt::peer_class_info local = loader->getSession().get_peer_class(lt::session::local_peer_class_id);
  local.download_limit = RATE;
  loader->getSession().set_peer_class(lt::session::local_peer_class_id, local);
  loader->addPeer("127.0.0.1", seedPort);
  Client client;
  ZedProject project(*loader, "game", ZePath(game), &client);
  std::map<std::string, double> before = threadSeconds();
  const double cpu0 = cpuSeconds("/proc/self/stat");
  const auto start = Clock::now();
  project.download();
  if (!waitUntil([&] { return client.done.load() || client.error >= 0; }, 300) || !client.done) return 1;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds("/proc/self/stat") - cpu0;
  std::map<std::string, double> after = threadSeconds();
  const double action = after["game action man"] - before["game action man"];
  const double router = after["ZedLoader"] - before["ZedLoader"];
  printf("SECONDS %.4f CPU %.4f ACTION %.4f ROUTER %.4f\n", wall, cpu, action, router);
  fflush(stdout);
  project.stop();
  waitUntil([&] { return client.terminated.load(); }, 30);
  return 0;
}

// The project's install from the seed as a forced peer: seconds from download() to done on loader.
int timeInstall(ZedLoader &loader, const std::string &game, int seedPort)
{
  loader.addPeer("127.0.0.1", seedPort);
  Client client;
  ZedProject project(loader, "game", ZePath(game), &client);
  const auto start = Clock::now();
  project.download();
  if (!waitUntil([&] { return client.done.load() || client.error >= 0; }, 300) || !client.done) return 1;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  printf("SECONDS %.4f CPU 0 ACTION 0 ROUTER 0\n", wall);
  fflush(stdout);
  project.stop();
  waitUntil([&] { return client.terminated.load(); }, 30);
  return 0;
}

// No limits, the tracker given to the loader.
int runInstall(const std::string &game, int seedPort, const std::string &tracker)
{
  std::unique_ptr<ZedLoader> loader = makeLoader();
  const char *trackers[] = {tracker.c_str()};
  loader->setTrackers(trackers, 1);
  return timeInstall(*loader, game, seedPort);
}

// The web seed through the pool besides the seed, at SPREAD_RATE.
int runInstallWeb(const std::string &game, int seedPort, const std::string &webSeed)
{
  std::unique_ptr<ZedLoader> loader = makeLoader();
  loader->setDownloadLimit(SPREAD_RATE);
  lt::peer_class_info local = loader->getSession().get_peer_class(lt::session::local_peer_class_id);
  local.download_limit = SPREAD_RATE;
  loader->getSession().set_peer_class(lt::session::local_peer_class_id, local);
  loader->addHttpSeed(webSeed.c_str(), 1);
  return timeInstall(*loader, game, seedPort);
}

std::atomic<bool> resumeUsed{false};

void watchResume(const char *line)
{
  if (strstr(line, "Resume data used")) resumeUsed = true;
}

// One start of the project (one of its files missing, no peers): seconds from download() to downloading, and whether
// the resume file was used.
int runStart(const std::string &game)
{
  std::unique_ptr<ZedLoader> loader = makeLoader();
  ZeDebug::redirectDebug(watchResume);
  Client client;
  ZedProject project(*loader, "game", ZePath(game), &client);
  const auto start = Clock::now();
  project.download();
  const auto running = [&] { return client.done.load() || client.state == ZE2_STATE_DOWNLOADING; };
  if (!waitUntil([&] { return running() || client.error >= 0; }, 300) || !running()) return 1;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  project.stop(); // the stop saves the resume file
  waitUntil([&] { return client.terminated.load(); }, 60);
  printf("SECONDS %.4f CPU %d ACTION 0 ROUTER 0\n", wall, resumeUsed ? 1 : 0);
  fflush(stdout);
  return 0;
}

int runMem(const std::string &root)
{
  std::unique_ptr<ZedLoader> loader = makeLoader();
  std::this_thread::sleep_for(std::chrono::seconds(1)); // the idle session settled
  const long before = rssKb();
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<ZedProject>> projects;
  for (int i = 0; i < PROJECTS; i++)
  {
    clients.push_back(std::make_unique<Client>());
    projects.push_back(
        std::make_unique<ZedProject>(*loader, "game", ZePath(root + "/g" + std::to_string(i)), clients.back().get()));
    projects.back()->download();
  }
  // Paused as soon as each is downloading (there are no peers: none gets anything).
  std::vector<bool> paused(PROJECTS, false);
  const bool allPaused = waitUntil(
      [&]
      {
        for (int i = 0; i < PROJECTS; i++)
          if (!paused[i] && clients[i]->state == ZE2_STATE_DOWNLOADING) paused[i] = projects[i]->pause();
        for (int i = 0; i < PROJECTS; i++)
          if (!clients[i]->paused) return false;
        return true;
      },
      120);
  if (!allPaused) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after = rssKb();
  const auto stopStart = Clock::now();
  for (auto &p : projects) p->stop();
  const bool stopped = waitUntil(
      [&]
      {
        for (auto &c : clients)
          if (!c->terminated) return false;
        return true;
      },
      60);
  const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopStart).count();
  printf("BEFORE %ld AFTER %ld STOP %.4f %s\n", before, after, stopSeconds, stopped ? "ok" : "timeout");
  fflush(stdout);
  projects.clear();
  return 0;
}

// ---- python3-libtorrent ----

// argv[4] the rate (0: none); argv[5] "1" for high_performance_seed with 8 hashing threads.
const char *RATE_PY = R"(import libtorrent as lt, os, sys, time
rate = int(sys.argv[4])
s = lt.high_performance_seed() if sys.argv[5:] == ['1'] else {}
if sys.argv[5:] == ['1']:
    s['hashing_threads'] = 8
s.update({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
          'enable_upnp': False, 'enable_natpmp': False, 'enable_outgoing_utp': False,
          'download_rate_limit': rate, 'alert_mask': lt.alert.category_t.status_notification})
ses = lt.session(s)
local = ses.get_peer_class(ses.local_peer_class_id)
local['download_limit'] = rate
ses.set_peer_class(ses.local_peer_class_id, local)
def cpu():
    f = open('/proc/self/stat').read().rsplit(')', 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf('SC_CLK_TCK')
h = ses.add_torrent({'ti': lt.torrent_info(sys.argv[1]), 'save_path': sys.argv[2], 'flags': lt.torrent_flags.paused})
while h.status().state == lt.torrent_status.checking_resume_data:
    time.sleep(0.005)
c0, t0 = cpu(), time.monotonic()
h.resume()
h.connect_peer(('127.0.0.1', int(sys.argv[3])))
while not h.status().is_finished and time.monotonic() - t0 < 300:
    ses.wait_for_alert(50)
    ses.pop_alerts()
    if h.status().num_peers == 0:
        h.connect_peer(('127.0.0.1', int(sys.argv[3])))
print('SECONDS %.4f CPU %.4f ACTION 0 ROUTER 0' % (time.monotonic() - t0, cpu() - c0), flush=True)
)";

const char *MEM_PY = R"(import libtorrent as lt, sys, time
def rss():
    for line in open('/proc/self/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1])
ses = lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
                  'enable_upnp': False, 'enable_natpmp': False, 'alert_mask': lt.alert.category_t.status_notification})
time.sleep(1)
before = rss()
handles = []
for i in range(int(sys.argv[2])):
    g = '%s/g%d' % (sys.argv[1], i)
    handles.append(ses.add_torrent({'ti': lt.torrent_info(g + '/game.zep'), 'save_path': g + '/py',
                                    'flags': lt.torrent_flags.paused}))
while any(h.status().state == lt.torrent_status.checking_resume_data for h in handles):
    time.sleep(0.01)
time.sleep(1)
print('BEFORE %d AFTER %d STOP 0 ok' % (before, rss()), flush=True)
)";

// The manifest argv[1] over the files below argv[2]: without the resume file argv[3], a check that writes it; with
// it, the manifest and the resume data read and the torrent added, timed up to downloading (CPU: 1 when it is).
const char *START_PY = R"(import libtorrent as lt, os, sys, time
ses = lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
                  'enable_upnp': False, 'enable_natpmp': False,
                  'alert_mask': lt.alert.category_t.status_notification | lt.alert.category_t.storage_notification})
# The default limits refuse a manifest of 100,000 files ("metadata too large").
limits = {'max_buffer_size': 1 << 30, 'max_decode_tokens': 1 << 30, 'max_pieces': 1 << 24}
def settle(h):
    t0 = time.monotonic()
    while time.monotonic() - t0 < 300:
        st = h.status()
        if st.state not in (lt.torrent_status.checking_resume_data, lt.torrent_status.checking_files):
            return st
        ses.wait_for_alert(1)
        ses.pop_alerts()
    return h.status()
if not os.path.exists(sys.argv[3]):
    h = ses.add_torrent({'ti': lt.torrent_info(sys.argv[1], limits), 'save_path': sys.argv[2]})
    settle(h)
    h.save_resume_data(lt.torrent_handle.save_info_dict)
    while True:
        a = ses.wait_for_alert(1000)
        for a in ses.pop_alerts():
            if isinstance(a, lt.save_resume_data_alert):
                open(sys.argv[3], 'wb').write(lt.write_resume_data_buf(a.params))
                print('SECONDS 0 CPU 0 ACTION 0 ROUTER 0', flush=True)
                sys.exit(0)
t0 = time.monotonic()
p = lt.read_resume_data(open(sys.argv[3], 'rb').read())
p.ti = lt.torrent_info(sys.argv[1], limits)
p.save_path = sys.argv[2]
st = settle(ses.add_torrent(p))
print('SECONDS %.4f CPU %d ACTION 0 ROUTER 0' % (time.monotonic() - t0, 1 if st.state == lt.torrent_status.downloading else 0), flush=True)
)";

struct Rate
{
  double seconds = 0, cpu = 0, action = 0, router = 0;
};

Rate parseRate(const std::string &text)
{
  Rate r;
  const size_t at = text.find("SECONDS ");
  if (at != std::string::npos)
    sscanf(text.c_str() + at, "SECONDS %lf CPU %lf ACTION %lf ROUTER %lf", &r.seconds, &r.cpu, &r.action, &r.router);
  return r;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// An emptied `target`/game holding the manifest `zep`, and a fresh seed of it from `seedRoot` (work/seed.py) in
// `seed`; its port, or empty (the seed stopped, the reason printed) when it did not start.
std::string freshTargetAndSeed(const std::string &work, const std::string &zep, const std::string &seedRoot,
                               const std::string &target, pid_t &seed)
{
  sh("rm -rf " + quote(target) + " && mkdir -p " + quote(target + "/game") + " && cp " + quote(zep) + " " +
     quote(target + "/game/game.zep"));
  unlink((work + "/seed.out").c_str());
  seed = spawn({PYTHON, work + "/seed.py", zep, seedRoot, std::to_string(freePort())}, work + "/seed.out");
  const std::string port = waitFor(work + "/seed.out", "PORT ");
  if (!port.empty()) return port;
  fprintf(stderr, "the seed did not start: %s\n", readFile(work + "/seed.out").c_str());
  stop(seed);
  return port;
}

void cpuAtFixedRate(const std::string &self, const std::string &work)
{
  const std::string seedRoot = work + "/seed", zep = seedRoot + "/game.zep";
  std::string files;
  for (int i = 0; i < 16; i++)
    files += std::string(i ? ", " : "") + "{\"path\": \"data/p" + std::to_string(i) +
             ".bin\", \"size\": 134217728, \"seed\": " + std::to_string(100 + i) + "}";
  writeFile(work + "/big.json", "{\"project\": \"game\", \"pieceLength\": 1048576, \"files\": [" + files + "]}");
  sh("mkdir -p " + quote(seedRoot) + " && " + PYTHON + " " + quote(ZEP_WRITER) + " " + quote(zep) + " --game " +
     quote(seedRoot + "/game") + " < " + quote(work + "/big.json") + " > /dev/null"); // files only with the model
  sh("cat " + quote(seedRoot) + "/game/data/* > /dev/null"); // warm: the seed reads from the page cache
  const std::string target = work + "/target";
  std::map<char, std::vector<Rate>> runs;
  for (int run = 0; run < 3; run++)
    for (char c : {'o', 'p'})
    {
      pid_t seed = 0;
      const std::string port = freshTargetAndSeed(work, zep, seedRoot, target, seed);
      if (port.empty()) return;
      const std::string out = work + "/client.out";
      if (c == 'o')
        timed({self, "--rate", target + "/game", port}, out);
      else
        timed({PYTHON, work + "/rate.py", zep, target, port, std::to_string(RATE)}, out);
      stop(seed);
      const Rate r = parseRate(readFile(out));
      printf("    run %d (%s): %.2f s, %.1f MiB/s, CPU %.3f s", run + 1, c == 'o' ? "ours" : "python3-libtorrent",
             r.seconds, r.seconds > 0 ? 2048 / r.seconds : 0, r.cpu);
      if (c == 'o')
        printf(", action %.3f s (%.2f %%), router %.3f s (%.2f %%)", r.action, 100 * r.action / r.seconds, r.router,
               100 * r.router / r.seconds);
      printf("\n");
      runs[c].push_back(r);
    }
  auto pick = [&](char c, double Rate::*field)
  {
    std::vector<double> v;
    for (const Rate &r : runs[c]) v.push_back(r.*field);
    return median(v);
  };
  const double ours = pick('o', &Rate::cpu), theirs = pick('p', &Rate::cpu), secs = pick('o', &Rate::seconds);
  printf("  CPU at 200 MiB/s, medians: ours %.3f s, python3-libtorrent %.3f s: %.2fx (goal <= 0.8x)\n", ours, theirs,
         theirs > 0 ? ours / theirs : 0);
  printf("  action thread %.2f %% of a core (goal < 1 %%), router thread %.2f %% (goal < 2 %%)\n",
         100 * pick('o', &Rate::action) / secs, 100 * pick('o', &Rate::router) / secs);
  sh("rm -rf " + quote(target) + " " + quote(seedRoot));
}

void memoryPerTorrent(const std::string &self, const std::string &work)
{
  const std::string root = work + "/many";
  // 50 manifests of 10,000 files, each of its own bytes (its own info-hash), by the manifest writer, 4 at a time.
  std::string jobs;
  for (int i = 0; i < PROJECTS; i++)
  {
    const std::string g = root + "/g" + std::to_string(i);
    writeFile(work + "/m" + std::to_string(i) + ".py",
              "import json\nprint(json.dumps({'project': 'game', 'pieceLength': 65536, 'files': [{'path': "
              "'d%02d/f%05d.bin' % (i % 64, i), 'size': 4096, 'seed': " +
                  std::to_string(i) + " * 100000 + i} for i in range(10000)]}))\n");
    jobs += "mkdir -p " + quote(g) + " && " + PYTHON + " " + quote(work + "/m" + std::to_string(i) + ".py") + " | " +
            PYTHON + " " + quote(ZEP_WRITER) + " " + quote(g + "/game.zep") + " --no-model > /dev/null\n";
  }
  writeFile(work + "/jobs.txt", jobs);
  sh("xargs -P 4 -d '\\n' -n 1 sh -c < " + quote(work + "/jobs.txt"));
  auto parse = [](const std::string &text, long &before, long &after, double &stopSeconds, std::string &how)
  {
    char word[16] = {};
    const size_t at = text.find("BEFORE ");
    if (at != std::string::npos)
      sscanf(text.c_str() + at, "BEFORE %ld AFTER %ld STOP %lf %15s", &before, &after, &stopSeconds, word);
    how = word;
  };
  long ob = 0, oa = 0, pb = 0, pa = 0;
  double stopSeconds = 0, unused = 0;
  std::string how, unusedHow;
  timed({self, "--mem", root}, work + "/mem.out");
  parse(readFile(work + "/mem.out"), ob, oa, stopSeconds, how);
  timed({PYTHON, work + "/mem.py", root, std::to_string(PROJECTS)}, work + "/mem.out");
  parse(readFile(work + "/mem.out"), pb, pa, unused, unusedHow);
  const double ours = double(oa - ob) / PROJECTS, theirs = double(pa - pb) / PROJECTS;
  printf("  RSS per torrent, 50 x 10,000 files paused: ours %.0f KiB (%ld -> %ld), python3-libtorrent %.0f KiB "
         "(%ld -> %ld): %.2fx (goal <= 1.0x)\n",
         ours, ob, oa, theirs, pb, pa, theirs > 0 ? ours / theirs : 0);
  printf("  stopping all 50 at once: %.3f s, %s (goal < 5 s)\n", stopSeconds, how.c_str());
  sh("rm -rf " + quote(root));
}

std::string hexHash(const std::string &torrent)
{
  std::ostringstream h;
  h << lt::torrent_info(torrent).info_hashes().v1;
  return h.str();
}

// `clients`: the clients of each round, in their order, by letter (see main).
void installSpeed(const std::string &self, const std::string &work, const std::string &clients)
{
  const std::string seedRoot = work + "/seed", zep = seedRoot + "/game.zep", tracked = seedRoot + "/tracked.torrent";
  std::string files;
  for (int i = 0; i < 8; i++)
    files += std::string(i ? ", " : "") + "{\"path\": \"data/p" + std::to_string(i) +
             ".bin\", \"size\": 134217728, \"seed\": " + std::to_string(200 + i) + "}";
  writeFile(work + "/gib.json", "{\"project\": \"game\", \"pieceLength\": 4194304, \"files\": [" + files + "]}");
  sh("rm -rf " + quote(seedRoot) + " && mkdir -p " + quote(seedRoot) + " && " + PYTHON + " " + quote(ZEP_WRITER) + " " +
     quote(zep) + " --game " + quote(seedRoot + "/game") + " < " + quote(work + "/gib.json") + " > /dev/null");
  // The same info with the tracker's announce: the seed announces itself there, aria2c and transmission-cli find it.
  const int trackerPort = freePort();
  const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  sh(std::string(PYTHON) +
     " -c \"import libtorrent as lt, sys; d = lt.bdecode(open(sys.argv[1], 'rb').read()); "
     "d[b'announce'] = sys.argv[2].encode(); open(sys.argv[3], 'wb').write(lt.bencode(d))\" " +
     quote(zep) + " " + quote(announce) + " " + quote(tracked));
  if (hexHash(tracked) != hexHash(zep)) fprintf(stderr, "the tracked torrent has another info-hash\n");
  sh("mkdir -p " + quote(work + "/tracker") + " && chmod 755 " + quote(work + "/tracker"));
  writeFile(work + "/tracker/whitelist", hexHash(zep) + "\n");
  sh("chmod 644 " + quote(work + "/tracker/whitelist"));
  pid_t tracker = spawn({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(trackerPort), "-P",
                         std::to_string(trackerPort), "-d", work + "/tracker", "-w", "whitelist"},
                        work + "/tracker.out");
  const char *names[] = {"python3-libtorrent defaults", "python3-libtorrent tuned", "aria2c", "transmission-cli",
                         "ours (project install)",      "ours, another build"};
  for (const std::string &target : {work + "/target", std::string("/dev/shm/zedDownloadBench.target")})
  {
    sh("cat " + quote(seedRoot) + "/game/data/* > /dev/null"); // warm: the seed reads from the page cache
    printf("  target %s:\n", target.c_str());
    std::map<char, std::vector<double>> runs, seedRuns;
    for (int run = 0; run < 3; run++)
      for (char c : clients)
      {
        sh("rm -rf " + quote(target) + " && mkdir -p " + quote(target + "/game"));
        unlink((work + "/seed.out").c_str());
        pid_t seed =
            spawn({PYTHON, work + "/seed.py", tracked, seedRoot, std::to_string(freePort())}, work + "/seed.out");
        const std::string port = waitFor(work + "/seed.out", "PORT ");
        if (port.empty())
        {
          fprintf(stderr, "the seed did not start: %s\n", readFile(work + "/seed.out").c_str());
          stop(seed);
          break;
        }
        const std::string out = work + "/client.out";
        unlink(out.c_str());
        const std::map<std::string, double> seedBefore = taskSeconds(seed);
        double seconds = 0;
        if (c == 'e' || c == 'f')
        {
          sh("cp " + quote(zep) + " " + quote(target + "/game/game.zep"));
          const std::string program = c == 'e' ? self : getenv("ZED_BENCH_OTHER");
          timed({program, "--install", target + "/game", port, announce}, out);
          seconds = parseRate(readFile(out)).seconds;
        }
        else if (c == 'a' || c == 'b')
        {
          timed({PYTHON, work + "/rate.py", zep, target, port, "0", c == 'b' ? "1" : "0"}, out);
          seconds = parseRate(readFile(out)).seconds;
        }
        else if (c == 'c')
          seconds = runAria2c(tracked, target, out).seconds;
        else
          seconds = runTransmission(tracked, target, work, out).seconds;
        const double seedThread = busiestThread(seedBefore, taskSeconds(seed));
        stop(seed);
        // transmission-cli is given a minute (its runner's limit): on loopback it has not been seen to finish.
        const bool unfinished = c == 'd' && seconds >= 60;
        printf("    run %d %-28s %7.3f s  %7.1f MiB/s  seed's busiest thread %.2f s%s\n", run + 1, names[c - 'a'],
               seconds, seconds > 0 ? 1024 / seconds : 0, seedThread, unfinished ? "  (not finished in 60 s)" : "");
        runs[c].push_back(seconds);
        seedRuns[c].push_back(seedThread);
      }
    for (auto &[c, list] : runs)
    {
      const double m = median(list);
      printf("  median %-28s %7.3f s  %7.1f MiB/s  seed's busiest thread %.2f s\n", names[c - 'a'], m,
             m > 0 ? 1024 / m : 0, median(seedRuns[c]));
    }
    const double ours = median(runs['e']), tuned = median(runs['b']);
    if (ours > 0 && tuned > 0)
      printf("  ours %.1f MiB/s (goal >= 400), %.2fx the tuned client (goal >= 1.4x)\n", 1024 / ours, tuned / ours);
    const double other = median(runs['f']);
    if (other > 0 && tuned > 0) printf("  the other build %.2fx the tuned client\n", tuned / other);
    sh("rm -rf " + quote(target));
  }
  stop(tracker);
  sh("rm -rf " + quote(seedRoot));
}

void installSpread(const std::string &self)
{
  constexpr int RUNS = 20;
  char tmpl[] = "/dev/shm/zedDownloadSpread.XXXXXX";
  const std::string work = mkdtemp(tmpl), seedRoot = work + "/seed", zep = seedRoot + "/game.zep";
  // The demo game's layout: 300 files of Pareto-distributed sizes (many small, a few large) and 256 KiB pieces.
  writeFile(work + "/layout.py",
            "import json, random\nrnd = random.Random(1)\nw = [rnd.paretovariate(1.2) for _ in range(300)]\n"
            "scale = (1 << 30) / sum(w)\nprint(json.dumps({'project': 'game', 'zepFileVersion': '1', 'pieceLength': "
            "262144, 'files': [{'path': 'c/d%02d/f%04d.bin' % (i % 7, i), 'size': max(1, int(x * scale)), 'seed': "
            "1000 + i} for i, x in enumerate(w)]}))\n");
  sh(std::string(PYTHON) + " " + quote(work + "/layout.py") + " > " + quote(work + "/gib.json"));
  sh("mkdir -p " + quote(seedRoot) + " && " + PYTHON + " " + quote(ZEP_WRITER) + " " + quote(zep) + " --game " +
     quote(seedRoot + "/game") + " < " + quote(work + "/gib.json") + " > /dev/null");
  writeFile(work + "/seed.py", SEED_PY);
  // The web seed's tree: the pool's base, project and version, then the torrent's own paths.
  const int webPort = freePort();
  sh("mkdir -p " + quote(work + "/www/game/1") + " " + quote(work + "/nginx") + " && ln -s " +
     quote(seedRoot + "/game") + " " + quote(work + "/www/game/1/" + lt::torrent_info(zep).name()));
  writeFile(work + "/nginx.conf", "daemon off; master_process off; worker_processes 1; pid " + work +
                                      "/nginx.pid; error_log " + work +
                                      "/nginx.err;\nevents { worker_connections "
                                      "256; }\nhttp { access_log off; sendfile on; client_body_temp_path " +
                                      work + "/nginx; server { listen 127.0.0.1:" + std::to_string(webPort) +
                                      "; root " + work + "/www; } }\n");
  pid_t nginx = spawn({"nginx", "-p", work + "/nginx", "-c", work + "/nginx.conf"}, work + "/nginx.out");
  const std::string webSeed = "http://127.0.0.1:" + std::to_string(webPort) + "/";
  const std::string target = work + "/target";
  std::vector<double> seconds;
  for (int run = 0; run < RUNS; run++)
  {
    pid_t seed = 0;
    const std::string port = freshTargetAndSeed(work, zep, seedRoot, target, seed);
    if (port.empty()) break;
    const std::string out = work + "/client.out";
    unlink(out.c_str());
    timed({self, "--install-web", target + "/game", port, webSeed}, out);
    const double s = parseRate(readFile(out)).seconds;
    stop(seed);
    printf("    run %2d %7.3f s%s\n", run + 1, s, s > 0 ? "" : "  FAILED");
    if (s > 0) seconds.push_back(s);
  }
  stop(nginx);
  if (!seconds.empty())
  {
    const double m = median(seconds);
    printf("  %zu of %d installs from the seed and the web seed: least %.3f s, median %.3f s, most %.3f s; the most "
           "%.2fx the median (goal < 1.5x)\n",
           seconds.size(), RUNS, *std::min_element(seconds.begin(), seconds.end()), m,
           *std::max_element(seconds.begin(), seconds.end()),
           m > 0 ? *std::max_element(seconds.begin(), seconds.end()) / m : 0);
  }
  sh("rm -rf " + quote(work));
}

void startWithResume(const std::string &self, const std::string &work)
{
  const std::string root = work + "/start", game = root + "/game", zep = work + "/start.zep";
  writeFile(work + "/start.py", START_PY);
  writeFile(work + "/startm.py", "import json\nprint(json.dumps({'project': 'game', 'pieceLength': 16384, 'files': "
                                 "[{'path': 'd%03d/f%05d.bin' % (i // 1000, i), 'size': 1 + i % 3000, 'seed': i} "
                                 "for i in range(100000)]}))\n");
  sh("rm -rf " + quote(root) + " && mkdir -p " + quote(game) + " && " + PYTHON + " " + quote(work + "/startm.py") +
     " | " + PYTHON + " " + quote(ZEP_WRITER) + " " + quote(zep) + " --game " + quote(game) + " > /dev/null");
  sh("cp " + quote(zep) + " " + quote(game + "/game.zep") + " && rm " + quote(game + "/d099/f99999.bin"));
  const std::string out = work + "/start.out", pyResume = work + "/start.resume";
  // The first starts: the full checks that write each side's resume data.
  timed({self, "--start", game}, out);
  const Rate first = parseRate(readFile(out));
  timed({PYTHON, work + "/start.py", zep, root, pyResume}, out);
  printf("  first start (full check): ours %.3f s%s\n", first.seconds, first.seconds > 0 ? "" : " FAILED");
  std::vector<double> ours, theirs;
  bool resumed = true, downloading = true;
  for (int run = 0; run < 3; run++)
  {
    timed({self, "--start", game}, out);
    const Rate o = parseRate(readFile(out));
    timed({PYTHON, work + "/start.py", zep, root, pyResume}, out);
    const Rate p = parseRate(readFile(out));
    printf("    run %d: ours %.3f s%s, python3-libtorrent %.3f s%s\n", run + 1, o.seconds,
           o.cpu > 0 ? "" : " (resume data NOT used)", p.seconds, p.cpu > 0 ? "" : " (NOT downloading)");
    resumed &= o.cpu > 0;
    downloading &= p.cpu > 0;
    ours.push_back(o.seconds);
    theirs.push_back(p.seconds);
  }
  const double o = median(ours), p = median(theirs);
  printf("  start with resume, medians: ours %.3f s, python3-libtorrent add_torrent %.3f s: %.2fx (goal <= 2x)%s%s\n",
         o, p, p > 0 ? o / p : 0, resumed ? "" : "  OURS NOT RESUMED", downloading ? "" : "  PEER NOT DOWNLOADING");
  sh("rm -rf " + quote(root));
}
} // namespace

int main(int argc, char **argv)
{
  run_in_own_netns(KOR_IN_NETNS, argv);
  if (argc == 4 && std::string(argv[1]) == "--rate") return runRate(argv[2], atoi(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "--mem") return runMem(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--start") return runStart(argv[2]);
  if (argc == 5 && std::string(argv[1]) == "--install") return runInstall(argv[2], atoi(argv[3]), argv[4]);
  if (argc == 5 && std::string(argv[1]) == "--install-web") return runInstallWeb(argv[2], atoi(argv[3]), argv[4]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string self = argv[0];
  // With an argument, "rate", "mem", "install", "spread" or "start" alone; "install" may be followed by the clients of
  // each round in their order (e: ours, a: python3-libtorrent defaults, b: tuned, c: aria2c, d: transmission-cli, f:
  // the build of this program named by ZED_BENCH_OTHER, to compare two builds in one run).
  const std::string only = argc > 1 ? argv[1] : "";
  const std::string clients = only == "install" && argc > 2 ? argv[2] : "eabcd";
  const bool known = clients.find_first_not_of("abcdef") == std::string::npos;
  if (!known || (clients.find('f') != std::string::npos && !getenv("ZED_BENCH_OTHER")))
  {
    fprintf(stderr, "clients are letters of abcdef; f needs ZED_BENCH_OTHER\n");
    return 2;
  }
  char tmpl[] = "/var/tmp/zedDownloadBench.XXXXXX";
  const std::string work = mkdtemp(tmpl);
  writeFile(work + "/seed.py", SEED_PY);
  writeFile(work + "/rate.py", RATE_PY);
  writeFile(work + "/mem.py", MEM_PY);
  if (only.empty() || only == "rate")
  {
    printf("2 GiB at 200 MiB/s from a python3-libtorrent seed on loopback:\n");
    cpuAtFixedRate(self, work);
  }
  if (only.empty() || only == "mem")
  {
    printf("50 projects of 10,000 files:\n");
    memoryPerTorrent(self, work);
  }
  if (only.empty() || only == "install")
  {
    printf("1 GiB installed from a python3-libtorrent seed on loopback:\n");
    installSpeed(self, work, clients);
  }
  if (only.empty() || only == "spread")
  {
    printf("20 installs of 1 GiB at 128 MiB/s from a python3-libtorrent seed and a web seed on loopback:\n");
    installSpread(self);
  }
  if (only.empty() || only == "start")
  {
    printf("Start with resume of 100,000 files:\n");
    startWithResume(self, work);
  }
  sh("rm -rf " + quote(work));
  return 0;
}
