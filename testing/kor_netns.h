// Where a program's packets can go, and the benchmarks' way into a network namespace with only loopback up.
#pragma once

#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

// The names of this process's network interfaces besides loopback; empty in a network namespace with only loopback
// (testing/inNetns.sh). Interfaces that cannot be listed count as one named "?".
inline std::set<std::string> interfaces_beyond_loopback()
{
  ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0) return {"?"};
  std::set<std::string> names;
  for (const ifaddrs *i = all; i; i = i->ifa_next)
    if (i->ifa_name && strcmp(i->ifa_name, "lo") != 0) names.insert(i->ifa_name);
  freeifaddrs(all);
  return names;
}

// Returns where loopback is already the only network interface (the wrapper's namespace, also in a child of a
// program run through it); else runs this program again with its arguments through `wrapper` (testing/inNetns.sh),
// which says so and ends with status 77 where the kernel refuses the namespace. Exits when that cannot be done.
inline void run_in_own_netns(const char *wrapper, char **argv)
{
  if (interfaces_beyond_loopback().empty()) return;
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
  {
    perror("run_in_own_netns: /proc/self/exe");
    _exit(1);
  }
  std::vector<char *> args = {const_cast<char *>(wrapper), self};
  for (char **a = argv + 1; *a; a++) args.push_back(*a);
  args.push_back(nullptr);
  fflush(nullptr);
  execv(wrapper, args.data());
  fprintf(stderr, "run_in_own_netns: %s: %s\n", wrapper, strerror(errno));
  _exit(1);
}
