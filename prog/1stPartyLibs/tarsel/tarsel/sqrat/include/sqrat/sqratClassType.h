// The class records of bound native classes and the conversions between their script instances and native objects.
#pragma once

#include <sqrat/sqratTypes.h>

#include <eastl/hash_map.h>
#include <eastl/hash_set.h>
#include <eastl/memory.h>
#include <memory/kor_memBase.h>
#include <sqstdaux.h>

#include <stdint.h>

namespace Sqrat
{
// Hashes an address, dropping its two low bits.
struct IntPtrHash
{
  size_t operator()(const void *p) const { return size_t(uintptr_t(p) >> 2); }
};

// A standard hash container kept at a load factor of at most 0.5.
template <class Container> struct HalfLoaded : Container
{
  HalfLoaded() { this->max_load_factor(0.5f); }
};

class AbstractStaticClassData;

// Native object -> its script instance in one VM; the map holds no reference on the instances.
using InstancesMap = HalfLoaded<eastl::hash_map<const void *, HSQOBJECT, IntPtrHash>>;

// The process-wide registries: the live class records, and each type id's record (weak).
struct _ClassType_helper
{
  static inline HalfLoaded<eastl::hash_set<const void *, IntPtrHash>> all_classes;
  static inline HalfLoaded<eastl::hash_map<const void *, std::weak_ptr<AbstractStaticClassData>, IntPtrHash>> data;
};

// The process-wide record of one bound native class; its address is the class's type tag in every VM.
class AbstractStaticClassData
{
public:
  AbstractStaticClassData() { _ClassType_helper::all_classes.insert(this); }
  virtual ~AbstractStaticClassData() { _ClassType_helper::all_classes.erase(this); }
  AbstractStaticClassData(const AbstractStaticClassData &) = delete;
  AbstractStaticClassData &operator=(const AbstractStaticClassData &) = delete;

  // ptr (a native object of this record's class) as the native class of classRecord, or null.
  virtual SQUserPointer Cast(SQUserPointer ptr, const AbstractStaticClassData *classRecord) = 0;

  // Whether a type tag is a live record; tags of other origins are never read as records.
  static bool isValidSqratClass(const void *p) { return _ClassType_helper::all_classes.count(p) != 0; }

  AbstractStaticClassData *baseClass = nullptr;
  eastl::string className;
  SQRESULT (*copyFunc)(HSQUIRRELVM vm, SQInteger idx, const void *source) = nullptr;
};

// The record of native class C whose bound native base is B (void for none).
template <class C, class B> class StaticClassData : public AbstractStaticClassData
{
public:
  ~StaticClassData() override
  {
    if (ClassType<C>::live_record == this) ClassType<C>::live_record = nullptr;
  }
  SQUserPointer Cast(SQUserPointer ptr, const AbstractStaticClassData *classRecord) override
  {
    if (classRecord == this) return ptr;
    if constexpr (std::is_void_v<B>)
      return nullptr;
    else
      return baseClass ? baseClass->Cast(static_cast<B *>(static_cast<C *>(ptr)), classRecord) : nullptr;
  }
};

// The per-VM record of class C, kept in a user data of the VM's class table.
template <class C> struct ClassData
{
  HSQOBJECT classObj{};
  HSQOBJECT getTable{};
  HSQOBJECT setTable{};
  std::shared_ptr<InstancesMap> instances;
  std::shared_ptr<AbstractStaticClassData> staticData;

  static inline char type_id_helper = 0;
  // C's type id: the address of a per-type static.
  static SQUserPointer type_id() { return &type_id_helper; }

  static void *operator new(size_t size) { return memalloc(size); }
  static void operator delete(void *p) { memfree_anywhere(p); }

  // Release hook of the user data: frees the record. The class and property tables go with the closing VM.
  static SQInteger cleanup_hook(SQUserPointer p, SQInteger)
  {
    delete *static_cast<ClassData **>(p);
    return 0;
  }
};

// The user pointer of every instance that carries a native object: the object (none when detached or never
// given) and the class's instances map, kept alive until the instance's release hook has run.
struct InstancePtrAndMap
{
  InstancePtrAndMap(void *p, std::shared_ptr<InstancesMap> m) : ptr(p), instances(std::move(m)) {}
  static void *operator new(size_t size) { return memalloc(size); }
  static void operator delete(void *p) { memfree_anywhere(p); }

