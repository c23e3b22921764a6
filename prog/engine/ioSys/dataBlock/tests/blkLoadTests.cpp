// The BLK loaders: dispatch on the first bytes, text from memory and streams, files, and the read-flag wrappers.
#include "blkStreamUtil.h"
#include "blkTextUtil.h"

#include <ioSys/kor_fileIo.h>
#include <osApiWrappers/kor_files.h>

#include <string>
#include <vector>

namespace
{
bool load_bytes(DataBlock &b, const std::string &bytes, const char *name = "n.blk")
{
  InPlaceMemLoadCB in(bytes.data(), int(bytes.size()));
  return b.loadFromStream(in, name);
}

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
    bool ok;
    std::string tree;                  // BLK text of what loaded
    std::vector<std::string> messages; // what the reporter received
  };
  const std::string nul("\0", 1);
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
    ASSERT_TRUE(expected.loadText(c.tree.data(), int(c.tree.size())));
    EXPECT_TRUE(b == expected) << write_text(b);
  }
}

TEST(BlkLoad, BinaryOnlyRefusesTextSilently)
{
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  for (const std::string &text : {std::string(), std::string("a:i=1"), std::string("a:i=1\nb:i=2\nc:i=3\n")})
  {
    DataBlock b;
    dblk::set_flag(b, dblk::READ_NO_TEXT);
    EXPECT_FALSE(load_bytes(b, text));
    EXPECT_FALSE(b.isValid());
    EXPECT_FALSE(b.loadText(text.data(), int(text.size())));
  }
  DataBlock bin;
  dblk::set_flag(bin, dblk::READ_NO_TEXT);
  DataBlock src;
  src.addInt("a", 1);
  EXPECT_TRUE(load_bytes(bin, form1(src)));
  EXPECT_TRUE(bin == src);
  EXPECT_TRUE(r.messages.empty());
}

TEST(BlkLoad, TextNamesThePatchAndTheByteOrderMark)
{
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  std::string long600(600, ' ');
  for (size_t i = 0; i < 600; i += 10) long600.replace(i, 6, "a:i=1\n");
  DataBlock b;
  ASSERT_TRUE(b.loadText(long600.data(), int(long600.size())));
  EXPECT_EQ(b.resolveFilename(), "BLK\n" + long600.substr(0, 508) + "...");
  EXPECT_STREQ(b.resolveFilename(true), "unknown");
  ASSERT_TRUE(b.loadText("x:i=2", 5));
  EXPECT_STREQ(b.resolveFilename(), "BLK\nx:i=2");

  ASSERT_TRUE(load_bytes(b, long600, nullptr));
  EXPECT_EQ(b.resolveFilename(), "BLK\n" + long600.substr(0, 512));

  ASSERT_TRUE(b.loadText("a:i=1", 5, "base.blk"));
  ASSERT_TRUE(b.loadText("b:i=2", 5, ".patch"));
  ASSERT_TRUE(b.loadText("", 0, ".patch"));
  EXPECT_EQ(b.paramCount(), 2u);
  EXPECT_EQ(b.getInt("b"), 2);
  EXPECT_STREQ(b.resolveFilename(), "base.blk");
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
  ASSERT_TRUE(b.load(tmp.file("cfg").c_str(), &notify));
  EXPECT_EQ(b.getInt("a"), 1);
  EXPECT_EQ(b.resolveFilename(), tmp.file("cfg.blk"));
  ASSERT_TRUE(b.load(tmp.file("noext").c_str(), &notify));
  EXPECT_EQ(b.getInt("b"), 2);
  EXPECT_EQ(notify.names, (std::vector<std::string>{tmp.file("cfg.blk"), tmp.file("noext")}));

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
    EXPECT_EQ(sinks.warnings(),
              std::vector<std::string>{"BLK: failed to open file \"" + missing + "\" (" + missing + ".blk)"});
    EXPECT_EQ(hooked, std::vector<std::string>{missing});

    EXPECT_FALSE(b.load(tmp.file("x.blk").c_str())); // has an extension: no second name tried
    EXPECT_EQ(sinks.warnings().back(), "BLK: failed to open file \"" + tmp.file("x.blk") + "\" ()");
    EXPECT_FALSE(b.load(""));
    EXPECT_FALSE(b.load(nullptr));
    EXPECT_EQ(r.messages[2].text, "invalid BLK filename: ''");
    EXPECT_EQ(r.messages.size(), 4u);
  }

  // Tolerant trees: no warning, no hook, and nothing at all without a reporter.
  sinks.logged.clear();
  hooked.clear();
  DataBlock robust;
  dblk::set_flag(robust, dblk::READ_TOLERANT);
  EXPECT_FALSE(robust.load(missing.c_str()));
  EXPECT_FALSE(robust.isValid());
  EXPECT_TRUE(sinks.logged.empty());
  EXPECT_TRUE(hooked.empty());
  EXPECT_TRUE(sinks.fatals.empty());

  // Without a reporter the default switches make a missing file fatal; without them it is logged.
  DataBlock plain;
  EXPECT_FALSE(plain.load(missing.c_str()));
  EXPECT_EQ(sinks.fatals, std::vector<std::string>{"BLK not found: '" + missing + "'"});
  DataBlock::fatalOnMissingFile = false;
  EXPECT_FALSE(plain.load(missing.c_str()));
  DataBlock::fatalOnMissingFile = true;
  EXPECT_EQ(sinks.errors(), std::vector<std::string>{"BLK not found: '" + missing + "'"});
  EXPECT_EQ(hooked.size(), 1u); // the hook is called only while fatalOnMissingFile is on
  kor_on_file_not_found = nullptr;
}

