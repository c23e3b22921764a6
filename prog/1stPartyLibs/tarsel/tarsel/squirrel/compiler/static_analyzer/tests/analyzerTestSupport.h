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
