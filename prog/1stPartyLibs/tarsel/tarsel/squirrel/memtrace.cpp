// Object size statistics: a walk over everything a value reaches, counting each object once, and its reports.
#include "memtrace.h"

#include "sqarray.h"
#include "sqclass.h"
#include "sqclosure.h"
#include "sqstring.h"
#include "sqtable.h"
#include "squserdata.h"
#include "sqvm.h"

#include <debug/kor_log.h>

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <string>

namespace sqmemtrace
{
namespace
{
// Measures how many bytes a script value holds together with what the walk reaches from it. The
// script functions call measure, which runs a Walk over the first argument and fills an
// ObjectSizeHistogram; they then turn that into a table, a text report or a bool. The walk keeps
// its own stack of frames: visiting a container records it and pushes a frame, and the loop asks
// the top frame for children until it has none. The visited set stops shared objects from being
// sized again, and the current path detects cycles. Sizes are computed from fixed formulas, not
// asked of the allocator.
struct Kind
{
  const char *name;
  uint64_t bit;
};
// Each bit is the position of the kind's name in bit_names, so both lists must change together:
// 0x4000 is bit 14, and bit_names[14] is "thread".
const Kind K_NULL{"null", 0x1}, K_INTEGER{"integer", 0x2}, K_FLOAT{"float", 0x4}, K_BOOL{"bool", 0x8},
    K_STRING{"string", 0x10}, K_TABLE{"table", 0x20}, K_ARRAY{"array", 0x40}, K_USERDATA{"userdata", 0x80},
    K_CLOSURE{"closure", 0x100}, K_FUNCPROTO{"funcproto", 0x200}, K_OUTER{"outer", 0x400},
    K_NATIVECLOSURE{"nativeclosure", 0x800}, K_GENERATOR{"generator", 0x1000}, K_THREAD{"thread", 0x4000},
    K_CLASS{"class", 0x8000}, K_INSTANCE{"instance", 0x10000}, K_UNKNOWN{"unknown", 0x40000};

// The kind names of the report, by bit from the lowest.
const char *const bit_names[] = {"null",  "integer",       "float",     "bool",        "string",
                                 "table", "array",         "userdata",  "closure",     "funcproto",
                                 "outer", "nativeclosure", "generator", "userpointer", "thread",
                                 "class", "instance",      "weakref",   "unknown"};

// Bytes of one value slot. It is charged only when the measured value is the root, because the
// size of a container already covers the slots of its children.
const size_t VALUE_SLOT = 16;

// One container being walked: its children come one at a time, so deep nesting costs heap, not native stack.
struct Frame
{
  Frame(const SQObject &o, bool top) : obj(o), top(top) {}
  SQObjectPtr obj;
  // True only for the root value. Finish needs it, since the size of a function prototype is
  // recorded when its frame ends.
  bool top;
  // How far the children have been handed out: an index for arrays and prototypes, the iteration
  // position for the rest.
  SQInteger pos = 0;
  SQObjectPtr pending; // a table-like value to visit after its key
  bool has_pending = false;
};

class Walk
{
public:
  // A limit of zero means that the walk has no limit.
  Walk(ObjectSizeHistogram &h, size_t limit) : h(h), limit(limit) {}

  // Depth-first: a container found by Visit becomes the new top frame and is finished before its
  // parent goes on to the next child.
  void Run(const SQObject &root)
  {
    Visit(root, false);
    while (!frames.empty())
    {
      SQObjectPtr child;
      // The child is taken out of the frame before Visit runs, because Visit may push to frames
      // and so move its elements; no reference to a frame may be kept across that call.
      if (NextChild(frames.back(), child))
      {
        Visit(child, true);
        continue;
      }
      Finish(frames.back());
      frames.pop_back();
    }
  }

private:
  // Adds one sized item to the total and to the histograms by size and by kind. An integer as root
  // adds 16 to the total, one item under size 16, and bit 0x2 to the kinds seen at that size.
  void Record(const Kind &k, size_t bytes)
  {
    h.total_size += bytes;
    h.size_histogram[bytes]++;
    h.size_types[bytes] |= k.bit;
    h.type_size_histogram[k.name] += bytes;
  }
  // Kept apart from Record, because an item can be seen without adding bytes, such as an array met
  // a second time.
  void Count(const Kind &k) { h.type_count_histogram[k.name]++; }
  // A hit means the object contains itself through its own children. The caller then drops it
  // without counting or sizing it.
  bool OnPath(const void *p)
  {
    if (!on_path.count(p)) return false;
    h.recursion_detected = true;
    return true;
  }
  // path, on_path and frames grow together here and shrink together when the frame is finished, so
  // the three must stay in step.
  void Enter(const SQObject &o, bool top)
  {
    h.path.push_back(_refcounted(o));
    on_path.insert(_refcounted(o));
    frames.emplace_back(o, top);
  }
  static size_t extra(bool inside) { return inside ? 0 : VALUE_SLOT; }

