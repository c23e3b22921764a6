// The BLK loaders: dispatch on the first bytes, text from memory and streams, files, and the read-flag wrappers.
#include "blkStreamUtil.h"
#include "blkTextUtil.h"

#include <ioSys/kor_fileIo.h>
#include <osApiWrappers/kor_files.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{
// The default name is the one that the expected messages quote as 'n.blk'.
bool load_bytes(DataBlock &b, const std::string &bytes, const char *name = "n.blk")
{
  InPlaceMemLoadCB in(bytes.data(), int(bytes.size()));
  return b.loadFromStream(in, name);
}

// Gives the texts as one list, so a missing, extra or reordered message fails a single comparison.
std::vector<std::string> texts(const Reporter &r)
{
  std::vector<std::string> out;
  for (const Reporter::Message &m : r.messages) out.push_back(m.text);
  return out;
}

struct Notified : DataBlock::IFileNotify
{
  std::vector<std::string> names;
  void onFileLoaded(const char *fileName) override { names.push_back(fileName); }
};
} // namespace

TEST(BlkLoad, StreamFormsByFirstBytes)
{
  struct Case
  {
    const char *what;
    std::string bytes;
    // Also the expected isValid(), since a failed load leaves the tree invalid.
    bool ok;
    std::string tree;                  // BLK text of what loaded
    std::vector<std::string> messages; // what the reporter received
  };
  // Built with a length, because "\0" taken as a C string would be empty.
  const std::string nul("\0", 1);
  // Rows with NUL bytes state their length for the same reason. Some literals are split so that an
  // escape does not swallow the next character: "\0" followed by "1.1" would read as the octal
  // escape \01, and "\xBF" followed by "a" as a longer hex number. The last row shows that
  // parameters read before a text error stay in the tree although it is invalid.
  const std::vector<Case> cases = {
      {"empty stream", "", true, "", {}},
      {"short text", "a:i=1", true, "a:i=1\n", {}},
      {"text with a NUL", "a:i=1\nb:i=2\n" + nul + "c:i=3\n", true, "a:i=1\nb:i=2\n", {}},
      {"NUL in the first bytes", "a:i=1" + nul + "b:i=2\nc:i=3\n", true, "a:i=1\n", {}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a:i=1\nb:i=2\n",
       true,
       "a:i=1\nb:i=2\n",
       {}},
      {"byte-order mark alone", "\xEF\xBB\xBF", true, "", {}},
      {"obsolete binary",
       std::string("blk \0"
                   "1.1",
                   8) +
           "xxxx",
       false,
       "",
       {"obsolete binary BLK: format 1.1, 'n.blk'"}},
      {"obsolete text", std::string("\0\0SB????\0blk", 12), false, "", {"obsolete text BLK in stream, 'n.blk'"}},
      {"old binary of version 2",
       std::string("\0BBF\x02\0\0\0\0\0\0\0", 12),
       false,
       "",
       {"BLK wrong format: 2, expected 3, 'n.blk'"}},
      {"shared names outside an image",
       std::string("\x03\0\x01\0\0\0\0", 7),
       false,
       "",
       {"binary format with shared namemap (\\3, \\4, \\5) may be read from vromfs only, 'n.blk'"}},
      {"zero-size packed form", std::string("\x02\0\0\0", 4), false, "", {"BLK read error, 'n.blk'"}},
      {"truncated binary", std::string("\x01\x05", 2), false, "", {"BLK read error, 'n.blk'"}},
      {"bad text", "a:i=1\n}\n", false, "a:i=1\n", {"BLK error 'n.blk',2: unexpected '}' in top block:\n\n}\n"}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    Reporter r;
    DataBlock::InstallReporterRAII guard(&r);
    DataBlock b;
    EXPECT_EQ(load_bytes(b, c.bytes), c.ok);
    EXPECT_EQ(b.isValid(), c.ok);
    EXPECT_EQ(texts(r), c.messages);
    DataBlock expected;
    // The expected tree is parsed from text that is known to load, so the comparison is between
    // trees and not between spellings.
    ASSERT_TRUE(expected.loadText(c.tree.data(), int(c.tree.size())));
    EXPECT_TRUE(b == expected) << write_text(b);
  }
}

TEST(BlkLoad, BinaryOnlyRefusesTextSilently)
{
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  // Empty, shorter than the first bytes the loader looks at, and longer. The empty one matters
  // because an empty stream loads as an empty tree without the flag.
  for (const std::string &text : {std::string(), std::string("a:i=1"), std::string("a:i=1\nb:i=2\nc:i=3\n")})
  {
    DataBlock b;
    dblk::set_flag(b, dblk::READ_NO_TEXT);
    EXPECT_FALSE(load_bytes(b, text));
    EXPECT_FALSE(b.isValid());
    // The flag also stops text given directly, where no form has to be detected.
    EXPECT_FALSE(b.loadText(text.data(), int(text.size())));
  }
  DataBlock bin;
  dblk::set_flag(bin, dblk::READ_NO_TEXT);
  DataBlock src;
  src.addInt("a", 1);
  // The same flag lets a binary form through, so it refuses text and not loading as such.
  EXPECT_TRUE(load_bytes(bin, form1(src)));
  EXPECT_TRUE(bin == src);
  // Covers the refusals above as well: they show only in the return value and in isValid().
  EXPECT_TRUE(r.messages.empty());
}

TEST(BlkLoad, TextNamesThePatchAndTheByteOrderMark)
{
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  std::string long600(600, ' ');
  // Overwrites 6 of every 10 bytes, so the text keeps its 600 bytes and holds 60 statements
  // separated by spaces.
  for (size_t i = 0; i < 600; i += 10) long600.replace(i, 6, "a:i=1\n");
  DataBlock b;
  ASSERT_TRUE(b.loadText(long600.data(), int(long600.size())));
  // Text without a name is known by its own beginning. 600 bytes are cut to 508 and marked with
  // "...", while the five bytes further down are kept whole.
  EXPECT_EQ(b.resolveFilename(), "BLK\n" + long600.substr(0, 508) + "...");
  EXPECT_STREQ(b.resolveFilename(true), "unknown");
  ASSERT_TRUE(b.loadText("x:i=2", 5));
  EXPECT_STREQ(b.resolveFilename(), "BLK\nx:i=2");

  // A stream without a name keeps the first 512 bytes and adds no mark.
  ASSERT_TRUE(load_bytes(b, long600, nullptr));
  EXPECT_EQ(b.resolveFilename(), "BLK\n" + long600.substr(0, 512));

  ASSERT_TRUE(b.loadText("a:i=1", 5, "base.blk"));
  // The name ".patch" adds to the tree instead of replacing it and leaves its file name alone. An
  // empty patch changes nothing, so a from base.blk and b from the patch make two parameters.
  ASSERT_TRUE(b.loadText("b:i=2", 5, ".patch"));
  ASSERT_TRUE(b.loadText("", 0, ".patch"));
  EXPECT_EQ(b.paramCount(), 2u);
  EXPECT_EQ(b.getInt("b"), 2);
  EXPECT_STREQ(b.resolveFilename(), "base.blk");
  // An empty name is an ordinary load: the tree is replaced and only c is left.
  ASSERT_TRUE(b.loadText("c:i=3", 5, ""));
  EXPECT_EQ(b.paramCount(), 1u);
  EXPECT_STREQ(b.resolveFilename(), "unknown");

  for (const char *text : {"", "\xEF\xBB\xBF"})
  {
    b.loadText("}", 1); // invalid first, then the empty text makes it valid and empty
    EXPECT_FALSE(b.isValid());
    EXPECT_TRUE(b.loadText(text, int(strlen(text))));
    EXPECT_TRUE(b.isValid());
    EXPECT_EQ(b.paramCount() + b.blockCount(), 0u);
  }
  // Split so that the 'a' does not become part of the hex escape. The length is 3 bytes of mark
  // and 5 of text.
  ASSERT_TRUE(b.loadText("\xEF\xBB\xBF"
                         "a:t=x",
                         8));
  EXPECT_STREQ(b.getStr("a"), "x");
}

TEST(BlkLoad, FilesByNameWithTheBlkExtension)
{
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  TempDir tmp;
  tmp.write("cfg.blk", "a:i=1\n");
  tmp.write("empty.blk", "");
  tmp.write("noext", "b:i=2\n");
  Notified notify;
  DataBlock b;
  // No file is named "cfg", so "cfg.blk" is opened, and that is the name that the tree and the
  // notification get.
  ASSERT_TRUE(b.load(tmp.file("cfg").c_str(), &notify));
  EXPECT_EQ(b.getInt("a"), 1);
  EXPECT_EQ(b.resolveFilename(), tmp.file("cfg.blk"));
  // This file exists exactly as named, so no extension is added.
  ASSERT_TRUE(b.load(tmp.file("noext").c_str(), &notify));
  EXPECT_EQ(b.getInt("b"), 2);
  EXPECT_EQ(notify.names, (std::vector<std::string>{tmp.file("cfg.blk"), tmp.file("noext")}));

  // Makes the tree invalid first, so the empty file has to make it valid again.
  b.loadText("}", 1);
  ASSERT_TRUE(b.load(tmp.file("empty.blk").c_str()));
  EXPECT_TRUE(b.isValid());
  EXPECT_EQ(b.paramCount(), 0u);

  DataBlock byCtor(tmp.file("cfg.blk").c_str());
  EXPECT_EQ(byCtor.getInt("a"), 1);
}

TEST(BlkLoad, MissingFilesAreReportedByMode)
{
  Sinks sinks;
  TempDir tmp;
  const std::string missing = tmp.file("nothere");
  // Static because the hook below is a lambda without captures and can reach only static data.
  // That is also why it is cleared before use.
  static std::vector<std::string> hooked;
  hooked.clear();
  kor_on_file_not_found = [](const char *name) { hooked.push_back(name); };
  {
    Reporter r;
    DataBlock::InstallReporterRAII guard(&r);
    DataBlock b;
    EXPECT_FALSE(b.load(missing.c_str()));
    EXPECT_FALSE(b.isValid());
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].text, "BLK not found: '" + missing + "'");
    EXPECT_TRUE(r.messages[0].serious);
    // The warning lists both names that were tried, the hook gets only the name as asked for.
    EXPECT_EQ(sinks.warnings(),
              std::vector<std::string>{"BLK: failed to open file \"" + missing + "\" (" + missing + ".blk)"});
    EXPECT_EQ(hooked, std::vector<std::string>{missing});

    EXPECT_FALSE(b.load(tmp.file("x.blk").c_str())); // has an extension: no second name tried
    EXPECT_EQ(sinks.warnings().back(), "BLK: failed to open file \"" + tmp.file("x.blk") + "\" ()");
    EXPECT_FALSE(b.load(""));
    EXPECT_FALSE(b.load(nullptr));
    // Index 2 is the empty name, after the two missing files. The null name adds the fourth
    // message.
    EXPECT_EQ(r.messages[2].text, "invalid BLK filename: ''");
    EXPECT_EQ(r.messages.size(), 4u);
  }

  // Tolerant trees: no warning, no hook, and nothing at all without a reporter.
  sinks.logged.clear();
  hooked.clear();
  DataBlock robust;
  dblk::set_flag(robust, dblk::READ_TOLERANT);
  EXPECT_FALSE(robust.load(missing.c_str()));
  // Tolerance quiets the failure but does not hide it: the load returns false and the tree is
  // invalid.
  EXPECT_FALSE(robust.isValid());
  EXPECT_TRUE(sinks.logged.empty());
  EXPECT_TRUE(hooked.empty());
  EXPECT_TRUE(sinks.fatals.empty());

  // Without a reporter the default switches make a missing file fatal; without them it is logged.
  DataBlock plain;
  // The fatal message ends up in sinks, so the test goes on after it.
  EXPECT_FALSE(plain.load(missing.c_str()));
  EXPECT_EQ(sinks.fatals, std::vector<std::string>{"BLK not found: '" + missing + "'"});
  DataBlock::fatalOnMissingFile = false;
  EXPECT_FALSE(plain.load(missing.c_str()));
  DataBlock::fatalOnMissingFile = true;
  // The first load of plain went to the fatal list, so the error log holds the second one only.
  EXPECT_EQ(sinks.errors(), std::vector<std::string>{"BLK not found: '" + missing + "'"});
  // Counted since the clear above: the tolerant load gave none, the first plain load one, and the
  // second none.
  EXPECT_EQ(hooked.size(), 1u); // the hook is called only while fatalOnMissingFile is on
  // The hook is global and would otherwise stay installed for later tests.
  kor_on_file_not_found = nullptr;
}

