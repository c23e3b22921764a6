// Pack headers and the pack-list loader against packs that a python3 generator lays out from the format tables:
// descriptions equal the generator's record, every corruption code, and hostile pack names.
#include <gameResPacks.h>

#include <debug/kor_logSys.h>
#include <ioSys/kor_dataBlock.h>
#include <util/kor_safeArg.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// The log callback carries no context pointer, so the running fixture publishes its line list
// here. It is null outside a test, which makes capture_line drop what it gets.
std::vector<std::string> *captured = nullptr;

// Turns one logged message into plain text and appends it to the running test's list. Text beyond
// the 4096-byte buffer is cut off, so only the start of a very long message can be matched.
int capture_line(int, const char *fmt, const void *args, int count, const char *, int)
{
  char text[4096];
  // With a negative count there are no arguments to format: fmt is the finished text, and copying
  // it through "%s" keeps any percent sign in it from being read as a format.
  if (count >= 0)
    KorvoSafeArg::print_fmt(text, sizeof text, fmt, (const KorvoSafeArg *)args, count);
  else
    snprintf(text, sizeof text, "%s", fmt);
  if (captured) captured->push_back(text);
  return 0;
}

// Gives each test its own folder, log list and result vectors. A test calls generate() to write
// packs and their list, load() to run the loader on them, then checks describe(), the vectors and
// count().
class GameResPacks : public testing::Test
{
protected:
  void SetUp() override
  {
    // As the launcher sets them at start-up: a bad list is a failed load, not the end of the process.
    DataBlock::fatalOnMissingFile = DataBlock::fatalOnLoadFailed = false;
    DataBlock::fatalOnBadVarType = DataBlock::fatalOnMissingVar = false;
    // Set before the callback is installed, so the first line logged already has a list to go to.
    captured = &lines;
    debug_set_log_callback(&capture_line);
  }
  void TearDown() override
  {
    // The callback goes first and the pointer after it, both before the fixture is destroyed.
    // Otherwise a later log line would be pushed into a dead vector.
    debug_set_log_callback(nullptr);
    captured = nullptr;
  }

  // Runs the generator over the packs (a JSON array) and returns its record.
  std::string generate(const std::string &packs, const std::string &extra = "")
  {
    // Both strings are spliced into the JSON unescaped: packs must be a whole array, and extra
    // must start with a comma because it follows that array directly.
    return run_python(read_file(GEN_PACKS), "{\"dir\": \"" + dir.path() + "\", \"packs\": " + packs + extra + "}");
  }

  // The descriptions in the generator's record format; texture packs come first, as the loader loads them.
  std::string describe() const
  {
    std::string out;
    // Cuts the temporary folder and the slash after it, since the generator's record holds
    // relative names. A name shorter than that prefix would make substr throw.
    auto rel = [this](const String &n) { return std::string(n.str()).substr(dir.path().size() + 1); };
    for (const DxpBinData &p : dxp)
    {
      // Tests compare this text with the generator's output as one string, so spacing, field order
      // and line ends must change in both places together.
      out += "dxp " + rel(p.name) + " total=" + std::to_string(p.totalSize) +
             " copy=" + std::to_string(p.headerCopy.size()) + " items=" + std::to_string(p.texCount()) + "\n";
      for (int i = 0; i < p.texCount(); i++)
        out += "  " + std::string(p.texName(i)) + " " + std::to_string(p.records[i].offset) + " " +
               std::to_string(p.records[i].size) + "\n";
    }
    for (const GrpBinData &p : grp)
    {
      out += "grp " + rel(p.name) + " total=" + std::to_string(p.totalSize) +
             " copy=" + std::to_string(p.headerCopy.size()) + " items=" + std::to_string(p.resCount()) + "\n";
      // entries and sizes are read in parallel by resource index. A resource without a name is
      // written as "-", as happens for the null one in PACKS.
      for (int i = 0; i < p.resCount(); i++)
        out += "  " + std::string(p.resName(i) ? p.resName(i) : "-") + " " + std::to_string(p.entries[i].offset) + " " +
               std::to_string(p.sizes[i]) + "\n";
    }
    return out;
  }