  void Visit(const SQObject &o, bool inside)
  {
    if (limit && h.total_size >= limit) return;
    switch (sq_type(o))
    {
    case OT_NULL:
    case OT_INTEGER:
    case OT_FLOAT:
    case OT_BOOL:
    {
      const Kind &k = sq_type(o) == OT_NULL      ? K_NULL
                      : sq_type(o) == OT_INTEGER ? K_INTEGER
                      : sq_type(o) == OT_FLOAT   ? K_FLOAT
                                                 : K_BOOL;
      // Inside a container such a value is only counted; its 16 bytes belong to the container.
      Count(k);
      if (!inside) Record(k, VALUE_SLOT);
      return;
    }
    case OT_STRING:
    {
      size_t bytes = extra(inside);
      // Only the first sight of a string adds its body. A root string of 3 characters costs 16 +
      // 65 + 3 = 84 bytes; a repeat inside a container costs 0 and is not recorded, which keeps
      // size 0 out of the histogram.
      if (h.visited.insert(_string(o)).second)
      {
        h.unique_strings++;
        bytes += 65 + size_t(_string(o)->_len);
      }
      if (bytes) Record(K_STRING, bytes);
      h.total_strings++;
      Count(K_STRING);
      h.string_lengths_histogram[uint64_t(_string(o)->_len)]++;
      return;
    }
    case OT_ARRAY:
    {
      // The path test must come before the visited test: an array on the path has been visited
      // too, and would otherwise pass for a plain repeat without the recursion flag being set.
      if (OnPath(_array(o))) return;
      Count(K_ARRAY);
      if (!h.visited.insert(_array(o)).second) return;
      // Capacity counts, not length: a nested array with room for 4 values costs 72 + 64 = 136
      // bytes.
      Record(K_ARRAY, 72 + 16 * size_t(_array(o)->_values.capacity()) + extra(inside));
      h.array_lengths_histogram[uint64_t(_array(o)->Size())]++;
      Enter(o, !inside);
      return;
    }
    case OT_TABLE:
    {
      SQTable *t = _table(o);
      if (OnPath(t)) return;
      Count(K_TABLE);
      if (!h.visited.insert(t).second) return;
      // Free nodes cost as much as used ones: a nested table with 4 allocated nodes costs 96 + 160
      // = 256 bytes.
      Record(K_TABLE, 96 + 40 * size_t(t->AllocatedNodes()) + extra(inside));
      NodeHistograms(t);
      Enter(o, !inside);
      return;
    }
    case OT_CLASS:
    {
      SQClass *c = _class(o);
      if (OnPath(c)) return;
      // No visited check: a class reached twice is counted and walked twice.
      Record(K_CLASS, 432 + 40 * size_t(c->_members->AllocatedNodes()) + extra(inside));
      Count(K_CLASS);
      NodeHistograms(c->_members);
      Enter(o, !inside);
      return;
    }
    case OT_INSTANCE:
    {
      SQInstance *i = _instance(o);
      if (OnPath(i)) return;
      // The base of 112 bytes applies to zero fields and to one; each further field adds 16, so 3
      // fields give 144 plus the class's user data size. The test for zero keeps the unsigned
      // subtraction from wrapping.
      size_t fields = i->_class->_defaultvalues.size();
      Record(K_INSTANCE, size_t(i->_class->_udsize) + 112 + (fields ? 16 * (fields - 1) : 0) + extra(inside));
      Count(K_INSTANCE);
      Enter(o, !inside);
      return;
    }
    case OT_FUNCPROTO:
    {
      SQFunctionProto *f = _funcproto(o);
      if (OnPath(f)) return;
      Count(K_FUNCPROTO);
      if (!h.visited.insert(f).second)
      {
        if (!inside) Record(K_FUNCPROTO, VALUE_SLOT);
        return;
      }
      Enter(o, !inside); // its size is recorded once its literals and functions are walked
      return;
    }
    case OT_CLOSURE:
    {
      Count(K_CLOSURE);
      SQFunctionProto *f = _closure(o)->_function;
      // Closures are sized once per function prototype: two closures of the same function count as
      // two items but add their bytes once.
      if (!h.visited.insert(f).second) return;
      Record(K_CLOSURE, 88 + f->BlockSize() + extra(inside));
      return;
    }
    case OT_NATIVECLOSURE:
    {
      Count(K_NATIVECLOSURE);
      // The key is the C function, so closures over the same function share one size entry.
      if (!h.visited.insert(reinterpret_cast<const void *>(_nativeclosure(o)->_function)).second) return;
      Record(K_NATIVECLOSURE, 136 + extra(inside));
      return;
    }
    case OT_GENERATOR:
      Record(K_GENERATOR, 192 + extra(inside));
      Count(K_GENERATOR);
      return;
    case OT_THREAD:
      Record(K_THREAD, 392 + extra(inside));
      Count(K_THREAD);
      return;
    case OT_OUTER:
      Record(K_OUTER, 88 + extra(inside));
      Count(K_OUTER);
      return;
    case OT_USERDATA:
      Record(K_USERDATA, 80 + size_t(_userdata(o)->_size) + extra(inside));
      Count(K_USERDATA);
      return;
    default:
      Record(K_UNKNOWN, VALUE_SLOT);
      return;
    }
  }

