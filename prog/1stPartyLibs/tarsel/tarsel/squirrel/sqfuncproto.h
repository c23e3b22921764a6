// Function prototypes: one block holding a compiled function's instructions, constants and debug information.
#pragma once

#include "sqobject.h"
#include "sqopcodes.h"

enum SQOuterType
{
  otLOCAL = 0, // a local of the enclosing function
  otOUTER = 1, // an outer value of the enclosing closure
};

// One captured variable.
struct SQOuterVar
{
  SQOuterVar() = default;
  SQOuterVar(const SQObjectPtr &name, const SQObjectPtr &src, SQOuterType type, char flag)
      : _type(type), _flag(flag), _name(name), _src(src)
  {
  }

  SQOuterType _type = otLOCAL;
  char _flag = 1; // the code generator's variable flag; the VM only keeps it
  SQObjectPtr _name;
  SQObjectPtr _src; // stack position (local) or outer index (outer)
};
static_assert(sizeof(SQOuterVar) == 40, "outer descriptors are 40 bytes");

// One local variable, live from _start_op to _end_op inclusive.
struct SQLocalVarInfo
{
  SQObjectPtr _name;
  SQUnsignedInteger32 _start_op = 0;
  SQUnsignedInteger32 _end_op = 0;
  SQUnsignedInteger32 _pos = 0;
  char _flag = 1;
};
static_assert(sizeof(SQLocalVarInfo) == 32, "local records are 32 bytes");

// The line table's header: the smallest line, and whether the entries are in the 2-byte form.
struct SQLineInfosHeader
{
  SQUnsignedInteger32 _first_line : 31;
  SQUnsignedInteger32 _is_compressed : 1;
};
struct SQCompressedLineInfo
{
  uint8_t _op;
  uint8_t _line : 7; // line minus the base line
  uint8_t _is_line_op : 1;
};
struct SQFullLineInfo
{
  SQUnsignedInteger32 _op;
  SQUnsignedInteger32 _line : 31;
  SQUnsignedInteger32 _is_line_op : 1;
};
static_assert(sizeof(SQLineInfosHeader) == 4 && sizeof(SQCompressedLineInfo) == 2 && sizeof(SQFullLineInfo) == 8,
              "line table layout");

struct SQFunctionProto : public SQCollectable
{
  static SQFunctionProto *Create(SQSharedState *ss, SQUnsignedInteger langfeatures, SQInteger ninstructions,
                                 SQInteger nliterals, SQInteger nparameters, SQInteger nfunctions,
                                 SQInteger noutervalues, SQInteger nlineinfos, bool compact_lineinfos,
                                 SQInteger nlocalvarinfos, SQInteger ndefaultparams, SQInteger nstaticmemos);
  // Bytes of the block for these counts.
  static size_t BlockSize(SQInteger ninstructions, SQInteger nliterals, SQInteger nparameters, SQInteger nfunctions,
                          SQInteger noutervalues, SQInteger nlineinfos, bool compact_lineinfos,
                          SQInteger nlocalvarinfos, SQInteger ndefaultparams, SQInteger nstaticmemos);

  void Release() override;
  SQObjectType GetType() override { return OT_FUNCPROTO; }
  void Mark(SQCollectable **chain) override;
  void Finalize() override;

  // The source line of the instruction at ip; hint (may be null) is a search hint read and updated, step (may
  // be null) receives the entry's statement-start flag.
  SQInteger GetLine(const SQInstruction *ip, int *hint = nullptr, bool *step = nullptr) const
  {
    return GetLine(_lineinfos, _nlineinfos, int(ip - _instructions), hint, step);
  }
  static SQInteger GetLine(const SQLineInfosHeader *table, int nlineinfos, int op, int *hint, bool *step);
  // The name of the nseq-th local live at instruction nop; pushes its value from v's slot stackbase + its position.
  const SQChar *GetLocal(SQVM *v, SQUnsignedInteger stackbase, SQUnsignedInteger nseq, SQUnsignedInteger nop);

  size_t BlockSize() const;

  // The argument count of the interpreter's lean call (no varargs, no generator), -1 when there is none; found
  // on the first call, after the prototype is complete.
  SQInt32 FastCallArgs()
  {
    if (__builtin_expect(_fastnargs == FASTCALL_UNKNOWN, 0)) FindFastCall();
    return _fastnargs;
  }

  // The prototype tree in the closure stream's format; false with the VM's last error set.
  bool Save(SQVM *v, SQUserPointer up, SQWRITEFUNC write);
  // Reads a prototype tree into out, refusing counts, values and instructions that do not fit it.
  static bool Load(SQVM *v, SQUserPointer up, SQREADFUNC read, SQObjectPtr &out);

  SQAllocContext _allocctx;
  SQObjectPtr _sourcename;
  SQObjectPtr _name;
  SQUnsignedInteger32 _langfeatures;
  SQUnsignedInteger32 _result_type_mask;
  uint8_t _hoisted;
  uint8_t _bgenerator;
  uint8_t _purefunction;
  uint8_t _nodiscard;
  SQInt32 _stacksize;
  SQInt32 _varparams;

  SQInt32 _nlineinfos;
  SQLineInfosHeader *_lineinfos;

  SQObjectPtr *_staticmemos;
  SQInt32 _nstaticmemos;

  SQInt32 _nlocalvarinfos;
  SQLocalVarInfo *_localvarinfos;

  SQObjectPtr *_literals;
  SQInt32 _nliterals;

  SQInt32 _nfunctions;
  SQObjectPtr *_functions;

  SQObjectPtr *_parameters;
  SQInt32 _nparameters;

  SQInt32 _noutervalues;
  SQOuterVar *_outervalues;

  SQUnsignedInteger32 *_param_type_masks;

  SQInt32 *_defaultparams;
  SQInt32 _ndefaultparams;

  SQInt32 _ninstructions;
  // Filled by FastCallArgs: the lean call's argument count, and whether a parameter declares a type.
  SQInt32 _fastnargs;
  SQInt32 _fastchecks;
  SQInstruction _instructions[1];

private:
  static constexpr SQInt32 FASTCALL_UNKNOWN = -2;
  void FindFastCall();

  SQFunctionProto(SQSharedState *ss);
  ~SQFunctionProto() override;
};
