// The log: line layout, filters and hooks, files and their runs, the console, and the bounded writer.
#include "../logInternal.h"
#include "testUtil.h"

#include <debug/kor_buildStamp.h>
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_threadId.h>
#include <startup/kor_argv.h>

#include <gtest/gtest.h>


#include <cstdarg>
#include <regex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{
constexpr int HTTP = KOR_LOG_TAG('H', 'T', 'T', 'P');

// Sends a message through the va_list entry of the log, which has a smaller line cap than the
// other one.
void vlog(int level, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  cvlogmessage(level, fmt, ap);
  va_end(ap);
}

// The text is copied into the returned string before the local buffer goes away. The two newlines
// are the ending that the main file has after its stamp.
std::string build_stamp()
{
  char buf[256];
  return korvo_get_build_stamp_str(buf, sizeof(buf), "\n\n");
}

// A log started on a fresh file in a scratch folder that is also the working folder.
class LogTest : public testing::Test
{
protected:
  void SetUp() override
  {
    init_main_thread_id();
    ASSERT_FALSE(tmp.path().empty());
    ASSERT_NE(getcwd(oldCwd, sizeof(oldCwd)), nullptr);
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    start(false);
  }
  // Filters, hooks, stamp format and console are process-wide, so each is put back here even when
  // a test stopped at a failed assertion; otherwise it would leak into the next test.
  void TearDown() override
  {
    close_debug_files();
    debug_setup_tags({}, {}, {});
    debug_set_log_callback(nullptr);
    kgs_on_promoted_log_tag = nullptr;
    debug_override_log_timestamp_format(nullptr);
    debug_allow_level_files(true);
    set_debug_console_handle(debug_console_none());
    // The fixture's members are destroyed after TearDown, so the process has already left the
    // scratch folder when tmp goes.
    ASSERT_EQ(chdir(oldCwd), 0);
  }

  // Starts on the main file without time stamps or thread numbers.
  void start(bool append)
  {
    start_classic_debug_system(mainPath.c_str(), false, false, 0, append);
    debug_enable_thread_ids(false);
  }
  // The main file's lines after the build stamp.
  std::string lines()
  {
    // The file is read back through its path, so buffered lines have to be on disk first.
    flush_debug_file();
    std::string text = read_file(mainPath);
    if (text.empty()) return text;
    std::string stamp = build_stamp();
    EXPECT_EQ(text.compare(0, stamp.size(), stamp), 0) << text;
    // A failed EXPECT does not stop the function, and substr throws when its start is past the
    // end; the min keeps a text shorter than the stamp from doing that.
    return text.substr(std::min(text.size(), stamp.size()));
  }

  // Must stay declared before mainPath, whose initialiser calls it.
  TempDir tmp;
  std::string mainPath = tmp.file("main.log");
  char oldCwd[4096];
};

// Without time stamps a debug line has no header at all. A zero byte inside a tag is printed as a
// blank, so 'A','B',0,'D' becomes "AB D", and the tag D3DE carries an error mark after its name.
TEST_F(LogTest, EachLevelAndTagHasItsHeader)
{
  struct Case
  {
    int level;
    const char *line;
  } const cases[] = {
      {LOGLEVEL_FATAL, "[F]  text\n"},
      {LOGLEVEL_ERR, "[E]  text\n"},
      {LOGLEVEL_WARN, "[W]  text\n"},
      {LOGLEVEL_DEBUG, "text\n"},
      {LOGLEVEL_REMARK, "[R]  text\n"},
      {HTTP, "HTTP text\n"},
      {KOR_LOG_TAG('L', 'A', 'G', ' '), "LAG  text\n"},
      {KOR_LOG_TAG('A', 'B', 0, 'D'), "AB D text\n"},
      {KOR_LOG_TAG('D', '3', 'D', 'E'), "D3DE [E]  text\n"},
  };
  std::string want;
  for (const Case &c : cases)
  {
    logmessage(c.level, "text");
    want += c.line;
  }
  EXPECT_EQ(lines(), want);
}

