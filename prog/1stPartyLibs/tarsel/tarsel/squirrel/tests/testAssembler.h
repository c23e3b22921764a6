// A test-only assembler: builds function prototypes from instruction words, literals and line marks directly,
// standing in for the code generator.
#pragma once

#include "vmTestSupport.h"

#include <string>
#include <vector>

struct AsmLocal
{
  std::string name;
  uint32_t start_op, end_op, pos;
};

struct AsmLine
{
  uint32_t op, line;
  bool step = true;
};

struct AsmFunction
{
  std::string name, source; // empty: null
  std::vector<SQInstruction> code;
  std::vector<SQObjectPtr> literals;
  std::vector<std::string> params = {"this"};
  std::vector<AsmLine> lines; // sorted by instruction index
  std::vector<AsmLocal> locals;
  std::vector<SQUnsignedInteger32> masks; // per parameter; empty: any type
  std::vector<SQInt32> defaults;          // stack positions of the default values of the last parameters
  std::vector<SQOuterVar> outers;
  bool varparams = false;
  SQInt32 stacksize = 8;
  std::vector<AsmFunction> functions; // nested prototypes, by index
  SQInteger nstaticmemos = 0;
  bool generator = false;
};

// The prototype, with no reference of its own yet; the line table is compact when every index is below 256 and
// the lines span at most 127, as the code generator chooses.
SQFunctionProto *assemble(SQSharedState *ss, const AsmFunction &fn);
