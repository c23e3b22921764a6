// The script VM's embedding interface: scalar types, value handles, type codes, hook types and the sq_ calls.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <stdint.h>
#include <stdio.h>

typedef int64_t SQInteger;
typedef uint64_t SQUnsignedInteger;
typedef int32_t SQInt32;
typedef uint32_t SQUnsignedInteger32;
typedef uint64_t SQHash;
typedef float SQFloat;
typedef char SQChar;
typedef uint64_t SQBool;
typedef void *SQUserPointer;
typedef uint64_t SQRawObjectVal;
typedef SQInteger SQRESULT;

#define SQTrue (1)
#define SQFalse (0)

#define SQ_OK (0)
#define SQ_ERROR (-1)
#define SQ_FAILED(res) ((res) < 0)
#define SQ_SUCCEEDED(res) ((res) >= 0)
// Results a native function hands back to the interpreter: suspend the VM, tail-call into script code.
#define SQ_SUSPEND_FLAG (-666)
#define SQ_TAILCALL_FLAG (-777)

// Bit 0 of a value's flags: the value refuses modification of what it refers to.
#define SQOBJ_FLAG_IMMUTABLE 0x01

struct SQVM;
struct SQTable;
struct SQArray;
struct SQString;
struct SQClosure;
struct SQGenerator;
struct SQNativeClosure;
struct SQUserData;
struct SQFunctionProto;
struct SQRefCounted;
struct SQClass;
struct SQInstance;
struct SQDelegable;
struct SQOuter;
struct SQWeakRef;
struct SQAllocContextT;
typedef SQAllocContextT *SQAllocContext;

// Raw type bits: one per type; the type masks of parameter checks are ORs of them (null is 0x1 in masks).
#define _RT_NULL 0x00000001
#define _RT_INTEGER 0x00000002
#define _RT_FLOAT 0x00000004
#define _RT_BOOL 0x00000008
#define _RT_STRING 0x00000010
#define _RT_TABLE 0x00000020
#define _RT_ARRAY 0x00000040
#define _RT_USERDATA 0x00000080
#define _RT_CLOSURE 0x00000100
#define _RT_NATIVECLOSURE 0x00000200
#define _RT_GENERATOR 0x00000400
#define _RT_USERPOINTER 0x00000800
#define _RT_THREAD 0x00001000
#define _RT_FUNCPROTO 0x00002000
#define _RT_CLASS 0x00004000
#define _RT_INSTANCE 0x00008000
#define _RT_WEAKREF 0x00010000
#define _RT_OUTER 0x00020000
#define _RT_MASK 0x00FFFFFF

// Flag bits in the high byte of a type code.
#define SQOBJECT_REF_COUNTED 0x08000000
#define SQOBJECT_NUMERIC 0x04000000
#define SQOBJECT_DELEGABLE 0x02000000

enum tagSQObjectType : uint32_t
{
  OT_NULL = 0,
  OT_INTEGER = (_RT_INTEGER | SQOBJECT_NUMERIC),
  OT_FLOAT = (_RT_FLOAT | SQOBJECT_NUMERIC),
  OT_BOOL = _RT_BOOL,
  OT_STRING = (_RT_STRING | SQOBJECT_REF_COUNTED),
  OT_TABLE = (_RT_TABLE | SQOBJECT_REF_COUNTED | SQOBJECT_DELEGABLE),
  OT_ARRAY = (_RT_ARRAY | SQOBJECT_REF_COUNTED),
  OT_USERDATA = (_RT_USERDATA | SQOBJECT_REF_COUNTED | SQOBJECT_DELEGABLE),
  OT_CLOSURE = (_RT_CLOSURE | SQOBJECT_REF_COUNTED),
  OT_NATIVECLOSURE = (_RT_NATIVECLOSURE | SQOBJECT_REF_COUNTED),
  OT_GENERATOR = (_RT_GENERATOR | SQOBJECT_REF_COUNTED),
  OT_USERPOINTER = _RT_USERPOINTER,
  OT_THREAD = (_RT_THREAD | SQOBJECT_REF_COUNTED),
  OT_FUNCPROTO = (_RT_FUNCPROTO | SQOBJECT_REF_COUNTED),
  OT_CLASS = (_RT_CLASS | SQOBJECT_REF_COUNTED),
  OT_INSTANCE = (_RT_INSTANCE | SQOBJECT_REF_COUNTED | SQOBJECT_DELEGABLE),
  OT_WEAKREF = (_RT_WEAKREF | SQOBJECT_REF_COUNTED),
  OT_OUTER = (_RT_OUTER | SQOBJECT_REF_COUNTED),
};
typedef tagSQObjectType SQObjectType;

