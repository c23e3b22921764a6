// Block framing on both sides: wire bytes, reading back, nesting, and the failures of the block operations.
#include "streamTestUtil.h"

#include <ioSys/kor_memIo.h>
#include <memory/kor_memBase.h>

#include <cstring>
#include <functional>

namespace
{
// A block starts with a little-endian 32-bit word: the low 30 bits hold the content length without
// the word itself, the top two the flags. One byte with flags 3 gives 0xC0000001, stored as 01 00
// 00 c0.
struct WireCase
{
  const char *name;
  std::function<void(IGenSave &)> write;
  // Expected bytes, as python3 packs them.
  const char *hex;
};

const WireCase wire_cases[] = {
    // struct.pack('<I', 2 << 30)
    {"empty block with flags 2",
     [](IGenSave &s)
     {
       s.beginBlock();
       s.endBlock(2);
     },
     "00000080"},
    // struct.pack('<I5sI', 9, b'abcde', 0)
    {"five bytes and a nested empty block",
     [](IGenSave &s)
     {
       s.beginBlock();
       s.write("abcde", 5);
       s.beginBlock();
       s.endBlock(0);
       s.endBlock(0);
     },
     "09000000616263646500000000"},
    // struct.pack('<IB', 1 | 3 << 30, 0x41)
    {"one byte with flags 3",
     [](IGenSave &s)
     {
       s.beginBlock();
       s.write("A", 1);
       s.endBlock(3);
     },
     "010000c041"},
    // struct.pack('<IIBI', 9, 1 << 30 | 1, 0x7a, 0)
    {"two nested blocks",
     [](IGenSave &s)
     {
       // The outer length counts the inner headers too: 4 + 1 for the first inner block and 4 for
       // the empty one make 9.
       s.beginBlock();
       s.beginBlock();
       s.write("z", 1);
       s.endBlock(1);
       s.beginBlock();
       s.endBlock();
       s.endBlock();
     },
     "09000000010000407a00000000"},
};

TEST(BlockFraming, WireBytesMatchPackedWords)
{
  for (const WireCase &c : wire_cases)
  {
    SCOPED_TRACE(c.name);
    DynamicMemGeneralSaveCB out(tmpmem, 0, 0);
    c.write(out);
    EXPECT_EQ(out.getBlockLevel(), 0);
    EXPECT_EQ(bytes_of(out.data(), out.size()), from_hex(c.hex));
  }
}

TEST(BlockFraming, ReadsLengthsAndFlagsBack)
{
  const std::vector<uint8_t> wire = from_hex("09000000010000407a00000000");
  InPlaceMemLoadCB in(wire.data(), int(wire.size()));

  // Starting from 99 shows that beginBlock stores the flags even when they are zero.
  unsigned flags = 99;
  EXPECT_EQ(in.beginBlock(&flags), 9);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(in.getBlockLength(), 9);
  EXPECT_EQ(in.getBlockRest(), 9);

  EXPECT_EQ(in.beginBlock(&flags), 1);
  EXPECT_EQ(flags, 1u);
  EXPECT_EQ(in.getBlockLevel(), 2);
  char z = 0;
  in.read(&z, 1);
  EXPECT_EQ(z, 'z');
  EXPECT_EQ(in.getBlockRest(), 0);
  in.endBlock();

  // The inner block took its 4-byte header and one byte of the outer 9. The 4 left are the header
  // of the empty block.
  EXPECT_EQ(in.getBlockRest(), 4);
  // A null pointer is allowed for a caller that doesn't want the flags.
  EXPECT_EQ(in.beginBlock(nullptr), 0);
  in.endBlock();
  in.endBlock();
  EXPECT_EQ(in.getBlockLevel(), 0);
  EXPECT_EQ(in.tell(), int(wire.size()));
}

// Closing a block moves to its recorded end, whatever was read. Here 3 of 19 bytes are read, and
// the nested header and its content are passed over without being parsed.
TEST(BlockFraming, EndBlockSkipsUnreadContentAndNestedBlocks)
{
  DynamicMemGeneralSaveCB out(tmpmem, 0, 0);
  out.beginBlock();
  out.write("0123456789", 10);
  out.beginBlock();
  out.write("inner", 5);
  out.endBlock(1);
  out.endBlock(2);
  out.write("after", 5);

  InPlaceMemLoadCB in(out.data(), int(out.size()));
  unsigned flags = 0;
  const int len = in.beginBlock(&flags);
  EXPECT_EQ(len, 10 + 4 + 5);
  EXPECT_EQ(flags, 2u);
  char buf[8] = {};
  in.read(buf, 3);
  EXPECT_EQ(in.getBlockRest(), len - 3);
  in.endBlock();
  // The block's end is its 4-byte header plus the 19 bytes of content, position 23, where the text
  // after the block begins.
  EXPECT_EQ(in.tell(), 4 + len);
  in.read(buf, 5);
  EXPECT_EQ(std::string(buf, 5), "after");
}

TEST(BlockFraming, BlockOperationsWithoutOpenBlockThrow)
{
  const char data[4] = {};
  InPlaceMemLoadCB in(data, 4);
  // A position other than 0 shows that the exceptions carry the stream's real position.
  in.seekto(2);

  const auto end = thrown<IGenLoad::LoadException>([&] { in.endBlock(); });
  EXPECT_EQ(end.code, 2);
  EXPECT_STREQ(end.message, "endBlock without beginBlock");
  EXPECT_EQ(end.position, 2);

  const auto len = thrown<IGenLoad::LoadException>([&] { in.getBlockLength(); });
  EXPECT_STREQ(len.message, "block not begun");
  const auto rest = thrown<IGenLoad::LoadException>([&] { in.getBlockRest(); });
  EXPECT_STREQ(rest.message, "block not begun");
  EXPECT_EQ(rest.position, 2);

  DynamicMemGeneralSaveCB out(tmpmem, 0, 0);
  out.write("xyz", 3);
  const auto save = thrown<IGenSave::SaveException>([&] { out.endBlock(0); });
  // Save exceptions carry code 1 and load exceptions code 2.
  EXPECT_EQ(save.code, 1);
  EXPECT_STREQ(save.message, "block not begun");
  EXPECT_EQ(save.position, 3);
}

TEST(BlockFraming, HeaderReadPastEndThrowsFromTheStream)
{
  const char data[3] = {};
  InPlaceMemLoadCB in(data, 3);
  const auto e = thrown<IGenLoad::LoadException>([&] { in.beginBlock(); });
  EXPECT_STREQ(e.message, "read error");
  // The header is read before the block is entered, so a failed read leaves no half-open block
  // behind.
  EXPECT_EQ(in.getBlockLevel(), 0);
}

TEST(BlockFraming, FlagsAboveThreeAreReportedAndCut)
{
  AssertionRecorder asserts;
  DynamicMemGeneralSaveCB out(tmpmem, 0, 0);
  out.beginBlock();
  // Flags 6 are binary 110; the low two bits leave 2, so the header becomes 0x80000000. The
  // assertion reports it, yet the block is still written.
  out.endBlock(6);
  ASSERT_EQ(asserts.conditions().size(), 1u);
  EXPECT_EQ(asserts.conditions()[0], "block_flags <= 0x3");
  EXPECT_EQ(bytes_of(out.data(), out.size()), from_hex("00000080"));
}

// A writer whose positions jump, to frame a block longer than the header word can hold without writing 1 GiB.
class JumpingSave : public IBaseSave
{
public:
  // Public so that a test can move the stream without writing anything.
  int position = 0;
  std::vector<std::pair<int, uint32_t>> headerWrites;

