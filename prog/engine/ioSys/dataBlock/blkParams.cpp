// Typed parameters: the getters, setters and adders of the thirteen value types and the single-parameter operations.
#include "blkShared.h"

#include <debug/kor_assert.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <util/kor_string.h>

#include <type_traits>

namespace
{
// The type code of a value type.
template <typename T> constexpr int type_code()
{
  using D = DataBlock;
  // The comparison is on the exact type. A new value type needs its own line here, because
  // getters, setters and conflict checks all take their type code from this chain.
  if constexpr (std::is_same_v<T, const char *>) return D::TYPE_STRING;
  if constexpr (std::is_same_v<T, int>) return D::TYPE_INT;
  if constexpr (std::is_same_v<T, float>) return D::TYPE_REAL;
  if constexpr (std::is_same_v<T, Point2>) return D::TYPE_POINT2;
  if constexpr (std::is_same_v<T, Point3>) return D::TYPE_POINT3;
  if constexpr (std::is_same_v<T, Point4>) return D::TYPE_POINT4;
  if constexpr (std::is_same_v<T, IPoint2>) return D::TYPE_IPOINT2;
  if constexpr (std::is_same_v<T, IPoint3>) return D::TYPE_IPOINT3;
  if constexpr (std::is_same_v<T, bool>) return D::TYPE_BOOL;
  if constexpr (std::is_same_v<T, R3OZEZOD>) return D::TYPE_R3OZEZOD;
  if constexpr (std::is_same_v<T, TMatrix>) return D::TYPE_MATRIX;
  if constexpr (std::is_same_v<T, int64_t>) return D::TYPE_INT64;
  if constexpr (std::is_same_v<T, IPoint4>) return D::TYPE_IPOINT4;
}

// What the raw operations take for a value: a string's text (null as the empty text), a bool as one byte.
template <typename T> const void *raw_value(const T &v, uint8_t &byte)
{
  // Null becomes the empty text because the raw operations call strlen on what they get.
  if constexpr (std::is_same_v<T, const char *>)
    return v ? v : "";
  else if constexpr (std::is_same_v<T, bool>)
  {
    // The byte belongs to the caller, so the returned pointer stays valid after this function
    // ends.
    byte = v ? 1 : 0;
    return &byte;
  }
  else
    return &v;
}
} // namespace

// Single parameters

DataBlock::Param *DataBlock::ownedParams()
{
  // The records lie at the front of the owned buffer. Use this only on an owned block, and fetch
  // the pointer again after an insert, which may move the buffer.
  return (Param *)data->bytes;
}

int DataBlock::getParamType(uint32_t i) const
{
  return i < paramsCount ? int(param(i).type) : -1;
}

int DataBlock::getParamNameId(uint32_t i) const
{
  return i < paramsCount ? paramNameId(param(i)) : -1;
}

const char *DataBlock::getParamName(uint32_t i) const
{
  return getName(getParamNameId(i));
}

int DataBlock::findParam(int nameId) const
{
  return findParam(nameId, -1);
}

// The search starts behind after, so passing the last hit gives the next one, and -1 starts at the
// first record. Duplicate names are walked this way in order.
int DataBlock::findParam(int nameId, int after) const
{
  if (nameId < 0 || uint32_t(nameId) > MAX_PARAM_NAME_ID || !paramsCount) return -1; // nameless ones are never found
  const Param *p = getParamsPtr();
  const uint32_t id = uint32_t(nameId), count = paramsCount; // locals: the records may alias this block
  for (uint32_t i = after < 0 ? 0 : uint32_t(after) + 1; i < count; i++)
    if (p[i].nameId == id) return int(i);
  return -1;
}

// The mirror of findParam: before itself is excluded and is clamped to the count. With before = 3
// the records 2, 1 and 0 are tested in that order.
int DataBlock::findParamRev(int nameId, int before) const
{
  if (nameId < 0 || uint32_t(nameId) > MAX_PARAM_NAME_ID || before <= 0) return -1;
  const Param *p = getParamsPtr();
  for (uint32_t i = uint32_t(before) < paramsCount ? uint32_t(before) : paramsCount; i-- > 0;)
    if (p[i].nameId == uint32_t(nameId)) return int(i);
  return -1;
}