TEST(BlkLoad, ReadFlagsSetAndRestoreTreeBits)
{
  using namespace dblk;
  DataBlock b;
  EXPECT_TRUE(load_text(b, kor::Span<const char>("a:i=1", 5), READ_TOLERANT | READ_KEEP_FLAGS));
  EXPECT_EQ(get_flags(b), ReadFlags());
  EXPECT_TRUE(load_text(b, kor::Span<const char>("a:i=1", 5), READ_TOLERANT | READ_UNTRUSTED));
  EXPECT_EQ(get_flags(b), READ_TOLERANT | READ_UNTRUSTED);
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
  EXPECT_EQ(get_flags(b), ReadFlags(READ_UNTRUSTED));
  EXPECT_TRUE(b == src);
  EXPECT_FALSE(load_text(b, kor::Span<const char>("a:i=1", 5), READ_NO_TEXT));
  EXPECT_EQ(get_flags(b), READ_NO_TEXT | READ_UNTRUSTED);
  clr_flag(b, READ_NO_TEXT | READ_UNTRUSTED);

  // Unquoted strings only for the call.
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  EXPECT_TRUE(load_text(b, kor::Span<const char>("s=word", 6), READ_UNQUOTED_STRINGS));
  EXPECT_STREQ(b.getStr("s"), "word");
  EXPECT_FALSE(DataBlock::allowSimpleString);
  EXPECT_FALSE(load_text(b, kor::Span<const char>("s=word", 6), ReadFlags()));

  TempDir tmp;
  tmp.write("t.blk", "x:i=4\n");
  EXPECT_TRUE(dblk::load(b, tmp.file("t").c_str(), READ_TOLERANT));
  EXPECT_EQ(b.getInt("x"), 4);
  EXPECT_EQ(get_flags(b), ReadFlags(READ_TOLERANT));
}

