// The script module "DataBlock": the engine's configuration tree as the script class of that name.
#pragma once

#include <squirrel.h>

class DataBlock;
class SqModules;

namespace bindtarsel
{
// Registers the class "DataBlock" in the module system's VM and hands it over as the native module "DataBlock".
// Without file access the members load, tryLoad, saveToTextFile and saveToTextFileCompact raise "file operations
// not allowed". The math value classes ("korvo.math") must be registered in the VM first.
void sqrat_bind_datablock(SqModules *module_mgr, bool allow_file_access);

// Pushes the instance standing for blk, which native code owns: the existing one while it lives, else a new one that
// refers to the block without owning it. Null for no block.
void push_datablock_ref(HSQUIRRELVM vm, DataBlock *blk);

// Native code that destroys a block it handed to scripts calls this first: the script instances standing for the
// block and for every block below it forget them, so later uses raise a script error.
void detach_datablock_instances(HSQUIRRELVM vm, const DataBlock *blk);

// The colour conversions of the access protocol: R3OZEZOD word bytes times the float nearest to 1/255, and the
// byte of a channel c from the bits of the float c + 1.0 (255 at 2.0 and above, 0 at 1.0 and below).
uint8_t color_channel_to_byte(float c);
float color_byte_to_channel(uint8_t b);
} // namespace bindtarsel
