// korvo.fs and korvo.localize from script calls, against their peers in one run: find and cat on a tmpfs tree, Lua 5.4
// doing a table lookup and two string.gsub, and a throughput floor for the Japanese line-break filter. Each pair
// reports the script side's best time and its ratio to the peer's best ("x_peer").
#include <bindTarselEx/korvoFS.h>
#include <bindTarselEx/localization.h>
#include <ioSys/kor_dataBlock.h>
#include <localization/kor_localization.h>
#include <osApiWrappers/kor_basePath.h>
#include <sqmodules.h>
#include <sqrat.h>

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The best wall time of `runs` runs of a program with its output sent to /dev/null; -1 when it fails.
double peer_time(const std::vector<std::string> &argv, int runs = 5)
{
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  double best = -1;
  for (int i = 0; i < runs; i++)
  {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const Clock::time_point t0 = Clock::now();
    pid_t pid = -1;
    int status = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    const bool ok = spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const double t = seconds_since(t0);
    posix_spawn_file_actions_destroy(&actions);
    if (!ok)
    {
      fprintf(stderr, "%s: spawn error %d, wait status %d\n", args[0], spawned, status);
      return -1;
    }
    if (best < 0 || t < best) best = t;
  }
  return best;
}

// The scratch data on the shared-memory tmpfs: 100,000 files in 1,000 folders, a folder of 10,000 entries, a
// 256 MiB file, and a localization table; removed at exit.
struct Data
{
  std::string root;
  std::string tree, wide, big, table;

  Data()
  {
    char tmpl[] = "/dev/shm/korvoFsBench-XXXXXX";
    root = mkdtemp(tmpl) ? tmpl : "";
    tree = root + "/tree";
    wide = root + "/wide";
    big = root + "/big.txt";
    table = root + "/loc.csv";
    for (int d = 0; d < 1000; d++)
    {
      const std::string dir = tree + "/d" + std::to_string(d / 100) + "/f" + std::to_string(d);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < 100; f++) write(dir + "/file" + std::to_string(f) + ".txt", "x");
    }
    std::filesystem::create_directories(wide);
    for (int f = 0; f < 10000; f++) write(wide + "/entry" + std::to_string(f), "0123456789");
    std::string chunk(1 << 20, 'a');
    for (size_t i = 0; i < chunk.size(); i += 64) chunk[i] = '\n';
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < 256; i++)
      if (::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) break;
    close(fd);
    write(table, "key;English\ninventory;Hello {name}, you have {n} {n=apple/apples}\n");
  }
  ~Data()
  {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  // A file that didn't get its bytes fails the script's check of what it read.
  static bool write(const std::string &path, const std::string &text)
  {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
  }
};

Data &data()
{
  static Data d;
  return d;
}

// A VM with korvo.fs as ::fs and korvo.localize as ::L.
struct Vm
{
  HSQUIRRELVM v = sq_open(1024);
  SqModulesFolderAccess access{{"/nonexistent"}};
  std::unique_ptr<SqModules> modules = std::make_unique<SqModules>(v, &access);
  Vm()
  {
    bindtarsel::register_korvo_fs_module(modules.get());
    bindtarsel::register_korvo_localization_module(modules.get());
    Sqrat::RootTable root(v);
    for (const auto &[name, exports] : modules->nativeModules)
    {
      if (name == "korvo.fs") root.SetValue("fs", exports);
      if (name == "korvo.localize") root.SetValue("L", exports);
    }
  }
  ~Vm()
  {
    modules.reset();
    sq_close(v);
  }

  // Compiles "function() { body }" and leaves it on the stack; false when it doesn't compile.
  bool prepare(const std::string &body)
  {
    const std::string src = "return function() {\n" + body + "\n}\n";
    Sqrat::RootTable root(v);
    if (SQ_FAILED(sq_compile(v, src.c_str(), SQInteger(src.size()), "bench", SQTrue, &root.GetObject()))) return false;
    sq_pushroottable(v);
    return SQ_SUCCEEDED(sq_call(v, 1, SQTrue, SQTrue));
  }
  // Calls the prepared function once; its wall time in seconds, -1 when it fails.
  double call()
  {
    sq_push(v, -1);
    sq_pushroottable(v);
    const Clock::time_point t0 = Clock::now();
    const bool ok = SQ_SUCCEEDED(sq_call(v, 1, SQFalse, SQTrue));
    const double t = seconds_since(t0);
    sq_poptop(v);
    return ok ? t : -1;
  }
};

// Calls the prepared function once per iteration; the best time, or -1 after a failed call (the run then carries
// the error).
double best_call_time(benchmark::State &state, Vm &vm)
{
  double best = -1;
  for (auto _ : state)
  {
    const double t = vm.call();
    if (t < 0)
    {
      state.SkipWithError("script failed");
      return -1;
    }
    state.SetIterationTime(t);
    if (best < 0 || t < best) best = t;
  }
  return best;
}

// Times the script body against the peer's best; reports the best of the iterations and the ratio.
void script_against_peer(benchmark::State &state, const std::string &body, double peer)
{
  Vm vm;
  if (!vm.prepare(body)) return state.SkipWithError("script does not compile");
  if (peer <= 0) return state.SkipWithError("peer failed");
  const double best = best_call_time(state, vm);
  if (best < 0) return;
  state.counters["best_ms"] = best * 1e3;
  state.counters["peer_ms"] = peer * 1e3;
  state.counters["x_peer"] = best / peer;
}

std::string quoted(const std::string &s)
{
  return "\"" + s + "\"";
}