// A folder, or a name the system refuses, is not "not found": the message says what stopped the load.
TEST(BlkLoad, UnreadableNamesSayWhy)
{
  Sinks sinks;
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  TempDir tmp;
  const std::string folder = tmp.file("conf");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string loop = tmp.file("loop.blk");
  // A link that points to itself exists but cannot be followed, so opening it fails with ELOOP and
  // not with "no such file".
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  // strerror supplies the reason in the expected text, so the test does not depend on how the
  // system words it.
  struct Case
  {
    std::string name, message;
  } cases[] = {
      {folder, "BLK is a folder, not a file: '" + folder + "'"},
      {loop, std::string("BLK cannot be read (") + strerror(ELOOP) + "): '" + loop + "'"},
  };
  for (const Case &c : cases)
  {
    // The reporter is shared by the cases, so the message of the case before is removed.
    r.messages.clear();
    DataBlock b;
    EXPECT_FALSE(b.load(c.name.c_str())) << c.name;
    EXPECT_FALSE(b.isValid());
    EXPECT_EQ(r.last(), c.message);
  }
}

// Text ends at its first NUL byte: the loader stops reading there instead of taking in all the stream claims.
TEST(BlkLoad, TextStopsReadingAtTheFirstNul)
{
  // A memory stream that adds up the bytes it really hands out. Failed reads return a negative
  // number and are not added.
  struct Counting : InPlaceMemLoadCB
  {
    using InPlaceMemLoadCB::InPlaceMemLoadCB;
    int64_t taken = 0;
    int tryRead(void *ptr, int size) override
    {
      int n = InPlaceMemLoadCB::tryRead(ptr, size);
      taken += n > 0 ? n : 0;
      return n;
    }
  };
  std::string bytes = "a:i=1\nb:t='x'\n";
  // Fills up to 64 MiB with NUL bytes after 14 bytes of text. The statement behind them must not
  // be seen.
  bytes.resize(size_t(64) << 20, '\0');
  bytes += "c:i=3\n";
  Counting in(bytes.data(), int(bytes.size()));
  DataBlock b;
  ASSERT_TRUE(b.loadFromStream(in, "big.blk", nullptr, unsigned(bytes.size())));
  // a and b only: c lies behind the NUL bytes.
  EXPECT_EQ(b.paramCount(), 2u);
  // The stream claims more than 64 MiB, but at most 64 KiB may be taken before the NUL is noticed.
  EXPECT_LE(in.taken, 65536);
}

