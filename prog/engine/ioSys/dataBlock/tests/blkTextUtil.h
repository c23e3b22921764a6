// Test helpers for BLK text: parsing a text into a tree and writing a tree out as a string.
#pragma once

#include "../blkParser.h"
#include "blkTestUtil.h"

#include <ioSys/kor_memIo.h>

#include <string>

// Parses text into blk as the loaders do: the text followed by two NUL bytes.
inline bool parse_text(DataBlock &blk, const std::string &text, const char *fileName = "t.blk")
{
  kor::Vector<char> buf;
  buf.assign(text.begin(), text.end());
  buf.push_back('\0');
  buf.push_back('\0');
  DataBlockParser parser(buf, fileName, false, nullptr);
  return parser.parse(blk, true);
}

enum class Style
{
  Indented,
  Compact
};

inline std::string write_text(const DataBlock &blk, Style style = Style::Compact)
{
  DynamicMemGeneralSaveCB cb(tmpmem);
  bool ok = style == Style::Compact ? blk.saveToTextStreamCompact(cb) : blk.saveToTextStream(cb);
  EXPECT_TRUE(ok);
  return std::string(cb.data() ? cb.data() : "", size_t(cb.size()));
}
