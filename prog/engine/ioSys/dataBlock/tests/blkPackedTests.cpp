// Compressed BLK forms: form 2 against the zstd command, forms 3 to 5 against an image's shared name map.
#include "../blkPacked.h"
#include "blkStreamUtil.h"

#include <ioSys/kor_dataBlockUtils.h>
#include <ioSys/kor_zstdIo.h>

#include <string>
#include <vector>

namespace
{
// Runs the form-2 reader from behind the form byte; load exceptions count as failure.
bool load_form2(DataBlock &b, const std::string &bytes)
{
  InPlaceMemLoadCB in(bytes.data(), int(bytes.size()));
  try
  {
    in.seekto(1);
    return blk_load_packed_form(b, in);
  }
  catch (const IGenLoad::LoadException &)
  {
    return false;
  }
}

// Twenty sibling blocks that differ only in one int (0, 7, up to 133) give the compressor plenty
// of repetition. The tree uses three names, greeting, item and value, which matters where a shared
// name map holds only some of them.
void fill(DataBlock &b)
{
  b.addStr("greeting", "hello, world");
  for (int i = 0; i < 20; i++) b.addNewBlock("item")->addInt("value", i * 7);
}
} // namespace

TEST(BlkPacked, Form2BodyIsAZstdFrameOfForm1)
{
  DataBlock src;
  fill(src);
  MemorySaveCB out(256);
  out.write("xy", 2); // the header is patched where the block starts
  dblk::pack_to_stream(src, out, 1024);
  std::string bytes = take(out).substr(2);
  // The header is one little-endian word: the form in the low byte, the size of the frame behind
  // the header in the upper 24 bits. A frame of 300 bytes gives 0x00012C02, stored as 02 2C 01 00.
  // The uint8_t casts keep bytes above 0x7F from being sign-extended over the others.
  uint32_t header =
      uint8_t(bytes[0]) | uint8_t(bytes[1]) << 8 | uint8_t(bytes[2]) << 16 | uint32_t(uint8_t(bytes[3])) << 24;
  EXPECT_EQ(header & 0xFF, 2u);
  EXPECT_EQ(header >> 8, bytes.size() - 4);
  EXPECT_EQ(run_zstd("-d", bytes.substr(4)), form1(src));

  DataBlock back;
  // Bytes behind the frame must not disturb the load, so the reader cannot take everything up to
  // the end of the stream as the frame.
  ASSERT_TRUE(load_form2(back, bytes + "tail"));
  EXPECT_TRUE(back == src);
}

TEST(BlkPacked, Form2FromTheZstdCommandLoads)
{
  DataBlock src;
  fill(src);
  std::string frame = run_zstd("-18", form1(src));
  uint32_t header = (uint32_t(frame.size()) << 8) | 2;
  std::string bytes(reinterpret_cast<const char *>(&header), 4);
  DataBlock back;
  ASSERT_TRUE(load_form2(back, bytes + frame));
  EXPECT_TRUE(back == src);
}

TEST(BlkPacked, DamagedForm2FailsWithoutCrashing)
{
  Sinks sinks;
  DataBlock src;
  fill(src);
  MemorySaveCB out(256);
  dblk::pack_to_stream(src, out, 256);
  std::string good = take(out);
  for (size_t len = 0; len < good.size(); len++)
  {
    DataBlock b;
    EXPECT_FALSE(load_form2(b, good.substr(0, len))) << "prefix " << len;
  }
  // The flips start behind the four header bytes, so form and size stay valid and the damage
  // reaches the decoder. The result is not checked, since a flipped bit may still decode; what
  // counts is that the call returns and that no fatal is recorded.
  for (size_t i = 4; i < good.size(); i++)
  {
    std::string bad = good;
    bad[i] = char(bad[i] ^ 0x10);
    DataBlock b;
    load_form2(b, bad);
  }
  // The frame itself is intact and its size correct, so the rejection has to come from looking at
  // the decompressed data, which starts with 3.
  std::string notForm1 = run_zstd("-3", "\x03rest");
  uint32_t header = (uint32_t(notForm1.size()) << 8) | 2;
  DataBlock b;
  EXPECT_FALSE(load_form2(b, std::string(reinterpret_cast<const char *>(&header), 4) + notForm1));
  EXPECT_TRUE(sinks.fatals.empty());
}

