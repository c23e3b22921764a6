// BLK error reporting: the texts, the sink each message takes, the silencing flags, the per-thread reporter and
// its guard, resolveFilename and isValid.
#include "blkTestUtil.h"

#include <functional>
#include <string>
#include <thread>

namespace
{
// A named tree with a file name; its storage is reachable for setting the tree's flags.
struct NamedTree
{
  // Declared before tree because members are built in order and tree is constructed from plain.
  DataBlock plain;
  ImageTree tree{plain};

  NamedTree()
  {
    // This name also becomes name id 0 of the tree, which is why rows that pass 0 as a name id
    // expect 'blk' in the text.
    tree.changeBlockName("blk");
    tree.setFrom(&plain, "f.blk");
  }
  // Replaces the whole flag word instead of adding to it, so a caller that wants a valid tree has
  // to pass VALID as well.
  void setFlags(uint32_t flags) { tree.storage->blkFlags = flags; }
};

// One call that issues a message, with the exact text and severity it must have. Two tests share
// these rows, so the text has to be the same with and without a reporter.
struct Case
{
  const char *what;
  std::function<void(const DataBlock &)> call;
  std::string text;
  bool serious; // under the default switches
};

std::vector<Case> cases()
{
  using D = DataBlock;
  // A file name passed to the call wins over the tree's own: 'bad type' prints 'a.blk', while 'bad
  // type by id' passes none and prints 'f.blk'. The type numbers 30 and 14 have no name and print
  // as unknown. The version call takes the wanted version first, so (3, 2) reads '2, expected 3'.
  return {
      {"missing param", [](const D &b) { b.issue_error_missing_param("p", D::TYPE_INT); },
       "BLK param missing: block='blk', param='p' in file 'f.blk' (req type: int)", true},
      {"missing file", [](const D &b) { b.issue_error_missing_file("a.blk", "BLK not found"); },
       "BLK not found: 'a.blk'", true},
      {"load failed", [](const D &b) { b.issue_error_load_failed("a.blk", "obsolete text BLK in stream"); },
       "obsolete text BLK in stream, 'a.blk'", true},
      {"read error", [](const D &b) { b.issue_error_load_failed("a.blk", nullptr); }, "BLK read error, 'a.blk'", true},
      {"version", [](const D &b) { b.issue_error_load_failed_ver("a.blk", 3, 2); },
       "BLK wrong format: 2, expected 3, 'a.blk'", true},
      {"parsing", [](const D &b) { b.issue_error_parsing("a.blk", 7, "syntax error", "x = ;"); },
       "BLK error 'a.blk',7: syntax error:\n\nx = ;\n", true},
      {"parsing, nothing known", [](const D &b) { b.issue_error_parsing(nullptr, 1, "m", ""); },
       "BLK error '<unknown>',1: m:\n\nunknown\n", true},
      {"bad type", [](const D &b) { b.issue_error_bad_type("p", D::TYPE_REAL, D::TYPE_INT, "a.blk"); },
       "BLK param 'p' (type real) already exists with type int in file 'a.blk', block 'blk'", true},
      {"bad type by id", [](const D &b) { b.issue_error_bad_type(b.getNameId("blk"), D::TYPE_POINT2, 30); },
       "BLK param 'blk' (type point2) already exists with type unknown in file 'f.blk', block 'blk'", true},
      {"bad value", [](const D &b) { b.issue_error_bad_value("p", "zz", D::TYPE_INT, "a.blk", 3); },
       "BLK invalid p (type int) value in line 3 of 'a.blk': 'zz'", true},
      {"wrong type", [](const D &b) { b.issue_error_bad_type_get(0, 0, D::TYPE_BOOL, 14); },
       "BLK param wrong type: block='blk', param='blk'\nQueried <bool(b)> but type is <unknown(err)>\n"
       "in file 'f.blk'",
       false},
  };
}
} // namespace

TEST(BlkErrors, TextsAndSeriousnessReachTheReporter)
{
  NamedTree t;
  for (const Case &c : cases())
  {
    SCOPED_TRACE(c.what);
    // Declared before the guard, so the guard is destroyed first and the reporter outlives its
    // installation.
    Reporter reporter;
    DataBlock::InstallReporterRAII guard(&reporter);
    c.call(t.tree);
    // Stops the test on a wrong count, since the next lines index the first message.
    ASSERT_EQ(reporter.messages.size(), 1u);
    EXPECT_EQ(reporter.messages[0].text, c.text);
    EXPECT_EQ(reporter.messages[0].serious, c.serious);
  }
}

