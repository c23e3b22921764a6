// The script module "DataBlock": the class over the engine's BLK tree, its access protocol and instance lifetime.
#include <bindTarselEx/sqratDataBlock.h>

#include <debug/kor_log.h>
#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <ioSys/kor_memIo.h>
#include <math/kor_mathBase.h>
#include <memory/kor_framemem.h>
#include <osApiWrappers/kor_direct.h>
#include <sqmodules.h>
#include <sqrat.h>
#include <sqstdaux.h>

#include <set>
#include <string.h>
#include <vector>

namespace
{
using Sqrat::ClassType;

// Logs one formatted error line as a whole text.
template <typename... A> void log_error(const char *format, const A &...args)
{
  String text;
  text.printf(0, format, args...);
  logerr("%s", text.str());
}
using Sqrat::InstancePtrAndMap;

// A tree that script instances own: the root block, alive while any instance standing for one of its blocks lives.
struct BlockTree
{
  explicit BlockTree(IMemAlloc *allocator) : root(allocator) {}
  explicit BlockTree(const DataBlock &src) : root(src) {}
  static void *operator new(size_t size) { return memalloc(size); }
  static void operator delete(void *p) { memfree_anywhere(p); }

  DataBlock root;
  int refs = 0;
};

// The user pointer of every instance this module makes: the block, and the owned tree it lies in (none for a
// block that native code owns).
struct BlockRecord : InstancePtrAndMap
{
  BlockRecord(DataBlock *blk, std::shared_ptr<Sqrat::InstancesMap> map, BlockTree *t)
      : InstancePtrAndMap(blk, std::move(map)), tree(t)
  {
    if (tree) tree->refs++;
  }
  ~BlockRecord()
  {
    if (tree && --tree->refs == 0) delete tree;
  }
  static void *operator new(size_t size) { return memalloc(size); }
  static void operator delete(void *p) { memfree_anywhere(p); }

  BlockTree *tree;
};

// Release hook of every instance of this module: leaves the map and drops the instance's share of its tree.
SQInteger release_block_record(SQUserPointer up, SQInteger)
{
  BlockRecord *rec = static_cast<BlockRecord *>(up);
  if (!rec) return 0;
  if (rec->ptr) rec->instances->erase(rec->ptr);
  delete rec;
  return 0;
}

// The owned tree behind the instance at idx, or none (a block of native code, or no instance of this module).
BlockTree *tree_of(HSQUIRRELVM vm, SQInteger idx)
{
  SQUserPointer up = nullptr;
  if (sq_gettype(vm, idx) != OT_INSTANCE || SQ_FAILED(sq_getinstanceup(vm, idx, &up, nullptr)) || !up ||
      sq_getreleasehook(vm, idx) != &release_block_record)
    return nullptr;
  return static_cast<BlockRecord *>(up)->tree;
}

// Makes the instance at idx the owner of a new tree.
void set_owned(HSQUIRRELVM vm, SQInteger idx, BlockTree *tree)
{
  Sqrat::ClassData<DataBlock> *cd = ClassType<DataBlock>::getClassData(vm);
  if (idx < 0) idx = sq_gettop(vm) + idx + 1;
  // A constructor called again on a constructed instance: release what the first call set.
  SQUserPointer old = nullptr;
  if (SQ_SUCCEEDED(sq_getinstanceup(vm, idx, &old, nullptr)) && old)
    if (SQRELEASEHOOK hook = sq_getreleasehook(vm, idx)) hook(old, 0);
  sq_setinstanceup(vm, idx, new BlockRecord(&tree->root, cd->instances, tree));
  sq_setreleasehook(vm, idx, &release_block_record);
  KOR_ASSERT(SQ_SUCCEEDED(sq_getstackobj(vm, idx, &((*cd->instances)[&tree->root]))));
}

// Pushes the instance standing for blk: the existing one, or a new one that keeps tree alive. Null for no block.
void push_block_ref(HSQUIRRELVM vm, DataBlock *blk, BlockTree *tree)
{
  if (!blk)
  {
    sq_pushnull(vm);
    return;
  }
  Sqrat::ClassData<DataBlock> *cd = ClassType<DataBlock>::findClassData(vm);
  if (!cd)
  {
    KOR_ASSERT(!"Class/typename was not bound");
    sq_pushnull(vm);
    return;
  }
  auto it = cd->instances->find(blk);
  if (it != cd->instances->end())
  {
    sq_pushobj(vm, it->second);
    return;
  }
  sq_pushobj(vm, cd->classObj);
  if (SQ_FAILED(sq_createinstance(vm, -1)))
  {
    sq_poptop(vm);
    KOR_ASSERT(!"Failed to create class instance");
    sq_pushnull(vm);
    return;
  }
  sq_remove(vm, -2);
  sq_setinstanceup(vm, -1, new BlockRecord(blk, cd->instances, tree));
  sq_setreleasehook(vm, -1, &release_block_record);
  KOR_ASSERT(SQ_SUCCEEDED(sq_getstackobj(vm, -1, &((*cd->instances)[blk]))));
}

// Pushes a new instance owning a new empty tree.
void push_new_owned(HSQUIRRELVM vm)
{
  Sqrat::ClassData<DataBlock> *cd = ClassType<DataBlock>::getClassData(vm);
  sq_pushobj(vm, cd->classObj);
  if (SQ_FAILED(sq_createinstance(vm, -1)))
  {
    sq_poptop(vm);
    KOR_ASSERT(!"Failed to create class instance");
    sq_pushnull(vm);
    return;
  }
  sq_remove(vm, -2);
  set_owned(vm, -1, new BlockTree(tmpmem));
}

// Detaches the instances standing for the blocks below blk (and for blk itself with self): the operation that
// follows destroys those blocks.
void detach_below(HSQUIRRELVM vm, const DataBlock *blk, bool self)
{
  Sqrat::ClassData<DataBlock> *cd = blk ? ClassType<DataBlock>::findClassData(vm) : nullptr;
  if (!cd || cd->instances->empty()) return;
  Sqrat::InstancesMap &map = *cd->instances;
  // The common case: no instance but the block's own.
  if (map.size() == 1 && map.begin()->first == blk && !self) return;
  std::vector<const DataBlock *> pending;
  if (self)
    pending.push_back(blk);
  else
    for (uint32_t i = 0; i < blk->blockCount(); i++) pending.push_back(blk->getBlock(i));
  while (!pending.empty() && !map.empty())
  {
    const DataBlock *b = pending.back();
    pending.pop_back();
    if (map.count(b)) ClassType<DataBlock>::DetachNativeInstance(vm, const_cast<DataBlock *>(b));
    for (uint32_t i = 0; i < b->blockCount(); i++) pending.push_back(b->getBlock(i));
  }
}

// The instance's allocator policy: New and Copy make owned trees.
struct BlockAllocator
{
  static SQInteger New(HSQUIRRELVM vm)
  {
    set_owned(vm, 1, new BlockTree(tmpmem));
    return 0;
  }
  static SQInteger Copy(HSQUIRRELVM vm, SQInteger idx, const void *source)
  {
    set_owned(vm, idx, new BlockTree(*static_cast<const DataBlock *>(source)));
    return 0;
  }
};

// A block result: pushed as the instance standing for blk, in the tree of the instance the call was made on
// (slot 1). With fresh, a missing block is pushed as a new empty block owned by its instance.
struct BlockRef
{
  DataBlock *blk;
  bool fresh = false;
};
} // namespace

