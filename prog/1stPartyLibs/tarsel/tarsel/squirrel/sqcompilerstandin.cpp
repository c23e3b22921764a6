// Stands in for the static analyzer's configuration until it is built: there is none to load.
#include "sqcompiler.h"

namespace SQCompilation
{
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
