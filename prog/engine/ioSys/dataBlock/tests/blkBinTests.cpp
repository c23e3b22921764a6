// Binary BLK form: exact bytes, round trips, name tables and damaged input.
#include "blkTestUtil.h"
#include "blkTextUtil.h"

#include <ioSys/kor_dataBlockUtils.h>
#include <ioSys/kor_chainedMemIo.h>
#include <ioSys/kor_memIo.h>
#include <memory/kor_memBase.h>

#include <kor_testSupport.h>

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{
// Tests the binary form of a DataBlock and the name table inside it. Trees are built in memory,
// turned into bytes by save and read back by load, and the results are compared as trees, as exact
// hex dumps or as accept and refuse verdicts. Damaged input is made by cutting, flipping or
// editing saved bytes, or is written out by hand, and must fail without a fatal error. The name
// table tests compare the table hash with a separate Python calculation and check how ids are kept
// when a table is shrunk.
std::string save(const DataBlock &b)
{
  MemorySaveCB out(256);
  EXPECT_TRUE(b.saveToStream(out));
  // The length is taken before takeMem hands the written memory over to the reader.
  std::string bytes(size_t(out.tell()), '\0');
  MemoryLoadCB in(out.takeMem(), true);
  in.read(bytes.data(), int(bytes.size()));
  return bytes;
}

std::string hex(const std::string &s)
{
  std::string r;
  char buf[4];
  // The bytes are taken as unsigned char, as a negative char would print as FFFFFF80 instead of
  // 80. Two digits, the space and the zero byte fill buf exactly.
  for (unsigned char c : s)
  {
    snprintf(buf, sizeof(buf), "%02X ", c);
    r += buf;
  }
  if (!r.empty()) r.pop_back();
  return r;
}

// Loads a form-1 stream; exceptions count as failure, as in the stream loader.
bool load(DataBlock &b, const std::string &bytes)
{
  InPlaceMemLoadCB in(bytes.data(), int(bytes.size()));
  try
  {
    // Starting from 0 makes a stream without even this byte fail the comparison below.
    // loadFromBinDump expects the form byte to be consumed already.
    char form = 0;
    in.read(&form, 1);
    return form == 1 && b.loadFromBinDump(in, nullptr);
  }
  catch (const IGenLoad::LoadException &)
  {
    return false;
  }
}

// Builds a tree that uses each way of storing a value: in the record, as a name reference, as a
// shared text and as a payload in the data area. It also has nested, empty and nameless blocks.
void fill_sample(DataBlock &b)
{
  b.addInt("count", 7);
  b.addStr("title", "count"); // a name reference
  b.addStr("s1", "shared text");
  b.addStr("s2", "shared text");
  b.addPoint3("p", Point3(1, 2, 3));
  b.addTm("tm", TMatrix{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {4, 5, 6}}});
  b.addInt64("wide", 0x123456789ll);
  b.addBool("on", true);
  DataBlock *a = b.addNewBlock("A");
  a->addNewBlock("A1")->addIPoint2("ip", IPoint2(4, 5));
  a->addNewBlock("A2");
  b.addNewBlock("B")->addNewBlock("B1")->addStr("s", "shared text");
  b.addNewBlock(nullptr)->addReal("r", 0.5f);
}
} // namespace

// After the form byte come the name count, the size and bytes of the name texts if there are
// names, then the counts of blocks and parameters, the data size, the data, the parameter records
// and the block records.
TEST(BlkBinary, ExactBytesOfSmallTrees)
{
  DataBlock empty;
  EXPECT_EQ(hex(save(empty)), "01 00 01 00 00 00 00 00");

  DataBlock one;
  one.addInt("a", 5);
  // One name of 2 bytes, "a" and its zero; one block, one parameter, no data. The parameter is
  // name id 0 with type 2 in the top byte, then the value 5. The block record is no name, one
  // parameter, no children.
  EXPECT_EQ(hex(save(one)), "01 01 02 61 00 01 01 00 00 00 00 02 05 00 00 00 00 01 00");

  DataBlock ref;
  ref.addStr("a", "a");
  // The value equals a known name, so no text is stored: bit 31 marks a reference and the low bits
  // give name id 0.
  EXPECT_EQ(hex(save(ref)), "01 01 02 61 00 01 01 00 00 00 00 01 00 00 00 80 00 01 00");

  // 5 bytes of texts, 3 of padding, the point2 at 8: D = 16.
  DataBlock padded;
  padded.addStr("a", "xy");
  padded.addStr("a", "zw");
  padded.addPoint2("b", Point2(1, 2));
  std::string bytes = save(padded);
  // names a b, then B P D and the area: 6 bytes of texts, 2 of padding, the point2 at 8
  EXPECT_EQ(hex(bytes.substr(7, 19)), "01 03 10 78 79 00 7A 77 00 00 00 00 00 80 3F 00 00 00 40");
  // The data ends at byte 26 and two 8-byte string records follow, so this is the third record:
  // name id 1, type 4, offset 8 into the data.
  EXPECT_EQ(hex(bytes.substr(26 + 16, 8)), "01 00 00 04 08 00 00 00");
}

