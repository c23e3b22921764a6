// The job system's processor count, which the thread class reads for its default affinity mask.
#pragma once

// Only the processor count stands here so far; the job managers come with the rest of the job system.
namespace cpujobs
{
// Records the processor count; 0 or less means the online processors. Reported when already initialised.
void init(int num_cores, bool reserve_core_managers);
// Forgets the processor count; `init` may then run again.
void term(bool cancel_jobs, int timeout_ms);
bool is_inited();
// The count given to `init`; before `init` this is reported and gives 0.
int get_logical_core_count();
} // namespace cpujobs
