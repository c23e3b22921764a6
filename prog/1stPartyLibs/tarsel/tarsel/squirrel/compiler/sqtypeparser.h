// Declaration strings of native functions: the parsed record, the parser and printer, type names and masks.
#pragma once

#include <sqobject.h>

// A parsed declaration string such as "pure sqrt(x: number): number".
struct SQFunctionType
{
  // An empty record whose arrays live on the family's allocation context.
  explicit SQFunctionType(SQSharedState *ss);
  ~SQFunctionType();
  SQFunctionType(const SQFunctionType &) = delete;
  SQFunctionType &operator=(const SQFunctionType &) = delete;

  SQObjectPtr functionName;
  SQUnsignedInteger32 returnTypeMask;        // 0x1 (returns nothing) when no result type is written
  SQUnsignedInteger32 objectTypeMask;        // accepted as this; all bits when no object type is written
  sqvector<SQObjectPtr> argNames;            // parameter names (strings)
  sqvector<SQUnsignedInteger32> argTypeMask; // one per parameter; all bits when untyped
  sqvector<SQObjectPtr> defaultValues;       // one per parameter: the default's source text, or null
  SQInteger requiredArgs;
  SQUnsignedInteger32 ellipsisArgTypeMask; // 0 without "..."; all bits when the extra arguments are untyped
  bool pure;
  bool nodiscard;
};

// Parses a declaration into out. On failure answers false with the 1-based character position of the fault in
// errorpos and the message (a string) in errormsg; out is then not to be used.
bool sq_parse_function_type_string(SQVM *vm, const SQChar *decl, SQFunctionType &out, SQInteger &errorpos,
                                   SQObjectPtr &errormsg);

// The declaration text of a record as a string, or null when the record has no name.
SQObjectPtr sq_stringify_function_type(SQVM *vm, const SQFunctionType &ft);

// The mask of one type name (exact spelling). When unknown: false, with the suggestion set to the name the input
// resembles ignoring case or by a common variant spelling, or null.
bool sq_type_string_to_mask(const SQChar *name, SQUnsignedInteger32 &mask, const SQChar *&suggestion);

// Writes the type names of mask joined by '|' ("any" for every type) into buffer, NUL-terminated and cut at its
// end; buffer_length must be above 128.
void sq_stringify_type_mask(SQChar *buffer, int buffer_length, SQUnsignedInteger32 mask);

// Reads a type name or a '|'-joined list of them, optionally in parentheses, from cursor on; leading and trailing
// blanks are skipped. On failure errorofs is the offset of the faulty character from where cursor started.
bool parse_type_mask(SQVM *vm, const SQChar *&cursor, SQUnsignedInteger32 &mask, SQInteger &errorofs,
                     SQObjectPtr &errormsg);

// Reads an identifier (a letter or '_', then letters, digits and '_') at cursor into out; false when none starts
// there.
bool parse_identifier(SQVM *vm, const SQChar *&cursor, SQObjectPtr &out);