// Breadth-first order puts the children of a block next to each other, so a record needs only
// their count and the index of the first.
TEST(BlkBinary, BreadthFirstRecordsAndSharedData)
{
  DataBlock root;
  DataBlock *a = root.addNewBlock("A");
  a->addNewBlock("A1");
  a->addNewBlock("A2");
  root.addNewBlock("B")->addNewBlock("B1");
  root.addStr("x", "same");
  root.addStr("y", "same");
  std::string bytes = save(root);
  // names A A1 A2 B B1 x y; then B=6 P=2 D=5, "same\0", two records pointing at 0.
  size_t at = 1 + 1 + 1 + 2 + 3 + 3 + 2 + 3 + 2 + 2;
  // Six blocks are the root and its five descendants. Five bytes of data show that the text used
  // by both x and y was written once.
  EXPECT_EQ(hex(bytes.substr(at, 3)), "06 02 05");
  EXPECT_EQ(bytes.substr(at + 3, 5), std::string("same", 5));
  // Skips the three counts, the 5 data bytes and two 8-byte parameter records. Each block record
  // holds the name id plus one, with 0 for no name, then the parameter count and the child count;
  // the first child's index follows only when there are children.
  EXPECT_EQ(hex(bytes.substr(at + 8 + 16)),
            "00 02 02 01 " // root: 2 children from 1
            "01 00 02 03 " // A: children from 3
            "04 00 01 05 " // B: child at 5
            "02 00 00 03 00 00 05 00 00");
}

TEST(BlkBinary, SaveLoadSaveIsStable)
{
  DataBlock src;
  fill_sample(src);
  // No parameter or block uses this name. It has to survive all the same, or the ids and the
  // second save would differ.
  src.addNameId("unused");
  std::string first = save(src);

  DataBlock loaded;
  ASSERT_TRUE(load(loaded, first));
  EXPECT_TRUE(all_in_image(loaded));
  EXPECT_TRUE(loaded == src);
  EXPECT_EQ(loaded.getNameId("unused"), src.getNameId("unused"));
  // Equal trees could still be stored differently, so the bytes are compared too.
  EXPECT_EQ(save(loaded), first);
  EXPECT_EQ(loaded.getBlockByName(loaded.getNameId("B"))->getBlock(0)->getStr("s"), std::string("shared text"));

  loaded.getBlock(0)->setInt("late", 3); // written to after loading: converted out of the image
  DataBlock again;
  ASSERT_TRUE(load(again, save(loaded)));
  EXPECT_EQ(again.getBlock(0)->getInt("late"), 3);
}

TEST(BlkBinary, DamagedDumpsFailWithoutCrashing)
{
  Sinks sinks;
  DataBlock src;
  fill_sample(src);
  std::string good = save(src);
  for (size_t len = 0; len < good.size(); len++)
  {
    // Each proper prefix lacks some byte that the header or the records promise, so none may load.
    DataBlock b;
    EXPECT_FALSE(load(b, good.substr(0, len))) << "prefix " << len;
  }
  // Starts behind the form byte, which load itself tests. Bit 0 moves a count, id or offset by
  // one; bit 7 of a varint byte changes whether another byte follows.
  for (size_t i = 1; i < good.size(); i++)
    for (int bit : {0, 7})
    {
      std::string bad = good;
      bad[i] = char(bad[i] ^ (1 << bit));
      DataBlock b;
      if (!load(b, bad)) continue;
      // Accepted damage stays inside the image: every value can be read and written again.
      save(b);
    }
  EXPECT_TRUE(sinks.fatals.empty());
}

