// Torrent storage throughput: 1 GiB from a warm python3-libtorrent seed (a fresh one per download) on loopback into
// an emptied target, in one run (seconds from resume to finished):
//   (a) python3-libtorrent with defaults, (b) the same tuned (high_performance_seed, hashing_threads 8),
//   (c) aria2c, (d) transmission-cli (both found through opentracker), (e) this storage through a session with
//   ZedDisk (this program run again with --ours). (b) and (e) alternate, median of 3; (a), (c) and (d) run once
//   (uTP holds (a) to a few MB/s; (d) is given a minute: it gets the seed from the tracker but has not been seen
//   to connect to it on loopback).
// Pieces of 4 MiB and of 256 KiB on disk (no fsync), and 4 MiB on a tmpfs (/dev/shm). Peak RSS of every client,
// and pidstat -t of one (e) run: the busiest network, I/O and hash thread. (b) and (e) connect over TCP; (a) keeps
// the defaults, uTP first, which holds a loopback transfer to a few MB/s.
// Goals: (e) >= 400 MiB/s and >= 1.4x (b); (e)'s peak RSS at most (b)'s; each thread under one core.
#include "zedBenchProcesses.h"

#include <kor_netns.h>

#include <zeload/zedDisk.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lt = libtorrent;
using namespace zed_bench;

namespace
{
constexpr int64_t SIZE = int64_t(1) << 30;
const char *PYTHON = "/usr/bin/python3";

// ---- (e): one download through ZedDisk, in a process of its own ----

int runOurs(const std::string &torrent, const std::string &target, int port)
{
  auto info = std::make_shared<lt::torrent_info>(torrent);
  ZedZep zep;
  zep.pieceLength = info->piece_length();
  for (lt::file_index_t f : info->files().file_range())
  {
    if (info->files().pad_file_at(f)) continue;
    ZedZep::File &file = zep.files.emplace_back();
    file.path = ZePath(info->files().file_name(f).to_string());
    file.size = info->files().file_size(f);
  }
  ZePath game(target + "/game"), cache(target + "/cache");
  bool sparse = true, tolerance = false;
  LtDisk disk(zep, game, cache, sparse, tolerance);
  EventQueue events;
  auto registry = std::make_shared<ZedDiskRegistry>();
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::status | lt::alert_category::piece_progress);
  // TCP: uTP's delay-based congestion control holds a loopback transfer to a few MB/s.
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  lt::session_params params(std::move(pack), {});
  params.disk_io_constructor = zed_disk_constructor(registry);
  lt::session session(std::move(params));
  registry->expect({&disk, &events, info, {}});
  lt::add_torrent_params atp;
  atp.ti = info;
  atp.save_path = target;
  atp.flags = lt::torrent_flags::paused;
  lt::torrent_handle h = session.add_torrent(std::move(atp));
  while (h.status({}).state == lt::torrent_status::checking_resume_data)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = Clock::now();
  h.resume();
  h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), uint16_t(port)));
  std::vector<lt::alert *> alerts;
  for (bool done = false; !done;)
  {
    session.wait_for_alert(std::chrono::milliseconds(50));
    session.pop_alerts(&alerts);
    for (lt::alert *a : alerts)
      if (auto *p = lt::alert_cast<lt::piece_finished_alert>(a)) disk.pieceComplete(static_cast<int>(p->piece_index));
    const lt::torrent_status st = h.status({});
    done = st.is_finished && disk.isFileComplete(0);
    if (st.num_peers == 0) h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), uint16_t(port)));
    if (Clock::now() - start > std::chrono::minutes(5)) return 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  printf("SECONDS %.4f RSS %ld\n", seconds, ru.ru_maxrss);
  fflush(stdout);
  session.remove_torrent(h);
  return 0;
}

// ---- the peers ----

const char *CLIENT_PY = R"(import libtorrent as lt, resource, sys, time
s = lt.high_performance_seed() if sys.argv[4] == '1' else {}
if sys.argv[4] == '1':
    s['hashing_threads'] = 8
    s['enable_outgoing_utp'] = False
s.update({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False, 'enable_upnp': False,
          'enable_natpmp': False, 'alert_mask': lt.alert.category_t.status_notification})
ses = lt.session(s)
h = ses.add_torrent({'ti': lt.torrent_info(sys.argv[1]), 'save_path': sys.argv[2], 'flags': lt.torrent_flags.paused})
while h.status().state == lt.torrent_status.checking_resume_data:
    time.sleep(0.005)
