// Piece checker and resume data speed, in one run:
// - Verify: a 4 GiB tree (48 files of about 64 MiB, 1,000 of about 1 MiB, odd sizes for the pad tails, 1 MiB pieces)
//   from a warm page cache, checked through the pool at 1, 2, 4 and 8 workers (each in a forked child, whose peak
//   RSS growth over a warmed-up baseline is its memory), against sha1sum (one core), xargs -P8 -n8 sha1sum (the
//   ceiling) and the python3-libtorrent client's force_recheck. Goals: >= 4 GiB/s at 8 workers and >= 0.9x the ceiling;
//   >= 1.8x per doubling until memory bandwidth is reached; memory at most workers x (piece length + 256 KiB).
//   The same tree through the download action's start check (doFullFilesCheck without a fast-check result, resume
//   data built), on the session's hash pool and on a pool of 8, medians of 3. Goals: >= 4 GiB/s on 8 cores, >= 0.9x
//   the ceiling and >= 20x the recheck.
// - Resume of a 100,000-file manifest: the builder and initFromResume (and the loader between them) against
//   find -printf '%s %T@' over the same tree plus lt.read_resume_data of the same bytes; medians of 3.
//   Goal: within 1.5x of their sum.
#include "zedBenchProcesses.h"

#include <kor_netns.h>

#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>
#include <zeload/zedLtDisk.h>
#include <zeload/zedPieceChecker.h>
#include <zeload/zedResume.h>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lt = libtorrent;
using namespace zed_bench;

