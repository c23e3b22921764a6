// Closures of script and native functions, and the outer values through which closures share captured variables.
#pragma once

#include "sqfuncproto.h"

struct SQClosure : public SQCollectable
{
  // A closure of func with null outer and default values; one block with both arrays.
  static SQClosure *Create(SQSharedState *ss, SQFunctionProto *func);
  // A copy with the same prototype and environment and its own copies of the values; _base left null.
  SQClosure *Clone();
  // The closure stream without its magic: head, sizes, prototype tree, tail. False with the last error set.
  bool Save(SQVM *v, SQUserPointer up, SQWRITEFUNC write);
  static bool Load(SQVM *v, SQUserPointer up, SQREADFUNC read, SQObjectPtr &out);
  void Release() override;
  SQObjectType GetType() override { return OT_CLOSURE; }
  void Mark(SQCollectable **chain) override;
  void Finalize() override;

  SQWeakRef *_env;
  SQClass *_base;
  SQFunctionProto *_function;
  SQObjectPtr *_outervalues;
  SQObjectPtr *_defaultparams;

private:
  SQClosure(SQSharedState *ss, SQFunctionProto *func);
  ~SQClosure() override;
  static size_t BlockSize(const SQFunctionProto *func);
};

struct SQNativeClosure : public SQCollectable
{
  // A native closure of func with nouters null free variables.
  static SQNativeClosure *Create(SQSharedState *ss, SQFUNCTION func, SQInteger nouters);
  void Release() override;
  SQObjectType GetType() override { return OT_NATIVECLOSURE; }
  void Mark(SQCollectable **chain) override;
  void Finalize() override;

  SQInteger _nparamscheck;
  SQUnsignedInteger32 _noutervalues;
  SQUnsignedInteger32 _result_type_mask;
  uint8_t _purefunction;
  uint8_t _nodiscard;
  sqvector<SQInteger> _typecheck;
  SQObjectPtr *_outervalues;
  SQWeakRef *_env;
  SQFUNCTION _function;
  SQObjectPtr _name;

private:
  SQNativeClosure(SQSharedState *ss, SQFUNCTION func, SQInteger nouters);
  ~SQNativeClosure() override;
};

// A captured variable: points into a VM stack while its frame runs (open), owns its value afterwards (closed).
struct SQOuter : public SQCollectable
{
  static SQOuter *Create(SQSharedState *ss, SQObjectPtr *outer);
  void Release() override;
  SQObjectType GetType() override { return OT_OUTER; }
  void Mark(SQCollectable **chain) override;
  void Finalize() override { _value.Null(); }
  bool IsClosed() const { return _valptr == &_value; }

  SQObjectPtr *_valptr;
  SQInteger _idx;
  SQObjectPtr _value;
  SQOuter *_next;

private:
  SQOuter(SQSharedState *ss, SQObjectPtr *outer);
  ~SQOuter() override;
};
