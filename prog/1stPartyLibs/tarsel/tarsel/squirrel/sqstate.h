// The state shared by a VM family: allocation, strings, collectables, host references, built-in type classes.
#pragma once

#include "sqobject.h"
#include "sqstring.h"

// The host's counted references to script objects; each node holds one ordinary reference and is a GC root.
struct RefTable
{
  struct RefNode
  {
    SQObjectPtr obj;
    SQUnsignedInteger refs;
    RefNode *next;
  };

  explicit RefTable(SQAllocContext ctx);
  ~RefTable();
  void AddRef(SQObject &obj);
  // Drops one host reference; true when it was the last.
  SQBool Release(SQObject &obj);
  SQUnsignedInteger GetRefCount(SQObject &obj);
  void Mark(SQCollectable **chain);
  // Releases every held value; counts and links stay, since the table is about to go.
  void Finalize();

  SQUnsignedInteger _numofslots;
  SQUnsignedInteger _numused;
  RefNode *_nodes;
  RefNode *_freelist;
  RefNode **_buckets;
  SQAllocContext _allocctx;

private:
  RefNode *Get(SQObject &obj, SQHash &mainpos, RefNode **prev, bool add);
  RefNode *Add(SQHash mainpos, SQObject &obj);
  void Resize(SQUnsignedInteger size);
  void AllocNodes(SQUnsignedInteger size);
  size_t BlockBytes(SQUnsignedInteger size) const { return size_t(size) * (sizeof(RefNode *) + sizeof(RefNode)); }
};

// Appends one mask per parameter entry of a type-mask string; false when it is malformed.
bool CompileTypemask(sqvector<SQInteger> &res, const SQChar *typemask);

struct SQSharedState
{
  explicit SQSharedState(SQAllocContext ctx);
  // Tears down every object of the family.
  ~SQSharedState();
  void Init();

  // The metamethod index of a name string, else -1.
  SQInteger GetMetaMethodIdxByName(const SQObjectPtr &name);
  // The scratch buffer, at least size bytes when size is positive; its address may change with each call.
  SQChar *GetScratchPad(SQInteger size);
  // A lock stamp for a class: a nonzero 40-bit number not handed out before in this family.
  uint64_t NewClassLockStamp();

  // Marking queues objects on _gc_pending instead of recursing, so deep object graphs never exhaust the native
  // stack; RunMark drains the queue, calling each object's Mark.
  static void MarkObject(SQObjectPtr &o, SQCollectable **chain);
  static void MarkCollectable(SQCollectable *c);
  void RunMark(SQVM *vm, SQCollectable **chain);
  SQInteger CollectGarbage(SQVM *vm);
  SQInteger ResurrectUnreachable(SQVM *vm);

  SQAllocContext _allocctx;
  sqvector<SQObjectPtr> _metamethodnames;
  SQObjectPtr _metamethodindex;
  sqvector<SQObjectPtr> _typenames;
  SQStringTable *_stringtable;
  RefTable _hostrefs;
  SQObjectPtr _registry;
  SQObjectPtr _consts;
  SQObjectPtr _constructorname;
  SQCollectable *_gc_chain;
  sqvector<SQCollectable *> _gc_pending;
  SQObjectPtr _rootvm;

  SQObjectPtr _null_default_delegate;
  SQObjectPtr _integer_default_delegate;
  SQObjectPtr _float_default_delegate;
  SQObjectPtr _bool_default_delegate;
  SQObjectPtr _string_default_delegate;
  SQObjectPtr _array_default_delegate;
  SQObjectPtr _table_default_delegate;
  SQObjectPtr _closure_default_delegate;
  SQObjectPtr _generator_default_delegate;
  SQObjectPtr _thread_default_delegate;
  SQObjectPtr _class_default_delegate;
  SQObjectPtr _instance_default_delegate;
  SQObjectPtr _weakref_default_delegate;
  SQObjectPtr _userdata_default_delegate;

  SQCOMPILERERROR _compilererrorhandler;
  SQPRINTFUNCTION _printfunc;
  SQPRINTFUNCTION _errorfunc;
  SQ_COMPILER_DIAG_CB _compilerdiaghandler;
  bool _compilererrorexcerpts;
  bool _notifyallexceptions;
  bool _lineinfoinexpr;
  bool _vartrace;
  SQUnsignedInteger _compileoptions;
  SQUnsignedInteger _langfeatures;
  // Whether a "default:" directive may loosen _langfeatures; off unless the host allows it.
  bool _allowlooseningdefaults = false;
  SQUserPointer _foreignptr;
  SQRELEASEHOOK _releasehook;
  SQObjectPtr _docstrings;
  // The last documentation key the compiler handed out for a table or class literal.
  SQInteger _doccounter = 0;
  SQUnsignedInteger32 _watchdoglastkick;
  SQUnsignedInteger32 _watchdogtimeout;
  // The state of the math library's rand generator.
  SQUnsignedInteger32 _randstate = 0;
  SQChar *_scratchpad;
  SQInteger _scratchpadsize;
  // The last class lock stamp handed out.
  uint64_t _lastlockstamp;

  // The default methods of each value type, from the base library.
  static const SQRegFunction _null_default_delegate_funcz[];
  static const SQRegFunction _integer_default_delegate_funcz[];
  static const SQRegFunction _float_default_delegate_funcz[];
  static const SQRegFunction _bool_default_delegate_funcz[];
  static const SQRegFunction _string_default_delegate_funcz[];
  static const SQRegFunction _array_default_delegate_funcz[];
  static const SQRegFunction _table_default_delegate_funcz[];
  static const SQRegFunction _closure_default_delegate_funcz[];
  static const SQRegFunction _generator_default_delegate_funcz[];
  static const SQRegFunction _thread_default_delegate_funcz[];
  static const SQRegFunction _class_default_delegate_funcz[];
  static const SQRegFunction _instance_default_delegate_funcz[];
  static const SQRegFunction _weakref_default_delegate_funcz[];
  static const SQRegFunction _userdata_default_delegate_funcz[];
};

// The family's default language-feature word at creation: the delete and switch bans.
#define SQ_DEFAULT_LANG_FEATURES 0x14
#define SQ_LANG_FORBID_GLOBAL_CONST_REWRITE 0x400

#define _ss(vm) ((vm)->_sharedstate)
#define _ctx(ss) ((ss)->_allocctx)
