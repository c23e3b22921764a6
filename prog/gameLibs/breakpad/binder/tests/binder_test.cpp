// The crash-report binder: dumps of real crashes read by lldb and by a python3 struct reader, dumps on demand with
// their assertion record, the sender's command line as a fake sender receives it, the callbacks, and the records.
#include <breakpad/binder.h>

#include "binderInternal.h"

#include <debug/kor_fatal.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <regex>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace
{
// Collects entry names in whatever order readdir gives them, which is not sorted, so a test with
// two dumps has to compare names to find the newer one. Names starting with a dot are skipped. A
// folder that cannot be opened yields an empty list, which then shows up as a wrong count in the
// caller.
std::vector<std::string> dumps_in(const std::string &dir)
{
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str()))
  {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Runs the python reader on one dump and returns its text for substring checks. A non-zero exit is
// recorded as a failure, but the text is still returned, so the caller's own checks go on and
// print it.
std::string read_dump(const std::string &path)
{
  int status = -1;
  std::string out = run_command(std::string(SYSTEM_PYTHON) + " " + MINIDUMP_READER + " " + shell_quote(path), &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

bool has(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

// The fixed 4 and the [89ab] are the version and variant digits of a random UUID, and the hex
// digits must be lower case. regex_match tests the whole name, so a prefix or a second suffix
// fails.
const std::regex DUMP_NAME("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.dmp");

TEST(BinderCrash, EveryFatalSignalLeavesADumpThatLldbReads)
{
  ASSERT_TRUE(have_program("lldb"));
  // readelf supplies the expected build id from the executable itself, so the dump's module record
  // is checked against an independent source.
  std::string readelf = run_command("readelf -n " + shell_quote(BINDER_PROBE));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(readelf, m, std::regex("Build ID: ([0-9a-f]+)")));
  const std::string buildId = m[1];

  // The signal is the Linux number: 11 SIGSEGV, 6 SIGABRT, 8 SIGFPE. A stack overflow also ends in
  // SIGSEGV, because the recursion touches memory below the stack. The mode doubles as the suffix
  // of the probe function sought in the backtrace, so a new case needs a function named
  // probe_crash_ plus its mode.
  struct Case
  {
    const char *mode;
    int signal;
  } cases[] = {{"segv", 11}, {"abort", 6}, {"fpe", 8}, {"overflow", 11}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.mode);
    // A fresh folder for each case is what makes "exactly one dump" a valid check below.
    TempDir dir;
    int status = 0;
    // The "-" leaves the probe without a sender, and standard error is dropped so that the output
    // holds only the lines the two callbacks write.
    std::string out = run_command("ASAN_OPTIONS=detect_leaks=0 " + shell_quote(BINDER_PROBE) + " " + c.mode + " " +
                                      shell_quote(dir.path()) + " - 2>/dev/null",
                                  &status);
    EXPECT_NE(status, 0);
    // The exact comparison fixes the order, notify before cleanup, and also that each callback ran
    // once and that the dump succeeded.
    EXPECT_EQ(out, "notify: dump written\ncleanup\n");
    std::vector<std::string> names = dumps_in(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], DUMP_NAME)) << names[0];
    std::string dump = dir.file(names[0]);
    struct stat st = {};
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    // A dump holds process memory, so only its owner may read it. The mask strips the file type
    // bits from st_mode before the comparison.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string info = read_dump(dump);
    EXPECT_TRUE(has(info, "\"version\": 42899")) << info;
    EXPECT_TRUE(has(info, "\"threads\": 1")) << info;
    // After a stack overflow the stack pointer stands in the unmapped gap below the stack.
    if (std::string(c.mode) != "overflow")
    {
      EXPECT_TRUE(has(info, "\"rsp_in_stack\": true")) << info;
    }
    EXPECT_TRUE(has(info, "\"exception\": {\"thread\"")) << info;
    // The trailing comma ends the number: without it, signal 8 would also match a code such as 80.
    EXPECT_TRUE(has(info, "\"code\": " + std::to_string(c.signal) + ",")) << info;
    EXPECT_TRUE(has(info, "\"name\": \"" + std::string(BINDER_PROBE) + "\"")) << info;
    EXPECT_TRUE(has(info, "\"build_id\": \"" + buildId + "\"")) << info;
    // A signal brings neither message nor file, so the assertion record must be absent here; the
    // on-demand test covers its presence.
    EXPECT_FALSE(has(info, "\"assertion\"")) << info;

    // The limit of 8 frames keeps the overflow backtrace short, as its stack holds a very long
    // chain of the same function. For abort it still leaves room for the C library's frames above
    // the probe's own.
    std::string bt = run_command("lldb --no-lldbinit --batch -c " + shell_quote(dump) + " " +
                                 shell_quote(BINDER_PROBE) + " -o 'thread backtrace -c 8' 2>&1");
    EXPECT_TRUE(has(bt, std::string("probe_crash_") + c.mode)) << bt;
  }
}