  // Loads the list the last generate() wrote. headersOnly picks the "cache.bin" header copies
  // instead of the packs themselves. The result vectors start empty, but the captured log lines
  // are kept from earlier loads in the same test.
  bool load(bool headersOnly, IGameResPatchProgressBar *progress = nullptr)
  {
    grp.clear();
    dxp.clear();
    grpDest.clear();
    dxpDest.clear();
    return load_packs(dir.file("resPacks.blk").c_str(), nullptr, "/dest", grp, dxp, &grpDest, &dxpDest, headersOnly,
                      progress, false);
  }

  // Counts captured lines that contain the text; a line holding it twice still counts once. It
  // covers everything since the test began or since lines was last cleared.
  int count(const std::string &text) const
  {
    int n = 0;
    for (const std::string &l : lines) n += l.find(text) != std::string::npos;
    return n;
  }

  TempDir dir;
  std::vector<std::string> lines;
  kor::Vector<GrpBinData> grp;
  kor::Vector<DxpBinData> dxp;
  kor::Vector<String> grpDest, dxpDest;
};

// Two versions of each kind, with the awkward entries included: a repeated name (unit/tank at 0
// and 3), a resource with no name and one of size 0. Tests index grp and dxp in this order, so
// a.grp is grp[0] and b.grp is grp[1].
const char PACKS[] = R"([
  {"kind": "dxp", "version": 3, "file": "tex/a.dxp.bin",
   "textures": [["grass?q=1", 7, 256, 128, 1000], ["bark", 5, 64, 64, 333], ["sky?m=2", 7, 512, 512, 4096]]},
  {"kind": "dxp", "version": 2, "file": "tex/b.dxp.bin", "textures": [["rock", 9, 32, 32, 17]]},
  {"kind": "grp", "digit": 3, "file": "res/a.grp",
   "resources": [["unit/tank", 500], [null, 40], ["unit/plane", 1], ["unit/tank", 77]]},
  {"kind": "grp", "digit": 2, "file": "res/b.grp", "resources": [["fx/smoke", 3000], ["fx/fire", 0], ["fx/x", 9]]}
])";

TEST_F(GameResPacks, DescriptionsEqualTheGeneratorsRecord)
{
  const std::string record = generate(PACKS);
  ASSERT_TRUE(load(false));
  EXPECT_EQ(describe(), record);
  ASSERT_EQ(grp.size(), 2u);
  EXPECT_EQ(grp[1].dataEntries.size(), 3u); // digit-2 entries converted
  EXPECT_EQ(grp[1].dataEntries[2].nameIndex, 2);
  EXPECT_EQ(grp[1].dataEntries[2].refCount, 2);
  // Header copies are the files' first bytes (a GRP copy padded to 16).
  std::string file = read_file(dir.file("res/a.grp"));
  // Compares only as many bytes as the copy holds, so it proves the copy is a prefix of the file
  // without fixing its length.
  EXPECT_EQ(std::string((const char *)grp[0].headerCopy.data(), grp[0].headerCopy.size()),
            file.substr(0, grp[0].headerCopy.size()));
  EXPECT_EQ(grpDest.size(), 2u);
  EXPECT_STREQ(grpDest[1].str(), "/dest/res/b.grp");
  EXPECT_STREQ(dxpDest[0].str(), "/dest/tex/a.dxp.bin");
  EXPECT_EQ(count("NEW: loaded 2 grp(s) and 2 dxp(s) from " + dir.file("resPacks.blk") + "; skipped 0 grp and 0 dxp"),
            1);

  // From the header copies: the same descriptions; the names lose "cache.bin".
  ASSERT_TRUE(load(true));
  // Equal text here also proves that totals and item sizes describe the full pack, though only its
  // header copy was read.
  EXPECT_EQ(describe(), record);

  // The first entry of a name wins.
  grp[0].buildResMap();
  // unit/tank stands at 0 and 3, and the lookup must give 0. Of the four resources one is nameless
  // and one a repeat, which leaves the two map entries checked below.
  EXPECT_EQ(grp[0].findInMap("unit/tank"), 0);
  EXPECT_EQ(grp[0].findInMap("unit/plane"), 2);
  EXPECT_EQ(grp[0].findInMap("unit/ship"), -1);
  EXPECT_EQ(grp[0].resMap.size(), 2u);
}

