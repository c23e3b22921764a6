// Image dumps: loaders against dumps from the python writer, rejection of damaged dumps, dissection.
#include "vromfsTestUtil.h"

#include "vromfsFormat.h"

#include <osApiWrappers/kor_files.h>

#include <gtest/gtest.h>

namespace
{
// Checks the image dump loaders against dumps that DumpMaker writes from small maps of names and
// contents. Well-formed dumps are loaded from a file and from memory, and their entries are
// compared with the sources. Other tests take a good dump, change chosen header, directory or body
// bytes, or cut it short, and expect null from the loaders. Offsets into a dump count from the
// file start, so a body offset has the 16-byte header added to it. The remaining tests cover
// header sizes, the extension header, body scrambling and images that point into the caller's
// bytes.
const std::map<std::string, std::string> SOURCES = {
    {"a/b.txt", "abc"},
    {"readme", std::string(5000, 'r') + "tail"},
    {"empty.bin", ""},
    {"z/deep/x.blk", std::string("\x01\x02\x03", 3)},
};

// Finds an entry by exact, case-sensitive name and copies its bytes. An empty file has the pointer
// value 1 with count 0, which works here because a string of length 0 reads nothing through the
// pointer. A missing name also returns an empty string, so the recorded failure is what tells the
// two apart.
std::string entry_of(const VirtualRomFsData *fs, const char *name)
{
  for (uint32_t i = 0; i < fs->fileNames.count; i++)
    if (strcmp(fs->fileNames[i], name) == 0) return std::string(fs->fileData[i].ptr, fs->fileData[i].count);
  ADD_FAILURE() << "no entry " << name;
  return {};
}

struct Variant
{
  const char *options;
};

class DumpLoad : public testing::TestWithParam<Variant>
{
};

// Each form is loaded twice. The file load is compared by the outside cmp tool with the source
// files on disk, the memory load directly with the strings in the map. Only the file load has a
// modification time; the memory load reports -1.
TEST_P(DumpLoad, EntriesEqualTheirSources)
{
  DumpMaker m;
  std::string dump = m.make("d.vromfs", SOURCES, GetParam().options);
  Image fs(load_vromfs_dump(dump.c_str(), stdmem));
  ASSERT_TRUE(fs);
  ASSERT_EQ(fs->fileNames.count, SOURCES.size());
  EXPECT_EQ(fs->firstPriority, 1);
  EXPECT_GT(fs->mtime, 0);
  int i = 0;
  for (auto &[name, content] : SOURCES)
  {
    std::string out = m.dir / ("out" + std::to_string(i++));
    write_file(out, entry_of(fs.get(), name.c_str()));
    int status = -1;
    // The source files are numbered in map order, and i was already raised when the output name
    // was built, hence i - 1. For "a/b.txt", the first key, out0 is compared with src0.
    run_command("cmp " + shell_quote(out) + " " + shell_quote(m.dir / ("src" + std::to_string(i - 1))), &status);
    EXPECT_EQ(status, 0) << name;
  }

  std::string bytes = read_file(dump);
  Image mem(load_vromfs_dump_from_mem(kor::Span<const char>(bytes.data(), bytes.size()), stdmem));
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->mtime, -1);
  for (auto &[name, content] : SOURCES) EXPECT_EQ(entry_of(mem.get(), name.c_str()), content) << name;
}

// The same checks run for plain, zlib and zstd bodies, with and without the extension header, and
// for two more targets, so a change to one load path is tested against identical contents.
INSTANTIATE_TEST_SUITE_P(Forms, DumpLoad,
                         testing::Values(Variant{""}, Variant{"--pack zlib"}, Variant{"--pack zstd"},
                                         Variant{"--ext --version 7 --pack zstd"}, Variant{"--target ios"},
                                         Variant{"--target and --pack zlib"}));

TEST(VromfsDump, EmptyFileHasPointerOneAndNamesAreSortedLowerCase)
{
  DumpMaker m;
  Image fs(load_vromfs_dump(m.make("d.vromfs", SOURCES).c_str(), stdmem));
  ASSERT_TRUE(fs);
  EXPECT_STREQ(fs->fileNames[0], "a/b.txt");
  EXPECT_STREQ(fs->fileNames[1], "empty.bin");
  // The pointer value 1 is a marker, not an address: it is non-null, so an empty file differs from
  // an absent one, but it must not be dereferenced.
  EXPECT_EQ(uintptr_t(fs->fileData[1].ptr), 1u);
  EXPECT_EQ(fs->fileData[1].count, 0u);
  // An image loaded whole answers false here, while one opened with open_vromfs_pack answers true.
  EXPECT_FALSE(static_cast<VirtualRomFsPack *>(fs.get())->isValid());
}

