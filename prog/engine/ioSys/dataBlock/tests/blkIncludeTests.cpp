// BLK include statements: name resolution and its confinement, reading files in place, the reported file and
// line, refusals of untrusted text, cycles and depth, and binary include files.
#include "blkStreamUtil.h"
#include "blkTextUtil.h"

#include <osApiWrappers/kor_basePath.h>
#include <osApiWrappers/kor_namedMounts.h>
#include <osApiWrappers/kor_vromfs.h>

#include <filesystem>
#include <fstream>

#include <stdlib.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// Keeps the include switches, the resolver and the working folder of a test.
struct IncludeState
{
  // Saved when the object is built and put back by the destructor, which also runs when a failed
  // ASSERT leaves the test early.
  bool asParams = DataBlock::parseIncludesAsParams, outside = DataBlock::allowIncludesOutsideRoot;
  fs::path cwd = fs::current_path();
  ~IncludeState()
  {
    DataBlock::parseIncludesAsParams = asParams;
    DataBlock::allowIncludesOutsideRoot = outside;
    // The resolver is cleared and not restored, so a test always ends with none installed.
    DataBlock::setIncludeResolver(nullptr);
    fs::current_path(cwd);
  }
};

struct Notify : DataBlock::IFileNotify
{
  // Names in the order the files were loaded; an empty list proves that an include was refused
  // before its file was read.
  std::vector<std::string> names;
  void onFileLoaded(const char *name) override { names.push_back(name); }
};

// Parses text as the file fileName, with its reports and log caught.
struct Parse
{
  Sinks sinks;
  Reporter reporter;
  Notify notify;
  DataBlock blk;
  bool ok = false;

  // The guard lives only as long as the constructor, so the reporter collects what this one parse
  // says. The text is parsed from memory: fileName is used for messages and for resolving
  // includes, and no such file has to exist.
  Parse(const std::string &text, const std::string &fileName, uint32_t flags = 0)
  {
    DataBlock::InstallReporterRAII guard(&reporter);
    // Added to the flags already set, and before parsing, because the parser acts on them while it
    // reads.
    DataBlockInternals::storage(blk)->blkFlags |= flags;
    // The parser gets its own growable copy, since the text of an included file is inserted into
    // this buffer.
    kor::Vector<char> buf;
    buf.assign(text.begin(), text.end());
    buf.push_back('\n');
    buf.push_back('\0');
    buf.push_back('\0');
    DataBlockParser parser(buf, fileName.c_str(), false, &notify);
    ok = parser.parse(blk, true);
  }
  // The head of the only report: "BLK error '<file>',<line>: <message>".
  std::string error() const
  {
    // Any other number of reports gives a text that matches no expected error, so the comparison
    // fails and shows the count instead of indexing an empty list.
    if (reporter.messages.size() != 1) return "reports: " + std::to_string(reporter.messages.size());
    const std::string &t = reporter.messages[0].text;
    // Cuts the message before the quoted source line, so tests need to state only file, line and
    // reason.
    return t.substr(0, t.find(":\n\n"));
  }
};

// Builds the same form that Parse::error() returns, so the two can be compared directly.
std::string error_at(const std::string &file, int line, const std::string &msg)
{
  return "BLK error '" + file + "'," + std::to_string(line) + ": " + msg;
}

// Answers names beginning with "lib:" from a fixed folder and leaves the others to the default rule.
struct LibResolver : DataBlock::IIncludeFileResolver
{
  bool resolveIncludeFile(String &name) override
  {
    // Returning false with the name untouched hands it on to the default rule.
    if (strncmp(name.str(), "lib:", 4) != 0) return false;
    // Printed into a second string because the source of the copy lies inside name itself. The 4
    // skips "lib:", so "lib:../x.blk" becomes "/opt/lib/../x.blk".
    String full(tmpmem);
    full.printf(0, "/opt/lib/%s", name.str() + 4);
    name = full;
    return true;
  }
};

