// The script module "zepfile_parse": single values of a bencoded file (a package manifest) read by key path.
#pragma once

#include <tarsel/zepfile_parse/bencode.h>

class SqModules;

// Reads and decodes a file through the engine's file system; null when it cannot be opened, mapped or decoded.
be_node *zep_load(const char *file_name);
// The node at a "/"-separated path of dictionary keys (empty pieces are ignored; lists are never entered); null
// unless the tree is a dictionary, when a key is missing, or for a path of 512 bytes or more.
be_node *zep_get(be_node *tree, const char *path);
// The text of the string at the path, or null (no such string, or a malformed one).
const char *zep_get_str(be_node *tree, const char *path);
// The integer at the path, or null.
const int64_t *zep_get_int(be_node *tree, const char *path);
// be_free for a tree that may be null.
void zep_free(be_node *tree);

namespace bindtarsel
{
// Registers the table "zepfile_parse" with getStr(file, keyPath) and getInt(file, keyPath).
void register_zepfile_module(SqModules *modules);
} // namespace bindtarsel