TEST(BlkErrors, WithoutReporterSeriousGoesToTheFatalPathElseToTheLog)
{
  NamedTree t;
  for (const Case &c : cases())
  {
    SCOPED_TRACE(c.what);
    Sinks sinks;
    c.call(t.tree);
    std::vector<std::string> want{c.text};
    EXPECT_EQ(c.serious ? sinks.fatals : sinks.errors(), want);
    // The message may take one sink only, so the other has to stay empty.
    EXPECT_TRUE((c.serious ? sinks.errors() : sinks.fatals).empty());
  }

  // Switches off: the same messages are logged as errors.
  Sinks sinks;
  // The switches are static. With them off, the ten serious rows join the one that is logged
  // anyway.
  DataBlock::fatalOnMissingVar = DataBlock::fatalOnMissingFile = DataBlock::fatalOnLoadFailed = false;
  DataBlock::fatalOnBadVarType = false;
  for (const Case &c : cases()) c.call(t.tree);
  // Restored before the checks, because other tests rely on the same static switches.
  DataBlock::fatalOnMissingVar = DataBlock::fatalOnMissingFile = DataBlock::fatalOnLoadFailed = true;
  DataBlock::fatalOnBadVarType = true;
  EXPECT_TRUE(sinks.fatals.empty());
  EXPECT_EQ(sinks.errors().size(), cases().size());

  // A read of the wrong type is only logged by default. This switch makes it serious, which gives
  // the single fatal message of this Sinks.
  DataBlock::strongTypeChecking = true;
  t.tree.issue_error_bad_type_get(0, 0, DataBlock::TYPE_INT, DataBlock::TYPE_REAL);
  DataBlock::strongTypeChecking = false;
  EXPECT_EQ(sinks.fatals.size(), 1u);
}

TEST(BlkErrors, FlagsSilenceOnlyWithoutAReporter)
{
  // ROBUST_LOAD quiets some messages about loading, ROBUST_OPS those about reading parameters. The
  // last row checks that ROBUST_OPS does not silence a loading message.
  struct
  {
    uint32_t flag;
    const char *what;
    std::function<void(const DataBlock &)> call;
    bool silenced;
  } const rows[] = {
      {DataBlockShared::ROBUST_LOAD, "missing file", [](const DataBlock &b) { b.issue_error_missing_file("a", "d"); },
       true},
      {DataBlockShared::ROBUST_LOAD, "read error", [](const DataBlock &b) { b.issue_error_load_failed("a", nullptr); },
       true},
      {DataBlockShared::ROBUST_LOAD, "load failed", [](const DataBlock &b) { b.issue_error_load_failed("a", "d"); },
       false},
      {DataBlockShared::ROBUST_LOAD, "version", [](const DataBlock &b) { b.issue_error_load_failed_ver("a", 3, 1); },
       false},
      {DataBlockShared::ROBUST_LOAD, "parsing", [](const DataBlock &b) { b.issue_error_parsing("a", 1, "m", "l"); },
       true},
      {DataBlockShared::ROBUST_LOAD, "bad type", [](const DataBlock &b) { b.issue_error_bad_type(0, 2, 3); }, true},
      {DataBlockShared::ROBUST_LOAD, "bad value",
       [](const DataBlock &b) { b.issue_error_bad_value("p", "v", 2, "a", 1); }, true},
      {DataBlockShared::ROBUST_OPS, "missing param", [](const DataBlock &b) { b.issue_error_missing_param("p", 2); },
       true},
      {DataBlockShared::ROBUST_OPS, "wrong type", [](const DataBlock &b) { b.issue_error_bad_type_get(0, 0, 2, 3); },
       true},
      {DataBlockShared::ROBUST_OPS, "bad type", [](const DataBlock &b) { b.issue_error_bad_type(0, 2, 3); }, false},
  };
  for (const auto &r : rows)
  {
    SCOPED_TRACE(r.what);
    NamedTree t;
    t.setFlags(DataBlockShared::VALID | r.flag);
    {
      Sinks sinks;
      r.call(t.tree);
      // Adds both sinks, since a row says whether the message gets through and not where it goes.
      size_t reached = sinks.fatals.size() + sinks.errors().size();
      EXPECT_EQ(reached, r.silenced ? 0u : 1u);
      // Never silenced, but a tolerant tree makes load failures not serious.
      if (r.flag == DataBlockShared::ROBUST_LOAD && !r.silenced)
      {
        // One message arrived in total, so one error here also means that none was fatal.
        EXPECT_EQ(sinks.errors().size(), 1u);
      }
    }
    // The tree keeps its flag, so this shows that a reporter receives even the messages silenced
    // above.
    Reporter reporter;
    DataBlock::InstallReporterRAII guard(&reporter);
    r.call(t.tree);
    EXPECT_EQ(reporter.messages.size(), 1u);
  }
}