// The resolver a row needs: none, the root resolver with the folder "data", the root resolver with
// an empty folder (which acts as "./"), or LibResolver.
enum Resolver
{
  NO_RESOLVER,
  ROOT_DATA,
  ROOT_DEFAULT,
  LIB,
};

// One include name, the file that contains it, and the name to open under each setting of the
// switch.
struct NameCase
{
  Resolver resolver;
  const char *including;
  const char *written;
  const char *confined;   // the name to open, or null when refused
  const char *unconfined; // the same with allowIncludesOutsideRoot on
};

TEST(BlkIncludes, NamesResolveAndStayInsideTheirFolder)
{
  IncludeState keep;
  LibResolver lib;
  // The folder of the including file goes in front, up to and including its last '/', '\' or ':'.
  // A leading ":/" drops that folder. Names are not simplified, but their steps are counted:
  // "a/./../b.blk" goes one down and one up and is accepted, "a/../../x.blk" ends one above the
  // start and is refused. '#' means the root only while a root resolver is installed, and a name
  // answered by LibResolver is not confined, even with ".." in it.
  const NameCase cases[] = {
      {NO_RESOLVER, "cfg/main.blk", "sub.blk", "cfg/sub.blk", "cfg/sub.blk"},
      {NO_RESOLVER, "cfg\\main.blk", "sub.blk", "cfg\\sub.blk", "cfg\\sub.blk"},
      {NO_RESOLVER, "res:main.blk", "sub.blk", "res:sub.blk", "res:sub.blk"},
      {NO_RESOLVER, "main.blk", "sub.blk", "sub.blk", "sub.blk"},
      {NO_RESOLVER, "", "sub.blk", "sub.blk", "sub.blk"},
      {NO_RESOLVER, "cfg/main.blk", "a/./../b.blk", "cfg/a/./../b.blk", "cfg/a/./../b.blk"},
      {NO_RESOLVER, "cfg/main.blk", ":/top.blk", "top.blk", "top.blk"},
      {NO_RESOLVER, "cfg/main.blk", "", "", ""},
      {NO_RESOLVER, "cfg/main.blk", "../x.blk", nullptr, "cfg/../x.blk"},
      {NO_RESOLVER, "cfg/main.blk", "a/../../x.blk", nullptr, "cfg/a/../../x.blk"},
      {NO_RESOLVER, "cfg/main.blk", "a\\..\\..\\x.blk", nullptr, "cfg/a\\..\\..\\x.blk"},
      {NO_RESOLVER, "cfg/main.blk", ":/../x.blk", nullptr, "../x.blk"},
      {NO_RESOLVER, "cfg/main.blk", "/etc/x.blk", nullptr, "/etc/x.blk"},
      {NO_RESOLVER, "cfg/main.blk", "\\x.blk", nullptr, "\\x.blk"},
      {NO_RESOLVER, "cfg/main.blk", "%m/x.blk", nullptr, "%m/x.blk"},
      {NO_RESOLVER, "cfg/main.blk", "#a.blk", "cfg/#a.blk", "cfg/#a.blk"},
      {ROOT_DATA, "cfg/main.blk", "#a/b.blk", "data/a/b.blk", "data/a/b.blk"},
      {ROOT_DATA, "cfg/main.blk", "#../b.blk", nullptr, "data/../b.blk"},
      {ROOT_DATA, "cfg/main.blk", "#/b.blk", nullptr, "data//b.blk"},
      {ROOT_DATA, "cfg/main.blk", "%x.blk", nullptr, "%x.blk"},
      {ROOT_DATA, "cfg/main.blk", "sub.blk", "cfg/sub.blk", "cfg/sub.blk"},
      {ROOT_DATA, "cfg/main.blk", "../sub.blk", nullptr, "cfg/../sub.blk"},
      {ROOT_DEFAULT, "cfg/main.blk", "#a.blk", "./a.blk", "./a.blk"},
      {LIB, "cfg/main.blk", "lib:../x.blk", "/opt/lib/../x.blk", "/opt/lib/../x.blk"},
      {LIB, "cfg/main.blk", "x.blk", "cfg/x.blk", "cfg/x.blk"},
      {LIB, "cfg/main.blk", "../x.blk", nullptr, "cfg/../x.blk"},
      {LIB, "cfg/main.blk", "#x.blk", "cfg/#x.blk", "cfg/#x.blk"},
  };
  for (const NameCase &c : cases)
  {
    SCOPED_TRACE(std::string(c.including) + " includes " + c.written);
    // Set again for each row, because the resolver of the row before is still installed.
    if (c.resolver == NO_RESOLVER) DataBlock::setIncludeResolver(nullptr);
    if (c.resolver == ROOT_DATA) DataBlock::setRootIncludeResolver("data");
    if (c.resolver == ROOT_DEFAULT) DataBlock::setRootIncludeResolver("");
    if (c.resolver == LIB) DataBlock::setIncludeResolver(&lib);
    for (bool outside : {false, true})
    {
      DataBlock::allowIncludesOutsideRoot = outside;
      const char *want = outside ? c.unconfined : c.confined;
      // A fresh string for each pass, since the call rewrites the name it is given.
      String name(c.written, tmpmem);
      EXPECT_EQ(blk_resolve_include_name(name, c.including), want != nullptr);
      // A refused name stays as written, so it can still be shown to the user.
      EXPECT_STREQ(name.str(), want ? want : c.written);
    }
  }
}