template <> struct Sqrat::Var<BlockRef>
{
  static void push(HSQUIRRELVM vm, const BlockRef &r)
  {
    if (!r.blk && r.fresh)
      push_new_owned(vm);
    else
      push_block_ref(vm, r.blk, tree_of(vm, 1));
  }
};

namespace
{
// The thunks over functions Fn(vm, block, args...). A Method row counts the stack itself and takes any instance of
// "DataBlock" or a class extending it as this; a Function row checks this like its arguments, from slot 1.
enum class Row
{
  Method,
  Function
};

template <Row row, auto Fn> struct BlockThunk;
template <Row row, class R, class... A, R (*Fn)(HSQUIRRELVM, DataBlock &, A...)> struct BlockThunk<row, Fn>
{
  static constexpr SQInteger nparams = 1 + SQInteger(sizeof...(A));

  template <size_t... I> static SQInteger call(HSQUIRRELVM vm, std::index_sequence<I...>)
  {
    DataBlock *self = nullptr;
    if constexpr (row == Row::Method)
    {
      if (Sqrat::detail::frame_top(vm) != nparams) return sq_throwerror(vm, "wrong number of parameters");
      if (!Sqrat::vargs::check_var_types<A...>(vm, 2)) return SQ_ERROR;
    }
    else if (!Sqrat::vargs::check_var_types<DataBlock &, A...>(vm, 1))
      return SQ_ERROR;
    self = ClassType<DataBlock>::GetInstance(vm, 1, true);
    if (!self) return sq_throwerror(vm, Sqrat::FormatTypeError(vm, 1, "DataBlock").c_str());
    auto vars = Sqrat::vargs::make_vars_i<A...>(vm, 2);
    if (!Sqrat::vargs::check_refs<A...>(vm, 2, vars)) return SQ_ERROR;
    if constexpr (std::is_void_v<R>)
    {
      Fn(vm, *self, Sqrat::detail::pass<A>(std::get<I>(vars))...);
      return 0;
    }
    else
    {
      Sqrat::PushVar(vm, Fn(vm, *self, Sqrat::detail::pass<A>(std::get<I>(vars))...));
      return 1;
    }
  }
  static SQInteger Func(HSQUIRRELVM vm) { return call(vm, std::index_sequence_for<A...>{}); }
};

// The "DataBlock" argument check of slot 1; false with the script error raised. An instance of the class itself
// (the common case) passes without the registry lookups.
bool check_self(HSQUIRRELVM vm)
{
  const HSQOBJECT &self = Sqrat::detail::slot_ref(vm, 1);
  if (self._type == OT_INSTANCE && self._unVal.pInstance->_class &&
      self._unVal.pInstance->_class->_typetag == ClassType<DataBlock>::live_record)
    return true;
  return Sqrat::vargs::check_var_types<DataBlock &>(vm, 1);
}

// The block of the instance at slot 1 after the "DataBlock" argument check; null with a script error raised.
DataBlock *self_block(HSQUIRRELVM vm)
{
  if (!check_self(vm)) return nullptr;
  DataBlock *blk = ClassType<DataBlock>::GetInstance(vm, 1, true);
  if (!blk) sq_throwerror(vm, Sqrat::FormatTypeError(vm, 1, "DataBlock").c_str());
  return blk;
}

// The block of a "DataBlock" value at idx, or null (for any other value too).
DataBlock *block_arg(HSQUIRRELVM vm, SQInteger idx)
{
  HSQOBJECT o = Sqrat::detail::slot_value(vm, idx);
  return ClassType<DataBlock>::IsClassInstance(o, false) ? ClassType<DataBlock>::GetInstance(vm, idx, true) : nullptr;
}

// Adds a child named name; at the child limit the last existing child, after the engine's diagnostic.
DataBlock *add_new_block(DataBlock &blk, const char *name)
{
  if (DataBlock *b = blk.addNewBlock(name)) return b;
  return blk.blockCount() ? blk.getBlock(blk.blockCount() - 1) : nullptr;
}

// dst takes a deep copy of src's content; instances below dst are detached. src may lie inside dst's tree, above
// or below dst: the copy is made from a snapshot.
void copy_block_into(HSQUIRRELVM vm, DataBlock &dst, const DataBlock &src)
{
  if (&dst == &src) return;
  DataBlock snapshot(src);
  detach_below(vm, &dst, false);
  dst.setFrom(&snapshot);
}

// Method rows over block operations.
BlockRef blk_get_block(HSQUIRRELVM, DataBlock &blk, unsigned i)
{
  return {blk.getBlock(i)};
}
BlockRef blk_add_block(HSQUIRRELVM, DataBlock &blk, const char *name)
{
  return {blk.addBlock(name)};
}
BlockRef blk_add_new_block(HSQUIRRELVM, DataBlock &blk, const char *name)
{
  return {add_new_block(blk, name)};
}
bool blk_remove_block(HSQUIRRELVM vm, DataBlock &blk, const char *name)
{
  int id = blk.getNameId(name);
  if (id >= 0)
    for (int i = blk.findBlock(id); i >= 0; i = blk.findBlock(id, i)) detach_below(vm, blk.getBlock(i), true);
  return blk.removeBlock(name);
}
bool blk_remove_block_by_id(HSQUIRRELVM vm, DataBlock &blk, unsigned i)
{
  if (i < blk.blockCount()) detach_below(vm, blk.getBlock(i), true);
  return blk.removeBlock(i);
}
void blk_clear_data(HSQUIRRELVM vm, DataBlock &blk)
{
  detach_below(vm, &blk, false);
  blk.clearData();
}
void blk_reset(HSQUIRRELVM vm, DataBlock &blk)
{
  // A named child block is left as it is, with the engine's text as a diagnostic (the engine would assert).
  if (!blk.topMost() && blk.getBlockName())
  {
    log_error("trying to reset child datablock: nameId=%d topMost=%d", blk.getNameId(blk.getBlockName()), 0);
    return;
  }
  detach_below(vm, &blk, false);
  blk.reset();
}
void blk_change_block_name(HSQUIRRELVM, DataBlock &blk, const char *name)
{
  // An empty name changes nothing, as a diagnostic (the engine would assert).
  if (!*name)
  {
    log_error("DataBlock::changeBlockName: empty name for block '%s'", blk.getBlockName() ? blk.getBlockName() : "");
    return;
  }
  blk.changeBlockName(name);
}

// Function rows (this checked as an argument).
int find_param(const DataBlock &blk, const char *name)
{
  int id = blk.getNameId(name);
  return id < 0 ? -1 : blk.findParam(id, -1);
}
bool param_exists(const DataBlock &blk, const char *name)
{
  return find_param(blk, name) >= 0;
}
bool block_exists(const DataBlock &blk, const char *name)
{
  int id = blk.getNameId(name);
  return id >= 0 && blk.getBlockByName(id, -1, false) != nullptr;
}
BlockRef get_block_by_name(DataBlock &blk, const char *name)
{
  int id = blk.getNameId(name);
  return {id < 0 ? nullptr : blk.getBlockByName(id, -1, true)};
}
// A missing block is a new empty block owned by its instance, never the process-wide empty block, which a script
// could otherwise change for every later lookup.
BlockRef get_block_by_name_ex(DataBlock &blk, const char *name)
{
  return {get_block_by_name(blk, name).blk, true};
}
void set_params_from(DataBlock &blk, const DataBlock &src)
{
  // From itself: clearing first would lose the parameters to copy.
  if (&blk == &src) return;
  blk.clearParams();
  src.addParamsTo(blk);
}
void set_from(HSQUIRRELVM vm, DataBlock &blk, const DataBlock &src)
{
  copy_block_into(vm, blk, src);
}
int set_int(DataBlock &blk, const char *name, int64_t v)
{
  return v == int64_t(int32_t(v)) ? blk.setInt(name, int(v)) : blk.setInt64(name, v);
}
int set_int64(DataBlock &blk, const char *name, int64_t v)
{
  return blk.setInt64(name, v);
}
int add_int(DataBlock &blk, const char *name, int64_t v)
{
  return v == int64_t(int32_t(v)) ? blk.addInt(name, int(v)) : blk.addInt64(name, v);
}
IPoint3 get_IPoint3(const DataBlock &blk, const char *name, const IPoint3 &def)
{
  return blk.getIPoint3(name, def);
}
int set_IPoint3(DataBlock &blk, const char *name, const IPoint3 &v)
{
  return blk.setIPoint3(name, v);
}
int add_IPoint3(DataBlock &blk, const char *name, const IPoint3 &v)
{
  return blk.addIPoint3(name, v);
}
IPoint4 get_IPoint4(const DataBlock &blk, const char *name, const IPoint4 &def)
{
  return blk.getIPoint4(name, def);
}
int set_IPoint4(DataBlock &blk, const char *name, const IPoint4 &v)
{
  return blk.setIPoint4(name, v);
}
int add_IPoint4(DataBlock &blk, const char *name, const IPoint4 &v)
{
  return blk.addIPoint4(name, v);
}

Color4 color_from_word(R3OZEZOD c)
{
  return {bindtarsel::color_byte_to_channel(c.r), bindtarsel::color_byte_to_channel(c.g),
          bindtarsel::color_byte_to_channel(c.b), bindtarsel::color_byte_to_channel(c.a)};
}
R3OZEZOD word_from_color(const Color4 &c)
{
  using bindtarsel::color_channel_to_byte;
  return R3OZEZOD(color_channel_to_byte(c.r), color_channel_to_byte(c.g), color_channel_to_byte(c.b),
                  color_channel_to_byte(c.a));
}

// Pushes the value of the parameter at i: one value for every type code, null for none.
void push_param_to_sq(HSQUIRRELVM vm, const DataBlock &blk, uint32_t i)
{
  switch (blk.getParamType(i))
  {
  case DataBlock::TYPE_STRING:
    sq_pushstring(vm, blk.getStr(int(i)), -1);
    return;
  case DataBlock::TYPE_INT:
    sq_pushinteger(vm, blk.getInt(int(i)));
    return;
  case DataBlock::TYPE_REAL:
    sq_pushfloat(vm, blk.getReal(int(i)));
    return;
  case DataBlock::TYPE_POINT2:
    ClassType<Point2>::PushInstanceCopy(vm, blk.getPoint2(int(i)));
    return;
  case DataBlock::TYPE_POINT3:
    ClassType<Point3>::PushInstanceCopy(vm, blk.getPoint3(int(i)));
    return;
  case DataBlock::TYPE_POINT4:
    ClassType<Point4>::PushInstanceCopy(vm, blk.getPoint4(int(i)));
    return;
  case DataBlock::TYPE_IPOINT2:
    ClassType<IPoint2>::PushInstanceCopy(vm, blk.getIPoint2(int(i)));
    return;
  case DataBlock::TYPE_IPOINT3:
    ClassType<IPoint3>::PushInstanceCopy(vm, blk.getIPoint3(int(i)));
    return;
  case DataBlock::TYPE_BOOL:
    sq_pushbool(vm, blk.getBool(int(i)));
    return;
  case DataBlock::TYPE_R3OZEZOD:
    ClassType<Color4>::PushInstanceCopy(vm, color_from_word(blk.getR3ozezod(int(i))));
    return;
  case DataBlock::TYPE_MATRIX:
    ClassType<TMatrix>::PushInstanceCopy(vm, blk.getTm(int(i)));
    return;
  case DataBlock::TYPE_INT64:
    sq_pushinteger(vm, blk.getInt64(int(i)));
    return;
  case DataBlock::TYPE_IPOINT4:
    ClassType<IPoint4>::PushInstanceCopy(vm, blk.getIPoint4(int(i)));
    return;
  default:
    sq_pushnull(vm);
    return;
  }
}

const char *type_annotation(int type)
{
  static const char *const tags[] = {"t", "i", "r", "p2", "p3", "p4", "ip2", "ip3", "b", "c", "m", "i64", "ip4"};
  return type >= DataBlock::TYPE_STRING && type <= DataBlock::TYPE_IPOINT4 ? tags[type - 1] : nullptr;
}

// setParamFrom: the value of src's parameter at index, set in dst under name by the set operation of its type.
void set_param_from(DataBlock &dst, const char *name, const DataBlock &src, int index)
{
  int i = index;
  switch (src.getParamType(uint32_t(index)))
  {
  case DataBlock::TYPE_STRING:
  {
    // src may be dst: the text is copied before the set can move it.
    String text(src.getStr(i));
    dst.setStr(name, text.str());
    return;
  }
  case DataBlock::TYPE_INT:
    dst.setInt(name, src.getInt(i));
    return;
  case DataBlock::TYPE_REAL:
    dst.setReal(name, src.getReal(i));
    return;
  case DataBlock::TYPE_POINT2:
    dst.setPoint2(name, src.getPoint2(i));
    return;
  case DataBlock::TYPE_POINT3:
    dst.setPoint3(name, src.getPoint3(i));
    return;
  case DataBlock::TYPE_POINT4:
    dst.setPoint4(name, src.getPoint4(i));
    return;
  case DataBlock::TYPE_IPOINT2:
    dst.setIPoint2(name, src.getIPoint2(i));
    return;
  case DataBlock::TYPE_IPOINT3:
    dst.setIPoint3(name, src.getIPoint3(i));
    return;
  case DataBlock::TYPE_BOOL:
    dst.setBool(name, src.getBool(i));
    return;
  case DataBlock::TYPE_R3OZEZOD:
    dst.setR3ozezod(name, src.getR3ozezod(i));
    return;
  case DataBlock::TYPE_MATRIX:
    dst.setTm(name, src.getTm(i));
    return;
  case DataBlock::TYPE_INT64:
    dst.setInt64(name, src.getInt64(i));
    return;
  case DataBlock::TYPE_IPOINT4:
    dst.setIPoint4(name, src.getIPoint4(i));
    return;
  default:
    Sqrat::report_diagnostic("setParam: check failed: 0");
    return;
  }
}

// _get(key): the first sub-block of that name, else the first parameter's value, else a thrown null.
SQInteger blk_get(HSQUIRRELVM vm)
{
  if (!check_self(vm)) return SQ_ERROR;
  DataBlock *blk = ClassType<DataBlock>::GetInstance(vm, 1, true);
  const SQChar *key = nullptr;
  int id = -1;
  if (blk && sq_gettype(vm, 2) == OT_STRING && SQ_SUCCEEDED(sq_getstring(vm, 2, &key))) id = blk->getNameId(key);
  if (id >= 0)
  {
    int b = blk->findBlock(id);
    if (b >= 0)
    {
      push_block_ref(vm, blk->getBlock(uint32_t(b)), tree_of(vm, 1));
      return 1;
    }
    int p = blk->findParam(id);
    if (p >= 0)
    {
      push_param_to_sq(vm, *blk, uint32_t(p));
      return 1;
    }
  }
  sq_pushnull(vm);
  return sq_throwobject(vm);
}

// _set and _newslot: the value's type chooses the parameter (or sub-block) stored under the name; the engine's set
// operations with replace, its add operations otherwise.
SQInteger blk_store(HSQUIRRELVM vm, bool replace)
{
  DataBlock *blk = self_block(vm);
  if (!blk) return SQ_ERROR;
  const SQChar *name = nullptr;
  sq_getstring(vm, 2, &name);
  const HSQOBJECT &v = Sqrat::detail::slot_ref(vm, 3);
  switch (v._type)
  {
  case OT_NULL:
    blk->removeParam(name);
    return 0;
  case OT_BOOL:
    replace ? blk->setBool(name, sq_objtobool(&v)) : blk->addBool(name, sq_objtobool(&v));
    return 0;
  case OT_INTEGER:
    replace ? set_int(*blk, name, v._unVal.nInteger) : add_int(*blk, name, v._unVal.nInteger);
    return 0;
  case OT_FLOAT:
    replace ? blk->setReal(name, v._unVal.fFloat) : blk->addReal(name, v._unVal.fFloat);
    return 0;
  case OT_STRING:
    replace ? blk->setStr(name, sq_objtostring(&v)) : blk->addStr(name, sq_objtostring(&v));
    return 0;
  case OT_INSTANCE:
    break;
  default:
    log_error("Invalid type %X passed as value of '%s'", unsigned(v._type), name);
    return 0;
  }

  // The value's native object; a value without one is refused with the type error.
#define BLK_STORE_VALUE(T, SET, ADD, CONVERT)                                                                          \
  if (ClassType<T>::IsObjectOfClass(&v))                                                                               \
  {                                                                                                                    \
    const T *p = ClassType<T>::GetInstance(vm, 3, true);                                                               \
    if (!p) return sq_throwerror(vm, Sqrat::FormatTypeError(vm, 3, ClassType<T>::ClassName().c_str()).c_str());        \
    replace ? blk->SET(name, CONVERT(*p)) : blk->ADD(name, CONVERT(*p));                                               \
    return 0;                                                                                                          \
  }
#define BLK_AS_IS(x) (x)
  if (ClassType<DataBlock>::IsObjectOfClass(&v))
  {
    const DataBlock *src = ClassType<DataBlock>::GetInstance(vm, 3, true);
    if (!src) return sq_throwerror(vm, Sqrat::FormatTypeError(vm, 3, "DataBlock").c_str());
    DataBlock *target = replace ? blk->addBlock(name) : add_new_block(*blk, name);
    if (target) copy_block_into(vm, *target, *src);
    return 0;
  }
  BLK_STORE_VALUE(IPoint2, setIPoint2, addIPoint2, BLK_AS_IS)
  BLK_STORE_VALUE(IPoint3, setIPoint3, addIPoint3, BLK_AS_IS)
  BLK_STORE_VALUE(Point2, setPoint2, addPoint2, BLK_AS_IS)
  BLK_STORE_VALUE(Point3, setPoint3, addPoint3, BLK_AS_IS)
  BLK_STORE_VALUE(Point4, setPoint4, addPoint4, BLK_AS_IS)
  BLK_STORE_VALUE(TMatrix, setTm, addTm, BLK_AS_IS)
  BLK_STORE_VALUE(Color4, setR3ozezod, addR3ozezod, word_from_color)
#undef BLK_AS_IS
#undef BLK_STORE_VALUE
  log_error("Invalid instance type passed as value of '%s'", name);
  return 0;
}
SQInteger blk_set(HSQUIRRELVM vm)
{
  return blk_store(vm, true);
}
SQInteger blk_newslot(HSQUIRRELVM vm)
{
  return blk_store(vm, false);
}

// Whether nameId is new to seen; enters it.
bool check_name_for_bad_nexti(int nameId, std::set<int> &seen)
{
  return seen.insert(nameId).second;
}

SQInteger raise_non_unique(HSQUIRRELVM vm, const DataBlock &blk, int nameId)
{
  const char *name = blk.getName(nameId);
  return sqstd_throwerrorf(vm, "Can't use foreach with datablock, it contains non-unique name '%s'", name ? name : "");
}

// Pushes the name of the child at b (or, past the children, of the parameter at p), or null past both.
void push_entry_name(HSQUIRRELVM vm, const DataBlock &blk, uint32_t b, uint32_t p)
{
  const char *name = b < blk.blockCount() ? blk.getBlock(b)->getBlockName() : blk.getParamName(p);
  if (name)
    sq_pushstring(vm, name, -1);
  else
    sq_pushnull(vm);
}

// _nexti(previous): the sub-blocks' names in order, then the parameters'; each name must be unique in the block.
SQInteger blk_nexti(HSQUIRRELVM vm)
{
  DataBlock *blk = self_block(vm);
  if (!blk) return SQ_ERROR;
  SQObjectType keyType = sq_gettop(vm) >= 2 ? sq_gettype(vm, 2) : OT_NULL;
  uint32_t nb = blk->blockCount(), np = blk->paramCount();
  if (keyType == OT_NULL)
  {
    std::set<int> seen;
    for (uint32_t i = 0; i < nb; i++)
    {
      const DataBlock *child = blk->getBlock(i);
      int id = child->getNameId(child->getBlockName());
      if (!check_name_for_bad_nexti(id, seen)) return raise_non_unique(vm, *blk, id);
    }
    for (uint32_t i = 0; i < np; i++)
      if (!check_name_for_bad_nexti(blk->getParamNameId(i), seen))
        return raise_non_unique(vm, *blk, blk->getParamNameId(i));
    push_entry_name(vm, *blk, 0, 0);
    return 1;
  }
  if (keyType != OT_STRING)
  {
    Sqrat::report_diagnostic(Sqrat::FormatTypeError(vm, 2, "string").c_str());
    sq_pushnull(vm);
    return 1;
  }
  const SQChar *key = nullptr;
  sq_getstring(vm, 2, &key);
  int id = blk->getNameId(key);
  if (id < 0)
  {
    sq_pushnull(vm);
    return 1;
  }
  // One scan: the first child and parameter of that name, and whether the name is still unique (names added during
  // the loop could otherwise make it revisit entries).
  int firstBlock = -1, firstParam = -1, count = 0;
  for (uint32_t i = 0; i < nb; i++)
    if (blk->getBlock(i)->getNameId(blk->getBlock(i)->getBlockName()) == id && count++ == 0) firstBlock = int(i);
  for (uint32_t i = 0; i < np; i++)
    if (blk->getParamNameId(i) == id && count++ == 0) firstParam = int(i);
  if (count > 1) return raise_non_unique(vm, *blk, id);
  if (firstBlock >= 0)
    push_entry_name(vm, *blk, uint32_t(firstBlock) + 1, 0);
  else if (firstParam >= 0)
    push_entry_name(vm, *blk, nb, uint32_t(firstParam) + 1);
  else
    sq_pushnull(vm);
  return 1;
}

// _modulo(name): the values of every parameter of that name, or else references to every sub-block of that name.
SQInteger blk_modulo(HSQUIRRELVM vm)
{
  DataBlock *blk = self_block(vm);
  if (!blk) return SQ_ERROR;
  const SQChar *name = nullptr;
  sq_getstring(vm, 2, &name);
  int id = blk->getNameId(name);
  sq_newarray(vm, 0);
  if (id < 0) return 1;
  BlockTree *tree = tree_of(vm, 1);
  if (blk->findParam(id) >= 0)
    for (int i = blk->findParam(id); i >= 0; i = blk->findParam(id, i))
    {
      push_param_to_sq(vm, *blk, uint32_t(i));
      sq_arrayappend(vm, -2);
    }
  else
    for (int i = blk->findBlock(id); i >= 0; i = blk->findBlock(id, i))
    {
      push_block_ref(vm, blk->getBlock(uint32_t(i)), tree);
      sq_arrayappend(vm, -2);
    }
  return 1;
}

SQInteger blk_len(HSQUIRRELVM vm)
{
  DataBlock *blk = self_block(vm);
  if (!blk) return SQ_ERROR;
  sq_pushinteger(vm, SQInteger(blk->paramCount()) + SQInteger(blk->blockCount()));
  return 1;
}

// The parameter index argument at slot 2, or -1 (no parameter) when out of range.
int64_t param_index(HSQUIRRELVM vm, const DataBlock &blk)
{
  SQInteger i = 0;
  sq_getinteger(vm, 2, &i);
  return i >= 0 && i < SQInteger(blk.paramCount()) ? i : -1;
}

SQInteger blk_get_param_value(HSQUIRRELVM vm)
{
  DataBlock *blk = self_block(vm);
  if (!blk) return SQ_ERROR;
  int64_t i = param_index(vm, *blk);
  if (i < 0)
    sq_pushnull(vm);
  else
    push_param_to_sq(vm, *blk, uint32_t(i));
  return 1;
}

SQInteger blk_get_param_type_annotation(HSQUIRRELVM vm)
{
  DataBlock *blk = self_block(vm);
  if (!blk) return SQ_ERROR;
  int64_t i = param_index(vm, *blk);
  const char *tag = i < 0 ? nullptr : type_annotation(blk->getParamType(uint32_t(i)));
  if (tag)
    sq_pushstring(vm, tag, -1);
  else
    sq_pushnull(vm);
  return 1;
}

// getInt(name [, default]): the int64 read, with the default for a missing parameter or one of another type.
SQInteger blk_get_int(HSQUIRRELVM vm)
{
  DataBlock *blk = self_block(vm);
  if (!blk) return SQ_ERROR;
  const SQChar *name = nullptr;
  sq_getstring(vm, 2, &name);
  if (sq_gettop(vm) == 2)
    sq_pushinteger(vm, blk->getInt64(name));
  else
    sq_pushinteger(vm, blk->getInt64(name, Sqrat::Var<int64_t>(vm, 3).value));
  return 1;
}

SQInteger blk_get_version(HSQUIRRELVM vm)
{
  sq_pushinteger(vm, 2);
  return 1;
}

// Collects the BLK messages of one load as lines "[E] text" or "[F] text".
class BlkErrReporter final : public DataBlock::IErrorReporterPipe
{
public:
  void reportError(const char *text, bool serious) override { out.aprintf(0, "[%c] %s\n", serious ? 'F' : 'E', text); }

