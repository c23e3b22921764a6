// The process, resource and system functions of the root-table API, called from scripts: programs started
// without a shell, mounted resources, localization tables, paths and disks, launcher facts, and the fixed answers
// of the other platforms' functions.
#include "scriptCbTestVm.h"

#include "appWnd/appWindow.h"
#include "downloaderProject/downloaderProject.h"
#include "launcherRun.h"
#include "script/scriptApi.h"
#include "script/systemApi.h"
#include "shell.h"
#include "statSender.h"
#include "statWeb/tests/fakeZeProject.h"

#include <fileManager.h>
#include <kor_testProcesses.h>
#include <localization/kor_languages.h>
#include <localization/kor_localization.h>
#include <perfMon/kor_time.h>

#include <gtest/gtest.h>

#include <clocale>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>

using scriptcb_test::ScriptCbTest;

namespace
{
// The root-table API in the callback tests' machine.
class SystemApi : public ScriptCbTest
{
protected:
  void SetUp() override
  {
    ScriptCbTest::SetUp();
    registerApi(vm);
  }
};

// Waits at most 20 s for a file to appear; its text, or "" at the time limit.
std::string awaitFile(const std::string &path)
{
  const int64_t start = get_time_msec();
  while (!file_exists(path))
  {
    if (get_time_msec() - start > 20000) return "";
    usleep(10000);
  }
  return read_file(path);
}

std::string quoted(const std::string &text)
{
  return "\"" + text + "\"";
}
} // namespace