struct Skipper final : IGameResPatchProgressBar
{
  int polls = 0, cancelAt = -1;
  void setStage(int) override {}
  void setPromilleDone(int) override {}
  // The count is raised before it is compared, so cancelAt = 3 cancels on the third poll and the
  // default -1 never matches. Only that single poll returns true; a later one would say "go on"
  // again.
  bool isCancelled() override { return ++polls == cancelAt; }
  bool ignoreResFile(const char *path) override { return strstr(path, "b.grp") != nullptr; }
};

TEST_F(GameResPacks, ProgressSkipsAndCancels)
{
  generate(PACKS);
  Skipper skip;
  ASSERT_TRUE(load(false, &skip));
  EXPECT_EQ(grp.size(), 1u);
  // One poll for each of the four packs, the skipped one included.
  EXPECT_EQ(skip.polls, 4);
  EXPECT_EQ(count("skipped " + dir.file("res/b.grp")), 1);
  EXPECT_EQ(count("skipped 1 grp and 0 dxp"), 1);
  Skipper cancel;
  // Two packs get past their poll and the third is stopped; the load as a whole must then report
  // failure.
  cancel.cancelAt = 3;
  EXPECT_FALSE(load(false, &cancel));
  EXPECT_FALSE(
      load_packs(dir.file("missing.blk").c_str(), nullptr, nullptr, grp, dxp, nullptr, nullptr, false, nullptr, true));
  EXPECT_EQ(count("cannot load res pack list: " + dir.file("missing.blk")), 1);
}

