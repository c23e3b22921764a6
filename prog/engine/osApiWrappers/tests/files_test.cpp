// The kf_ file API on real temporary trees: base-path precedence, named mounts, open modes, inline "b64://" files,
// the reader pool, reads, seeks and lines, kf_stat against stat(1), 64-bit lengths and mapping.
#include <osApiWrappers/kor_files.h>
#include <osApiWrappers/kor_namedMounts.h>

#include "fileTestUtil.h"

#include <filesystem>

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

// Runs the kf_ calls on files in a temporary folder and compares the results with the bytes
// written or with shell commands. The fixture starts with no base paths and installs hooks that
// record opened paths, missing names and closes in shared variables, which the tests then compare.
// Most tests write a tree, add base paths and read through read_named, which opens, drains with
// this function and closes. Reading goes on in blocks of up to 1000 bytes until kf_read returns 0
// or a negative value, so a read error looks like the end of the file.
static std::string read_all(file_ptr_t fp)
{
  std::string out;
  char buf[1000];
  for (int n; (n = kf_read(fp, buf, sizeof(buf))) > 0;) out.append(buf, size_t(n));
  return out;
}

static std::string read_named(const char *name, int flags = KF_READ)
{
  file_ptr_t fp = kf_open(name, flags);
  // A marker instead of an empty string keeps a failed open apart from an empty file.
  if (!fp) return "<none>";
  std::string s = read_all(fp);
  kf_close(fp);
  return s;
}

namespace
{
// The hooks are lambdas without captures, so what they record must live outside the fixture.
std::vector<std::string> opened, not_found;
int closed = 0;

struct FileApiTest : ::testing::Test
{
  BasePaths reset;
  TempDir tmp;
  // Both are built from tmp and so must be declared after it. They end in a slash because file
  // names are appended directly.
  std::string a = tmp / "a/", b = tmp / "b/";

  void SetUp() override
  {
    // The records outlive a test, so each one starts by emptying them.
    opened.clear();
    not_found.clear();
    closed = 0;
    kor_on_file_open = [](const char *path, file_ptr_t, int) { opened.push_back(path); };
    kor_on_file_not_found = [](const char *name) { not_found.push_back(name); };
    kor_on_file_close = [](file_ptr_t) { closed++; };
  }
  void TearDown() override
  {
    kor_on_file_open = nullptr;
    kor_on_file_not_found = nullptr;
    kor_on_file_close = nullptr;
    // This hook and the next are set by single tests; removing them here keeps them from later
    // tests even when an ASSERT returns early.
    kor_on_file_pre_open = nullptr;
    kor_on_read_beyond_eof_cb = nullptr;
  }
};
} // namespace

TEST_F(FileApiTest, BasePathsAreTriedInOrder)
{
  write_file(a + "x.txt", "from a");
  write_file(b + "x.txt", "from b");
  write_file(b + "only.txt", "only b");
  std::filesystem::create_directories(a + "name");
  write_file(b + "name", "file in b");
  ASSERT_TRUE(kd_add_base_path(a.c_str()));
  ASSERT_TRUE(kd_add_base_path(b.c_str()));

  EXPECT_EQ(read_named("x.txt"), "from a");
  EXPECT_EQ(read_named("sub/../x.txt"), "from a") << "the joined name is normalised";
  EXPECT_EQ(read_named("only.txt"), "only b");
  EXPECT_EQ(read_named("name"), "file in b") << "a folder under the first base path is skipped";
  // The hook receives the joined and normalised path: "sub/../x.txt" is reported as x.txt under a,
  // although no folder "sub" exists.
  EXPECT_EQ(opened, (std::vector<std::string>{a + "x.txt", a + "x.txt", b + "only.txt", b + "name"}));
  EXPECT_EQ(closed, 4);

  EXPECT_EQ(read_named("missing.txt"), "<none>");
  EXPECT_EQ(read_named("missing.txt", KF_READ | KF_QUIET_MISSING), "<none>");
  // Two opens failed but one is recorded, since KF_QUIET_MISSING keeps the hook from being called.
  EXPECT_EQ(not_found, (std::vector<std::string>{"missing.txt"}));

  // A path already in the list is refused. Removing a and adding it again puts it behind b, which
  // changes the winner for x.txt.
  EXPECT_FALSE(kd_add_base_path(b.c_str()));
  ASSERT_NE(kd_remove_base_path(a.c_str()), nullptr);
  ASSERT_TRUE(kd_add_base_path(a.c_str()));
  EXPECT_EQ(read_named("x.txt"), "from b") << "order follows the list";
}

