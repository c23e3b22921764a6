// Shared internals of the image dump code: field access, tag tests, the zstd body masks and the directory checks.
#pragma once

#include <ioSys/kor_vromfsLoad.h>

#include <cstdint>
#include <cstring>

namespace vromfs_format
{
inline uint32_t rd32(const void *p)
{
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

inline uint16_t rd16(const void *p)
{
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

constexpr uint32_t tag(char a, char b, char c, char d)
{
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

constexpr uint32_t MAGIC_PLAIN = tag('V', 'R', 'F', 's');
constexpr uint32_t MAGIC_EXT = tag('V', 'R', 'F', 'x');

inline bool known_magic(uint32_t label)
{
  return label == MAGIC_PLAIN || label == MAGIC_EXT;
}

inline bool known_target(uint32_t target)
{
  return target == tag(0, 0, 'P', 'C') || target == tag(0, 'i', 'O', 'S') || target == tag(0, 'a', 'n', 'd');
}

// XORs the two masked regions of a zstd body in place; applying it twice restores the bytes.
void scramble_zstd_body(char *data, uint32_t size);

// The size of a plain body's directory: the 32- or 48-byte head and the tables, up to the end of the data table.
uint64_t directory_size(const char *body, uint64_t body_size);

// Every table and entry of a plain body's directory lies inside it: the name table (8-aligned) and its texts within
// `names_limit`, the data table (8-aligned) and every file's bytes within the body, the digest table within it.
// Relocating a directory that passes cannot make a pointer outside the image.
bool check_directory(const char *body, uint64_t body_size, uint64_t names_limit);

} // namespace vromfs_format
