// applyZipUpdate against peers with the same result, as whole runs (best of three): a package of 2000 files over
// a folder that holds the previous version (so every file is backed up and replaced), on tmpfs against
// `unzip -o` followed by `sync`, and on disk against a python3 script that writes, fsyncs and renames each file.
// Goal: within 1.3x of the peer on both. The package holds 2000 files of 50 KiB (100 MB) by default; the size of
// each file can be given in KiB as the first argument (250 for the 500 MB of the goal's setting).
#include <appUpdater.h>
#include <zipSign.h>

#include <debug/kor_logSys.h>
#include <zenmo2/zeFs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <unistd.h>
#include <string>

namespace
{
int quiet(int, const char *, const void *, int, const char *, int)
{
  return 0;
}

class BenchUpdater : public AppUpdater
{
public:
  BenchUpdater() : AppUpdater("https://update.invalid", 1) { maxPackageSize = uint64_t(4) << 30; }
  std::string getAppId() const override { return "bench"; }
  std::string getAppVersion() const override { return ""; }
  bool appUpdateStopped() const override { return false; }
  void onAppVersion(bool) override {}
  void onAppVersionError(int) override {}
  void onAppUpdate(const std::vector<char> &, const std::string &) override {}
  void onAppUpdateError(int) override {}
};

void shell(const std::string &cmd)
{
  if (system(cmd.c_str()) != 0) fprintf(stderr, "failed: %s\n", cmd.c_str());
}

double timed(const std::function<void()> &prepare, const std::function<void()> &run)
{
  double best = 1e30;
  for (int i = 0; i < 3; i++)
  {
    prepare();
    auto t0 = std::chrono::steady_clock::now();
    run();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

void compare(const std::string &where, const std::string &root, const std::vector<char> &package, bool disk)
{
  std::string game = root + "/game", old = root + "/old", tmp = root + "/tmp", pkg = root + "/pkg.zip";
  auto reset = [&] { shell("rm -rf " + game + " " + tmp + " && cp -a " + old + " " + game + " && mkdir -p " + tmp); };
  BenchUpdater up;
  double ours = timed(reset, [&] { up.applyZipUpdate(package, ZePath(game), ZePath(tmp)); });
  double peer;
  if (!disk)
    peer = timed(reset, [&] { shell("unzip -q -o " + pkg + " -d " + game + " && sync"); });
  else
    peer =
        timed(reset,
              [&]
              {
                shell("/usr/bin/python3 -c \"import os, sys, zipfile\n"
                      "z = zipfile.ZipFile(sys.argv[1])\n"
                      "for i in z.infolist():\n"
                      "    if i.is_dir(): continue\n"
                      "    t = os.path.join(sys.argv[2], i.filename); os.makedirs(os.path.dirname(t), exist_ok=True)\n"
                      "    with open(t + '.new', 'wb') as f:\n"
                      "        f.write(z.read(i)); f.flush(); os.fsync(f.fileno())\n"
                      "    os.rename(t + '.new', t)\n\" " +
                      pkg + " " + game);
              });
  printf("%s: applyZipUpdate %.3f s; %s %.3f s; ratio %.2f\n", where.c_str(), ours,
         disk ? "python3 write+fsync+rename" : "unzip -o + sync", peer, ours / peer);
}

void prepare(const std::string &root, size_t fileKib, std::vector<char> &package)
{
  std::mt19937 rnd(3);
  std::string block(fileKib * 1024, '\0');
  for (char &c : block) c = char('a' + rnd() % 16);
  shell("mkdir -p " + root + "/old " + root + "/new");
  for (int i = 0; i < 2000; i++)
  {
    std::string name = "/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".dat";
    ZeFs::createTree(ZePath(root + "/old/d" + std::to_string(i % 20)));
    ZeFs::createTree(ZePath(root + "/new/d" + std::to_string(i % 20)));
    ZeFs::saveFile(ZePath(root + "/old" + name), block.substr(1) + "o");
    ZeFs::saveFile(ZePath(root + "/new" + name), block.substr(1) + "n");
  }
  shell("cd " + root + "/new && zip -q -0 -r ../pkg.zip .");
  zipsign_sign(ZePath(root + "/pkg.zip"), ZePath(std::string(KOR_ZIPSIGN_BENCH_KEY)));
  ZeFs::loadFile(ZePath(root + "/pkg.zip"), package);
}
} // namespace

int main(int argc, char **argv)
{
  debug_set_log_callback(&quiet);
  size_t fileKib = argc > 1 ? size_t(atoi(argv[1])) : 50;
  const char *places[][2] = {{"tmpfs", "/dev/shm"}, {"disk", "/var/tmp"}};
  for (auto &place : places)
  {
    std::string root = std::string(place[1]) + "/app_update_bench_" + std::to_string(getpid());
    std::vector<char> package;
    prepare(root, fileKib, package);
    compare(place[0], root, package, std::string(place[0]) == "disk");
    shell("rm -rf " + root);
  }
  return 0;
}
