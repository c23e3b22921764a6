// Declared names of the analyzer: their kinds, display texts and declaration records.
#pragma once

#include <ast.h>

namespace SQCompilation
{

class VarScope;
class FunctionDecl;

enum SymbolKind
{
  SK_EXCEPTION = 0,
  SK_FUNCTION = 1,
  SK_CLASS = 2,
  SK_TABLE = 3,
  SK_VAR = 4,
  SK_BINDING = 5,
  SK_CONST = 6,
  SK_ENUM = 7,
  SK_ENUM_CONST = 8,
  SK_PARAM = 9,
  SK_FOREACH = 10,
  SK_EXTERNAL_BINDING = 11,
  SK_IMPORT = 12,
};

// "exception", "function", ... "import"; "<unknown>" above 12.
const char *symbolContextName(SymbolKind kind);

// Where an imported name was declared, and the text it is declared under.
struct ImportSlot : public ArenaObj
{
  ImportSlot(int32_t line_, int32_t column_, const SQChar *name_) : line(line_), column(column_), name(name_) {}
  int32_t line;
  int32_t column;
  const SQChar *name;
};

// One declaration, shared by every scope record of the name; lives in the checker's arena.
struct SymbolInfo : public ArenaObj
{
  explicit SymbolInfo(SymbolKind kind_) : kind(kind_) {}

  // The node a report about the symbol points at: the declarator, an enum constant's value, null for an import.
  const Node *extractPointedNode() const;

  union
  {
    const Node *node;             // kinds 0 to 7, 9 to 11: the declaring node (null for an implicit variable)
    const EnumMember *enumConst;  // SK_ENUM_CONST
    const ImportSlot *importSlot; // SK_IMPORT
  } declarator = {nullptr};
  SymbolKind kind;
  bool used = false;
  bool assignedValueUsed = false;
  VarScope *ownedScope = nullptr;
  // The owner of ownedScope, kept apart: the scope of a branch or loop copy is gone before its records are.
  const FunctionDecl *ownedScopeOwner = nullptr;
};

} // namespace SQCompilation