TEST(BlkIncludes, ResolveIncludePathAsksTheCurrentResolverOnly)
{
  IncludeState keep;
  DataBlock::setIncludeResolver(nullptr);
  String path("#a.blk", tmpmem);
  EXPECT_FALSE(DataBlock::resolveIncludePath(path));
  EXPECT_STREQ(path.str(), "#a.blk");

  DataBlock::setRootIncludeResolver("data");
  // The root resolver answers '#' and '%' names and returns the '%' name unchanged. Plain and
  // empty names are not answered and stay as they were. Confinement is not applied here: the
  // include rule refuses '%' names while the switch is off, this call does not.
  const char *names[][2] = {{"#a.blk", "data/a.blk"}, {"%m/a.blk", "%m/a.blk"}, {"a.blk", nullptr}, {"", nullptr}};
  for (auto &n : names)
  {
    String p(n[0], tmpmem);
    EXPECT_EQ(DataBlock::resolveIncludePath(p), n[1] != nullptr) << n[0];
    EXPECT_STREQ(p.str(), n[1] ? n[1] : n[0]);
  }
}

TEST(BlkIncludes, IncludedStatementsGoIntoTheBlockOfTheStatement)
{
  IncludeState keep;
  TempDir tmp;
  // The length is given because the text contains a NUL: 3 bytes of byte-order mark, 7 for the
  // first line with its "\r\n", 8 for the second make 18. The mark is dropped and the NUL inside
  // the value reads as a space.
  tmp.write("cfg/sub.blk", std::string("\xEF\xBB\xBFx:i=1\r\ny:t=s\0t\n", 18));
  tmp.write("cfg/inc/deep.blk", "w:i=9");
  // The inner include is looked up from the folder of nested.blk, not from the block or the
  // working folder.
  tmp.write("cfg/nested.blk", "n{ include 'inc/deep.blk' }");
  const std::string main = tmp.file("cfg/main.blk");
  Parse p("a:i=1\nb{\n  include 'sub.blk'\n  c:i=3\n}\ninclude nested.blk\nd:i=4", main);
  ASSERT_TRUE(p.ok) << p.error();
  // x and y land in b ahead of c, at the place of the statement. The writer puts parameters before
  // blocks, which is why d comes before b.
  EXPECT_EQ(write_text(p.blk), "a:i=1\nd:i=4\nb{\nx:i=1\ny:t=\"s t\"\nc:i=3\n}\nn{w:i=9;}\n");
  // A file is told when it is read, so nested.blk comes before the deep.blk it includes.
  const std::vector<std::string> told = {tmp.file("cfg/sub.blk"), tmp.file("cfg/nested.blk"),
                                         tmp.file("cfg/inc/deep.blk")};
  EXPECT_EQ(p.notify.names, told);
}

