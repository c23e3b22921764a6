// The script module "hash": digests of strings and files as hex text, CRC-32, and version 7 UUIDs.
#pragma once

#include <squirrel.h>

class SqModules;

namespace bindtarsel
{
// Registers the table "hash": md5, sha1, sha256, sha3_256, file_sha256, file_sha3_256, crc32, crc32_int and
// create_guid.
void register_hash(SqModules *modules);

// The module's functions: each pushes its result and returns 1, or raises a script error.
SQInteger sq_md5(HSQUIRRELVM vm);
SQInteger sq_sha1(HSQUIRRELVM vm);
SQInteger sq_sha256(HSQUIRRELVM vm);
SQInteger sq_sha3_256(HSQUIRRELVM vm);
SQInteger sq_file_sha256(HSQUIRRELVM vm);
SQInteger sq_file_sha3_256(HSQUIRRELVM vm);
SQInteger sq_crc32(HSQUIRRELVM vm);
SQInteger sq_crc32_int(HSQUIRRELVM vm);
SQInteger sq_create_guid(HSQUIRRELVM vm);
} // namespace bindtarsel
