// Enumerations: a table of named constants.
#pragma once

#include <sqrat/sqratTable.h>

namespace Sqrat
{
// A table to which constants are added by name.
class Enumeration : public Table
{
public:
  Enumeration() = default;
  explicit Enumeration(HSQUIRRELVM v) : Table(v) {}

  // Adds name = value; returns the enumeration for chaining.
  template <class T> Enumeration &Const(const SQChar *name, const T &value)
  {
    BindValue(name, SQInteger(strlen(name)), value, false);
    return *this;
  }
};
} // namespace Sqrat