namespace
{
// The engine's temporary heap, recording the largest single request made through it.
struct LargestRequest final : IMemAlloc
{
  // Initialised before the constructor body runs, so it holds the real heap and not this object.
  IMemAlloc *heap = tmpmem;
  size_t largest = 0;
  LargestRequest() { tmpmem = this; }
  ~LargestRequest() { tmpmem = heap; }
  // Notes the size before the heap is asked, so a request that fails counts as well.
  size_t seen(size_t sz)
  {
    largest = std::max(largest, sz);
    return sz;
  }
  void destroy() override {}
  bool isEmpty() override { return heap->isEmpty(); }
  size_t getSize(void *p) override { return heap->getSize(p); }
  void *alloc(size_t sz) override { return heap->alloc(seen(sz)); }
  void *tryAlloc(size_t sz) override { return heap->tryAlloc(seen(sz)); }
  void *allocAligned(size_t sz, size_t alignment) override { return heap->allocAligned(seen(sz), alignment); }
  bool resizeInplace(void *p, size_t sz) override { return heap->resizeInplace(p, seen(sz)); }
  void *realloc(void *p, size_t sz) override { return heap->realloc(p, seen(sz)); }
  void free(void *p) override { heap->free(p); }
  void freeAligned(void *p) override { heap->freeAligned(p); }
};

// A stream that does not know its size, as a decompressing one.
struct UnsizedLoad : InPlaceMemLoadCB
{
  using InPlaceMemLoadCB::InPlaceMemLoadCB;
  // Without a size the loader cannot compare the counts in the header with the bytes left.
  int64_t getTargetDataSize() override { return -1; }
};
} // namespace

// Counts from the header claim memory only as the bytes they count arrive: a stream of unknown size that promises
// 241 million parameter records (1.9 GB) and ends after the header fails without a large allocation.
TEST(BlkBinary, UnsizedStreamAllocatesOnlyWhatArrives)
{
  Sinks sinks;
  // Begins after the form byte, as loadFromBinDump is called directly. The parameter count is four
  // 7-bit groups, lowest first: 64 + 7680 + 1916928 + 239075328 = 241000000. The length is given
  // because the text contains zero bytes.
  const std::string header("\x00\x01\xc0\xbc\xf5\x72\x00", 7); // no names, one block, 241000000 params, no data
  // The empty tail ends before the first record. The long one supplies 12500 records of 8 bytes,
  // so reading gets under way before the stream runs out.
  for (const std::string &tail : {std::string(), std::string(100000, '\0')})
  {
    const std::string bytes = header + tail;
    UnsizedLoad in(bytes.data(), int(bytes.size()));
    DataBlock b;
    // Declared after b and so destroyed before it: b frees its memory straight to the real heap,
    // which is where the wrapper got it.
    LargestRequest heap;
    bool ok = true;
    try
    {
      ok = b.loadFromBinDump(in, nullptr);
    }
    catch (const IGenLoad::LoadException &)
    {
      ok = false;
    }
    EXPECT_FALSE(ok);
    EXPECT_LT(heap.largest, size_t(4) << 20) << "tail " << tail.size();
  }
}

TEST(BlkBinary, RejectsOutOfRangeRecords)
{
  Sinks sinks;
  struct Case
  {
    const char *what;
    std::string bytes;
  };
  // Each entry breaks one rule. "string offset" points at 9 in an empty area, "own child" names
  // block 0 as its own first child, and "child past end" claims children 1 and 2 where only block
  // 1 exists. Lengths are explicit because of the zero bytes, and "a" stands in a literal of its
  // own so that it is not read as another digit of the hex escape before it.
  const Case cases[] = {
      {"no blocks", std::string("\x01\x00\x00\x00\x00", 5)},
      {"param name id", std::string("\x01\x00\x01\x01\x00"
                                    "\x00\x00\x00\x02\x05\x00\x00\x00"
                                    "\x00\x01\x00",
                                    16)},
      {"string offset", std::string("\x01\x01\x02"
                                    "a\0"
                                    "\x01\x01\x00"
                                    "\x00\x00\x00\x01\x09\x00\x00\x00"
                                    "\x00\x01\x00",
                                    19)},
      {"payload offset", std::string("\x01\x01\x02"
                                     "a\0"
                                     "\x01\x01\x00"
                                     "\x00\x00\x00\x04\x00\x00\x00\x00"
                                     "\x00\x01\x00",
                                     19)},
      {"own child", std::string("\x01\x00\x01\x00\x00"
                                "\x00\x00\x01\x00",
                                9)},
      {"child past end", std::string("\x01\x00\x02\x00\x00"
                                     "\x00\x00\x02\x01"
                                     "\x00\x00\x00",
                                     12)},
      {"block name", std::string("\x01\x00\x01\x00\x00"
                                 "\x01\x00\x00",
                                 8)},
      {"param count", std::string("\x01\x00\x01\x00\x00"
                                  "\x00\x01\x00",
                                  8)},
  };
  for (const Case &c : cases)
  {
    DataBlock b;
    EXPECT_FALSE(load(b, c.bytes)) << c.what;
    // A failed load must also leave the block marked as not valid.
    EXPECT_FALSE(b.isValid()) << c.what;
  }
  EXPECT_TRUE(sinks.fatals.empty());
}

