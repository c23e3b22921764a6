// A download into a disk that fills up, run in a mount namespace and a network namespace of its own (see
// inMountNetns.sh): the game folder on a small tmpfs, a python3-libtorrent seed as a forced peer on loopback.
#include "zedDiskTestUtil.h"
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>

#include <kor_testProcesses.h>
#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <libtorrent/session.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace lt = libtorrent;

extern "C" const char *__tsan_default_suppressions()
{
  return "called_from_lib:libtorrent-rasterbar.so\nrace:libtorrent\n";
}

namespace
{
// A downloader on a free port range, without DHT or discovery, its loopback peers limited to `rate` bytes a second
// (0: no limit), connected to the seed.
void setup(ZedLoader &loader, int seedPort, int rate)
{
  const uint16_t port = uint16_t(free_tcp_port());
  loader.setLookupPorts(port, uint16_t(port + 5));
  loader.setDHT(false);
  loader.setLSD(false);
  // Loopback peers are in the engine's local class, which the download limit does not reach.
  lt::peer_class_info local = loader.getSession().get_peer_class(lt::session::local_peer_class_id);
  local.download_limit = rate;
  loader.getSession().set_peer_class(lt::session::local_peer_class_id, local);
  loader.addPeer("127.0.0.1", seedPort);
}

std::string log_text(LogCapture &log)
{
  std::string text;
  for (const std::string &line : log.redirected()) text += line + "\n";
  return text;
}

// A 100 MiB game into a 64 MiB tmpfs that also holds another project: the download stops with the space error
// naming the file, the other project's files and the last resume file are intact, and once the disk has room a
// restart completes.
TEST(DiskFullTest, FullDiskStopsTheDownloadAndARestartCompletes)
{
  SKIP_WITHOUT_NAMESPACES();
  TempDir seedRoot, dir, work;
  write_zep(R"({"project": "game", "zepFileVersion": "2", "pieceLength": 262144, "files": [
      {"path": "big.bin", "size": 104857600, "seed": 7}, {"path": "small.txt", "content": "small"}]})",
            seedRoot / "game.torrent", seedRoot / "game");
  const std::string disk = dir / "disk", game = disk + "/game", other = disk + "/other";
  int status = -1;
  run_command("mkdir -p " + shell_quote(disk) + " && mount -t tmpfs -o size=64m tmpfs " + shell_quote(disk), &status);
  ASSERT_EQ(status, 0) << "tmpfs refused";
  run_command("mkdir -p " + shell_quote(other + "/data") + " " + shell_quote(game) + " && cd " + shell_quote(other) +
                  " && head -c 3000000 /dev/urandom > data/a.pak && head -c 1234567 /dev/urandom > b.bin && "
                  "sha256sum data/a.pak b.bin > " +
                  shell_quote(work / "other.sha256") + " && cp " + shell_quote(seedRoot / "game.torrent") + " " +
                  shell_quote(game + "/game.zep"),
              &status);
  ASSERT_EQ(status, 0);
  PythonSeed seed(work, seedRoot / "game.torrent", seedRoot.path());
  ASSERT_GT(seed.port, 0);
  const std::string resume = game + "/game.zep.resume";

  // Saves every second, so that the disk fills after a few of them.
  const uint32_t period = ZedProject::Download::resumeSavePeriodMs;
  ZedProject::Download::resumeSavePeriodMs = 1000;
  {
    ZedLoader loader{ZePath()};
    setup(loader, seed.port, 16 << 20);
    RecordingClient client;
    LogCapture log;
    ZedProject project(loader, "game", ZePath(game), &client);
    project.download();
    ASSERT_TRUE(client.waitFor("error 2", 1, 120)) << log_text(log);
    EXPECT_EQ(std::string(project.getErrorDesc()), game + "/big.bin");
    EXPECT_TRUE(client.waitFor("terminated")) << "the action stops by itself\n" << log_text(log);
    EXPECT_TRUE(log.contains("Resume info has been saved into ")) << log_text(log);
    const std::vector<std::string> events = client.snapshot();
    EXPECT_EQ(std::find(events.begin(), events.end(), "done"), events.end()) << "never finished";
  }
  ZedProject::Download::resumeSavePeriodMs = period;

  run_command("cd " + shell_quote(other) + " && sha256sum --quiet -c " + shell_quote(work / "other.sha256"), &status);
  EXPECT_EQ(status, 0) << "the other project's files changed";
  for (const std::string &name : files_below(game))
  {
    EXPECT_EQ(name.rfind("./.zesave-", 0), std::string::npos) << name << ": a temporary file left by a failed save";
  }
  ASSERT_TRUE(file_exists(resume));
  const std::string decoded = run_python("import sys, libtorrent as lt\n"
                                         "d = lt.bdecode(open(sys.stdin.read(), 'rb').read())\n"
                                         "print('dict' if isinstance(d, dict) and d else 'broken')\n",
                                         resume);
  EXPECT_EQ(decoded, "dict\n") << "the resume file decodes";

  run_command("mount -o remount,size=160m " + shell_quote(disk), &status);
  ASSERT_EQ(status, 0);
  {
    ZedLoader loader{ZePath()};
    setup(loader, seed.port, 0);
    RecordingClient client;
    LogCapture log;
    ZedProject project(loader, "game", ZePath(game), &client);
    project.download();
    ASSERT_TRUE(client.waitFor("done", 1, 180)) << log_text(log);
    EXPECT_TRUE(log.contains("Resume data used")) << "the last saved resume file taken";
    EXPECT_TRUE(same_files(seedRoot / "game", game));
    project.stop();
    EXPECT_TRUE(client.waitFor("terminated"));
  }
  run_command("cd " + shell_quote(other) + " && sha256sum --quiet -c " + shell_quote(work / "other.sha256"), &status);
  EXPECT_EQ(status, 0) << "the other project's files changed";
  run_command("umount " + shell_quote(disk));
}
} // namespace
