// The script modules hash, base64 and zepfile_parse against whole-process peers: file_sha256 of a 1 GiB file against
// sha256sum, encodeString of 100 MB against coreutils base64, getStr on a 10 MB manifest against python3's
// libtorrent.bdecode. The peers are timed around their process; the inputs live in a scratch folder.
#include <bindTarselEx/sqHash.h>
#include <sqmodules.h>
#include <sqrat.h>
#include <tarsel/base64/base64.h>
#include <tarsel/zepfile_parse/zepfile_parse.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{
// Files made once: 1 GiB of random bytes, 100 MB of text, a 10 MB bencoded manifest.
struct Inputs
{
  std::string dir, big, text, manifest;
  // Runs the slow set-up in order: the folder, the two shell-made files, then the manifest built
  // in memory and written in one go.
  Inputs()
  {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/kordatabench-XXXXXX";
    dir = mkdtemp(tmpl);
    big = dir + "/big.bin";
    text = dir + "/text.txt";
    manifest = dir + "/manifest.zep";
    // Base64 of 100,000,000 bytes is about 133 MB, so the last head cuts the text to exactly the
    // 100,000,000 bytes that BM_EncodeString_100MB reads back.
    std::string cmd = "head -c 1073741824 /dev/urandom > " + big +
                      " && head -c 100000000 /dev/urandom | base64 -w0 | head -c 100000000 > " + text;
    if (system(cmd.c_str()) != 0) fprintf(stderr, "failed: %s\n", cmd.c_str());
    // Bencode prefixes strings with their byte length ("8:the game") and closes dictionaries and
    // lists with "e"; the outer dictionary, info and the files list stay open here.
    std::string m = "d4:infod4:name8:the game12:piece lengthi1048576e5:filesl";
    // The fixed seed gives the same manifest on each run.
    std::mt19937 gen(1);
    for (int i = 0; m.size() < 10000000; i++)
    {
      std::string name = "file" + std::to_string(i) + ".bin";
      // The name's prefix is computed because it grows with i: file0.bin gives "9:file0.bin",
      // file10.bin gives "10:file10.bin".
      m += "d6:lengthi" + std::to_string(gen()) + "e4:pathl" + std::to_string(name.size()) + ":" + name +
           "e4:sha120:" + std::string(20, char('a' + i % 26)) + "e";
    }
    // The first "ee" closes the files list and info; the final "e" closes the outer dictionary
    // after a 19-byte string.
    m += "ee8:announce19:http://tracker/annoe";
    FILE *f = fopen(manifest.c_str(), "wb");
    fwrite(m.data(), 1, m.size(), f);
    fclose(f);
  }
  ~Inputs()
  {
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) fprintf(stderr, "failed: %s\n", cmd.c_str());
  }
};
// The static builds the files on the first call, which the benchmarks make while preparing their
// script or command, before the timed loop.
Inputs &inputs()
{
  static Inputs in;
  return in;
}

// A VM with the three modules in the root table.
struct Vm
{
  HSQUIRRELVM v = sq_open(1024);
  // Declared before modules, whose initializer takes its address.
  SqModulesFolderAccess access{{"."}};
  std::unique_ptr<SqModules> modules = std::make_unique<SqModules>(v, &access);
  Vm()
  {
    bindtarsel::register_hash(modules.get());
    bindtarsel::bind_base64_utils(modules.get());
    bindtarsel::register_zepfile_module(modules.get());
    // Lets the scripts name hash, base64 and zepfile_parse directly, without an import.
    for (const auto &m : modules->nativeModules) Sqrat::RootTable(v).SetValue(m.first.c_str(), m.second);
  }
  ~Vm()
  {
    // Members are destroyed after this body, so without the reset the modules would outlive the
    // closed VM.
    modules.reset();
    sq_close(v);
  }
  // Times one script call per iteration.
  void run(benchmark::State &state, const std::string &src)
  {
    Sqrat::RootTable root(v);
    // Compiled once, outside the timing; the closure stays on the stack for the loop to copy.
    if (SQ_FAILED(sq_compile(v, src.c_str(), SQInteger(src.size()), "bench", SQTrue, &root.GetObject())))
    {
      state.SkipWithError("compile");
      return;
    }
    for (auto _ : state)
    {
      // sq_call pops its arguments but leaves the closure, so each round calls a copy and pops it,
      // keeping the stack level.
      sq_push(v, -1);
      sq_pushroottable(v);
      if (SQ_FAILED(sq_call(v, 1, SQFalse, SQTrue))) state.SkipWithError("call");
      sq_poptop(v);
    }
    sq_poptop(v);
  }
};

// Each iteration includes starting the shell and the peer; their work shows in wall time, not in
// this process's CPU time.
void process(benchmark::State &state, const std::string &cmd)
{
  for (auto _ : state)
    if (system(cmd.c_str()) != 0) state.SkipWithError("peer failed");
}

void BM_FileSha256_1GiB(benchmark::State &state)
{
  Vm().run(state, "hash.file_sha256(\"" + inputs().big + "\")");
}
void BM_Sha256sum_1GiB(benchmark::State &state)
{
  process(state, "sha256sum " + inputs().big + " > /dev/null");
}
void BM_EncodeString_100MB(benchmark::State &state)
{
  Vm vm;
  FILE *f = fopen(inputs().text.c_str(), "rb");
  std::string text(100000000, '\0');
  if (fread(text.data(), 1, text.size(), f) != text.size()) state.SkipWithError("read");
  fclose(f);
  // The text must be in the root table before run compiles the script that names it; sq_newslot
  // pops key and value, and sq_poptop the table.
  sq_pushroottable(vm.v);
  sq_pushstring(vm.v, "text", -1);
  sq_pushstring(vm.v, text.data(), SQInteger(text.size()));
  sq_newslot(vm.v, -3, SQFalse);
  sq_poptop(vm.v);
  vm.run(state, "base64.encodeString(text)");
}
void BM_CoreutilsBase64_100MB(benchmark::State &state)
{
  process(state, "base64 -w0 " + inputs().text + " > /dev/null");
}
void BM_GetStr_10MB(benchmark::State &state)
{
  Vm().run(state, "zepfile_parse.getStr(\"" + inputs().manifest + "\", \"info/name\")");
}
void BM_PythonLibtorrentBdecode_10MB(benchmark::State &state)
{
  // The interpreter's own start with the import is timed apart (BM_PythonLibtorrentImportOnly).
  process(state, "/usr/bin/python3 -c \"import libtorrent as lt; lt.bdecode(open('" + inputs().manifest +
                     "', 'rb').read())[b'info'][b'name']\"");
}
void BM_PythonLibtorrentImportOnly(benchmark::State &state)
{
  process(state, "/usr/bin/python3 -c \"import libtorrent as lt\"");
}
} // namespace

// Fixed iteration counts keep the library from repeating these long runs to reach a minimum time.
BENCHMARK(BM_FileSha256_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256sum_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EncodeString_100MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CoreutilsBase64_100MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GetStr_10MB)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PythonLibtorrentBdecode_10MB)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PythonLibtorrentImportOnly)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_MAIN();