namespace
{
// Unlike load_form2, this reads the form byte itself, because the loader takes the form as an
// argument. A load exception ends as false plus a text in err, like other failures.
bool load_vromfs(DataBlock &b, TestImage &t, std::string &err)
{
  ImageReader in(t);
  try
  {
    uint8_t form = 0;
    in.read(&form, 1);
    return blk_load_vromfs_form(b, in, form, err);
  }
  catch (const IGenLoad::LoadException &)
  {
    err = "exception";
    return false;
  }
}
} // namespace

TEST(BlkPacked, SharedNameMapFormsRoundTrip)
{
  DBNameMap *shared = dblk::create_db_names();
  // The map lacks the name value, so the round trip also covers a name that the dump has to supply
  // itself.
  for (const char *n : {"greeting", "item"}) shared->addNameId(n);
  DataBlock src;
  fill(src);

  for (bool pack : {false, true})
  {
    MemorySaveCB out(256);
    ASSERT_TRUE(src.saveBinDumpWithSharedNamemap(out, shared, pack, nullptr));
    TestImage img(*shared, 77);
    img.blk = take(out);
    img.set();
    EXPECT_EQ(img.blk[0], pack ? 4 : 3);

    std::string err;
    {
      DataBlock back;
      ASSERT_TRUE(load_vromfs(back, img, err)) << err;
      EXPECT_TRUE(back == src);
      // Names of the shared map keep their ids in the loaded tree: greeting was added first, so it
      // is 0.
      EXPECT_EQ(back.getNameId("greeting"), 0);
      DBNameMap *again = dblk::get_vromfs_shared_name_map(&img.fs);
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(again->refCount.load(), 2); // the tree's unit and ours
      EXPECT_EQ(dblk::release_vromfs_shared_name_map(again), 1);
    }
    EXPECT_EQ(dblk::discard_unused_shared_name_maps(), 0);
  }
  dblk::destroy_db_names(shared);
}

TEST(BlkPacked, SmallDumpsChooseThePlainFormWhenSmaller)
{
  std::string tiny("\x01\x02", 2);
  InPlaceMemLoadCB in(tiny.data(), 2);
  MemorySaveCB out(64);
  dblk::pack_shared_nm_dump_to_stream(out, in, 2, nullptr);
  // Two bytes are less than the overhead of a zstd frame, so the dump goes out as form byte 3 plus
  // the raw bytes.
  EXPECT_EQ(take(out), std::string("\x03\x01\x02", 3));

  std::string zeros(127, '\0');
  InPlaceMemLoadCB in2(zeros.data(), 127);
  MemorySaveCB out2(64);
  dblk::pack_shared_nm_dump_to_stream(out2, in2, 127, nullptr);
  std::string packed = take(out2);
  EXPECT_EQ(packed[0], 4);
  EXPECT_LT(packed.size(), 128u);
}

TEST(BlkPacked, SharedNameMapFormsFailCleanly)
{
  Sinks sinks;
  DBNameMap shared;
  shared.addNameId("item");
  DataBlock src;
  fill(src);
  MemorySaveCB out(256);
  ASSERT_TRUE(src.saveBinDumpWithSharedNamemap(out, &shared, true, nullptr));
  TestImage img(shared, 78);
  img.blk = take(out);
  img.set();
  std::string err;

  {
    // The bytes are valid, but a plain memory reader has no image behind it to supply the shared
    // name map, so the form is refused with a message.
    InPlaceMemLoadCB plain(img.blk.data(), int(img.blk.size()));
    plain.seekto(1);
    DataBlock b;
    EXPECT_FALSE(blk_load_vromfs_form(b, plain, 4, err));
    EXPECT_EQ(err, "binary format with shared namemap (\\3, \\4, \\5) may be read from vromfs only");
  }
  {
    std::string form5 = img.blk;
    form5[0] = 5;
    std::swap(form5, img.blk);
    img.set();
    DataBlock b;
    EXPECT_FALSE(load_vromfs(b, img, err)); // no dictionary in the image or anywhere mounted
    std::swap(form5, img.blk);
    img.set();
  }
  std::string good = img.blk;
  for (size_t i = 1; i < good.size(); i++)
  {
    img.blk = good;
    img.blk[i] = char(img.blk[i] ^ 0x21);
    img.set();
    DataBlock b;
    load_vromfs(b, img, err);
  }
  for (size_t len = 1; len < good.size(); len++)
  {
    img.blk = good.substr(0, len);
    img.set();
    DataBlock b;
    EXPECT_FALSE(load_vromfs(b, img, err)) << len;
  }
  EXPECT_EQ(dblk::discard_unused_shared_name_maps(), 0);
  EXPECT_TRUE(sinks.fatals.empty());
}