  void write(const void *ptr, int size) override
  {
    // Any 4-byte write is taken for a header word, so a test with this class must not write 4-byte
    // content.
    if (size == 4)
    {
      uint32_t w;
      memcpy(&w, ptr, 4);
      headerWrites.emplace_back(position, w);
    }
    position += size;
  }
  int tell() override { return position; }
  void seekto(int p) override { position = p; }
  void seektoend(int) override {}
  const char *getTargetName() override { return "jumping"; }
  void flush() override {}
};

TEST(BlockFraming, OversizedBlockIsRefusedWithoutWritingTheHeader)
{
  AssertionRecorder asserts;
  JumpingSave out;
  out.beginBlock();
  // The content starts at 4, so its length is exactly 1 << 30, the first value that reaches into
  // the flag bits.
  out.position = 4 + (1 << 30);

  const auto e = thrown<IGenSave::SaveException>([&] { out.endBlock(1); });
  EXPECT_EQ(e.code, 1);
  ASSERT_EQ(asserts.conditions().size(), 1u);
  EXPECT_EQ(asserts.conditions()[0], "l >= 0 && !(l & 0xC0000000)");
  EXPECT_EQ(out.headerWrites.size(), 1u); // only the placeholder
  // The refusal leaves the block open and the position unchanged, so the same block can still be
  // ended below once its length fits.
  EXPECT_EQ(out.getBlockLevel(), 1);
  EXPECT_EQ(out.tell(), 4 + (1 << 30));

  out.position = 4 + (1 << 30) - 1;
  out.endBlock(1);
  ASSERT_EQ(out.headerWrites.size(), 2u);
  // The largest length, 0x3FFFFFFF, joined with flags 1 in bit 30 gives 0x7FFFFFFF, written over
  // the placeholder at position 0.
  EXPECT_EQ(out.headerWrites[1], std::make_pair(0, uint32_t(0x7FFFFFFF)));
}

// A writer whose every write fails.
class FailingSave : public IBaseSave
{
public:
  void write(const void *, int) override { throw SaveException("write error", 0); }
  int tell() override { return 0; }
  void seekto(int) override {}
  void seektoend(int) override {}
  const char *getTargetName() override { return nullptr; }
  void flush() override {}
};

TEST(StreamDefaults, TryWriteThrowsWhereWriteFailsAndCeaseReadingIsTrue)
{
  FailingSave out;
  // This class defines no tryWrite, so the inherited one runs: it goes through write and lets its
  // exception pass instead of returning an error value.
  EXPECT_STREQ(thrown<IGenSave::SaveException>([&] { out.tryWrite("a", 1); }).message, "write error");

  const char data[2] = {'a', 'b'};
  InPlaceMemLoadCB in(data, 2);
  in.seekto(1);
  // The default reports success without touching the stream, so the position stays at 1.
  EXPECT_TRUE(in.ceaseReading());
  EXPECT_EQ(in.tell(), 1);
  EXPECT_EQ(in.getTargetVromFs(), nullptr);
}

TEST(StreamExceptions, CarryTheCallStackAndCatchAsBase)
{
  try
  {
    throw IGenLoad::LoadException("read error", 7);
  }
  catch (const KorvoException &e)
  {
    EXPECT_EQ(e.code, 2);
    EXPECT_STREQ(e.message, "read error");
    EXPECT_EQ(static_cast<const IGenLoad::LoadException &>(e).position, 7);
    EXPECT_NE(e.stack[0], nullptr);
    EXPECT_NE(e.stack[0], (void *)intptr_t(-1));
  }
}
} // namespace