uint32_t DataBlock::paramCountById(int nameId) const
{
  uint32_t n = 0;
  for (int i = findParam(nameId, -1); i >= 0; i = findParam(nameId, i)) n++;
  return n;
}

// Removes the record only. An owned block closes the gap in its buffer; otherwise the later
// records are moved down inside the shared image, without converting the block. The bytes of a
// wide value stay where they are, so the offsets held by other records remain right.
bool DataBlock::removeParam(uint32_t i)
{
  if (i >= paramsCount) return false;
  if (isOwned())
    data->erase(i * sizeof(Param), sizeof(Param));
  else
  {
    Param *p = (Param *)(shared->getImage() + ofs);
    memmove(p + i, p + i + 1, (paramsCount - i - 1) * sizeof(Param));
  }
  paramsCount--;
  return true;
}

bool DataBlock::removeParam(const char *name)
{
  int id = paramsCount ? getNameId(name) : -1;
  if (id < 0) return false;
  bool removed = false;
  // Runs from the back, so a removal shifts only records already visited. For a, b, a, removing
  // "a" takes index 2, then searches below 2 and takes index 0.
  for (int i = findParamRev(id, paramsCount); i >= 0; i = findParamRev(id, i)) removed = removeParam(uint32_t(i));
  return removed;
}

// Type and value are kept, and a block that is not owned is changed inside the shared image. The
// name is added to the map before the id is checked, so it can stay there even when the record is
// left as it was.
void DataBlock::changeParamName(uint32_t i, const char *name)
{
  if (i >= paramsCount) return;
  int id = addNameId(name);
  if (!fitsParamRecord(id)) return;
  Param *p = isOwned() ? ownedParams() : (Param *)(shared->getImage() + ofs);
  p[i].nameId = uint32_t(id);
}

// Only the records trade places. A wide value is reached through the offset in its record, so its
// bytes need not move. Equal indices return before the block is converted.
bool DataBlock::swapParams(uint32_t i, uint32_t j)
{
  if (i >= paramsCount || j >= paramsCount) return false;
  if (i == j) return true;
  if (!isOwned()) convertToOwned();
  Param *p = ownedParams();
  Param t = p[i];
  p[i] = p[j];
  p[j] = t;
  return true;
}

// Storing values

// Whether a name id can go into a record's 24 bits; reports the ids that cannot.
bool DataBlock::fitsParamRecord(int nameId) const
{
  // A negative id means there is no usable name, and it is refused without a report.
  if (nameId < 0) return false;
  if (uint32_t(nameId) == NO_PARAM_NAME_ID) return true; // no name
  if (uint32_t(nameId) <= MAX_PARAM_NAME_ID) return true;
  String text;
  text.printf(0, "BLK param '%s' not stored: its name id %d does not fit in a param record, block '%s' in file '%s'",
              getName(nameId), nameId, getBlockName(), resolveFilename());
  reportNonFatal(text.str());
  return false;
}

// Gives the value a string record stores. A text that already exists as a name is not stored
// again: the record gets its name id marked with STRING_NAME_REF. Otherwise it gets what
// blk_store_string returns.
uint32_t DataBlock::insertNewString(const char *text, size_t length)
{
  int id = blk_find_name(*shared, text, length);
  if (id >= 0) return uint32_t(id) | STRING_NAME_REF;
  return blk_store_string(*shared, text, length);
}