TEST(BlkPacked, DictHashAndRegistryEdges)
{
  std::string data(40, '\0');
  for (int i = 0; i < 40; i++) data[i] = char(i);
  EXPECT_EQ(dblk::get_vromfs_dict_hash(kor::Span<const char>(data.data(), 39)).size(), 0u);
  kor::Span<const char> h = dblk::get_vromfs_dict_hash(kor::Span<const char>(data.data(), 40));
  ASSERT_EQ(h.size(), 32u);
  // Each byte holds its own index, so a first byte of 8 places the 32-byte hash at offsets 8 to
  // 39. That is why 39 bytes are too few and give an empty span.
  EXPECT_EQ(h.data()[0], 8);
  EXPECT_EQ(dblk::release_vromfs_shared_name_map(nullptr), -1);
  EXPECT_EQ(dblk::release_vromfs_blk_ddict(nullptr), -1);
  int dummy;
  EXPECT_EQ(dblk::release_vromfs_blk_ddict(reinterpret_cast<ZSTD_DDict_s *>(&dummy)), -1);
}

TEST(BlkPacked, DictionaryFormUsesTheImageDictionaryUntilUnmounted)
{
  DBNameMap shared;
  shared.addNameId("item");
  DataBlock src;
  fill(src);

  TestImage img(shared, 79);
  std::string dict;
  for (int i = 0; i < 64; i++) dict += "item value greeting hello, world ";
  std::string dictName(64, 'a');
  for (int i = 0; i < 32; i++) memcpy(&dictName[i * 2], "5a", 2);
  dictName += ".dict";
  const char *names[3] = {dictName.c_str(), "a.blk", dblk::SHARED_NAMEMAP_FNAME};
  RomTab<const char> data[3];
  // The tables hold raw pointers and sizes into these strings, so layout must run again whenever
  // img.blk gets new content. The first run comes before the dump exists, because the image has to
  // offer the dictionary when cdict is built.
  auto layout = [&]
  {
    data[0] = {dict.data(), uint32_t(dict.size()), 0};
    data[1] = {img.blk.data(), uint32_t(img.blk.size()), 0};
    data[2] = {img.namemap.data(), uint32_t(img.namemap.size()), 0};
    img.fs.fileNames = {names, 3, 0};
    img.fs.fileData = {data, 3, 0};
  };
  layout();

  ZSTD_CDict_s *cdict = dblk::create_vromfs_blk_cdict(&img.fs, 18);
  ASSERT_NE(cdict, nullptr);
  MemorySaveCB out(256);
  ASSERT_TRUE(src.saveBinDumpWithSharedNamemap(out, &shared, true, cdict));
  zstd_destroy_cdict(cdict);
  img.blk = take(out);
  layout();
  EXPECT_EQ(img.blk[0], 5);

  std::string err;
  {
    DataBlock back;
    ASSERT_TRUE(load_vromfs(back, img, err)) << err;
    EXPECT_TRUE(back == src);
  }
  ZSTD_DDict_s *dd = dblk::get_vromfs_blk_ddict(&img.fs);
  ASSERT_NE(dd, nullptr);
  EXPECT_EQ(dblk::release_vromfs_blk_ddict(dd), 0);
  EXPECT_EQ(dblk::discard_unused_blk_ddict(), 0);

  // Mounted, looked up, unmounted: the hook drops the entry while the table is held for writing.
  dd = dblk::get_vromfs_blk_ddict(&img.fs);
  ASSERT_NE(dd, nullptr);
  EXPECT_EQ(dblk::release_vromfs_blk_ddict(dd), 0);
  add_vromfs(&img.fs);
  remove_vromfs(&img.fs);
  // After the unmount dd is stale and serves only as a key: -1 means the registry no longer knows
  // it.
  EXPECT_EQ(dblk::release_vromfs_blk_ddict(dd), -1);
  EXPECT_EQ(dblk::discard_unused_blk_ddict(), 0);
  EXPECT_EQ(dblk::discard_unused_shared_name_maps(), 0);
}
