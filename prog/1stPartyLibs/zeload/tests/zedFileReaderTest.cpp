// Tests of the chunked file reader: its seeks counted through the stream call table, short reads, reopening,
// the assertion texts and the log lines.
#include "testUtil.h"

#include <zeload/zedFileReader.h>
#include <zeload/zedUtils.h>

#include <debug/kor_assert.h>

#include <gtest/gtest.h>

namespace
{
// Runs the reader against a patterned temporary file while two process-wide hooks are replaced:
// the seek entry of zed_file_calls and kgs_assertion_handler. The fixture saves both before each
// test and puts them back afterwards. The replacements are plain functions without a context
// argument, so they report through the file-level seeks and failedChecks, which SetUp resets. Each
// test then opens its own reader with a start position, 0 for a known one or -1 for an unknown
// one, and compares the reader's fields with what the hooks recorded.
int seeks = 0;
int countingSeek(FILE *file, off_t offset, int whence)
{
  seeks++;
  return fseeko(file, offset, whence);
}

std::vector<std::string> failedChecks;
bool recordCheck(bool, const char *, int, const char *, const char *cond, const char *, const KorvoSafeArg *, int)
{
  failedChecks.push_back(cond);
  return false;
}

class FileReaderTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Must come before the next line, or TearDown would restore the counting function instead of
    // the real one.
    saved = zed_file_calls;
    zed_file_calls.seek = countingSeek;
    seeks = 0;
    savedHandler = kgs_assertion_handler;
    kgs_assertion_handler = recordCheck;
    failedChecks.clear();
    // 3145851 bytes, so readAll needs three full chunks and a last one of 123 bytes.
    content.resize(3 * 1048576 + 123);
    // i * 7 alone repeats every 256 bytes; i / 4096 adds one per 4 KiB block, so byte 0 is 0 and
    // byte 4096 is 1.
    for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 7 + i / 4096);
    path = dir.write("f.bin", std::string_view(content.data(), content.size()));
  }
  void TearDown() override
  {
    zed_file_calls = saved;
    kgs_assertion_handler = savedHandler;
  }

  // Reads the whole file in consecutive chunks of at most 1 MiB and checks the bytes.
  void readAll(ZedFileReader &reader)
  {
    std::vector<char> buffer(1048576);
    for (size_t done = 0; done < content.size();)
    {
      long chunk = long(std::min<size_t>(content.size() - done, buffer.size()));
      // A failed ASSERT returns only from readAll; the calling test still runs its remaining
      // lines.
      ASSERT_TRUE(reader.read(buffer.data(), long(done), chunk));
      ASSERT_EQ(memcmp(buffer.data(), content.data() + done, size_t(chunk)), 0);
      done += size_t(chunk);
    }
  }

  ZedFileCalls saved;
  kgs_assertion_handler_t savedHandler;
  TempDir dir;
  std::vector<char> content;
  std::string path;
};

TEST_F(FileReaderTest, SequentialReadsFromZeroNeverSeek)
{
  ZedFileReader reader;
  ASSERT_TRUE(reader.open(ZePath(path), long(content.size()), 0));
  readAll(reader);
  EXPECT_EQ(seeks, 0);
  EXPECT_EQ(reader.file_pos, int64_t(content.size()));
}

TEST_F(FileReaderTest, UnknownStartSeeksOnce)
{
  ZedFileReader reader;
  ASSERT_TRUE(reader.open(ZePath(path), long(content.size()), -1));
  EXPECT_EQ(reader.cachePos, -1);
  readAll(reader);
  EXPECT_EQ(seeks, 1);
  char byte;
  // The stream stands at the end after readAll, so offset 5 cannot be reached by reading on.
  ASSERT_TRUE(reader.read(&byte, 5, 1)) << "a read elsewhere seeks";
  EXPECT_EQ(byte, content[5]);
  EXPECT_EQ(seeks, 2);
}

TEST_F(FileReaderTest, ShrunkFileFailsSilentlyAndTheNextReadSeeks)
{
  ZedFileReader reader;
  ASSERT_TRUE(reader.open(ZePath(path), long(content.size()), 0));
  // Shrunk after opening: the reader still holds the old size, so the request passes its limits
  // and the read itself gets 100 of 1000 bytes.
  ASSERT_EQ(truncate(path.c_str(), 100), 0);
  LogCapture log;
  std::vector<char> buffer(1000);
  EXPECT_FALSE(reader.read(buffer.data(), 0, 1000));
  // -1 marks the position as unknown after the short read, which is what forces the seek below.
  EXPECT_EQ(reader.file_pos, -1);
  for (const std::string &piece : log.redirected())
    EXPECT_EQ(piece.find_first_not_of('\n'), std::string::npos) << piece;
  EXPECT_TRUE(reader.read(buffer.data(), 10, 50));
  EXPECT_EQ(seeks, 1);
  EXPECT_EQ(memcmp(buffer.data(), content.data() + 10, 50), 0);
}

TEST_F(FileReaderTest, ReopeningAndClosing)
{
  ZedFileReader reader;
  reader.closeLastFile(); // idle: nothing happens
  EXPECT_FALSE(reader.file.valid());
  std::string other = dir.write("g.bin", "0123456789");
  ASSERT_TRUE(reader.open(ZePath(path), long(content.size()), 0));
  std::vector<ZePath> before;
  zed_get_open_files(before);
  ASSERT_TRUE(reader.open(ZePath(other), 10, 0));
  std::vector<ZePath> after;
  zed_get_open_files(after);
  EXPECT_EQ(std::count(after.begin(), after.end(), ZePath(path)), 0) << "the first file is closed";
  EXPECT_EQ(std::count(after.begin(), after.end(), ZePath(other)), 1);
  EXPECT_EQ(before.size(), after.size());

  LogCapture log;
  // Cleared so that the error 2 (ENOENT) in the message can only come from the failing open.
  errno = 0;
  EXPECT_FALSE(reader.open(ZePath(dir / "missing"), 10, 0));
  EXPECT_FALSE(reader.file.valid()) << "a failed open leaves no file";
  EXPECT_TRUE(log.contains("Couldn't open file " + dir / "missing" + ", error 2"));
  EXPECT_TRUE(reader.path.str().empty());
}

TEST_F(FileReaderTest, BrokenLimitsReachTheAssertionHook)
{
  ZedFileReader reader;
  char byte;
  EXPECT_FALSE(reader.read(&byte, 0, 1));
  // The start must lie below the size, and 10 is not below 10.
  reader.open(ZePath(path), 10, 10); // a programming error: reported, then the reader goes on
  ASSERT_TRUE(reader.open(ZePath(path), 10, 5));
  reader.read(&byte, 10, 1);
  // Offset 2 lies before the start position 5; the read above broke the upper limit instead, 10 of
  // 10.
  reader.read(&byte, 2, 1);
  EXPECT_EQ(failedChecks, (std::vector<std::string>{"file.valid()", "read_pos == -1 || read_pos < file_size",
                                                    "file_pos < fileSize", "file_pos >= cachePos"}));
}

TEST_F(FileReaderTest, FailedSeekIsLogged)
{
  // Start -1 makes the first read seek, so this failure is met before any byte is read. TearDown
  // removes the lambda again.
  zed_file_calls.seek = [](FILE *, off_t, int) { return -1; };
  ZedFileReader reader;
  ASSERT_TRUE(reader.open(ZePath(path), long(content.size()), -1));
  LogCapture log;
  char byte;
  EXPECT_FALSE(reader.read(&byte, 7, 1));
  EXPECT_TRUE(log.contains("Couldn't move file pointer to offset 7 in " + path));
}
} // namespace