TEST_F(GameResPacks, BrokenPacksGiveTheirCodes)
{
  const std::string grp3 = R"("kind": "grp", "digit": 3, "file": "res/x.grp", "resources": [["a", 10], ["b", 20]])";
  const std::string grp2 = R"("kind": "grp", "digit": 2, "file": "res/x.grp", "resources": [["a", 10], ["b", 20]])";
  const std::string dxp3 =
      R"("kind": "dxp", "version": 3, "file": "tex/x.dxp", "textures": [["a", 1, 2, 2, 10], ["b", 1, 2, 2, 5]])";
  const std::string dxp2 =
      R"("kind": "dxp", "version": 2, "file": "tex/x.dxp", "textures": [["a", 1, 2, 2, 10], ["b", 1, 2, 2, 5]])";
  struct Case
  {
    // pack is a valid pack description without its braces, and set is a JSON object of header
    // fields to overwrite in it, so each case breaks one thing.
    std::string pack, set;
    std::string log; // the line the loader must write, or "" for a silent drop
    // True where only one item is bad: the pack stays loaded and that item is emptied. False where
    // the whole pack is dropped.
    bool kept;
  } cases[] = {
      {grp3, R"({"names_ofs": 4000})", "(235)", false},
      {grp3, R"({"names_count": 100000000})", "(235)", false},
      {grp3, R"({"name_ofs0": -1})", "(238)", false},
      {grp3, R"({"name_ofs1": 3})", "(238)", false},
      {grp3, R"({"entries_count": 1073741824})", "(241)", false},
      {grp3, R"({"entry_name_index1": 2})", "(244)", false},
      {grp3, R"({"entry_name_index0": -2})", "(244)", false},
      {grp3, R"({"data_ofs": 5000})", "(248)", false},
      {grp2, R"({"data_count": 4})", "(249)", false},
      {grp3, R"({"data_name_index0": 7})", "(254)", false},
      {grp3, R"({"ref_ofs1": 0})", "(257)", false},
      {grp3, R"({"ref_ofs0": 100000})", "(257)", false},
      {grp3, R"({"res_ofs0": 20})", "corrupted res 0 <a>  ofs=20 sz=", true},
      {grp3, R"({"rest": 5})", "", false},
      {R"("kind": "grp", "digit": 4, "file": "res/x.grp", "resources": [["a", 1]])", "{}", "", false},
      {dxp3, R"({"names_count": 9999})", "(385)", false},
      {dxp3, R"({"name_ofs1": -5})", "(388)", false},
      {dxp3, R"({"name_ofs0": 100000})", "(388)", false},
      {dxp3, R"({"headers_ofs": 100000})", "(392)", false},
      {dxp3, R"({"headers_count": 1})", "(393)", false},
      {dxp3, R"({"records_ofs": 100000})", "(395)", false},
      {dxp3, R"({"records_count": 1})", "(396)", false},
      {dxp2, R"({"records_count": 4})", "(398)", false},
      {dxp3, R"({"tex_ofs1": 4})", "corrupted tex 1 <b>  ofs=4 sz=5", true},
      {dxp3, R"({"version": 4})", "", false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.pack + " " + c.set);
    // Forgets the previous case's messages, so the counts below belong to this pack alone.
    lines.clear();
    generate("[{" + c.pack + ", \"set\": " + c.set + "}]");
    ASSERT_TRUE(load(false));
    // Each generated list names a single pack, so the two vectors together hold one or none.
    EXPECT_EQ(grp.size() + dxp.size(), c.kept ? 1u : 0u);
    int errors = count("file is corrupted: ");
    if (c.log.empty())
    {
      EXPECT_EQ(errors, 0);
    }
    else
    {
      EXPECT_EQ(count(c.log), 1) << testing::PrintToString(lines);
    }
    if (c.kept && !grp.empty())
    {
      // Resource a was given offset 20 and is reset to offset 0, size 0, while b keeps its 20
      // bytes. Indexes therefore stay valid after a bad item.
      EXPECT_EQ(grp[0].entries[0].offset, 0u);
      EXPECT_EQ(grp[0].sizes[0], 0u);
      EXPECT_EQ(grp[0].sizes[1], 20u);
    }
    if (c.kept && !dxp.empty())
    {
      EXPECT_EQ(dxp[0].records[1].size, 0u);
    }
  }
}

// A pack file's length past 2 GiB still checks against its header: equal is kept, one byte more is dropped.
TEST_F(GameResPacks, LengthsPast2GiBAreChecked)
{
  // 3 << 30 is 3221225472, above the signed 32-bit maximum of 2147483647. The cast comes before
  // the shift, which would otherwise overflow int.
  const int64_t length = int64_t(3) << 30; // a sparse file: nothing is written past the header
  for (int64_t extra : {0, 1})
  {
    SCOPED_TRACE(extra);
    // The "rest" field leaves out the first 16 bytes: 3221225456 + 16 gives the full length of
    // 3221225472.
    generate(R"([{"kind": "grp", "digit": 3, "file": "x.grp", "resources": [["a", 10]], "set": {"rest": )" +
             std::to_string(length - 16) + "}}]");
    // Stretches the file to the wanted length without writing data, so the test needs hardly any
    // disk space.
    ASSERT_EQ(truncate(dir.file("x.grp").c_str(), off_t(length + extra)), 0);
    ASSERT_TRUE(load(false));
    ASSERT_EQ(grp.size(), extra ? 0u : 1u);
    if (!extra)
    {
      EXPECT_EQ(grp[0].totalSize, length);
    }
  }
}

