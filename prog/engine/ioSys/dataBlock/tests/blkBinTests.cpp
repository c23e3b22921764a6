// Binary BLK form: exact bytes, round trips, name tables and damaged input.
#include "blkTestUtil.h"

#include <ioSys/kor_dataBlockUtils.h>
#include <ioSys/kor_chainedMemIo.h>
#include <ioSys/kor_memIo.h>

#include <string>

namespace
{
std::string save(const DataBlock &b)
{
  MemorySaveCB out(256);
  EXPECT_TRUE(b.saveToStream(out));
  std::string bytes(size_t(out.tell()), '\0');
  MemoryLoadCB in(out.takeMem(), true);
  in.read(bytes.data(), int(bytes.size()));
  return bytes;
}

std::string hex(const std::string &s)
{
  std::string r;
  char buf[4];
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
    char form = 0;
    in.read(&form, 1);
    return form == 1 && b.loadFromBinDump(in, nullptr);
  }
  catch (const IGenLoad::LoadException &)
  {
    return false;
  }
}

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

TEST(BlkBinary, ExactBytesOfSmallTrees)
{
  DataBlock empty;
  EXPECT_EQ(hex(save(empty)), "01 00 01 00 00 00 00 00");

  DataBlock one;
  one.addInt("a", 5);
  EXPECT_EQ(hex(save(one)), "01 01 02 61 00 01 01 00 00 00 00 02 05 00 00 00 00 01 00");

  DataBlock ref;
  ref.addStr("a", "a");
  EXPECT_EQ(hex(save(ref)), "01 01 02 61 00 01 01 00 00 00 00 01 00 00 00 80 00 01 00");

  // 5 bytes of texts, 3 of padding, the point2 at 8: D = 16.
  DataBlock padded;
  padded.addStr("a", "xy");
  padded.addStr("a", "zw");
  padded.addPoint2("b", Point2(1, 2));
  std::string bytes = save(padded);
  // names a b, then B P D and the area: 6 bytes of texts, 2 of padding, the point2 at 8
  EXPECT_EQ(hex(bytes.substr(7, 19)), "01 03 10 78 79 00 7A 77 00 00 00 00 00 80 3F 00 00 00 40");
  EXPECT_EQ(hex(bytes.substr(26 + 16, 8)), "01 00 00 04 08 00 00 00");
}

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
  EXPECT_EQ(hex(bytes.substr(at, 3)), "06 02 05");
  EXPECT_EQ(bytes.substr(at + 3, 5), std::string("same", 5));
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
  src.addNameId("unused");
  std::string first = save(src);

  DataBlock loaded;
  ASSERT_TRUE(load(loaded, first));
  EXPECT_TRUE(all_in_image(loaded));
  EXPECT_TRUE(loaded == src);
  EXPECT_EQ(loaded.getNameId("unused"), src.getNameId("unused"));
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
    DataBlock b;
    EXPECT_FALSE(load(b, good.substr(0, len))) << "prefix " << len;
  }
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

TEST(BlkBinary, RejectsOutOfRangeRecords)
{
  Sinks sinks;
  struct Case
  {
    const char *what;
    std::string bytes;
  };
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
    EXPECT_FALSE(b.isValid()) << c.what;
  }
  EXPECT_TRUE(sinks.fatals.empty());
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
  ASSERT_TRUE(dblk::write_names(out2, empty, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(out2.tell(), 1);
}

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
  EXPECT_EQ(names(out), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(st.added, 1u);
  EXPECT_EQ(st.removed, 1u);
  EXPECT_EQ(st.placeholders, 0u);
  dblk::destroy_db_names(out);
  dblk::destroy_db_names(cur);
  dblk::destroy_db_names(old);

  cur = map({"a"});
  old = map({"a", "x", "y"});
  st = {};
  out = dblk::shrink_names_saving_order(*cur, *old, st);
  EXPECT_EQ(names(out), (std::vector<std::string>{"a", "A", "B"}));
  EXPECT_EQ(st.removed, 2u);
  EXPECT_EQ(st.placeholders, 2u);
  dblk::destroy_db_names(out);
  dblk::destroy_db_names(cur);
  dblk::destroy_db_names(old);

  char buf[16];
  for (auto [n, text] : {std::pair{0, "A"}, {1, "B"}, {64, "AB"}, {65, "BB"}, {4096, "AAB"}})
  {
    make_placeholder_str(n, buf);
    EXPECT_STREQ(buf, text);
  }
}
