// The system id: this platform has none to report.
#include <osApiWrappers/kor_systemId.h>

const char *systeminfo::get_system_id()
{
  return "";
}