TEST(BlkLoad, ReadFlagsSetAndRestoreTreeBits)
{
  using namespace dblk;
  DataBlock b;
  // With READ_KEEP_FLAGS the other flags hold for this call only, so the tree is back to none
  // afterwards. The next call leaves it out, and its flags stay on the tree.
  EXPECT_TRUE(load_text(b, kor::Span<const char>("a:i=1", 5), READ_TOLERANT | READ_KEEP_FLAGS));
  EXPECT_EQ(get_flags(b), ReadFlags());
  EXPECT_TRUE(load_text(b, kor::Span<const char>("a:i=1", 5), READ_TOLERANT | READ_UNTRUSTED));
  EXPECT_EQ(get_flags(b), READ_TOLERANT | READ_UNTRUSTED);
  // The tolerant flag is more than a load flag: it also sets the bit that quiets messages about
  // reading parameters.
  EXPECT_TRUE(DataBlockInternals::storage(b)->blkFlags & DataBlockShared::ROBUST_OPS);
  clr_flag(b, READ_TOLERANT | READ_UNTRUSTED);
  EXPECT_EQ(get_flags(b), ReadFlags());

  // Flags of the call are undone by READ_KEEP_FLAGS also when a binary load replaced the storage.
  set_flag(b, READ_UNTRUSTED);
  DataBlock src;
  src.addInt("a", 1);
  std::string bin = form1(src);
  InPlaceMemLoadCB in(bin.data(), int(bin.size()));
  EXPECT_TRUE(load_from_stream(b, in, READ_NO_TEXT | READ_TOLERANT | READ_KEEP_FLAGS));
  // Only the flag set before the call is left: the two given with the call are gone and
  // READ_UNTRUSTED has survived the new storage.
  EXPECT_EQ(get_flags(b), ReadFlags(READ_UNTRUSTED));
  EXPECT_TRUE(b == src);
  // The load is refused, but its flag stays on the tree next to READ_UNTRUSTED, because
  // READ_KEEP_FLAGS was not given.
  EXPECT_FALSE(load_text(b, kor::Span<const char>("a:i=1", 5), READ_NO_TEXT));
  EXPECT_EQ(get_flags(b), READ_NO_TEXT | READ_UNTRUSTED);
  clr_flag(b, READ_NO_TEXT | READ_UNTRUSTED);

  // Unquoted strings only for the call.
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  // The flag must not leak into the global switch: the check below finds it off, and the same text
  // without the flag then fails.
  EXPECT_TRUE(load_text(b, kor::Span<const char>("s=word", 6), READ_UNQUOTED_STRINGS));
  EXPECT_STREQ(b.getStr("s"), "word");
  EXPECT_FALSE(DataBlock::allowSimpleString);
  EXPECT_FALSE(load_text(b, kor::Span<const char>("s=word", 6), ReadFlags()));

  TempDir tmp;
  tmp.write("t.blk", "x:i=4\n");
  // Loading by name through the wrapper also adds the extension: "t" opens "t.blk".
  EXPECT_TRUE(dblk::load(b, tmp.file("t").c_str(), READ_TOLERANT));
  EXPECT_EQ(b.getInt("x"), 4);
  EXPECT_EQ(get_flags(b), ReadFlags(READ_TOLERANT));
}

