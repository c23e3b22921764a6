// The zip-pack check and the file manager against outside programs on the same files, as whole runs (warm cache,
// best of three): zipsign_check of a 1 GiB archive against `openssl dgst -sha256`, and mounting a 50 MB UI pack of
// 5000 entries (addZipBuf, then one getFileHandle per file) against `unzip -p pack > /dev/null`. Goals: within
// 1.05x of openssl; no slower than unzip, with at most one copy of each file's bytes kept.
#include <fileManager.h>
#include <zipSign.h>

#include <debug/kor_logSys.h>
#include <zenmo2/zeFs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace
{
int quiet(int, const char *, const void *, int, const char *, int)
{
  return 0;
}

double bestOf3(const std::function<void()> &run)
{
  double best = 1e30;
  for (int i = 0; i < 3; i++)
  {
    auto t0 = std::chrono::steady_clock::now();
    run();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

void shell(const std::string &cmd)
{
  if (system(cmd.c_str()) != 0) fprintf(stderr, "failed: %s\n", cmd.c_str());
}

long maxRssKb()
{
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void benchCheck(const std::string &dir)
{
  std::string path = dir + "/big.zip";
  FILE *f = fopen(path.c_str(), "wb");
  std::vector<char> block(1 << 20);
  std::mt19937 rnd(1);
  for (char &c : block) c = char(rnd());
  for (int i = 0; i < 1024; i++) fwrite(block.data(), 1, block.size(), f);
  const char record[22] = {'P', 'K', 5, 6};
  fwrite(record, 1, sizeof(record), f);
  fclose(f);
  bool signedOk = zipsign_sign(ZePath(path), ZePath(std::string(KOR_ZIPSIGN_BENCH_KEY)));
  bool verified = zipsign_check(ZePath(path));
  shell("openssl dgst -sha256 " + path + " > /dev/null");
  double ours = bestOf3([&] { zipsign_check(ZePath(path)); });
  double peer = bestOf3([&] { shell("openssl dgst -sha256 " + path + " > /dev/null"); });
  printf("zipsign_check 1 GiB: %.3f s (signed %d, verified %d); openssl dgst -sha256: %.3f s; ratio %.3f\n", ours,
         signedOk, verified, peer, ours / peer);
  unlink(path.c_str());
}

void benchMount(const std::string &dir)
{
  std::string src = dir + "/ui";
  std::mt19937 rnd(2);
  const char *words[] = {"div", "class", "width", "return", "function", "local", "color", "margin", "let", "{", "}"};
  for (int d = 0; d < 50; d++) ZeFs::createTree(ZePath(src + "/d" + std::to_string(d)));
  for (int i = 0; i < 5000; i++)
  {
    std::string text;
    while (text.size() < 10000) text += std::string(words[rnd() % 11]) + (rnd() % 8 ? " " : "\n");
    ZeFs::saveFile(ZePath(src + "/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".nut"), text);
  }
  std::string pack = dir + "/pack.zip";
  shell("cd " + src + " && zip -q -r " + pack + " .");
  std::vector<char> bytes;
  ZeFs::loadFile(ZePath(pack), bytes);
  FileManager::Keys keys;
  size_t total = 0;
  long before = maxRssKb();
  double ours = bestOf3(
      [&]
      {
        FileManager fm(false, true);
        keys.clear();
        fm.addZipBuf("", bytes, keys, false);
        total = 0;
        for (const ZePath &k : keys)
          if (MemGeneralLoadCB *s = fm.getFileHandle(k)) total += size_t(s->size());
      });
  long grown = maxRssKb() - before;
  double peer = bestOf3([&] { shell("unzip -p " + pack + " > /dev/null"); });
  printf("mount %zu entries, %zu bytes (pack %zu): %.3f s, peak memory +%ld KiB; unzip -p: %.3f s; ratio %.3f\n",
         keys.size(), total, bytes.size(), ours, grown, peer, ours / peer);
  shell("rm -rf " + src + " " + pack);
}
} // namespace

int main()
{
  debug_set_log_callback(&quiet);
  char tmpl[] = "/tmp/launcher_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  benchCheck(tmpl);
  benchMount(tmpl);
  rmdir(tmpl);
  return 0;
}
