// Pack images and single-file images: entries read from the pack file, refused packs, freeing, and the two kinds
// of single-file image.
#include "vromfsTestUtil.h"

#include "vromfsFormat.h"

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_files.h>
#include <osApiWrappers/kor_vromfs.h>

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

namespace
{
// Forwards to stdmem and keeps what is allocated, so that a test sees every block come back exactly once.
class CountingAlloc : public IMemAlloc
{
public:
  // Blocks handed out and not yet returned. An address leaves the set when it is freed, so a
  // second free of it is seen as a stray.
  std::set<void *> live;
  // frees counts every call, strays included; strays counts just the pointers that were not in the
  // set.
  int frees = 0, strays = 0;

  void destroy() override {}
  bool isEmpty() override { return live.empty(); }
  size_t getSize(void *p) override { return stdmem->getSize(p); }
  void *alloc(size_t sz) override { return keep(stdmem->alloc(sz)); }
  void *tryAlloc(size_t sz) override { return keep(stdmem->tryAlloc(sz)); }
  void *allocAligned(size_t sz, size_t a) override { return keep(stdmem->allocAligned(sz, a)); }
  // Resizing is refused here and in realloc, so a block cannot move or change size without the set
  // knowing.
  bool resizeInplace(void *, size_t) override { return false; }
  void *realloc(void *, size_t) override { return nullptr; }
  void free(void *p) override
  {
    frees++;
    // An unknown pointer is counted and not passed on, so a double free becomes a failed check
    // instead of damaging the heap. A null pointer also counts as a stray, since null is never put
    // in the set.
    if (!live.erase(p))
    {
      strays++;
      return;
    }
    stdmem->free(p);
  }
  void freeAligned(void *p) override { free(p); }

private:
  void *keep(void *p)
  {
    if (p) live.insert(p);
    return p;
  }
};

// Guards log_lines, because a log line may come from a thread other than the test's.
std::mutex log_mutex;
std::vector<std::pair<int, std::string>> log_lines;
// Formats the line before taking the lock, so the lock covers just the append. Text beyond the
// 1024-byte buffer does not fit, so expected lines have to stay shorter.
int record_line(int level, const char *fmt, const void *args, int count, const char *, int)
{
  char text[1024];
  KorvoSafeArg::mixed_print_fmt(text, sizeof(text), fmt, args, count);
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.emplace_back(level, text);
  return 0;
}

struct PackTest : testing::Test
{
  DumpMaker m;
  BasePaths paths;
  CountingAlloc alloc;