namespace
{
// Fills a tree with a string, a vector, a number beyond 32 bits (1 << 40 is 1099511627776) and 12
// blocks of the same name. Their labels alternate between two texts, so names and strings repeat
// and the tables that share them are put to use.
void fill(DataBlock &b)
{
  b.addStr("greeting", "hello, world");
  b.addPoint3("pos", Point3(1, 2, 3));
  b.addInt64("big", int64_t(1) << 40);
  for (int i = 0; i < 12; i++)
  {
    DataBlock *item = b.addNewBlock("item");
    item->addInt("value", i * 7);
    item->addStr("label", i % 2 ? "odd" : "even");
  }
}

std::string packed(const DataBlock &b)
{
  MemorySaveCB out(256);
  dblk::pack_to_stream(b, out, 1024);
  return take(out);
}

// Gives the word as it lies in memory. For the packed form it is the frame size shifted left by 8,
// plus 2: a frame of 300 bytes gives 0x00012C02, which a little-endian machine stores as 02 2C 01
// 00.
std::string header(uint32_t word)
{
  return std::string(reinterpret_cast<const char *>(&word), 4);
}

// python3's zlib form of each text, from one run.
std::vector<std::string> python_zlib(const std::vector<std::string> &texts)
{
  TempDir dir;
  std::string args;
  // Each text goes to a numbered file and all go to a single run, since starting the interpreter
  // is the slow part.
  for (size_t i = 0; i < texts.size(); i++) args += " " + shell_quote(dir.write("in." + std::to_string(i), texts[i]));
  run_tool(std::string(SYSTEM_PYTHON) +
               " -c 'import sys, zlib\nfor p in sys.argv[1:]: open(p + \".z\", \"wb\").write(zlib.compress(open(p, "
               "\"rb\").read()))'" +
               args,
           "");
  std::vector<std::string> out;
  // Read back by number, so the results have the order of the inputs.
  for (size_t i = 0; i < texts.size(); i++) out.push_back(read_file(dir.file("in." + std::to_string(i) + ".z")));
  return out;
}

// The zlib wrapper around the zlib form z of plain; sizes may be given to lie.
std::string bbz_of(const std::string &plain, const std::string &z, int64_t unpacked = -1)
{
  // The unpacked size comes first, then the packed one. A negative argument means the true size,
  // and only the unpacked size can be made to lie.
  uint32_t sizes[2] = {uint32_t(unpacked < 0 ? plain.size() : size_t(unpacked)), uint32_t(z.size())};
  return std::string("\0BBz", 4) + std::string(reinterpret_cast<const char *>(sizes), 8) + z;
}

// Starts python on every call; a test that needs several forms calls python_zlib once with all of
// them.
std::string bbz(const std::string &bytes)
{
  return bbz_of(bytes, python_zlib({bytes})[0]);
}

// Every prefix fails; every single-byte change fails or gives a valid tree; nothing ends the process.
void expect_damage_handled(const std::string &good)
{
  Sinks sinks;
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  // Starts at 1, because a stream of no bytes is a valid empty text.
  for (size_t len = 1; len < good.size(); len++)
  {
    DataBlock b;
    bool ok = load_bytes(b, good.substr(0, len));
    // Whatever the outcome, the return value and the state of the tree have to agree.
    EXPECT_EQ(ok, b.isValid());
    if (len >= 12 || good[0] != 0)
    {
      EXPECT_FALSE(ok) << "prefix " << len; // shorter ones of the NUL-led forms are text
    }
  }
  // For each byte the lowest bit, the highest bit and then all bits are flipped, so small, large
  // and complete changes of a length or count are all tried.
  for (size_t i = 0; i < good.size(); i++)
    for (uint8_t mask : {0x01, 0x80, 0xFF})
    {
      std::string bad = good;
      bad[i] = char(bad[i] ^ mask);
      DataBlock b;
      bool ok = load_bytes(b, bad);
      EXPECT_EQ(ok, b.isValid());
      if (ok) form1(b); // what loaded can be read whole
    }
  // Ordinary reports go to the reporter, so anything in these two lists means that damaged input
  // took a path that would stop the program.
  EXPECT_TRUE(sinks.fatals.empty());
  EXPECT_TRUE(sinks.asserts.empty());
}
} // namespace

