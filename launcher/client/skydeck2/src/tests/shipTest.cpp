// The launcher as a maker ships it: `cmake --install` lays out the launcher folder, `cpack` packs the same files,
// and the launcher unpacked from the archive, with the build's own launcher files hidden, opens the demo page on the
// demo world, installs a small game through it, and shows its message box through the folder's own module. Runs in
// a mount and a network namespace of its own (inMountNetns.sh).
#include "launcherRun.h"

#include <kor_testProcesses.h>
#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sys/mount.h>

namespace
{
// The launcher folder's files, sorted.
const std::vector<std::string> LAUNCHER_FILES = {
    "ca-bundle.crt",   "korvo-launcher", "launcher.ico", "launcherr.dat", "libengine_messageBoxFltk.so",
    "libsciter-gtk.so"};

// The names of the files in a folder, sorted.
std::vector<std::string> names_in(const std::string &dir)
{
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether two files hold the same bytes (by cmp: the launcher is large).
bool same_bytes(const std::string &a, const std::string &b)
{
  int status = -1;
  run_command("cmp -s " + shell_quote(a) + " " + shell_quote(b), &status);
  return status == 0;
}

// Runs a command; its output, with a failed status failing the test.
std::string checked(const std::string &cmd)
{
  int status = -1;
  const std::string out = run_command(cmd + " 2>&1", &status);
  EXPECT_EQ(status, 0) << cmd << "\n" << out;
  return out;
}

// The poll period of the waits for another process.
constexpr int POLL_MS = 50;
} // namespace

TEST(Ship, InstallAndArchiveHoldTheLauncherFolderThatRunsOnItsOwn)
{
  if (const std::string why = network_beyond_loopback(); !why.empty()) GTEST_SKIP() << why;
  if (const char *why = getenv("ZELOAD_MOUNTNS_REFUSED")) GTEST_SKIP() << why;
  TempDir work;
  const std::string prefix = work / "prefix";
  checked("cmake --install " + shell_quote(CMAKE_BUILD_DIR) + " --prefix " + shell_quote(prefix));
  EXPECT_EQ(names_in(prefix), LAUNCHER_FILES);
  for (const std::string &name : LAUNCHER_FILES)
    EXPECT_TRUE(same_bytes(prefix + "/" + name, std::string(SKYDECK_BUILD_DIR) + "/" + name)) << name;

  // The archive: one folder holding the installed files, byte for byte.
  checked("cpack --config " + shell_quote(std::string(CMAKE_BUILD_DIR) + "/CPackConfig.cmake") + " -B " +
          shell_quote(work / "package"));
  const std::string archive = work / ("package/korvo-launcher-" SKYDECK_EXE_VERSION "-Linux.tar.gz");
  checked("mkdir " + shell_quote(work / "unpacked") + " && tar -xzf " + shell_quote(archive) + " -C " +
          shell_quote(work / "unpacked"));
  const std::string folder = work / ("unpacked/korvo-launcher-" SKYDECK_EXE_VERSION "-Linux");
  EXPECT_EQ(names_in(work / "unpacked"), std::vector<std::string>{"korvo-launcher-" SKYDECK_EXE_VERSION "-Linux"});
  EXPECT_EQ(names_in(folder), LAUNCHER_FILES);
  for (const std::string &name : LAUNCHER_FILES)
    EXPECT_TRUE(same_bytes(folder + "/" + name, prefix + "/" + name)) << name;

  // Nothing of the build's launcher folder, UI engine or message-box module is there for the unpacked launcher.
  for (const char *hidden : {"/launcher/skydeck2", "/uiengine", "/prog/engine/osApiWrappers"})
    ASSERT_EQ(mount("tmpfs", (std::string(CMAKE_BUILD_DIR) + hidden).c_str(), "tmpfs", 0, nullptr), 0) << hidden;

  // A small demo game's world on 127.0.0.1; its READY line names the services' port.
  const std::string makeGame = std::string(SYSTEM_PYTHON) + " " + DEMO_DIR + "/swarm/demoGame.py " + SHIP_DEMO_CACHE +
                               " --size-mib 2 --files 20";
  int status = -1;
  std::string game = run_command(makeGame, &status);
  ASSERT_EQ(status, 0) << game;
  game.erase(game.find_last_not_of('\n') + 1);
  const int world =
      spawn_group({SYSTEM_PYTHON, DEMO_DIR "/swarm/demoSwarm.py", game, work / "world", "--sign-key", DEMO_ZEP_KEY},
                  work / "world.out");
  ASSERT_GT(world, 0);
  std::smatch ready;
  const std::regex readyLine("READY .*\"services\": ([0-9]+)");
  std::string out;
  ASSERT_TRUE(wait_until(
      "the world's line \"READY ...\"", 60,
      [&] { return std::regex_search(out = read_file(work / "world.out"), ready, readyLine); },
      [&] { return "its output \"" + out + "\""; }, POLL_MS));
  const std::string services = "http://127.0.0.1:" + ready[1].str();

  {
    LauncherRun run(folder + "/korvo-launcher",
                    {"-copy_log_to_stdout", "-demo_services", services, "-demo_game", work / "game"});
    ASSERT_TRUE(run.waitLog("Message loop started")) << run.stdoutText() << run.stderrText();
    EXPECT_NE(run.logText().find("Mounting " + folder + "/launcherr.dat..."), std::string::npos) << run.logText();
    // The page enables Install once it knows the game's size from the services.
    EXPECT_TRUE(wait_until(
        "#install to be enabled", 60, [&] { return run.enabled("install"); }, [&] { return run.lastState(); },
        POLL_MS));
    EXPECT_EQ(run.control("click #install"), "ok\n");
    EXPECT_TRUE(run.waitLog("demo: install ended ok: Installed version 1", 60)) << run.stdoutText();
    const std::string entry = read_file(run.xdg("data") + "/applications/ironvale-launcher.desktop");
    EXPECT_NE(entry.find("\nExec=" + folder + "/korvo-launcher\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=" + folder + "/launcher.ico\n"), std::string::npos) << entry;
    ASSERT_TRUE(run.closeWindow());
    EXPECT_EQ(run.wait(), 0) << run.stderrText();
  }
  stop_group(world);

  // With nowhere to write its log the start stops in a message box, drawn by the folder's own message-box module.
  LauncherRun stopped(folder + "/korvo-launcher", {}, {"XDG_STATE_HOME=" + folder + "/state"}, "", false, {folder});
  std::string box;
  ASSERT_TRUE(wait_until(
      "the message box", 30,
      [&] {
        return !(box = run_command("xdotool search --onlyvisible --name '^Ironvale$' 2>/dev/null | head -1")).empty();
      },
      [&] { return stopped.lastState() + "; its standard error \"" + stopped.stderrText() + "\""; }, POLL_MS));
  LauncherRun::closeWindow(strtoul(box.c_str(), nullptr, 10));
  EXPECT_EQ(stopped.wait(), 1);
  EXPECT_EQ(stopped.stderrText().find("can't load"), std::string::npos) << stopped.stderrText();
}
