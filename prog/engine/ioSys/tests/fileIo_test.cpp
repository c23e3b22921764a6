// File streams over kf_ handles: failures and their positions, ownership of the handle, blocks and the copy helpers.
#include "streamTestUtil.h"

#include <kor_testSupport.h>

#include <ioSys/kor_fileIo.h>
#include <ioSys/kor_memIo.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_files.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace
{
// A memory writer that records the size of every write.
class RecordingSave : public DynamicMemGeneralSaveCB
{
public:
  RecordingSave() : DynamicMemGeneralSaveCB(tmpmem) {}
  void write(const void *ptr, int size) override
  {
    // The size is noted before the write, which lets the tests check how a copy was cut into
    // pieces and not just its content.
    sizes.push_back(size);
    DynamicMemGeneralSaveCB::write(ptr, size);
  }
  std::vector<int> sizes;
};

// The product i * 7 repeats every 256 bytes, so pieces of 32768 would look alike without i / 251.
// With it, byte 0 is 0 and byte 32768 is 130, and swapped pieces are noticed.
std::string pattern(int size)
{
  std::string s(size, 0);
  for (int i = 0; i < size; i++) s[i] = char(i * 7 + i / 251);
  return s;
}

TEST(FullFileLoadCB, MissingAndNullFilesOpenNothing)
{
  TempDir tmp;
  std::string missing = tmp.file("missing.bin");
  FullFileLoadCB in(missing.c_str());
  EXPECT_EQ(in.fileHandle, nullptr);
  EXPECT_EQ(in.getTargetDataSize(), -1);
  // The name is kept although opening failed, so it can still be used in a report.
  EXPECT_EQ(in.getTargetName(), missing);
  char c;
  const auto e = thrown<IGenLoad::LoadException>([&] { in.read(&c, 1); });
  EXPECT_STREQ(e.message, "file not open");
  EXPECT_EQ(e.position, 0);
  // Without a file tryRead returns 0 bytes, where read throws.
  EXPECT_EQ(in.tryRead(&c, 1), 0);
  EXPECT_STREQ(thrown<IGenLoad::LoadException>([&] { in.tell(); }).message, "file not open");
  EXPECT_STREQ(thrown<IGenLoad::LoadException>([&] { in.seekrel(1); }).message, "file not open");

  FullFileLoadCB none(nullptr);
  EXPECT_EQ(none.fileHandle, nullptr);
  EXPECT_STREQ(none.getTargetName(), "");
  EXPECT_FALSE(none.open(nullptr, KF_READ));
}

TEST(FullFileLoadCB, ReadsTheFileAndReopensUnderItsOwnName)
{
  TempDir tmp;
  std::string path = tmp.file("data.bin");
  write_file(path, pattern(100));
  FullFileLoadCB in(path.c_str());
  ASSERT_NE(in.fileHandle, nullptr);
  EXPECT_EQ(in.getTargetDataSize(), 100);
  EXPECT_TRUE(in.getTargetRomData().empty()); // a real file has no bytes in memory
  EXPECT_EQ(in.getTargetVromFs(), nullptr);

  char buf[100];
  in.seekto(90);
  // From 90 back to 80, so the next 20 bytes end exactly at the end of the file.
  in.seekrel(-10);
  in.read(buf, 20);
  EXPECT_EQ(std::string(buf, 20), pattern(100).substr(80));
  const auto e = thrown<IGenLoad::LoadException>([&] { in.seekto(-1); });
  EXPECT_STREQ(e.message, "seek error");
  // A refused seek carries the position where the stream stood, 100, and not the requested one.
  EXPECT_EQ(e.position, 100);

  // The stored name is copied before the old copy is freed.
  EXPECT_TRUE(in.open(in.getTargetName(), KF_READ));
  EXPECT_EQ(in.getTargetName(), path);
  EXPECT_EQ(in.tell(), 0);
  EXPECT_EQ(in.getTargetDataSize(), 100);
  in.close();
  EXPECT_EQ(in.fileHandle, nullptr);
  // Closing drops the handle but keeps the name.
  EXPECT_EQ(in.getTargetName(), path);
}

TEST(FullFileLoadCB, WholeFileBlock)
{
  TempDir tmp;
  std::string path = tmp.file("block.bin");
  write_file(path, pattern(100));
  FullFileLoadCB in(path.c_str());
  // The block is opened without reading a header: its length is the size of the file, and the
  // position stays at 0.
  in.beginFullFileBlock();
  EXPECT_EQ(in.getBlockLevel(), 1);
  EXPECT_EQ(in.getBlockLength(), 100);
  EXPECT_EQ(in.getBlockRest(), 100);
  char buf[40];
  in.read(buf, 40);
  EXPECT_EQ(in.getBlockRest(), 60);
  in.endBlock();
  EXPECT_EQ(in.tell(), 100);

  AssertionRecorder asserts;
  in.beginFullFileBlock();
  in.beginFullFileBlock();
  EXPECT_EQ(asserts.conditions(), std::vector<std::string>{"blocks.size() == 0"});
  // The first call is allowed because no block is open; the second is reported but opens its block
  // all the same, so the level reaches 2.
  EXPECT_EQ(in.getBlockLevel(), 2);
}

TEST(LFileGeneralLoadCB, ShortReadThrowsAtTheEndAndTheHandleOutlivesTheStream)
{
  TempDir tmp;
  std::string path = tmp.file("ten.bin");
  write_file(path, "0123456789");
  void *fp = kf_open(path.c_str(), KF_READ);
  ASSERT_NE(fp, nullptr);
  {
    LFileGeneralLoadCB in(fp);
    EXPECT_STREQ(in.getTargetName(), "");
    char buf[12];
    const auto e = thrown<IGenLoad::LoadException>([&] { in.read(buf, 12); });
    EXPECT_STREQ(e.message, "read error");
    // Ten of the twelve bytes were read before the exception, so the position is the end of the
    // file.
    EXPECT_EQ(e.position, 10);
    in.seekto(2);
    EXPECT_EQ(in.tryRead(buf, 12), 8);
    in.seekto(4);
  }
  char c;
  // The stream doesn't close a handle it was given. Its last seek acted on the handle itself, so
  // this read goes on at 4.
  EXPECT_EQ(kf_read(fp, &c, 1), 1);
  EXPECT_EQ(c, '4');
  kf_close(fp);
}

TEST(LFileGeneralSaveCB, WithoutAHandleEveryOperationFails)
{
  LFileGeneralSaveCB out(nullptr);
  // A writer without a handle returns -1 here, while the throwing operations below report "file
  // not open".
  EXPECT_EQ(out.tryWrite("x", 1), -1);
  for (auto op : std::vector<std::function<void()>>{[&] { out.write("x", 1); }, [&] { out.tell(); },
                                                    [&] { out.seekto(0); }, [&] { out.seektoend(); }})
  {
    const auto e = thrown<IGenSave::SaveException>(op);
    EXPECT_STREQ(e.message, "file not open");
    EXPECT_EQ(e.position, 0);
  }
  // Unlike the operations above, flush must do nothing and not throw when there is no handle.
  out.flush();
}

TEST(FullFileSaveCB, WritesBlocksThatTheLoaderReadsBack)
{
  TempDir tmp;
  // The old text is longer than the new content, so a file that wasn't emptied on opening would
  // show in the size of 8.
  write_file(tmp.file("saved.bin"), "old contents that are longer");
  {
    FullFileSaveCB out(tmp.file("saved.bin").c_str());
    ASSERT_NE(out.fileHandle, nullptr);
    out.beginBlock();
    out.write("abc", 3);
    out.endBlock(2);
    out.write("z", 1);
    // The file has 4 + 3 + 1 = 8 bytes; going to 7 replaces the last one and leaves the size as it
    // was.
    out.seektoend(-1);
    out.write("Z", 1);
    EXPECT_EQ(out.tell(), 8);
  }
  FullFileLoadCB in(tmp.file("saved.bin").c_str());
  EXPECT_EQ(in.getTargetDataSize(), 8);
  unsigned flags = 0;
  EXPECT_EQ(in.beginBlock(&flags), 3);
  EXPECT_EQ(flags, 2u);
  in.endBlock();
  char c;
  in.read(&c, 1);
  EXPECT_EQ(c, 'Z');

  FullFileSaveCB bad(tmp.file("no/such/folder/file").c_str());
  EXPECT_EQ(bad.fileHandle, nullptr);
  EXPECT_STREQ(thrown<IGenSave::SaveException>([&] { bad.write("x", 1); }).message, "file not open");
}

TEST(CopyHelpers, ZerosAndStreamCopiesGoInPiecesOf32K)
{
  RecordingSave zeros;
  write_zeros(zeros, 70000);
  // 70000 is twice 32768 plus a last piece of 4464.
  EXPECT_EQ(zeros.sizes, (std::vector<int>{32768, 32768, 4464}));
  EXPECT_EQ(zeros.size(), 70000);
  EXPECT_EQ(std::string(zeros.data(), 70000), std::string(70000, 0));

  const std::string src = pattern(100000);
  MemGeneralLoadCB from(src.data(), int(src.size()));
  RecordingSave copy;
  copy_stream_to_stream(from, copy, 0);
  // A length of 0 must not lead to a write call at all, not even an empty one.
  EXPECT_TRUE(copy.sizes.empty());
  copy_stream_to_stream(from, copy, 70000);
  EXPECT_EQ(copy.sizes, (std::vector<int>{32768, 32768, 4464}));
  EXPECT_EQ(std::string(copy.data(), 70000), src.substr(0, 70000));
  // After 70000 of 100000 bytes, 30000 are left, so this asks for one byte too many.
  EXPECT_STREQ(thrown<IGenLoad::LoadException>([&] { copy_stream_to_stream(from, copy, 30001); }).message,
               "read error");
}

TEST(CopyHelpers, FileCopiesMatchTheSourceAndNeverWriteUnreadBytes)
{
  TempDir tmp;
  std::string src = tmp.file("src.bin"), dst = tmp.file("dst.bin");
  write_file(src, pattern(100000));
  {
    FullFileSaveCB out(dst.c_str());
    copy_file_to_stream(src.c_str(), out);
  }
  EXPECT_EQ(system(("cmp -s '" + src + "' '" + dst + "'").c_str()), 0);

  void *fp = kf_open(src.c_str(), KF_READ);
  ASSERT_NE(fp, nullptr);
  kf_seek_to(fp, 99990);
  RecordingSave out;
  // Ten bytes are left where 20 are asked for. The piece is read in full before it is written, so
  // the output stays empty instead of taking a partial piece.
  const auto e = thrown<IGenLoad::LoadException>([&] { copy_file_to_stream(fp, out, 20); });
  EXPECT_STREQ(e.message, "read error");
  EXPECT_EQ(e.position, 100000);
  EXPECT_EQ(out.size(), 0);
  kf_seek_to(fp, 0);
  copy_file_to_stream(fp, out);
  EXPECT_EQ(out.size(), 100000);
  kf_close(fp);

  // A missing source file is thrown as a SaveException, not a LoadException, which matters to a
  // caller that catches by type.
  const auto missing = thrown<IGenSave::SaveException>([&] { copy_file_to_stream(tmp.file("none").c_str(), out); });
  EXPECT_STREQ(missing.message, "file not found");
  EXPECT_EQ(missing.position, 0);
}
} // namespace
