// A stand-in of the math module "korvo.math": the nine value classes that the DataBlock class converts.
#pragma once

class SqModules;

namespace bindtarsel
{
// Registers "Point2", "Point3", "Point4", "IPoint2", "IPoint3", "IPoint4", "TMatrix", "R3OZEZOD" and "Color4" as
// bound classes with their native fields, a constructor from no arguments (zero; TMatrix: identity) or from all
// components, and the default copy, and hands them over as the native module "korvo.math" (a table).
void register_math_stand_in(SqModules *module_mgr);
} // namespace bindtarsel
