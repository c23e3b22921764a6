// The script file jobs against their command-line peers, in one run, on tmpfs (/dev/shm) and on disk (/var/tmp),
// warm cache: removeTree of 100,000 files in 1,000 folders against `rm -rf dir/*`; zipFolder of 2,000 files
// (500 MB, half text, half random) against `zip -r -q -6`; cleanupLogs deleting half of 50,000 files against
// `find -mtime +7 -delete`; removeEmptySubfolders of 20,000 folders against `find -empty -delete`. The zip pair
// reports the archive sizes as counters.
#include "script/fileJobs.h"
#include "script/scriptApi.h"
#include "scriptCb/scriptCb.h"

#include <fileManager.h>

#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_threadId.h>
#include <zenmo2/zeBetterThreadPool.h>
#include <zenmo2/zeDebug.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
int dropLine(int, const char *, const void *, int, const char *, int)
{
  return 0;
}

void dropSdkLine(const char *) {}

// Blocks until the command ends, so in a timed section the start of the shell counts as well. A
// failure is printed, but the benchmark goes on.
void run(const std::string &cmd)
{
  if (system(cmd.c_str()) != 0) fprintf(stderr, "failed: %s\n", cmd.c_str());
}

// An mtime of 0 leaves the file with the current time. A file that cannot be opened is skipped
// without a message, while a short or failed write is reported.
void makeFile(const std::string &path, const std::string &data, time_t mtime = 0)
{
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (!data.empty() && write(fd, data.data(), data.size()) != ssize_t(data.size())) perror(path.c_str());
  if (mtime)
  {
    // futimens takes the access time first and the modification time second; both get the same
    // value.
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    futimens(fd, times);
  }
  close(fd);
}

// The script machine the jobs need for their callbacks, on a folder holding an empty script.
struct Machine
{
  std::string dir;
  FileManager files{false, true};

  // The order matters: the folder and its script are written and file_manager is set up before
  // init_script() runs.
  Machine()
  {
    init_main_thread_id();
    debug_set_log_callback(dropLine);
    ZeDebug::redirectDebug(dropSdkLine);
    char tmpl[] = "/tmp/fileJobsBenchXXXXXX";
    dir = mkdtemp(tmpl);
    makeFile(dir + "/script.nut", "return null\n");
    file_manager = &files;
    files.addFolder("", ZePath(dir));
    init_script();
  }
  // Undoes the setup backwards: the script machine shuts down while the file manager and the
  // folder still exist.
  ~Machine()
  {
    shutdown_script();
    file_manager = nullptr;
    run("rm -rf " + dir);
  }

  // Waits for every job, then runs the callbacks they queued.
  static void finish()
  {
    // The jobs run on their own threads. Waiting for them all first means that their callbacks are
    // already queued when the loop below drains the queue on this thread.
    for (ZeBetterThread *job : running_threads.jobs()) job->wait(0xFFFFFFFF);
    while (cb_queue.act())
    {
    }
  }
};

// A plain pointer instead of a static object, so that main can destroy the machine at a chosen
// point, after the last benchmark.
Machine *current = nullptr;

void machine()
{
  // Each benchmark calls this ahead of its loop, so the first one pays for the setup outside the
  // timing and the others reuse it.
  if (!current) current = new Machine;
}

std::string base(int64_t disk)
{
  return disk ? "/var/tmp" : "/dev/shm";
}

// Wraps a zeroed object, which holds no closure. It needs the script machine, so machine() must
// have run before.
Sqrat::Object noCallback()
{
  return Sqrat::Object(HSQOBJECT{}, script_vm());
}

// 1,000 folders of 100 files.
void makeWideTree(const std::string &root)
{
  mkdir(root.c_str(), 0755);
  for (int d = 0; d < 1000; d++)
  {
    const std::string folder = root + "/d" + std::to_string(d);
    mkdir(folder.c_str(), 0755);
    for (int f = 0; f < 100; f++) makeFile(folder + "/f" + std::to_string(f), "");
  }
}