TEST_F(GameResPacks, HeaderCopyNamesLoseCacheBin)
{
  generate(
      R"([{"kind": "dxp", "version": 3, "file": "x.dxp.bin", "textures": [["t", 1, 2, 2, 100], ["u", 1, 2, 2, 3]]}])");
  ASSERT_TRUE(load(true));
  ASSERT_EQ(dxp.size(), 1u);
  // Only the added "cache.bin" is taken off; the pack's own ".bin" ending must survive.
  EXPECT_EQ(std::string(dxp[0].name.str()), dir.file("x.dxp.bin"));
  // The last texture is 3 bytes long and ends the full pack, so the total is its offset plus 3
  // even though only the header copy was loaded.
  EXPECT_EQ(dxp[0].totalSize, int64_t(dxp[0].records[1].offset) + 3);
  EXPECT_EQ(count("loaded 0 grp(s) and 1 dxp(s)"), 1);
}

TEST_F(GameResPacks, HostileNamesAreRefused)
{
  mkdir(dir.file("outside").c_str(), 0755);
  std::string base = dir.file("base");
  mkdir(base.c_str(), 0755);
  ASSERT_EQ(symlink(dir.file("outside").c_str(), (base + "/link").c_str()), 0);
  // The target is relative to the link, so base/up leads to the temporary folder and up/outside
  // reaches the sibling folder without any ".." in the name.
  ASSERT_EQ(symlink("..", (base + "/up").c_str()), 0);
  // Every bad entry below really writes outside/x.grp and only its list_name is hostile. A name
  // that got through, such as link/x.grp, would find a valid pack there and show up in grp.
  const std::string good = R"("resources": [["a", 10]])";
  std::string longName(600, 'n');
  std::string packs = "[";
  // The quoted names reach outside only once the file layer has taken their quotes away.
  for (const std::string &name : {std::string("../x.grp"), std::string("/etc/x.grp"), std::string("a/../../x.grp"),
                                  std::string("link/x.grp"), longName, std::string(R"(\"..\"/outside/x.grp)"),
                                  std::string(R"(\"up/outside/x.grp\")"), std::string(R"(\"link\"/x.grp)")})
    packs += R"({"kind": "grp", "digit": 3, "file": "outside/x.grp", "list_name": ")" + name + "\", " + good + "},";
  packs += R"({"kind": "grp", "digit": 3, "file": "base/ok.grp", "list_name": "ok.grp", )" + good + "}]";
  generate(packs, R"(, "list": "base/resPacks.blk")");
  ASSERT_TRUE(load_packs((base + "/resPacks.blk").c_str(), nullptr, nullptr, grp, dxp, nullptr, nullptr, false, nullptr,
                         false));
  ASSERT_EQ(grp.size(), 1u);
  EXPECT_EQ(std::string(grp[0].name.str()), base + "/ok.grp");
  // One refusal for each of the eight bad names. The load itself still succeeds and keeps ok.grp.
  EXPECT_EQ(count("refusing res pack name"), 8) << testing::PrintToString(lines);

  char path[RES_PACK_PATH_BUF];
  EXPECT_FALSE(safe_pack_path(base.c_str(), "a\\b.grp", "", path));
  EXPECT_FALSE(safe_pack_path(base.c_str(), "", "", path));
  EXPECT_FALSE(safe_pack_path(base.c_str(), std::string(500, 'n').c_str(), "cache.bin", path));
  // Only a component that is exactly ".." climbs. "..x" is an ordinary folder name, and the folder
  // need not exist for the check to pass.
  EXPECT_TRUE(safe_pack_path(base.c_str(), "sub/..x/y.grp", "cache.bin", path));
  EXPECT_EQ(std::string(path), base + "/sub/..x/y.grpcache.bin");
  // The path handed back is the one the file layer opens: simplified, and checked as such.
  EXPECT_TRUE(safe_pack_path((base + "//").c_str(), R"("sub"/./y.grp)", "", path));
  EXPECT_EQ(std::string(path), base + "/sub/y.grp");
  EXPECT_FALSE(safe_pack_path(base.c_str(), R"(".."/outside/x.grp)", "", path));
  // Once the quotes are gone this reads up/outside/x.grp, which leaves base through the symlink.
  EXPECT_FALSE(safe_pack_path(base.c_str(), R"(up"/"outside/x.grp)", "", path));
}
} // namespace
