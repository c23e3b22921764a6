// The script modules "korvo.fs" (the engine's file and folder operations, folder scans, directory listings, whole
// text files, file status and named mounts) and "korvo.fs.vrom" (scans of the mounted images, dump versions).
#pragma once

class SqModules;

namespace bindtarsel
{
// Registers "korvo.fs" in the VM of modules (which must not be null).
void register_korvo_fs_module(SqModules *modules);
// Registers "korvo.fs.vrom" in the VM of modules (which must not be null).
void register_korvo_fs_vrom_module(SqModules *modules);
} // namespace bindtarsel
