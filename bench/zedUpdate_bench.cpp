// The update action, whole processes, in one run (manifests from zepWriter.py over python3-libtorrent):
// - Fetch only what changed: a 1 GiB game of 200 files updated to a manifest where 3 files of 10 MiB changed, one
//   moved to a new path (moved by the manifest comparison first) and one was dropped, from a python3-libtorrent seed
//   on loopback whose payload upload is read from its session stats. Goals: the changed bytes plus at most 1 %; the
//   dropped file deleted; sha1sum -c against the new files passes.
// - The fast path: a 2 GiB game of 20,000 files with 1 % of them changed, no peers, from a warm page cache: time
//   from the action's start (its body; the request with the set-up shown beside it) until the torrent is resumed,
//   against doFullFilesCheck of the same tree (a download action on the
//   new manifest) and the python3-libtorrent client's force_recheck. Medians of 9 updates and of 3 checks and
//   rechecks. Goals: at most 5 % of the full check and at most 1 % of the recheck. With ZED_BENCH_TIMELINE set,
//   each update's log lines are printed with their times since its body started.
#include "zedBenchProcesses.h"

#include <kor_netns.h>

#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>
#include <zeload/zedProject.h>

#include <zenmo2/zeDebug.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace zed_bench;

namespace
{
const char *PYTHON = "/usr/bin/python3";

struct File
{
  std::string path;
  int64_t size;
  int seed;
};

// Writes the manifest of `files` to `zep`, and the files below `game` when it is not empty.
bool writeZep(const std::vector<File> &files, const std::string &version, const std::string &zep,
              const std::string &game)
{
  std::string json = R"({"project": "game", "zepFileVersion": ")" + version + R"(", "pieceLength": )" +
                     std::to_string(1 << 20) + R"(, "files": [)";
  for (size_t i = 0; i < files.size(); i++)
    json += std::string(i ? "," : "") + R"({"path": ")" + files[i].path + R"(", "size": )" +
            std::to_string(files[i].size) + R"(, "seed": )" + std::to_string(files[i].seed) +
            R"(, "mtime": 1600000000})";
  json += "]}";
  const std::string description = zep + ".json";
  writeFile(description, json);
  const std::string out =
      sh(std::string(PYTHON) + " " ZEP_WRITER " " + quote(zep) + (game.empty() ? "" : " --game " + quote(game)) +
         " < " + quote(description) + " > /dev/null && echo ok");
  return out.find("ok") != std::string::npos;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The project's reports: the states seen, and whether the download is done.
class Client : public IZenmo2DownloaderProjectCB
{
public:
  void onProjectState(int32_t, int32_t) override {}
  void onProgress(float) override {}
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *) override {}
  void onPackComplete(const char *) override {}
  void onActionTerminated() override { terminated = true; }
  void onBrokenFiles(IZenmo2Strings *) override {}
  void onFilesCheckDone() override {}
  void onDownloadDone() override { done = true; }
  void onUninstallDone() override {}
  void onPurifyDone() override {}
  void onError(int32_t) override {}
  void onTorrentPause(bool) override {}
  void onFilesToDownload(IZenmo2Strings *) override {}
  void onOldZepUpdateFiles(IZenmo2Strings *) override { compared = true; }
  std::atomic<bool> done{false}, terminated{false}, compared{false};
};

// The update action noting when its body starts (after the set-up that every action of the project shares).
std::atomic<int64_t> bodyStartNs{0};

int64_t nowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The SDK log, dropped (or, with ZED_BENCH_TIMELINE set, printed with its time since the update's body started
// when not a per-file line); "Torrent resumed" noted.
std::atomic<bool> resumedSeen{false};
const bool timeline = getenv("ZED_BENCH_TIMELINE") != nullptr;
void watchLog(const char *text)
{
  if (timeline && bodyStartNs && !resumedSeen && *text && *text != '\n' && !strstr(text, "File to") &&
      !strstr(text, "Skipped file"))
    printf("  %8.2f ms  %s\n", double(nowNs() - bodyStartNs) * 1e-6, text);
  if (strstr(text, "Torrent resumed")) resumedSeen = true;
}

class TimedUpdate : public ZedProject::Update
{
public:
  using Update::Update;
  void action() override
  {
    bodyStartNs = nowNs();
    Update::action();
  }
};

bool waitUntil(const std::atomic<bool> &flag, int seconds)
{
  for (auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;)
  {
    if (flag) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return flag;
}

void quietLoader(ZedLoader &loader)
{
  const uint16_t port = uint16_t(freePort());
  loader.setLookupPorts(port, uint16_t(port + 5));
  loader.setDHT(false);
  loader.setLSD(false);
}

// python3-libtorrent seeding argv[1] from argv[2], printing "PORT N", then writing "SEQUENCE BYTES" of its payload
// upload (from its session stats) into argv[3] every 100 ms.
const char *COUNTING_SEED_PY = R"(import libtorrent as lt, os, sys, time
ses = lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
                  'enable_upnp': False, 'enable_natpmp': False})
ses.add_torrent({'ti': lt.torrent_info(sys.argv[1]), 'save_path': sys.argv[2], 'flags': lt.torrent_flags.seed_mode})
print('PORT', ses.listen_port(), flush=True)
out, seq = sys.argv[3], 0
while True:
    ses.post_session_stats()
    ses.wait_for_alert(1000)
    for a in ses.pop_alerts():
        if isinstance(a, lt.session_stats_alert):
            seq += 1
            with open(out + '.tmp', 'w') as s:
                s.write('%d %d\n' % (seq, a.values['net.sent_payload_bytes']))
            os.replace(out + '.tmp', out)
    time.sleep(0.1)
)";