namespace
{
// Reads seven bits per byte, lowest group first, while the top bit is set, and moves at past them:
// 80 01 gives 128. Five bytes are enough for 32 bits. The number must be complete in s.
uint32_t get_varint(const std::string &s, size_t &at)
{
  uint32_t v = 0;
  for (int i = 0; i < 5; i++)
  {
    uint8_t b = uint8_t(s[at++]);
    v |= uint32_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) break;
  }
  return v;
}

// Where the parts of a saved form-1 stream are.
struct Form1Layout
{
  uint32_t names = 0, areaSize = 0;
  size_t area = 0, params = 0;

  explicit Form1Layout(const std::string &s)
  {
    // Byte 0 is the form.
    size_t at = 1;
    names = get_varint(s, at);
    // The text size is present only when there are names. The right side is evaluated first, so at
    // has already moved past the size when the text bytes are added: for 01 01 02 61 00 it goes
    // from 2 to 3, then to 5.
    if (names) at += get_varint(s, at);
    // The block and parameter counts are read only to step over them.
    get_varint(s, at);
    get_varint(s, at);
    areaSize = get_varint(s, at);
    area = at;
    // The parameter records follow the data directly, with no padding between.
    params = at + areaSize;
  }
};
} // namespace

// Records are checked eight at a time and the rest one by one: a value at each position of a block of 20, at each
// edge of its range, must be judged the same.
TEST(BlkBinary, EveryParamRecordIsCheckedAtItsLimits)
{
  Sinks sinks;
  enum Kind
  {
    TEXT,
    NAME_REF,
    POINT3,
    TM,
    INT
  };
  // The record's two words, changed knowing the name count, the area size and the area's last zero byte.
  struct Edit
  {
    // Selects what the parameter under test holds before its record is edited.
    Kind kind;
    const char *what;
    // Whether the edited stream must still load.
    bool ok;
    void (*apply)(uint32_t &head, uint32_t &v, uint32_t names, uint32_t areaSize, uint32_t lastZero);
  };
  // The edits come in pairs around a limit where there is one. There are 20 names, so id 19 is the
  // last good one and 20 is refused. The area for "text" is 5 bytes with its last zero at 4, so
  // offset 4 is an empty text and 5 lies outside. A point3 takes 12 bytes and a tm 48, so d - 12
  // just fits while d - 11 and d - 47 run one byte over.
  const Edit edits[] = {
      {TEXT, "text at the last zero byte", true,
       [](uint32_t &, uint32_t &v, uint32_t, uint32_t, uint32_t z) { v = z; }},
      {TEXT, "text past the last zero byte", false,
       [](uint32_t &, uint32_t &v, uint32_t, uint32_t, uint32_t z) { v = z + 1; }},
      {NAME_REF, "last name", true,
       [](uint32_t &, uint32_t &v, uint32_t n, uint32_t, uint32_t) { v = 0x80000000u | (n - 1); }},
      {NAME_REF, "name past the last", false,
       [](uint32_t &, uint32_t &v, uint32_t n, uint32_t, uint32_t) { v = 0x80000000u | n; }},
      {POINT3, "payload ending at the area's end", true,
       [](uint32_t &, uint32_t &v, uint32_t, uint32_t d, uint32_t) { v = d - 12; }},
      {POINT3, "payload one byte past the end", false,
       [](uint32_t &, uint32_t &v, uint32_t, uint32_t d, uint32_t) { v = d - 11; }},
      {POINT3, "payload offset with bit 31", false,
       [](uint32_t &, uint32_t &v, uint32_t, uint32_t, uint32_t) { v = 0x80000000u; }},
      {TM, "tm one byte past the end", false,
       [](uint32_t &, uint32_t &v, uint32_t, uint32_t d, uint32_t) { v = d - 47; }},
      {INT, "any value word", true, [](uint32_t &, uint32_t &v, uint32_t, uint32_t, uint32_t) { v = 0xFFFFFFFFu; }},
      {INT, "name id past the last", false,
       [](uint32_t &h, uint32_t &, uint32_t n, uint32_t, uint32_t) { h = (h & 0xFF000000u) | n; }},
      {INT, "the no-name id", true,
       [](uint32_t &h, uint32_t &, uint32_t, uint32_t, uint32_t) { h = (h & 0xFF000000u) | 0xFFFFFFu; }},
      {INT, "the id below the no-name id", false,
       [](uint32_t &h, uint32_t &, uint32_t, uint32_t, uint32_t) { h = (h & 0xFF000000u) | 0xFFFFFEu; }},
      {INT, "type code 0", false, [](uint32_t &h, uint32_t &, uint32_t, uint32_t, uint32_t) { h &= 0xFFFFFFu; }},
      {INT, "type code 14", false,
       [](uint32_t &h, uint32_t &, uint32_t, uint32_t, uint32_t) { h = (h & 0xFFFFFFu) | 14u << 24; }},
      {INT, "type code 255", false, [](uint32_t &h, uint32_t &, uint32_t, uint32_t, uint32_t) { h |= 0xFF000000u; }},
  };
  // Positions 0 to 15 fill two groups of eight and 16 to 19 are the rest, so each edit meets both
  // ways of checking.
  for (const Edit &e : edits)
    for (int k = 0; k < 20; k++)
    {
      DataBlock src;
      // All 20 names differ, so the name count does not depend on k. Every parameter but number k
      // is an int, which leaves the data area to the value under test.
      for (int i = 0; i < 20; i++)
      {
        std::string name = "p" + std::to_string(i);
        if (i != k || e.kind == INT)
          src.addInt(name.c_str(), i);
        else if (e.kind == TEXT)
          src.addStr(name.c_str(), "text");
        else if (e.kind == NAME_REF)
          src.addStr(name.c_str(), "p0");
        else if (e.kind == POINT3)
          src.addPoint3(name.c_str(), Point3(1, 2, 3));
        else
          src.addTm(name.c_str(), TMatrix{});
      }
      std::string bytes = save(src);
      Form1Layout at(bytes);
      // A record is two 4-byte words: the name id in the low 24 bits with the type above it, then
      // the value. It may start at an odd offset, hence the memcpy calls.
      const size_t rec = at.params + size_t(k) * 8;
      uint32_t head, v;
      memcpy(&head, &bytes[rec], 4);
      memcpy(&v, &bytes[rec + 4], 4);
      // The last zero byte matters only to the TEXT edits, whose area is sure to have one; for an
      // empty area the result is not used.
      e.apply(head, v, at.names, at.areaSize, uint32_t(bytes.substr(at.area, at.areaSize).rfind('\0')));
      memcpy(&bytes[rec], &head, 4);
      memcpy(&bytes[rec + 4], &v, 4);
      DataBlock b;
      EXPECT_EQ(load(b, bytes), e.ok) << e.what << " at " << k;
    }
  EXPECT_TRUE(sinks.fatals.empty());
}

