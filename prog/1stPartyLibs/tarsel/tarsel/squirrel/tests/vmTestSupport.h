// Helpers of the VM tests: a VM family per test, a recorder of debug assertions.
#pragma once

#include <sqarray.h>
#include <sqclass.h>
#include <sqclosure.h>
#include <sqstate.h>
#include <sqtable.h>
#include <squserdata.h>
#include <sqvm.h>

#include <string>
#include <vector>

// A VM family open for the life of the object.
struct VmFamily
{
  explicit VmFamily(SQInteger stacksize = 0) : v(sq_open(stacksize)), ss(v->_sharedstate) {}
  ~VmFamily() { sq_close(v); }
  VmFamily(const VmFamily &) = delete;
  VmFamily &operator=(const VmFamily &) = delete;

  SQObjectPtr str(const char *s, SQInteger len = -1) const { return SQObjectPtr(SQString::Create(ss, s, len)); }
  SQObjectPtr table(SQInteger size = 0) const { return SQObjectPtr(SQTable::Create(ss, size)); }

  HSQUIRRELVM v;
  SQSharedState *ss;
};

// Records the condition texts of failed debug assertions and lets execution go on, for the life of the object.
struct AssertRecorder
{
  AssertRecorder();
  ~AssertRecorder();
  AssertRecorder(const AssertRecorder &) = delete;
  AssertRecorder &operator=(const AssertRecorder &) = delete;

  std::vector<std::string> conds;
};

// The reference count of a counted value's object.
inline SQUnsignedInteger refcount(const SQObject &o)
{
  return _refcounted(o)->_uiRef;
}