TEST(BlkIncludes, ErrorsNameTheFileAndLineTheyAreIn)
{
  IncludeState keep;
  TempDir tmp;
  const std::string sub = tmp.write("sub.blk", "x:i=1\n\nbad bad\n");
  tmp.write("ok.blk", "x:i=1\ny:i=2\n");
  tmp.write("ok2.blk", "n{ include 'ok.blk' }\n\n");
  const std::string main = tmp.file("main.blk");
  struct Case
  {
    const char *text;
    std::string error;
  } cases[] = {
      {"a:i=1\n\ninclude 'sub.blk'\nb:i=2", error_at(sub, 3, "syntax error")},
      {"a:i=1\ninclude 'ok.blk'\nz:int=1", error_at(main, 3, "unknown type")},
      {"a:i=1\ninclude 'ok.blk' z:int=1", error_at(main, 2, "unknown type")},
      {"\ninclude 'ok2.blk'\n\n\nz:int=1", error_at(main, 5, "unknown type")},
      {"a:i=1\n\n  include \"missing.blk\"",
       error_at(main, 3, "can't open include file '" + tmp.file("missing.blk") + "'")},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text);
    Parse p(c.text, main);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error(), c.error);
  }
}

TEST(BlkIncludes, RootResolverMountsAndTheWorkingFolder)
{
  IncludeState keep;
  TempDir tmp;
  tmp.write("data/a/b.blk", "fromRoot:i=1");
  tmp.write("top.blk", "fromTop:i=2");
  tmp.write("mnt/m.blk", "fromMount:i=3");
  const std::string main = tmp.file("cfg/main.blk");
  // Set to the full path, so '#a/b.blk' does not depend on the working folder.
  DataBlock::setRootIncludeResolver(tmp.file("data").c_str());
  // Relative names open from the working folder through the empty base path.
  fs::current_path(tmp.path());
  ASSERT_TRUE(kd_add_base_path(""));
  kd_set_named_mount_path("blktest", tmp.file("mnt").c_str());

  // ":/top.blk" resolves to plain "top.blk" and is found through the working folder, not in the
  // cfg folder of the including file.
  Parse p("include '#a/b.blk'\ninclude ':/top.blk'", main);
  ASSERT_TRUE(p.ok) << p.error();
  EXPECT_EQ(write_text(p.blk), "fromRoot:i=1\nfromTop:i=2\n");

  // The mount exists, so the refusal comes from the name alone. With the switch on, the same
  // statement reads the file.
  Parse refused("include '%blktest/m.blk'", main);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error(), error_at(main, 1, "include outside the root refused '%blktest/m.blk'"));
  DataBlock::allowIncludesOutsideRoot = true;
  Parse mounted("include '%blktest/m.blk'", main);
  EXPECT_TRUE(mounted.ok) << mounted.error();
  EXPECT_EQ(write_text(mounted.blk), "fromMount:i=3;");
  // IncludeState covers neither mounts nor base paths, so both are removed by hand.
  kd_set_named_mount_path("blktest", nullptr);
  kd_remove_base_path("");
}

TEST(BlkIncludes, NamesOutsideTheFolderNeedTheSwitch)
{
  IncludeState keep;
  TempDir tmp;
  const std::string outside = tmp.write("outside.blk", "out:i=1");
  tmp.write("cfg/sub/in.blk", "in:i=2");
  const std::string main = tmp.file("cfg/main.blk");
  // Three ways out of cfg: straight up, one down and two up, and an absolute path.
  const std::string names[] = {"../outside.blk", "sub/../../outside.blk", outside};
  for (const std::string &name : names)
  {
    SCOPED_TRACE(name);
    DataBlock::allowIncludesOutsideRoot = false;
    Parse refused("include '" + name + "'", main);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), error_at(main, 1, "include outside the root refused '" + name + "'"));
    // No notification, so the name was refused before the file was read.
    EXPECT_TRUE(refused.notify.names.empty());
    DataBlock::allowIncludesOutsideRoot = true;
    Parse allowed("include '" + name + "'", main);
    EXPECT_TRUE(allowed.ok) << allowed.error();
    EXPECT_EQ(write_text(allowed.blk), "out:i=1;");
  }
  DataBlock::allowIncludesOutsideRoot = false;
  // One down, one up and one down again never rises above cfg, so this passes with the switch off.
  Parse inside("include 'sub/../sub/in.blk'", main);
  EXPECT_TRUE(inside.ok) << inside.error();
}