// The one place where records are added. The block must already be owned, and the result is the
// new index or -1. A position beyond the end means append.
int DataBlock::insertParamRaw(uint32_t at, int nameId, int type, const void *value)
{
  if (!KOR_VERIFY(isOwned())) return -1;
  if (paramsCount >= MAX_PARAMS_COUNT)
  {
    String text;
    text.printf(0, "BLK param '%s' not added: block '%s' already holds %d params in file '%s'", getName(nameId),
                getBlockName(), paramsCount, resolveFilename());
    reportNonFatal(text.str());
    return -1;
  }
  if (!fitsParamRecord(nameId)) return -1;
  if (at > paramsCount) at = paramsCount;

  Param p;
  p.nameId = uint32_t(nameId);
  p.type = uint32_t(type);
  // Clears all four bytes first, as a bool fills only one of them.
  p.v = 0;
  int size = dblk::get_type_size(type);
  // Values over 4 bytes go to an area behind the records, and the record holds their offset there.
  // With 16 bytes already in that area, a 12-byte value gets offset 16; a value of 4 bytes or less
  // sits in the record itself.
  bool complex = type != TYPE_STRING && size > 4;
  if (type == TYPE_STRING)
    p.v = insertNewString((const char *)value, strlen((const char *)value));
  else if (complex)
    p.v = complexParamsSize();
  else
    memcpy(&p.v, value, size);

  // The record goes in and is counted before the wide value is placed, because it pushes the value
  // area back and the offset is taken from that area's new start.
  memcpy(data->insertAt(at * sizeof(Param), sizeof(Param)), &p, sizeof(Param));
  paramsCount++;
  if (complex) memcpy(data->insertAt(getUsedSize() + p.v, size), value, size);
  return int(at);
}

// Compares with the first parameter of that name only, and just reports a difference: the callers
// go on to add the parameter. ROBUST_OPS turns the check off.
void DataBlock::checkTypeConflict(int nameId, int type) const
{
  if (flags() & DataBlockShared::ROBUST_OPS) return;
  int i = findParam(nameId);
  if (i >= 0 && int(param(uint32_t(i)).type) != type) issue_error_bad_type(nameId, type, int(param(uint32_t(i)).type));
}

// The set rule on parameter i of an owned block.
bool DataBlock::setRaw(uint32_t i, int type, const void *value)
{
  // The same type is overwritten, the two integer types convert into each other, and other mixes
  // give false with the parameter unchanged. The reference p must not be used after an insert into
  // the buffer.
  Param &p = ownedParams()[i];
  int size = dblk::get_type_size(type);
  if (int(p.type) == type)
  {
    if (type == TYPE_STRING)
    {
      const char *text = (const char *)value;
      size_t len = strlen(text);
      // A text that is a name reference must not be edited, since that would change the name
      // itself.
      if (!(p.v & STRING_NAME_REF))
      {
        char *old = const_cast<char *>(shared->nameMap.text.getData(p.v));
        // The new text reuses the old place if it is no longer: "hi" overwrites "hello" there,
        // while "hello!" is stored anew. memmove is used because the new text may be a part of the
        // old one.
        if (len <= strlen(old))
        {
          memmove(old, text, len + 1);
          return true;
        }
      }
      p.v = insertNewString(text, len);
    }
    else if (size > 4)
      memcpy(data->bytes + getUsedSize() + p.v, value, size);
    else
    {
      p.v = 0;
      memcpy(&p.v, value, size);
    }
    return true;
  }

  if (type == TYPE_INT && p.type == TYPE_INT64)
  {
    // The parameter stays 64 bits wide, and the int is sign-extended into its existing bytes.
    int64_t wide = *(const int *)value;
    memcpy(data->bytes + getUsedSize() + p.v, &wide, sizeof(wide));
    return true;
  }
  if (type == TYPE_INT64 && p.type == TYPE_INT)
  {
    int64_t wide;
    memcpy(&wide, value, sizeof(wide));
    // The parameter keeps the int type as long as the value fits: 5 is stored in the record, while
    // 3000000000 exceeds 2147483647 and turns the parameter into an int64.
    if (wide == int32_t(wide))
    {
      p.v = uint32_t(int32_t(wide));
      return true;
    }
    // The old value had no bytes in the wide area, so the new eight are appended at its end.
    uint32_t offset = complexParamsSize();
    memcpy(data->insertAt(getUsedSize() + offset, sizeof(wide)), &wide, sizeof(wide));
    // Fetched again because the insert may have moved the buffer that p points into.
    Param &moved = ownedParams()[i];
    moved.v = offset;
    moved.type = TYPE_INT64;
    return true;
  }
  // A string set on a parameter of another type is refused without the report that other
  // mismatches get.
  if (type == TYPE_STRING) return false;
  issue_deprecated_type_change(paramNameId(p), type, int(p.type));
  return false;
}

// The templates behind the families

