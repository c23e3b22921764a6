// Text preparation shared by the BLK loaders and the parser's includes.
#pragma once

#include <generic/kor_vector.h>
#include <ioSys/kor_dataBlock.h>

// Cuts text at its first NUL, ends it with LF and two NULs, blanks a leading UTF-8 byte-order mark and parses it into
// blk; false after the first error, which has been reported. robust opens includes without the file-not-found hook.
bool parse_from_text(DataBlock &blk, kor::Vector<char> &text, const char *fileName, bool robust,
                     DataBlock::IFileNotify *notify);
