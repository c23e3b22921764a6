// Cross-file global names, the global-name report and the trailing-space check through the VM's entries.
#include "analyzerTestSupport.h"

#include <gtest/gtest.h>

namespace
{

// The global-name findings about one name (the tables are process-wide, so each test uses names of its own).
std::vector<std::string> globalReport(CompilerVm &vm, const std::string &name)
{
  sq_checkglobalnames(vm.v);
  std::vector<std::string> out;
  for (const std::string &line : describe(takeFindings(vm)))
    if (line.find("'" + name + "'") != std::string::npos) out.push_back(line);
  return out;
}

TEST(GlobalNames, RedefinitionsAcrossFiles)
{
  CompilerVm vm;
  analyzeScript(vm, "::counterA <- 0", nullptr, "one.nut");
  EXPECT_EQ(globalReport(vm, "counterA"), std::vector<std::string>());
  analyzeScript(vm, "local x = 1\n::counterA <- x", nullptr, "two.nut");
  const std::vector<std::string> twice = {"307 1:0 Redefinition of existed global name 'counterA'.",
                                          "307 2:0 Redefinition of existed global name 'counterA'."};
  EXPECT_EQ(globalReport(vm, "counterA"), twice);
  EXPECT_EQ(globalReport(vm, "counterA"), twice); // the tables stay as they are: a second report repeats all

  // A global const and a new slot of the same name are two declarations.
  analyzeScript(vm, "global const limitB = 1", nullptr, "three.nut");
  analyzeScript(vm, "::limitB <- 2", nullptr, "four.nut");
  EXPECT_EQ(globalReport(vm, "limitB").size(), 2u);

  // The same file analysed again, and a global enum in a second module reading it, give no redefinition.
  analyzeScript(vm, "global enum ModeC { A }\n::onceC <- 1", nullptr, "five.nut");
  analyzeScript(vm, "global enum ModeC { A }\n::onceC <- 1", nullptr, "five.nut");
  EXPECT_EQ(globalReport(vm, "ModeC"), std::vector<std::string>());
  EXPECT_EQ(globalReport(vm, "onceC"), std::vector<std::string>());
}

TEST(GlobalNames, UndefinedReads)
{
  CompilerVm vm;
  analyzeScript(vm, "return ::configD", nullptr, "reader.nut");
  EXPECT_EQ(globalReport(vm, "configD"), std::vector<std::string>{"295 1:7 Undefined global identifier 'configD'."});
  // Declared in another file, before or after the read.
  analyzeScript(vm, "::configD <- {}", nullptr, "writer.nut");
  EXPECT_EQ(globalReport(vm, "configD"), std::vector<std::string>());

  // Merged bindings make a name known.
  analyzeScript(vm, "return ::hostE", nullptr, "reader.nut");
  EXPECT_EQ(globalReport(vm, "hostE").size(), 1u);
  HSQOBJECT bindings = scriptValue(vm, "return {hostE = 1}");
  sq_mergeglobalnames(&bindings);
  EXPECT_EQ(globalReport(vm, "hostE"), std::vector<std::string>());

  // A suppression comment silences the read on its line only.
  analyzeScript(vm, "let a = ::quietF // -undefined-global\nlet b = ::quietF\nreturn [a, b]", nullptr, "quiet.nut");
  EXPECT_EQ(globalReport(vm, "quietF"), std::vector<std::string>{"295 2:8 Undefined global identifier 'quietF'."});

  // A parenthesized target declares (a tree the code generator refuses); a field below the root table is a read.
  analyzeScript(vm, "(::parenG) <- 1\n::tableH.b <- 1", nullptr, "slots.nut", false);
  EXPECT_EQ(globalReport(vm, "parenG"), std::vector<std::string>());
  EXPECT_EQ(globalReport(vm, "tableH"), std::vector<std::string>{"295 2:0 Undefined global identifier 'tableH'."});
  EXPECT_EQ(globalReport(vm, "b"), std::vector<std::string>());
}

TEST(GlobalNames, NothingWithoutAHandler)
{
  CompilerVm vm;
  analyzeScript(vm, "return ::lateI", nullptr, "late.nut");
  sq_setcompilererrorhandler(vm.v, nullptr);
  sq_checkglobalnames(vm.v);
  EXPECT_TRUE(vm.seen.empty());
  CompilerVm other; // a family with a handler reports what was gathered
  EXPECT_EQ(globalReport(other, "lateI").size(), 1u);
}

TEST(GlobalNames, ReportOrderIsByName)
{
  CompilerVm vm;
  analyzeScript(vm, "return [::zzOrderJ, ::aaOrderJ, ::mmOrderJ]", nullptr, "order.nut");
  sq_checkglobalnames(vm.v);
  std::vector<std::string> names;
  for (const Finding &f : takeFindings(vm))
    if (f.text.find("OrderJ") != std::string::npos) names.push_back(f.text);
  EXPECT_EQ(names, (std::vector<std::string>{"Undefined global identifier 'aaOrderJ'.",
                                             "Undefined global identifier 'mmOrderJ'.",
                                             "Undefined global identifier 'zzOrderJ'."}));
}

TEST(TrailingSpaces, Rows)
{
  struct Row
  {
    std::string text;
    std::vector<std::string> expected;
  } rows[] = {
      {"a \n", {"277 1:1 Whitespace at the end of line."}},
      {"a\t\r\n", {"277 1:1 Whitespace at the end of line."}},
      {"x   \n", {"277 1:3 Whitespace at the end of line."}},
      {"a\nb \n", {"277 2:1 Whitespace at the end of line."}},
      {"a ", {}},
      {std::string("a \0b", 4), {"277 1:1 Whitespace at the end of line."}},
      {"", {}},
      {" ", {}},
      {"a\r \n", {"277 1:2 Whitespace at the end of line."}},
      // Every blank before a line end of one line, in order, then the next line's.
      {" \r \n\t\n",
       {"277 1:0 Whitespace at the end of line.", "277 1:2 Whitespace at the end of line.",
        "277 2:0 Whitespace at the end of line."}},
  };
  CompilerVm vm;
  for (const Row &r : rows)
  {
    sq_checktrailingspaces(vm.v, "spaces.nut", r.text.data(), SQInteger(r.text.size()));
    EXPECT_EQ(describe(takeFindings(vm)), r.expected) << ::testing::PrintToString(r.text);
  }
  // An empty text behind a null pointer reads nothing.
  sq_checktrailingspaces(vm.v, "spaces.nut", nullptr, 0);
  EXPECT_TRUE(takeFindings(vm).empty());
}

} // namespace