TEST(BinderCrash, MissingSenderReportsOnStandardErrorAndExits1)
{
  TempDir dir;
  // The shell merges standard error into the output because the failure message is expected there.
  // The probe waits for its child and prints the exit status, so both texts can be checked in one
  // string.
  std::string out =
      run_command(shell_quote(BINDER_PROBE) + " dump " + shell_quote(dir.path()) + " /nonexistent/bpreport 2>&1");
  EXPECT_TRUE(has(out, "probe: Could not execute /nonexistent/bpreport: (2) No such file or directory")) << out;
  EXPECT_TRUE(has(out, "child exited 1")) << out;
  // The dump must outlive a sender that could not start, or the crash data would be lost.
  EXPECT_EQ(dumps_in(dir.path()).size(), 1u);
}

// A fake sender that writes its argv, NUL-separated, to the file named by BP_OUT.
const char FAKE_SENDER[] = "#!/usr/bin/python3\n"
                           "import os, sys\n"
                           "out = os.environ['BP_OUT']\n"
                           "with open(out + '.tmp', 'wb') as f:\n"
                           "    f.write(b'\\0'.join(os.fsencode(a) for a in sys.argv))\n"
                           "os.rename(out + '.tmp', out)\n";

// Starts with one empty part and opens another at each NUL, so n separators give n + 1 parts and
// empty arguments survive: "a", NUL, NUL, "b" becomes "a", "", "b". Empty input gives one empty
// string, not an empty list.
std::vector<std::string> split_nul(const std::string &s)
{
  std::vector<std::string> parts(1);
  for (char c : s)
    if (c)
      parts.back() += c;
    else
      parts.emplace_back();
  return parts;
}

TEST(BinderCrash, LauncherArgumentsReachTheSenderQuotedAndMasked)
{
  TempDir dir;
  std::string sender = dir.write("bpreport", FAKE_SENDER);
  chmod(sender.c_str(), 0755);
  std::string argvFile = dir.file("argv");
  std::string dumps = dir.file("dumps");
  mkdir(dumps.c_str(), 0700);
  // Everything after the sender path is extra launcher input: a blank that needs quoting, a
  // percent sign that would be mangled if the text served as a printf format, a secret in the next
  // entry, a secret after "=", and a link with query values.
  std::string out = run_command("BP_OUT=" + shell_quote(argvFile) + " " + shell_quote(BINDER_PROBE) + " dump " +
                                shell_quote(dumps) + " " + shell_quote(sender) +
                                " 'my file' '50%d' -token abc -password=hunter2 'https://h/x?sig=s3cr3t&a=1' 2>&1");
  // The probe prints this only after its child has ended, so the argv file is complete when it is
  // read next.
  EXPECT_TRUE(has(out, "child exited 0")) << out;
  std::vector<std::string> argv = split_nul(read_file(argvFile));
  auto sep = std::find(argv.begin(), argv.end(), "--");
  ASSERT_NE(sep, argv.end());
  std::vector<std::string> tail(sep + 1, argv.end());
  // The tail after "--" is the probe's whole command line, program and mode included. The
  // backslashes around "my file" are real characters in the argument. In the link each query value
  // is masked, even the harmless a=1, while the parameter names stay.
  EXPECT_EQ(tail, (std::vector<std::string>{BINDER_PROBE, "dump", dumps, sender, "\\\"my file\\\"", "50%d", "-token",
                                            "***", "-password=***", "https://h/x?sig=***&a=***"}));
  EXPECT_EQ(argv[0], sender);
}

