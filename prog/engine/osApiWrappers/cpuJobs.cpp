// The job system's processor count.
#include <osApiWrappers/kor_cpuJobs.h>

#include <debug/kor_assert.h>

#include <unistd.h>

namespace
{
struct CpuJobsData
{
  int numLogicalCores = 0;
  bool isInited() const { return numLogicalCores > 0; }
};
CpuJobsData cpujobs_data;
} // namespace

void cpujobs::init(int num_cores, bool)
{
  if (!KOR_VERIFY(!cpujobs_data.isInited())) return;
  if (num_cores <= 0) num_cores = int(sysconf(_SC_NPROCESSORS_ONLN));
  cpujobs_data.numLogicalCores = num_cores > 0 ? num_cores : 1;
}

void cpujobs::term(bool, int)
{
  cpujobs_data.numLogicalCores = 0;
}

bool cpujobs::is_inited()
{
  return cpujobs_data.isInited();
}

int cpujobs::get_logical_core_count()
{
  if (!KOR_VERIFY(cpujobs_data.isInited())) return 0;
  return cpujobs_data.numLogicalCores;
}