  String out;
};

SQInteger blk_load_impl(HSQUIRRELVM vm, bool tryLoad)
{
  DataBlock *blk = self_block(vm);
  if (!blk) return SQ_ERROR;
  const SQChar *name = nullptr;
  sq_getstring(vm, 2, &name);
  // tryLoad loads the first of the candidate names that exists (the loader alone would not find "%s.bin" and
  // "%s.blk.bin"); messages keep the name as given.
  String candidate(name);
  if (tryLoad)
  {
    static const char *const forms[] = {"%s", "%s.blk", "%s.bin", "%s.blk.bin"};
    bool found = false;
    for (const char *form : forms)
    {
      candidate.printf(0, form, name);
      if ((found = kd_file_exist(candidate.str())) == true) break;
    }
    if (!found)
    {
      dblk::set_flag(*blk, dblk::READ_TOLERANT);
      sq_pushbool(vm, false);
      return 1;
    }
  }
  const char *path = candidate.str();
  if (sq_gettop(vm) == 3 && Sqrat::Var<int>(vm, 3).value != 0)
  {
    detach_below(vm, blk, false);
    sq_pushbool(vm, dblk::load(*blk, path, dblk::READ_TOLERANT));
    return 1;
  }
  BlkErrReporter reporter;
  bool ok;
  {
    DataBlock::InstallReporterRAII installed(&reporter);
    detach_below(vm, blk, false);
    ok = dblk::load(*blk, path, dblk::READ_TOLERANT);
  }
  if (!ok)
  {
    bool any = !reporter.out.empty();
    return sqstd_throwerrorf(vm, "Failed to load '%s'%s%s", name, any ? ":\n" : "", any ? reporter.out.str() : "");
  }
  sq_pushbool(vm, true);
  return 1;
}
SQInteger blk_load(HSQUIRRELVM vm)
{
  return blk_load_impl(vm, false);
}
SQInteger blk_try_load(HSQUIRRELVM vm)
{
  return blk_load_impl(vm, true);
}

// loadFromText(text, length): parses the first length bytes; a length outside the text is a script error (the
// parser would read past the string).
SQInteger blk_load_from_text(HSQUIRRELVM vm)
{
  DataBlock *blk = self_block(vm);
  if (!blk) return SQ_ERROR;
  const SQChar *text = nullptr;
  SQInteger size = 0, length = 0;
  sq_getstringandsize(vm, 2, &text, &size);
  sq_getinteger(vm, 3, &length);
  if (length < 0 || length > size)
    return sqstd_throwerrorf(vm, "loadFromText: length %d is outside the text of %d bytes", int(length), int(size));
  BlkErrReporter reporter;
  bool ok;
  {
    DataBlock::InstallReporterRAII installed(&reporter);
    detach_below(vm, blk, false);
    ok = blk->loadText(text, int(length), nullptr, nullptr);
  }
  if (!reporter.out.empty()) return sqstd_throwerrorf(vm, "Failed to load BLK\n%s", reporter.out.str());
  sq_pushbool(vm, ok);
  return 1;
}

template <bool (*Save)(const DataBlock &, const char *)> SQInteger blk_save(HSQUIRRELVM vm)
{
  DataBlock *blk = self_block(vm);
  if (!blk) return SQ_ERROR;
  const SQChar *name = nullptr;
  sq_getstring(vm, 2, &name);
  sq_pushbool(vm, Save(*blk, name));
  return 1;
}

SQInteger blk_fs_NA(HSQUIRRELVM vm)
{
  return sq_throwerror(vm, "file operations not allowed");
}

// A number argument as a 32-bit integer (a float truncated).
int number_arg(const HSQOBJECT &o)
{
  return o._type == OT_FLOAT ? Sqrat::detail::float_to_int32(o._unVal.fFloat) : int(o._unVal.nInteger);
}

// formatAsString([options table or indent], [depth], [lines]): the block as BLK text, limited.
SQInteger blk_formatAsString(HSQUIRRELVM vm)
{
  DataBlock *blk = self_block(vm);
  if (!blk) return SQ_ERROR;
  int indent = 0, depth = -1, lines = -1;
  SQInteger top = sq_gettop(vm);
  if (top >= 2)
  {
    const HSQOBJECT &arg = Sqrat::detail::slot_ref(vm, 2);
    if (Sqrat::detail::is_number(arg._type))
      indent = number_arg(arg);
    else if (arg._type == OT_TABLE)
    {
      const struct
      {
        const char *key;
        int *setting;
      } keys[] = {{"init_indent", &indent}, {"max_level_depth", &depth}, {"max_out_line_num", &lines}};
      for (const auto &k : keys)
      {
        sq_pushstring(vm, k.key, -1);
        if (SQ_FAILED(sq_rawget(vm, 2))) continue;
        if (Sqrat::detail::is_number(sq_gettype(vm, -1))) *k.setting = number_arg(Sqrat::detail::slot_ref(vm, -1));
        sq_poptop(vm);
      }
    }
  }
  if (top >= 3) depth = number_arg(Sqrat::detail::slot_ref(vm, 3));
  if (top >= 4) lines = number_arg(Sqrat::detail::slot_ref(vm, 4));
  DynamicMemGeneralSaveCB stream(framemem_ptr(), 0, 2048);
  dblk::print_to_text_stream_limited(*blk, stream, lines, depth, indent);
  sq_pushstring(vm, stream.data(), SQInteger(stream.size()));
  return 1;
}

// constructor() makes an empty block; constructor(other) a deep copy of other's block (which may be a child).
SQInteger datablock_ctor(HSQUIRRELVM vm)
{
  if (sq_gettop(vm) < 2)
  {
    set_owned(vm, 1, new BlockTree(tmpmem));
    return 0;
  }
  HSQOBJECT arg = Sqrat::detail::slot_value(vm, 2);
  if (!ClassType<DataBlock>::IsClassInstance(arg, false))
    return sq_throwerror(vm, "Copy constructor requires DataBlock as argument");
  const DataBlock *src = block_arg(vm, 2);
  if (!src) return sq_throwerror(vm, Sqrat::FormatTypeError(vm, 2, "DataBlock").c_str());
  set_owned(vm, 1, new BlockTree(*src));
  return 0;
}

template <bool *Flag> void set_parse_flag(bool v)
{
  *Flag = v;
}
template <bool *Flag> bool get_parse_flag()
{
  return *Flag;
}
} // namespace

