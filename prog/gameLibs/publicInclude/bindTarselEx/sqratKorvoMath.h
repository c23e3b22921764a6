// The script module "korvo.math": thirteen value classes over the engine's points, vectors, matrices, quaternions,
// colours and the 2D spline builder, and eleven conversion functions. The classes live only in the module's table.
#pragma once

#include <squirrel.h>

class SqModules;

namespace bindtarsel
{
// Registers "korvo.math" in the VM of module_mgr (which must not be null); once per VM, before any module that hands
// math values to scripts.
void sqrat_bind_korvo_math(SqModules *module_mgr);

// Script method "build"(points, isClosed = false, tension = 0) of CatmullRomSplineBuilder2D: the array holds x, y
// pairs; returns true, or raises a script error and leaves the previous curve.
SQInteger catmull_rom_2d_build(HSQUIRRELVM vm);
} // namespace bindtarsel
