// Compiles arbitrary bytes into bytecode and dumps what compiled; nothing is run.
#include <sqcompiler.h>
#include <sqdump.h>

#include <sqstate.h>
#include <sqtable.h>
#include <sqvm.h>

#include <stdint.h>

using namespace SQCompilation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static HSQUIRRELVM vm = sq_open(1024);
  SQSharedState *ss = vm->_sharedstate;
  // Directives with the default prefix, and global constants, must not carry over from one input to the next.
  ss->_langfeatures = 0x14;
  _table(ss->_consts)->Clear(SQTrue);
  SQObjectPtr proto;
  if (Compile(vm, (const char *)data, size, nullptr, "fuzz.nut", proto, false))
  {
    MemoryOutputStream out;
    Dump(&out, _funcproto(proto), true, 0);
  }
  return 0;
}