template <typename T> T DataBlock::readParam(uint32_t i, const T &def) const
{
  // The index must be in range here; the callers check it or get it from findParam.
  const Param &p = param(i);
  if (int(p.type) == type_code<T>())
  {
    if constexpr (std::is_same_v<T, const char *>)
      return paramString(p);
    else if constexpr (std::is_same_v<T, bool>)
      return (p.v & 0xFF) != 0;
    else
    {
      T v;
      // Copied bytewise, so the stored value need not be aligned for T.
      memcpy(&v, getParamData(p), sizeof(T));
      return v;
    }
  }
  // An int64 is readable as an int if it fits. 3000000000 does not, so it falls through to the
  // type error and the default is returned.
  if constexpr (std::is_same_v<T, int>)
    if (p.type == TYPE_INT64)
    {
      int64_t wide;
      memcpy(&wide, payload(p), sizeof(wide));
      if (wide == int32_t(wide)) return int(wide);
    }
  // The other direction fits for each value, with the sign kept through int32_t.
  if constexpr (std::is_same_v<T, int64_t>)
    if (p.type == TYPE_INT) return int64_t(int32_t(p.v));
  issue_error_bad_type_get(getBlockNameId(), paramNameId(p), type_code<T>(), int(p.type));
  return def;
}

template <typename T> T DataBlock::getByIndex(int i) const
{
  // The cast turns a negative index into a large number, so one comparison rejects both ends. A
  // bad index gives a zero value, or null for a string, without a report.
  return uint32_t(i) < paramsCount ? readParam<T>(uint32_t(i), T{}) : T{};
}

// Without a default, a missing parameter is reported and a zero value returned; the overload with
// a default stays silent about it.
template <typename T> T DataBlock::getByName(const char *name) const
{
  int i = findParam(getNameId(name));
  if (i >= 0) return readParam<T>(uint32_t(i), T{});
  issue_error_missing_param(name, type_code<T>());
  return T{};
}

// The default also comes back when the parameter exists with a type that cannot be converted, but
// readParam reports that case.
template <typename T> T DataBlock::getByName(const char *name, const T &def) const
{
  int i = findParam(getNameId(name));
  return i >= 0 ? readParam<T>(uint32_t(i), def) : def;
}

template <typename T> T DataBlock::getByNameId(int nameId, const T &def) const
{
  int i = findParam(nameId);
  return i >= 0 ? readParam<T>(uint32_t(i), def) : def;
}

template <typename T> int DataBlock::insertParamAt(uint32_t at, int nameId, const T &v)
{
  // Scratch space for a bool, which must live until the raw insert has copied it.
  uint8_t byte;
  return insertParamRaw(at, nameId, type_code<T>(), raw_value(v, byte));
}

template <typename T> bool DataBlock::set(uint32_t i, const T &v)
{
  uint8_t byte;
  return setRaw(i, type_code<T>(), raw_value(v, byte));
}

// Needs an owned block, which its callers see to. An invalid id adds nothing and gives -1.
template <typename T> int DataBlock::addByNameId(int nameId, const T &v)
{
  if (!isValidNameId(nameId)) return -1;
  checkTypeConflict(nameId, type_code<T>());
  return insertParamAt(paramsCount, nameId, v);
}

template <typename T> bool DataBlock::setByIndex(int i, const T &v)
{
  // Checked before converting, so a bad index leaves a shared block shared.
  if (uint32_t(i) >= paramsCount) return false;
  if (!isOwned()) convertToOwned();
  return set(uint32_t(i), v);
}

// Changes the first parameter of that name, or appends one if there is none. Returns its index, or
// -1 if the name or the type change is refused. Later duplicates keep their values.
template <typename T> int DataBlock::setByName(const char *name, const T &v)
{
  if (!isOwned()) convertToOwned();
  int id = addNameId(name);
  if (id < 0) return -1;
  int i = findParam(id);
  if (i < 0) return addByNameId(id, v);
  return set(uint32_t(i), v) ? i : -1;
}

