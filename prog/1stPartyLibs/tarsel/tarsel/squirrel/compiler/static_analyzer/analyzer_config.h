// The analyzer's process-wide lists of special function names and the switch for missing modules.
#pragma once

#include <string>
#include <vector>

class KeyValueFile;

namespace SQCompilation
{

typedef std::vector<std::string> FunctionNameList;

extern FunctionNameList function_forbidden;
extern FunctionNameList format_function_name;
extern FunctionNameList function_can_return_string;
extern FunctionNameList function_should_return_bool_prefix;
extern FunctionNameList function_should_return_something_prefix;
extern FunctionNameList function_result_must_be_utilized;
extern FunctionNameList function_can_return_null;
extern FunctionNameList function_takes_boolean_lambda;
extern FunctionNameList function_calls_lambda_inplace;
extern FunctionNameList function_forbidden_parent_dir;
extern FunctionNameList function_modifies_object;
extern FunctionNameList function_must_be_called_from_root;
extern bool do_report_missing_modules;

// True when name (not null) is an entry of list.
bool isListed(const FunctionNameList &list, const char *name);

// Installs the built-in defaults of the twelve lists; the switch is left as it is.
void resetAnalyzerConfig();
// Sets the switch from "report_missing_modules" and appends the words of the ten loadable keys; always true.
bool loadAnalyzerConfigFile(const KeyValueFile &config);
// Reads a configuration file without a message sink and applies it; a failed load applies nothing: false.
bool loadAnalyzerConfigFile(const char *fileName);

} // namespace SQCompilation