// The tree is rebuilt for each iteration, since each one deletes it. The timed part of our side
// includes finish(), because the call itself only starts the job; the peer's command returns when
// its work is done.
void removeTree(benchmark::State &state, bool ours)
{
  machine();
  const std::string root = base(state.range(0)) + "/fileJobsBench.rm";
  for (auto _ : state)
  {
    state.PauseTiming();
    // Clears what the previous iteration or an interrupted run left behind.
    run("rm -rf " + root);
    makeWideTree(root);
    state.ResumeTiming();
    if (ours)
    {
      api::removeTree(root.c_str(), noCallback());
      Machine::finish();
    }
    else
      run("rm -rf " + root + "/*");
  }
  run("rm -rf " + root);
}

// 2,000 files of 250 KB: text lines and random bytes by turns.
std::string makeZipSource(const std::string &root)
{
  // The marker is written last, so a source tree left half made is rebuilt, and a finished one is
  // reused by later calls.
  const std::string done = root + "/.made";
  if (access(done.c_str(), F_OK) == 0) return root + "/src";
  run("rm -rf " + root + " && mkdir -p " + root + "/src");
  // The fixed seed gives the same contents in both locations, which keeps the archive sizes
  // comparable.
  std::mt19937_64 rng(7);
  const char *words[] = {"launcher", "download ", "piece", "\n", "check", "12345 ", "error: ", "peer", "torrent "};
  for (int i = 0; i < 2000; i++)
  {
    std::string data;
    data.reserve(250000);
    // Odd files are random: 31,250 chunks of 8 bytes make exactly 250,000. Even files are words,
    // and as the longest has 9 characters they end at most 8 bytes over.
    if (i % 2)
      while (data.size() < 250000)
      {
        const uint64_t r = rng();
        data.append(reinterpret_cast<const char *>(&r), sizeof(r));
      }
    else
      while (data.size() < 250000) data += words[rng() % 9];
    // A hundred files to a folder, d0 to d19: file 1234 becomes d12/f1234.txt.
    const std::string folder = root + "/src/d" + std::to_string(i / 100);
    mkdir(folder.c_str(), 0755);
    makeFile(folder + "/f" + std::to_string(i) + (i % 2 ? ".bin" : ".txt"), data);
  }
  makeFile(done, "");
  return root + "/src";
}

void zipFolder(benchmark::State &state, bool ours)
{
  machine();
  const std::string root = base(state.range(0)) + "/fileJobsBench.zip";
  // The archive lies beside src and not in it, so it cannot become part of its own input.
  const std::string src = makeZipSource(root), zip = root + "/out.zip";
  for (auto _ : state)
  {
    state.PauseTiming();
    // Given an existing archive, zip would update it instead of writing a new one, so the old file
    // goes first, untimed.
    unlink(zip.c_str());
    state.ResumeTiming();
    if (ours)
    {
      // The callback is the script's global print function, unlike the empty object passed by the
      // folder benchmarks.
      api::zipFolder(src.c_str(), zip.c_str(), Sqrat::RootTable(script_vm()).GetSlot("print"));
      Machine::finish();
    }
    else
      run("cd " + src + " && zip -r -q -6 " + zip + " .");
  }
  struct stat st;
  // The size of the archive from the last iteration in units of 1,000,000 bytes, or -1 if there is
  // none.
  state.counters["archive_MB"] = stat(zip.c_str(), &st) == 0 ? double(st.st_size) / 1e6 : -1;
}

// 50,000 files, every second one 10 days old.
void makeLogs(const std::string &root)
{
  run("rm -rf " + root);
  mkdir(root.c_str(), 0755);
  // Ten days is past the limit for both sides: find's +7 matches an age of at least eight whole
  // days.
  const time_t old = time(nullptr) - 10 * 86400;
  for (int d = 0; d < 50; d++)
  {
    const std::string folder = root + "/d" + std::to_string(d);
    mkdir(folder.c_str(), 0755);
    // Odd numbers get the old time and even ones the current time, so 25,000 of the 50,000 files
    // are due for deletion.
    for (int f = 0; f < 1000; f++) makeFile(folder + "/f" + std::to_string(f) + ".log", "x", f % 2 ? old : 0);
  }
}