TEST(BlkLoad, PackedFormAgainstTheZstdCommand)
{
  DataBlock src;
  fill(src);
  TempDir tmp;
  ASSERT_TRUE(dblk::pack_to_binary_file(src, tmp.file("p.blk").c_str(), 1024));
  std::string file = read_file(tmp.file("p.blk"));
  EXPECT_EQ(file[0], 2);
  // Behind the 4 header bytes lies a plain zstd frame, and its content is exactly form 1.
  EXPECT_EQ(run_zstd("-d", file.substr(4)), form1(src));
  DataBlock back;
  ASSERT_TRUE(back.load(tmp.file("p.blk").c_str()));
  EXPECT_TRUE(back == src);
  EXPECT_EQ(back.resolveFilename(), tmp.file("p.blk"));

  // The opposite direction: a frame made by the command line tool, with a header built here, has
  // to load as well.
  std::string frame = run_zstd("-18", form1(src));
  DataBlock fromTool;
  ASSERT_TRUE(load_bytes(fromTool, header(uint32_t(frame.size()) << 8 | 2) + frame));
  EXPECT_TRUE(fromTool == src);

  // A frame that does not hold form 1 fails instead of reading on.
  std::string other = run_zstd("-3", "\x03rest");
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  DataBlock bad;
  EXPECT_FALSE(load_bytes(bad, header(uint32_t(other.size()) << 8 | 2) + other));
  EXPECT_EQ(texts(r), std::vector<std::string>{"BLK read error, 'n.blk'"});
}

// The bytes of a small file wait in the C library's buffer until the close, which is where a full disk shows.
TEST(BlkLoad, FileSaversReportAFullDisk)
{
  DataBlock src;
  ASSERT_TRUE(src.loadText("a:i=1\nb{ c:t='x' }", 18));
  EXPECT_FALSE(dblk::save_to_binary_file(src, "/dev/full"));
  EXPECT_FALSE(dblk::pack_to_binary_file(src, "/dev/full", 1024));
  EXPECT_FALSE(dblk::save_to_text_file(src, "/dev/full"));
  EXPECT_FALSE(dblk::save_to_text_file_compact(src, "/dev/full"));
}

TEST(BlkLoad, SaveLoadSaveGivesTheSameBytes)
{
  DataBlock src;
  fill(src);
  for (bool pack : {false, true})
  {
    // Equal bytes say more than equal trees: the tables of names and strings have to come back in
    // the same order too.
    std::string first = pack ? packed(src) : form1(src);
    DataBlock loaded;
    ASSERT_TRUE(load_bytes(loaded, first));
    EXPECT_EQ(pack ? packed(loaded) : form1(loaded), first);
  }
}

TEST(BlkLoad, ZlibWrapperAroundTextAndBinary)
{
  // Has one item block where fill() makes twelve, so the two trees differ and cannot be mistaken
  // for each other in the loop.
  const std::string text = "greeting:t=\"hello, world\"\npos:p3=1,2,3\nbig:i64=1099511627776\n"
                           "item{ value:i=0; label:t=\"even\" }\n";
  DataBlock fromText;
  ASSERT_TRUE(fromText.loadText(text.data(), int(text.size())));
  DataBlock src;
  fill(src);
  // Index 0 is the packed text, index 1 the packed binary; the loop picks one by the result of the
  // comparison with &src.
  const std::vector<std::string> zs = python_zlib({text, form1(src)});
  for (const DataBlock *tree : {&fromText, &src})
  {
    std::string plain = tree == &src ? form1(src) : text;
    const std::string &z = zs[tree == &src];
    DataBlock b;
    ASSERT_TRUE(load_bytes(b, bbz_of(plain, z)));
    EXPECT_TRUE(b == *tree);
    EXPECT_STREQ(b.resolveFilename(), "n.blk");

    Reporter r;
    DataBlock::InstallReporterRAII guard(&r);
    // One byte too many, one too few, and a size close to 4 GiB that must fail without being
    // trusted.
    for (int64_t lie : {int64_t(plain.size()) + 1, int64_t(plain.size()) - 1, int64_t(0xFFFFFFF0)})
    {
      DataBlock bad;
      EXPECT_FALSE(load_bytes(bad, bbz_of(plain, z, lie))) << lie;
      EXPECT_FALSE(bad.isValid());
    }
    // One generic message for each of the three sizes, whichever way the size is wrong.
    EXPECT_EQ(texts(r), std::vector<std::string>(3, "BLK read error, 'n.blk'"));
  }
  // A packed size beyond the stream fails before reading.
  std::string cut = bbz_of(text, zs[0]);
  DataBlock b;
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  // The header still states the full packed size, one byte more than the stream has left.
  EXPECT_FALSE(load_bytes(b, cut.substr(0, cut.size() - 1)));
}

TEST(BlkLoad, DamagedBinaryFormsFailWithoutCrashing)
{
  DataBlock src;
  fill(src);
  // The three forms start with the bytes 1, 2 and 0. Only the last is led by a NUL, so only there
  // may prefixes below 12 bytes load as text.
  expect_damage_handled(form1(src));
  expect_damage_handled(packed(src));
  expect_damage_handled(bbz(form1(src)));
}