template <typename T> int DataBlock::setByNameId(int nameId, const T &v)
{
  int i = findParam(nameId);
  // The id is checked only if no parameter carries it, and before converting, so an unknown id
  // leaves the block as it was.
  if (i < 0 && !isValidNameId(nameId)) return -1;
  if (!isOwned()) convertToOwned();
  if (i < 0) return addByNameId(nameId, v);
  return set(uint32_t(i), v) ? i : -1;
}

// Appends even when the name is already present, so duplicates can arise and a lookup by name then
// finds the first. A null name makes a nameless parameter, which findParam does not return.
template <typename T> int DataBlock::add(const char *name, const T &v)
{
  if (!isOwned()) convertToOwned();
  int id = name ? addNameId(name) : int(NO_PARAM_NAME_ID);
  if (id < 0) return -1;
  checkTypeConflict(id, type_code<T>());
  return insertParamAt(paramsCount, id, v);
}

// Converts the block before the id is checked, so even a refused id leaves it owned. Unlike
// setByNameId, it does not look for an existing parameter to overwrite.
template <typename T> int DataBlock::addNewByNameId(int nameId, const T &v)
{
  if (!isOwned()) convertToOwned();
  return addByNameId(nameId, v);
}

// The nine public operations of each type.
#define BLK_TYPED_ACCESS(NAME, T, ARG)                                                                                 \
  T DataBlock::get##NAME(int i) const                                                                                  \
  {                                                                                                                    \
    return getByIndex<T>(i);                                                                                           \
  }                                                                                                                    \
  T DataBlock::get##NAME(const char *name) const                                                                       \
  {                                                                                                                    \
    return getByName<T>(name);                                                                                         \
  }                                                                                                                    \
  T DataBlock::get##NAME(const char *name, ARG def) const                                                              \
  {                                                                                                                    \
    return getByName<T>(name, def);                                                                                    \
  }                                                                                                                    \
  T DataBlock::get##NAME##ByNameId(int nameId, ARG def) const                                                          \
  {                                                                                                                    \
    return getByNameId<T>(nameId, def);                                                                                \
  }                                                                                                                    \
  bool DataBlock::set##NAME(int i, ARG v)                                                                              \
  {                                                                                                                    \
    return setByIndex<T>(i, v);                                                                                        \
  }                                                                                                                    \
  int DataBlock::set##NAME(const char *name, ARG v)                                                                    \
  {                                                                                                                    \
    return setByName<T>(name, v);                                                                                      \
  }                                                                                                                    \
  int DataBlock::set##NAME##ByNameId(int nameId, ARG v)                                                                \
  {                                                                                                                    \
    return setByNameId<T>(nameId, v);                                                                                  \
  }                                                                                                                    \
  int DataBlock::add##NAME(const char *name, ARG v)                                                                    \
  {                                                                                                                    \
    return add<T>(name, v);                                                                                            \
  }                                                                                                                    \
  int DataBlock::addNew##NAME##ByNameId(int nameId, ARG v)                                                             \
  {                                                                                                                    \
    return addNewByNameId<T>(nameId, v);                                                                               \
  }

// The second argument selects the stored type and the third how a value is passed: strings and
// scalars by value, vectors and the matrix by const reference. Both must match the declarations in
// the class.
BLK_TYPED_ACCESS(Str, const char *, const char *)
BLK_TYPED_ACCESS(Int, int, int)
BLK_TYPED_ACCESS(Int64, int64_t, int64_t)
BLK_TYPED_ACCESS(Real, float, float)
BLK_TYPED_ACCESS(Bool, bool, bool)
BLK_TYPED_ACCESS(R3ozezod, R3OZEZOD, R3OZEZOD)
BLK_TYPED_ACCESS(Point2, Point2, const Point2 &)
BLK_TYPED_ACCESS(Point3, Point3, const Point3 &)
BLK_TYPED_ACCESS(Point4, Point4, const Point4 &)
BLK_TYPED_ACCESS(IPoint2, IPoint2, const IPoint2 &)
BLK_TYPED_ACCESS(IPoint3, IPoint3, const IPoint3 &)
BLK_TYPED_ACCESS(IPoint4, IPoint4, const IPoint4 &)
BLK_TYPED_ACCESS(Tm, TMatrix, const TMatrix &)

#undef BLK_TYPED_ACCESS
