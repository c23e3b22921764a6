// The analyzer's process-wide lists of special function names: defaults, reset and loading from a configuration.
#include "analyzer_config.h"
#include "key_value_file.h"

#include <string.h>

namespace SQCompilation
{

// Holds the process-wide name lists and one flag that steer the analyzer, and answers whether a
// name is in a list. The lists start out empty: resetAnalyzerConfig gives them their built-in
// contents, and the loaders then pass most of them to a configuration to be extended. The reset
// has to come first, because it assigns whole lists and would discard names loaded earlier.
FunctionNameList function_forbidden;
FunctionNameList format_function_name;
FunctionNameList function_can_return_string;
FunctionNameList function_should_return_bool_prefix;
FunctionNameList function_should_return_something_prefix;
FunctionNameList function_result_must_be_utilized;
FunctionNameList function_can_return_null;
FunctionNameList function_takes_boolean_lambda;
FunctionNameList function_calls_lambda_inplace;
FunctionNameList function_forbidden_parent_dir;
FunctionNameList function_modifies_object;
FunctionNameList function_must_be_called_from_root;
bool do_report_missing_modules = false;

// Matches whole names and respects case, so "get" and "Get" are separate entries, and looking up
// "getItem" in a list of prefixes does not find "get". A null name is in no list.
bool isListed(const FunctionNameList &list, const char *name)
{
  if (!name) return false;
  // The name's length once; most entries differ from it in length.
  const size_t length = strlen(name);
  for (const std::string &s : list)
    if (s.size() == length && memcmp(s.data(), name, length) == 0) return true;
  return false;
}

void resetAnalyzerConfig()
{
  // By default no function is forbidden; entries come only from outside this reset.
  function_forbidden.clear();
  format_function_name = {"prn", "print", "form", "fmt", "log", "dbg", "assert"};
  function_can_return_string = {"subst", "concat", "tostring", "toupper", "tolower",
                                "slice", "trim",   "join",     "format",  "replace"};
  function_should_return_bool_prefix = {"has",  "Has",  "have",     "Have",  "should",     "Should",
                                        "need", "Need", "is",       "Is",    "was",        "Was",
                                        "will", "Will", "contains", "match", "startswith", "endswith"};
  function_should_return_something_prefix = {"get", "Get"};
  function_result_must_be_utilized = {"__merge",  "indexof",   "findindex", "findvalue", "len",     "reduce",
                                      "tostring", "tointeger", "tofloat",   "slice",     "tolower", "toupper"};
  function_can_return_null = {"indexof", "findindex", "findvalue", "require_optional"};
  function_takes_boolean_lambda = {"findvalue", "findindex", "filter"};
  function_calls_lambda_inplace = {"findvalue", "findindex", "__update", "filter",  "map", "reduce",
                                   "each",      "sort",      "assert",   "persist", "join"};
  function_forbidden_parent_dir = {"require", "require_optional"};
  function_modifies_object = {"extend", "append",  "__update", "insert",    "apply",  "clear",
                              "sort",   "reverse", "resize",   "rawdelete", "rawset", "remove"};
  function_must_be_called_from_root = {"keepref"};
}

bool loadAnalyzerConfigFile(const KeyValueFile &config)
{
  // The flag is assigned and not merged, so the configuration loaded last decides it.
  do_report_missing_modules = config.readBool("report_missing_modules");
  // The key differs from the list's name here, unlike in the calls below. format_function_name and
  // function_takes_boolean_lambda have no key, so loading leaves them unchanged.
  config.appendWords("forbidden_function", function_forbidden);
  config.appendWords("function_can_return_string", function_can_return_string);
  config.appendWords("function_should_return_bool_prefix", function_should_return_bool_prefix);
  config.appendWords("function_should_return_something_prefix", function_should_return_something_prefix);
  config.appendWords("function_result_must_be_utilized", function_result_must_be_utilized);
  config.appendWords("function_can_return_null", function_can_return_null);
  config.appendWords("function_calls_lambda_inplace", function_calls_lambda_inplace);
  config.appendWords("function_forbidden_parent_dir", function_forbidden_parent_dir);
  config.appendWords("function_modifies_object", function_modifies_object);
  config.appendWords("function_must_be_called_from_root", function_must_be_called_from_root);
  return true;
}

bool loadAnalyzerConfigFile(const char *fileName)
{
  KeyValueFile config;
  // A file that fails to load returns before any list or the flag is touched. The overload called
  // below always answers true, so false from here means that the loading itself failed.
  if (!config.loadFromFile(fileName)) return false;
  return loadAnalyzerConfigFile(config);
}

} // namespace SQCompilation
