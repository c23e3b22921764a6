// Test helpers for BLK streams: the bytes a saver wrote, standard tools run on bytes, and a
// mounted-image stand-in carrying a shared name map.
#pragma once

#include "blkTestUtil.h"

#include <ioSys/kor_chainedMemIo.h>
#include <ioSys/kor_memIo.h>
#include <osApiWrappers/kor_vromfs.h>

#include <kor_testSupport.h>

#include <string>

inline std::string take(MemorySaveCB &out)
{
  std::string bytes(size_t(out.tell()), '\0');
  MemoryLoadCB in(out.takeMem(), true);
  in.read(bytes.data(), int(bytes.size()));
  return bytes;
}

inline std::string form1(const DataBlock &b)
{
  MemorySaveCB out(256);
  b.saveToStream(out);
  return take(out);
}

// Runs a shell command with the bytes as its standard input; returns its standard output and fails the test when
// the command fails.
inline std::string run_tool(const std::string &cmd, const std::string &input)
{
  int status = -1;
  std::string out = run_with_input(cmd, input, &status);
  EXPECT_EQ(status, 0) << cmd;
  return out;
}

inline std::string run_zstd(const std::string &args, const std::string &input)
{
  return run_tool("zstd -q -c " + args, input);
}

// An image of two files, a BLK file and the shared-name-map file, as the file layer would mount it.
struct TestImage
{
  std::string blk, namemap;
  const char *names[2] = {"a.blk", dblk::SHARED_NAMEMAP_FNAME};
  RomTab<const char> data[2];
  VirtualRomFsData fs{};

  TestImage(const DBNameMap &shared, uint64_t key)
  {
    MemorySaveCB table(256);
    dblk::write_names(table, shared, nullptr);
    namemap.assign(reinterpret_cast<const char *>(&key), 8);
    namemap.append(32, '\x5A');
    namemap += run_zstd("-3", take(table));
    set();
  }
  void set()
  {
    data[0] = {blk.data(), uint32_t(blk.size()), 0};
    data[1] = {namemap.data(), uint32_t(namemap.size()), 0};
    fs.fileNames = {names, 2, 0};
    fs.fileData = {data, 2, 0};
  }
};

// A reader of the image's BLK file that tells which image it reads from.
struct ImageReader : InPlaceMemLoadCB
{
  VirtualRomFsData *image;
  ImageReader(TestImage &t) : InPlaceMemLoadCB(t.blk.data(), int(t.blk.size())), image(&t.fs) {}
  VirtualRomFsData *getTargetVromFs() const override { return image; }
};