  // Allocated and used nodes are kept in separate histograms, so that spare room in tables shows
  // up.
  void NodeHistograms(const SQTable *t)
  {
    h.table_nodes_histogram[uint64_t(t->AllocatedNodes())]++;
    h.table_used_nodes_histogram[uint64_t(t->CountUsed())]++;
  }

  // The next key or value of a table, class or instance, as the VM's iteration gives them.
  bool NextMember(Frame &fr, SQObjectPtr &child)
  {
    // The value parked by the previous call goes out now, so calls alternate between a key and its
    // value.
    if (fr.has_pending)
    {
      child = std::move(fr.pending);
      fr.has_pending = false;
      return true;
    }
    SQObjectPtr pos(fr.pos), key, val;
    SQInteger next = -1;
    switch (sq_type(fr.obj))
    {
    case OT_TABLE:
      next = _table(fr.obj)->Next(false, pos, key, val);
      break;
    case OT_CLASS:
      next = _class(fr.obj)->Next(pos, key, val);
      break;
    default:
    {
      // An instance: its class's members, with the instance's own field values.
      SQInstance *i = _instance(fr.obj);
      SQObjectPtr entry;
      // The class's member table gives the key and an entry that holds only an index and a kind.
      // Fields are then read from the instance, all other members from the class's methods.
      next = i->_class->_members->Next(false, pos, key, entry);
      if (next >= 0)
        val = _isfield(entry) ? _realval(i->_values[_member_idx(entry)]) : i->_class->_methods[_member_idx(entry)].val;
      break;
    }
    }
    if (next < 0) return false;
    fr.pos = next;
    // The position has already moved past this member, so its value must be parked or it would be
    // lost.
    child = std::move(key);
    fr.pending = std::move(val);
    fr.has_pending = true;
    return true;
  }

  bool NextChild(Frame &fr, SQObjectPtr &child)
  {
    switch (sq_type(fr.obj))
    {
    case OT_ARRAY:
      if (fr.pos >= _array(fr.obj)->Size()) return false;
      _array(fr.obj)->Get(fr.pos++, child);
      return true;
    case OT_FUNCPROTO:
    {
      SQFunctionProto *f = _funcproto(fr.obj);
      // One position runs over both lists. With 3 literals and 2 functions, positions 0 to 2 are
      // literals and 3 to 4 are functions 0 and 1.
      if (fr.pos < f->_nliterals)
      {
        child = f->_literals[fr.pos++];
        return true;
      }
      if (fr.pos < SQInteger(f->_nliterals) + f->_nfunctions)
      {
        child = f->_functions[fr.pos++ - f->_nliterals];
        return true;
      }
      return false;
    }
    default:
      return NextMember(fr, child);
    }
  }