// Goal: at most 1.2x find.
void BM_ScanFolderRealFilesVsFind(benchmark::State &state)
{
  const Data &d = data();
  script_against_peer(state, "assert(fs.scan_folder({root = " + quoted(d.tree) + ", vromfs = false}).len() == 100000)",
                      peer_time({"find", d.tree, "-type", "f"}));
}

// Goal: at most 1.2x find -printf over the stat of each entry.
void BM_FindFilesVsFindPrintf(benchmark::State &state)
{
  const Data &d = data();
  script_against_peer(
      state, "assert(fs.find_files(" + quoted(d.wide + "/*") + ").len() == 10000)",
      peer_time({"find", d.wide, "-mindepth", "1", "-maxdepth", "1", "-printf", "%f %s %A@ %T@ %C@\\n"}));
}

// The best time of the one copy a script string of the whole file needs: the file mapped and copied into a fresh
// block; -1 when the file can't be mapped.
double one_copy_time(const std::string &path, int runs = 5)
{
  double best = -1;
  for (int i = 0; i < runs; i++)
  {
    const Clock::time_point t0 = Clock::now();
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return -1;
    const size_t size = size_t(st.st_size);
    void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return -1;
    char *copy = static_cast<char *>(malloc(size + 1));
    if (!copy) return -1;
    memcpy(copy, mapped, size);
    copy[size] = 0;
    benchmark::DoNotOptimize(copy);
    munmap(mapped, size);
    free(copy);
    const double t = seconds_since(t0);
    if (best < 0 || t < best) best = t;
  }
  return best;
}

// Goal: at most 1.3x cat. "x_one_copy" compares with the bare copy into fresh memory, the floor of any reader that
// returns the text.
void BM_ReadTextFromFileVsCat(benchmark::State &state)
{
  const Data &d = data();
  script_against_peer(state, "assert(fs.read_text_from_file(" + quoted(d.big) + ").len() == 256 * 1024 * 1024)",
                      peer_time({"cat", d.big}));
  const double floor = one_copy_time(d.big);
  if (floor > 0)
  {
    state.counters["one_copy_ms"] = floor * 1e3;
    state.counters["x_one_copy"] = state.counters["best_ms"] / (floor * 1e3);
  }
}

constexpr int kLocCalls = 1000000;

// Lua 5.4: the lookup in a table and two string.gsub, 10^6 times; its best time.
double lua_loc_time()
{
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  const char *src = "local T = {inventory = 'Hello {name}, you have {n} apples'}\n"
                    "local gsub = string.gsub\n"
                    "return function(key, name, n)\n"
                    "  local r\n"
                    "  for i = 1, 1000000 do r = gsub(gsub(T[key], '{name}', name), '{n}', n) end\n"
                    "  return r\n"
                    "end\n";
  double best = -1;
  if (luaL_dostring(L, src) == LUA_OK)
    for (int i = 0; i < 5; i++)
    {
      lua_pushvalue(L, -1);
      lua_pushstring(L, "inventory");
      lua_pushstring(L, "Ann");
      lua_pushinteger(L, 5);
      const Clock::time_point t0 = Clock::now();
      const bool ok = lua_pcall(L, 3, 1, 0) == LUA_OK;
      const double t = seconds_since(t0);
      const bool same = ok && strcmp(lua_tostring(L, -1), "Hello Ann, you have 5 apples") == 0;
      lua_pop(L, 1);
      if (!same) return -1;
      if (best < 0 || t < best) best = t;
    }
  lua_close(L);
  return best;
}

// Goal: at most 1.0x Lua.
void BM_LocVsLuaGsub(benchmark::State &state)
{
  DataBlock settings;
  settings.addBlock("locTable")->addStr("file", data().table.c_str());
  if (!startup_localization_V2(settings, "English")) return state.SkipWithError("no table");
  script_against_peer(state,
                      "let p = {name = \"Ann\", n = 5}, loc = L.loc\n"
                      "local r = null\n"
                      "for (local i = 0; i < " +
                          std::to_string(kLocCalls) +
                          "; i++)\n"
                          "  r = loc(\"inventory\", p)\n"
                          "assert(r == \"Hello Ann, you have 5 apples\")",
                      lua_loc_time());
  shutdown_localization();
}

// Mixed Japanese text of `bytes` bytes: kana, ideographs, Latin, digits and punctuation.
std::string japanese_text(size_t bytes)
{
  static const char *const pieces[] = {"これは",   "テスト", "日本語",         "の文章", "です。", "Korvo", "2024",
                                       "年",       "、",     "「ランチャー」", "を起動", "します", "！",    "ゲーム",
                                       "ファイル", "abc"};
  std::string text;
  for (unsigned i = 0; text.size() < bytes; i = i * 1103515245u + 12345u)
    text += pieces[(i >> 16) % (sizeof(pieces) / sizeof(pieces[0]))];
  return text;
}

// Goal: at least 100 MiB/s.
void BM_ProcessHypenationsJP(benchmark::State &state)
{
  Vm vm;
  const std::string text = japanese_text(1 << 20);
  Sqrat::RootTable(vm.v).SetValue("text", text.c_str());
  if (!vm.prepare("return L.processHypenationsJP(::text)")) return state.SkipWithError("script does not compile");
  const double best = best_call_time(state, vm);
  if (best < 0) return;
  state.counters["MiB_per_s"] = double(text.size()) / (1 << 20) / best;
}

void BM_ProcessHypenationsJPNative(benchmark::State &state)
{
  const std::string text = japanese_text(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(bindtarsel::process_japanese_string(text.c_str(), U'\t'));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
} // namespace

BENCHMARK(BM_ScanFolderRealFilesVsFind)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindFilesVsFindPrintf)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTextFromFileVsCat)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocVsLuaGsub)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessHypenationsJP)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessHypenationsJPNative)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