void cleanupLogs(benchmark::State &state, bool ours)
{
  machine();
  const std::string root = base(state.range(0)) + "/fileJobsBench.logs";
  for (auto _ : state)
  {
    state.PauseTiming();
    // Each iteration deletes the old half, so the whole set is made again.
    makeLogs(root);
    // Builds the nested array [[root, 7]], one rule of a folder and its age limit, before the
    // timing resumes.
    Sqrat::Array rules(script_vm(), 0), rule(script_vm(), 0);
    rule.Append(root.c_str()).Append(7);
    rules.Append(rule);
    state.ResumeTiming();
    if (ours)
    {
      api::cleanupLogs(rules);
      Machine::finish();
    }
    else
      run("find " + root + " -type f -mtime +7 -delete");
  }
  run("rm -rf " + root);
}

// 200 folders of 100 empty folders each.
void pruneFolders(benchmark::State &state, bool ours)
{
  machine();
  const std::string root = base(state.range(0)) + "/fileJobsBench.prune";
  for (auto _ : state)
  {
    state.PauseTiming();
    run("rm -rf " + root);
    mkdir(root.c_str(), 0755);
    for (int d = 0; d < 200; d++)
    {
      const std::string folder = root + "/d" + std::to_string(d);
      mkdir(folder.c_str(), 0755);
      // 99 children and their parent make 100 folders, so 200 parents give 20,000 in all. A parent
      // becomes empty only once its children are gone, so the removal has to work from the bottom
      // up.
      for (int e = 0; e < 99; e++) mkdir((folder + "/e" + std::to_string(e)).c_str(), 0755);
    }
    state.ResumeTiming();
    if (ours)
    {
      api::removeEmptySubfolders(root.c_str(), noCallback());
      Machine::finish();
    }
    else
      run("find " + root + " -mindepth 1 -type d -empty -delete");
  }
  run("rm -rf " + root);
}

// The wrappers below exist because BENCHMARK takes a function with the state as its sole
// parameter; each pair differs just in the flag that picks our job or the command.
void BM_RemoveTree(benchmark::State &s)
{
  removeTree(s, true);
}
void BM_RmRf(benchmark::State &s)
{
  removeTree(s, false);
}
void BM_ZipFolder(benchmark::State &s)
{
  zipFolder(s, true);
}
void BM_ZipR6(benchmark::State &s)
{
  zipFolder(s, false);
}
void BM_CleanupLogs(benchmark::State &s)
{
  cleanupLogs(s, true);
}
void BM_FindMtimeDelete(benchmark::State &s)
{
  cleanupLogs(s, false);
}
void BM_RemoveEmptySubfolders(benchmark::State &s)
{
  pruneFolders(s, true);
}
void BM_FindEmptyDelete(benchmark::State &s)
{
  pruneFolders(s, false);
}
} // namespace

// Argument: 0 tmpfs, 1 disk.
BENCHMARK(BM_RemoveTree)->ArgName("disk")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
// Uses the same arguments and iteration count as its partner. The count is fixed because the setup
// of each iteration, though untimed, takes long itself.
BENCHMARK(BM_RmRf)->ArgName("disk")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
// The first run in each location makes the source files; the runs after it, including those of the
// zip command, reuse them.
BENCHMARK(BM_ZipFolder)->ArgName("disk")->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipR6)->ArgName("disk")->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanupLogs)->ArgName("disk")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindMtimeDelete)->ArgName("disk")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveEmptySubfolders)->ArgName("disk")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindEmptyDelete)->ArgName("disk")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Still null if a filter let no benchmark run, and deleting null does nothing.
  delete current;
  // The zip benchmarks leave their source trees in place for one another, so these are removed
  // here; the other benchmarks clean up after themselves.
  run("rm -rf /dev/shm/fileJobsBench.zip /var/tmp/fileJobsBench.zip");
  return 0;
}
