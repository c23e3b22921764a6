// The downloader's file utilities: pack tags and names, hex texts.
#pragma once

#include <string>
#include <vector>

// The text after a case-insensitive "pack_" prefix of a tag of at least 6 bytes, pointing into `tag`; else null.
const char *get_pack_name(const char *tag);
// "pack_" followed by the name.
std::string get_pack_tag(const char *name);
// Lowercase hex, two digits per byte, high half first.
std::string zed_hex_string(const std::vector<char> &bytes);