namespace
{
const char *PYTHON = "/usr/bin/python3";
constexpr double GIB = 1024.0 * 1024 * 1024;

// The torrent of the files below `root`/"game" (added in order), with pads between files, none after the last.
std::shared_ptr<lt::torrent_info> makeTorrent(const std::string &root, const std::vector<std::string> &files,
                                              int pieceLength, const std::string &out)
{
  // Sizes are read from the disk, so the files must be complete before the call.
  lt::file_storage fs;
  for (const std::string &f : files)
  {
    struct stat st;
    stat((root + "/game/" + f).c_str(), &st);
    fs.add_file("game/" + f, st.st_size);
  }
  // Padding makes each file start on a piece boundary, so no piece holds data of two files. With 1
  // MiB pieces, big/01.bin of 67,104,765 bytes fills 64 pieces, the last one ending in 4,099 pad
  // bytes.
  lt::create_torrent creator(fs, pieceLength,
                             lt::create_torrent::v1_only | lt::create_torrent::canonical_files |
                                 lt::create_torrent::canonical_files_no_tail_padding);
  // Reads and hashes the whole tree. The storage's names already begin with "game/", so the path
  // given is its parent.
  lt::set_piece_hashes(creator, root);
  std::vector<char> bytes = creator.generate_buf();
  writeFile(out, std::string(bytes.begin(), bytes.end()));
  // Parsed from the bytes just written to `out`, so the Python peers and our own code work on the
  // same torrent.
  return std::make_shared<lt::torrent_info>(bytes, lt::from_span);
}

long statusKb(const char *key)
{
  // `key` carries its colon: atol then skips the blanks after it and stops at " kB". A missing key
  // gives 0.
  const std::string status = readFile("/proc/self/status");
  const size_t at = status.find(key);
  return at == std::string::npos ? 0 : atol(status.c_str() + at + strlen(key));
}

// Runs `work` in a forked child; its standard output.
std::string inChild(const std::function<std::string()> &work)
{
  // What travels through the pipe is the string `work` returns, not what the child prints.
  int pipes[2];
  if (pipe(pipes) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0)
  {
    close(pipes[0]);
    const std::string out = work();
    if (write(pipes[1], out.data(), out.size()) < 0) _exit(1);
    // _exit skips the stdio buffers and static destructors the fork copied; a normal exit could
    // print the parent's pending output a second time.
    _exit(0);
  }
  // The parent has to give up its write end, or the read loop below would never see the end of the
  // data.
  close(pipes[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(pipes[0], buf, sizeof(buf))) > 0;) out.append(buf, size_t(n));
  close(pipes[0]);
  // Reaped only after reading to the end: waiting first would hang both sides once the output
  // outgrew the pipe's buffer.
  waitpid(pid, nullptr, 0);
  return out;
}

double secondsOf(const std::function<void()> &work)
{
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
  // Sorts its own copy. `v` must not be empty; three runs give index 1, the middle one, and an
  // even count gives the upper of the two middle values.
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Takes the project's reports and drops them.
class SilentClient : public IZenmo2DownloaderProjectCB
{
public:
  void onProjectState(int32_t, int32_t) override {}
  void onProgress(float) override {}
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *) override {}
  void onPackComplete(const char *) override {}
  void onActionTerminated() override {}
  void onBrokenFiles(IZenmo2Strings *) override {}
  void onFilesCheckDone() override {}
  void onDownloadDone() override {}
  void onUninstallDone() override {}
  void onPurifyDone() override {}
  void onError(int32_t) override {}
  void onTorrentPause(bool) override {}
  void onFilesToDownload(IZenmo2Strings *) override {}
};

// doFullFilesCheck of the tree by a download action over it, in a child (the resume data asks the session for its
// connection limit). Prints a line per pool; the
// median seconds of the last pool (8 workers) is the result.
double actionCheck(const std::shared_ptr<lt::torrent_info> &info, const std::string &root,
                   const std::vector<std::string> &files, int64_t total)
{
  const std::string out = inChild(
      [&]
      {
        ZedLoader loader{ZePath()};
        loader.setLookupPorts(0, 0);
        loader.setDHT(false);
        loader.setLSD(false);
        SilentClient client;
        ZedProject project(loader, "game", ZePath(root + "/game"), &client);
        for (const std::string &f : files)
        {
          struct stat st;
          stat((root + "/game/" + f).c_str(), &st);
          // Entries follow the order of `files`, so bit i of filesOfInterest below and entry i
          // here mean the same file.
          ZedZep::File &file = project.zep.files.emplace_back();
          file.path = ZePath(f);
          file.size = int64_t(st.st_size);
          file.mtime = int64_t(st.st_mtime);
        }
        ZedProject::Download action(project, loader.storage);
        action.torrentInfo = info;
        action.initTorrentStorage();
        action.filesOfInterest.resize(files.size());
        for (size_t i = 0; i < files.size(); i++) action.filesOfInterest.set(i);
        loader.getSession();
        // Kept so that it can be put back at the end: `eight` is declared after the loader and so
        // destroyed before it, and the loader must not be left pointing at a dead pool.
        ZedWorkPool *sessionPool = loader.disks->hashPool;
        ZedWorkPool eight;
        eight.start(8, "zed-bench-hash");
        std::string lines;
        double last = 0;
        // The pool of 8 has to come last, since `last` keeps the median of the final pass and
        // becomes the function's result.
        for (ZedWorkPool *pool : {sessionPool, &eight})
        {
          loader.disks->hashPool = pool;
          std::vector<double> runs;
          bool ok = true;
          for (int run = 0; run < 3; run++)
          {
            std::vector<char> resume;
            runs.push_back(secondsOf([&] { ok &= action.doFullFilesCheck(resume); }));
            lt::error_code ec;
            // The decoded node and the view of "pieces" both point into `resume`, so they may not
            // outlive this pass. The name `root` hides the path of the outer function here.
            const lt::bdecode_node root = lt::bdecode(resume, ec);
            const lt::string_view pieces = ec ? lt::string_view() : root.dict_find_string_value("pieces");
            // Wants one byte per piece, each equal to 3. A failed decode leaves an empty view,
            // which the size test turns down. One bad run of the three marks the whole line.
            ok &= pieces.size() == size_t(info->num_pieces()) &&
                  std::all_of(pieces.begin(), pieces.end(), [](char c) { return c == 3; });
          }
          last = median(runs);
          char line[200];
          snprintf(line, sizeof(line), "  doFullFilesCheck, %2d workers %7.3f s  %6.2f GiB/s  %s\n", pool->size(), last,
                   double(total) / GIB / last, ok ? "all pieces in the resume data" : "PIECES MISSING");
          lines += line;
        }
        // Has to happen before the lambda returns and `eight` goes away.
        loader.disks->hashPool = sessionPool;
        return lines + "SECONDS " + std::to_string(last);
      });
  // The child's report lines come first and the number last, hence rfind; 8 is the length of
  // "SECONDS ". If the child died without output, nothing is printed and 0 is returned, which
  // makes verify leave out its ratio line.
  const size_t at = out.rfind("SECONDS ");
  printf("%s", out.substr(0, at).c_str());
  return at == std::string::npos ? 0 : atof(out.c_str() + at + 8);
}

// Seed mode takes the files as complete without hashing them, so the timed recheck is the full
// hashing pass. force_recheck only queues the work: the first loop waits up to 5 s for a checking
// state, since otherwise the second could see "seeding" still standing and stop the clock at once.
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
print('SECONDS %.4f HAVE %d' % (time.monotonic() - t0, h.status().num_pieces), flush=True)
)";

