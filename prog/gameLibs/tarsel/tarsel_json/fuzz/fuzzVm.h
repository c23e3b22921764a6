// The one VM of a fuzz target, with the blob library, made on first use.
#pragma once

#include <sqstdblob.h>
#include <squirrel.h>

inline HSQUIRRELVM fuzz_vm()
{
  static HSQUIRRELVM v = []
  {
    HSQUIRRELVM vm = sq_open(1024);
    sq_pushroottable(vm);
    sqstd_register_bloblib(vm);
    sq_poptop(vm);
    return vm;
  }();
  return v;
}
