// The launcher's desktop entry, written by a probe copied into folders of chosen names: its ten lines,
// desktop-file-validate, a real launch through gio for a path with a blank, '%' kept from reading as a field code,
// an existing entry kept, and a folder that can't be made.
#include "launcherRun.h"
#include "startApp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>
#include <sys/stat.h>
#include <thread>

namespace
{
// The probe copied to `folder`/`name` (the folder made first).
std::string placeProbe(const std::string &folder)
{
  int status = 0;
  run_command("mkdir -p " + shell_quote(folder) + " && cp " + shell_quote(SKYDECK_CRASH_PROBE) + " " +
                  shell_quote(folder + "/probe"),
              &status);
  EXPECT_EQ(status, 0);
  return folder + "/probe";
}

// Runs the probe's "desktop" mode with `home` as the user's home folder and no XDG_DATA_HOME; its standard output.
std::string writeEntry(const std::string &probe, const std::string &home, const std::string &logs)
{
  int status = 0;
  run_command("mkdir -p " + shell_quote(home));
  const std::string out =
      run_command(in_own_home(home, "env -u XDG_DATA_HOME ASAN_OPTIONS=detect_leaks=0 " + shell_quote(probe) +
                                        " desktop -log_dir " + shell_quote(logs)) +
                      " 2>&1",
                  &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

std::string entryPath(const std::string &home)
{
  return home + "/.local/share/applications/ironvale-launcher.desktop";
}

std::string entryText(const std::string &exec, const std::string &folder)
{
  return "[Desktop Entry]\nVersion=1.0\nName=Ironvale\nExec=" + exec +
         "\nTerminal=false\nType=Application\nIcon=" + folder +
         "/launcher.ico\nCategories=GNOME;GTK;Network\nStartupNotify=true\nStartupWMClass=Ironvale (Vulkan, 64bit)\n";
}

int validate(const std::string &path, std::string *out = nullptr)
{
  int status = 0;
  const std::string text = run_command("desktop-file-validate " + shell_quote(path) + " 2>&1", &status);
  if (out) *out = text;
  return status;
}
// The entry is written under a home folder mounted in a namespace of its own, which needs the superuser.
class DesktopEntry : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (getuid() != 0) GTEST_SKIP() << "a home folder of its own needs the superuser";
  }
};
} // namespace

TEST(DesktopEntryText, ExecArgumentQuotingTable)
{
  const struct
  {
    const char *path, *value;
  } rows[] = {
      {"/opt/ironvale/korvo-launcher", "/opt/ironvale/korvo-launcher"},
      {"/home/a/my games/korvo-launcher", "\"/home/a/my games/korvo-launcher\""},
      {"/home/a/games %1/l", "\"/home/a/games %%1/l\""},
      {"/opt/100%/l", "/opt/100%%/l"},
      {"/opt/a\"b/l", "\"/opt/a\\\\\"b/l\""},
      {"/opt/$HOME/l", "\"/opt/\\\\$HOME/l\""},
      {"/opt/a\\b/l", "\"/opt/a\\\\\\\\b/l\""},
      {"/opt/a`b/l", "\"/opt/a\\\\`b/l\""},
  };
  for (const auto &row : rows) EXPECT_EQ(desktop_exec_argument(row.path), row.value) << row.path;
}

TEST_F(DesktopEntry, PlainPathGivesTheTenLinesAndValidates)
{
  TempDir dir;
  const std::string probe = placeProbe(dir.file("bin"));
  writeEntry(probe, dir.file("home"), dir.path());
  const std::string entry = entryPath(dir.file("home"));
  EXPECT_EQ(read_file(entry), entryText(probe, dir.file("bin")));
  std::string why;
  EXPECT_EQ(validate(entry, &why), 0) << why;
  struct stat st = {};
  ASSERT_EQ(stat(entry.c_str(), &st), 0);

  // An existing entry is kept, whatever it holds.
  write_file(entry, "[Desktop Entry]\nName=Other\n");
  writeEntry(probe, dir.file("home"), dir.path());
  EXPECT_EQ(read_file(entry), "[Desktop Entry]\nName=Other\n");
}

// A blank in the folder: the quoted entry validates and gio starts that very program.
TEST_F(DesktopEntry, BlankInThePathLaunchesThroughGio)
{
  if (!have_program("gio")) GTEST_SKIP() << "gio is not installed";
  TempDir dir;
  const std::string probe = placeProbe(dir.file("my games"));
  writeEntry(probe, dir.file("home"), dir.path());
  const std::string entry = entryPath(dir.file("home"));
  EXPECT_EQ(read_file(entry), entryText("\"" + probe + "\"", dir.file("my games")));
  std::string why;
  EXPECT_EQ(validate(entry, &why), 0) << why;

  const std::string mark = dir.file("launched");
  int status = 0;
  const std::string out = run_command(
      "PROBE_MARK=" + shell_quote(mark) + " timeout 30 gio launch " + shell_quote(entry) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!file_exists(mark) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(file_exists(mark)) << out;
}

// '%' and a blank: "%%" inside quotes validates, while the unquoted form of the same path is refused.
TEST_F(DesktopEntry, PercentIsDoubledInsideQuotes)
{
  TempDir dir;
  const std::string probe = placeProbe(dir.file("games %1"));
  writeEntry(probe, dir.file("home"), dir.path());
  const std::string entry = entryPath(dir.file("home"));
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("\nExec=\"" + dir.file("games %%1") + "/probe\"\n"), std::string::npos) << text;
  std::string why;
  EXPECT_EQ(validate(entry, &why), 0) << why;
  write_file(dir.file("unquoted.desktop"), entryText(probe, dir.file("games %1")));
  EXPECT_NE(validate(dir.file("unquoted.desktop")), 0);
}

TEST_F(DesktopEntry, FolderThatCannotBeMadeIsLogged)
{
  TempDir dir;
  const std::string probe = placeProbe(dir.file("bin"));
  write_file(dir.file("home/.local"), "a file where the folder should be");
  const std::string out = writeEntry(probe, dir.file("home"), dir.path());
  EXPECT_NE(out.find("Couldn't create folder " + user_home_folder() + "/.local/share/applications"), std::string::npos)
      << out;
}