namespace
{
// Writes old-binary fixtures into a folder: a small writer of the form (djb2 slots, length prefixes, paddings, every
// value type) and files with bad headers and tables.
const char *const BBF_WRITER = R"PY(import struct
def djb2(b):
    h = 5381
    for c in b: h = (h * 33 + c) & 0xFFFFFFFF
    return h
def prefix(n):
    if n < 0x80: return bytes([n])
    if n < 0x4000: return bytes([0x80 | n >> 8, n & 0xFF])
    return bytes([0xC0 | n >> 16, (n >> 8) & 0xFF, n & 0xFF])
def pad(data): return data + b'\0' * (-len(data) % 4)
TYPES = dict(t=1, i=2, r=3, p2=4, p3=5, p4=6, ip2=7, ip3=8, b=9, c=10, m=11, i64=12, ip4=13)
def names_table(names, buckets=8, width=1, count=None):
    slots, used, body = {}, {}, b''
    for n in names:
        e = n.encode()
        b = djb2(e) % max(buckets, 1)
        slots[n] = b + buckets * used.get(b, 0)
        used[b] = used.get(b, 0) + 1
        body += prefix(len(e)) + e
    n = len(names) if count is None else count
    head = struct.pack('<H', buckets | width << 14) + struct.pack({1: '<B', 2: '<H', 3: '<I'}[width], n)
    return pad(head + body), slots
def strings_table(strings, length=None, count=None):
    area = b''.join(prefix(len(s.encode())) + s.encode() for s in strings)
    m = len(strings) if count is None else count
    return struct.pack('<I', (len(area) if length is None else length) | 1 << 30) + pad(bytes([m]) + area)
def value(t, v, strings):
    if t == 't': return struct.pack('<I', strings.index(v) if isinstance(v, str) else v)
    if t == 'i': return struct.pack('<i', v)
    if t == 'r': return struct.pack('<f', v)
    if t == 'c':
        r, g, b, a = v
        return bytes([a, b, g, r])
    if t in ('p2', 'p3', 'p4', 'm'): return struct.pack('<%df' % len(v), *v)
    if t in ('ip2', 'ip3', 'ip4'): return struct.pack('<%di' % len(v), *v)
    if t == 'i64': return struct.pack('<q', v)
    return b''
def block(blk, slots, strings):
    params, children = blk
    out = struct.pack('<HH', len(params), len(children))
    for n, t, v in params:
        slot = slots[n] if isinstance(n, str) else n
        code = TYPES[t] if isinstance(t, str) else t
        out += struct.pack('<I', slot | code << 24 | ((1 << 31) if t == 'b' and v else 0))
    for n, t, v in params: out += value(t, v, strings)
    for n, c in children: out += struct.pack('<I', slots[n] if isinstance(n, str) else n) + block(c, slots, strings)
    return out
def bbf(body, version=3, size=None):
    return b'\0BBF' + struct.pack('<HHI', version, 0, len(body) if size is None else size) + body
def collect(blk, names, strings):
    for n, t, v in blk[0]:
        if isinstance(n, str) and n not in names: names.append(n)
        if t == 't' and isinstance(v, str) and v not in strings: strings.append(v)
    for n, c in blk[1]:
        if isinstance(n, str) and n not in names: names.append(n)
        collect(c, names, strings)
def file(root, names=None, **kw):
    names = list(names or [])
    strings = []
    collect(root, names, strings)
    table, slots = names_table(names)
    return bbf(table + strings_table(strings) + block(root, slots, strings), **kw)
SAMPLE = ([('s', 't', 'hello'), ('n', 'i', -5), ('x', 'r', 1.5), ('p2', 'p2', (1, 2)), ('p3', 'p3', (1, 2, 3)),
           ('p4', 'p4', (1, 2, 3, 4)), ('q2', 'ip2', (1, -2)), ('q3', 'ip3', (1, 2, 3)), ('on', 'b', True),
           ('off', 'b', False), ('col', 'c', (10, 20, 30, 40)), ('tm', 'm', tuple(range(1, 13))),
           ('big', 'i64', 123456789012), ('q4', 'ip4', (1, 2, 3, 4)), ('s', 't', 'world')],
          [('child', ([('n', 'i', 1)], [('deep', ([('s', 't', 'hello')], []))])), ('child', ([], [])),
           ('', ([], []))])

import os, sys
out = sys.argv[1]
def put(name, data): open(os.path.join(out, name), 'wb').write(data)
put('good.bbf', file(SAMPLE))
put('v2.bbf', file(([], []), version=2))
put('size.bbf', file(SAMPLE, size=len(file(SAMPLE)) - 12 + 4))
def raw(table, strings=b'\0\0\0\0', body=b'\0\0\0\0'): return bbf(table + strings + body)
put('buckets0.bbf', raw(names_table(['a'], buckets=0)[0]))
put('buckets6.bbf', raw(names_table(['a'], buckets=6)[0]))
put('toomany.bbf', raw(names_table(['a'], width=3, count=0x200001)[0]))
put('shortname.bbf', bbf(struct.pack('<HB', 8 | 1 << 14, 1) + prefix(10) + b'abc'))
table, slots = names_table(['a', ''])
put('strlen.bbf', raw(table, strings_table(['x'], length=0x10000001)))
put('strcount.bbf', raw(table, strings_table(['x'], count=2)))
def one(param): return raw(table, strings_table(['x']), block(([param], []), slots, ['x']))
put('emptyname.bbf', one((slots[''], 'i', 1)))
put('badslot.bbf', one((999, 'i', 1)))
put('badtype.bbf', one(('a', 14, 0)))
put('badstring.bbf', one(('a', 't', 5)))
def chain(levels): return ([], [('a', chain(levels - 1))]) if levels > 1 else ([], [])
put('deep256.bbf', file(chain(256)))
put('deep257.bbf', file(chain(257)))
)PY";

