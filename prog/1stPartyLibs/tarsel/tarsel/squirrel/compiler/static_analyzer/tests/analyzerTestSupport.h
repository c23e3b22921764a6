// Helpers of the analyzer tests: syntax trees parsed from script texts by the real parser.
#pragma once

#include "compilerTestSupport.h"

#include <ast.h>

#include <memory>
#include <string>

// A text parsed into a tree that lives as long as this object; root is null after a syntax error.
struct ParsedScript
{
  ParsedScript(CompilerVm &vm, const std::string &text, const char *name = "main.nut");
  ParsedScript(const ParsedScript &) = delete;
  ParsedScript &operator=(const ParsedScript &) = delete;

  // The i-th statement of the root block.
  SQCompilation::Statement *stmt(uint32_t i = 0) const { return root->_statements[i]; }
  // The expression of the i-th statement, which must be an expression statement.
  SQCompilation::Expr *expr(uint32_t i = 0) const;
  // The function a statement declares: a function declaration, or a variable or expression holding one.
  SQCompilation::FunctionDecl *function(uint32_t i) const;

  std::string text;
  Arena arena;
  SQCompilation::RootBlock *root = nullptr;
};

// One delivered finding: its number and position, and its message after the number and text id.
struct Finding
{
  int number;
  int line;
  int column;
  std::string text;
};

// Parses text with comments kept, translates it and runs the analyzer with bindings (or none); returns the
// findings the compiler-error handler received, in order. Without translate the code generator is not asked.
std::vector<Finding> analyzeScript(CompilerVm &vm, const std::string &text, const HSQOBJECT *bindings = nullptr,
                                   const char *name = "main.nut", bool translate = true);
// The findings of the handler so far (cleared).
std::vector<Finding> takeFindings(CompilerVm &vm);
// The value a script returns, with a reference held by the VM's stack top position until the VM closes.
HSQOBJECT scriptValue(CompilerVm &vm, const std::string &text);
// "number line:column text" lines for readable comparisons.
std::vector<std::string> describe(const std::vector<Finding> &findings);

// One expected finding of a row: number and position, and a part of the message (null: position only).
struct Expect
{
  int number, line, column;
  const char *text;
};

// A script, its findings in order, and a clean twin that must report nothing.
struct Row
{
  const char *script;
  std::vector<Expect> expected;
  const char *twin;
  bool translate = true; // false for trees the code generator refuses but the analyzer must still walk
};

// Runs every row and its twin through analyzeScript; misses and false positives both fail.
void runRows(CompilerVm &vm, const std::vector<Row> &rows, const HSQOBJECT *bindings = nullptr);