TEST(BlkErrors, HugeStringWarningGoesOnlyToTheLog)
{
  NamedTree t;
  Sinks sinks;
  Reporter reporter;
  DataBlock::InstallReporterRAII guard(&reporter);
  // The call does not judge the length itself: five bytes already give the warning, so the caller
  // decides what counts as long.
  t.tree.issue_warning_huge_string("p", "hello", "a.blk", 2);
  EXPECT_TRUE(reporter.messages.empty());
  EXPECT_EQ(sinks.warnings(),
            std::vector<std::string>{"BLK parsed string for param 'p' is really long (5 bytes) in line 2 of 'a.blk': "
                                     "'hello'"});
  t.setFlags(DataBlockShared::ROBUST_LOAD);
  t.tree.issue_warning_huge_string("p", "hello", "a.blk", 2);
  // Still the one warning of the first call; ROBUST_LOAD dropped the second.
  EXPECT_EQ(sinks.warnings().size(), 1u);
}

TEST(BlkErrors, MissingParamEndsTheProgramWithoutAReporter)
{
  DataBlock blk;
  auto run = [&]
  {
    // EXPECT_EXIT matches its pattern against the stderr of the child process, so the log has to
    // go there.
    set_debug_console_handle(stderr);
    blk.getInt("missing");
  };
  // The block has no name and prints as (null). The parentheses are escaped because the text is a
  // regular expression.
  EXPECT_EXIT(run(), testing::ExitedWithCode(1), R"(BLK param missing: block='\(null\)', param='missing')");
}

TEST(BlkErrors, ReporterGuardsNestAndStayOnTheirThread)
{
  Sinks sinks;
  DataBlock blk;
  Reporter outer, inner;
  {
    DataBlock::InstallReporterRAII a(&outer);
    {
      DataBlock::InstallReporterRAII b(&inner);
      blk.getInt("x");
      // A null guard leaves the current reporter in place, so inner receives both messages of this
      // scope.
      DataBlock::InstallReporterRAII c(nullptr);
      blk.getInt("x");
    }
    blk.getInt("x");

    // Off so that a message without a reporter is logged and not fatal. The thread is joined
    // before the switch goes back on, so it cannot see the restored value.
    DataBlock::fatalOnMissingVar = false;
    std::thread other([&] { blk.getInt("x"); });
    other.join();
    DataBlock::fatalOnMissingVar = true;
  }
  EXPECT_EQ(inner.messages.size(), 2u);
  EXPECT_EQ(outer.messages.size(), 1u);
  EXPECT_EQ(sinks.errors().size(), 1u); // the other thread has no reporter: its message was logged
  blk.getInt("x");
  EXPECT_EQ(sinks.fatals.size(), 1u);
}

TEST(BlkErrors, ResolveFilenameAndIsValid)
{
  DataBlock blk, none;
  EXPECT_STREQ(blk.resolveFilename(), "unknown");
  EXPECT_STREQ(DataBlock::emptyBlock.resolveFilename(true), "empty");
  // A file name that starts with "BLK\n" holds source text and not a path: asked with true the
  // answer is 'unknown', with false it is the whole string.
  blk.setFrom(&none, "BLK\nx=1");
  EXPECT_STREQ(blk.resolveFilename(true), "unknown");
  EXPECT_STREQ(blk.resolveFilename(false), "BLK\nx=1");
  blk.setFrom(&none, "cfg/a.blk");
  EXPECT_STREQ(blk.resolveFilename(true), "cfg/a.blk");
  // A child block answers with the file name of the tree it belongs to.
  EXPECT_STREQ(blk.addNewBlock("c")->resolveFilename(), "cfg/a.blk");

  EXPECT_TRUE(blk.isValid());
  NamedTree t;
  t.setFlags(0);
  EXPECT_FALSE(t.tree.isValid());
  DataBlock moved(std::move(blk));
  // A moved-from block is invalid and has lost its file name, yet both questions can still be
  // asked of it.
  EXPECT_FALSE(blk.isValid());
  EXPECT_STREQ(blk.resolveFilename(), "unknown");
}