#define ISREFCOUNTED(t) ((t)&SQOBJECT_REF_COUNTED)
#define _RAW_TYPE(t) ((t)&_RT_MASK)

union tagSQObjectValue
{
  struct SQTable *pTable;
  struct SQArray *pArray;
  struct SQClosure *pClosure;
  struct SQOuter *pOuter;
  struct SQGenerator *pGenerator;
  struct SQNativeClosure *pNativeClosure;
  struct SQString *pString;
  struct SQUserData *pUserData;
  SQInteger nInteger;
  SQFloat fFloat;
  SQUserPointer pUserPointer;
  struct SQFunctionProto *pFunctionProto;
  struct SQRefCounted *pRefCounted;
  struct SQDelegable *pDelegable;
  struct SQVM *pThread;
  struct SQClass *pClass;
  struct SQInstance *pInstance;
  struct SQWeakRef *pWeakRef;
  SQRawObjectVal raw;
};
typedef tagSQObjectValue SQObjectValue;

// One script value: type code, flags (bit 0 frozen, every other bit zero) and payload; all zero is null.
// A float keeps zero in the upper half of its payload, so equal floats have equal payloads.
struct tagSQObject
{
  SQObjectType _type;
  SQUnsignedInteger32 _flags;
  SQObjectValue _unVal;
};
typedef tagSQObject SQObject;
typedef tagSQObject HSQOBJECT;
static_assert(sizeof(tagSQObject) == 16, "a script value is two words");

typedef struct SQVM *HSQUIRRELVM;
typedef SQInteger (*SQFUNCTION)(HSQUIRRELVM);
typedef SQInteger (*SQRELEASEHOOK)(SQUserPointer, SQInteger size);
typedef void (*SQPRINTFUNCTION)(HSQUIRRELVM, const SQChar *, ...);
typedef void (*SQDEBUGHOOK)(HSQUIRRELVM, SQInteger type, const SQChar *sourcename, SQInteger line,
                            const SQChar *funcname);
typedef SQInteger (*SQ_THREAD_ID_FUNC)(HSQUIRRELVM);
typedef void (*SQ_CALL_HOOK)(HSQUIRRELVM, SQInteger nparams, SQBool retval, SQBool raiseerror);
typedef bool (*SQ_WATCHDOG_HOOK)(HSQUIRRELVM, bool kick);
typedef void (*SQ_COMPILE_LINE_HOOK)(HSQUIRRELVM, const SQChar *sourcename, SQInteger line);
// Byte-stream callbacks of the closure stream: (user pointer, buffer, byte count) -> bytes moved.
typedef SQInteger (*SQWRITEFUNC)(SQUserPointer, SQUserPointer, SQInteger);
typedef SQInteger (*SQREADFUNC)(SQUserPointer, SQUserPointer, SQInteger);

enum tagSQMessageSeverity
{
  SEV_HINT = 0,
  SEV_WARNING = 1,
  SEV_ERROR = 2,
};
typedef tagSQMessageSeverity SQMessageSeverity;