// The seed's upload from a record written at least one period after the call.
long long seedSent(const std::string &stats)
{
  long first = -1;
  for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;)
  {
    long seq = -1;
    long long bytes = -1;
    if (sscanf(readFile(stats).c_str(), "%ld %lld", &seq, &bytes) == 2)
    {
      if (first < 0) first = seq;
      if (seq > first + 1) return bytes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void fetchOnlyChanged(const std::string &work)
{
  const std::string root = work + "/fetch", game = root + "/game", seedRoot = root + "/seed";
  sh("mkdir -p " + quote(game) + " " + quote(seedRoot + "/game"));
  std::vector<File> oldFiles, newFiles;
  const int64_t plain = ((int64_t(1) << 30) - 3 * (int64_t(10) << 20)) / 197;
  for (int i = 0; i < 195; i++)
  {
    const File f{"d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin", plain, i + 1};
    oldFiles.push_back(f);
    newFiles.push_back(f);
  }
  for (int i = 0; i < 3; i++)
  {
    oldFiles.push_back({"big/b" + std::to_string(i) + ".bin", int64_t(10) << 20, 500 + i});
    newFiles.push_back({"big/b" + std::to_string(i) + ".bin", int64_t(10) << 20, 600 + i});
  }
  oldFiles.push_back({"old/moved.bin", plain, 700});
  newFiles.push_back({"new/moved.bin", plain, 700});
  oldFiles.push_back({"dropped.bin", plain, 701});
  if (!writeZep(oldFiles, "1", game + "/game_old.zep", game) ||
      !writeZep(newFiles, "2", seedRoot + "/game.torrent", seedRoot + "/game"))
  {
    printf("Fetch only what changed: the manifests could not be written\n");
    return;
  }
  sh("cp " + quote(seedRoot + "/game.torrent") + " " + quote(game + "/game.zep"));
  writeFile(root + "/seed.py", COUNTING_SEED_PY);
  const std::string stats = root + "/sent";
  const pid_t seed =
      spawn({PYTHON, root + "/seed.py", seedRoot + "/game.torrent", seedRoot, stats}, root + "/seed.out");
  const int seedPort = atoi(waitFor(root + "/seed.out", "PORT ").c_str());

  bool ok = seedPort > 0;
  double seconds = 0;
  {
    ZedLoader loader{ZePath()};
    quietLoader(loader);
    loader.addPeer("127.0.0.1", uint16_t(seedPort));
    Client client;
    ZedProject project(loader, "game", ZePath(game), &client);
    project.getFilesToResPatch();
    ok = ok && waitUntil(client.compared, 120);
    const auto start = Clock::now();
    project.update();
    ok = ok && waitUntil(client.done, 600);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    project.stop();
    waitUntil(client.terminated, 20);
  }
  const long long sent = seedSent(stats), changed = 3ll * (10 << 20);
  stop(seed);
  const bool installed =
      sh("cd " + quote(seedRoot) + " && find game -type f -print0 | xargs -0 sha1sum > sums.txt && cd " + quote(root) +
         " && sha1sum --quiet -c seed/sums.txt && echo same")
          .find("same") != std::string::npos;
  const bool dropped = readFile(game + "/dropped.bin").empty() && access((game + "/dropped.bin").c_str(), F_OK) != 0;
  printf("Fetch only what changed: 1 GiB, 200 files, 3 x 10 MiB changed, one moved, one dropped%s\n",
         ok ? "" : "  (A STEP FAILED)");
  printf("  update to done               %8.3f s\n", seconds);
  printf("  seed upload                  %lld bytes = %.4fx the changed %lld bytes (goal <= 1.01x)\n", sent,
         double(sent) / double(changed), changed);
  printf("  dropped file deleted: %s; sha1sum -c against the new files: %s\n", dropped ? "yes" : "NO",
         installed ? "passes" : "FAILS");
  sh("rm -rf " + quote(root));
}

// python3-libtorrent's force_recheck of the torrent over the tree, in seconds.
const char *RECHECK_PY = R"(import libtorrent as lt, sys, time
ses = lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
                  'enable_upnp': False, 'enable_natpmp': False})