  // The list is emptied before the callback is installed, so it starts with the test's own lines.
  void SetUp() override
  {
    kd_add_base_path("");
    log_lines.clear();
    debug_set_log_callback(&record_line);
  }
  // Applies to every test of this fixture: each block taken from alloc must have been returned
  // once, so a test has to close or release all it opened.
  void TearDown() override
  {
    debug_set_log_callback(nullptr);
    EXPECT_TRUE(alloc.live.empty());
    EXPECT_EQ(alloc.strays, 0);
  }
  // Returns a copy made under the lock, so the caller can compare it while logging goes on.
  static std::vector<std::pair<int, std::string>> lines()
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    return log_lines;
  }
  std::string read_kf(const std::string &name)
  {
    file_ptr_t fp = kf_open(name.c_str(), KF_READ | KF_QUIET_MISSING);
    if (!fp) return "<missing>";
    std::string out(size_t(kf_length(fp)), '\0');
    EXPECT_EQ(kf_read(fp, out.data(), int(out.size())), int(out.size()));
    kf_close(fp);
    return out;
  }
  // The bytes at [offset, offset + size) of a file as dd cuts them, for a table of slices in one run.
  std::vector<std::string> dd_slices(const std::string &path, const std::vector<std::pair<int64_t, int>> &slices)
  {
    // All slices go into a single shell command. Each prints its bytes as hex without spaces or
    // line breaks, and the echo then ends the line. A slice of size 0 thus gives an empty line,
    // which keeps the results in step with the slices.
    std::string cmd;
    for (auto [ofs, size] : slices)
      cmd += "dd if=" + shell_quote(path) + " bs=1 skip=" + std::to_string(ofs) + " count=" + std::to_string(size) +
             " status=none | od -An -v -tx1 | tr -d ' \\n'; echo; ";
    int status = -1;
    std::string out = run_command(cmd, &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> hex;
    // Each slice's output ends in a line break, so splitting at the breaks loses nothing at the
    // end.
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
      hex.push_back(out.substr(at, nl - at));
    return hex;
  }
  static std::string hex(const std::string &bytes)
  {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte such as 0xff gives 15 and 15, or "ff", where a signed char
    // could turn into a negative index.
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
  }
};

// The cast keeps bytes above 127 from reaching tolower as negative values, for which its behaviour
// is undefined.
std::string lower(std::string s)
{
  for (char &c : s) c = char(tolower((unsigned char)c));
  return s;
}

// Two names differ between the map and the pack: capitals sort first here, so "Readme.TXT" leads,
// while the pack holds lower-case names and starts with "bin/data.bin". The binary content begins
// with a zero byte, so its length of 6 is given explicitly.
const std::map<std::string, std::string> FILES = {
    {"Readme.TXT", "read me\n"}, {"bin/data.bin", std::string("\0\x01\xff\x80zz", 6)}, {"empty", ""}, {"z/last", "L"}};

TEST_F(PackTest, EntriesAreReadFromThePackFileAsDdCutsThem)
{
  for (const char *options : {"", "--digests --ext --version 7 --attrs 1,0,2,1,0"})
  {
    SCOPED_TRACE(options);
    const std::string dump = m.make("p.vromfs", FILES, options);
    VirtualRomFsPack *pack = open_vromfs_pack(dump.c_str(), &alloc);
    ASSERT_TRUE(pack);
    EXPECT_TRUE(pack->isValid());
    EXPECT_STREQ(pack->getFilePath(), dump.c_str());
    EXPECT_EQ(pack->backedMark, 0u);
    EXPECT_EQ(alloc.live.size(), 1u) << "the directory and the path only, in one block";
    ASSERT_EQ(pack->fileNames.count, 4u);
    EXPECT_STREQ(pack->fileNames[0], "bin/data.bin");

    const std::string bytes = read_file(dump);
    const uint32_t ext = std::string(options).find("--ext") != std::string::npos ? 12 : 0;
    // The directory's word at 40 is the offset of the content digests, or 0 when there are none.
    // It is read from file position 56 without the extension header and 68 with it.
    const uint32_t digests = vromfs_format::rd32(bytes.data() + 16 + ext + 40);
    if (digests)
    {
      // The digests lie inside the pack's own block: the offset is relative to the directory,
      // which starts FS_OFFS bytes into the object.
      EXPECT_EQ(pack->contentDigests, (const uint8_t *)pack + VirtualRomFsData::FS_OFFS + digests);
      EXPECT_EQ(pack->version, 7u);
      ASSERT_EQ(pack->attrVersion, 1);
      EXPECT_EQ(pack->attrData[1], 2);
    }
    else
      EXPECT_EQ(pack->contentDigests, (const uint8_t *)uintptr_t(1));

    // Each entry holds the absolute offset of its bytes in the file.
    std::vector<std::pair<int64_t, int>> slices;
    // In an opened pack the entry's pointer field is a file offset, not an address, so it is
    // converted to a number and never dereferenced.
    for (uint32_t i = 0; i < pack->fileData.count; i++)
      slices.emplace_back(int64_t(intptr_t(pack->fileData[i].ptr)), int(pack->fileData[i].count));
    const std::vector<std::string> cut = dd_slices(dump, slices);
    ASSERT_EQ(cut.size(), slices.size());

    char mp[] = "pk/";
    add_vromfs(pack, false, mp);
    for (uint32_t i = 0; i < pack->fileNames.count; i++)
    {
      const std::string name = pack->fileNames[i];
      const std::string got = read_kf("pk/" + name);
      EXPECT_EQ(hex(got), cut[i]) << name;
      // Sources are matched by lower-cased name, not by index, because the map and the pack order
      // them differently.
      for (auto &[source, content] : FILES)
        if (lower(source) == name)
        {
          EXPECT_EQ(got, content) << name;
        }
    }
    EXPECT_EQ(read_kf("pk/README.txt"), "read me\n");
    // The pack has to leave the mount table before it is closed, since closing frees the block the
    // table points to.
    remove_vromfs(pack);
    close_vromfs_pack(pack, &alloc);
  }
}

TEST_F(PackTest, CutOrAlteredPacksAreRefused)
{
  const std::string dump = m.make("p.vromfs", FILES, "--digests");
  const std::string bytes = read_file(dump);
  // The body size from the file header. Together with the directory size read next, it places each
  // damage exactly at a boundary.
  const uint32_t full = vromfs_format::rd32(bytes.data() + 8);
  const uint32_t hdr_sz = vromfs_format::rd32(bytes.data() + 16 + 32);
  // Takes the string by value, so each case patches its own copy and the good bytes stay intact.
  auto set32 = [](std::string s, size_t at, uint32_t v)
  {
    memcpy(s.data() + at, &v, 4);
    return s;
  };
  const struct
  {
    const char *what;
    std::string bytes;
    // Text of the extra error line that names the cause; null means that just the start line and
    // the final failure are expected.
    const char *reason;
  } cases[] = {
      {"cut in the header", bytes.substr(0, 10), nullptr},
      {"cut in the directory", bytes.substr(0, 16 + hdr_sz / 2), "the pack file is shorter than its body"},
      {"cut in the data", bytes.substr(0, 16 + full - 4), "the pack file is shorter than its body"},
      {"no body end", bytes.substr(0, 16 + full - 1), "the pack file is shorter than its body"},
      {"entry past the body", set32(bytes, 16 + vromfs_format::rd32(bytes.data() + 32) + 16 * 3, full),
       "a directory entry lies outside the directory or the body"},
      {"name past the directory", set32(bytes, 16 + 48, hdr_sz + 4),
       "a directory entry lies outside the directory or the body"},
      {"digests past the directory", set32(bytes, 16 + 40, hdr_sz - 8),
       "a directory entry lies outside the directory or the body"},
      {"directory larger than the body", set32(bytes, 16 + 32, full + 16), "the directory is larger than the body"},
      {"32-byte directory header", set32(bytes, 16, 32), "no pack directory header"},
      {"unknown target", set32(bytes, 4, 0x12345678), nullptr},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string path = m.dir / "bad.vromfs";
    write_file(path, c.bytes);
    log_lines.clear();
    EXPECT_EQ(open_vromfs_pack(path.c_str(), &alloc), nullptr);
    // The whole log is compared, so an additional, missing or reordered line also fails the case.
    std::vector<std::pair<int, std::string>> expect = {{LOGLEVEL_DEBUG, "open_vromfs_pack <" + path + ">"}};
    if (c.reason) expect.emplace_back(LOGLEVEL_ERR, "open_vromfs_pack <" + path + ">: " + c.reason);
    expect.emplace_back(LOGLEVEL_ERR, "open_vromfs_pack <" + path + ">  failed");
    EXPECT_EQ(lines(), expect);
  }

  // Packed bodies keep no directory to read in place.
  const std::string zlib = m.make("z.vromfs", FILES, "--pack zlib");
  EXPECT_EQ(open_vromfs_pack(zlib.c_str(), &alloc), nullptr);

  // A missing file asked for quietly logs only the start line.
  log_lines.clear();
  const std::string missing = m.dir / "missing.vromfs";
  EXPECT_EQ(open_vromfs_pack(missing.c_str(), &alloc, KF_QUIET_MISSING), nullptr);
  EXPECT_EQ(lines(),
            (std::vector<std::pair<int, std::string>>{{LOGLEVEL_DEBUG, "open_vromfs_pack <" + missing + ">"}}));
}

TEST_F(PackTest, ClosingFreesPacksAndBackedChains)
{
  close_vromfs_pack(nullptr, &alloc);
  Image whole(load_vromfs_dump(m.make("w.vromfs", FILES).c_str(), stdmem));
  ASSERT_TRUE(whole);
  // The allocator passed here never supplied this image, so freeing it would add a stray. The
  // image keeps its owner and is released by its handle.
  close_vromfs_pack(static_cast<VirtualRomFsPack *>(whole.get()), &alloc);
  EXPECT_EQ(alloc.frees, 0) << "an image loaded whole is not a pack";

  // A backed pack: its record names the base pack and a chain of cached entries, some owned by an allocator.
  const std::string dump = m.make("p.vromfs", FILES);
  VirtualRomFsPack *base = open_vromfs_pack(dump.c_str(), &alloc);
  VirtualRomFsPack *backed = open_vromfs_pack(dump.c_str(), &alloc);
  ASSERT_TRUE(base && backed);
  // This struct and the next repeat the layout that closing reads through a raw pointer, so field
  // order and types must agree with it.
  struct Cached
  {
    Cached *next;
    IMemAlloc *alloc;
  };
  struct Backing
  {
    VirtualRomFsPack *basePack;
    Cached *cached;
  };
  // The end of the chain lives on the stack and has no allocator, so closing must pass over it
  // without freeing it.
  Cached unowned = {nullptr, nullptr};
  auto *c2 = (Cached *)alloc.alloc(sizeof(Cached));
  *c2 = {&unowned, &alloc};
  auto *c1 = (Cached *)alloc.alloc(sizeof(Cached));
  *c1 = {c2, &alloc};
  auto *rec = (Backing *)alloc.alloc(sizeof(Backing));
  *rec = {base, c1};
  // The mark changes the meaning of contentDigests: it now points to the backing record. Both
  // fields have to be set together before the pack is closed.
  backed->backedMark = VirtualRomFsPack::BACKED_MARK;
  backed->contentDigests = (const uint8_t *)rec;
  close_vromfs_pack(backed, &alloc);
  // The five are the backed pack, its record, the two owned chain entries and the base pack. The
  // base is closed along with the backed pack, so closing it separately would free it twice.
  EXPECT_EQ(alloc.frees, 5);
}

TEST_F(PackTest, SingleFileLinksAndMemoryImages)
{
  const std::string content = "0123456789abcdef";
  const std::string path = m.dir / "big.bin";
  write_file(path, content);

  VirtualRomFsSingleFile *head = VirtualRomFsSingleFile::make_file_link(&alloc, path.c_str(), 0, 4, "Data/./A.BIN");
  VirtualRomFsSingleFile *tail = VirtualRomFsSingleFile::make_file_link(&alloc, path.c_str(), 10, 6, "b.bin");
  VirtualRomFsSingleFile *unnamed = VirtualRomFsSingleFile::make_file_link(&alloc, path.c_str(), 3, 2);
  // The entry's pointer holds a file offset, and an offset of 0 would be a null pointer, hence the
  // special value. The other two links keep 10 and 3 as they are.
  EXPECT_EQ(head->entry.ptr, (const char *)intptr_t(-1)) << "offset 0 is kept as -1";
  EXPECT_STREQ(head->entryName, "data/a.bin");
  EXPECT_EQ(unnamed->entryName, nullptr);
  EXPECT_TRUE(head->isValid());
  EXPECT_STREQ(head->getFilePath(), path.c_str());
  EXPECT_EQ(head->contentDigests, (const uint8_t *)uintptr_t(1));
  EXPECT_EQ(head->mtime, -1);

  char bytes[] = "caller's bytes";
  VirtualRomFsSingleFile *shared = VirtualRomFsSingleFile::make_mem_data(&alloc, bytes, 8, "Mem/Shared", false);
  VirtualRomFsSingleFile *copied = VirtualRomFsSingleFile::make_mem_data(&alloc, bytes, 8, "copied", true);
  EXPECT_EQ(shared->entry.ptr, bytes);
  EXPECT_STREQ(shared->entryName, "mem/shared");
  EXPECT_FALSE(shared->isValid());
  EXPECT_FALSE(copied->isValid());
  // The path, the name and any copied bytes share the image's own block, so one free per image is
  // enough.
  EXPECT_EQ(alloc.live.size(), 5u) << "one block per image";

  char mp_b[] = "tail/";
  add_vromfs(head);
  add_vromfs(tail, false, mp_b);
  add_vromfs(shared);
  add_vromfs(copied);
  // Changed after both memory images were made: the shared one must show the new letter, while the
  // copied one keeps the old.
  bytes[0] = 'C';
  EXPECT_EQ(read_kf("data/a.bin"), "0123");
  EXPECT_EQ(read_kf("tail/b.bin"), "abcdef");
  EXPECT_EQ(read_kf("mem/shared"), "Caller's");
  EXPECT_EQ(read_kf("copied"), "caller's");
  for (VirtualRomFsData *fs :
       {(VirtualRomFsData *)head, (VirtualRomFsData *)tail, (VirtualRomFsData *)shared, (VirtualRomFsData *)copied})
    remove_vromfs(fs);

  // An image frees itself through the allocator it was made with. The four mounted ones have been
  // unmounted above; the unnamed link never was mounted.
  for (VirtualRomFsSingleFile *f : {head, tail, unnamed, shared, copied}) f->release();
  EXPECT_EQ(alloc.frees, 5);
}
} // namespace