TEST(BlkIncludes, UntrustedTextRefusesEveryInclude)
{
  IncludeState keep;
  TempDir tmp;
  tmp.write("sub.blk", "x:i=1");
  const std::string main = tmp.file("main.blk");
  // The refusal holds at the top, inside a block, in an override block and even in a skipped block
  // whose content would not be kept.
  const char *texts[] = {"include 'sub.blk'", "a{ include 'sub.blk' }", "b{} '@override:b'{ include 'sub.blk' }",
                         "'@skipped'{ include 'sub.blk' }"};
  for (const char *text : texts)
  {
    SCOPED_TRACE(text);
    Parse p(text, main, DataBlockShared::NO_INCLUDES);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error(), error_at(main, 1, "include refused in untrusted text 'sub.blk'"));
    EXPECT_TRUE(p.notify.names.empty());
  }
  // Kept as a parameter nothing is read, so the statement stays.
  DataBlock::parseIncludesAsParams = true;
  Parse kept("include 'sub.blk'", main, DataBlockShared::NO_INCLUDES);
  EXPECT_TRUE(kept.ok);
  // Kept includes are stored as string parameters named "@include".
  EXPECT_STREQ(kept.blk.getStr("@include"), "sub.blk");
  EXPECT_TRUE(kept.notify.names.empty());
}

TEST(BlkIncludes, CyclesAndDepthFailCleanly)
{
  IncludeState keep;
  TempDir tmp;
  // Includes itself under the same name each time, so the comparison with the names already open
  // finds the cycle.
  const std::string self = tmp.write("self.blk", "include 'self.blk'");
  const std::string a = tmp.write("a.blk", "x:i=1\ninclude 'b.blk'");
  const std::string b = tmp.write("b.blk", "\ninclude 'a.blk'");
  // A cycle through ever longer names is caught by the depth.
  const std::string dot = tmp.write("dot.blk", "include './dot.blk'");

  // The text in memory carries the name of self.blk and counts as open, so its first statement
  // already closes the cycle.
  Parse selfInclude("include 'self.blk'", self);
  EXPECT_FALSE(selfInclude.ok);
  EXPECT_EQ(selfInclude.error(), error_at(self, 1, "recursive include of '" + self + "'"));

  Parse cycle("include 'a.blk'", tmp.file("main.blk"));
  EXPECT_FALSE(cycle.ok);
  EXPECT_EQ(cycle.error(), error_at(b, 2, "recursive include of '" + a + "'"));

  Parse dots("include 'dot.blk'", tmp.file("main.blk"));
  EXPECT_FALSE(dots.ok);
  // Each level adds another "./" to the folder, so no name repeats and only the depth limit ends
  // the chain.
  EXPECT_NE(dots.error().find("includes nested too deep at '" + tmp.path() + "/./"), std::string::npos) << dots.error();
  EXPECT_EQ(dots.notify.names.size(), BLK_MAX_INCLUDE_DEPTH);

  // 32 files open at once are read; a 33rd is refused.
  for (uint32_t i = 1; i <= BLK_MAX_INCLUDE_DEPTH + 1; i++)
    tmp.write("d" + std::to_string(i) + ".blk",
              i == BLK_MAX_INCLUDE_DEPTH ? "end:i=1" : "include 'd" + std::to_string(i + 1) + ".blk'");
  // The main text is not counted: d1 to d32 make the 32 open files, and d32 ends the chain with a
  // parameter.
  Parse deepest("include 'd1.blk'", tmp.file("main.blk"));
  EXPECT_TRUE(deepest.ok) << deepest.error();
  EXPECT_EQ(deepest.blk.getInt("end"), 1);
  // Now d32 goes on to d33. That file was written by the loop above, so the failure comes from the
  // depth and not from a missing file.
  tmp.write("d" + std::to_string(BLK_MAX_INCLUDE_DEPTH) + ".blk",
            "include 'd" + std::to_string(BLK_MAX_INCLUDE_DEPTH + 1) + ".blk'");
  Parse tooDeep("include 'd1.blk'", tmp.file("main.blk"));
  EXPECT_FALSE(tooDeep.ok);
  const std::string last = tmp.file("d" + std::to_string(BLK_MAX_INCLUDE_DEPTH + 1) + ".blk");
  EXPECT_EQ(tooDeep.error(), error_at(tmp.file("d" + std::to_string(BLK_MAX_INCLUDE_DEPTH) + ".blk"), 1,
                                      "includes nested too deep at '" + last + "'"));
}