// With stamps on, debug lines get a [D] header too. The seconds are padded with blanks to at least
// three places, as in "  0.12 [D]  debug text".
TEST_F(LogTest, TimeStampStandsBeforeTheTag)
{
  debug_enable_timestamps(true);
  logdbg("debug text");
  logerr("error text");
  std::regex layout("[ 0-9]{3,}\\.[0-9]{2} \\[D\\]  debug text\n"
                    "[ 0-9]{3,}\\.[0-9]{2} \\[E\\]  error text\n");
  std::string text = lines();
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(LogTest, TimeStampCallbackWritesTheStamp)
{
  // Setting the callback is enough to turn stamps on, although the fixture started the log without
  // them. It returns the number of characters it wrote, and the log adds the blank after them.
  debug_override_log_timestamp_format([](char *buf, int size, int) { return snprintf(buf, size, "T"); });
  logerr("error text");
  logdbg("debug text");
  EXPECT_EQ(lines(), "T [E]  error text\nT [D]  debug text\n");
}

TEST_F(LogTest, WallClockStampShowsTheTimeOfDay)
{
  debug_enable_timestamps(true, true, 2);
  logdbg("text");
  // The hour may be padded with a blank, as in " 9:05:07.42"; minutes and seconds must have two
  // digits.
  std::regex layout("[ 0-9][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{2} \\[D\\]  text\n");
  std::string text = lines();
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(LogTest, SourceContextGoesWithTheNextLineOnly)
{
  // A leading "../" or "./" is cut from the path, while the "/./" further in stays. The context is
  // used up by the first message, so the second one has none.
  __log_set_ctx("../src/./unit.cpp", 42);
  logerr("with context");
  logerr("without");
  __debug_cp("./a/b.cpp", 7);
  EXPECT_EQ(lines(), "[E]  . src/./unit.cpp,42: with context\n[E]  without\ncp: a/b.cpp,7\n");
}

TEST_F(LogTest, OpenLineIsContinuedWithoutTimeOrTag)
{
  debug_enable_timestamps(true);
  // This call leaves its line open, so the next one continues it: one stamp, one tag and one
  // newline for both parts.
  cdebug_("part one, ");
  cdebug("part %s", "two");
  std::regex layout("[ 0-9]{3,}\\.[0-9]{2} \\[D\\]  part one, part two\n");
  std::string text = lines();
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(LogTest, LongMessagesAreWrittenWholeUpToTheirCap)
{
  std::string k10(10000, 'x');
  logerr(k10.c_str());
  EXPECT_EQ(lines(), "[E]  " + k10 + "\n");

  // A line never grows past 1 MiB, or 128 KiB from C variable arguments; the newline is kept.
  close_debug_files();
  start(false);
  std::string m2(2 << 20, 'y');
  logerr(m2.c_str());
  vlog(LOGLEVEL_ERR, "%s", m2.c_str());
  std::string text = lines();
  size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  // `first` is the index of the newline, so first + 1 is the whole line: 1048575 bytes, one less
  // than 1 MiB. What follows is the second line, 131071 bytes, one less than 128 KiB.
  EXPECT_EQ(first + 1, size_t(1 << 20) - 1);
  EXPECT_EQ(text.size() - first - 1, size_t(128 << 10) - 1);
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(LogTest, ZeroCharacterCutsTheLineAndLoggingGoesOn)
{
  // The %c puts a zero byte after "ab", so "de" is lost, but the newline is still written and the
  // next message starts on its own line.
  vlog(LOGLEVEL_ERR, "ab%cde", 0);
  logerr("next");
  EXPECT_EQ(lines(), "[E]  ab\n[E]  next\n");
}

TEST_F(LogTest, LevelOffWritesNothingAndCallsNoHook)
{
  // Static because a lambda without captures, as the callback needs, can reach only such
  // variables; it is reset below in case the test is repeated in one process.
  static int calls;
  calls = 0;
  // The callback returns a non-zero count and so would accept the line; only the negative level
  // can keep it out.
  debug_set_log_callback([](int, const char *, const void *, int, const char *, int) { return ++calls; });
  logmessage(-1, "never");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(lines(), "");
}

TEST_F(LogTest, TagFiltersAndTheCallbackDecide)
{
  const int ignored[] = {HTTP};
  // The three lists are the allowed, the ignored and the promoted tags, in this order. An empty
  // allowed list lets every tag through that is not ignored.
  debug_setup_tags({}, ignored, {});
  logmessage(HTTP, "dropped");
  logerr("kept");

  // The callback sees every line, also a dropped one, and alone decides.
  static std::string seen;
  seen.clear();
  debug_set_log_callback(
      [](int, const char *fmt, const void *, int, const char *, int)
      {
        seen += fmt;
        seen += ';';
        return strcmp(fmt, "vetoed") != 0 ? 1 : 0;
      });
  // HTTP is still on the ignored list, yet the line is written because the callback returns 1; the
  // error passes the filter and is dropped because it returns 0.
  logmessage(HTTP, "accepted");
  logerr("vetoed");
  debug_set_log_callback(nullptr);
  EXPECT_EQ(seen, "accepted;vetoed;");

  const int allowed[] = {HTTP};
  // HTTP is on both lists here and is written, so the allowed list wins; the error is on neither
  // and is dropped, because a non-empty allowed list shuts out the rest.
  debug_setup_tags(allowed, ignored, {});
  logerr("not allowed");
  logmessage(HTTP, "allowed");
  EXPECT_EQ(lines(), "[E]  kept\nHTTP accepted\nHTTP allowed\n");
}

TEST_F(LogTest, ShorterTagListClearsTheOldSlots)
{
  const int two[] = {HTTP, LOGLEVEL_ERR};
  const int one[] = {HTTP};
  debug_setup_tags({}, two, {});
  // The second list has one entry less. Were the old second slot kept, errors would still be
  // ignored.
  debug_setup_tags({}, one, {});
  logerr("passes again");
  logmessage(HTTP, "still ignored");
  EXPECT_EQ(lines(), "[E]  passes again\n");
}

TEST_F(LogTest, PromotedTagsReachTheirHookWhenTheLinePasses)
{
  static std::string promoted;
  promoted.clear();
  kgs_on_promoted_log_tag = [](int, const char *fmt, const void *, int)
  {
    promoted += fmt;
    return 0;
  };
  const int tags[] = {HTTP};
  const int ignoredErr[] = {LOGLEVEL_ERR};
  debug_setup_tags({}, ignoredErr, tags);
  logmessage(HTTP, "promoted");
  logwarn("not promoted");
  const int ignoredHttp[] = {HTTP};
  // HTTP is now both ignored and promoted. The filter runs before the hook, so the hook must not
  // see this line.
  debug_setup_tags({}, ignoredHttp, tags);
  logmessage(HTTP, "dropped first");
  EXPECT_EQ(promoted, "promoted");
}

TEST_F(LogTest, FatalLinesAreAppendedToTheFatalFile)
{
  std::string fatalPath = mainPath + ".fatal";
  logmessage(LOGLEVEL_FATAL, "one");
  // Read without a flush: a fatal line has to be on disk as soon as the call returns, since the
  // process may not live much longer.
  EXPECT_EQ(read_file(fatalPath), "[F]  one\n");
  logmessage(LOGLEVEL_FATAL, "two");
  EXPECT_EQ(read_file(fatalPath), "[F]  one\n[F]  two\n");
  EXPECT_EQ(lines(), "[F]  one\n[F]  two\n");

  struct stat st;
  ASSERT_EQ(stat(fatalPath.c_str(), &st), 0);
  // The fatal file is for its owner alone; for the main file the check below only asks that users
  // outside owner and group have no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(mainPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
}

TEST_F(LogTest, FolderFormWritesLevelFilesAndTheLastPath)
{
  // Only the last part of the program path is used: "/opt/game/prog" gives the folder "prog"
  // inside the scratch folder, and nothing is looked for under /opt.
  start_debug_system("/opt/game/prog", tmp.path().c_str(), false);
  debug_enable_timestamps(false);
  debug_enable_thread_ids(false);
  logerr("e");
  logwarn("w");
  logdbg("d");
  logmessage(LOGLEVEL_FATAL, "f");
  flush_debug_file();

  std::string base = tmp.file("prog");
  std::string stamp = build_stamp();
  EXPECT_STREQ(get_log_filename(), (base + "/debug").c_str());
  EXPECT_STREQ(get_log_directory(), (base + "/").c_str());
  EXPECT_EQ(read_file(base + "/debug"), stamp + "[E]  e\n[W]  w\nd\n[F]  f\n");
  EXPECT_EQ(read_file(base + "/logerr"), stamp + "[E]  e\n");
  EXPECT_EQ(read_file(base + "/logwarn"), stamp + "[W]  w\n");
  // Unlike the other level files, the fatal file does not begin with a build stamp.
  EXPECT_EQ(read_file(base + "/fatalerr"), "[F]  f\n");
  EXPECT_EQ(read_file(tmp.file("last_debug")), base + "/debug");

  // Without level files only the main file is written.
  close_debug_files();
  debug_allow_level_files(false);
  logerr("main only");
  flush_debug_file();
  EXPECT_EQ(read_file(base + "/logerr"), stamp + "[E]  e\n");
}

TEST_F(LogTest, AppendedRunsAreSeparated)
{
  std::string stamp = build_stamp(), sep = "\n-------\n\n";
  close_debug_files();
  // The fixture's own start already made this file; without the unlink the first run would be
  // appended behind its content.
  unlink(mainPath.c_str());
  start(true);
  logdbg("first run");
  close_debug_files();
  start(true);
  logdbg("second run");
  close_debug_files();
  // A line logged after the close opens the file again. It is set off by a separator but gets no
  // new build stamp.
  logdbg("after close");
  flush_debug_file();
  EXPECT_EQ(read_file(mainPath), stamp + "first run\n" + sep + stamp + "second run\n" + sep + "after close\n");

  // A run that does not append starts the file anew.
  close_debug_files();
  start(false);
  logdbg("fresh");
  EXPECT_EQ(lines(), "fresh\n");
}

TEST_F(LogTest, StartingAgainOnTheOpenFileKeepsIt)
{
  logdbg("before");
  // Even without append, a start on the file that is already open does not empty it. No second
  // stamp is written either, since lines() strips just one.
  start(false);
  logdbg("after");
  EXPECT_EQ(lines(), "before\nafter\n");
}

// A log started on a device (a copy of /dev/null's node) writes into it and leaves it a device: the old-file removal
// takes regular files only.
TEST_F(LogTest, DeviceTargetIsNeverRemoved)
{
  const std::string node = tmp.file("null");
  // Character device 1, 3 is the null device on Linux, so the log has a real device to write to
  // without touching the one in /dev.
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod needs the superuser";
  close_debug_files();
  start_classic_debug_system(node.c_str(), false, false, 0, false);
  logdbg("into the device");
  flush_debug_file();
  close_debug_files();
  struct stat st = {};
  // lstat looks at the node itself, so a link put in its place would not pass for the device.
  ASSERT_EQ(lstat(node.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  start(false);
}

TEST_F(LogTest, RelativePathsLandInTheWorkingFolder)
{
  close_debug_files();
  // The test never makes the folder "sub"; starting the log has to create it.
  start_classic_debug_system("sub/rel.log", false, false, 0, false);
  logdbg("x");
  flush_debug_file();
  char cwd[4096];
  // The expected paths are built from getcwd and not from tmp.path(), which may lead through a
  // link that getcwd resolves.
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(std::string(get_log_filename()), std::string(cwd) + "/sub/rel.log");
  EXPECT_EQ(std::string(get_log_directory()), std::string(cwd) + "/sub/");
  EXPECT_TRUE(file_exists(tmp.file("sub/rel.log")));
  logmessage(LOGLEVEL_FATAL, "f");
  // With a relative log path the fatal file is "fatalerr" in the working folder itself, not in
  // "sub"; the fixture's absolute path gets "main.log.fatal" beside the log instead.
  EXPECT_EQ(read_file(tmp.file("fatalerr")), "[F]  f\n");
}

TEST_F(LogTest, ConsoleGetsEveryMainLineOrTheLineItself)
{
  std::string consolePath = tmp.file("console");
  FILE *console = fopen(consolePath.c_str(), "w+");
  ASSERT_NE(console, nullptr);
  set_debug_console_handle(console);
  logerr("to both");
  std::string both = build_stamp() + "[E]  to both\n";
  // Nothing here flushes the stream, so the log must have done it. The stamp comes along because
  // the console receives the same text as the main file.
  EXPECT_EQ(read_file(consolePath), both);

  // Without a main file the console form has a level letter only for levels other than debug, tags have none.
  close_debug_files();
  start_classic_debug_system(nullptr, true, false, 0, false);
  logerr("console only");
  logdbg("debug");
  logmessage(HTTP, "tagged");
  vlog(LOGLEVEL_WARN, "%d%%", 5);
  // Detached before fclose, so the log holds no closed stream.
  set_debug_console_handle(debug_console_none());
  fclose(console);
  EXPECT_EQ(read_file(consolePath), both + "[E] console only\ndebug\ntagged\n[W] 5%\n");
}

TEST_F(LogTest, TailReadsTheLastBytes)
{
  logdbg("0123456789");
  char buf[8];
  // The line is 11 bytes with its newline, and the last five are "6789\n". The result is a byte
  // count, not a terminated string, hence the explicit length below.
  ASSERT_EQ(tail_debug_file(buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "6789\n");
  std::string all = build_stamp() + "0123456789\n";
  std::vector<char> big(4096);
  // A buffer larger than the file gets the whole file, and the return value is the file's size.
  EXPECT_EQ(tail_debug_file(big.data(), int(big.size())), int(all.size()));
}

TEST(LimitedBufferWriter, KeepsRoomForTheTerminator)
{
  char buf[16];
  memset(buf, '#', sizeof(buf));
  LimitedBufferWriter w(buf, 10);
  w.append("abc", 3);
  EXPECT_EQ(w.room, 7);
  // Room 7 takes six characters and the terminator. After a cut the room becomes 0, not 1, which
  // marks the writer as full and makes the later calls do nothing.
  w.append("0123456789abcdefgh", 18);
  EXPECT_STREQ(buf, "abc012345");
  EXPECT_EQ(w.room, 0);
  w.append("z", 1);
  w.aprintf("%d", 1);
  EXPECT_STREQ(buf, "abc012345");
  // The writer was given 10 bytes, so index 10 is the first one it must not touch.
  EXPECT_EQ(buf[10], '#');

  LimitedBufferWriter p(buf, 5);
  p.aprintf("%s", "ab");
  EXPECT_EQ(p.room, 3);
  // Room 3 takes "cd" and the terminator; pos then stands on that terminator at buf + 4.
  p.aprintf("%s", "cdefgh");
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(p.pos, buf + 4);
  EXPECT_EQ(p.room, 0);
}

// A text exactly as long as the room left is cut by one character to keep the terminator; one shorter fits whole.
TEST(LimitedBufferWriter, TextAsLongAsTheRoomLeftIsCutForTheTerminator)
{
  for (bool formatted : {false, true})
  {
    char buf[8];
    memset(buf, '#', sizeof(buf));
    LimitedBufferWriter w(buf, 4);
    auto put = [&](const char *text)
    {
      if (formatted)
        w.aprintf("%s", text);
      else
        w.append(text, int(strlen(text)));
    };
    put("abc");
    EXPECT_EQ(w.room, 1) << formatted;
    EXPECT_EQ(w.pos, buf + 3) << formatted;
    // One byte of room is left and holds the terminator, so nothing of "d" fits: pos stays and the
    // room drops to 0.
    put("d");
    EXPECT_EQ(std::string(buf, 4), std::string("abc\0", 4)) << formatted;
    EXPECT_EQ(w.pos, buf + 3) << formatted;
    EXPECT_EQ(w.room, 0) << formatted;

    LimitedBufferWriter exact(buf, 4);
    if (formatted)
      exact.aprintf("%s", "wxyz");
    else
      exact.append("wxyz", 4);
    // Comparing five bytes shows the terminator in the fourth and the untouched '#' behind the
    // writer's space.
    EXPECT_EQ(std::string(buf, 5), std::string("wxy\0#", 5)) << formatted;
    EXPECT_EQ(exact.pos, buf + 3) << formatted;
    EXPECT_EQ(exact.room, 0) << formatted;
  }
}

TEST(BuildStamp, ReadsTheStampFileOrFallsBack)
{
  TempDir tmp;
  // The stamp file is looked up beside the program, with the extension replaced: "prog.bin" leads
  // to "prog-STAMP".
  std::string exe = tmp.file("prog.bin");
  char *argv[] = {exe.data(), nullptr};
  char **oldArgv = kgs_argv;
  int oldArgc = kgs_argc;
  kgs_argv = argv;
  kgs_argc = 1;

  char buf[256];
  // A date of "*" asks for the stamp file. There is none yet, so the date and time passed in are
  // printed as they are.
  EXPECT_STREQ(korvo_get_build_stamp_str_ex(buf, sizeof(buf), "!", "*", "12:00:00"), "BUILD TIMESTAMP:   * 12:00:00!");
  write_file(tmp.file("prog-STAMP"), "build 77\nsecond line\n");
  // Just the first line of the stamp file is used; with a real date, as in the next check, the
  // file is not used at all.
  EXPECT_STREQ(korvo_get_build_stamp_str_ex(buf, sizeof(buf), "!", "*", "12:00:00"), "BUILD TIMESTAMP:   build 77!");
  EXPECT_STREQ(korvo_get_build_stamp_str_ex(buf, sizeof(buf), "!", "Jan  1 2030", "01:02:03"),
               "BUILD TIMESTAMP:   Jan  1 2030 01:02:03!");
  // Twelve bytes hold 11 characters and the terminator, so the text is cut after "BUILD TIMES".
  EXPECT_STREQ(korvo_get_build_stamp_str_ex(buf, 12, "", "Jan  1 2030", "01:02:03"), "BUILD TIMES");

  kgs_argv = oldArgv;
  kgs_argc = oldArgc;
}

TEST(PrivateTempDir, IsMadeForThisUserOnly)
{
  TempDir tmp;
  char buf[512];
  ASSERT_TRUE(debug_internal::make_private_dir(tmp.path().c_str(), buf, sizeof(buf)));
  std::string dir = tmp.file("korvo-" + std::to_string(getuid()));
  EXPECT_EQ(std::string(buf), dir);
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing folder with the right mode is accepted, so a second call succeeds as well.
  EXPECT_TRUE(debug_internal::make_private_dir(tmp.path().c_str(), buf, sizeof(buf)));

  // A folder others can enter, or a link in its place, is refused.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  EXPECT_FALSE(debug_internal::make_private_dir(tmp.path().c_str(), buf, sizeof(buf)));
  EXPECT_STREQ(buf, "");
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  ASSERT_EQ(mkdir(tmp.file("elsewhere").c_str(), 0700), 0);
  // The link leads to a folder of the same user with mode 0700, so being a link is the one thing
  // that can get it refused.
  ASSERT_EQ(symlink(tmp.file("elsewhere").c_str(), dir.c_str()), 0);
  EXPECT_FALSE(debug_internal::make_private_dir(tmp.path().c_str(), buf, sizeof(buf)));
}
} // namespace
