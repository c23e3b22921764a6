// The manifest files table and the wrapper's delivery against their peers, in one run: getZepFiles of a
// 100,000-file manifest in 20 packs against python3-libtorrent loading the same file and building the same list of
// dictionaries with pack positions and sizes; 10^5 progress reports delivered through proj_mgr.act to a script
// closure (pack reports queued by the poll-mode project) against as many cb_queue callbacks calling the same closure.
#include "downloaderProject/downloaderProject.h"
#include "script/scriptDownload.h"
#include "scriptCb/scriptCb.h"
#include "shell.h"

#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_threadId.h>
#include <zeload/zedLoader.h>
#include <zeload/zedProjectPoll.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
constexpr int FILES = 100000;
constexpr int PACKS = 20;
constexpr int REPORTS = 100000;

int drop_line(int, const char *, const void *, int, const char *, int)
{
  return 0;
}

// A scratch folder, removed at the end.
struct Scratch
{
  std::string dir;
  Scratch()
  {
    char name[] = "/tmp/zepbench-XXXXXX";
    dir = mkdtemp(name) ? name : "/tmp";
  }
  ~Scratch()
  {
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
  }
  std::string path() const { return dir; }
  std::string operator/(const std::string &name) const { return dir + "/" + name; }
  std::string write(const std::string &name, const std::string &bytes) const
  {
    std::ofstream(*this / name, std::ios::binary) << bytes;
    return *this / name;
  }
};

// The manifest: FILES files of 1 byte, file i in pack i % PACKS, made once by the manifest writer.
struct Fixture
{
  Scratch dir, config;
  ZedLoader *loader = nullptr;
  HSQUIRRELVM vm = nullptr;
  Fixture()
  {
    init_main_thread_id();
    debug_set_log_callback(drop_line);
    std::string desc = "{\"project\": \"game\", \"files\": [";
    for (int i = 0; i < FILES; i++)
      desc += (i ? "," : "") + std::string("{\"path\": \"p") + std::to_string(i % PACKS) + "/f" + std::to_string(i) +
              "\", \"content\": \"x\"}";
    desc += "], \"tags\": {";
    for (int p = 0; p < PACKS; p++)
      desc += (p ? "," : "") + std::string("\"pack_p") + std::to_string(p) + "\": {\"\": [\"p" + std::to_string(p) +
              "/*\"]}";
    desc += "}}";
    const std::string json = dir.write("game.json", desc);
    if (system(("/usr/bin/python3 " ZEP_WRITER " '" + dir / "game.zep" + "' --no-model < '" + json + "' > /dev/null")
                   .c_str()) != 0)
      abort();
    loader = new ZedLoader(ZePath(config.path()));
    zeload = loader;
    vm = sq_open(1024);
  }
  ~Fixture()
  {
    proj_mgr.shutdown();
    cb_queue.clear();
    sq_close(vm);
    zeload = nullptr;
    loader->free();
  }
};

Fixture &fixture()
{
  static Fixture f;
  return f;
}

void BM_GetZepFiles(benchmark::State &state)
{
  Fixture &f = fixture();
  for (auto _ : state)
  {
    Sqrat::Object table = zep_files_table(f.vm, f.dir.path().c_str(), "game");
    if (table.GetType() != OT_TABLE) state.SkipWithError("no table");
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_GetZepFiles)->Unit(benchmark::kMillisecond);

// python3-libtorrent: the same file loaded and the same dictionaries built (a file's pack by its folder, as the
// manifest's tags have it); the script times itself.
void BM_PythonLibtorrentFiles(benchmark::State &state)
{
  Fixture &f = fixture();
  const std::string script =
      "import libtorrent as lt, sys, time\n"
      "t = time.perf_counter()\n"
      "info = lt.torrent_info(sys.argv[1], {'max_decode_tokens': 100000000, 'max_buffer_size': 1 << 30})\n"
      "fs = info.files()\n"
      "files, packs, size = [], {}, {}\n"
      "for i in range(fs.num_files()):\n"
      "  p = fs.file_path(i)\n"
      "  files.append({'path': p, 'hash': str(fs.hash(i)), 'size': fs.file_size(i), 'status': 0})\n"
      "  name = p.split('/')[0]\n"
      "  packs.setdefault(name, []).append(i)\n"
      "  size[name] = size.get(name, 0) + fs.file_size(i)\n"
      "print(time.perf_counter() - t)\n";
  const std::string py = f.dir.write("files.py", script);
  for (auto _ : state)
  {
    FILE *p = popen(("/usr/bin/python3 '" + py + "' '" + f.dir / "game.zep" + "'").c_str(), "r");
    double seconds = 0;
    if (!p || fscanf(p, "%lf", &seconds) != 1) state.SkipWithError("python3 failed");
    if (p) pclose(p);
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_PythonLibtorrentFiles)->UseManualTime()->Unit(benchmark::kMillisecond);

// A closure counting its calls, compiled into the fixture's machine.
Sqrat::Object counter(HSQUIRRELVM vm)
{
  static const char *source = "local n = 0\nreturn function(pack) { n++ }\n";
  sq_compile(vm, source, SQInteger(strlen(source)), "bench", SQTrue);
  sq_pushroottable(vm);
  sq_call(vm, 1, SQTrue, SQTrue);
  HSQOBJECT o;
  sq_getstackobj(vm, -1, &o);
  Sqrat::Object fn(o, vm);
  sq_pop(vm, 2);
  return fn;
}

void BM_WrapperPackDelivery(benchmark::State &state)
{
  Fixture &f = fixture();
  Sqrat::Object fn = counter(f.vm);
  DownloaderProject *wrapper = proj_mgr.getProject("game", f.dir.path().c_str());
  Sqrat::Object none(HSQOBJECT{}, f.vm);
  wrapper->download({none, none, none, none, none, fn});
  // The download stand-in's own reports first.
  while (wrapper->project->getState() != ZE2_STATE_UNKNOWN || proj_mgr.act() || cb_queue.act())
  {
  }
  auto *queue = static_cast<ZedProjectPoll *>(static_cast<ZedProject *>(wrapper->project));
  for (auto _ : state)
  {
    for (int i = 0; i < REPORTS; i++) queue->onPackComplete("p0");
    while (proj_mgr.act())
    {
    }
  }
}
BENCHMARK(BM_WrapperPackDelivery)->Unit(benchmark::kMillisecond);

void BM_QueuedCallbacks(benchmark::State &state)
{
  Fixture &f = fixture();
  Sqrat::Object fn = counter(f.vm);
  for (auto _ : state)
  {
    for (int i = 0; i < REPORTS; i++) (new ScriptCbCalleeString(&fn, "p0", false))->queue();
    while (cb_queue.act())
    {
    }
  }
}
BENCHMARK(BM_QueuedCallbacks)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
