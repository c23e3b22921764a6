// The module system's analysis option: every loaded module's findings reach the compiler-error handler.
#include "moduleTree.h"

namespace
{
using ModulesAnalysis = ModuleTree;

// Findings in the order of arrival; writeTwoModules empties it, so tests do not see each other's.
std::vector<std::string> seen;

void recordFinding(HSQUIRRELVM, SQMessageSeverity, const SQChar *message, const SQChar *file, SQInteger line,
                   SQInteger column, const SQChar *)
{
  std::string name = file ? file : "";
  // Drops the temporary folder. Without a slash, npos + 1 wraps to 0 and the name stays whole.
  name = name.substr(name.rfind('/') + 1);
  seen.push_back(name + ":" + std::to_string(line) + ":" + std::to_string(column) + " " + message);
}

// Plants three findings: a trailing space and an unused variable in main.nut, and an unused
// parameter in helper.nut.
void writeTwoModules(ModuleTree &t)
{
  t.write("app/main.nut", "let helper = require(\"helper.nut\")\nlocal unused = 1 \nreturn helper\n");
  t.write("app/helper.nut", "return function(p) { return 1 }\n");
  sq_setcompilererrorhandler(t.v, recordFinding);
  seen.clear();
}

TEST_F(ModulesAnalysis, AnalysisOptionOffByDefault)
{
  writeTwoModules(*this);
  ASSERT_TRUE(runMain("main.nut")) << err;
  EXPECT_TRUE(seen.empty());
}

TEST_F(ModulesAnalysis, AnalysisOptionDeliversTheFindingsOfEveryModule)
{
  writeTwoModules(*this);
  modules->doStaticAnalysis = true;
  sq_enablesyntaxwarnings(true); // the module system switched the trailing-space warning off with the others
  bool ok = runMain("main.nut");
  // Switched off before the assertion, which would leave the test early on failure. The setting is
  // not tied to a VM and would outlast this one.
  sq_enablesyntaxwarnings(false);
  ASSERT_TRUE(ok) << err;
  // Columns count from 0. The order is checked too: helper's finding arrives between main's two.
  const std::vector<std::string> expected = {
      "main.nut:2:16 WARNING: w277 (space-at-eol) Whitespace at the end of line.",
      "helper.nut:1:16 WARNING: w228 (declared-never-used) parameter 'p' was declared but never used.",
      "main.nut:2:0 WARNING: w228 (declared-never-used) variable 'unused' was declared but never used.",
  };
  EXPECT_EQ(seen, expected);
}
} // namespace
