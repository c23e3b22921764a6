// Stands in for the static analyzer until it is built: it has nothing to report and no configuration.
#include "sqcompiler.h"

namespace SQCompilation
{
void StaticAnalyzer::checkTrailingWhitespaces(SQVM *, const SQChar *, const SQChar *, size_t) {}

void StaticAnalyzer::reportGlobalNamesWarnings(SQVM *) {}

void StaticAnalyzer::mergeKnownBindings(const SQObject *) {}

void resetAnalyzerConfig() {}

bool loadAnalyzerConfigFile(const char *)
{
  return false;
}

bool loadAnalyzerConfigFile(const KeyValueFile &)
{
  return false;
}
} // namespace SQCompilation