TEST(BlkIncludes, CommentsQueuedBeforeAnIncludeSurviveTheInsertion)
{
  IncludeState keep;
  // Saved here because IncludeState does not keep this switch.
  bool comments = DataBlock::parseCommentsAsParams;
  DataBlock::parseCommentsAsParams = true;
  TempDir tmp;
  // Large enough that the text buffer moves when the file goes in.
  tmp.write("sub.blk", "x:i=1\n" + std::string(100000, ' ') + "\ny:i=2 // tail\n");
  Parse p("// before\ninclude /* inside */ 'sub.blk'\nz:i=3", tmp.file("main.blk"));
  // Put back before the first check that can leave the test.
  DataBlock::parseCommentsAsParams = comments;
  ASSERT_TRUE(p.ok) << p.error();
  // Two comments and x, y, z make five. The comment inside the include statement leaves no
  // parameter.
  ASSERT_EQ(p.blk.paramCount(), 5u);
  EXPECT_STREQ(p.blk.getParamName(0), "@\f\x01");
  EXPECT_STREQ(p.blk.getStr(0), " before");
  EXPECT_STREQ(p.blk.getParamName(1), "x");
  // The comment behind a value gets another name than the one on a line of its own.
  EXPECT_STREQ(p.blk.getParamName(3), "@\f\x11");
  EXPECT_STREQ(p.blk.getStr(3), " tail");
  EXPECT_STREQ(p.blk.getParamName(4), "z");
}

