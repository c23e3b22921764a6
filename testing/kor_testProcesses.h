// Helpers of the tests that run outside programs: process groups of their own, free ports, waiting for a listener.
#pragma once

#include <string>
#include <vector>

// Starts the program in a process group of its own, standard input from /dev/null and standard output to `out`
// (empty: /dev/null); its pid, or -1 on failure.
int spawn_group(const std::vector<std::string> &argv, const std::string &out = std::string());
// Ends the process group: SIGTERM, then SIGKILL after 5 s; the child is reaped.
void stop_group(int pid);
// A free TCP port of 127.0.0.1: bound and given back.
int free_tcp_port();
// Waits at most 20 s until address:port (IPv4) accepts TCP connections (wait_until).
bool wait_listening(const std::string &address, int port);