h = ses.add_torrent({'ti': lt.torrent_info(sys.argv[1]), 'save_path': sys.argv[2],
                     'flags': lt.torrent_flags.seed_mode})
while h.status().state != lt.torrent_status.seeding:
    time.sleep(0.01)
t0 = time.monotonic()
h.force_recheck()
checking = (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data)
while h.status().state not in checking and time.monotonic() - t0 < 5:
    time.sleep(0.001)
while h.status().state in checking:
    time.sleep(0.005)
print('SECONDS %.4f' % (time.monotonic() - t0), flush=True)
)";

// A manifest of the files below argv[1]/"game" named in the list argv[2], read from disk by python3-libtorrent
// (pads between files, none after the last, file hashes, the "zep" dictionary), written to argv[3] with the
// version argv[4]; every file gets the time 1600000000 first.
const char *MAKE_ZEP_PY = R"(import hashlib, os, sys
import libtorrent as lt
root, names, out, version = sys.argv[1], open(sys.argv[2]).read().split(), sys.argv[3], sys.argv[4]
fs = lt.file_storage()
for n in names:
    path = os.path.join(root, 'game', n)
    os.utime(path, (1600000000, 1600000000))
    fs.add_file('game/' + n, os.path.getsize(path), 0, 1600000000)
ct = lt.create_torrent(fs, 1 << 20, flags=lt.create_torrent.v1_only | lt.create_torrent.canonical_files |
                       lt.create_torrent.canonical_files_no_tail_padding | lt.create_torrent.modification_time)
st = ct.files()
for i in range(st.num_files()):
    if st.file_flags(i) & lt.file_storage.flag_pad_file:
        continue
    h = hashlib.sha1()
    with open(os.path.join(root, st.file_path(i)), 'rb') as f:
        for chunk in iter(lambda: f.read(1 << 20), b''):
            h.update(chunk)
    ct.set_file_hash(i, h.digest())
lt.set_piece_hashes(ct, root)
entry = ct.generate()
entry[b'zep'] = {b'project': b'game', b'version': version.encode(), b'zep_version': 2}
with open(out, 'wb') as f:
    f.write(lt.bencode(entry))
print('ok')
)";

