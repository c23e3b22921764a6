// What the SDK fuzz targets share: a quiet SDK log, and the input cut into lines.
#pragma once

#include <zenmo2/zeDebug.h>

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

// Sends the SDK log nowhere, while still formatting every line, for the scope.
struct QuietSdkLog
{
  static void drop(const char *text)
  {
    static volatile size_t sink;
    sink = sink + text[0];
  }
  ZeDebug::DebugFn prev = ZeDebug::redirectDebug(drop);
  ~QuietSdkLog() { ZeDebug::redirectDebug(prev); }
};

// The input's lines, without their line feeds.
inline std::vector<std::string> input_lines(const uint8_t *data, size_t size)
{
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < size; i++)
    if (data[i] == '\n')
      lines.emplace_back();
    else
      lines.back() += char(data[i]);
  return lines;
}