// "@null" names a parameter with no name: lookups never find it, and the text, binary forms and copies keep it.
TEST(BlkBinary, NamelessParametersSurviveEveryForm)
{
  Reporter reporter;
  DataBlock::InstallReporterRAII guard(&reporter);
  DataBlock src;
  // Uses both kinds of quotes, a nameless parameter on either side of a named one, and one in a
  // nested block.
  ASSERT_TRUE(parse_text(src, "'@null':i=1\nx:i=2\n\"@null\":t='s'\nsub{'@null':r=1.5; y:b=yes}\n"));
  EXPECT_TRUE(reporter.messages.empty()) << reporter.last();
  ASSERT_EQ(src.paramCount(), 3u);
  EXPECT_EQ(src.getParamNameId(0), -1);
  EXPECT_EQ(src.getParamName(0), nullptr);
  EXPECT_EQ(src.getInt(0), 1);
  EXPECT_EQ(src.getInt("x"), 2);
  EXPECT_EQ(src.findParam(-1), -1);
  EXPECT_EQ(src.findParam(int(DataBlock::NO_PARAM_NAME_ID)), -1); // the reserved id finds nothing either
  // Index 3 follows the three parsed parameters, so a null name adds a new parameter each time and
  // does not replace an earlier nameless one.
  EXPECT_EQ(src.addInt(nullptr, 5), 3);
  EXPECT_EQ(src.addStr(nullptr, "t"), 4);
  EXPECT_EQ(src.getParamNameId(4), -1);

  const std::string text = write_text(src, Style::Indented);
  EXPECT_NE(text.find("\"@null\":i=1"), std::string::npos) << text;
  DataBlock fromText;
  ASSERT_TRUE(parse_text(fromText, text)) << text;
  EXPECT_TRUE(fromText == src) << text;

  DataBlock fromBinary;
  ASSERT_TRUE(load(fromBinary, save(src)));
  EXPECT_TRUE(fromBinary == src);
  // Index 3 was added through a null name and not parsed from "@null"; both must come back the
  // same.
  EXPECT_EQ(fromBinary.getParamNameId(3), -1);
  EXPECT_EQ(save(fromBinary), save(src));

  // Saving and loading get the same map. The inner scope ends the loaded block before the map is
  // destroyed.
  DBNameMap *shared = dblk::create_db_names();
  shared->addNameId("x");
  {
    MemorySaveCB dump(256);
    ASSERT_TRUE(src.saveBinDumpWithSharedNamemap(dump, shared, false, nullptr));
    DataBlock fromShared;
    MemoryLoadCB in(dump.takeMem(), true);
    EXPECT_TRUE(fromShared.loadBinDumpWithSharedNamemap(in, shared, nullptr));
    EXPECT_TRUE(fromShared == src);
  }
  dblk::destroy_db_names(shared);

  // Copy construction, setFrom and adding a whole block as a child are separate ways to copy, so
  // each is tried.
  DataBlock copy(src), assigned;
  assigned.setFrom(src.getBlock(0));
  EXPECT_TRUE(copy == src);
  EXPECT_EQ(assigned.getParamNameId(0), -1);
  EXPECT_EQ(assigned.getReal(0), 1.5f);
  DataBlock other;
  other.addNewBlock(&src, nullptr);
  EXPECT_TRUE(*other.getBlock(0) == src);
  fromBinary.setInt(0, 9); // a nameless parameter of an image block converts like any other
  EXPECT_EQ(fromBinary.getInt(0), 9);
  EXPECT_EQ(fromBinary.getParamNameId(0), -1);
  EXPECT_TRUE(reporter.messages.empty()) << reporter.last();
}