// Each start goes through no shell: the parameter text is one argument, the program's folder is its working
// folder, only descriptors 0 to 2 reach it; "~" and relative paths name the file meant; the child is reaped.
TEST_F(SystemApi, ShellExecute)
{
  TempDir dir;
  const std::string prog = dir.file("sub/rec");
  run_command("mkdir -p " + shell_quote(dir.file("sub")) + " && cp " SKYDECK_RECORDER " " + shell_quote(prog));
  TempDir home(user_home_folder().c_str());
  run_command("cp " SKYDECK_RECORDER " " + shell_quote(home.file("rec")));
  const std::string homeName = home.path().substr(user_home_folder().size());
  // Descriptors the host holds while it starts programs.
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  const int file = open(dir.file("held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(sock, 0);
  ASSERT_GE(file, 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  struct Row
  {
    std::string call;
    std::string expected;
  } rows[] = {
      {"shellExecute(" + quoted(prog) + ", \"two words\", \"/\", SW_SHOWNORMAL)",
       "argc 2\narg two words\ncwd " + dir.file("sub") + "\nfds 0 1 2\n"},
      {"shellExecuteAdministrator(" + quoted(prog) + ", \"\", \"\", 0)",
       "argc 1\ncwd " + dir.file("sub") + "\nfds 0 1 2\n"},
      {"shellExecute(\"sub/rec\", \"rel\", \"\", 0)", "argc 2\narg rel\ncwd " + dir.file("sub") + "\nfds 0 1 2\n"},
      {"shellExecute(\"~" + homeName + "/rec\", \"home\", \"\", 0)",
       "argc 2\narg home\ncwd " + home.path() + "\nfds 0 1 2\n"},
  };
  int n = 0;
  for (const Row &r : rows)
  {
    SCOPED_TRACE(r.call);
    const std::string out = dir.file("out" + std::to_string(n++));
    setenv("REC_OUT", out.c_str(), 1);
    EXPECT_EQ(text(r.call), "true") << log.all();
    EXPECT_EQ(awaitFile(out), r.expected);
  }
  unsetenv("REC_OUT");
  EXPECT_EQ(chdir(cwd), 0);
  close(sock);
  close(file);
  // GLib's intermediate child is reaped at once and the program is not ours: no zombie stays.
  EXPECT_EQ(run_command("ps --ppid " + std::to_string(getpid()) + " -o stat= | grep Z || true"), "");

  // Failures: nothing logged for an empty file, the GLib error for a missing one.
  const size_t before = log.lines().size();
  EXPECT_EQ(text("shellExecute(\"\", \"x\", \"\", 0)"), "false");
  EXPECT_EQ(log.lines().size(), before);
  EXPECT_EQ(text("shellExecute(\"/nonexistent/prog\", \"p\", \"\", 0)"), "false");
  EXPECT_EQ(log.count("Couldn't run /nonexistent/prog p, error "), 1u) << log.all();

  // The other platforms' starts.
  EXPECT_EQ(text("shellExecuteAsync(" + quoted(prog) + ", \"\", \"\", f1)"), "true");
  EXPECT_EQ(text("executeProcess(" + quoted(prog) + ", \"\", \"\", 0)"), "false");
  EXPECT_EQ(text("executeProcessAndWait(" + quoted(prog) + ", \"\", \"\")"), "false");
  EXPECT_EQ(text("executeProcessAndWaitAsync(" + quoted(prog) + ", \"\", \"\", true, f1)"), "false");
  drain();
  EXPECT_EQ(out(), "");
  EXPECT_EQ(log.count("Running"), std::size(rows) + 1) << log.all();

  // An empty run-on-exit record starts nothing; so does a program without the start flag, or a flag alone.
  run_exe_on_exit();
  run_path_on_exit = prog.c_str();
  run_exe_on_exit();
  run_path_on_exit = String();
  run_on_exit_shellexec = true;
  run_exe_on_exit();
  EXPECT_EQ(log.count("Running"), std::size(rows) + 1);
  EXPECT_FALSE(shell_execute("", "", "", 0, false));

  // A program with the flag starts with its parameter text.
  const std::string onExit = dir.file("onexit");
  setenv("REC_OUT", onExit.c_str(), 1);
  run_path_on_exit = prog.c_str();
  run_params_on_exit = "at exit";
  run_exe_on_exit();
  unsetenv("REC_OUT");
  EXPECT_EQ(awaitFile(onExit), "argc 2\narg at exit\ncwd " + dir.file("sub") + "\nfds 0 1 2\n");
  run_path_on_exit = String();
  run_params_on_exit = String();
  run_on_exit_shellexec = false;
}

// A project that does not stop at shutdown cancels the run-on-exit program; one that stops keeps it.
TEST_F(SystemApi, StuckProjectCancelsRunOnExit)
{
  FakeZeProject fake;
  DownloaderProject *wrapper = proj_mgr.getProject("sysapi_stuck", "/nonexistent/sysapi");
  ASSERT_EQ(wrapper->project, nullptr);
  wrapper->project = &fake;
  wrapper->shutdownWaitMs = 0;
  run_path_on_exit = "/bin/true";
  run_params_on_exit = "p";
  run_on_exit_shellexec_directory = "/";
  wrapper->shutdown();
  EXPECT_STREQ(run_path_on_exit.c_str(), "/bin/true");

  fake.state = ZE2_STATE_DOWNLOADING;
  // The stuck project's restart question answered No.
  message_box_t box = set_message_box([](MessageBoxKind, const char *, const char *) { return false; });
  wrapper->shutdown();
  set_message_box(box);
  EXPECT_TRUE(log.has("Project sysapi_stuck at /nonexistent/sysapi did not stop in 0 ms")) << log.all();
  EXPECT_EQ(run_path_on_exit.data(), nullptr);
  EXPECT_EQ(run_params_on_exit.data(), nullptr);
  EXPECT_STREQ(run_on_exit_shellexec_directory.c_str(), "/");
  run_on_exit_shellexec_directory = String();
  wrapper->project = nullptr;
}

// The Steam facts from the environment: the ten-character prefix, the digits after "SteamAppId=" saturated at
// 32 bits.
TEST_F(SystemApi, SteamEnvironment)
{
  struct Row
  {
    const char *entry;
    bool launched;
    int appId;
  } rows[] = {
      {"SteamAppId=480", true, 480},
      {"SteamAppIdX=1", true, 0},
      {"SteamAppId=99999999999", true, 2147483647},
      {"SteamAppId=12ab", true, 12},
      {"SteamAppId=", true, 0},
      {"SteamApp=5", false, 0},
      {"SteamAppId=2147483647", true, 2147483647},
  };
  for (const Row &r : rows)
  {
    SCOPED_TRACE(r.entry);
    const std::string entry = r.entry;
    const std::string name = entry.substr(0, entry.find('='));
    setenv(name.c_str(), entry.substr(entry.find('=') + 1).c_str(), 1);
    EXPECT_EQ(text("is_launched_from_steam()"), r.launched ? "true" : "false");
    EXPECT_EQ(text("get_steam_appid()"), std::to_string(r.appId));
    unsetenv(name.c_str());
  }
  char *env[] = {const_cast<char *>("A=1"), const_cast<char *>("SteamAppId=7"), const_cast<char *>("SteamAppId=8"),
                 nullptr};
  EXPECT_EQ(steam_app_id_from_env(env), 7);
  EXPECT_EQ(steam_app_id_from_env(nullptr), 0);
}

// Paths, the free disk space as python3 reads it, launcher facts and the time since the first getTimeDiff.
TEST_F(SystemApi, PathsAndFacts)
{
  const char *fullRows[][2] = {{"/a", "true"}, {"a/b", "false"},  {"", "false"},
                               {"~", "true"},  {"\\\\x", "true"}, {"./a", "false"}};
  for (const auto &r : fullRows) EXPECT_EQ(text(std::string("isFullPath(\"") + r[0] + "\")"), r[1]) << r[0];

  // Other work shares the disk and may write and delete meanwhile: the answer lies between python3's readings
  // before and after, within 1 GiB.
  TempDir dir;
  const std::string python =
      "python3 -c 'import os,sys; s=os.statvfs(sys.argv[1]); print(s.f_bavail*s.f_frsize)' " + shell_quote(dir.path());
  const long long first = std::stoll(run_command(python));
  const long long free = std::stoll(text(std::string("getFreeDisk(") + quoted(dir.path()) + ")"));
  const long long second = std::stoll(run_command(python));
  EXPECT_GE(free, std::min(first, second) - (1ll << 30)) << first << " " << free << " " << second;
  EXPECT_LE(free, std::max(first, second) + (1ll << 30)) << first << " " << free << " " << second;
  EXPECT_EQ(text("getFreeDisk(\"/nonexistent/x\")"), "0");

  const std::string home = user_home_folder();
  const char *pathRows[][3] = {
      {"", "", ""},       {"", "a/./b/../c", "a/c"}, {"/a/b", "../x", "/a/x"},          {"/a/b/", "c", "/a/b/c"},
      {"~", "", nullptr}, {"/a", "./b", "/a/b"},     {"\\\\\\\\a\\\\b", "c", "/a/b/c"}, {"/a/b", "../../..", "/"},
  };
  for (const auto &r : pathRows)
    EXPECT_EQ(text(std::string("makeFullPath(\"") + r[0] + "\", \"" + r[1] + "\")"), r[2] ? r[2] : home)
        << r[0] << " " << r[1];

  app_id = "launcher-id";
  release_suffix = "-beta";
  EXPECT_EQ(text("getLauncherId()"), "launcher-id");
  EXPECT_EQ(text("getReleaseSuffix()"), "-beta");
  app_id.clear();
  release_suffix.clear();
  EXPECT_EQ(text("getLauncherLogPath()"), get_log_filename() ? get_log_filename() : "");
  EXPECT_EQ(text("getDefaultLanguage()"), get_default_lang() ? get_default_lang() : "");

  EXPECT_EQ(text("getUninstallGameFlag()"), "false");
  const int32_t before = int32_t(time(nullptr));
  run("backgroundComplete()");
  EXPECT_GE(complete_time, before);
  EXPECT_LE(complete_time, int32_t(time(nullptr)));

  // Whole calendar seconds from the first call.
  EXPECT_EQ(text("getTimeDiff(true)"), "0");
  usleep(1100000);
  const std::string later = text("getTimeDiff(false)");
  EXPECT_TRUE(later == "1" || later == "2") << later;
  EXPECT_EQ(text("getTimeDiff(true)"), "0");
}

// The location from the message locale, in children (the test keeps its own locale) over locales built here.
TEST_F(SystemApi, SystemLocation)
{
  TempDir dir;
  const char *builds[][3] = {
      {"de_AT", "UTF-8", "de_AT.UTF-8"}, {"fr_FR", "ISO-8859-1", "fr_FR"}, {"de_DE", "UTF-8", "de"}};
  for (const auto &b : builds)
  {
    int status = 0;
    const std::string out = run_command(
        std::string("localedef -i ") + b[0] + " -f " + b[1] + " " + shell_quote(dir.file(b[2])) + " 2>&1", &status);
    // 1: built with warnings.
    if (status != 0 && status != 1) GTEST_SKIP() << "localedef could not build " << b[2] << ": " << out;
  }
  struct Row
  {
    const char *messages; // LC_MESSAGES, or null for none
    const char *location;
  } rows[] = {{"de_AT.UTF-8", "at"}, {"fr_FR", "fr"}, {"de", "de"}, {nullptr, "en"}, {"C", "en"}};
  for (const Row &r : rows)
  {
    SCOPED_TRACE(r.messages ? r.messages : "unset");
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    const pid_t pid = fork();
    if (pid == 0)
    {
      close(pipeFd[0]);
      setenv("LOCPATH", dir.path().c_str(), 1);
      unsetenv("LC_ALL");
      unsetenv("LANG");
      unsetenv("LANGUAGE");
      if (r.messages)
        setenv("LC_MESSAGES", r.messages, 1);
      else
        unsetenv("LC_MESSAGES");
      // The locale of the environment, as GTK's start takes it; C when it is not known.
      setlocale(LC_MESSAGES, "");
      const std::string answer = text("getSystemLocation()");
      _exit(write(pipeFd[1], answer.data(), answer.size()) == ssize_t(answer.size()) ? 0 : 1);
    }
    close(pipeFd[1]);
    std::string answer;
    char buf[64];
    for (ssize_t n; (n = read(pipeFd[0], buf, sizeof(buf))) > 0;) answer.append(buf, size_t(n));
    close(pipeFd[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(answer, r.location);
  }
}

// Mounted resources and localization tables.
TEST_F(SystemApi, ResourcesAndLocalization)
{
  file_manager = &fileMgr;
  fileMgr.clear();
  ASSERT_TRUE(fileMgr.addZipBuf("",
                                sign_zip(make_zip({{"empty.txt", ""},
                                                   {"text.txt", std::string("ab\0cd", 5)},
                                                   {"loc.csv", "key;English;German\nsysapi_hello;Hello;Hallo\n"},
                                                   {"page.html", "<p>@loc:sysapi_hello@, @loc:sysapi_hello@</p>"}})),
                                true));
  EXPECT_EQ(text("doesResourceExist(\"empty.txt\")"), "false");
  EXPECT_EQ(text("doesResourceExist(\"text.txt\")"), "true");
  EXPECT_EQ(text("doesResourceExist(\"missing.txt\")"), "false");
  // The text as far as its first zero byte; "" for an empty, a missing or an unnamed file.
  const char *resourceRows[][2] = {
      {"getResource(\"text.txt\")", "ab"},
      {"getResource(\"text.txt\").len()", "2"},
      {"getResource(\"empty.txt\")", ""},
      {"getResource(\"missing.txt\")", ""},
      {"getResource(\"\")", ""},
      {"getResource(\"page.html\")", "<p>@loc:sysapi_hello@, @loc:sysapi_hello@</p>"},
      {"getResourceLocalized(\"empty.txt\")", ""},
      {"getResourceLocalized(\"missing.txt\")", ""},
  };
  const size_t linesBefore = log.lines().size();
  for (const auto &r : resourceRows) EXPECT_EQ(text(r[0]), r[1]) << r[0];
  EXPECT_EQ(log.lines().size(), linesBefore) << log.all();

  const size_t before = log.lines().size();
  EXPECT_EQ(text("addLocalizationWithLang(\"\", \"German\")"), "false");
  EXPECT_EQ(log.lines().size(), before);
  EXPECT_EQ(text("addLocalizationWithLang(\"missing.csv\", \"German\")"), "false");
  EXPECT_TRUE(log.has("no csv file found: missing.csv")) << log.all();
  EXPECT_EQ(text("addLocalizationWithLang(\"loc.csv\", \"German\")"), "true");
  std::string missing;
  EXPECT_TRUE(
      in_order(log.lines(),
               {"going to add localizations from csv file: missing.csv, for lang: German",
                "no csv file found: missing.csv", "going to add localizations from csv file: loc.csv, for lang: German",
                "localization loaded from csv file: loc.csv, lang: German"},
               missing))
      << missing << "\n"
      << log.all();
  EXPECT_STREQ(get_localized_text(get_localized_text_id_silent("sysapi_hello")), "Hallo");
  // Every marker in the German text; the mounted file itself keeps its markers.
  EXPECT_EQ(text("getResourceLocalized(\"page.html\")"), "<p>Hallo, Hallo</p>");
  EXPECT_EQ(text("getResource(\"page.html\")"), "<p>@loc:sysapi_hello@, @loc:sysapi_hello@</p>");
  fileMgr.clear();
}

// The functions of other platforms answer as fixed, store what they are given, and never call a callback.
TEST_F(SystemApi, OtherPlatforms)
{
  struct Row
  {
    const char *call;
    const char *result;
  } rows[] = {
      {"minimize()", "null"},
      {"minimizeToTray()", "null"},
      {"setTrayIconTooltip(\"tip\")", "null"},
      {"displayTrayBalloon(\"t\", \"x\")", "null"},
      {"pingHostAsync(\"127.0.0.1\", f1)", "null"},
      {"setRunMinimizedToTray(true)", "null"},
      {"setAutoexecution(true)", "null"},
      {"enableBgUpdate(true, \"a\", \"b\", \"c\", \"d\", f1)", "null"},
      {"uninstallBgUpdate(\"a\")", "null"},
      {"bgUpdateWasUsed()", "false"},
      {"isBackground()", "false"},
      {"isNvidia()", "false"},
      {"dllExportExist(\"lib\", \"sym\")", "false"},
      {"getGpuInfo(f1)", "null"},
      {"isLaunchedFromEpic()", "false"},
      {"isEpicLoggedIn()", "false"},
      {"getEpicToken()", ""},
      {"setEpicApi(\"n\", \"p\", \"s\", \"d\", \"c\", \"secret\")", "null"},
      {"getGpuNameUnderscore()", "unknown"},
      {"getSystemLang()", "en"},
      {"getSystemSubLang()", ""},
      {"haveSSE41()", "true"},
  };
  for (const Row &r : rows) EXPECT_EQ(text(r.call), r.result) << r.call;
  drain();
  EXPECT_EQ(out(), "");
  EXPECT_STREQ(gpuInfo.name.c_str(), "unknown");
  EXPECT_EQ(gpuInfo.id, 0u);
  EXPECT_TRUE(background_tray);
  background_tray = false;
  const String epic[] = {epic_app_name,      epic_product_id, epic_sandbox_id,
                         epic_deployment_id, epic_cli_id,     epic_cli_secret};
  const char *expected[] = {"n", "p", "s", "d", "c", "secret"};
  for (int i = 0; i < 6; i++) EXPECT_STREQ(epic[i].c_str(), expected[i]);

  // Every byte but ASCII letters, digits and "_" becomes "_" in the answer; the record keeps its name.
  gpuInfo.name = "GeForce GTX-1080 Ti (r\xc3\xa9v. 2)_x";
  EXPECT_EQ(text("getGpuNameUnderscore()"), "GeForce_GTX_1080_Ti__r__v__2__x");
  EXPECT_STREQ(gpuInfo.name.c_str(), "GeForce GTX-1080 Ti (r\xc3\xa9v. 2)_x");
  gpuInfo.name = "unknown";

  EXPECT_FALSE(reg_value_exists(0, "k", "n"));
  EXPECT_FALSE(set_reg_string(0, "k", "n", "t"));
  EXPECT_FALSE(set_reg_int(0, "k", "n", 1));
  EXPECT_FALSE(set_reg_int64(0, "k", "n", 1));
  EXPECT_FALSE(delete_reg_value(0, "k", "n"));
  EXPECT_STREQ(get_reg_string(0, "k", "n", "def"), "def");
  EXPECT_EQ(get_reg_int(0, "k", "n", 5), 5);
  EXPECT_EQ(get_reg_int64(0, "k", "n", int64_t(1) << 40), int64_t(1) << 40);
}

namespace
{
// In a network namespace of its own (the sender's port is fixed): socat receives on 127.0.0.1 while the scripts
// send one counter and one timing; 0 when both datagrams arrived.
int statsdScenario(const std::function<void()> &send, std::string &received)
{
  if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) return 77;
  TempDir dir;
  const std::string sink = dir.file("sink");
  const int socat =
      spawn_group({"socat", "-u", "UDP-RECV:" + std::to_string(StatSender::PORT) + ",bind=127.0.0.1", "STDOUT"}, sink);
  if (socat < 0) return 2;
  // Bound once /proc lists the port (hexadecimal) among the UDP sockets.
  char port[16];
  snprintf(port, sizeof(port), ":%04X ", StatSender::PORT);
  const int64_t start = get_time_msec();
  while (read_file("/proc/net/udp").find(port) == std::string::npos && get_time_msec() - start < 20000) usleep(10000);
  stat_sender.host = "127.0.0.1";
  if (!stat_sender.init("proj")) return 3;
  send();
  stat_sender.shutdown();
  const std::string expected = "|ms";
  while (read_file(sink).find(expected) == std::string::npos && get_time_msec() - start < 20000) usleep(10000);
  received = read_file(sink);
  stop_group(socat);
  return 0;
}
} // namespace

// statsdCount and statsdTime reach a statsd listener through the stats sender.
TEST_F(SystemApi, Statsd)
{
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  const pid_t pid = fork();
  if (pid == 0)
  {
    close(pipeFd[0]);
    std::string received;
    const int status = statsdScenario(
        [&]
        {
          run("statsdCount(\"sysapi_count\")");
          run("statsdTime(\"sysapi_time\", 1500)");
        },
        received);
    if (write(pipeFd[1], received.data(), received.size()) < 0) _exit(4);
    _exit(status);
  }
  close(pipeFd[1]);
  std::string received;
  char buf[4096];
  for (ssize_t n; (n = read(pipeFd[0], buf, sizeof(buf))) > 0;) received.append(buf, size_t(n));
  close(pipeFd[0]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no network namespace";
  ASSERT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(received.find("sysapi_count,"), std::string::npos) << received;
  EXPECT_NE(received.find(":1|c"), std::string::npos) << received;
  EXPECT_NE(received.find("sysapi_time,"), std::string::npos) << received;
  EXPECT_NE(received.find(":1500.000000|ms"), std::string::npos) << received;
}