  // Undoes Enter for the top frame; the caller pops the frame itself afterwards, as fr is still
  // read here.
  void Finish(Frame &fr)
  {
    h.path.pop_back();
    on_path.erase(_refcounted(fr.obj));
    if (sq_type(fr.obj) == OT_FUNCPROTO) Record(K_FUNCPROTO, _funcproto(fr.obj)->BlockSize() + extra(!fr.top));
  }

  ObjectSizeHistogram &h;
  size_t limit;
  std::vector<Frame> frames;
  std::unordered_set<const void *> on_path; // the members of path, for a constant-time recursion check
};

void measure(HSQUIRRELVM vm, ObjectSizeHistogram &hist, size_t limit)
{
  // Slot 0 of a native call is its "this", so slot 1 holds the first real argument.
  const SQObjectPtr &arg = vm->GetAt(vm->_stackbase + 1);
  Walk(hist, limit).Run(arg);
}

// Orders by key, not by item count. Map keys are unique, so the order of the report lines is
// fixed.
std::vector<std::pair<uint64_t, uint64_t>> largest_first(const std::unordered_map<uint64_t, uint64_t> &m)
{
  std::vector<std::pair<uint64_t, uint64_t>> v(m.begin(), m.end());
  std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
  return v;
}

// Appends at most 255 characters per call. The attribute lets the compiler check the arguments
// against the format.
void appendf(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &s, const char *fmt, ...)
{
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  s += buf;
}

SQObjectPtr int_table(HSQUIRRELVM vm, const std::unordered_map<uint64_t, uint64_t> &m)
{
  SQObjectPtr t(SQTable::Create(vm->_sharedstate, 0));
  for (const auto &e : m) _table(t)->NewSlot(SQObjectPtr(SQInteger(e.first)), SQObjectPtr(SQInteger(e.second)));
  return t;
}

// The map's keys are addresses of kind names; they become script strings here.
SQObjectPtr name_table(HSQUIRRELVM vm, const std::unordered_map<const char *, size_t> &m)
{
  SQObjectPtr t(SQTable::Create(vm->_sharedstate, 0));
  for (const auto &e : m)
    _table(t)->NewSlot(SQObjectPtr(SQString::Create(vm->_sharedstate, e.first)), SQObjectPtr(SQInteger(e.second)));
  return t;
}

void set(HSQUIRRELVM vm, SQObjectPtr &t, const char *key, const SQObjectPtr &val)
{
  _table(t)->NewSlot(SQObjectPtr(SQString::Create(vm->_sharedstate, key)), val);
}

// Makes room before pushing. The result 1 tells the VM that the native function returns one value.
SQInteger push(HSQUIRRELVM vm, SQObjectPtr &&o)
{
  if (!vm->ReserveForPush()) return SQ_ERROR;
  vm->Push(std::move(o));
  return 1;
}
} // namespace

// The table leaves out the used nodes histogram, the string totals and the recursion flag, which
// only the text report shows.
SQInteger get_tarsel_object_size(HSQUIRRELVM vm)
{
  ObjectSizeHistogram h;
  measure(vm, h, 0);
  SQObjectPtr t(SQTable::Create(vm->_sharedstate, 0));
  set(vm, t, "size", SQObjectPtr(SQInteger(h.total_size)));
  set(vm, t, "size_histogram", int_table(vm, h.size_histogram));
  set(vm, t, "table_nodes_histogram", int_table(vm, h.table_nodes_histogram));
  set(vm, t, "string_lengths_histogram", int_table(vm, h.string_lengths_histogram));
  set(vm, t, "array_lengths_histogram", int_table(vm, h.array_lengths_histogram));
  set(vm, t, "type_count_histogram", name_table(vm, h.type_count_histogram));
  set(vm, t, "type_size_histogram", name_table(vm, h.type_size_histogram));
  return push(vm, std::move(t));
}

SQInteger get_tarsel_object_size_as_string(HSQUIRRELVM vm)
{
  ObjectSizeHistogram h;
  measure(vm, h, 0);
  std::string s;
  if (h.recursion_detected) s += "WARNING: Recursion detected\n";
  appendf(s, "Size = %zu\n", h.total_size);
  s += "Size histogram:\n";
  for (const auto &e : largest_first(h.size_histogram))
  {
    appendf(s, "  %zu bytes = %zu items", size_t(e.first), size_t(e.second));
    // Several kinds can share a size. A nested array with room for 4 values and a nested native
    // closure both take 136 bytes, which gives "136 bytes = 2 items (array, nativeclosure)".
    auto types = h.size_types.find(e.first);
    if (types != h.size_types.end() && types->second)
    {
      s += " (";
      for (size_t bit = 0; bit < sizeof(bit_names) / sizeof(bit_names[0]); bit++)
        if (types->second & (uint64_t(1) << bit)) appendf(s, "%s, ", bit_names[bit]);
      // Cuts the ", " after the last name. There is at least one name, because the mask is nonzero
      // and each kind's bit has an entry in bit_names.
      s.resize(s.size() - 2);
      s += ")";
    }
    s += "\n";
  }
  s += "\nType count histogram:\n";
  // The two lists by kind come in the hash map's order, unlike the sorted lists by number.
  for (const auto &e : h.type_count_histogram) appendf(s, "  %s = %zu items\n", e.first, e.second);
  s += "\nType size histogram:\n";
  for (const auto &e : h.type_size_histogram) appendf(s, "  %s = %zu bytes\n", e.first, e.second);
  s += "\nTable allocated nodes histogram:\n";
  for (const auto &e : largest_first(h.table_nodes_histogram))
    appendf(s, "  %zu nodes = %zu items\n", size_t(e.first), size_t(e.second));
  s += "\nTable used nodes histogram:\n";
  for (const auto &e : largest_first(h.table_used_nodes_histogram))
    appendf(s, "  %zu nodes = %zu items\n", size_t(e.first), size_t(e.second));
  s += "\nString lengths histogram:\n";
  for (const auto &e : largest_first(h.string_lengths_histogram))
    appendf(s, "  %zu chars = %zu items\n", size_t(e.first), size_t(e.second));
  s += "\nArray lengths histogram:\n";
  for (const auto &e : largest_first(h.array_lengths_histogram))
    appendf(s, "  %zu len = %zu items\n", size_t(e.first), size_t(e.second));
  appendf(s, "\nTotal strings = %zu\n", h.total_strings);
  appendf(s, "Unique strings = %zu\n", h.unique_strings);
  return push(vm, SQObjectPtr(SQString::Create(vm->_sharedstate, s.data(), SQInteger(s.size()))));
}

SQInteger is_tarsel_object_larger_than(HSQUIRRELVM vm)
{
  SQInteger limit = 0;
  // Index 3 is the second script argument, after "this" and the value. If it is not a number or
  // bool, limit keeps its 0 and is rejected just below.
  sq_getinteger(vm, 3, &limit);
  if (limit <= 0)
  {
    char msg[64];
    snprintf(msg, sizeof(msg), "size limit must be positive, got %lld", (long long)limit);
    return sq_throwerror(vm, msg);
  }
  ObjectSizeHistogram h;
  measure(vm, h, size_t(limit));
  return push(vm, SQObjectPtr(h.total_size > size_t(limit)));
}

void reset_statistics_for_current_vm(HSQUIRRELVM)
{
  logerr("compile exe with SqVarTrace=yes to call sqmemtrace::reset_statistics_for_current_vm");
}

void reset_all()
{
  logerr("compile exe with SqVarTrace=yes to call sqmemtrace::reset_all");
}

void dump_statistics_for_current_vm(HSQUIRRELVM, int)
{
  logerr("compile exe with SqVarTrace=yes to call sqmemtrace::dump_statistics_for_current_vm");
}

void dump_all(const char *, int)
{
  logerr("compile exe with SqVarTrace=yes to call sqmemtrace::dump_all");
}
} // namespace sqmemtrace