// The same tree as SAMPLE in the script above, value for value; a change in one needs the same
// change in the other. The 12 numbers of tm are written as four groups of three, and "@null"
// stands for the block whose name is empty.
const char *const SAMPLE_TEXT = R"(s:t="hello"
n:i=-5
x:r=1.5
p2:p2=1,2
p3:p3=1,2,3
p4:p4=1,2,3,4
q2:ip2=1,-2
q3:ip3=1,2,3
on:b=yes
off:b=no
col:c=10,20,30,40
tm:m=[[1,2,3] [4,5,6] [7,8,9] [10,11,12]]
big:i64=123456789012
q4:ip4=1,2,3,4
s:t="world"
child{ n:i=1; deep{ s:t="hello" } }
child{}
"@null"{}
)";
} // namespace

// Levels of a tree, the root counting as one.
uint32_t depth_of(const DataBlock &b)
{
  // A block without children leaves this at 0 and returns 1, so a root with one child gives 2.
  uint32_t deepest = 0;
  for (uint32_t i = 0; i < b.blockCount(); i++) deepest = std::max(deepest, depth_of(*b.getBlock(i)));
  return deepest + 1;
}

// Builds text of the given depth: 3 gives "a{a{x:i=1}}", two blocks below the root. At least 1 is
// required, since the count of closing braces is levels - 1 in unsigned arithmetic.
std::string nested_text(uint32_t levels)
{
  std::string text;
  for (uint32_t i = 1; i < levels; i++) text += "a{";
  return text + "x:i=1" + std::string(levels - 1, '}');
}

TEST(BlkLoad, NestingDeeperThanTheLimitIsRefused)
{
  DataBlock b;
  const std::string deepest = nested_text(DataBlock::maxBlockDepth),
                    tooDeep = nested_text(DataBlock::maxBlockDepth + 1);
  ASSERT_TRUE(b.loadText(deepest.data(), int(deepest.size())));
  // The root is counted, so the deepest accepted text holds maxBlockDepth - 1 nested blocks.
  EXPECT_EQ(depth_of(b), DataBlock::maxBlockDepth);
  const std::string binary = form1(b);
  DataBlock back;
  InPlaceMemLoadCB in(binary.data(), int(binary.size()));
  // The binary reader accepts the same depth, so whatever text can load can also be saved and read
  // back.
  ASSERT_TRUE(back.loadFromStream(in));
  EXPECT_TRUE(back == b);

  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  EXPECT_FALSE(b.loadText(tooDeep.data(), int(tooDeep.size()), "deep.blk"));
  EXPECT_FALSE(b.isValid());
  ASSERT_FALSE(r.messages.empty());
  EXPECT_NE(r.messages[0].text.find("blocks nested too deep"), std::string::npos) << r.messages[0].text;

  // One level more, built by hand and written in the binary form, is refused by the binary reader.
  DataBlock built;
  DataBlock *leaf = &built;
  // Adds maxBlockDepth blocks below the root, one level too many. Building by hand is not limited,
  // so the writer can produce what the reader has to refuse.
  for (uint32_t i = 1; i <= DataBlock::maxBlockDepth; i++) leaf = leaf->addNewBlock("a");
  const std::string tooDeepBinary = form1(built);
  InPlaceMemLoadCB deepIn(tooDeepBinary.data(), int(tooDeepBinary.size()));
  EXPECT_FALSE(back.loadFromStream(deepIn));
  // back held a good tree from the load above, and the failed load must not leave it looking
  // valid.
  EXPECT_FALSE(back.isValid());
}

TEST(BlkLoad, OldBinaryFormFromAPythonWriter)
{
  TempDir tmp;
  tmp.write("bbf.py", BBF_WRITER);
  // One run writes the good file and all the damaged ones into the folder.
  run_tool("python3 " + tmp.file("bbf.py") + " " + tmp.file(""), "");
  DataBlock expected;
  ASSERT_TRUE(expected.loadText(SAMPLE_TEXT, int(strlen(SAMPLE_TEXT))));
  DataBlock b;
  ASSERT_TRUE(b.load(tmp.file("good.bbf").c_str()));
  EXPECT_TRUE(b == expected) << write_text(b);
  // The script stores the colour as the bytes a, b, g, r; they have to come back as red 10, green
  // 20, blue 30 and alpha 40.
  EXPECT_EQ(b.getR3ozezod("col").u, R3OZEZOD(10, 20, 30, 40).u);
  // The third block was written with an empty name, which reads as no name at all.
  EXPECT_EQ(b.getBlock(2)->getBlockName(), nullptr);
  ASSERT_TRUE(b.load(tmp.file("deep256.bbf").c_str()));
  // The file has 256 levels, so this also ties the limit to that number; deep257.bbf below goes
  // one level over it.
  EXPECT_EQ(depth_of(b), DataBlock::maxBlockDepth);

  struct Case
  {
    const char *file;
    const char *message; // before the generic failure; null: only that
  };
  // Each file has a single fault. size.bbf claims 4 bytes more than it has, the next three have
  // bad bucket or name counts, shortname.bbf announces 10 characters and holds 3, and strcount.bbf
  // announces two strings and holds one. The last ones refer to slot 999, type 14 and string 5,
  // which do not exist, or nest too deep.
  const Case cases[] = {
      {"size.bbf", nullptr},
      {"buckets0.bbf", "incompatible namemap params in BBF\\3 format"},
      {"buckets6.bbf", "incompatible namemap params in BBF\\3 format"},
      {"toomany.bbf", "incompatible namemap params in BBF\\3 format"},
      {"shortname.bbf", "incompatible namemap params in BBF\\3 format"},
      {"strlen.bbf", "bad strings table in BBF\\3 format"},
      {"strcount.bbf", "bad strings table in BBF\\3 format"},
      {"emptyname.bbf", "empty param name in BBF\\3 format"},
      {"badslot.bbf", nullptr},
      {"badtype.bbf", nullptr},
      {"badstring.bbf", nullptr},
      {"deep257.bbf", nullptr},
  };
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.file);
    r.messages.clear();
    const std::string path = tmp.file(c.file);
    EXPECT_FALSE(b.load(path.c_str()));
    EXPECT_FALSE(b.isValid());
    std::vector<std::string> want;
    // The specific message, where there is one, comes before the generic failure.
    if (c.message) want.push_back(std::string(c.message) + ", '" + path + "'");
    want.push_back("BLK read error, '" + path + "'");
    EXPECT_EQ(texts(r), want);
  }
  r.messages.clear();
  EXPECT_FALSE(b.load(tmp.file("v2.bbf").c_str()));
  // A wrong version gives this one message and no generic failure after it, unlike the files
  // above.
  EXPECT_EQ(texts(r), std::vector<std::string>{"BLK wrong format: 2, expected 3, '" + tmp.file("v2.bbf") + "'"});

  // This form starts with a NUL, so prefixes shorter than 12 bytes are allowed to load as text.
  expect_damage_handled(read_file(tmp.file("good.bbf")));
}

