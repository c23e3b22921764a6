// The launcher's support services at speed: statsd counters with three tags against bare send() calls of the same
// prepared lines to the same loopback sink; marker localization of a 1 MB page with 10^4 markers against python3's
// re.sub over the same page and key table; loading 200 GRP header copies against one read() per copy.
#include <gameResPacks.h>
#include <localizeRes.h>
#include <statsd/statsd.h>

#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_memIo.h>
#include <localization/kor_localization.h>
#include <util/kor_string.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{
// A datagram socket on a free loopback port that nobody reads: both sides pay the same for delivery.
struct Sink
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  Sink()
  {
    // The zeroed address leaves sin_port at 0, so bind() takes a free port. getsockname() then
    // reads back the chosen number, and ntohs turns it into host order for the users of port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
  }
  ~Sink() { close(fd); }
};

void BM_statsd_counter_three_tags(benchmark::State &state)
{
  Sink sink;
  const char *const keys[] = {nullptr};
  statsd::init(nullptr, keys, "127.0.0.1", sink.port, statsd::Env::production, {"production"}, {"launcher"}, {"linux"},
               {"proj"}, {"host_client"});
  long i = 0;
  // The counter value differs from call to call. It runs from 0 to 999999, so 900000 of the
  // million values have six digits, as 123456 has in the line of the bare send() benchmark.
  for (auto _ : state) statsd::counter("download.bytes", i++, {{"game", "ironvale"}, {"cdn", "eu"}, {"kind", "http"}});
  // Timing ends with the loop, so the shutdown is not counted. The sink is still open here,
  // because its destructor closes the socket when the function returns.
  statsd::shutdown();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_statsd_counter_three_tags)->Iterations(1000000);

void BM_bare_send_of_prepared_lines(benchmark::State &state)
{
  Sink sink;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(sink.port));
  // connect() fixes the destination of the datagram socket, so send() in the loop needs no
  // address.
  connect(fd, (sockaddr *)&a, sizeof a);
  const std::string line = "download.bytes,env=production,circuit=production,application=launcher,project=proj,"
                           "platform=linux,host=host_client,game=ironvale,cdn=eu,kind=http:123456|c";
  for (auto _ : state) benchmark::DoNotOptimize(send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bare_send_of_prepared_lines)->Iterations(1000000);

// A 1 MB page of markup with 10^4 markers of 100 keys (some missing), and the key table as CSV.
struct Page
{
  std::string text, csv;
  Page()
  {
    csv = "key;English\n";
    // The table has keys 0 to 89 while the markers draw from 0 to 99, so about a tenth of the
    // markers name a missing key.
    for (int k = 0; k < 90; k++) csv += "menu/item" + std::to_string(k) + ";Text of item " + std::to_string(k) + "\n";
    std::mt19937 rng(54);
    // A marker is reckoned at 20 bytes, which leaves (1000000 - 200000) / 10000 = 80 bytes of
    // filler: 17 for the opening tag and 63 for the x's. Real markers take 16 or 17 bytes, so the
    // page ends a little under 1 MB.
    const size_t filler = (1000000 - 10000 * 20) / 10000;
    for (int m = 0; m < 10000; m++)
    {
      text += "<div class=\"row\">" + std::string(filler - 17, 'x');
      text += "@loc:menu/item" + std::to_string(rng() % 100) + "@";
    }
  }
};

// Builds the page on the first call and returns the same object afterwards, so both localization
// benchmarks work on identical bytes. Each calls it before its loop, which keeps the building out
// of the timing.
const Page &page()
{
  static Page p;
  return p;
}

void BM_localizeString_1MB_10k_markers(benchmark::State &state)
{
  InPlaceMemLoadCB table(page().csv.data(), int(page().csv.size()));
  load_localization_table_from_csv_V2(&table, "English");
  String text(page().text.c_str());
  for (auto _ : state)
  {
    localizeString(text, false);
    benchmark::DoNotOptimize(localized_mem().data());
  }
  shutdown_localization();
  // The rate counts bytes of the input page, not of the localized text. The python benchmark does
  // the same, so the two rates compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page().text.size()));
}
BENCHMARK(BM_localizeString_1MB_10k_markers)->Unit(benchmark::kMillisecond);