TEST(BlkNameTable, ReadsAndRejects)
{
  Sinks sinks;
  struct Case
  {
    std::string bytes;
    bool ok;
    std::vector<std::string> names;
  };
  // A table is the name count, the text size and the texts, each ended by a zero byte, though the
  // last may simply run to the end: "ab", zero, "c" gives two names, and "a", zero gives "a" and
  // an empty one. Refused are a table with too few texts for its count, one that holds "a" twice,
  // and a size of 2 << 28, which is 512 MiB.
  const Case cases[] = {
      {std::string("\x00", 1), true, {}},
      {std::string("\x02\x02"
                   "a\0",
                   4),
       true,
       {"a", ""}},
      {std::string("\x02\x04"
                   "ab\0c",
                   6),
       true,
       {"ab", "c"}},
      {std::string("\x01\x00", 2), false, {}},
      {std::string("\x03\x02"
                   "a\0",
                   4),
       false,
       {}},
      {std::string("\x02\x04"
                   "a\0a\0",
                   6),
       false,
       {}},
      {std::string("\x01\x80\x80\x80\x80\x02", 6), false, {}}, // T above 256 MiB
  };
  for (const Case &c : cases)
  {
    DBNameMap names;
    InPlaceMemLoadCB in(c.bytes.data(), int(c.bytes.size()));
    ASSERT_EQ(dblk::read_names(in, names, nullptr), c.ok) << hex(c.bytes);
    // What a refused table leaves in the map is not looked at.
    if (!c.ok) continue;
    ASSERT_EQ(names.nameCount(), int(c.names.size()));
    for (size_t i = 0; i < c.names.size(); i++) EXPECT_EQ(names.getName(int(i)), c.names[i]);
  }
  EXPECT_TRUE(sinks.fatals.empty());
  EXPECT_TRUE(sinks.asserts.empty());
}