// Binder state in this process: init with a dump folder, a fake sender and recording callbacks; shutdown after.
std::vector<std::string> events;
// The null check is needed because appending a null pointer to a std::string is undefined. The
// ending records whether the dump file had been written by the time the callback ran.
void on_notify(const breakpad::CrashInfo &c)
{
  events.push_back(std::string("notify ") + (c.message ? c.message : "") + (c.dumpSucceeded ? " ok" : " failed"));
}
void on_cleanup(const breakpad::CrashInfo &c)
{
  events.push_back(std::string("cleanup ") + (c.onDemand ? "on-demand" : ""));
}

// Each test gets a new fixture object, so the folder and the run counter start afresh. The binder,
// the event list, the fatal flag and BP_OUT belong to the process and must be reset by hand
// between tests.
class Binder : public testing::Test
{
protected:
  // Runs even after a failed assertion. Shutting down first means that any event recorded on the
  // way is cleared too. One test has already shut the binder down by then, so a second shutdown
  // must be accepted. The fatal flag stays set after a dump and would otherwise reach the next
  // test.
  void TearDown() override
  {
    breakpad::shutdown();
    g_debug_is_in_fatal = 0;
    events.clear();
    unsetenv("BP_OUT");
  }

  // Overwrites the dump folder and both callbacks in the given configuration; the sender path
  // stays as the caller set it, and an empty one means that no sender runs. Both records are taken
  // by value and moved on into init.
  void start(breakpad::Configuration cfg, breakpad::Product product = breakpad::Product(false))
  {
    dumps = dir.file("dumps");
    mkdir(dumps.c_str(), 0700);
    cfg.dumpFolder = dumps.c_str();
    cfg.notifyCb = on_notify;
    cfg.cleanupCb = on_cleanup;
    breakpad::init(std::move(product), std::move(cfg));
    ASSERT_TRUE(breakpad::is_enabled());
  }

  std::string fake_sender()
  {
    std::string sender = dir.write("bpreport", FAKE_SENDER);
    chmod(sender.c_str(), 0755);
    return sender;
  }

