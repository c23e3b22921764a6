// The manifest reader over the SDK's value tree: the same rules as zed_parse_zep_from_buf, for the tests that
// check the in-place reading against it.
#pragma once

#include <zeload/zedZep.h>

#include <vector>

// Decodes `bytes` with ZeBencode::decodeTorrent and reads the tree; `zep.info` stays empty and `infoHash` gets
// the SDK's digest of the "info" value.
bool zed_parse_zep_tree(const std::vector<char> &bytes, ZedZep &zep, unsigned flags, std::vector<char> &infoHash);
