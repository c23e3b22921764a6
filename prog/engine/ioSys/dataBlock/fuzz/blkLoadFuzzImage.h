// A mounted-image stand-in for the BLK loader fuzzer: a shared name map and a BLK dictionary, so that the forms
// read against an image are reached too.
#pragma once

#include <ioSys/kor_dataBlockUtils.h>
#include <ioSys/kor_memIo.h>
#include <ioSys/kor_zstdIo.h>
#include <osApiWrappers/kor_vromfs.h>

#include <string>

struct BlkFuzzImage
{
  DBNameMap shared;
  std::string dict, dictName, namemap;
  const char *names[3];
  RomTab<const char> data[3];
  VirtualRomFsData fs{};

  BlkFuzzImage()
  {
    for (const char *n : {"a", "b", "item", "value", "greeting", "pos"}) shared.addNameId(n);
    DynamicMemGeneralSaveCB table(tmpmem);
    dblk::write_names(table, shared, nullptr);
    std::string packed(zstd_compress_bound(size_t(table.size())), '\0');
    packed.resize(zstd_compress(packed.data(), packed.size(), table.data(), size_t(table.size()), 3));
    const uint64_t key = 0x6B6C62667A7A7566ull;
    namemap.assign(reinterpret_cast<const char *>(&key), 8);
    namemap.append(32, '\x5A');
    namemap += packed;
    for (int i = 0; i < 64; i++) dict += "item value greeting hello, world pos a b ";
    for (int i = 0; i < 32; i++) dictName += "5a";
    dictName += ".dict";

    names[0] = dictName.c_str(); // sorted: the dictionary, the BLK file, the shared name map last
    names[1] = "a.blk";
    names[2] = dblk::SHARED_NAMEMAP_FNAME;
    data[0] = {dict.data(), uint32_t(dict.size()), 0};
    data[1] = {"", 0, 0};
    data[2] = {namemap.data(), uint32_t(namemap.size()), 0};
    fs.fileNames = {names, 3, 0};
    fs.fileData = {data, 3, 0};
  }
};

inline BlkFuzzImage &blk_fuzz_image()
{
  static BlkFuzzImage image;
  return image;
}

// A stream over bytes held in memory that tells the loader it reads a file of the fuzz image.
struct BlkFuzzImageStream : InPlaceMemLoadCB
{
  BlkFuzzImageStream(const void *data, int size) : InPlaceMemLoadCB(data, size) {}
  VirtualRomFsData *getTargetVromFs() const override { return &blk_fuzz_image().fs; }
};