  // Dumps on demand and returns the argv the fake sender received (empty when no sender ran).
  std::vector<std::string> dump_and_collect(const breakpad::CrashInfo &crash)
  {
    // A new file name for each run (argv1, argv2 and so on) keeps the arguments of an earlier dump
    // from being read as those of this one.
    std::string out = dir.file("argv" + std::to_string(++runs));
    // Must be set before the dump, since the sender inherits the environment when it is started.
    setenv("BP_OUT", out.c_str(), 1);
    breakpad::dump(crash);
    // The binder does not wait for its sender; this test does, for at most 30 s.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    pid_t child = 0;
    // With WNOHANG, waitpid returns 0 while the sender still runs, its pid once it has ended, and
    // -1 when there is no child. The last case ends the loop at once, so a dump without a sender
    // does not cost 30 seconds.
    while ((child = waitpid(-1, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (child <= 0) return {};
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return split_nul(read_file(out));
  }

  TempDir dir;
  std::string dumps;
  int runs = 0;
};

// Dump names are random, so the path is replaced by a fixed word before whole lists are compared.
// The file is first checked to exist, which keeps the real value tested. The bound i + 1 makes a
// trailing "--dump_path" without a value harmless.
std::vector<std::string> without_dump_path(std::vector<std::string> argv)
{
  for (size_t i = 0; i + 1 < argv.size(); i++)
    if (argv[i] == "--dump_path")
    {
      EXPECT_TRUE(file_exists(argv[i + 1])) << argv[i + 1];
      argv[i + 1] = "DUMP";
    }
  return argv;
}

TEST_F(Binder, SenderCommandLineFollowsTheTableRowByRow)
{
  breakpad::Configuration cfg;
  cfg.senderPath = fake_sender().c_str();
  cfg.urls.push_back(String("https://a/"));
  cfg.urls.push_back(String("https://b/"));
  cfg.userAgent = "agent";
  cfg.logPath = "/logs/l.txt";
  cfg.files.push_back(String("/f1"));
  cfg.files.push_back(String("/f2"));
  cfg.crashType = "crash";
  cfg.locale = "en";
  // The largest 64-bit unsigned value, 2^64 - 1; a signed conversion on the way to the text would
  // print -1.
  cfg.userId = 18446744073709551615ull;
  cfg.d3dDriver = "drv";
  // Passing false leaves the fields empty instead of filling in defaults, so the expected list
  // holds only what is set here.
  breakpad::Product product(false);
  product.name = "launcher";
  product.buildId = "2025Dec23120608";
  product.startupTime = "1700000000";
  product.releaseChannel = "dev";
  product.commandLine.push_back(String("/opt/launcher"));
  // An empty launcher argument must keep its place in the tail, unlike the empty optional pairs
  // further up.
  product.commandLine.push_back(String(""));
  product.commandLine.push_back(String("-x"));
  start(std::move(cfg), std::move(product));
  // Read back from the live context, because cfg has been moved from.
  const std::string sender = breakpad::get_configuration()->configuration.senderPath.str();

  // Empty comments, systemId and environment drop their pairs; the empty version keeps its pair.
  std::vector<std::string> first = {sender,
                                    "--Version",
                                    "",
                                    "--ProductName",
                                    "launcher",
                                    "--D3DDriver",
                                    "drv",
                                    "--GPUVendor",
                                    "",
                                    "--BuildID",
                                    "2025Dec23120608",
                                    "--StartupTime",
                                    "1700000000",
                                    "--ReleaseChannel",
                                    "dev",
                                    "--Hang",
                                    "0",
                                    "--lang",
                                    "en",
                                    "--log",
                                    "/logs/l.txt",
                                    "--silent",
                                    "0",
                                    "--dump_path",
                                    "DUMP",
                                    "--url",
                                    "https://a/",
                                    "--url",
                                    "https://b/",
                                    "--useragent",
                                    "agent",
                                    "--crashtype",
                                    "crash",
                                    "--uid",
                                    "18446744073709551615",
                                    "--file",
                                    "/f1",
                                    "--file",
                                    "/f2",
                                    "--",
                                    "/opt/launcher",
                                    "",
                                    "-x"};
  // All fields zero or null: type 0 gives "--Hang 0", and the product name and crash type fall
  // back to the configured ones.
  breakpad::CrashInfo crash = {};
  EXPECT_EQ(without_dump_path(dump_and_collect(crash)), first);

  // The crash record's product name and crash type win; type 1 is a hang; the optional pairs appear when set.
  breakpad::Product later(false);
  later.comments = "it broke";
  later.version = "1.2.3";
  // Merges only the fields that are set, so the build id, start time and command line of the first
  // record still appear in the second list.
  breakpad::configure(later);
  // Points at the live state, not at a copy: the writes through it below take effect at the next
  // dump.
  breakpad::Context *c = breakpad::get_configuration();
  c->configuration.systemId = "sys";
  breakpad::set_environment("staging");
  // The empty driver replaces "drv" here, unlike in configure, where an empty field keeps the old
  // value.
  breakpad::set_d3d_driver_data("", "vendor");
  breakpad::set_user_id(7);
  crash.type = 1;
  crash.productName = "other";
  crash.crashType = "hang";
  std::vector<std::string> second = {sender,
                                     "--Version",
                                     "1.2.3",
                                     "--ProductName",
                                     "other",
                                     "--D3DDriver",
                                     "",
                                     "--GPUVendor",
                                     "vendor",
                                     "--BuildID",
                                     "2025Dec23120608",
                                     "--StartupTime",
                                     "1700000000",
                                     "--ReleaseChannel",
                                     "dev",
                                     "--Comments",
                                     "it broke",
                                     "--Hang",
                                     "1",
                                     "--lang",
                                     "en",
                                     "--log",
                                     "/logs/l.txt",
                                     "--silent",
                                     "0",
                                     "--dump_path",
                                     "DUMP",
                                     "--url",
                                     "https://a/",
                                     "--url",
                                     "https://b/",
                                     "--useragent",
                                     "agent",
                                     "--crashtype",
                                     "hang",
                                     "--systemid",
                                     "sys",
                                     "--env",
                                     "staging",
                                     "--uid",
                                     "7",
                                     "--file",
                                     "/f1",
                                     "--file",
                                     "/f2",
                                     "--",
                                     "/opt/launcher",
                                     "",
                                     "-x"};
  EXPECT_EQ(without_dump_path(dump_and_collect(crash)), second);

  // Silent: --silent 1, and only the cleanup callback runs.
  c->configuration.silent = true;
  std::vector<std::string> third = dump_and_collect({});
  auto silent = std::find(third.begin(), third.end(), "--silent");
  ASSERT_NE(silent, third.end());
  EXPECT_EQ(*(silent + 1), "1");
  // Two dumps with a callback pair each, then the silent one with cleanup alone, make five events.
  // The crashes had no message, so the callback sees "Exception" in its place.
  EXPECT_EQ(events, (std::vector<std::string>{"notify Exception ok", "cleanup on-demand", "notify Exception ok",
                                              "cleanup on-demand", "cleanup on-demand"}));
  // Silent mode leaves out the notification only; the third dump is still written.
  EXPECT_EQ(dumps_in(dumps).size(), 3u);
}

TEST_F(Binder, TooManyEntriesDropFilesFromTheEndThenTheCommandLine)
{
  breakpad::Configuration cfg;
  cfg.senderPath = fake_sender().c_str();
  for (int i = 0; i < 300; i++) cfg.files.push_back(String(("/report/" + std::to_string(i)).c_str()));
  breakpad::Product product(false);
  for (int i = 0; i < 10; i++) product.commandLine.push_back(String(("arg" + std::to_string(i)).c_str()));
  start(std::move(cfg), std::move(product));

  std::vector<std::string> argv = dump_and_collect({});
  // The total is capped at 254 entries. The tail takes 11 ("--" and ten arguments) and the 106
  // kept files take 212, which leaves 31 for the sender and its other pairs. One more file pair
  // would make 256.
  ASSERT_EQ(argv.size(), 254u);
  EXPECT_EQ(argv.back(), "arg9");
  auto sep = std::find(argv.begin(), argv.end(), "--");
  EXPECT_EQ(argv.end() - sep, 11);
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--file"), 106);
  // Files are numbered from 0, so 106 kept files end at 105: the list was cut at its end and whole
  // pairs were dropped.
  EXPECT_EQ(*(sep - 1), "/report/105");

  // Without files, a long command line is cut at its end.
  breakpad::Context *c = breakpad::get_configuration();
  c->configuration.files.clear();
  // Brings the command line to 400 arguments. With the same 31 leading entries and the "--", 222
  // of them fit.
  for (int i = 10; i < 400; i++) c->product.commandLine.push_back(String(("arg" + std::to_string(i)).c_str()));
  argv = dump_and_collect({});
  ASSERT_EQ(argv.size(), 254u);
  sep = std::find(argv.begin(), argv.end(), "--");
  ASSERT_NE(sep, argv.end());
  EXPECT_EQ(*(sep + 1), "arg0");
}

TEST_F(Binder, DumpOnDemandCarriesTheAssertionRecord)
{
  start(breakpad::Configuration());
  breakpad::CrashInfo crash = {};
  crash.message = "src/engine/file.cpp,42: bad value";
  crash.file = "src/engine/file.cpp";
  crash.line = 42;
  breakpad::dump(crash);
  std::vector<std::string> names = dumps_in(dumps);
  ASSERT_EQ(names.size(), 1u);
  std::string info = read_dump(dumps + "/" + names[0]);
  EXPECT_TRUE(has(info, "\"assertion\": {\"expression\": \"file.cpp,42: bad value\", \"function\": \"\", \"file\": "
                        "\"src/engine/file.cpp\", \"line\": 42, \"type\": 0}"))
      << info;
  // This is -1 as an unsigned 32-bit number. It is no signal number, so a reader can tell a
  // requested dump from a crash.
  EXPECT_TRUE(has(info, "\"code\": 4294967295")) << info;
  EXPECT_EQ(g_debug_is_in_fatal.load(), 1);
  // No sender: the callbacks run all the same, and no process was started.
  EXPECT_EQ(events, (std::vector<std::string>{"notify src/engine/file.cpp,42: bad value ok", "cleanup on-demand"}));
  // -1 means that this process has no child at all; a sender still running would give 0.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // The record holds plain pointers to the caller's texts, so the context must not keep them once
  // the dump is done.
  EXPECT_EQ(breakpad::get_configuration()->crash.message, nullptr);

  // Neither message nor file: no assertion record; the filter names the message.
  breakpad::dump({});
  std::vector<std::string> both = dumps_in(dumps);
  ASSERT_EQ(both.size(), 2u);
  // The folder listing has no fixed order, so the new dump is whichever name was not there before.
  std::string second = both[0] == names[0] ? both[1] : both[0];
  EXPECT_FALSE(has(read_dump(dumps + "/" + second), "\"assertion\""));
  EXPECT_EQ(events.back(), "cleanup on-demand");
  EXPECT_EQ(events[2], "notify Exception ok");
}

TEST(BinderRecords, AssertionExpressionStartsAfterTheLastSeparatorBeforeTheFirstComma)
{
  // The cut looks for the first comma, then for the last slash or backslash before it. In
  // "dir\sub/a.cpp,1: x/y, z" the slash in "x/y" comes after the comma and is ignored. A text
  // without a comma is kept whole, and so is one whose only separator is its very first character.
  struct Case
  {
    const char *message;
    const char *expression;
  } cases[] = {
      {"src/engine/file.cpp,42: bad value", "file.cpp,42: bad value"},
      {"dir\\sub/a.cpp,1: x/y, z", "a.cpp,1: x/y, z"},
      {"no comma/at all", "no comma/at all"},
      {"plain, no separator", "plain, no separator"},
      {"/only.cpp,1: first", "/only.cpp,1: first"},
      {"a,b/c", "a,b/c"},
      {"x/,", ","},
      {"", ""},
  };
  for (const Case &c : cases)
  {
    breakpad::CrashInfo crash = {};
    crash.message = c.message;
    MDRawAssertionInfo info;
    // A message that is present but empty still yields a record, as the last case shows.
    EXPECT_TRUE(breakpad::internal::fill_assertion(crash, info));
    std::string got;
    // The fields hold 16-bit units; the narrowing to char is exact because the test texts are
    // plain ASCII.
    for (uint16_t u : info.expression)
      if (u)
        got += char(u);
      else
        break;
    EXPECT_EQ(got, c.expression) << c.message;
  }
  // Texts are cut to 127 units and terminated.
  std::string longText(300, 'e');
  breakpad::CrashInfo crash = {};
  crash.file = longText.c_str();
  MDRawAssertionInfo info;
  EXPECT_TRUE(breakpad::internal::fill_assertion(crash, info));
  // The field has 128 units: 300 letters are cut to indices 0 to 126, and index 127 holds the
  // terminator. A file without a message is enough for a record, whose expression is then empty.
  EXPECT_EQ(info.file[126], 'e');
  EXPECT_EQ(info.file[127], 0);
  EXPECT_EQ(info.expression[0], 0);
}

TEST(BinderRecords, SecretArgumentsAreMasked)
{
  // The cases fix the rules: one or two dashes, any letter case, and "=" or ":" before the value.
  // A value in the next entry is masked unless that entry starts with a dash. Closing quotes and a
  // link's fragment survive, the first entry is not treated as an option, and systemid and uid are
  // not secrets.
  struct Case
  {
    std::vector<const char *> in, out;
  } cases[] = {
      {{"/exe", "-token", "abc", "-x", "1"}, {"/exe", "-token", "***", "-x", "1"}},
      {{"/exe", "--Password=p", "-authKey:v", "-session"}, {"/exe", "--Password=***", "-authKey:***", "-session"}},
      {{"/exe", "-cookie", "-next"}, {"/exe", "-cookie", "-next"}},
      {{"/exe", "\\\"-secret=a b\\\"", "\\\"my file\\\""}, {"/exe", "\\\"-secret=***\\\"", "\\\"my file\\\""}},
      {{"/exe", "https://h/p?t=1&u=2#frag", "http://h/p", "50%"},
       {"/exe", "https://h/p?t=***&u=***#frag", "http://h/p", "50%"}},
      {{"-token", "first entry is the program"}, {"-token", "first entry is the program"}},
      {{"/exe", "--systemid", "s", "--uid", "1"}, {"/exe", "--systemid", "s", "--uid", "1"}},
  };
  for (const Case &c : cases)
  {
    kor::Vector<String> args;
    for (const char *a : c.in) args.push_back(String(a));
    breakpad::internal::mask_secret_arguments(args);
    std::vector<std::string> got;
    for (const String &a : args) got.push_back(a.str());
    EXPECT_EQ(got, std::vector<std::string>(c.out.begin(), c.out.end()));
  }
}

TEST_F(Binder, RecordsAndTheirOperations)
{
  breakpad::Configuration cfg;
  cfg.senderPath = "bpreport"; // relative: refused
  breakpad::Product product(false);
  product.name = "n";
  product.comments = "c";
  start(std::move(cfg), std::move(product));
  // The move into start's parameter emptied the caller's record.
  EXPECT_TRUE(product.name.empty());
  breakpad::Context *c = breakpad::get_configuration();
  // A refused path is cleared, which leaves the binder enabled but without a sender.
  EXPECT_TRUE(c->configuration.senderPath.empty());

  breakpad::configure(breakpad::Product(false));
  EXPECT_STREQ(c->product.name.str(), "n");
  breakpad::Product only(false);
  only.comments = "new";
  breakpad::configure(only);
  EXPECT_STREQ(c->product.name.str(), "n");
  EXPECT_STREQ(c->product.comments.str(), "new");

  // Empty and null names are skipped but duplicates are kept, so five names and a null leave four
  // entries: "/a", "/b", "/a", "/a".
  for (const char *f : {"/a", "/b", "/a", "", "/a"}) breakpad::add_file_to_report(f);
  breakpad::add_file_to_report(nullptr);
  ASSERT_EQ(c->configuration.files.size(), 4u);
  // Matching respects letter case, so "/A" removes nothing, while "/a" then removes all three of
  // its entries and leaves "/b".
  breakpad::remove_file_from_report("/A");
  breakpad::remove_file_from_report("/a");
  breakpad::remove_file_from_report(nullptr);
  ASSERT_EQ(c->configuration.files.size(), 1u);
  EXPECT_STREQ(c->configuration.files[0].str(), "/b");

  breakpad::set_locale("de");
  breakpad::set_product_title("Title");
  EXPECT_STREQ(c->configuration.locale.str(), "de");
  EXPECT_STREQ(c->configuration.productTitle.str(), "Title");
  // start sets only the notify and cleanup callbacks, so these two are still the built-in
  // defaults.
  EXPECT_EQ(breakpad::get_filter_cb(), &breakpad::filter);
  EXPECT_EQ(breakpad::get_upload_cb(), &breakpad::upload);

  breakpad::shutdown();
  EXPECT_FALSE(breakpad::is_enabled());
  EXPECT_EQ(breakpad::get_configuration(), nullptr);
  // After shutdown the setters and dump must do nothing rather than touch the missing context. No
  // dump ran earlier in this test, so an empty event list proves that this one called no callback.
  breakpad::set_locale("fr");
  breakpad::dump({});
  EXPECT_TRUE(events.empty());
}

TEST(BinderRecords, DefaultProductAndSenderPath)
{
  breakpad::Product p;
  EXPECT_STREQ(p.version.str(), "0.0.0.0");
  EXPECT_STREQ(p.name.str(), "Unknown");
  EXPECT_STREQ(p.releaseChannel.str(), "dev");
  // Year, month name, a day of one or two digits, then six digits, as in "2025Dec23120608".
  EXPECT_TRUE(std::regex_match(p.buildId.str(), std::regex("[0-9]{4}[A-Z][a-z]{2}[0-9]{1,2}[0-9]{6}")))
      << p.buildId.str();
  // The start time is in seconds since 1970, as text; five seconds of slack cover a slow start of
  // the test.
  EXPECT_LE(std::abs(atoll(p.startupTime.str()) - (long long)time(nullptr)), 5);
  EXPECT_TRUE(p.commandLine.empty()); // this test program has no engine argument table

  // The probe's own folder + "bpreport", and nothing with disable_breakpad.
  std::string probeDir = std::string(BINDER_PROBE).substr(0, std::string(BINDER_PROBE).rfind('/') + 1);
  EXPECT_EQ(run_command(shell_quote(BINDER_PROBE) + " sender-path"), probeDir + "bpreport\n");
  // The probe prints the path and a newline, so a lone newline means an empty path. The option
  // works both bare and with a value.
  EXPECT_EQ(run_command(shell_quote(BINDER_PROBE) + " sender-path -disable_breakpad"), "\n");
  EXPECT_EQ(run_command(shell_quote(BINDER_PROBE) + " sender-path --disable_breakpad=1"), "\n");
}
} // namespace