TEST(VromfsDump, DamagedOrUnknownDumpsGiveNull)
{
  DumpMaker m;
  std::string dump = m.make("d.vromfs", {{"x", "abc"}});
  std::string bytes = read_file(dump);
  bytes[16 + 60] ^= 1; // a body byte: the digest no longer matches
  write_file(m.dir / "flipped", bytes);
  EXPECT_FALSE(load_vromfs_dump((m.dir / "flipped").c_str(), stdmem));

  // The dump is otherwise well formed, so the refusals below come from its target alone. The
  // loaders and the digest query fail, and the version query gives 0 although the header says 3.
  std::string bad = m.make("bad.vromfs", {{"x", "abc"}}, "--ext --version 3 --target bad");
  std::string bad_bytes = read_file(bad);
  EXPECT_FALSE(load_vromfs_dump(bad.c_str(), stdmem));
  EXPECT_FALSE(load_vromfs_dump_from_mem(kor::Span<const char>(bad_bytes.data(), bad_bytes.size()), stdmem));
  unsigned char digest[16];
  EXPECT_FALSE(get_vromfs_dump_digest(bad.c_str(), digest));
  EXPECT_EQ(get_vromfs_dump_version(bad.c_str()), 0u);
  VromfsDumpSections s;
  EXPECT_TRUE(dissect_vromfs_dump(kor::Span<const char>(bad_bytes.data(), bad_bytes.size()), s))
      << "the dissector does not look at the target";

  EXPECT_FALSE(load_vromfs_dump((m.dir / "missing").c_str(), stdmem));
  // This is the intact dump, not the flipped copy: the crypted loader refuses a plain dump instead
  // of falling back to an ordinary load.
  EXPECT_FALSE(load_crypted_vromfs_dump(dump.c_str(), stdmem));
}

TEST(VromfsDump, DumpWithoutDigestNeedsExplicitConsent)
{
  DumpMaker m;
  std::string dump = m.make("d.vromfs", {{"x", "abc"}}, "--no-digest");
  EXPECT_FALSE(load_vromfs_dump(dump.c_str(), stdmem));
  // The last argument accepts a dump that carries no digest. With its default, the same file is
  // refused just above.
  Image fs(load_vromfs_dump(dump.c_str(), stdmem, nullptr, nullptr, 0, true));
  ASSERT_TRUE(fs);
  EXPECT_EQ(entry_of(fs.get(), "x"), "abc");
}

// Tries each length from 0 to one byte short of the whole dump. A file load and an in-place image
// must refuse all of them, while a memory load may still succeed when just the trailing digest is
// cut.
TEST(VromfsDump, TruncationAtEveryOffsetGivesNull)
{
  DumpMaker m;
  for (const char *options : {"", "--pack zlib", "--pack zstd", "--ext --version 2"})
  {
    std::string bytes = read_file(m.make("d.vromfs", {{"x", "abc"}, {"y/z", "hello"}}, options));
    AssertCapture asserts; // zlib reports a cut stream through the assertion handler
    for (size_t len = 0; len < bytes.size(); len++)
    {
      write_file(m.dir / "cut", bytes.substr(0, len));
      EXPECT_FALSE(load_vromfs_dump((m.dir / "cut").c_str(), stdmem)) << options << " cut at " << len;
      // The last 16 bytes are the digest. For a dump of 100 bytes, lengths 0 to 83 cut into the
      // header or body and must fail from memory, while for 84 to 99 either result is accepted.
      bool body_cut = len < bytes.size() - 16;
      Image mem(load_vromfs_dump_from_mem(kor::Span<const char>(bytes.data(), len), stdmem));
      EXPECT_TRUE(!mem || !body_cut) << options << " cut at " << len;
      EXPECT_FALSE(
          make_non_intrusive_vromfs(kor::Span<const char>(bytes.data(), len), stdmem, nullptr, nullptr, nullptr));
    }
  }
}

// Overwrites one 32-bit word of the directory per case. The dump has no digest, so a digest
// mismatch cannot be what refuses it; the directory checks have to. The file load therefore also
// passes true to accept a missing digest.
TEST(VromfsDump, MalformedDirectoryGivesNullNotWildPointers)
{
  DumpMaker m;
  std::string good = read_file(m.make("d.vromfs", {{"x", "abc"}}, "--no-digest"));
  struct Case
  {
    // Counted from the body start, so 16 is added when patching. In this one-file dump the names
    // table is at 48 and the data table at 64, whose first two words are the file's offset and
    // size. A names table at 52 is misaligned because 52 is not a multiple of 8.
    size_t body_ofs;
    uint32_t value;
    const char *what;
  } cases[] = {
      {0, 4000, "names table beyond the body"},
      {4, 1000, "names count beyond the body"},
      {16, 4000, "data table beyond the body"},
      {20, 2, "data count unlike names count"},
      {48, 9999, "name text beyond the body"},
      {64, 1000, "file data beyond the body"},
      {68, 1000, "file size beyond the body"},
      {0, 52, "misaligned names table"},
      // Relocation would write pointers over the head or the other table.
      {0, 16, "names table inside the head"},
      {16, 24, "data table inside the head"},
      {16, 48, "data table over the names table"},
      {0, 8, "names table over the head's start"},
  };
  for (const Case &c : cases)
  {
    std::string bytes = good;
    memcpy(&bytes[16 + c.body_ofs], &c.value, 4);
    EXPECT_FALSE(load_vromfs_dump_from_mem(kor::Span<const char>(bytes.data(), bytes.size()), stdmem)) << c.what;
    write_file(m.dir / "bad", bytes);
    EXPECT_FALSE(load_vromfs_dump((m.dir / "bad").c_str(), stdmem, nullptr, nullptr, 0, true)) << c.what;
  }
}

