// Declared names of the analyzer: display texts and the node a report about a name points at.
#include "symbol_info.h"

#include <debug/kor_assert.h>

namespace SQCompilation
{

const char *symbolContextName(SymbolKind kind)
{
  static const char *const names[] = {
      "exception", "function",   "class",     "table",       "variable",         "let",   "const",
      "enum",      "enum const", "parameter", "foreach var", "external binding", "import"};
  if (uint32_t(kind) >= sizeof(names) / sizeof(names[0])) return "<unknown>";
  return names[kind];
}

const Node *SymbolInfo::extractPointedNode() const
{
  switch (kind)
  {
  case SK_ENUM_CONST:
    return declarator.enumConst ? declarator.enumConst->value : nullptr;
  case SK_IMPORT:
    return nullptr;
  default:
    if (uint32_t(kind) > SK_IMPORT)
    {
      KOR_ASSERTF(false, "Unknown symbol kind");
      return nullptr;
    }
    return declarator.node;
  }
}

} // namespace SQCompilation