TEST(BlkLoad, DictionaryFormFromTheZstdCommand)
{
  // Samples of dumps like the one loaded train the dictionary, which the image carries under its hash.
  DBNameMap shared;
  // All names of the dumps are shared ones, so the dumps themselves consist mostly of values, and
  // the dictionary is trained on those.
  for (const char *n : {"item", "value", "label"}) shared.addNameId(n);
  TempDir tmp;
  std::string samples;
  // 64 dumps of 1 to 9 items each, varied in number and label, because training needs many samples
  // that are alike but not equal.
  for (int i = 0; i < 64; i++)
  {
    DataBlock s;
    for (int j = 0; j <= i % 9; j++)
    {
      DataBlock *item = s.addNewBlock("item");
      item->addInt("value", i * 31 + j);
      item->addStr("label", j % 2 ? "odd label text" : "even label text");
    }
    MemorySaveCB out(256);
    ASSERT_TRUE(s.saveDumpToBinStream(out, &shared));
    std::string name = "s" + std::to_string(i);
    tmp.write(name, take(out));
    samples += " " + tmp.file(name);
  }
  run_tool("zstd -q --train --maxdict=2048 -o " + tmp.file("dict") + samples, "");
  const std::string dict = read_file(tmp.file("dict"));
  // A failed training is noticed here and not as a puzzling load error later.
  ASSERT_FALSE(dict.empty());

  DataBlock src;
  fill(src);
  MemorySaveCB dumpOut(256);
  ASSERT_TRUE(src.saveDumpToBinStream(dumpOut, &shared));
  TestImage img(shared, 91);
  // The leading 5 marks the form packed with a dictionary; the frame behind it is made with the
  // dictionary trained above.
  img.blk = "\x05" + run_tool("zstd -q -c -19 -D " + tmp.file("dict"), take(dumpOut));

  std::string dictName;
  // The loader finds the dictionary by this file name: 64 characters of hash followed by ".dict".
  for (int i = 0; i < 32; i++) dictName += "5a";
  dictName += ".dict";
  // The dictionary comes first, so the second half of the test can leave it out by starting one
  // entry later.
  const char *names[3] = {dictName.c_str(), "a.blk", dblk::SHARED_NAMEMAP_FNAME};
  RomTab<const char> data[3] = {{dict.data(), uint32_t(dict.size()), 0},
                                {img.blk.data(), uint32_t(img.blk.size()), 0},
                                {img.namemap.data(), uint32_t(img.namemap.size()), 0}};
  img.fs.fileNames = {names, 3, 0};
  img.fs.fileData = {data, 3, 0};
  {
    // Reader and tree end with this scope, before the unused dictionaries are discarded.
    ImageReader in(img);
    DataBlock b;
    ASSERT_TRUE(b.loadFromStream(in, "a.blk"));
    EXPECT_TRUE(b == src);
  }

  // Without the dictionary file the load fails with a message instead of ending the process.
  EXPECT_EQ(dblk::discard_unused_blk_ddict(), 0);
  // Names and data belong together by index, so both lists skip the first entry. The dictionary of
  // the first load was discarded just before, so it cannot be reused in place of the missing file.
  img.fs.fileNames = {names + 1, 2, 0};
  img.fs.fileData = {data + 1, 2, 0};
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  ImageReader in(img);
  DataBlock b;
  EXPECT_FALSE(b.loadFromStream(in, "a.blk"));
  EXPECT_FALSE(b.isValid());
  // This is the only message: the generic read error does not follow it.
  EXPECT_EQ(texts(r), std::vector<std::string>{"missing BLK dictionary for binary format (\\5), 'a.blk'"});
  // The failed load must leave no dictionary or name map behind either.
  EXPECT_EQ(dblk::discard_unused_blk_ddict(), 0);
  EXPECT_EQ(dblk::discard_unused_shared_name_maps(), 0);
}