// A zlib body that does not unpack to the header's size is a failed load, logged, not an assertion.
TEST(VromfsDump, DamagedZlibBodiesGiveNull)
{
  DumpMaker m;
  const std::string good = read_file(m.make("d.vromfs", SOURCES, "--pack zlib"));
  struct Case
  {
    const char *what;
    size_t at;
    // The word at `at` becomes (v + add) ^ flip, so a case uses one of the two and leaves the
    // other 0. Adding uint32_t(-5) wraps around and subtracts 5: 200 would become 195.
    uint32_t add, flip;
  } cases[] = {
      {"a larger size than the body holds", 8, 16, 0},
      {"a damaged body", 16 + 20, 0, 0x5A5A5A5A},
      {"a body cut short", 12, uint32_t(-5), 0},
  };
  for (const Case &c : cases)
  {
    std::string bytes = good;
    uint32_t v;
    memcpy(&v, &bytes[c.at], 4);
    v = (v + c.add) ^ c.flip;
    memcpy(&bytes[c.at], &v, 4);
    // A new capture for each case, so a call counted below belongs to this case's two loads.
    AssertCapture asserts;
    EXPECT_FALSE(load_vromfs_dump_from_mem(kor::Span<const char>(bytes.data(), bytes.size()), stdmem)) << c.what;
    write_file(m.dir / "bad", bytes);
    EXPECT_FALSE(load_vromfs_dump((m.dir / "bad").c_str(), stdmem, nullptr, nullptr, 0, true)) << c.what;
    EXPECT_EQ(asserts.calls, 0) << c.what << ": " << asserts.cond;
  }
}

namespace
{
// Passes to stdmem and keeps the largest block asked for.
struct LargestRequest : IMemAlloc
{
  size_t largest = 0;
  // Records the size before the request is forwarded, so a request that then fails still counts
  // towards the largest.
  size_t note(size_t sz)
  {
    largest = std::max(largest, sz);
    return sz;
  }
  // Nothing to tear down: the blocks belong to stdmem and this type only watches the requests.
  void destroy() override {}
  bool isEmpty() override { return stdmem->isEmpty(); }
  size_t getSize(void *p) override { return stdmem->getSize(p); }
  void *alloc(size_t sz) override { return stdmem->alloc(note(sz)); }
  void *tryAlloc(size_t sz) override { return stdmem->tryAlloc(note(sz)); }
  void *allocAligned(size_t sz, size_t a) override { return stdmem->allocAligned(note(sz), a); }
  bool resizeInplace(void *p, size_t sz) override { return stdmem->resizeInplace(p, note(sz)); }
  void *realloc(void *p, size_t sz) override { return stdmem->realloc(p, note(sz)); }
  void free(void *p) override { stdmem->free(p); }
  void freeAligned(void *p) override { stdmem->freeAligned(p); }
};
} // namespace

// A header's sizes are held to what the file, or the packed body, can give before anything is allocated for them.
TEST(VromfsDump, HeaderSizesAreBoundBeforeAllocating)
{
  DumpMaker m;
  struct Case
  {
    const char *what;
    std::string dump;
  } cases[] = {
      {"plain, 16 bytes claiming 4 GiB", std::string("VRFs\0\0PC\0\0\0\0\0\0\0\0", 16)},
      {"zlib", read_file(m.make("z.vromfs", SOURCES, "--pack zlib"))},
      {"zstd", read_file(m.make("s.vromfs", SOURCES, "--pack zstd"))},
  };
  for (Case &c : cases)
  {
    // Equals 4294967280, which is 16 short of 4 GiB. It replaces the body size at offset 8, which
    // a loader could otherwise pass straight to the allocator.
    const uint32_t huge = 0xFFFFFFF0u;
    memcpy(&c.dump[8], &huge, 4);
    LargestRequest alloc;
    EXPECT_FALSE(load_vromfs_dump_from_mem(kor::Span<const char>(c.dump.data(), c.dump.size()), &alloc)) << c.what;
    write_file(m.dir / "big", c.dump);
    EXPECT_FALSE(load_vromfs_dump((m.dir / "big").c_str(), &alloc, nullptr, nullptr, 0, true)) << c.what;
    // One allocator serves both loads of a case, so the 1 MiB bound (1048576 bytes) holds for the
    // larger request of the two.
    EXPECT_LT(alloc.largest, size_t(1) << 20) << c.what;
  }
}