// Builds the tree, then measures the pool, sha1sum, the recheck and the download action on the
// same cached files, and deletes it. The tree takes about 3.97 GiB below `work`.
void verify(const std::string &work)
{
  const std::string root = work + "/verify";
  std::vector<std::string> files;
  int64_t total = 0;
  sh("mkdir -p " + quote(root + "/game/big") + " " + quote(root + "/game/small"));
  for (int i = 0; i < 48; i++)
  {
    char name[32];
    snprintf(name, sizeof(name), "big/%02d.bin", i);
    // Shrinks by 4,099 bytes per file, at most 192,653 for i = 47, so each big file still takes 64
    // pieces, and all but the first end in a pad.
    const int64_t size = (int64_t(64) << 20) - 4099 * i;
    writeRandom(root + "/game/" + name, size, uint64_t(i));
    files.push_back(name);
    total += size;
  }
  for (int i = 0; i < 1000; i++)
  {
    char name[32];
    snprintf(name, sizeof(name), "small/%04d.bin", i);
    // From 1,048,575 bytes down to 1,035,588, so each small file is a single piece with a short
    // pad. Their seeds start at 1000, clear of the big files' 0 to 47.
    const int64_t size = (int64_t(1) << 20) - 13 * i - 1;
    writeRandom(root + "/game/" + name, size, uint64_t(1000 + i));
    files.push_back(name);
    total += size;
  }
  constexpr int PIECE = 1 << 20;
  // Gives 48 x 64 + 1,000 = 4,072 pieces.
  std::shared_ptr<lt::torrent_info> info = makeTorrent(root, files, PIECE, root + "/game.torrent");
  sh("cd " + quote(root) + " && find game -type f -print0 | xargs -0 cat > /dev/null");
  // fincore sums the bytes resident in the page cache; a figure below the tree's size means that
  // the timings include disk reads.
  printf("Verify: %.2f GiB in %zu files, %d pieces of %d KiB  (fincore: %s)\n", double(total) / GIB, files.size(),
         info->num_pieces(), PIECE >> 10,
         sh("cd " + quote(root) +
            " && find game -type f -print0 | xargs -0 fincore -b -n -o RES | "
            "awk '{s+=$1} END {printf \"%.2f GiB\", s/2^30}'")
             .c_str());

  const ZePath game(root + "/game"), cache(root + "/cache");
  std::vector<unsigned> all;
  for (int p = 0; p < info->num_pieces(); p++) all.push_back(unsigned(p));
  double previous = 0, at8 = 0;
  for (int workers : {1, 2, 4, 8})
  {
    const std::string out = inChild(
        [&]
        {
          {
            // A first piece faults in the code a forked child does not map yet; then the peak starts anew.
            ZedWorkPool warm;
            warm.start(1, "zed-bench-hash");
            ZedBitset one;
            one.resize(all.size());
            // Nothing sets this event, so the warm-up runs through its one piece.
            ZeEvent never;
            zed_check_pieces(warm, *info, game, cache, {0u}, one, never);
          }
          // On Linux, writing 5 here resets VmHWM to the current resident size. It must stay after
          // the warm-up and before the base is read, or the warm-up's own peak would count as
          // growth.
          writeFile("/proc/self/clear_refs", "5");
          const long base = statusKb("VmRSS:");
          ZedWorkPool pool;
          pool.start(workers, "zed-bench-hash");
          ZedBitset good;
          good.resize(all.size());
          ZeEvent stop;
          bool ok = false;
          // Only the check is timed; starting the threads and stopping them stay outside.
          const double s = secondsOf([&] { ok = zed_check_pieces(pool, *info, game, cache, all, good, stop); });
          pool.stop();
          size_t passed = 0;
          // Counted from the bitset apart from the return value, as the report asks for both:
          // every bit set and a true result.
          for (size_t p = 0; p < all.size(); p++) passed += good.test(p) ? 1 : 0;
          char line[128];
          // The order and types of these four fields must match the sscanf in the parent.
          snprintf(line, sizeof(line), "%.4f %zu %ld %d", s, passed, statusKb("VmHWM:") - base, ok ? 1 : 0);
          return std::string(line);
        });
    // These values stand if the child returns nothing; with no piece passed, the line then says
    // PIECES FAILED.
    double s = 0;
    size_t passed = 0;
    long grownKb = 0;
    int ok = 0;
    sscanf(out.c_str(), "%lf %zu %ld %d", &s, &passed, &grownKb, &ok);
    const double speed = double(total) / GIB / s;
    // The bound for 8 workers is 8 x (1,024 + 256) = 10,240 KiB. The ratio is cut, not rounded, to
    // four characters: 1.987654 prints as 1.98. Each pass has twice the workers of the one before,
    // so 2 would be perfect scaling.
    printf("  pool, %d worker%s  %7.3f s  %6.2f GiB/s  %s  memory +%5ld KiB (bound %d KiB)%s\n", workers,
           workers == 1 ? " " : "s", s, speed, passed == all.size() && ok ? "all pieces good" : "PIECES FAILED",
           grownKb, workers * ((PIECE >> 10) + 256),
           previous > 0 ? (" " + std::to_string(speed / previous).substr(0, 4) + "x the half").c_str() : "");
    previous = speed;
    if (workers == 8) at8 = speed;
  }
  // Ends at xargs' own options, so a caller may append a command or more options first, as with
  // -P8 -n8.
  const std::string list = "cd " + quote(root) + " && find game -type f -print0 | xargs -0 ";
  const double one = secondsOf([&] { sh(list + "sha1sum > /dev/null"); });
  const double ceiling = secondsOf([&] { sh(list + "-P8 -n8 sha1sum > /dev/null"); });
  printf("  sha1sum, one core           %7.3f s  %6.2f GiB/s\n", one, double(total) / GIB / one);
  // Above 1 the pool of 8 beats the parallel sha1sum. Both of those sha1sum times include the
  // shell, find and process starts.
  printf("  xargs -P8 -n8 sha1sum       %7.3f s  %6.2f GiB/s  (8 workers: %.2fx of it)\n", ceiling,
         double(total) / GIB / ceiling, at8 / (double(total) / GIB / ceiling));
  writeFile(work + "/recheck.py", RECHECK_PY);
  const std::string recheck = sh(std::string(PYTHON) + " " + quote(work + "/recheck.py") + " " +
                                 quote(root + "/game.torrent") + " " + quote(root));
  // Stays 0 when the script's output does not parse, which the division below checks for.
  double s = 0;
  int have = 0;
  sscanf(recheck.c_str(), "SECONDS %lf HAVE %d", &s, &have);
  printf("  python3-libtorrent recheck  %7.3f s  %6.1f MiB/s  (%d of %d pieces)\n", s,
         s > 0 ? double(total) / (1 << 20) / s : 0.0, have, info->num_pieces());
  const double check = actionCheck(info, root, files, total);
  // Times over the same bytes, so the peer's seconds divided by ours is the ratio of speeds: 1.0 s
  // against 1.25 s gives 0.80x.
  if (check > 0)
    printf("  doFullFilesCheck at 8 workers: %.2fx the xargs ceiling, %.1fx the recheck\n", ceiling / check, s / check);
  sh("rm -rf " + quote(root));
}

