// Readers of the compressed and shared-name BLK forms, for the stream loader once it has read the form byte.
#pragma once

#include <ioSys/kor_dataBlock.h>

#include <string>

class IGenLoad;

// Form 2: a 24-bit compressed size and a zstd frame holding a form-1 stream; the input ends right behind the frame.
bool blk_load_packed_form(DataBlock &blk, IGenLoad &crd);
// Forms 3, 4 and 5: a dump against the shared name map of the image the stream reads from. A stream without a usable
// image, map or dictionary gives false with the reason in err; a rejected dump gives false with err left empty.
bool blk_load_vromfs_form(DataBlock &blk, IGenLoad &crd, int form, std::string &err);