typedef void (*SQCOMPILERERROR)(HSQUIRRELVM, SQMessageSeverity severity, const SQChar *message,
                                const SQChar *sourcename, SQInteger line, SQInteger column, const SQChar *rendered);

// What the compiler reports for each diagnostic; the record and its texts live only during the call.
struct SQDiagnosticRecord
{
  int32_t id; // -1 for errors
  const SQChar *textId;
  int32_t line;
  int32_t column;
  int32_t width;
  const SQChar *message;
  const SQChar *sourceName;
  bool isError;
};
typedef void (*SQ_COMPILER_DIAG_CB)(HSQUIRRELVM, const SQDiagnosticRecord *record);

// One call-stack level, filled by sq_stackinfos.
struct SQStackLevelInfo
{
  const SQChar *funcname;
  const SQChar *source;
  SQInteger line;
};

struct tagSQFunctionInfo
{
  SQUserPointer funcid;
  const SQChar *name;
  const SQChar *source;
  SQInteger line;
};
typedef tagSQFunctionInfo SQFunctionInfo;

// A default method of a value type; a null name ends a table of them.
struct tagSQRegFunction
{
  const SQChar *name;
  SQFUNCTION f;
  SQInteger nparamscheck;
  const SQChar *typemask;
  const SQChar *docstring;
  bool pure;
  bool nodiscard;
};
typedef tagSQRegFunction SQRegFunction;

// Opens a VM family and returns its root VM; sq_close destroys the whole family of v.
HSQUIRRELVM sq_open(SQInteger initialstacksize);
void sq_close(HSQUIRRELVM v);

// Registers the base library into a new VM; called once by each VM made without a friend.
void sq_base_register(HSQUIRRELVM v);

// The last error becomes the string err; returns -1, for a native function to return.
SQRESULT sq_throwerror(HSQUIRRELVM v, const SQChar *err);

// Threads and their state: 0 idle, 1 running, 2 suspended.
HSQUIRRELVM sq_newthread(HSQUIRRELVM friendvm, SQInteger initialstacksize);
SQInteger sq_getvmstate(HSQUIRRELVM v);

// Error handler and debug hooks.
void sq_seterrorhandler(HSQUIRRELVM v);
HSQOBJECT sq_geterrorhandler(HSQUIRRELVM v);
void sq_setdebughook(HSQUIRRELVM v);
void sq_setnativedebughook(HSQUIRRELVM v, SQDEBUGHOOK hook);

// Print functions, foreign pointers and release hooks.
void sq_setprintfunc(HSQUIRRELVM v, SQPRINTFUNCTION printfunc, SQPRINTFUNCTION errfunc);
SQPRINTFUNCTION sq_getprintfunc(HSQUIRRELVM v);
SQPRINTFUNCTION sq_geterrorfunc(HSQUIRRELVM v);
void sq_setforeignptr(HSQUIRRELVM v, SQUserPointer p);
SQUserPointer sq_getforeignptr(HSQUIRRELVM v);
void sq_setsharedforeignptr(HSQUIRRELVM v, SQUserPointer p);
SQUserPointer sq_getsharedforeignptr(HSQUIRRELVM v);
void sq_setvmreleasehook(HSQUIRRELVM v, SQRELEASEHOOK hook);
SQRELEASEHOOK sq_getvmreleasehook(HSQUIRRELVM v);
void sq_setsharedreleasehook(HSQUIRRELVM v, SQRELEASEHOOK hook);
SQRELEASEHOOK sq_getsharedreleasehook(HSQUIRRELVM v);

// Owner thread.
SQ_THREAD_ID_FUNC sq_set_thread_id_function(HSQUIRRELVM v, SQ_THREAD_ID_FUNC func);
bool sq_canaccessfromthisthread(HSQUIRRELVM v);
SQInteger sq_limitthreadaccess(HSQUIRRELVM v, SQInteger threadid);

