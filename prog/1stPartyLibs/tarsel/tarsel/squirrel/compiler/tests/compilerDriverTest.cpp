// Compile driver tests: the split path's import records, source-name cutting, and syntax errors.
#include "compilerTestSupport.h"

#include <sqcompiler.h>

#include <gtest/gtest.h>

using namespace SQCompilation;

// Drives the compile steps one by one on a single SqASTData: ParseToAST builds it, AstGetImports
// reads its import records, and TranslateASTToBytecode turns it into a function prototype. The
// tree outlives these calls, so the caller releases it with ReleaseASTData and returns the import
// array through AstFreeImports. A syntax error gives a null tree, while an unknown variable is
// found only in translation.
TEST(CompileDriver, LeadingImportRecordsInSourceOrder)
{
  CompilerVm vm;
  const std::string src = "#strict\n#allow-switch-statement\nimport \"m1\" as a\nfrom \"m2\" import *\nlocal x = 1\n";
  SqASTData *ast = ParseToAST(vm.v, src.data(), src.size(), "mod.nut", false, false);
  ASSERT_NE(ast, nullptr);
  // Starts at a value that is no valid count, so the 2 below must have been written by the call.
  SQInteger num = -1;
  tagSQModuleImport *imports = nullptr;
  ASSERT_TRUE(AstGetImports(vm.v, ast, &num, &imports));
  ASSERT_EQ(num, 2);
  EXPECT_STREQ(imports[0].name, "m1");
  EXPECT_STREQ(imports[0].alias, "a");
  EXPECT_EQ(imports[0].numSlots, 0u);
  EXPECT_EQ(imports[0].slots, nullptr);
  EXPECT_EQ(imports[0].line, 3);
  EXPECT_NE(imports[0].column, imports[0].aliasColumn);
  EXPECT_STREQ(imports[1].name, "m2");
  // The star form counts as one slot named "*", while a plain import has none. Without an alias,
  // the alias column equals the column of the import.
  ASSERT_EQ(imports[1].numSlots, 1u);
  EXPECT_STREQ(imports[1].slots[0].name, "*");
  EXPECT_EQ(imports[1].column, imports[1].aliasColumn);
  AstFreeImports(vm.v, num, imports);

  SQObjectPtr proto;
  EXPECT_TRUE(TranslateASTToBytecode(vm.v, ast, nullptr, src.data(), src.size(), proto, false));
  EXPECT_EQ(sq_type(proto), OT_FUNCPROTO);
  ReleaseASTData(vm.v, ast);

  const std::string plain = "local y = 2\n";
  ast = ParseToAST(vm.v, plain.data(), plain.size(), "plain.nut", true, false);
  ASSERT_NE(ast, nullptr);
  ASSERT_TRUE(AstGetImports(vm.v, ast, &num, &imports));
  EXPECT_EQ(num, 0);
  EXPECT_EQ(imports, nullptr);
  AstFreeImports(vm.v, num, imports);
  EXPECT_FALSE(AstGetImports(vm.v, ast, nullptr, &imports));
  ReleaseASTData(vm.v, ast);
}

TEST(CompileDriver, LongSourceNamesAreCutAndSyntaxErrorsFail)
{
  CompilerVm vm;
  std::string name(300, 'n');
  const std::string src = "local x = \n";
  EXPECT_EQ(ParseToAST(vm.v, src.data(), src.size(), name.c_str(), false, true), nullptr);
  ASSERT_FALSE(vm.seen.empty());
  EXPECT_NE(vm.lastError(), "");

  const std::string bad = "local x = y\n";
  SqASTData *ast = ParseToAST(vm.v, bad.data(), bad.size(), name.c_str(), false, false);
  ASSERT_NE(ast, nullptr);
  EXPECT_EQ(std::string(ast->sourceName), name.substr(0, 255));
  SQObjectPtr proto;
  vm.hooks.clear();
  // The source parses, since y is resolved only here; the failure leaves proto null and the tree
  // still has to be released.
  EXPECT_FALSE(TranslateASTToBytecode(vm.v, ast, nullptr, bad.data(), bad.size(), proto, false));
  EXPECT_EQ(sq_type(proto), OT_NULL);
  ASSERT_EQ(vm.hooks.size(), 1u);
  EXPECT_NE(vm.hooks[0].message.find("Unknown variable [y]"), std::string::npos);
  ReleaseASTData(vm.v, ast);
}
