// Byte-stream and dump tests: varint bytes against the DWARF ULEB128 examples, growth, and listings.
#include "compilerTestSupport.h"

#include <sqcompiler.h>
#include <sqdump.h>
#include <sqfuncstate.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace SQCompilation;

namespace
{
// Takes the length explicitly because the streams hold zero bytes, where a C string would stop; n
// must not exceed what was written.
std::string bytesOf(const MemoryOutputStream &m, size_t n)
{
  return std::string(reinterpret_cast<const char *>(m.buffer()), n);
}

// Opened in binary so that line endings compare byte for byte. A file that cannot be opened gives
// an empty string, not an error.
std::string readFile(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
} // namespace

TEST(ByteStreams, VarintsMatchUleb128AndReadBack)
{
  struct Case
  {
    // Seven bits go in each byte, lowest group first, with the high bit set on every byte but the
    // last: 300 is 2 * 128 + 44, so 0x2C becomes 0xAC and 0x02 follows.
    uint64_t value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, {0x00}},         {2, {0x02}},         {127, {0x7F}},       {128, {0x80, 0x01}},
      {129, {0x81, 0x01}}, {130, {0x82, 0x01}}, {300, {0xAC, 0x02}}, {12857, {0xB9, 0x64}},
      {624485, {0xE5, 0x8E, 0x26}},
  };
  for (const Case &c : cases)
  {
    MemoryOutputStream out;
    out.writeVaruint(c.value);
    ASSERT_EQ(out.pos(), c.bytes.size()) << c.value;
    EXPECT_EQ(bytesOf(out, c.bytes.size()), std::string(c.bytes.begin(), c.bytes.end())) << c.value;
    // The signed writer must give the same bytes for values that are not negative, so it applies
    // no zigzag step.
    MemoryOutputStream signedOut;
    signedOut.writeVarint(int64_t(c.value));
    EXPECT_EQ(bytesOf(signedOut, c.bytes.size()), bytesOf(out, c.bytes.size()));
    MemoryInputStream in(out.buffer(), size_t(out.pos()));
    EXPECT_EQ(in.readVaruint(), c.value);
  }
  MemoryOutputStream out;
  // The -1 is widened to 64 one bits: nine bytes of seven bits cover 63 of them, and the tenth
  // carries the last as 0x01.
  out.writeInt16(-1);
  ASSERT_EQ(out.pos(), 10u);
  EXPECT_EQ(bytesOf(out, 10), std::string(9, '\xFF') + '\x01');
  out.writeRawUInt64(0x0102030405060708ull);
  // An empty string adds neither a length nor a terminator: the position stays at 10 varint bytes
  // plus 8 raw ones.
  out.writeString("");
  EXPECT_EQ(out.pos(), 18u);
  MemoryInputStream in(out.buffer(), size_t(out.pos()));
  EXPECT_EQ(in.readInt16(), -1);
  EXPECT_EQ(in.readRawUInt64(), 0x0102030405060708ull);
}

TEST(ByteStreams, MemoryStreamGrowth)
{
  MemoryOutputStream out;
  EXPECT_EQ(out.size(), 0u);
  out.writeByte(1);
  EXPECT_EQ(out.size(), 2048u);
  // Fills the first block to its last byte, which must not grow it yet; the 2049th byte does, by
  // 8192.
  for (int i = 1; i < 2048; i++) out.writeByte(uint8_t(i));
  EXPECT_EQ(out.size(), 2048u);
  out.writeByte(0);
  EXPECT_EQ(out.size(), 10240u);
  // Asking for less than the current capacity leaves it alone.
  out.resize(100);
  EXPECT_EQ(out.size(), 10240u);
}

TEST(BytecodeDump, MatchesTheGoldenListing)
{
  const std::string dir = KOR_GOLDEN_DIR;
  std::string src = readFile(dir + "/dump_nested.nut");
  CompilerVm vm;
  SQObjectPtr proto;
  ASSERT_TRUE(Compile(vm.v, src.data(), src.size(), nullptr, "dump_nested.nut", proto, false));
  MemoryOutputStream out;
  Dump(&out, _funcproto(proto), true, 3);
  std::string got = bytesOf(out, size_t(out.pos()));
  std::string expected = readFile(dir + "/dump_nested.txt");
  // With this variable set the test rewrites the listing from the current output and returns
  // without comparing anything.
  if (getenv("KOR_UPDATE_GOLDEN"))
  {
    std::ofstream(dir + "/dump_nested.txt", std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, expected);
  // The main function comes after its nested one, each with its own header.
  EXPECT_LT(got.find("*****FUNCTION [sum]"), got.find("*****FUNCTION [__main__]"));
}

TEST(BytecodeDump, HintWordsJumpNotesAndMissingLines)
{
  CompilerVm vm;
  Arena arena(vm.ss->_allocctx, "test");
  SQCompilationContext ctx(vm.v, &arena, "t.nut", "", 0, nullptr, false);
  SQFuncState fs(vm.ss, nullptr, ctx);
  fs._name = SQString::Create(vm.ss, "f");
  fs.AddInstruction(_OP_GET_LITERAL, 1, fs.GetConstant(fs.CreateString("k")), 0, 0);
  fs.AddInstruction(_OP_DATA_NOP);
  // These fill slots 2 to 9, so the jump below lands at 10. The listing is checked by index, so no
  // add may be merged with another.
  for (int i = 2; i < 10; i++) fs.AddInstruction(_OP_LOADNULLS, 2, 1);
  fs._optimization = false;
  // The first operand is a signed byte offset counted from the next instruction: 0xFE is -2, and
  // 10 + 1 - 2 gives the 9 in the note, while the operand itself prints as 254.
  fs.AddInstruction(_OP_JCMPI, 0xFE, 0, 1, 0);
  fs.AddInstruction(_OP_RETURN, 0xFF, 0);
  SQObjectPtr proto(fs.BuildProto());
  MemoryOutputStream out;
  Dump(&out, _funcproto(proto), false, -1);
  std::string got = bytesOf(out, size_t(out.pos()));
  EXPECT_NE(got.find("-----LITERALS\n[0] string(\"k\")\n-----STATIC MEMOS\n"), std::string::npos);
  // The word after the literal load is listed as a hint with its raw value, and the line column
  // stays blank because no line was recorded.
  EXPECT_NE(got.find("[line    ] [op 001] HINT (0x0)\n"), std::string::npos) << got;
  EXPECT_NE(got.find("[op 010]       _OP_JCMPI 254 0 1 0  // jump to 9\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("]>["), std::string::npos);
}