TEST(BlkNameTable, HashOfWrittenTableMatchesRead)
{
  DBNameMap names;
  // The long name makes the table exceed one 32-byte block, so the hash goes through its block
  // loop as well as its tail.
  for (const char *n : {"alpha", "beta", "a rather longer name that spans more than one unrolled block of words"})
    names.addNameId(n);
  MemorySaveCB out(64);
  uint64_t written = 0, read = 0;
  ASSERT_TRUE(dblk::write_names(out, names, &written));
  MemoryLoadCB in(out.takeMem(), true);
  DBNameMap back;
  ASSERT_TRUE(dblk::read_names(in, back, &read));
  EXPECT_NE(written, 0u);
  EXPECT_EQ(written, read);

  DBNameMap empty;
  MemorySaveCB out2(16);
  // written still holds the first hash, so reading 0 afterwards shows that the call stores a
  // result for an empty table too. Such a table is just the zero count byte.
  ASSERT_TRUE(dblk::write_names(out2, empty, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(out2.tell(), 1);
}

namespace
{
// The MUM hash block function and multiply step of the public mum.h, written apart from the library's code, and the
// table hash built on them: the block function from T + N, then one step of the result with itself.
const char *const MUM_PY = R"PY(
import sys
M = (1 << 64) - 1
BLOCK_START = 0xc42b5e2e6480b23b
UNROLL_PRIME = 0x7b51ec3d22f7096f
TAIL_PRIME = 0xaf47d47c99b1461b
PRIMES = [0x9ebdcae10d981691, 0x32b9b9b97a27ac7d, 0x29b5584d83d35bbd, 0x4b04e0e61401255f,
          0x25e8f7b1f1c9d027, 0x80d4c8c000f3e881, 0xbd1255431904b9dd, 0x8a3bd4485eee6d81,
          0x3bc721b2aad05197, 0x71b1a19b907d6e33, 0x525e6c1084a8534b, 0x9e4c2cd340c1299f,
          0xde3add92e94caa37, 0x7e14eadb1f65311d, 0x3f5aa40f89812853, 0x33b15a3b587d15c9]

def mum(v, p):
    r = v * p
    return ((r >> 64) + (r & M)) & M

def word(b):
    return int.from_bytes(b, 'little')

def hash_aligned(start, data, unroll):
    h = mum(start, BLOCK_START)
    left = data
    while len(left) > unroll * 8:
        for i in range(unroll):
            h ^= mum(word(left[8 * i:8 * i + 8]), PRIMES[i])
        left = left[unroll * 8:]
        h = mum(h, UNROLL_PRIME)
    for i in range(len(left) // 8):
        h ^= mum(word(left[8 * i:8 * i + 8]), PRIMES[i])
    tail = left[len(left) // 8 * 8:]
    if tail:
        h ^= mum(word(tail), TAIL_PRIME)
    return h

def varint(b, at):
    v = shift = 0
    while True:
        c = b[at]
        at += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            return v, at

unroll = int(sys.argv[1])
for path in sys.argv[2:]:
    table = open(path, 'rb').read()
    n, at = varint(table, 0)
    if n == 0:
        print('%016x' % 0)
        continue
    t, at = varint(table, at)
    h = hash_aligned(t + n, table[at:at + t], unroll)
    h = mum(h, h)
    print('%016x' % (h or 1))
)PY";
} // namespace

// Tables of 0 and 1 names and tables whose bytes end just before, on and just after 32, 64 and 256 bytes and past
// several 32-byte blocks, each with the tail lengths that follow.
TEST(BlkNameTable, HashMatchesAnIndependentMumHash)
{
  // No names at all, a table of 2 bytes and one of a single zero byte.
  std::vector<std::vector<std::string>> tables = {{}, {"a"}, {""}};
  for (size_t total : {7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 129u, 255u, 256u, 257u, 1000u})
  {
    std::vector<std::string> names;
    size_t used = 0;
    // Each name adds 10 bytes while more than 12 remain. For a total of 33 that gives three names,
    // 30 bytes, and a last one of two letters and its zero.
    for (int i = 0; used + 12 < total; i++, used += 10)
      names.push_back("name_" + std::to_string(1000 + i)); // 9 characters and the zero byte
    // The loop leaves at least 3 bytes, so this name is not empty and the subtraction cannot wrap.
    names.push_back(std::string(total - used - 1, 'z'));
    tables.push_back(names);
  }

  TempDir dir;
  // The 4 is the number of 8-byte words the script takes per block, 32 bytes.
  std::string cmd = "python3 " + shell_quote(dir.write("mum.py", MUM_PY)) + " 4";
  std::vector<uint64_t> ours;
  for (size_t i = 0; i < tables.size(); i++)
  {
    DBNameMap names;
    for (const std::string &n : tables[i]) names.addNameId(n.c_str());
    // The map must hold each name once; a repeated one would shift the table size that the case is
    // meant to have.
    ASSERT_EQ(names.nameCount(), int(tables[i].size()));
    MemorySaveCB out(64);
    uint64_t hash = 0, again = 0;
    ASSERT_TRUE(dblk::write_names(out, names, &hash));
    std::string bytes(size_t(out.tell()), '\0');
    MemoryLoadCB in(out.takeMem(), true);
    in.read(bytes.data(), int(bytes.size()));
    InPlaceMemLoadCB back(bytes.data(), int(bytes.size()));
    DBNameMap read;
    ASSERT_TRUE(dblk::read_names(back, read, &again));
    EXPECT_EQ(again, hash);
    ours.push_back(hash);
    // The files are passed in table order, and the script prints one line for each in that order.
    cmd += " " + shell_quote(dir.write("t" + std::to_string(i), bytes));
  }

  int status = -1;
  std::string lines = run_command(cmd, &status);
  EXPECT_EQ(status, 0);
  size_t at = 0;
  for (size_t i = 0; i < ours.size(); i++)
  {
    size_t lf = lines.find('\n', at);
    // Stops at the first missing line, since the hashes after it could not be matched to their
    // tables.
    ASSERT_NE(lf, std::string::npos) << "python3 gave no hash for table " << i;
    EXPECT_EQ(strtoull(lines.substr(at, lf - at).c_str(), nullptr, 16), ours[i])
        << "table " << i << " of " << tables[i].size() << " names";
    at = lf + 1;
  }
}

// Names found in both tables keep their old ids, so ids already in use stay right.
TEST(BlkNameTable, ShrinkKeepsOldOrder)
{
  auto map = [](std::initializer_list<const char *> list)
  {
    DBNameMap *m = dblk::create_db_names();
    for (const char *n : list) m->addNameId(n);
    return m;
  };
  auto names = [](const DBNameMap *m)
  {
    std::vector<std::string> r;
    for (int i = 0; i < m->nameCount(); i++) r.push_back(m->getName(i));
    return r;
  };
  DBNameMap *cur = map({"a", "b", "c"}), *old = map({"a", "x", "b"});
  dblk::ShrinkStats st{};
  DBNameMap *out = dblk::shrink_names_saving_order(*cur, *old, st);
  // "a" stays at 0 and "b" at 2. "x" is gone, and the new "c" takes its place at 1, so no
  // placeholder is needed.
  EXPECT_EQ(names(out), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(st.added, 1u);
  EXPECT_EQ(st.removed, 1u);
  EXPECT_EQ(st.placeholders, 0u);
  // The result is a map of its own and is destroyed apart from the two inputs.
  dblk::destroy_db_names(out);
  dblk::destroy_db_names(cur);
  dblk::destroy_db_names(old);

  cur = map({"a"});
  old = map({"a", "x", "y"});
  st = {};
  out = dblk::shrink_names_saving_order(*cur, *old, st);
  // Two names are gone and no new one can fill ids 1 and 2, so made-up names hold the places.
  EXPECT_EQ(names(out), (std::vector<std::string>{"a", "A", "B"}));
  EXPECT_EQ(st.removed, 2u);
  EXPECT_EQ(st.placeholders, 2u);
  dblk::destroy_db_names(out);
  dblk::destroy_db_names(cur);
  dblk::destroy_db_names(old);

  char buf[16];
  // Placeholders are numbers in base 64, lowest digit first, with A for 0 and B for 1: 65 is 1 + 1
  // * 64, "BB", and 4096 is 0 + 0 * 64 + 1 * 4096, "AAB".
  for (auto [n, text] : {std::pair{0, "A"}, {1, "B"}, {64, "AB"}, {65, "BB"}, {4096, "AAB"}})
  {
    make_placeholder_str(n, buf);
    EXPECT_STREQ(buf, text);
  }
}