namespace bindtarsel
{
uint8_t color_channel_to_byte(float c)
{
  float s = c + 1.0f;
  int32_t bits;
  memcpy(&bits, &s, sizeof(bits));
  if (bits > 0x3FFFFFFF) return 255;
  if (bits <= 0x3F800000) return 0;
  return uint8_t(bits >> 15);
}

float color_byte_to_channel(uint8_t b)
{
  return float(b) * (1.0f / 255.0f);
}

void push_datablock_ref(HSQUIRRELVM vm, DataBlock *blk)
{
  push_block_ref(vm, blk, nullptr);
}

void detach_datablock_instances(HSQUIRRELVM vm, const DataBlock *blk)
{
  detach_below(vm, blk, true);
}

void sqrat_bind_datablock(SqModules *module_mgr, bool allow_file_access)
{
  KOR_ASSERT(module_mgr);
  HSQUIRRELVM vm = module_mgr->sqvm;
  using Cls = Sqrat::Class<DataBlock, BlockAllocator>;
  Cls cls(vm, "DataBlock");
  using DB = DataBlock;

  cls.SquirrelCtor(&datablock_ctor, -1, "xx");
  cls.SquirrelFunc("formatAsString", &blk_formatAsString, -1, "x t|n n n");
  cls.SquirrelFunc("getBlock", &BlockThunk<Row::Method, &blk_get_block>::Func, 2);
  cls.SquirrelFunc("addBlock", &BlockThunk<Row::Method, &blk_add_block>::Func, 2);
  cls.SquirrelFunc("addNewBlock", &BlockThunk<Row::Method, &blk_add_new_block>::Func, 2);

  cls.Func("getStr", static_cast<const char *(DB::*)(const char *, const char *) const>(&DB::getStr));
  cls.Func("getBool", static_cast<bool (DB::*)(const char *, bool) const>(&DB::getBool));
  cls.Func("getReal", static_cast<float (DB::*)(const char *, float) const>(&DB::getReal));
  cls.Func("getPoint4", static_cast<Point4 (DB::*)(const char *, const Point4 &) const>(&DB::getPoint4));
  cls.Func("getPoint3", static_cast<Point3 (DB::*)(const char *, const Point3 &) const>(&DB::getPoint3));
  cls.Func("getPoint2", static_cast<Point2 (DB::*)(const char *, const Point2 &) const>(&DB::getPoint2));
  cls.Func("getTm", static_cast<TMatrix (DB::*)(const char *, const TMatrix &) const>(&DB::getTm));
  cls.Func("getR3ozezod", static_cast<R3OZEZOD (DB::*)(const char *, R3OZEZOD) const>(&DB::getR3ozezod));

  cls.Func("setStr", static_cast<int (DB::*)(const char *, const char *)>(&DB::setStr));
  cls.Func("setBool", static_cast<int (DB::*)(const char *, bool)>(&DB::setBool));
  cls.Func("setReal", static_cast<int (DB::*)(const char *, float)>(&DB::setReal));
  cls.Func("setPoint4", static_cast<int (DB::*)(const char *, const Point4 &)>(&DB::setPoint4));
  cls.Func("setPoint3", static_cast<int (DB::*)(const char *, const Point3 &)>(&DB::setPoint3));
  cls.Func("setPoint2", static_cast<int (DB::*)(const char *, const Point2 &)>(&DB::setPoint2));
  cls.Func("setTm", static_cast<int (DB::*)(const char *, const TMatrix &)>(&DB::setTm));
  cls.Func("setR3ozezod", static_cast<int (DB::*)(const char *, R3OZEZOD)>(&DB::setR3ozezod));

  cls.Func("addStr", &DB::addStr);
  cls.Func("addBool", &DB::addBool);
  cls.Func("addReal", &DB::addReal);
  cls.Func("addPoint3", &DB::addPoint3);
  cls.Func("addPoint4", &DB::addPoint4);
  cls.Func("addPoint2", &DB::addPoint2);
  cls.Func("addTm", &DB::addTm);
  cls.Func("addR3ozezod", &DB::addR3ozezod);

  cls.Func("removeParam", static_cast<bool (DB::*)(const char *)>(&DB::removeParam));
  cls.Func("removeParamById", static_cast<bool (DB::*)(uint32_t)>(&DB::removeParam));
  cls.SquirrelFunc("removeBlock", &BlockThunk<Row::Method, &blk_remove_block>::Func, 2);
  cls.SquirrelFunc("removeBlockById", &BlockThunk<Row::Method, &blk_remove_block_by_id>::Func, 2);

  cls.SquirrelFunc("__getVersion", &blk_get_version, 1, "x");
  cls.GlobalFunc("findParam", &find_param);
  cls.GlobalFunc("paramExists", &param_exists);
  cls.GlobalFunc("blockExists", &block_exists);
  cls.GlobalFunc("getBlockByName", &get_block_by_name);
  cls.GlobalFunc("getBlockByNameEx", &get_block_by_name_ex);
  cls.GlobalFunc("setParamFrom", &set_param_from);
  cls.GlobalFunc("setParamsFrom", &set_params_from);
  cls.SquirrelFunc("setFrom", &BlockThunk<Row::Function, &set_from>::Func, 2);
  cls.GlobalFunc("setInt", &set_int);
  cls.GlobalFunc("setInt64", &set_int64);
  cls.GlobalFunc("addInt", &add_int);
  cls.GlobalFunc("getIPoint3", &get_IPoint3);
  cls.GlobalFunc("setIPoint3", &set_IPoint3);
  cls.GlobalFunc("addIPoint3", &add_IPoint3);
  cls.GlobalFunc("getIPoint4", &get_IPoint4);
  cls.GlobalFunc("setIPoint4", &set_IPoint4);
  cls.GlobalFunc("addIPoint4", &add_IPoint4);

  cls.SquirrelFunc("clearData", &BlockThunk<Row::Method, &blk_clear_data>::Func, 1);
  cls.SquirrelFunc("reset", &BlockThunk<Row::Method, &blk_reset>::Func, 1);
  cls.Func("getBlockName", &DB::getBlockName);
  cls.SquirrelFunc("changeBlockName", &BlockThunk<Row::Method, &blk_change_block_name>::Func, 2);
  cls.Func("blockCount", &DB::blockCount);
  cls.Func("paramCount", &DB::paramCount);
  cls.Func("getParamName", &DB::getParamName);

  cls.SquirrelFunc("len", &blk_len, 1, "x");
  cls.SquirrelFunc("getParamTypeAnnotation", &blk_get_param_type_annotation, 2, "xi");
  cls.SquirrelFunc("getParamValue", &blk_get_param_value, 2, "xi");
  cls.SquirrelFunc("getInt", &blk_get_int, -2, "xs");
  cls.SquirrelFunc("_set", &blk_set, 3, "xs");
  cls.SquirrelFunc("_get", &blk_get, 2, "x");
  cls.SquirrelFunc("_modulo", &blk_modulo, 2, "xs");
  cls.SquirrelFunc("_newslot", &blk_newslot, 3, "xs");
  cls.SquirrelFunc("_nexti", &blk_nexti, 0);
  cls.SquirrelFunc("loadFromText", &blk_load_from_text, 3, "xsi");
  cls.StaticFunc("set_root", &DB::setRootIncludeResolver);

  cls.StaticFunc("setParseIncludesAsParams", &set_parse_flag<&DB::parseIncludesAsParams>);
  cls.StaticFunc("getParseIncludesAsParams", &get_parse_flag<&DB::parseIncludesAsParams>);
  cls.StaticFunc("setParseOverridesNotApply", &set_parse_flag<&DB::parseOverridesNotApply>);
  cls.StaticFunc("getParseOverridesNotApply", &get_parse_flag<&DB::parseOverridesNotApply>);
  cls.StaticFunc("setParseOverridesIgnored", &set_parse_flag<&DB::parseOverridesIgnored>);
  cls.StaticFunc("getParseOverridesIgnored", &get_parse_flag<&DB::parseOverridesIgnored>);
  cls.StaticFunc("setParseCommentsAsParams", &set_parse_flag<&DB::parseCommentsAsParams>);
  cls.StaticFunc("getParseCommentsAsParams", &get_parse_flag<&DB::parseCommentsAsParams>);

  cls.SquirrelFunc("load", allow_file_access ? &blk_load : &blk_fs_NA, 2, "xs");
  cls.SquirrelFunc("tryLoad", allow_file_access ? &blk_try_load : &blk_fs_NA, -2, "xs");
  cls.SquirrelFunc("saveToTextFile", allow_file_access ? &blk_save<&dblk::save_to_text_file> : &blk_fs_NA, 2, "xs");
  cls.SquirrelFunc("saveToTextFileCompact",
                   allow_file_access ? &blk_save<&dblk::save_to_text_file_compact> : &blk_fs_NA, 2, "xs");

  module_mgr->addNativeModule("DataBlock", cls.GetClassObject(), nullptr);
}
} // namespace bindtarsel