// A file that cannot be opened gives an empty string, so callers check for that.
std::string read_bytes(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(BlkIncludes, BinaryFilesReadAsTheirText)
{
  IncludeState keep;
  TempDir tmp;
  DataBlock src;
  // Several value types, quotes inside a string, nested blocks and a repeated empty block, so that
  // a loss on the way through text would show.
  ASSERT_TRUE(parse_text(src, "a:i=1\ns:t='x \"q\"'\nb{ p:p3=1,2,3\n c{ f:b=yes } }\nm:i64=5\nb{}"));
  MemorySaveCB packed(256);
  dblk::pack_to_stream(src, packed, 64);
  const std::string bbf = read_bytes(std::string(BLK_TEST_DATA) + "/../../fuzz/corpusLoad/bbf_sample");
  ASSERT_FALSE(bbf.empty());
  struct Case
  {
    const char *name;
    std::string bytes;
  } cases[] = {{"form1.blk", form1(src)}, {"form2.blk", take(packed)}, {"old.blk", bbf}};

  const std::string main = tmp.file("main.blk");
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string bin = tmp.write(c.name, c.bytes);
    // The reference: the same bytes loaded directly, then written as text and included in that
    // form.
    DataBlock direct;
    InPlaceMemLoadCB in(c.bytes.data(), int(c.bytes.size()));
    ASSERT_TRUE(direct.loadFromStream(in, bin.c_str()));
    // Only the names beginning with 'f' were made from src; old.blk holds a tree of its own.
    EXPECT_TRUE(c.name[0] != 'f' || direct == src);
    tmp.write("text.blk", write_text(direct, Style::Indented));

    Parse fromText("pre:i=0\nblk{ include 'text.blk' }\npost:i=9", main);
    ASSERT_TRUE(fromText.ok) << fromText.error();
    // Checked before the binary include, so the warning further down is known to come from that
    // one.
    EXPECT_TRUE(Sinks::warnings().empty());
    Parse fromBinary("pre:i=0\nblk{ include '" + std::string(c.name) + "' }\npost:i=9", main);
    ASSERT_TRUE(fromBinary.ok) << fromBinary.error();
    EXPECT_TRUE(fromBinary.blk == fromText.blk);
    EXPECT_EQ(Sinks::warnings(), std::vector<std::string>{"including binary file '" + bin + "', not fastest codepath"});
  }

  // A binary file that does not load fails the parse instead of reading as nothing.
  const std::string full = form1(src);
  const std::string cut = tmp.write("cut.blk", full.substr(0, full.size() / 2));
  Parse broken("include 'cut.blk'\nafter:i=1", main);
  EXPECT_FALSE(broken.ok);
  ASSERT_FALSE(broken.reporter.messages.empty());
  // Uses the last report and not error(), because the loader may report its own failure first.
  EXPECT_EQ(broken.reporter.last().substr(0, broken.reporter.last().find(":\n\n")),
            error_at(main, 1, "error loading include file '" + cut + "'"));
  // Neither a part of the broken file nor the parameter after the statement reaches the tree.
  EXPECT_EQ(broken.blk.paramCount(), 0u);
}

// A binary file inside a mounted image reads its names from the image's shared name map.
TEST(BlkIncludes, BinaryFileOfAMountedImageUsesItsSharedNames)
{
  IncludeState keep;
  DBNameMap shared;
  // Only these two names are shared. 'own' is left out, so the file mixes shared names with one
  // that is not.
  shared.addNameId("item");
  shared.addNameId("v");
  DataBlock src;
  ASSERT_TRUE(parse_text(src, "item{ v:i=1; own:t='x' }\nitem{ v:i=2 }"));
  TestImage img(shared, 81);
  MemorySaveCB dump(256);
  ASSERT_TRUE(src.saveBinDumpWithSharedNamemap(dump, &shared, false, nullptr));
  img.blk = take(dump);
  img.set();
  // Makes sure that the dump really has the form with shared names, or the test would prove
  // nothing.
  ASSERT_EQ(img.blk[0], 3);
  char mount[] = "blkimg/";
  add_vromfs(&img.fs, false, mount);
  DataBlock expected;
  ASSERT_TRUE(parse_text(expected, "pre:i=0\nin{ item{ v:i=1; own:t='x' }\nitem{ v:i=2 } }"));
  {
    // The parse ends with this scope, before the image is removed and the unused name maps are
    // discarded.
    Parse p("pre:i=0\nin{ include 'blkimg/a.blk' }", "main.blk");
    EXPECT_TRUE(p.ok) << p.error();
    EXPECT_TRUE(p.blk == expected) << write_text(p.blk);
  }
  remove_vromfs(&img.fs);
  EXPECT_EQ(dblk::discard_unused_shared_name_maps(), 0);
}

TEST(BlkIncludes, KeptAsParametersNothingIsOpened)
{
  IncludeState keep;
  DataBlock::parseIncludesAsParams = true;
  // The folder does not exist, so success shows that no file was needed.
  Parse p("a:i=1\ninclude 'sub.blk'\ninclude \"#x y.blk\"", "/nowhere/main.blk");
  ASSERT_TRUE(p.ok);
  // The writer turns the kept parameters back into include statements, in their original order.
  EXPECT_EQ(write_text(p.blk), "a:i=1\ninclude \"sub.blk\"\ninclude \"#x y.blk\"\n");
  EXPECT_TRUE(p.notify.names.empty());
}
} // namespace