TEST(VromfsDump, ExtensionHeaderVersionDigestAndAttributes)
{
  DumpMaker m;
  // The first number of --attrs is the attribute version, and the rest are one value per file in
  // name order: version 1, then 0 for "a" and 2 for "b".
  std::string dump = m.make("d.vromfs", {{"a", "1"}, {"b", "22"}}, "--ext --version 42 --attrs 1,0,2");
  EXPECT_EQ(get_vromfs_dump_version(dump.c_str()), 42u);
  EXPECT_EQ(get_vromfs_dump_version(m.make("s.vromfs", {{"a", "1"}}).c_str()), 0u);

  std::string bytes = read_file(dump);
  unsigned char digest[16];
  ASSERT_TRUE(get_vromfs_dump_digest(dump.c_str(), digest));
  // The digest query returns the 16 bytes stored at the very end of the file.
  EXPECT_EQ(std::string((char *)digest, 16), bytes.substr(bytes.size() - 16));

  Image fs(load_vromfs_dump(dump.c_str(), stdmem));
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->version, 42u);
  EXPECT_EQ(fs->flags, 2);
  ASSERT_EQ(fs->attrVersion, 1);
  EXPECT_EQ(fs->attrData[0], 0);
  EXPECT_EQ(fs->attrData[1], 2);

  Image v2(load_vromfs_dump(m.make("v2.vromfs", {{"a", "1"}}, "--ext --attrs 2,0").c_str(), stdmem));
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->attrData, nullptr) << "only attribute version 1 is understood";
}

// Scrambles buffers of zeros, so a changed byte shows up as non-zero. At size 40, bytes 0 to 15
// and 24 to 39 change while 16 to 23 stay. At size 20 the first 16 change, and at size 12 the
// buffer is left as it was.
TEST(VromfsDump, ZstdScrambleCoversTheSpecifiedRegions)
{
  std::string plain(40, '\0');
  for (auto [size, first, second] : {std::tuple{40u, true, true}, {20u, true, false}, {12u, false, false}})
  {
    std::string b(size, '\0');
    vromfs_format::scramble_zstd_body(b.data(), size);
    EXPECT_EQ(b.substr(0, 16 < size ? 16 : size) != plain.substr(0, 16 < size ? 16 : size), first) << size;
    if (size >= 40)
    {
      EXPECT_EQ(b.substr(24, 16) != plain.substr(24, 16), second);
      EXPECT_EQ(b.substr(16, 8), plain.substr(16, 8));
    }
  }
}

TEST(VromfsDump, NonIntrusiveImagePointsIntoTheDump)
{
  DumpMaker m;
  // The image's pointers lead into this string, so it has to outlive the image and stay
  // unmodified. Being declared first, it is destroyed last.
  std::string bytes = read_file(m.make("d.vromfs", {{"x", "abc"}, {"y", "de"}}, "--ext --version 5"));
  unsigned hdr_size = 0;
  int md5_ofs = 0, sig_ofs = 0;
  Image fs(make_non_intrusive_vromfs(kor::Span<const char>(bytes.data(), bytes.size()), stdmem, &hdr_size, &md5_ofs,
                                     &sig_ofs));
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->version, 5u);
  uint32_t full;
  memcpy(&full, &bytes[8], 4);
  // The digest follows the 16-byte header, the 12-byte extension header and the body. A body of
  // 100 bytes puts it at 128.
  EXPECT_EQ(md5_ofs, int(16 + 12 + full));
  EXPECT_EQ(sig_ofs, -1);
  EXPECT_GE(fs->fileData[0].ptr, bytes.data());
  EXPECT_LT(fs->fileData[0].ptr, bytes.data() + bytes.size());
  EXPECT_EQ(std::string(fs->fileData[0].ptr, 3), "abc");
  EXPECT_LT(hdr_size, md5_ofs);

  // A packed body has to be unpacked before its directory can be read, so there is nothing in the
  // dump to point at and the call gives null.
  std::string packed = read_file(m.make("p.vromfs", {{"x", "abc"}}, "--pack zstd"));
  EXPECT_FALSE(make_non_intrusive_vromfs(kor::Span<const char>(packed.data(), packed.size()), stdmem, nullptr, nullptr,
                                         nullptr));
}
} // namespace
