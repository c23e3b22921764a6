// The path normaliser on clean and messy names, and opening a small file through the base paths.
#include <osApiWrappers/kor_basePath.h>
#include <osApiWrappers/kor_direct.h>
#include <osApiWrappers/kor_files.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static void BM_SimplifyClean(benchmark::State &state)
{
  static const char name[] = "game/data/res/ui/textures/atlas_main.dds";
  char buf[KD_MAX_PATH];
  for (auto _ : state)
  {
    // The call rewrites buf in place, so each pass needs a fresh copy; sizeof(name) includes the
    // terminating null.
    memcpy(buf, name, sizeof(name));
    kd_simplify_fname_c(buf);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_SimplifyClean);

static void BM_SimplifyMessy(benchmark::State &state)
{
  static const char name[] = " \"game\\\\data/./res//ui/../ui/textures/./atlas_main.dds\" ";
  char buf[KD_MAX_PATH];
  for (auto _ : state)
  {
    memcpy(buf, name, sizeof(name));
    kd_simplify_fname_c(buf);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_SimplifyMessy);

// The file is found under the third base path, after two misses.
static void BM_OpenReadClose(benchmark::State &state)
{
  // A writable array, because mkdtemp replaces the X characters in place and dir then holds the
  // real path.
  char dir[] = "/tmp/korbench-XXXXXX";
  if (!mkdtemp(dir)) return state.SkipWithError("mkdtemp failed");
  std::string root = dir;
  std::string file = root + "/c/f.bin";
  mkdir((root + "/c").c_str(), 0777);
  FILE *f = fopen(file.c_str(), "wb");
  fwrite("0123456789abcdef", 1, 16, f);
  fclose(f);
  kd_clear_base_paths();
  for (const char *sub : {"/a/", "/b/", "/c/"}) kd_add_base_path((root + sub).c_str());

  char buf[16];
  for (auto _ : state)
  {
    file_ptr_t fp = kf_open("f.bin", KF_READ);
    benchmark::DoNotOptimize(kf_read(fp, buf, sizeof(buf)));
    kf_close(fp);
  }
  // Removal goes from the inside out, since rmdir only deletes an empty directory.
  kd_clear_base_paths();
  remove(file.c_str());
  rmdir((root + "/c").c_str());
  rmdir(dir);
}
BENCHMARK(BM_OpenReadClose);

static void BM_InlineReader(benchmark::State &state)
{
  char buf[16];
  for (auto _ : state)
  {
    file_ptr_t fp = kf_open("b64://MDEyMzQ1Njc4OWFiY2RlZg==", KF_READ);
    benchmark::DoNotOptimize(kf_read(fp, buf, sizeof(buf)));
    kf_close(fp);
  }
}
BENCHMARK(BM_InlineReader);

BENCHMARK_MAIN();
