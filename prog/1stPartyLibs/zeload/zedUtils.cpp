// Downloader file utilities: pack tags and names, hex texts.
#include <zeload/zedUtils.h>

#include <osApiWrappers/kor_direct.h>
#include <zenmo2/zeStr.h>

#include <cstring>

const char *get_pack_name(const char *tag)
{
  if (!tag || strlen(tag) < 6 || kd_memicmp(tag, "pack_", 5) != 0) return nullptr;
  return tag + 5;
}

std::string get_pack_tag(const char *name)
{
  return std::string("pack_") + (name ? name : "");
}

std::string zed_hex_string(const std::vector<char> &bytes)
{
  return ZeStr::hexString(bytes.data(), bytes.size());
}
