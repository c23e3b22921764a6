// The closure bytecode stream: written bytes against a python3 struct model, round trips, writer and reader refusals,
// and the instruction check of loaded functions.
#include "testAssembler.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{
// A literal of the fixture: kind "null", "bool", "int", "float" or "str".
struct Lit
{
  // The text picks the field that counts: "bool" and "int" read i, "float" reads f, "str" reads s.
  // to_asm adds nothing for a kind outside the five, so later literals would move down one index
  // and the code would name the wrong ones.
  std::string kind;
  int64_t i = 0;
  float f = 0;
  std::string s;
};
Lit lit(const char *kind, int64_t i = 0)
{
  return Lit{kind, i, 0, ""};
}
Lit lit_float(float f)
{
  return Lit{"float", 0, f, ""};
}
// Takes a std::string and not a char pointer so the length travels along. A literal with a zero
// byte has to be built with an explicit length, as std::string("a\0b", 3); from the bare text the
// string would end after "a".
Lit lit_str(const std::string &s)
{
  return Lit{"str", 0, 0, s};
}

struct Outer
{
  // 0 takes a slot of the parent's frame and 1 takes one of the parent's own outer values; src is
  // the index in whichever is meant. {0, 3, "a"} is slot 3 of the parent, {1, 0, "a"} its outer
  // value 0.
  uint32_t type;
  int64_t src;
  std::string name;
};

// One function of a fixture: what the assembler is given and what the python model is told, from one source.
struct Fn
{
  std::string name, source;
  std::vector<Lit> literals;
  // "this" counts as parameter 0, so a function has at least one parameter; the reader refuses a
  // stream that says zero.
  std::vector<std::string> params = {"this"};
  std::vector<Outer> outers;
  std::vector<AsmLocal> locals;
  std::vector<AsmLine> lines;
  // Slots in the frame that creates the closure, not the default values themselves. A 2 here means
  // that the value is taken from slot 2 of the parent when the closure is made.
  std::vector<SQInt32> defaults;
  // Either empty, which stands for 0xFFFFFFFF on every parameter, or one entry per parameter:
  // json() walks the parameters and indexes this list with the same number.
  std::vector<SQUnsignedInteger32> masks;
  std::vector<SQInstruction> code;
  std::vector<Fn> functions;
  SQInt32 stacksize = 4;
  // Kept as integers because json() prints them as 0 or 1. to_asm passes on generator and
  // varparams, while pure and nodiscard reach the prototype through set_flags.
  int generator = 0, pure = 0, nodiscard = 0, varparams = 0;
  SQInteger nstaticmemos = 0;
};

// Recurses through the nested functions, so one Fn tree gives one AsmFunction tree in the same
// order. A field added to Fn has to be carried both here and in json(), or the two sides of the
// byte comparison describe different functions.
AsmFunction to_asm(VmFamily &f, const Fn &fn)
{
  AsmFunction a;
  a.name = fn.name;
  a.source = fn.source;
  for (const Lit &l : fn.literals)
  {
    if (l.kind == "null") a.literals.push_back(SQObjectPtr());
    // The comparison yields a bool, which selects the bool constructor. Passing l.i itself would
    // make an integer literal, and the stream would carry another type code.
    if (l.kind == "bool") a.literals.push_back(SQObjectPtr(l.i != 0));
    if (l.kind == "int") a.literals.push_back(SQObjectPtr(SQInteger(l.i)));
    if (l.kind == "float") a.literals.push_back(SQObjectPtr(SQFloat(l.f)));
    // Data and length are passed apart so that zero bytes inside the string survive; with a C
    // string "a\0b" would be stored as "a".
    if (l.kind == "str") a.literals.push_back(f.str(l.s.data(), SQInteger(l.s.size())));
  }
  a.params = fn.params;
  for (const Outer &o : fn.outers)
    a.outers.push_back(SQOuterVar(f.str(o.name.c_str()), SQObjectPtr(SQInteger(o.src)), SQOuterType(o.type), 1));
  a.locals = fn.locals;
  a.lines = fn.lines;
  a.defaults = fn.defaults;
  a.masks = fn.masks;
  a.code = fn.code;
  for (const Fn &inner : fn.functions) a.functions.push_back(to_asm(f, inner));
  a.stacksize = fn.stacksize;
  a.varparams = fn.varparams != 0;
  a.nstaticmemos = fn.nstaticmemos;
  a.generator = fn.generator != 0;
  return a;
}

// The flags the assembler leaves clear, set through the whole tree.
void set_flags(SQFunctionProto *p, const Fn &fn)
{
  p->_purefunction = uint8_t(fn.pure);
  p->_nodiscard = uint8_t(fn.nodiscard);
  // Prototype and fixture are walked side by side by index, which relies on the assembler keeping
  // nested functions in the order they were given.
  for (size_t i = 0; i < fn.functions.size(); i++) set_flags(_funcproto(p->_functions[i]), fn.functions[i]);
}

SQObjectPtr build(VmFamily &f, const Fn &fn)
{
  // The holder takes the fresh prototype before anything else happens, so it stays alive while the
  // flags are patched and is released with its last holder.
  SQObjectPtr p(assemble(f.ss, to_asm(f, fn)));
  set_flags(_funcproto(p), fn);
  return p;
}