// python3's re.sub over the same page, timed inside python (best of its runs), reported as manual time.
void BM_python_re_sub_1MB_10k_markers(benchmark::State &state)
{
  // mkdtemp() writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/locbenchXXXXXX";
  if (!mkdtemp(dir)) return state.SkipWithError("no temporary folder");
  std::string pagePath = std::string(dir) + "/page", csvPath = std::string(dir) + "/table.csv";
  FILE *f = fopen(pagePath.c_str(), "wb");
  fwrite(page().text.data(), 1, page().text.size(), f);
  fclose(f);
  f = fopen(csvPath.c_str(), "wb");
  fwrite(page().csv.data(), 1, page().csv.size(), f);
  fclose(f);
  // The shell gets the script in double quotes, so the python code uses single quotes only. It
  // skips the CSV header, splits each row at its first semicolon and replaces a missing key's
  // marker with the key itself. The clock covers pat.sub alone, so starting python and reading the
  // files cost nothing in the printed best of ten.
  const std::string cmd =
      "/usr/bin/python3 -c \"\n"
      "import re, sys, time\n"
      "page = open(sys.argv[1], 'rb').read()\n"
      "table = dict(l.split(b';', 1) for l in open(sys.argv[2], 'rb').read().split(b'\\n')[1:] if l)\n"
      "pat = re.compile(rb'@loc:([^@]*)@')\n"
      "best = 1e9\n"
      "for _ in range(10):\n"
      "    t = time.perf_counter(); pat.sub(lambda m: table.get(m.group(1), m.group(1)), page)\n"
      "    best = min(best, time.perf_counter() - t)\n"
      "print(best)\n\" " +
      pagePath + " " + csvPath;
  for (auto _ : state)
  {
    FILE *p = popen(cmd.c_str(), "r");
    double seconds = 0;
    if (!p || fscanf(p, "%lf", &seconds) != 1) state.SkipWithError("python3 failed");
    if (p) pclose(p);
    // With UseManualTime this value is what gets reported, in place of the time popen() and python
    // took as a whole.
    state.SetIterationTime(seconds);
  }
  unlink(pagePath.c_str());
  unlink(csvPath.c_str());
  rmdir(dir);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page().text.size()));
}
BENCHMARK(BM_python_re_sub_1MB_10k_markers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// 200 GRP header copies holding 10^5 resources in all, written once by the test generator.
struct HeaderSet
{
  std::string dir, list;
  std::vector<std::string> files;
  HeaderSet()
  {
    char tmpl[] = "/tmp/grpbenchXXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    std::string packs = "[";
    // 200 packs of 500 resources make the 100000 entries. The second value of an entry cycles
    // through 64 to 70.
    for (int p = 0; p < 200; p++)
    {
      std::string res = "[";
      for (int r = 0; r < 500; r++)
        res += std::string(r ? "," : "") + "[\"pack" + std::to_string(p) + "/res" + std::to_string(r) + "\", " +
               std::to_string(64 + r % 7) + "]";
      packs += std::string(p ? "," : "") + "{\"kind\": \"grp\", \"digit\": 3, \"file\": \"p" + std::to_string(p) +
               ".grp\", \"resources\": " + res + "]}";
      // BM_read_200_header_copies opens these names, so they must match the ones the generator
      // gives its header copies.
      files.push_back(dir + "/p" + std::to_string(p) + ".grpcache.bin");
    }
    packs += "]";
    std::string plan = dir + "/plan.json";
    FILE *f = fopen(plan.c_str(), "w");
    fprintf(f, "{\"dir\": \"%s\", \"packs\": %s}", dir.c_str(), packs.c_str());
    fclose(f);
    // GEN_PACKS has to be a string literal set by the build, since it is joined to its neighbours
    // at compile time. The plan goes in on standard input.
    std::string cmd = "/usr/bin/python3 " GEN_PACKS " < " + plan + " > /dev/null";
    // An empty dir marks a failed generator. Both benchmarks test for it before they use list or
    // files.
    if (system(cmd.c_str()) != 0) dir.clear();
    list = dir + "/resPacks.blk";
  }
  ~HeaderSet()
  {
    if (!dir.empty()) system(("rm -rf '" + dir + "'").c_str());
  }
};

// The generator runs on the first call, ahead of the caller's loop, and the second benchmark
// reuses its files.
HeaderSet &header_set()
{
  static HeaderSet s;
  return s;
}

void BM_load_packs_200_header_copies(benchmark::State &state)
{
  HeaderSet &s = header_set();
  if (s.dir.empty()) return state.SkipWithError("the generator failed");
  // These flags are static members, so they stay off for the rest of the process. A bad load then
  // shows up in the size check below.
  DataBlock::fatalOnMissingFile = DataBlock::fatalOnLoadFailed = false;
  for (auto _ : state)
  {
    // New vectors in each iteration keep the packs of one load from adding to the next, which
    // would break the check for exactly 200.
    kor::Vector<GrpBinData> grp;
    kor::Vector<DxpBinData> dxp;
    load_packs(s.list.c_str(), nullptr, nullptr, grp, dxp, nullptr, nullptr, true, nullptr, false);
    if (grp.size() != 200) return state.SkipWithError("packs missing");
    benchmark::DoNotOptimize(grp.data());
  }
}
BENCHMARK(BM_load_packs_200_header_copies)->Unit(benchmark::kMillisecond);

void BM_read_200_header_copies(benchmark::State &state)
{
  HeaderSet &s = header_set();
  if (s.dir.empty()) return state.SkipWithError("the generator failed");
  // The buffer is static because 1 MB is a lot for the stack. A header copy must fit in it to be
  // read whole by the single read().
  static char buf[1 << 20];
  for (auto _ : state)
    for (const std::string &f : s.files)
    {
      int fd = open(f.c_str(), O_RDONLY);
      benchmark::DoNotOptimize(read(fd, buf, sizeof buf));
      close(fd);
    }
}
BENCHMARK(BM_read_200_header_copies)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