TEST_F(FileApiTest, EmptyBasePathMeansTheNameAsGiven)
{
  write_file(tmp / "rel.txt", "in cwd");
  write_file(a + "rel.txt", "in a");
  write_file(a + "other.txt", "other in a");
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The working folder belongs to the whole process, so it is saved above and restored at the end.
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  ASSERT_TRUE(kd_add_base_path(""));
  ASSERT_TRUE(kd_add_base_path(a.c_str()));
  EXPECT_EQ(read_named("rel.txt"), "in cwd");
  EXPECT_EQ(read_named("other.txt"), "other in a");
  EXPECT_EQ(read_named((a + "rel.txt").c_str()), "in a") << "absolute names are used once";
  EXPECT_EQ(read_named((a + "/./rel.txt").c_str()), "in a") << "and normalised";
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(FileApiTest, NamedMountsGoThroughTheBasePaths)
{
  write_file(b + "data/res/ui/main.blk", "main");
  write_file(tmp / "abs/f.txt", "absolute mount");
  ASSERT_TRUE(kd_add_base_path(a.c_str()));
  ASSERT_TRUE(kd_add_base_path(b.c_str()));
  // A relative mount is expanded first and then tried under the base paths: the name becomes
  // data/res/ui/main.blk, which a lacks and b has.
  kd_set_named_mount_path("res", "data/res/");
  EXPECT_EQ(read_named("%res/ui/main.blk"), "main");
  // Setting the same name again replaces the mount. This path has no closing slash, and the file
  // is still found.
  kd_set_named_mount_path("res", (tmp / "abs").c_str());
  kd_clear_base_paths();
  ASSERT_TRUE(kd_add_base_path(""));
  EXPECT_EQ(read_named("%res/f.txt"), "absolute mount");
  EXPECT_EQ(read_named("%unknown/f.txt"), "<none>");
  // Mounts are not cleared by the fixture, so the test removes its own.
  kd_set_named_mount_path("res", nullptr);
}

TEST_F(FileApiTest, OpenModes)
{
  ASSERT_TRUE(kd_add_base_path(a.c_str()));
  std::filesystem::create_directories(a);
  std::string path = a + "m.bin";

  EXPECT_EQ(kf_open("m.bin", KF_RDWR), nullptr) << "read-write opens only an existing file";
  EXPECT_EQ(not_found, (std::vector<std::string>{"m.bin"}));
  not_found.clear();
  file_ptr_t fp = kf_open("m.bin", KF_WRITE);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(kf_write(fp, "hello", 5), 5);
  EXPECT_EQ(kf_close(fp), 0);

  fp = kf_open("m.bin", KF_APPEND);
  ASSERT_NE(fp, nullptr);
  // The result is the number of characters written: " world 42" has 9.
  EXPECT_EQ(kf_cprintf(fp, " %s %d", "world", 42), 9);
  kf_close(fp);
  EXPECT_EQ(read_file(path), "hello world 42");

  fp = kf_open("m.bin", KF_RDWR);
  ASSERT_NE(fp, nullptr);
  // Offset 6 is the "w" of "hello world 42"; the write replaces that byte and leaves the rest, so
  // the mode does not truncate.
  EXPECT_EQ(kf_seek_to(fp, 6), 0);
  EXPECT_EQ(kf_write(fp, "W", 1), 1);
  kf_close(fp);
  EXPECT_EQ(read_file(path), "hello World 42");

  fp = kf_open("m.bin", KF_RDWR | KF_CREATE);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(kf_length(fp), 0) << "truncated";
  kf_close(fp);

  // These four are rejected without a report: the list was cleared after the first miss and is
  // still empty below.
  EXPECT_EQ(kf_open("m.bin", 0), nullptr);
  EXPECT_EQ(kf_open("", KF_READ), nullptr);
  EXPECT_EQ(kf_open(nullptr, KF_READ), nullptr);
  EXPECT_EQ(kf_open("asset://x", KF_READ), nullptr);
  EXPECT_TRUE(not_found.empty());

  write_file(path, "real only");
  // The file exists on disk, but this flag leaves real files out, so the open counts as a miss and
  // is reported.
  EXPECT_EQ(read_named("m.bin", KF_READ | KF_IMAGES_ONLY), "<none>");
  EXPECT_EQ(not_found, (std::vector<std::string>{"m.bin"}));
  EXPECT_EQ(read_named("m.bin", KF_READ | KF_REAL_FILES_ONLY), "real only");

  // Returning false vetoes the open. The veto is reported like a missing file, which takes the
  // list from one entry to two.
  kor_on_file_pre_open = [](const char *name) { return strcmp(name, "m.bin") != 0; };
  EXPECT_EQ(read_named("m.bin"), "<none>");
  EXPECT_EQ(not_found.size(), 2u);
}

TEST_F(FileApiTest, NullHandlesAndNullResults)
{
  char buf[4];
  FileStat st;
  EXPECT_EQ(kf_close(nullptr), -1);
  EXPECT_EQ(kf_read(nullptr, buf, 4), -1);
  EXPECT_EQ(kf_write(nullptr, buf, 4), -1);
  EXPECT_EQ(kf_seek_to(nullptr, 0), -1);
  EXPECT_EQ(kf_tell(nullptr), -1);
  EXPECT_EQ(kf_length(nullptr), -1);
  // Flushing null succeeds, unlike the calls around it, which return -1 or null.
  EXPECT_EQ(kf_flush(nullptr), 0);
  EXPECT_EQ(kf_gets(buf, 4, nullptr), nullptr);
  EXPECT_EQ(kf_fstat(nullptr, &st), -1);
  EXPECT_EQ(kf_stat(nullptr, &st), -1);
  EXPECT_EQ(kf_mmap(nullptr, nullptr), nullptr);
}

TEST_F(FileApiTest, InlineContentEqualsBase64Decode)
{
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::minstd_rand rng(7);
  // Lengths 1, 2 and 3 cover the three endings of base64: two padding characters, one and none.
  // Length 0 gives a name with nothing after the prefix.
  for (int len : {0, 1, 2, 3, 5, 64, 1000})
  {
    std::string raw;
    for (int i = 0; i < len; i++) raw += char(rng());
    write_file(tmp / "raw.bin", raw);
    // Without -w0 the command would break long output into lines, and the newlines would end up in
    // the file name.
    std::string text = run_command("base64 -w0 " + shell_quote(tmp / "raw.bin"));
    write_file(tmp / "text.b64", text);
    std::string decoded = run_command("base64 -d " + shell_quote(tmp / "text.b64"));
    ASSERT_EQ(decoded.size(), size_t(len));

    // The second form adds an extension, which must not become part of the content.
    for (std::string name : {"b64://" + text, "b64://" + text + ".bin"})
    {
      file_ptr_t fp = kf_open(name.c_str(), KF_READ);
      ASSERT_NE(fp, nullptr) << name;
      EXPECT_EQ(kf_length(fp), len);
      EXPECT_EQ(read_all(fp), decoded);
      int size = -1;
      // Empty content gives a null pointer yet still stores its size; starting from -1 shows that
      // the 0 was really written.
      EXPECT_EQ(kf_get_vromfs_file_data_for_file_ptr(fp, &size) != nullptr, len > 0);
      EXPECT_EQ(size, len);
      EXPECT_EQ(kf_get_vromfs_for_file_ptr(fp), nullptr);
      EXPECT_EQ(kf_close(fp), 0);

      FileStat st;
      EXPECT_EQ(kf_stat(name.c_str(), &st), 0);
      EXPECT_EQ(st.size, len);
      EXPECT_EQ(st.mtime, -1);
    }
  }

  EXPECT_EQ(read_named("b64://aGVsbG8="), "hello");
  EXPECT_EQ(read_named("b64://aGVsbG8=.txt"), "hello");
  EXPECT_EQ(kf_open("b64://aGV*bG8=", KF_READ), nullptr) << "a character outside the alphabet";
  FileStat st;
  EXPECT_EQ(kf_stat("b64://aGV*bG8=", &st), -1);
  EXPECT_EQ(kf_open("b64://aGVsbG8=", KF_WRITE), nullptr) << "inline content is read only";
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(closed, 0) << "readers are no real files";
  // kf_stat returns 2 for an asset name, distinct from the -1 of a failure, and leaves the size at
  // -1.
  EXPECT_EQ(kf_stat("asset://x", &st), 2);
  EXPECT_EQ(st.size, -1);
}

TEST_F(FileApiTest, ReaderPoolHolds128)
{
  std::vector<file_ptr_t> open;
  for (int i = 0; i < 128; i++)
  {
    open.push_back(kf_open("b64://QUJD", KF_READ));
    ASSERT_NE(open.back(), nullptr) << i;
  }
  // The 129th open fails, and a full pool is not reported as a missing file.
  EXPECT_EQ(kf_open("b64://QUJD", KF_READ), nullptr);
  EXPECT_TRUE(not_found.empty());
  kf_close(open[57]);
  file_ptr_t again = kf_open("b64://QUJD", KF_READ);
  // With 127 readers open only one entry is free, so the new handle must equal the old one. The
  // loop below therefore closes it through open[57], and the last close meets a free entry.
  EXPECT_EQ(again, open[57]) << "the freed entry is reused";
  for (file_ptr_t fp : open) EXPECT_EQ(kf_close(fp), 0);
  EXPECT_EQ(kf_close(again), 0) << "closing a free entry is ignored";
}

TEST_F(FileApiTest, MemoryReaderReadsSeeksAndLines)
{
  file_ptr_t fp = kf_open("b64://MDEyMzQ1Njc4OQ==", KF_READ); // "0123456789"
  ASSERT_NE(fp, nullptr);
  char buf[16];
  // Ten bytes read in fours come out as 4, 4, 2 and then 0 at the end.
  EXPECT_EQ(kf_read(fp, buf, 4), 4);
  EXPECT_EQ(kf_read(fp, buf, 4), 4);
  EXPECT_EQ(kf_read(fp, buf, 4), 2);
  EXPECT_EQ(kf_read(fp, buf, 4), 0);
  // The offset is added to the end: 10 - 3 = 7. Position 11 lies beyond the end and is refused.
  EXPECT_EQ(kf_seek_end(fp, -3), 0);
  EXPECT_EQ(kf_tell(fp), 7);
  EXPECT_EQ(kf_seek_to(fp, 11), -1);
  EXPECT_EQ(kf_tell(fp), 7) << "a failed seek keeps the position";
  EXPECT_EQ(kf_seek_rel(fp, -7), 0);
  EXPECT_EQ(kf_read(fp, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "012");
  // Writing to a reader returns 0 rather than the -1 of a null handle.
  EXPECT_EQ(kf_write(fp, "x", 1), 0);
  EXPECT_EQ(kf_cprintf(fp, "x"), 0);
  EXPECT_EQ(kf_flush(fp), 0);
  int len = 0;
  const char *data = (const char *)kf_mmap(fp, &len, 0, 4);
  // The length is that of the whole content, not of the 6 bytes that follow offset 4.
  EXPECT_EQ(len, 10);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[0], '4');
  EXPECT_EQ(kf_unmap(data, 6), 0) << "reader memory is not unmapped";
  EXPECT_EQ(kf_mmap(fp, &len, 0, 10), nullptr);
  kf_close(fp);

  auto lines = [](int size)
  {
    // The size passed in is that of the line buffer, with the terminator included.
    file_ptr_t h = kf_open("b64://YWIKY2Q=", KF_READ); // "ab\ncd"
    std::vector<std::string> out;
    char line[16];
    while (kf_gets(line, size, h)) out.push_back(line);
    kf_close(h);
    return out;
  };
  EXPECT_EQ(lines(16), (std::vector<std::string>{"ab", "cd"}));
  // Size 2 leaves room for one character. After "a" and "b" the newline is still unread, so the
  // next call returns an empty line; "c" and "d" follow.
  EXPECT_EQ(lines(2), (std::vector<std::string>{"a", "b", "", "c", "d"}));
}

TEST_F(FileApiTest, RealFileLinesAndReadHooks)
{
  write_file(tmp / "lines.txt", "one\ntwo");
  file_ptr_t fp = kf_open((tmp / "lines.txt").c_str(), KF_READ);
  ASSERT_NE(fp, nullptr);
  char line[16];
  EXPECT_STREQ(kf_gets(line, sizeof(line), fp), "one\n") << "real files keep the newline";
  EXPECT_STREQ(kf_gets(line, sizeof(line), fp), "two");
  EXPECT_EQ(kf_gets(line, sizeof(line), fp), nullptr);

  // Static variables can be used by a lambda without captures. The counter is set again because
  // static initialisation happens just once if the test is repeated.
  static int calls, seen_pos, seen_len, seen_got;
  calls = 0;
  kor_on_read_beyond_eof_cb = [](file_ptr_t, int pos, int len, int got)
  {
    seen_pos = pos, seen_len = len, seen_got = got;
    // True on the first call and false on the second; a callback that kept returning true would
    // keep asking for more.
    return ++calls < 2;
  };
  EXPECT_EQ(kf_seek_to(fp, 4), 0);
  char buf[16];
  EXPECT_EQ(kf_read(fp, buf, 16), 3);
  EXPECT_EQ(calls, 2) << "true asks for one more read";
  // The callback sees the position where the read began and the length asked for, next to the 3
  // bytes obtained: "two" starts at offset 4.
  EXPECT_EQ(seen_pos, 4);
  EXPECT_EQ(seen_len, 16);
  EXPECT_EQ(seen_got, 3);
  EXPECT_EQ(kf_tell(fp), 7);
  kf_close(fp);
}

TEST_F(FileApiTest, StatAgreesWithStatCommand)
{
  write_file(a + "s.bin", std::string(12345, 's'));
  std::filesystem::create_directories(a + "folder");
  ASSERT_TRUE(kd_add_base_path(a.c_str()));
  for (const char *name : {"s.bin", "folder"})
  {
    FileStat st;
    ASSERT_EQ(kf_stat(name, &st), 0) << name;
    // The three times are whole seconds: access, modification and status change. The command ends
    // its line with a newline, hence the one added to the expected text.
    std::string want = run_command("stat -c '%s %X %Y %Z' " + shell_quote(a + name));
    EXPECT_EQ(std::to_string(st.size) + " " + std::to_string(st.atime) + " " + std::to_string(st.mtime) + " " +
                  std::to_string(st.ctime) + "\n",
              want)
        << name;
  }
  FileStat st;
  EXPECT_EQ(kf_stat("missing", &st), -1);

  file_ptr_t fp = kf_open("s.bin", KF_READ);
  ASSERT_NE(fp, nullptr);
  FileStat fst;
  ASSERT_EQ(kf_fstat(fp, &fst), 0);
  ASSERT_EQ(kf_stat("s.bin", &st), 0);
  EXPECT_EQ(fst.size, 12345);
  EXPECT_EQ(fst.mtime, st.mtime);
  kf_close(fp);
}

TEST_F(FileApiTest, PositionsBeyond2GiB)
{
  std::string path = tmp / "big.bin";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 3221225479 bytes, more than a signed 32-bit integer holds. Extending with ftruncate writes no
  // data, so on file systems with sparse files the test needs little disk space.
  const int64_t size = (int64_t(3) << 30) + 7;
  ASSERT_EQ(ftruncate(fd, size), 0);
  ASSERT_EQ(pwrite(fd, "END", 3, size - 3), 3);
  close(fd);

  file_ptr_t fp = kf_open(path.c_str(), KF_READ);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(kf_length(fp), size);
  EXPECT_EQ(kf_tell(fp), 0) << "kf_length keeps the position";
  EXPECT_EQ(kf_seek_end(fp, -3), 0);
  EXPECT_EQ(kf_tell(fp), size - 3);
  // Zeroed and one byte longer than the read, so that the text is terminated for the comparison.
  char buf[4] = {};
  EXPECT_EQ(kf_read(fp, buf, 3), 3);
  EXPECT_STREQ(buf, "END");
  // A real file can be positioned past its end, unlike a memory reader. 2^32 would become 0 if cut
  // to 32 bits, and the 2^31 reached next would turn negative in a signed one.
  EXPECT_EQ(kf_seek_to(fp, int64_t(1) << 32), 0);
  EXPECT_EQ(kf_tell(fp), int64_t(1) << 32);
  EXPECT_EQ(kf_seek_rel(fp, -(int64_t(1) << 31)), 0);
  EXPECT_EQ(kf_tell(fp), int64_t(1) << 31);
  FileStat st;
  EXPECT_EQ(kf_fstat(fp, &st), 0);
  EXPECT_EQ(st.size, size);
  kf_close(fp);
}

TEST_F(FileApiTest, MapsRealFiles)
{
  write_file(tmp / "ten.bin", "0123456789");
  file_ptr_t fp = kf_open((tmp / "ten.bin").c_str(), KF_READ);
  ASSERT_NE(fp, nullptr);
  int len = 0;
  const char *all = (const char *)kf_mmap(fp, &len, 0, 0);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(len, 10);
  EXPECT_EQ(std::string(all, 10), "0123456789");
  EXPECT_EQ(kf_unmap(all, 10), 0);
  // Offset 7 is not a multiple of the page size, which mmap itself requires, yet the pointer
  // returned starts exactly at "7" and can be given back to kf_unmap.
  const char *part = (const char *)kf_mmap(fp, nullptr, 100, 7);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(std::string(part, 3), "789");
  EXPECT_EQ(kf_unmap(part, 3), 0);
  EXPECT_EQ(kf_mmap(fp, &len, 0, 10), nullptr);
  kf_close(fp);
}

TEST_F(FileApiTest, MakesUniqueTemporaryFiles)
{
  // The name is completed in place, so the string must be writable; afterwards it holds the real
  // path, the same one the open hook saw.
  std::string tmpl = tmp / "t-XXXXXX";
  file_ptr_t fp = kf_mkstemp(tmpl.data());
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(tmpl.find("XXXXXX"), std::string::npos);
  EXPECT_EQ(opened, (std::vector<std::string>{tmpl}));
  EXPECT_EQ(kf_write(fp, "abc", 3), 3);
  EXPECT_EQ(kf_seek_to(fp, 0), 0);
  char buf[3];
  EXPECT_EQ(kf_read(fp, buf, 3), 3) << "opened for reading and writing";
  kf_close(fp);
  EXPECT_EQ(read_file(tmpl), "abc");
  // A template without the closing X characters is refused.
  std::string bad = tmp / "no-x";
  EXPECT_EQ(kf_mkstemp(bad.data()), nullptr);
}