// Reads the file before the clock starts, so only the parsing is timed, and reports the middle of
// three runs. The file count shows that the parser took in the whole manifest.
const char *READ_RESUME_PY = R"(import libtorrent as lt, sys, time
data = open(sys.argv[1], 'rb').read()
times = []
for _ in range(3):
    t0 = time.perf_counter()
    p = lt.read_resume_data(data)
    times.append(time.perf_counter() - t0)
print('SECONDS %.6f FILES %d' % (sorted(times)[1], len(p.file_priorities)), flush=True)
)";

void resume(const std::string &work)
{
  const std::string root = work + "/resume";
  std::vector<std::string> files;
  for (int d = 0; d < 100; d++)
  {
    char folder[32];
    snprintf(folder, sizeof(folder), "d%03d", d);
    sh("mkdir -p " + quote(root + "/game/" + folder));
    for (int i = 0; i < 1000; i++)
    {
      char name[48];
      snprintf(name, sizeof(name), "%s/f%05d.bin", folder, d * 1000 + i);
      // Sizes cycle from 1 to 3,000 bytes, so no file is empty and each fits in one 16 KiB piece;
      // file 3000 is back at 1 byte.
      const std::string bytes(size_t(1 + (d * 1000 + i) % 3000), char('a' + i % 26));
      writeFile(root + "/game/" + name, bytes);
      files.push_back(name);
    }
  }
  // With one padded piece per file this makes 100,000 pieces.
  std::shared_ptr<lt::torrent_info> info = makeTorrent(root, files, 16384, root + "/game.torrent");
  ZedZep zep;
  // The manifest has to describe the same tree as the torrent, with the same piece length and
  // files, because LtDisk is built from it while the resume data comes from the torrent.
  zep.pieceLength = info->piece_length();
  for (const std::string &f : files)
  {
    struct stat st;
    stat((root + "/game/" + f).c_str(), &st);
    ZedZep::File &file = zep.files.emplace_back();
    file.path = ZePath(f);
    file.size = int64_t(st.st_size);
    file.mtime = int64_t(st.st_mtime);
  }
  ZePath game(root + "/game"), cache(root + "/cache");
  ZedBitset wanted, checked;
  wanted.resize(files.size());
  // Every file is wanted, while `checked` is handed over without being sized.
  for (size_t i = 0; i < files.size(); i++) wanted.set(i);
  ZeEvent stop;
  bool sparse = true, tolerance = false;
  sh("cd " + quote(root) + " && find game -type f > /dev/null"); // warm dentries and inodes

  std::vector<double> build, load, rebuild;
  std::vector<char> bytes;
  bool ok = true;
  for (int run = 0; run < 3; run++)
  {
    // Each run builds from an empty buffer; the last run's bytes are the ones saved for the Python
    // peer.
    bytes.clear();
    build.push_back(
        secondsOf([&] { ok &= zed_create_lt_resume(bytes, game, *info, info->files(), wanted, checked, stop); }));
    // Fresh for each run, as the loader fills both and initFromResume then reads them. The three
    // steps therefore have to stay in this order.
    lt::add_torrent_params params;
    lt::entry sideKeys;
    load.push_back(secondsOf([&] { ok &= zed_load_lt_resume(bytes, params, sideKeys); }));
    // Construction and init stay outside the timed part, which covers initFromResume alone.
    LtDisk disk(zep, game, cache, sparse, tolerance);
    disk.init(16, nullptr);
    lt::storage_error error;
    rebuild.push_back(secondsOf([&] { ok &= disk.initFromResume(params, sideKeys, error); }));
    // A step counts as good only if it also left the storage error unset.
    ok &= !error;
  }
  // Lets lt.read_resume_data parse exactly what our builder produced.
  writeFile(root + "/resume.bin", std::string(bytes.begin(), bytes.end()));
  std::vector<double> finds;
  for (int run = 0; run < 3; run++)
    finds.push_back(
        secondsOf([&] { sh("cd " + quote(root) + " && find game -type f -printf '%s %T@\\n' > /dev/null"); }));
  writeFile(work + "/read_resume.py", READ_RESUME_PY);
  const std::string read =
      sh(std::string(PYTHON) + " " + quote(work + "/read_resume.py") + " " + quote(root + "/resume.bin"));
  double readSeconds = 0;
  int readFiles = 0;
  sscanf(read.c_str(), "SECONDS %lf FILES %d", &readSeconds, &readFiles);

  // The loader is left out of our sum here and added only in the last ratio printed. readSeconds
  // is already a median, taken inside the script.
  const double ours = median(build) + median(rebuild), peers = median(finds) + readSeconds;
  printf("Resume: %zu files, %d pieces, %zu resume bytes%s\n", files.size(), info->num_pieces(), bytes.size(),
         ok ? "" : "  (A STEP FAILED)");
  printf("  builder                      %8.4f s\n", median(build));
  printf("  loader                       %8.4f s\n", median(load));
  printf("  initFromResume               %8.4f s\n", median(rebuild));
  printf("  find -printf '%%s %%T@'        %8.4f s\n", median(finds));
  printf("  lt.read_resume_data          %8.4f s  (%d files)\n", readSeconds, readFiles);
  printf("  builder + initFromResume: %.4f s = %.2fx of find + read_resume_data (%.4f s); with the loader %.2fx\n",
         ours, ours / peers, peers, (ours + median(load)) / peers);
  sh("rm -rf " + quote(root));
}
} // namespace

// With an argument, "verify" or "resume" alone.
int main(int argc, char **argv)
{
  run_in_own_netns(KOR_IN_NETNS, argv);
  // Line buffering shows each result as it is finished and leaves no complete line pending when
  // inChild forks.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string only = argc > 1 ? argv[1] : "";
  // mkdtemp writes the final name over the X's, so the template must be a writable array.
  char tmpl[] = "/var/tmp/zedCheckBench.XXXXXX";
  const std::string work = mkdtemp(tmpl);
  if (only.empty() || only == "verify") verify(work);
  if (only.empty() || only == "resume") resume(work);
  // Also removes the Python scripts, which verify and resume leave in `work` beside the trees they
  // delete themselves.
  sh("rm -rf " + quote(work));
  return 0;
}