t0 = time.monotonic()
h.resume()
h.connect_peer(('127.0.0.1', int(sys.argv[3])))
while not h.status().is_finished and time.monotonic() - t0 < 600:
    ses.wait_for_alert(50)
    ses.pop_alerts()
    if h.status().num_peers == 0:
        h.connect_peer(('127.0.0.1', int(sys.argv[3])))
print('SECONDS %.4f RSS %d' % (time.monotonic() - t0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss), flush=True)
)";

Result parse(const std::string &line)
{
  Result r;
  sscanf(line.c_str(), "SECONDS %lf RSS %ld", &r.seconds, &r.rssKb);
  return r;
}

struct Setup
{
  // `torrent` announces to the tracker; `direct` is the same torrent without trackers, for the clients given the
  // seed: a tracker would also hand them the seeds of earlier runs, which have left.
  std::string dir, torrent, direct, data, target;
  int seedPort = 0, trackerPort = 0;
};

Result runOne(char client, const Setup &s, const std::string &self, const std::string &work)
{
  sh("rm -rf " + quote(s.target) + " && mkdir -p " + quote(s.target));
  const std::string out = work + "/client.out";
  const std::string port = std::to_string(s.seedPort);
  switch (client)
  {
  case 'a':
  case 'b':
    timed({PYTHON, work + "/client.py", s.direct, s.target, port, client == 'b' ? "1" : "0"}, out);
    return parse(readFile(out));
  case 'c':
    return runAria2c(s.torrent, s.target, out);
  case 'd':
    return runTransmission(s.torrent, s.target, work, out);
  default:
    timed({self, "--ours", s.direct, s.target, port}, out);
    return parse(readFile(out));
  }
}

// A fresh seed for each download: one that has served a client has been seen to serve the next one nothing.
pid_t startSeed(Setup &s, const std::string &work)
{
  unlink((work + "/seed.out").c_str()); // never the previous seed's port
  pid_t seed = spawn({PYTHON, work + "/seed.py", s.torrent, s.dir, std::to_string(freePort())}, work + "/seed.out");
  s.seedPort = atoi(waitFor(work + "/seed.out", "PORT ").c_str());
  if (s.seedPort <= 0) fprintf(stderr, "the seed did not start: %s\n", readFile(work + "/seed.out").c_str());
  return seed;
}

Result runClient(char client, Setup &s, const std::string &self, const std::string &work)
{
  pid_t seed = startSeed(s, work);
  Result r = runOne(client, s, self, work);
  stop(seed);
  return r;
}
// The random data's torrent with the tracker's announce, and the same without it.
void makeTorrent(Setup &s, int pieceLength)
{
  lt::file_storage fs;
  fs.add_file("data.bin", SIZE);
  lt::create_torrent creator(fs, pieceLength, lt::create_torrent::v1_only);
  lt::set_piece_hashes(creator, s.dir);
  std::vector<char> bytes = creator.generate_buf();
  s.direct = s.dir + "/d" + std::to_string(pieceLength) + ".torrent";
  writeFile(s.direct, std::string(bytes.begin(), bytes.end()));
  creator.add_tracker("http://127.0.0.1:" + std::to_string(s.trackerPort) + "/announce");
  bytes = creator.generate_buf();
  s.torrent = s.dir + "/t" + std::to_string(pieceLength) + ".torrent";
  writeFile(s.torrent, std::string(bytes.begin(), bytes.end()));
}

std::string hexHash(const std::string &torrent)
{
  std::ostringstream h;
  h << lt::torrent_info(torrent).info_hashes().v1;
  return h.str();
}

// The busiest thread of each kind in pidstat -t output over an (e) run.
void reportThreads(const std::string &pidstat)
{
  std::map<std::string, double> busiest;
  std::istringstream in(pidstat);
  for (std::string line; std::getline(in, line);)
  {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string x; f >> x;) w.push_back(x);
    // Time UID TGID TID %usr %system %guest %wait %CPU CPU Command
    if (w.size() < 11 || w[3] == "-" || w[3] == "TID") continue;
    const std::string name = w.back();
    double cpu = atof(w[w.size() - 3].c_str());
    busiest[name] = std::max(busiest[name], cpu);
  }
  printf("  pidstat -t of (e), busiest second per thread name (%% of one core):\n");
  for (auto &[name, cpu] : busiest) printf("    %-20s %6.1f\n", name.c_str(), cpu);
}