std::string hex(const std::string &bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Iterates as unsigned char: where char is signed, a byte of 0x80 or more would be negative and
  // the shift below would index in front of the table. 0xFA gives digits[15] and digits[10], that
  // is "fa".
  for (unsigned char c : bytes)
  {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// An empty name becomes the JSON null, not an empty string, matching a function without a name.
// The text is quoted without escaping, so fixture names must not contain quotes or backslashes.
std::string json_name(const std::string &s)
{
  return s.empty() ? "null" : "\"" + s + "\"";
}

// Describes the function to the python model, nested functions included. The model derives the
// expected bytes from this text alone, so whatever influences the stream has to appear here.
// Literal strings travel as hex because a raw zero byte cannot stand in JSON text.
std::string json(const Fn &fn)
{
  std::string j = "{\"name\": " + json_name(fn.name) + ", \"source\": " + json_name(fn.source) + ", \"literals\": [";
  for (size_t i = 0; i < fn.literals.size(); i++)
  {
    const Lit &l = fn.literals[i];
    j += i ? ", " : "";
    if (l.kind == "null") j += "[\"null\"]";
    if (l.kind == "bool" || l.kind == "int") j += "[\"" + l.kind + "\", " + std::to_string(l.i) + "]";
    if (l.kind == "float")
    {
      char buf[64];
      // Nine significant digits are enough to tell any two 32-bit floats apart, so the model gets
      // back exactly the same value after rounding to single precision. 1.5f prints as 1.5.
      snprintf(buf, sizeof(buf), "[\"float\", %.9g]", double(l.f));
      j += buf;
    }
    if (l.kind == "str") j += "[\"str\", \"" + hex(l.s) + "\"]";
  }
  j += "], \"params\": [";
  for (size_t i = 0; i < fn.params.size(); i++) j += (i ? ", \"" : "\"") + fn.params[i] + "\"";
  j += "], \"outers\": [";
  for (size_t i = 0; i < fn.outers.size(); i++)
    j += std::string(i ? ", " : "") + "{\"type\": " + std::to_string(fn.outers[i].type) +
         ", \"flag\": 1, \"src\": " + std::to_string(fn.outers[i].src) + ", \"name\": \"" + fn.outers[i].name + "\"}";
  j += "], \"locals\": [";
  for (size_t i = 0; i < fn.locals.size(); i++)
  {
    const AsmLocal &l = fn.locals[i];
    j += std::string(i ? ", " : "") + "{\"name\": \"" + l.name + "\", \"pos\": " + std::to_string(l.pos) +
         ", \"flag\": 1, \"start\": " + std::to_string(l.start_op) + ", \"end\": " + std::to_string(l.end_op) + "}";
  }
  // lo starts at the largest value and hi at zero, so the first entry replaces both. Without
  // entries lo keeps its start value, which is why the base is written as 0 in that case.
  uint32_t lo = ~0u, hi = 0, maxop = 0;
  for (const AsmLine &l : fn.lines)
  {
    lo = std::min(lo, l.line);
    hi = std::max(hi, l.line);
    maxop = std::max(maxop, l.op);
  }
  bool compact = fn.lines.empty() || (maxop < 256 && hi - lo <= 127);
  j += std::string("], \"lines\": {\"compact\": ") + (compact ? "true" : "false") +
       ", \"base\": " + std::to_string(fn.lines.empty() ? 0 : lo) + ", \"entries\": [";
  for (size_t i = 0; i < fn.lines.size(); i++)
    j += std::string(i ? ", " : "") + "[" + std::to_string(fn.lines[i].op) + ", " + std::to_string(fn.lines[i].line) +
         ", " + (fn.lines[i].step ? "true" : "false") + "]";
  j += "]}, \"defaults\": [";
  for (size_t i = 0; i < fn.defaults.size(); i++) j += (i ? ", " : "") + std::to_string(fn.defaults[i]);
  j += "], \"masks\": [";
  // Loops over the parameters, not the masks, so a function without masks still describes one
  // all-ones mask per parameter.
  for (size_t i = 0; i < fn.params.size(); i++)
    j += (i ? ", " : "") + std::to_string(fn.masks.empty() ? 0xFFFFFFFFu : fn.masks[i]);
  j += "], \"code\": [";
  for (size_t i = 0; i < fn.code.size(); i++)
  {
    const SQInstruction &c = fn.code[i];
    j += std::string(i ? ", " : "") + "[" + std::to_string(c.op) + ", " + std::to_string(c._arg0) + ", " +
         std::to_string(c._arg1) + ", " + std::to_string(c._arg2) + ", " + std::to_string(c._arg3) + "]";
  }
  j += "], \"functions\": [";
  for (size_t i = 0; i < fn.functions.size(); i++) j += (i ? ", " : "") + json(fn.functions[i]);
  j += "], \"stacksize\": " + std::to_string(fn.stacksize) + ", \"generator\": " + std::to_string(fn.generator) +
       ", \"pure\": " + std::to_string(fn.pure) + ", \"nodiscard\": " + std::to_string(fn.nodiscard) +
       ", \"varparams\": " + std::to_string(fn.varparams) + ", \"nstaticmemos\": " + std::to_string(fn.nstaticmemos) +
       "}";
  return j;
}

// A write callback into a string that refuses every write after `budget` calls (negative: never).
struct Sink
{
  std::string bytes;
  int budget = -1;
  static SQInteger write(SQUserPointer up, SQUserPointer data, SQInteger size)
  {
    Sink *s = static_cast<Sink *>(up);
    // Returning 0 instead of the size is the refusal the writer has to notice. With a budget of 5
    // the first five calls are stored and the sixth is refused; a negative budget passes both
    // tests and never changes.
    if (s->budget == 0) return 0;
    if (s->budget > 0) s->budget--;
    s->bytes.append(static_cast<const char *>(data), size_t(size));
    return size;
  }
};

struct Source
{
  std::string bytes;
  size_t pos = 0;
  static SQInteger read(SQUserPointer up, SQUserPointer data, SQInteger size)
  {
    Source *s = static_cast<Source *>(up);
    // Hands out what is left when more is asked for, so a cut stream shows up as a short count and
    // then as 0. pos grows by n, which is at most the remainder, so the subtraction cannot wrap
    // below zero.
    size_t n = std::min(size_t(size), s->bytes.size() - s->pos);
    memcpy(data, s->bytes.data() + s->pos, n);
    s->pos += n;
    return SQInteger(n);
  }
};

SQInstruction ins(SQOpcode op, SQInteger a0 = 0, SQInteger a1 = 0, SQInteger a2 = 0, SQInteger a3 = 0)
{
  return SQInstruction(op, a0, a1, a2, a3);
}

// The fixture: every literal kind, a zero byte inside a string, parameters with masks and a default, a local, a
// compact line table, a nested generator function with an outer value and a full-form line table.
Fn rich_function()
{
  Fn inner;
  inner.name = "inner";
  inner.source = "t.nut";
  // Captures slot 1 of the parent's frame, which is the parameter "a" of "main". The parent has
  // stack size 4, so the reader's bound on captured slots holds.
  inner.outers = {{0, 1, "a"}};
  inner.code = {ins(_OP_GETOUTER, 1, 0), ins(_OP_RETURN, 1, 1)};
  inner.lines = {{0, 1}, {1, 300, false}};
  inner.stacksize = 2;
  inner.generator = 1;
  inner.nodiscard = 1;
  inner.nstaticmemos = 2;

  Fn fn;
  fn.name = "main";
  fn.source = "t.nut";
  // The order matters to the code below: _OP_LOAD takes literal 4, the string with the zero byte,
  // into register 3. ReadBackKeepsTheTreeAndWritesTheSameBytes checks the five by these indices.
  fn.literals = {lit("null"), lit("bool", 1), lit("int", -42), lit_float(1.5f), lit_str(std::string("a\0b", 3))};
  fn.params = {"this", "a", "b"};
  // With one default, the first mask alone is stored in the stream. The 0x6 is there to show that
  // the second one comes back as all ones and is not kept.
  fn.masks = {0x20, 0x6, 0xFFFFFFFF};
  fn.defaults = {2};
  fn.locals = {{"a", 0, 3, 1}};
  fn.lines = {{0, 10}, {2, 12}};
  // Registers stay below the stack size of 4, the literal index below 5 and the function index
  // below 1, because the reader checks this code before it accepts the stream.
  fn.code = {ins(_OP_LOAD, 3, 4), ins(_OP_CLOSURE, 3, 0), ins(_OP_LOADINT, 2, 7), ins(_OP_RETURN, 1, 3)};
  fn.functions = {inner};
  fn.pure = 1;
  fn.varparams = 1;
  return fn;
}

class ClosureStream : public ::testing::Test
{
protected:
  // Writes a closure of the fixture; the stack is as it was afterwards.
  std::string write(const Fn &fn)
  {
    SQObjectPtr p = build(f, fn);
    v->Push(SQObjectPtr(SQClosure::Create(f.ss, _funcproto(p))));
    Sink sink;
    SQInteger top = sq_gettop(v);
    // Non-fatal checks, because a fatal gtest assertion can stand only in a function returning
    // void. After a failure the caller gets whatever bytes had arrived.
    EXPECT_EQ(sq_writeclosure(v, Sink::write, &sink), SQ_OK) << error();
    EXPECT_EQ(sq_gettop(v), top);
    v->Pop();
    return sink.bytes;
  }
  // Reads a stream; on success the closure is left on the stack.
  SQRESULT read(const std::string &bytes)
  {
    Source src{bytes};
    SQInteger top = sq_gettop(v);
    SQRESULT r = sq_readclosure(v, Source::read, &src);
    // Holds for every read in these tests: one more value on success, an unchanged stack on
    // failure. Callers that go on after a success have to pop the closure.
    EXPECT_EQ(sq_gettop(v), SQ_SUCCEEDED(r) ? top + 1 : top);
    return r;
  }
  // Worth reading after a failed call. The fixture does not reset the last error between calls, so
  // after a success the text may stem from an earlier failure.
  std::string error() const
  {
    return sq_type(v->_lasterror) == OT_STRING ? _stringval(v->_lasterror) : std::string("<none>");
  }

  // Has to stand before v, since members are initialized in the order of declaration and v copies
  // its pointer from here.
  VmFamily f;
  HSQUIRRELVM v = f.v;
};

TEST_F(ClosureStream, WrittenBytesMatchThePythonModel)
{
  Fn fn = rich_function();
  std::string bytes = write(fn);

  // A writable array and not a pointer to a literal, as mkstemp replaces the six X characters in
  // place.
  char path[] = "/tmp/closure_stream_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string desc = "{\"features\": " + std::to_string(f.ss->_langfeatures) + ", \"proto\": " + json(fn) + "}";
  // The leading colons reach the POSIX call; plain write would find the fixture's own member
  // function of that name. The write is unbuffered, so the description is complete in the file
  // before python starts.
  ASSERT_EQ(::write(fd, desc.data(), desc.size()), ssize_t(desc.size()));
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + SQ_STREAM_MODEL + " " + path;
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string expected;
  char buf[4096];
  // Reads to the end of the output before pclose; closing the pipe early could stop the model
  // while it still prints.
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) expected.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  unlink(path);
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  // Compared as hex so that a mismatch prints readable text. The newline that ends the model's
  // output has been taken off just before.
  EXPECT_EQ(hex(bytes), expected);
}

TEST_F(ClosureStream, ReadBackKeepsTheTreeAndWritesTheSameBytes)
{
  std::string bytes = write(rich_function());
  ASSERT_EQ(read(bytes), SQ_OK) << error();
  // A holder of its own: the closure and the prototype pointer taken from it stay valid whatever
  // happens to the stack slot.
  SQObjectPtr c = v->Top();
  ASSERT_EQ(sq_type(c), OT_CLOSURE);
  SQFunctionProto *p = _closure(c)->_function;
  EXPECT_STREQ(_stringval(p->_name), "main");
  EXPECT_STREQ(_stringval(p->_sourcename), "t.nut");
  ASSERT_EQ(p->_nliterals, 5);
  EXPECT_EQ(sq_type(p->_literals[0]), OT_NULL);
  EXPECT_EQ(sq_type(p->_literals[1]), OT_BOOL);
  EXPECT_EQ(_integer(p->_literals[2]), -42);
  EXPECT_EQ(sq_type(p->_literals[3]), OT_FLOAT);
  EXPECT_EQ(_float(p->_literals[3]), 1.5f);
  ASSERT_EQ(sq_type(p->_literals[4]), OT_STRING);
  // Built from the stored length, since a C string comparison would stop at the zero byte and
  // accept "a" alone.
  EXPECT_EQ(std::string(_stringval(p->_literals[4]), size_t(_string(p->_literals[4])->_len)), std::string("a\0b", 3));
  // Masks travel only for the first parameters, as many as there are defaults; the rest and the result accept any.
  EXPECT_EQ(p->_param_type_masks[0], 0x20u);
  EXPECT_EQ(p->_param_type_masks[1], 0xFFFFFFFFu);
  EXPECT_EQ(p->_param_type_masks[2], 0xFFFFFFFFu);
  EXPECT_EQ(p->_result_type_mask, 0xFFFFFFFFu);
  EXPECT_EQ(p->_defaultparams[0], 2);
  EXPECT_EQ(p->_localvarinfos[0]._end_op, 3u);
  EXPECT_EQ(p->GetLine(p->_instructions + 3), 12);
  EXPECT_EQ(p->_purefunction, 1);
  EXPECT_EQ(p->_varparams, 1);
  // The prototype remembers slot 2, but a top function read from a stream has no creating frame to
  // take the value from, so the closure's default is null.
  EXPECT_EQ(sq_type(_closure(c)->_defaultparams[0]), OT_NULL);
  ASSERT_EQ(p->_nfunctions, 1);
  SQFunctionProto *inner = _funcproto(p->_functions[0]);
  EXPECT_EQ(inner->_bgenerator, 1);
  EXPECT_EQ(inner->_nodiscard, 1);
  EXPECT_EQ(inner->_lineinfos->_is_compressed, 0u);
  EXPECT_EQ(inner->GetLine(inner->_instructions + 1), 300);
  ASSERT_EQ(inner->_nstaticmemos, 2);
  // The stream carries the number of memo slots but no memoized values; each slot starts as null
  // after reading.
  EXPECT_EQ(sq_type(inner->_staticmemos[1]), OT_NULL);
  EXPECT_EQ(_integer(inner->_outervalues[0]._src), 1);

  // Writing what was read catches a field that gets lost on the way in and is not among the checks
  // above.
  Sink again;
  ASSERT_EQ(sq_writeclosure(v, Sink::write, &again), SQ_OK) << error();
  EXPECT_EQ(hex(again.bytes), hex(bytes));
}

TEST_F(ClosureStream, WriterRefusals)
{
  // Shared by the refusals that must happen before any output; its emptiness is tested once after
  // the third of them.
  Sink sink;
  EXPECT_EQ(sq_writeclosure(v, Sink::write, &sink), SQ_ERROR);
  EXPECT_EQ(error(), "wrong argument type, expected 'function' got 'null'");
  v->Push(SQObjectPtr(SQInteger(3)));
  EXPECT_EQ(sq_writeclosure(v, Sink::write, &sink), SQ_ERROR);
  EXPECT_EQ(error(), "wrong argument type, expected 'function' got ''3' (type='integer')'");
  v->Pop();

  Fn captured;
  // One outer value is enough for the refusal. It comes before the first byte, unlike the refused
  // literal further down, which is met while writing.
  captured.outers = {{0, 0, "x"}};
  captured.code = {ins(_OP_RETURN, 0xFF, 0)};
  v->Push(SQObjectPtr(SQClosure::Create(f.ss, _funcproto(build(f, captured)))));
  EXPECT_EQ(sq_writeclosure(v, Sink::write, &sink), SQ_ERROR);
  EXPECT_EQ(error(), "a closure with free variables bound cannot be serialized");
  EXPECT_TRUE(sink.bytes.empty());
  v->Pop();

  Fn plain = rich_function();
  v->Push(SQObjectPtr(SQClosure::Create(f.ss, _funcproto(build(f, plain)))));
  // The two sinks separate a refusal of the very first write from one in the middle of the stream:
  // budget 0 gives "io error", budget 5 the longer text. Both leave the closure as the sole stack
  // entry.
  Sink none;
  none.budget = 0;
  EXPECT_EQ(sq_writeclosure(v, Sink::write, &none), SQ_ERROR);
  EXPECT_EQ(error(), "io error");
  Sink later;
  later.budget = 5;
  EXPECT_EQ(sq_writeclosure(v, Sink::write, &later), SQ_ERROR);
  EXPECT_EQ(error(), "io error (write function failure)");
  EXPECT_EQ(sq_gettop(v), 1);

  // Swaps the null literal for a table, which the stream cannot store. This alters the live
  // prototype for good, so it comes last.
  _closure(v->Top())->_function->_literals[0] = f.table();
  EXPECT_EQ(sq_writeclosure(v, Sink::write, &sink), SQ_ERROR);
  EXPECT_EQ(error(), "cannot serialize a table");
  v->Pop();
}

// The smallest stream: no names, one parameter "this", two instructions, stack size 2. Offsets below are into it.
Fn minimal()
{
  Fn fn;
  // Register 1 is the highest valid one with stack size 2, so the damaged stream that patches the
  // target to 2 is exactly one too far.
  fn.code = {ins(_OP_LOADINT, 1, 5), ins(_OP_RETURN, 1, 1)};
  fn.stacksize = 2;
  return fn;
}
// Valid only for the bytes of minimal(). Counts and lengths take eight bytes and type codes four,
// so the length of the parameter name sits at 119 + 4 = 123. Any change to the stream layout or to
// minimal() moves these, and the checks at the start of ReaderRejectsDamagedStreams are there to
// notice it.
const size_t AT_INT_SIZE = 10, AT_FIRST_PART = 18, AT_NLITERALS = 38, AT_NPARAMS = 46, AT_NDEFAULTS = 79,
             AT_NINSTR = 87, AT_PARAM_TYPE = 119, AT_PARAM_LEN = 123, AT_LINE_HEADER = 147, AT_INSTR = 163;

template <typename T> std::string patched(std::string bytes, size_t at, T value)
{
  // Copied bytewise because offsets such as 119 are not aligned for the type. The string came by
  // value, so the good stream stays intact; at plus sizeof(T) must not pass its end.
  memcpy(&bytes[at], &value, sizeof(T));
  return bytes;
}

TEST_F(ClosureStream, ReaderRejectsDamagedStreams)
{
  const std::string good = write(minimal());
  // Two instructions of eight bytes follow offset 163, then 19 more bytes, 198 in all. Together
  // with the probes below this proves the offsets before they are used for damage.
  ASSERT_EQ(good.size(), AT_INSTR + 16 + 4 + 4 + 3 + 4 + 4);
  uint32_t part = 0;
  memcpy(&part, &good[AT_FIRST_PART], 4);
  ASSERT_EQ(part, 0x50415254u);
  int64_t count = 0;
  memcpy(&count, &good[AT_NPARAMS], 8);
  ASSERT_EQ(count, 1);
  memcpy(&count, &good[AT_NINSTR], 8);
  ASSERT_EQ(count, 2);
  // The opcode is the fifth byte of an instruction, and its first operand is the next one; the
  // register case patches that byte at AT_INSTR + 5.
  ASSERT_EQ(good[AT_INSTR + 4], char(_OP_LOADINT));
  // The untouched stream has to load, otherwise the refusals below would say nothing about the
  // damage.
  ASSERT_EQ(read(good), SQ_OK) << error();
  v->Pop();

  const std::string corrupt = "invalid or corrupted closure stream";
  struct Case
  {
    const char *what;
    std::string bytes;
    std::string msg;
  };
  std::string tail_bad = good;
  tail_bad[tail_bad.size() - 1] = 'X';
  std::string form_bad = good;
  // Flips the top bit of the fourth header byte and nothing else, so the table claims the other
  // form while its data stay as they were.
  form_bad[AT_LINE_HEADER + 3] = char(form_bad[AT_LINE_HEADER + 3] ^ 0x80);
  // Each case damages one field. The two oversized counts differ on purpose: 2^40 is refused at
  // once as corrupt, while 1000 passes that test and fails when the bytes run out, hence the other
  // message.
  const Case cases[] = {
      {"magic", patched(good, 0, uint16_t(0xFAFB)), "invalid stream"},
      {"integer size", patched(good, AT_INT_SIZE, uint32_t(4)), corrupt},
      {"part tag", patched(good, AT_FIRST_PART, uint32_t(0x50415255)), corrupt},
      {"tail tag", tail_bad, corrupt},
      {"negative count", patched(good, AT_NLITERALS, int64_t(-1)), corrupt},
      {"huge count", patched(good, AT_NINSTR, int64_t(1) << 40), corrupt},
      {"count past the stream", patched(good, AT_NINSTR, int64_t(1000)),
       "io error, read function failure, the origin stream could be corrupted/trucated"},
      {"more defaults than parameters", patched(good, AT_NDEFAULTS, int64_t(2)), corrupt},
      {"no parameters", patched(good, AT_NPARAMS, int64_t(0)), corrupt},
      {"negative string length", patched(good, AT_PARAM_LEN, int64_t(-5)), corrupt},
      {"type that cannot be stored", patched(good, AT_PARAM_TYPE, uint32_t(OT_TABLE)), "cannot serialize a table"},
      {"unknown type code", patched(good, AT_PARAM_TYPE, uint32_t(0x77)), "cannot serialize a type 0x00000077"},
      {"parameter name not a string", patched(good, AT_PARAM_TYPE, uint32_t(OT_NULL)), corrupt},
      {"line table form", form_bad, corrupt},
      {"register past the stack", patched(good, AT_INSTR + 5, uint8_t(2)),
       "invalid instruction 0 in function 'unknown' of a closure stream"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.bytes), SQ_ERROR);
    EXPECT_EQ(error(), c.msg);
  }

  // Every cut of the stream fails as a short read, and nothing is pushed.
  for (size_t n = 0; n < good.size(); n++)
  {
    SCOPED_TRACE(n);
    EXPECT_EQ(read(good.substr(0, n)), SQ_ERROR);
    // Below two bytes not even the leading magic is complete, which has its own shorter message.
    // From there on a cut is reported by the general read path.
    EXPECT_EQ(error(),
              n < 2 ? "io error" : "io error, read function failure, the origin stream could be corrupted/trucated");
  }
}

TEST_F(ClosureStream, TopFunctionWithOuterValuesIsRefused)
{
  // Written through the nested function's bytes: a top-level prototype that asks for an outer value.
  Fn fn = minimal();
  Fn inner = minimal();
  // Harmless while nested: slot 1 lies inside the parent's two slots, as the first read confirms.
  // The same function at the top has no parent to take the value from.
  inner.outers = {{0, 1, "a"}};
  fn.code = {ins(_OP_CLOSURE, 1, 0), ins(_OP_RETURN, 1, 1)};
  fn.functions = {inner};
  std::string bytes = write(fn);
  ASSERT_EQ(read(bytes), SQ_OK) << error();
  v->Pop();
  SQObjectPtr p = build(f, inner);
  Sink sink;
  ASSERT_TRUE(_funcproto(p)->Save(v, &sink, Sink::write));
  // sq_writeclosure refuses such a closure, so the stream is put together by hand. The first 18
  // bytes, everything before the first part tag, and the last 4 come from the valid stream, with
  // the output of Save for the inner function between them.
  std::string head = bytes.substr(0, 18), tail = bytes.substr(bytes.size() - 4);
  EXPECT_EQ(read(head + sink.bytes + tail), SQ_ERROR);
  EXPECT_EQ(error(), "invalid or corrupted closure stream");
}

TEST_F(ClosureStream, InstructionCheck)
{
  // Jumps count from the following instruction. For _OP_JMP at index 0, offset 0 lands on index 1,
  // offset 1 is past the end of two instructions, and -2 lies before the start. _OP_JCMPI has its
  // offset in the first operand as a signed byte, so -1 jumps to itself.
  struct Case
  {
    const char *what;
    std::vector<SQInstruction> code;
    bool ok;
  };
  // Stack size 4, literals 2, one nested function, one static memo, no outer values.
  const SQInstruction ret = ins(_OP_RETURN, 1, 0);
  // Most refusals lie just beyond a bound. Call arguments from slot 2 with count 3 would need
  // slots 2 to 4 of a frame ending at 3; count 2 fits. Other cases follow the paths through the
  // code: where two paths meet, the number of open traps has to agree, and a register counts as a
  // new array only if it is one on both. In "append on one path only" the jump skips the
  // instruction making the array, so the append is refused.
  const Case cases[] = {
      {"plain", {ins(_OP_LOAD, 3, 1), ret}, true},
      {"literal past the table", {ins(_OP_LOAD, 3, 2), ret}, false},
      {"register past the stack", {ins(_OP_MOVE, 4, 0), ret}, false},
      {"no-result call", {ins(_OP_CALL, 0xFF, 1, 2, 2), ret}, true},
      {"call arguments past the stack", {ins(_OP_CALL, 0, 1, 2, 3), ret}, false},
      {"nulls past the stack", {ins(_OP_LOADNULLS, 2, 3), ret}, false},
      {"jump to the end", {ins(_OP_JMP, 0, 0), ret}, true},
      {"jump past the end", {ins(_OP_JMP, 0, 1), ret}, false},
      {"jump before the start", {ins(_OP_JMP, 0, -2), ret}, false},
      {"jump into a hint word", {ins(_OP_JMP, 0, 1), ins(_OP_GET_LITERAL, 1, 0, 0), ins(_OP_DATA_NOP), ret}, false},
      {"literal get with its hint word", {ins(_OP_GET_LITERAL, 1, 0, 0), ins(_OP_DATA_NOP), ret}, true},
      {"literal get without its hint word", {ret, ins(_OP_GET_LITERAL, 1, 0, 0)}, false},
      {"short compare jump backwards", {ins(_OP_JCMPI, uint8_t(int8_t(-1)), 3, 1, 0), ret}, true},
      {"nested function", {ins(_OP_CLOSURE, 1, 0), ret}, true},
      {"nested function past the table", {ins(_OP_CLOSURE, 1, 1), ret}, false},
      {"outer value of a function without any", {ins(_OP_GETOUTER, 1, 0), ret}, false},
      {"constant compare against a literal", {ins(_OP_EQ, 1, 1, 2, 1), ret}, true},
      {"constant compare past the literals", {ins(_OP_EQ, 1, 9, 2, 1), ret}, false},
      {"memo head and save",
       {ins(_OP_DATA_NOP, 1, 0, 0, 2), ins(_OP_LOADINT, 1, 3), ins(_OP_SAVE_STATIC_MEMO, 1, 0, 0, 3), ret},
       true},
      {"memo save without a head", {ins(_OP_LOADINT, 1, 3), ins(_OP_SAVE_STATIC_MEMO, 1, 0, 0, 2), ret}, false},
      {"memo index past the table",
       {ins(_OP_DATA_NOP, 1, 1, 0, 2), ins(_OP_LOADINT, 1, 3), ins(_OP_SAVE_STATIC_MEMO, 1, 1, 0, 3), ret},
       false},
      {"foreach slots past the stack", {ins(_OP_PREFOREACH, 0, 0, 2), ret, ret}, false},
      {"foreach loop with its generator step",
       {ins(_OP_PREFOREACH, 0, 2, 1), ins(_OP_POSTFOREACH, 0, 1), ins(_OP_FOREACH, 0, -1, 1), ret},
       true},
      {"generator step reached without a generator",
       {ins(_OP_LOADNULLS, 1, 1), ins(_OP_POSTFOREACH, 1, 0), ret},
       false},
      {"generator step over another register",
       {ins(_OP_PREFOREACH, 0, 2, 1), ins(_OP_POSTFOREACH, 3, 1), ins(_OP_FOREACH, 0, -1, 1), ret},
       false},
      {"foreach container among its slots", {ins(_OP_PREFOREACH, 1, 1, 1), ret, ret}, false},
      // A yield's third operand counts the slots it keeps; the code generator gives the stack size there.
      {"yield keeping the whole frame", {ins(_OP_YIELD, 1, 3, 4), ret}, true},
      {"yield keeping more than the frame", {ins(_OP_YIELD, 1, 3, 5), ret}, false},
      {"append to an array kept over a yield",
       {ins(_OP_NEWOBJ, 1, 0, 0, 1), ins(_OP_YIELD, 1, 2, 2), ins(_OP_APPENDARRAY, 1, 7, 2), ret},
       true},
      {"append to an array a yield does not keep",
       {ins(_OP_NEWOBJ, 3, 0, 0, 1), ins(_OP_YIELD, 1, 1, 2), ins(_OP_APPENDARRAY, 3, 7, 2), ret},
       false},
      {"return with a trap open", {ins(_OP_PUSHTRAP, 1, 1), ret, ret}, false},
      {"comparison kinds", {ins(_OP_CMP, 1, 2, 3, CMP_3W), ins(_OP_JCMPI, 0, 4, 1, CMP_LE | 8), ret}, true},
      {"comparison kind the code never has", {ins(_OP_CMP, 1, 2, 3, 1), ret}, false},
      {"jump on a comparison kind the code never has", {ins(_OP_JCMP, 1, 0, 2, 6), ret}, false},
      {"table size hint within the code", {ins(_OP_NEWOBJ, 1, 2, 0, 0), ret}, true},
      {"table size hint past the code", {ins(_OP_NEWOBJ, 1, 3, 0, 0), ret}, false},
      {"array size hint below zero", {ins(_OP_NEWOBJ, 1, -1, 0, 1), ret}, false},
      {"class without a base", {ins(_OP_NEWOBJ, 1, -1, 0, 2), ret}, true},
      {"array append kind", {ins(_OP_APPENDARRAY, 1, 0, 5), ret}, false},
      {"unknown opcode", {ins(SQOpcode(80)), ret}, false},
      {"return without a value ignores its slot", {ins(_OP_RETURN, 0xFF, 200)}, true},
      {"call without this", {ins(_OP_CALL, 0, 1, 2, 0), ret}, false},
      {"no code", {}, false},
      {"running past the end", {ins(_OP_LOADINT, 1, 3)}, false},
      {"conditional jump as the last word", {ins(_OP_JZ, 1, -1)}, false},
      {"trap pushed and popped", {ins(_OP_PUSHTRAP, 1, 2), ins(_OP_POPTRAP, 1), ins(_OP_JMP, 0, 0), ret}, true},
      {"more traps popped than pushed", {ins(_OP_PUSHTRAP, 1, 1), ins(_OP_POPTRAP, 2), ret}, false},
      {"paths disagree on open traps", {ins(_OP_PUSHTRAP, 1, 1), ins(_OP_JMP, 0, 0), ret}, false},
      {"append to a new array", {ins(_OP_NEWOBJ, 1, 0, 0, 1), ins(_OP_APPENDARRAY, 1, 7, 2), ret}, true},
      {"append to a copy of a new array",
       {ins(_OP_NEWOBJ, 1, 0, 0, 1), ins(_OP_MOVE, 2, 1), ins(_OP_APPENDARRAY, 2, 7, 2), ret},
       true},
      {"append to an integer", {ins(_OP_LOADINT, 1, 5), ins(_OP_APPENDARRAY, 1, 7, 2), ret}, false},
      {"append to a new table", {ins(_OP_NEWOBJ, 1, 0, 0, 0), ins(_OP_APPENDARRAY, 1, 7, 2), ret}, false},
      {"append after the array is overwritten",
       {ins(_OP_NEWOBJ, 1, 0, 0, 1), ins(_OP_LOADINT, 1, 3), ins(_OP_APPENDARRAY, 1, 7, 2), ret},
       false},
      {"append on one path only",
       {ins(_OP_JZ, 1, 1), ins(_OP_NEWOBJ, 2, 0, 0, 1), ins(_OP_APPENDARRAY, 2, 7, 2), ret},
       false},
      {"a call keeps registers below its arguments",
       {ins(_OP_NEWOBJ, 1, 0, 0, 1), ins(_OP_CALL, 0xFF, 2, 2, 1), ins(_OP_APPENDARRAY, 1, 7, 2), ret},
       true},
      {"a call overwrites registers from its arguments up",
       {ins(_OP_NEWOBJ, 3, 0, 0, 1), ins(_OP_CALL, 0xFF, 1, 2, 1), ins(_OP_APPENDARRAY, 3, 7, 2), ret},
       false},
      {"a handler starts without known arrays",
       {ins(_OP_NEWOBJ, 1, 0, 0, 1), ins(_OP_PUSHTRAP, 2, 2), ins(_OP_POPTRAP, 1), ins(_OP_JMP, 0, 0),
        ins(_OP_APPENDARRAY, 1, 7, 2), ret},
       false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    Fn fn;
    // Literal indices 0 and 1 exist and 2 does not. The nested function is a valid one, so a
    // refusal can be put down to the case's own code.
    fn.literals = {lit("int", 1), lit_str("k")};
    fn.functions = {minimal()};
    fn.nstaticmemos = 1;
    fn.code = c.code;
    // Bad code is written without complaint; write() itself expects success, and the verdict comes
    // from the reader.
    std::string bytes = write(fn);
    SQRESULT r = read(bytes);
    EXPECT_EQ(SQ_SUCCEEDED(r), c.ok) << error();
    if (SQ_SUCCEEDED(r)) v->Pop();
  }
}

TEST_F(ClosureStream, HintWordsAndMemoHeadsStartOver)
{
  // As a stream written after a run carries them: a filled hint word and a memo head turned into a memo load.
  Fn fn;
  fn.literals = {lit_str("k")};
  fn.nstaticmemos = 1;
  SQInstruction hint;
  // Fills the hint word with bytes that cannot pass for an empty one, so the zero check below
  // proves that reading cleared it.
  memset(&hint, 0xAB, sizeof(hint));
  // The head at index 0 holds the distance 4 to the save at index 4, and the save holds one more,
  // 5. Its opcode is the memo load that a finished run leaves behind; the reader has to turn it
  // back, as the read memo slots are empty.
  fn.code = {ins(_OP_LOAD_STATIC_MEMO, 1, 0, 0, 4), ins(_OP_GET_LITERAL, 1, 0, 0), hint, ins(_OP_JMP, 0, 0),
             ins(_OP_SAVE_STATIC_MEMO, 1, 0, 0, 5), ins(_OP_RETURN, 1, 1)};
  ASSERT_EQ(read(write(fn)), SQ_OK) << error();
  SQFunctionProto *p = _closure(v->Top())->_function;
  EXPECT_EQ(p->_instructions[0].op, _OP_DATA_NOP);
  EXPECT_EQ(p->_instructions[0]._arg3, 4);
  const SQInstruction &h = p->_instructions[2];
  // The OR is zero only if each of the five fields is zero.
  EXPECT_EQ(h._arg1 | h.op | h._arg0 | h._arg2 | h._arg3, 0);
  EXPECT_EQ(p->_instructions[4].op, _OP_SAVE_STATIC_MEMO);
  v->Pop();
}

TEST_F(ClosureStream, NestedFunctionsReadOnlyTheirParentsSlots)
{
  struct Case
  {
    const char *what;
    std::vector<Outer> outers;
    std::vector<SQInt32> defaults;
    bool ok;
  };
  // Slot 3 is the last one of the parent's four and slot 4 the first outside. The outer value of
  // kind 1 fails at index 0 already, because the parent has no outer values.
  const Case cases[] = {
      {"local in the parent's frame", {{0, 3, "a"}}, {}, true},
      {"local past the parent's frame", {{0, 4, "a"}}, {}, false},
      {"outer of a parent without any", {{1, 0, "a"}}, {}, false},
      {"default from the parent's frame", {}, {3}, true},
      {"default past the parent's frame", {}, {4}, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    Fn inner = minimal();
    inner.outers = c.outers;
    // Gives the default a parameter besides "this" to belong to.
    if (!c.defaults.empty()) inner.params = {"this", "x"};
    inner.defaults = c.defaults;
    Fn fn = minimal();
    // The nested function keeps its own stack size of 2, so slot 3 is accepted only when measured
    // against the parent's frame.
    fn.stacksize = 4;
    fn.functions = {inner};
    SQRESULT r = read(write(fn));
    EXPECT_EQ(SQ_SUCCEEDED(r), c.ok) << error();
    if (SQ_SUCCEEDED(r)) v->Pop();
  }
}
} // namespace