// Call, watchdog and compile-line hooks; each setter returns the hook it replaces.
SQ_CALL_HOOK sq_set_sq_call_hook(HSQUIRRELVM v, SQ_CALL_HOOK hook);
SQ_WATCHDOG_HOOK sq_set_watchdog_hook(HSQUIRRELVM v, SQ_WATCHDOG_HOOK hook);
void sq_kick_watchdog(HSQUIRRELVM v);
SQInteger sq_set_watchdog_timeout_msec(HSQUIRRELVM v, SQInteger ms);
SQ_COMPILE_LINE_HOOK sq_set_compile_line_hook(HSQUIRRELVM v, SQ_COMPILE_LINE_HOOK hook);

// Compiler callbacks and options.
void sq_setcompilererrorhandler(HSQUIRRELVM v, SQCOMPILERERROR handler);
SQCOMPILERERROR sq_getcompilererrorhandler(HSQUIRRELVM v);
// Whether the error handler is given the rendered excerpt (on by default); a handler that never reads it turns it
// off and gets null in its place, which spares rendering one per report.
void sq_setcompilererrorexcerpts(HSQUIRRELVM v, SQBool enable);
void sq_setcompilerdiaghandler(HSQUIRRELVM v, SQ_COMPILER_DIAG_CB handler);
void sq_notifyallexceptions(HSQUIRRELVM v, SQBool enable);
void sq_lineinfo_in_expressions(HSQUIRRELVM v, SQBool enable);
void sq_enablevartrace(HSQUIRRELVM v, SQBool enable);
SQBool sq_isvartracesupported();
void sq_setcompilationoption(HSQUIRRELVM v, SQUnsignedInteger mask, bool on);
bool sq_checkcompilationoption(HSQUIRRELVM v, SQUnsignedInteger mask);
void sq_forbidglobalconstrewrite(HSQUIRRELVM v, SQBool on);
// Lets "default:" directives that loosen the language (relaxed, allow-*, enable-optimizer) change the family's
// default; while off (the start) they act on their own compilation only.
void sq_allowlooseningdefaultdirectives(HSQUIRRELVM v, SQBool allow);
// The process-wide diagnostics switches of the compiler; false when no hint or warning carries the name or number.
bool sq_setdiagnosticstatebyname(const SQChar *diagId, bool state);
bool sq_setdiagnosticstatebyid(SQInteger diagId, bool state);
void sq_enablesyntaxwarnings(bool state);
void sq_printwarningslist(FILE *ostream);

// Compilation option bit: run the closure-hoisting pass.
#define SQ_COMPILE_OPTION_CLOSURE_HOISTING 0x2

// Allocator and collector.
SQAllocContext sq_getallocctx(HSQUIRRELVM v);
void *sq_malloc(SQAllocContext ctx, SQUnsignedInteger size);
void *sq_realloc(SQAllocContext ctx, void *p, SQUnsignedInteger oldsize, SQUnsignedInteger newsize);
void sq_free(SQAllocContext ctx, void *p, SQUnsignedInteger size);
SQInteger sq_collectgarbage(HSQUIRRELVM v);
SQRESULT sq_resurrectunreachable(HSQUIRRELVM v);

// The closure bytecode stream. sq_writeclosure writes the script closure on the top (it stays there);
// sq_readclosure reads one, checks its instructions and pushes it. Both answer 0, or -1 with the last error set.
SQRESULT sq_writeclosure(HSQUIRRELVM v, SQWRITEFUNC writef, SQUserPointer up);
SQRESULT sq_readclosure(HSQUIRRELVM v, SQREADFUNC readf, SQUserPointer up);