  void *ptr;
  std::shared_ptr<InstancesMap> instances;
};

// The VM's class table, in the registry table under a per-process key.
struct ClassesRegistryTable
{
  static SQUserPointer slotKey()
  {
    static char slot_id_helper;
    return &slot_id_helper;
  }
  static HSQOBJECT key(SQUserPointer p)
  {
    HSQOBJECT k{};
    k._type = OT_USERPOINTER;
    k._unVal.pUserPointer = p;
    return k;
  }
  // The class table into table; false when the VM has none yet.
  static bool get(HSQUIRRELVM vm, HSQOBJECT &table)
  {
    sq_pushregistrytable(vm);
    HSQOBJECT registry = detail::slot_value(vm, -1);
    sq_poptop(vm);
    HSQOBJECT k = key(slotKey());
    return SQ_SUCCEEDED(sq_direct_get(vm, &registry, &k, &table, true));
  }
  // The class table, created when missing.
  static HSQOBJECT fetch(HSQUIRRELVM vm)
  {
    HSQOBJECT table;
    if (get(vm, table)) return table;
    sq_pushregistrytable(vm);
    sq_pushuserpointer(vm, slotKey());
    sq_newtable(vm);
    KOR_ASSERT(SQ_SUCCEEDED(sq_rawset(vm, -3)));
    sq_poptop(vm);
    KOR_ASSERT(get(vm, table));
    return table;
  }
};

inline constexpr const char *unconstructed_text =
    "got unconstructed native class (call base.constructor in the constructor of Squirrel classes that extend native "
    "classes)";

// The conversions between script instances of bound class C and native objects.
template <class C> struct ClassType
{
  // C's live record, or none while no VM has C registered.
  static inline AbstractStaticClassData *live_record = nullptr;

  // vm's record of C, or null when vm has not registered C.
  static ClassData<C> *findClassData(HSQUIRRELVM vm)
  {
    HSQOBJECT table, ud;
    HSQOBJECT k = ClassesRegistryTable::key(ClassData<C>::type_id());
    SQUserPointer p = nullptr;
    if (!ClassesRegistryTable::get(vm, table) || SQ_FAILED(sq_direct_get(vm, &table, &k, &ud, true)) ||
        SQ_FAILED(sq_direct_getuserdata(&ud, &p, nullptr)))
      return nullptr;
    return *static_cast<ClassData<C> **>(p);
  }
  // vm's record of C; C must be registered in vm.
  static ClassData<C> *getClassData(HSQUIRRELVM vm)
  {
    ClassData<C> *cd = findClassData(vm);
    SQRESULT r = cd ? SQ_OK : SQ_ERROR;
    KOR_ASSERT(SQ_SUCCEEDED(r));
    return cd;
  }
  // C's entry in the process-wide map of records.
  static std::weak_ptr<AbstractStaticClassData> &getStaticClassData()
  {
    return _ClassType_helper::data[ClassData<C>::type_id()];
  }
  // The script name given when the record was created.
  static const eastl::string &ClassName()
  {
    KOR_ASSERT(getStaticClassData().expired() == false);
    static const eastl::string none;
    return live_record ? live_record->className : none;
  }
  static SQRESULT (*CopyFunc())(HSQUIRRELVM, SQInteger, const void *)
  {
    KOR_ASSERT(getStaticClassData().expired() == false);
    return live_record ? live_record->copyFunc : nullptr;
  }

  // The native object behind the value at idx, or none (with a diagnostic unless it is null and nullAllowed).
  static C *GetInstance(HSQUIRRELVM vm, SQInteger idx, bool nullAllowed = false)
  {
    AbstractStaticClassData *rec = live_record;
    // The common case read in place: an instance of C's own class with its native object.
    const HSQOBJECT &self = detail::slot_ref(vm, idx);
    if (rec && self._type == OT_INSTANCE && self._unVal.pInstance->_class &&
        self._unVal.pInstance->_class->_typetag == rec)
      if (auto *ipm = static_cast<InstancePtrAndMap *>(self._unVal.pInstance->_userpointer))
        return static_cast<C *>(ipm->ptr);
    if (!rec)
    {
      // An integer stands where an enumeration value was passed for an object.
      if (sq_gettype(vm, idx) != OT_INTEGER) report_diagnostic(FormatTypeError(vm, idx, "unknown").c_str());
      return nullptr;
    }
    if (nullAllowed && sq_gettype(vm, idx) == OT_NULL) return nullptr;
    SQUserPointer up = nullptr;
    if (SQ_FAILED(sq_getinstanceup(vm, idx, &up, rec)))
    {
      report_diagnostic(FormatTypeError(vm, idx, rec->className.c_str()).c_str());
      return nullptr;
    }
    if (!up)
    {
      report_diagnostic(unconstructed_text);
      return nullptr;
    }
    void *ptr = static_cast<InstancePtrAndMap *>(up)->ptr;
    if (!ptr) return nullptr;
    AbstractStaticClassData *derived = most_derived_record(vm, idx);
    if (derived == rec) return static_cast<C *>(ptr);
    return derived ? static_cast<C *>(derived->Cast(ptr, rec)) : nullptr;
  }

  // Makes the instance at idx own ptr (none: an instance without a native object).
  static void SetManagedInstance(HSQUIRRELVM vm, SQInteger idx, C *ptr)
  {
    ClassData<C> *cd = getClassData(vm);
    if (idx < 0) idx = sq_gettop(vm) + idx + 1;
    // A constructor called again on a constructed instance: release what the first call set.
    SQUserPointer old = nullptr;
    if (SQ_SUCCEEDED(sq_getinstanceup(vm, idx, &old, nullptr)) && old)
      if (SQRELEASEHOOK hook = sq_getreleasehook(vm, idx)) hook(old, 0);
    sq_setinstanceup(vm, idx, new InstancePtrAndMap(ptr, cd->instances));
    sq_setreleasehook(vm, idx, &HookDeleteManagedInstance);
    if (ptr) KOR_ASSERT(SQ_SUCCEEDED(sq_getstackobj(vm, idx, &((*cd->instances)[ptr]))));
  }

  // Pushes a new instance that owns a copy of value.
  static void PushInstanceCopy(HSQUIRRELVM vm, const C &value)
  {
    ClassData<C> *cd = findClassData(vm);
    if (!cd)
    {
      KOR_ASSERT(!"Class/typename was not bound");
      sq_pushnull(vm);
      return;
    }
    if (!push_new_instance(vm, cd)) return;
    SQRESULT result = cd->staticData->copyFunc(vm, -1, &value);
    KOR_ASSERT(SQ_SUCCEEDED(result));
  }

  // Pushes the instance of a native object that native code keeps owning: the same instance while it lives.
  static void PushNativeInstance(HSQUIRRELVM vm, C *ptr)
  {
    if (!ptr)
    {
      sq_pushnull(vm);
      return;
    }
    ClassData<C> *cd = findClassData(vm);
    if (!cd)
    {
      KOR_ASSERT(!"Class/typename was not bound");
      sq_pushnull(vm);
      return;
    }
    auto it = cd->instances->find(ptr);
    if (it != cd->instances->end())
    {
      sq_pushobj(vm, it->second);
      return;
    }
    if (!push_new_instance(vm, cd)) return;
    KOR_ASSERT(SQ_SUCCEEDED(sq_setinstanceup(vm, -1, new InstancePtrAndMap(ptr, cd->instances))));
    sq_setreleasehook(vm, -1, &HookRemoveInstanceFromMap);
    KOR_ASSERT(SQ_SUCCEEDED(sq_getstackobj(vm, -1, &((*cd->instances)[ptr]))));
  }

  // Native code destroys ptr: its instance in vm (if any) forgets it, so later uses raise the type error.
  static void DetachNativeInstance(HSQUIRRELVM vm, C *ptr)
  {
    ClassData<C> *cd = ptr ? findClassData(vm) : nullptr;
    if (!cd) return;
    auto it = cd->instances->find(ptr);
    if (it == cd->instances->end()) return;
    sq_pushobj(vm, it->second);
    SQUserPointer up = nullptr;
    if (SQ_SUCCEEDED(sq_getinstanceup(vm, -1, &up, nullptr)) && up) static_cast<InstancePtrAndMap *>(up)->ptr = nullptr;
    sq_poptop(vm);
    cd->instances->erase(it);
  }

  // Whether the value's class (or a class object itself) is C or a bound native class derived from C.
  static bool IsObjectOfClass(const HSQOBJECT *value)
  {
    SQUserPointer tag = nullptr;
    if (SQ_FAILED(sq_getobjtypetag(value, &tag)) || !tag || !AbstractStaticClassData::isValidSqratClass(tag))
      return false;
    AbstractStaticClassData *rec = live_record;
    for (AbstractStaticClassData *r = static_cast<AbstractStaticClassData *>(tag); r; r = r->baseClass)
      if (r == rec) return true;
    return false;
  }
  // IsObjectOfClass for instances; null passes when canBeNull.
  static bool IsClassInstance(const HSQOBJECT &value, bool canBeNull)
  {
    if (value._type == OT_NULL) return canBeNull;
    return value._type == OT_INSTANCE && IsObjectOfClass(&value);
  }

  // Release hook of an instance that owns its native object.
  static SQInteger HookDeleteManagedInstance(SQUserPointer up, SQInteger)
  {
    InstancePtrAndMap *ipm = static_cast<InstancePtrAndMap *>(up);
    if (!ipm) return 0;
    if (C *ptr = static_cast<C *>(ipm->ptr))
    {
      ipm->instances->erase(ptr);
      ptr->~C();
      memfree_anywhere(ptr);
    }
    delete ipm;
    return 0;
  }
  // Release hook of an instance of a native object that native code owns.
  static SQInteger HookRemoveInstanceFromMap(SQUserPointer up, SQInteger)
  {
    InstancePtrAndMap *ipm = static_cast<InstancePtrAndMap *>(up);
    if (!ipm) return 0;
    if (ipm->ptr) ipm->instances->erase(ipm->ptr);
    delete ipm;
    return 0;
  }

private:
  // Pushes an instance of C's class made without its constructor; false (nothing pushed) when that fails.
  static bool push_new_instance(HSQUIRRELVM vm, ClassData<C> *cd)
  {
    sq_pushobj(vm, cd->classObj);
    if (SQ_FAILED(sq_createinstance(vm, -1)))
    {
      sq_poptop(vm);
      KOR_ASSERT(!"Failed to create class instance");
      return false;
    }
    sq_remove(vm, -2);
    return true;
  }

  // The record of the nearest class in the instance's chain that carries a tag, when it is a live record.
  static AbstractStaticClassData *most_derived_record(HSQUIRRELVM vm, SQInteger idx)
  {
    HSQOBJECT o = detail::slot_value(vm, idx);
    SQUserPointer tag = nullptr;
    sq_getobjtypetag(&o, &tag);
    if (tag == live_record) return live_record;
    if (!tag)
    {
      // A script class derived from a bound class carries no tag: look at its bases.
      SQInteger top = sq_gettop(vm);
      sq_getclass(vm, idx);
      while (!tag && SQ_SUCCEEDED(sq_getbase(vm, -1)) && sq_gettype(vm, -1) == OT_CLASS) sq_gettypetag(vm, -1, &tag);
      sq_settop(vm, top);
    }
    return tag && AbstractStaticClassData::isValidSqratClass(tag) ? static_cast<AbstractStaticClassData *>(tag)
                                                                  : nullptr;
  }
};
} // namespace Sqrat