namespace
{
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

std::string header(uint32_t word)
{
  return std::string(reinterpret_cast<const char *>(&word), 4);
}

// The zlib wrapper around bytes, made by python3's zlib; sizes may be given to lie.
std::string bbz(const std::string &bytes, int64_t unpacked = -1)
{
  std::string z = run_command(
      "python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'", bytes);
  uint32_t sizes[2] = {uint32_t(unpacked < 0 ? bytes.size() : size_t(unpacked)), uint32_t(z.size())};
  return std::string("\0BBz", 4) + std::string(reinterpret_cast<const char *>(sizes), 8) + z;
}

// Every prefix fails; every single-byte change fails or gives a valid tree; nothing ends the process.
void expect_damage_handled(const std::string &good)
{
  Sinks sinks;
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  for (size_t len = 1; len < good.size(); len++)
  {
    DataBlock b;
    bool ok = load_bytes(b, good.substr(0, len));
    EXPECT_EQ(ok, b.isValid());
    if (len >= 12 || good[0] != 0)
    {
      EXPECT_FALSE(ok) << "prefix " << len; // shorter ones of the NUL-led forms are text
    }
  }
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
  std::string file = tmp.read("p.blk");
  EXPECT_EQ(file[0], 2);
  EXPECT_EQ(run_zstd("-d", file.substr(4)), form1(src));
  DataBlock back;
  ASSERT_TRUE(back.load(tmp.file("p.blk").c_str()));
  EXPECT_TRUE(back == src);
  EXPECT_EQ(back.resolveFilename(), tmp.file("p.blk"));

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

TEST(BlkLoad, SaveLoadSaveGivesTheSameBytes)
{
  DataBlock src;
  fill(src);
  for (bool pack : {false, true})
  {
    std::string first = pack ? packed(src) : form1(src);
    DataBlock loaded;
    ASSERT_TRUE(load_bytes(loaded, first));
    EXPECT_EQ(pack ? packed(loaded) : form1(loaded), first);
  }
}

TEST(BlkLoad, PackedFrameOf16MiBIsRefused)
{
  DataBlock big;
  std::string noise(1 << 20, 'x');
  uint32_t seed = 12345;
  for (int n = 0; n < 17; n++)
  {
    for (char &c : noise)
    {
      seed = seed * 1103515245u + 12345u;
      c = char(1 + (seed >> 16) % 255);
    }
    big.addStr("noise", noise.c_str());
  }
  MemorySaveCB out(256);
  EXPECT_THROW(dblk::pack_to_stream(big, out, 1 << 20), IGenSave::SaveException);
}

TEST(BlkLoad, ZlibWrapperAroundTextAndBinary)
{
  const std::string text = "greeting:t=\"hello, world\"\npos:p3=1,2,3\nbig:i64=1099511627776\n"
                           "item{ value:i=0; label:t=\"even\" }\n";
  DataBlock fromText;
  ASSERT_TRUE(fromText.loadText(text.data(), int(text.size())));
  DataBlock src;
  fill(src);
  for (const DataBlock *tree : {&fromText, &src})
  {
    std::string plain = tree == &src ? form1(src) : text;
    DataBlock b;
    ASSERT_TRUE(load_bytes(b, bbz(plain)));
    EXPECT_TRUE(b == *tree);
    EXPECT_STREQ(b.resolveFilename(), "n.blk");

    Reporter r;
    DataBlock::InstallReporterRAII guard(&r);
    for (int64_t lie : {int64_t(plain.size()) + 1, int64_t(plain.size()) - 1, int64_t(0xFFFFFFF0)})
    {
      DataBlock bad;
      EXPECT_FALSE(load_bytes(bad, bbz(plain, lie))) << lie;
      EXPECT_FALSE(bad.isValid());
    }
    EXPECT_EQ(texts(r), std::vector<std::string>(3, "BLK read error, 'n.blk'"));
  }
  // A packed size beyond the stream fails before reading.
  std::string cut = bbz(text);
  DataBlock b;
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  EXPECT_FALSE(load_bytes(b, cut.substr(0, cut.size() - 1)));
}

TEST(BlkLoad, DamagedBinaryFormsFailWithoutCrashing)
{
  DataBlock src;
  fill(src);
  expect_damage_handled(form1(src));
  expect_damage_handled(packed(src));
  expect_damage_handled(bbz(form1(src)));
}