void runSet(const char *title, Setup &s, const std::string &self, const std::string &work, const std::string &clients,
            int runs = 3)
{
  // Warm: the seed's data in the page cache.
  sh("cat " + quote(s.data) + " > /dev/null");
  printf("%s  (fincore: %s)\n", title, sh("fincore -n -o RES,SIZE " + quote(s.data) + " | tr -s ' '").c_str());
  std::map<char, std::vector<Result>> results;
  for (int run = 0; run < runs; run++)
    for (char c : clients)
    {
      Result r = runClient(c, s, self, work);
      printf("    run %d (%c): %.3f s, %ld MiB\n", run + 1, c, r.seconds, r.rssKb / 1024);
      results[c].push_back(r);
    }
  const char *names[] = {"(a) python3-libtorrent defaults", "(b) python3-libtorrent tuned", "(c) aria2c",
                         "(d) transmission-cli", "(e) ZedDisk"};
  double medianB = 0, medianE = 0;
  long rssB = 0, rssE = 0;
  for (auto &[c, list] : results)
  {
    std::vector<double> secs;
    long rss = 0;
    for (const Result &r : list)
    {
      secs.push_back(r.seconds);
      rss = std::max(rss, r.rssKb);
    }
    std::sort(secs.begin(), secs.end());
    const double median = secs[secs.size() / 2];
    printf("  %-34s %7.3f s  %7.1f MiB/s  peak RSS %6ld MiB\n", names[c - 'a'], median,
           median > 0 ? 1024.0 / median : 0.0, rss / 1024);
    if (c == 'b') medianB = median, rssB = rss;
    if (c == 'e') medianE = median, rssE = rss;
  }
  if (medianB > 0 && medianE > 0)
    printf("  (e) vs (b): %.2fx speed, RSS %ld vs %ld MiB\n", medianB / medianE, rssE / 1024, rssB / 1024);
}

// One (e) run watched by pidstat -t, once a second.
void watchThreads(Setup &s, const std::string &self, const std::string &work)
{
  pid_t seed = startSeed(s, work);
  sh("rm -rf " + quote(s.target) + " && mkdir -p " + quote(s.target));
  const std::string out = work + "/client.out", statOut = work + "/pidstat.out";
  pid_t child = spawn({self, "--ours", s.direct, s.target, std::to_string(s.seedPort)}, out);
  pid_t pidstat = spawn({"pidstat", "-t", "-p", std::to_string(child), "1"}, statOut);
  waitpid(child, nullptr, 0);
  stop(pidstat);
  stop(seed);
  reportThreads(readFile(statOut));
}
} // namespace

int main(int argc, char **argv)
{
  run_in_own_netns(KOR_IN_NETNS, argv);
  if (argc == 5 && std::string(argv[1]) == "--ours") return runOurs(argv[2], argv[3], atoi(argv[4]));
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string self = argv[0];
  char tmpl[] = "/var/tmp/zedDiskBench.XXXXXX";
  const std::string work = mkdtemp(tmpl);
  writeFile(work + "/seed.py", SEED_PY);
  writeFile(work + "/client.py", CLIENT_PY);
  Setup s;
  s.dir = work + "/seed";
  s.data = s.dir + "/data.bin";
  s.target = work + "/target";
  sh("mkdir -p " + quote(s.dir) + " && head -c " + std::to_string(SIZE) + " /dev/urandom > " + quote(s.data));
  s.trackerPort = freePort();

  for (int piece : {4 << 20, 256 << 10})
  {
    makeTorrent(s, piece);
    // opentracker for aria2c and transmission-cli; the others are given the seed directly.
    sh("mkdir -p " + quote(work + "/tracker") + " && chmod 755 " + quote(work + "/tracker"));
    writeFile(work + "/tracker/whitelist", hexHash(s.torrent) + "\n");
    sh("chmod 644 " + quote(work + "/tracker/whitelist"));
    pid_t tracker = spawn({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(s.trackerPort), "-P",
                           std::to_string(s.trackerPort), "-d", work + "/tracker", "-w", "whitelist"},
                          work + "/tracker.out");
    std::string title = "1 GiB, " + std::to_string(piece >> 10) + " KiB pieces, target on disk (no fsync)";
    runSet(title.c_str(), s, self, work, "be");
    if (piece == 4 << 20)
    {
      watchThreads(s, self, work);
      const std::string diskTarget = s.target;
      s.target = "/dev/shm/zedDiskBench.target";
      runSet("1 GiB, 4096 KiB pieces, target on tmpfs (/dev/shm)", s, self, work, "be");
      sh("rm -rf " + quote(s.target));
      s.target = diskTarget;
      // The other clients once each: the default one is held by uTP to a few MB/s.
      runSet("1 GiB, 4096 KiB pieces, target on disk, one run each", s, self, work, "acd", 1);
    }
    stop(tracker);
  }
  sh("rm -rf " + quote(work));
  return 0;
}