// Stack indexes: 1 is the first value of the current frame (this, inside a native function), -1 the top value.
// Pushing values.
void sq_pushnull(HSQUIRRELVM v);
void sq_pushstring(HSQUIRRELVM v, const SQChar *s, SQInteger len);
void sq_pushinteger(HSQUIRRELVM v, SQInteger n);
void sq_pushbool(HSQUIRRELVM v, SQBool b);
void sq_pushfloat(HSQUIRRELVM v, SQFloat f);
void sq_pushuserpointer(HSQUIRRELVM v, SQUserPointer p);
void sq_pushthread(HSQUIRRELVM v, HSQUIRRELVM thread);
void sq_push(HSQUIRRELVM v, SQInteger idx);
void sq_pushobj(HSQUIRRELVM v, const HSQOBJECT &obj);
void sq_move(HSQUIRRELVM dest, HSQUIRRELVM src, SQInteger idx);

// Reading values; the typed reads of a string, user pointer, thread or user data raise the wrong-type error.
SQObjectType sq_gettype(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_getinteger(HSQUIRRELVM v, SQInteger idx, SQInteger *i);
SQRESULT sq_getfloat(HSQUIRRELVM v, SQInteger idx, SQFloat *f);
SQRESULT sq_getbool(HSQUIRRELVM v, SQInteger idx, SQBool *b);
void sq_tobool(HSQUIRRELVM v, SQInteger idx, SQBool *b);
SQRESULT sq_getstring(HSQUIRRELVM v, SQInteger idx, const SQChar **c);
SQRESULT sq_getstringandsize(HSQUIRRELVM v, SQInteger idx, const SQChar **c, SQInteger *size);
SQRESULT sq_getuserpointer(HSQUIRRELVM v, SQInteger idx, SQUserPointer *p);
SQRESULT sq_getthread(HSQUIRRELVM v, SQInteger idx, HSQUIRRELVM *thread);
SQRESULT sq_getuserdata(HSQUIRRELVM v, SQInteger idx, SQUserPointer *p, SQUserPointer *typetag);
SQRESULT sq_getstackobj(HSQUIRRELVM v, SQInteger idx, HSQOBJECT *po);
SQInteger sq_getsize(HSQUIRRELVM v, SQInteger idx);
SQHash sq_gethash(HSQUIRRELVM v, SQInteger idx);

// The type name and the string form (through _typeof and _tostring); each pushes its result.
SQRESULT sq_typeof(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_tostring(HSQUIRRELVM v, SQInteger idx);

// Stack manipulation.
SQInteger sq_gettop(HSQUIRRELVM v);
void sq_settop(HSQUIRRELVM v, SQInteger newtop);
void sq_pop(HSQUIRRELVM v, SQInteger nelemstopop);
void sq_poptop(HSQUIRRELVM v);
void sq_remove(HSQUIRRELVM v, SQInteger idx);

// Comparison: the top value against the one below it; negative when the top is less.
SQInteger sq_cmp(HSQUIRRELVM v);
bool sq_cmpraw(HSQUIRRELVM v, const HSQOBJECT &lhs, const HSQOBJECT &rhs, SQInteger &res);

// Host references and handles.
void sq_addref(HSQUIRRELVM v, HSQOBJECT *po);
SQBool sq_release(HSQUIRRELVM v, HSQOBJECT *po);
SQUnsignedInteger sq_getrefcount(HSQUIRRELVM v, HSQOBJECT *po);
SQUnsignedInteger sq_getvmrefcount(HSQUIRRELVM v, const HSQOBJECT *po);
const SQChar *sq_objtostring(const HSQOBJECT *o);
SQInteger sq_objtointeger(const HSQOBJECT *o);
SQFloat sq_objtofloat(const HSQOBJECT *o);
SQBool sq_objtobool(const HSQOBJECT *o);
SQUserPointer sq_objtouserpointer(const HSQOBJECT *o);
const SQChar *sq_objtypestr(SQObjectType type);

// Freezing and purity.
SQRESULT sq_freeze(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_freeze_inplace(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_mark_pure_inplace(HSQUIRRELVM v, SQInteger idx);
bool sq_is_pure_function(const HSQOBJECT *func);
bool sq_tracevar(HSQUIRRELVM v, const HSQOBJECT *container, const HSQOBJECT *key, char *buf, int bufsize);

// Errors and stack information.
SQRESULT sq_getfunctioninfo(HSQUIRRELVM v, SQInteger level, SQFunctionInfo *fi);
SQRESULT sq_stackinfos(HSQUIRRELVM v, SQInteger level, SQStackLevelInfo *si);

// Objects and slots.
void sq_newtable(HSQUIRRELVM v);
void sq_newtableex(HSQUIRRELVM v, SQInteger initialcapacity);
void sq_newarray(HSQUIRRELVM v, SQInteger size);
SQUserPointer sq_newuserdata(HSQUIRRELVM v, SQUnsignedInteger size);
SQRESULT sq_arrayappend(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_arraypop(HSQUIRRELVM v, SQInteger idx, SQBool pushval);
SQRESULT sq_arrayresize(HSQUIRRELVM v, SQInteger idx, SQInteger newsize);
SQRESULT sq_arrayreverse(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_arrayremove(HSQUIRRELVM v, SQInteger idx, SQInteger itemidx);
SQRESULT sq_arrayinsert(HSQUIRRELVM v, SQInteger idx, SQInteger destpos);
SQRESULT sq_newslot(HSQUIRRELVM v, SQInteger idx, SQBool bstatic);
SQRESULT sq_newmember(HSQUIRRELVM v, SQInteger idx, SQBool bstatic);
SQRESULT sq_set(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_get(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_rawget(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_rawset(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_deleteslot(HSQUIRRELVM v, SQInteger idx, SQBool pushval);
SQRESULT sq_rawdeleteslot(HSQUIRRELVM v, SQInteger idx, SQBool pushval);
SQRESULT sq_next(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_clear(HSQUIRRELVM v, SQInteger idx, SQBool shrink);
SQRESULT sq_setdelegate(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_getdelegate(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_getdefaultdelegate(HSQUIRRELVM v, SQObjectType type);
void sq_pushroottable(HSQUIRRELVM v);
void sq_pushregistrytable(HSQUIRRELVM v);
void sq_pushconsttable(HSQUIRRELVM v);
SQRESULT sq_setroottable(HSQUIRRELVM v);
SQRESULT sq_setconsttable(HSQUIRRELVM v);
void sq_weakref(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_getweakrefval(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_setobjectdocstring(HSQUIRRELVM v, const HSQOBJECT *obj, const SQChar *docstring);

// A class member addressed by position: shared (method or static) or a field.
struct tagSQMemberHandle
{
  SQBool shared;
  SQInteger index;
};
typedef tagSQMemberHandle HSQMEMBERHANDLE;

// Closures, classes and instances.
void sq_newclosure(HSQUIRRELVM v, SQFUNCTION func, SQUnsignedInteger nfreevars);
SQRESULT sq_getclosureinfo(HSQUIRRELVM v, SQInteger idx, SQInteger *nparams, SQInteger *nfreevars);
SQRESULT sq_getclosurename(HSQUIRRELVM v, SQInteger idx);
const SQChar *sq_getfreevariable(HSQUIRRELVM v, SQInteger idx, SQUnsignedInteger n);
// A script closure's literal constants: their count, and whether closure hoisting moved the function out of the one
// that contained it; sq_getclosureliteral pushes literal n.
SQRESULT sq_getclosureliterals(HSQUIRRELVM v, SQInteger idx, SQInteger *nliterals, SQBool *hoisted);
SQRESULT sq_getclosureliteral(HSQUIRRELVM v, SQInteger idx, SQUnsignedInteger n);
SQRESULT sq_setfreevariable(HSQUIRRELVM v, SQInteger idx, SQUnsignedInteger n);
SQRESULT sq_bindenv(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_newclass(HSQUIRRELVM v, SQBool hasbase);
SQRESULT sq_getclass(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_getbase(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_createinstance(HSQUIRRELVM v, SQInteger idx);
SQBool sq_instanceof(HSQUIRRELVM v);
SQRESULT sq_setinstanceup(HSQUIRRELVM v, SQInteger idx, SQUserPointer p);
SQRESULT sq_getinstanceup(HSQUIRRELVM v, SQInteger idx, SQUserPointer *p, SQUserPointer typetag);
SQRESULT sq_setclassudsize(HSQUIRRELVM v, SQInteger idx, SQInteger udsize);
SQRESULT sq_settypetag(HSQUIRRELVM v, SQInteger idx, SQUserPointer typetag);
SQRESULT sq_gettypetag(HSQUIRRELVM v, SQInteger idx, SQUserPointer *typetag);
SQRESULT sq_getobjtypetag(const HSQOBJECT *o, SQUserPointer *typetag);
void sq_setreleasehook(HSQUIRRELVM v, SQInteger idx, SQRELEASEHOOK hook);
SQRELEASEHOOK sq_getreleasehook(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_getmemberhandle(HSQUIRRELVM v, SQInteger idx, HSQMEMBERHANDLE *handle);
SQRESULT sq_getbyhandle(HSQUIRRELVM v, SQInteger idx, const HSQMEMBERHANDLE *handle);
SQRESULT sq_setbyhandle(HSQUIRRELVM v, SQInteger idx, const HSQMEMBERHANDLE *handle);

// Calls, errors and threads.
SQRESULT sq_call(HSQUIRRELVM v, SQInteger nparams, SQBool retval, SQBool raiseerror);
SQRESULT sq_tailcall(HSQUIRRELVM v, SQInteger nparams);
SQRESULT sq_resume(HSQUIRRELVM v, SQBool retval, SQBool raiseerror);
SQRESULT sq_suspendvm(HSQUIRRELVM v);
SQRESULT sq_wakeupvm(HSQUIRRELVM v, SQBool wakeupret, SQBool retval, SQBool raiseerror, SQBool throwerror);
SQRESULT sq_reservestack(HSQUIRRELVM v, SQInteger nsize);
// Sets the most value-stack slots the calls on v may use (default 1048576, clamped to 1024 .. 268435456), past which
// a call that needs the stack to grow raises "stack overflow" (slots the stack already has stay usable); threads
// made from v later start with it. Result: the previous limit.
SQInteger sq_setstacklimit(HSQUIRRELVM v, SQInteger slots);
SQRESULT sq_getcallee(HSQUIRRELVM v);
const SQChar *sq_getlocal(HSQUIRRELVM v, SQUnsignedInteger level, SQUnsignedInteger idx);
SQRESULT sq_throwobject(HSQUIRRELVM v);
void sq_throwparamtypeerror(HSQUIRRELVM v, SQInteger nparam, SQInteger typemask, SQInteger type);
void sq_getlasterror(HSQUIRRELVM v);
void sq_reseterror(HSQUIRRELVM v);
SQChar *sq_getscratchpad(HSQUIRRELVM v, SQInteger minsize);

// Compilation: source text or a parsed syntax tree to a closure of the main function.
namespace SQCompilation
{
struct SqASTData;
class OutputStream;
}
typedef SQCompilation::SqASTData SqASTData;
struct tagSQModuleImport;
class KeyValueFile;

SQRESULT sq_compile(HSQUIRRELVM v, const SQChar *s, SQInteger size, const SQChar *sourcename, SQBool raiseerror,
                    const HSQOBJECT *bindings = nullptr);
SqASTData *sq_parsetoast(HSQUIRRELVM v, const SQChar *s, SQInteger size, const SQChar *sourcename,
                         SQBool preservecomments, SQBool raiseerror);
SQRESULT sq_translateasttobytecode(HSQUIRRELVM v, SqASTData *ast, const HSQOBJECT *bindings, const SQChar *s,
                                   SQInteger size, SQBool raiseerror);
void sq_analyzeast(HSQUIRRELVM v, SqASTData *ast, const HSQOBJECT *bindings, const SQChar *s, SQInteger size);
void sq_checktrailingspaces(HSQUIRRELVM v, const SQChar *sourcename, const SQChar *s, SQInteger size);
SQRESULT sq_getimports(HSQUIRRELVM v, SqASTData *ast, SQInteger *num, tagSQModuleImport **imports);
void sq_freeimports(HSQUIRRELVM v, SQInteger num, tagSQModuleImport *imports);
SqASTData *sq_allocateASTData(HSQUIRRELVM v);
void sq_releaseASTData(HSQUIRRELVM v, SqASTData *ast);
void sq_reset_static_memos(HSQUIRRELVM v, HSQOBJECT obj);
// Writes the listing of a function prototype, or of a closure's prototype, with its nested prototypes to stream;
// the instruction at index marked (-1: none) is flagged. Any other value writes "Object is not a FunctionProto".
void sq_dumpbytecode(HSQUIRRELVM v, HSQOBJECT obj, SQCompilation::OutputStream *stream, int marked);
// Writes the indented text of ast's syntax tree to out, each node line with its start position when
// show_locations is set; a missing tree writes "(null)" without a line end. The VM is not used.
void sq_dumpast(HSQUIRRELVM v, SqASTData *ast, bool show_locations, SQCompilation::OutputStream *out);

// Analyzer and diagnostics configuration, process-wide.
void sq_resetanalyzerconfig();
bool sq_loadanalyzerconfig(const char *configfilename);
bool sq_loadanalyzerconfigblk(const KeyValueFile &config);
bool sq_setdiagnosticstatebyname(const char *textid, bool enabled);
bool sq_setdiagnosticstatebyid(int id, bool enabled);
void sq_printwarningslist(FILE *ostream);
void sq_enablesyntaxwarnings(bool enabled);
void sq_checkglobalnames(HSQUIRRELVM v);
void sq_mergeglobalnames(const HSQOBJECT *bindings);

// Parameter checks, names and docstrings of native closures, and slots made from declaration strings.
SQRESULT sq_setparamscheck(HSQUIRRELVM v, SQInteger nparamscheck, const SQChar *typemask);
SQRESULT sq_setnativeclosurename(HSQUIRRELVM v, SQInteger idx, const SQChar *name);
SQRESULT sq_setnativeclosuredocstring(HSQUIRRELVM v, SQInteger idx, const SQChar *docstring);
SQRESULT sq_new_closure_slot_from_decl_string(HSQUIRRELVM v, SQFUNCTION func, SQUnsignedInteger nfreevars,
                                              const SQChar *function_decl, const SQChar *docstring);

// Fast accessors on value handles: no stack use, no references taken.
SQRESULT sq_ext_getfuncinfo(HSQOBJECT obj, SQFunctionInfo *fi);
SQRESULT sq_ext_get_array_floats(HSQOBJECT arr, int start, int count, float *dest);
int sq_ext_get_array_int(HSQOBJECT arr, int index, int def);
float sq_ext_get_array_float(HSQOBJECT arr, int index, float def);
SQRESULT sq_direct_get(HSQUIRRELVM v, const HSQOBJECT *self, const HSQOBJECT *key, HSQOBJECT *out, bool raw);
bool sq_direct_tobool(const HSQOBJECT *o);
bool sq_direct_cmp(HSQUIRRELVM v, const HSQOBJECT *a, const HSQOBJECT *b, SQInteger *res);
bool sq_direct_is_equal(HSQUIRRELVM v, const HSQOBJECT *a, const HSQOBJECT *b);
bool sq_fast_equal_by_value_deep(const HSQOBJECT *a, const HSQOBJECT *b, int depth);
SQRESULT sq_direct_getuserdata(const HSQOBJECT *o, SQUserPointer *p, SQUserPointer *typetag);
