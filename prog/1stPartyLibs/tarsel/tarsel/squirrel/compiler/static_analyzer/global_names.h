// Process-wide tables of global names that tie the analyses of several files together.
#pragma once

#include <compilationcontext.h>
#include <sqobject.h>
#include <sqstring.h>
#include <sqtable.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace SQCompilation
{

// One recorded place; fileName points into fileNames.
struct IdLocation
{
  const SQChar *fileName;
  int32_t line;
  int32_t column;
  bool diagSilenced;
};

struct OwnedNameHash
{
  size_t operator()(const DiagString &s) const { return std::hash<std::string_view>()(std::string_view(s)); }
};

typedef std::unordered_set<DiagString, OwnedNameHash, std::equal_to<DiagString>, KorMemAllocator<DiagString>> NameTable;
typedef std::vector<IdLocation, KorMemAllocator<IdLocation>> LocationList;
typedef std::unordered_map<DiagString, LocationList, OwnedNameHash, std::equal_to<DiagString>,
                           KorMemAllocator<std::pair<const DiagString, LocationList>>>
    GlobalNameMap;

// Names known to exist at run time: the string keys of every merged bindings table.
extern NameTable knownBindings;
// The source name of every compilation that recorded a global name.
extern NameTable fileNames;
// For each global name, every place that declared it, and every place that read it through the root table.
extern GlobalNameMap declaredGlobals;
extern GlobalNameMap usedGlobals;

// Calls fn(key string, value) for every slot of a bindings table whose key is a string, in the table's order;
// anything but a table (or null) has none.
template <typename F> void forEachStringKey(const SQObject *bindings, F fn)
{
  if (!bindings || sq_type(*bindings) != OT_TABLE) return;
  SQTable *table = _table(*bindings);
  SQObjectPtr pos(SQInteger(0)), key, value;
  SQInteger next;
  while ((next = table->Next(false, pos, key, value)) >= 0)
  {
    pos = SQObjectPtr(next);
    if (sq_type(key) == OT_STRING) fn(_string(key), value);
  }
}

} // namespace SQCompilation
