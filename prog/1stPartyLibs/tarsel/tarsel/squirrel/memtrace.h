// Object size statistics: how much memory a script value holds with everything it reaches, as script functions.
#pragma once

#include "squirrel.h"

#include <stddef.h>
#include <stdint.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sqmemtrace
{
// The state of one measurement; kind names are the fixed texts of the walk and compare by address.
struct ObjectSizeHistogram
{
  std::unordered_map<uint64_t, uint64_t> size_histogram;
  std::unordered_map<uint64_t, uint64_t> size_types; // size -> set of kind bits
  std::unordered_set<const void *> visited;
  std::unordered_map<const char *, size_t> type_count_histogram;
  std::unordered_map<const char *, size_t> type_size_histogram;
  std::unordered_map<uint64_t, uint64_t> table_nodes_histogram;
  std::unordered_map<uint64_t, uint64_t> table_used_nodes_histogram;
  std::unordered_map<uint64_t, uint64_t> string_lengths_histogram;
  std::unordered_map<uint64_t, uint64_t> array_lengths_histogram;
  std::vector<const void *> path;
  size_t total_size = 0;
  size_t unique_strings = 0;
  size_t total_strings = 0;
  bool recursion_detected = false;
};

// Native functions. The first measures its argument and pushes a table of the total and the histograms; the second
// pushes the text report; the third pushes whether the argument holds more than the positive integer limit.
SQInteger get_tarsel_object_size(HSQUIRRELVM vm);
SQInteger get_tarsel_object_size_as_string(HSQUIRRELVM vm);
SQInteger is_tarsel_object_larger_than(HSQUIRRELVM vm);

// The per-VM allocation trace is not built in: each of these only logs that it is missing.
void reset_statistics_for_current_vm(HSQUIRRELVM vm);
void reset_all();
void dump_statistics_for_current_vm(HSQUIRRELVM vm, int n_top_records);
void dump_all(const char *file_name, int n_top_records);
} // namespace sqmemtrace