void fastPath(const std::string &work)
{
  // The old files in the game folder; the new version beside it, linked to the old files but for the 1 % changed.
  const std::string root = work + "/fast", game = root + "/game", next = root + "/next";
  constexpr int FILES = 20000;
  const int64_t size = (int64_t(2) << 30) / FILES;
  std::string names;
  for (int d = 0; d < 100; d++)
    sh("mkdir -p " + quote(game + "/d" + std::to_string(d)) + " " + quote(next + "/game/d" + std::to_string(d)));
  for (int i = 0; i < FILES; i++)
  {
    const std::string name = "d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".bin";
    names += name + "\n";
    writeRandom(game + "/" + name, size, uint64_t(i));
    if (i % 100 == 0)
      writeRandom(next + "/game/" + name, size, uint64_t(FILES + i));
    else if (link((game + "/" + name).c_str(), (next + "/game/" + name).c_str()) != 0)
      printf("Fast path: couldn't link %s\n", name.c_str());
  }
  writeFile(root + "/names", names);
  writeFile(root + "/make_zep.py", MAKE_ZEP_PY);
  const std::string make = std::string(PYTHON) + " " + quote(root + "/make_zep.py") + " ";
  if (sh(make + quote(root) + " " + quote(root + "/names") + " " + quote(game + "/game_old.zep") + " 1").find("ok") ==
          std::string::npos ||
      sh(make + quote(next) + " " + quote(root + "/names") + " " + quote(game + "/game.zep") + " 2").find("ok") ==
          std::string::npos)
  {
    printf("Fast path: the manifests could not be written\n");
    return;
  }
  sh("rm -rf " + quote(next));
  sh("cat " + quote(game) + "/d*/* > /dev/null"); // a warm page cache for every reader

  std::vector<double> update, body, full;
  bool ok = true;
  const auto timeUpdate = [&]
  {
    sh("rm -f " + quote(game + "/game.zep.update") + " " + quote(game + "/game.zep.resume"));
    ZedLoader loader{ZePath()};
    quietLoader(loader);
    loader.getSession();
    Client client;
    ZedProject project(loader, "game", ZePath(game), &client);
    resumedSeen = false;
    bodyStartNs = 0;
    const auto start = Clock::now();
    project.actionManager->add(new TimedUpdate(project, loader.storage)); // as update() does, timed
    ok = waitUntil(resumedSeen, 300) && ok;
    const auto end = Clock::now();
    update.push_back(std::chrono::duration<double>(end - start).count());
    body.push_back(std::chrono::duration<double>(end.time_since_epoch()).count() - double(bodyStartNs) * 1e-9);
    project.stop();
    ok = waitUntil(client.terminated, 60) && ok;
  };
  const auto timeCheck = [&]
  {
    ZedLoader loader{ZePath()};
    quietLoader(loader);
    loader.getSession();
    Client client;
    ZedProject project(loader, "game", ZePath(game), &client);
    ZedProject::Download action(project, loader.storage);
    ok = action.init() && ok;
    std::vector<char> resume;
    const auto start = Clock::now();
    ok = action.doFullFilesCheck(resume) && ok;
    full.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  };
  // Nine updates, as a tenth of a second on a shared machine varies more than three runs can settle, with a check
  // after every third: both sides of the ratio then see the same spells of a busy host.
  for (int run = 0; run < 9; run++)
  {
    timeUpdate();
    if (run % 3 == 2) timeCheck();
  }
  writeFile(root + "/recheck.py", RECHECK_PY);
  std::vector<double> recheck;
  for (int run = 0; run < 3; run++)
  {
    double s = 0;
    sscanf(sh(std::string(PYTHON) + " " + quote(root + "/recheck.py") + " " + quote(game + "/game.zep") + " " +
              quote(root))
               .c_str(),
           "SECONDS %lf", &s);
    recheck.push_back(s);
  }
  const double u = median(body), f = median(full), r = median(recheck);
  printf("Fast path: 2 GiB, %d files, 1 %% changed, warm page cache, medians of 9 updates and 3 checks among them%s\n",
         FILES, ok ? "" : "  (A STEP FAILED)");
  printf("  request to torrent resumed   %8.3f s   (with the set-up: manifest, metadata, files of interest)\n",
         median(update));
  printf("  action body to resumed       %8.3f s\n", u);
  printf("  doFullFilesCheck             %8.3f s   update = %5.2f %% of it (goal <= 5 %%)\n", f, 100 * u / f);
  printf("  python3-libtorrent recheck   %8.3f s   update = %5.2f %% of it (goal <= 1 %%)\n", r, 100 * u / r);
  sh("rm -rf " + quote(root));
}
} // namespace

// With an argument, "fetch" or "fast" alone.
int main(int argc, char **argv)
{
  run_in_own_netns(KOR_IN_NETNS, argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string only = argc > 1 ? argv[1] : "";
  char tmpl[] = "/var/tmp/zedUpdateBench.XXXXXX";
  const std::string work = mkdtemp(tmpl);
  ZeDebug::redirectDebug(&watchLog);
  if (only.empty() || only == "fetch") fetchOnlyChanged(work);
  if (only.empty() || only == "fast") fastPath(work);
  sh("rm -rf " + quote(work));
  return 0;
}
