// The python3 peer of the socket tests.
#include "pythonPeer.h"

#include <perfMon/kor_time.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a python3 script as a child process, reads its standard output line by line through a
// pipe, and collects its exit code. readLine and wait both work against a time limit, so a stuck
// script cannot hang the tests. Once wait has finished, pid is -1 and a further call returns -1.
extern char **environ;

PythonPeer::PythonPeer(const char *script, const std::vector<std::string> &args)
{
  int fds[2];
  // Both ends close when the child starts python3; the copy made on descriptor 1 does not inherit
  // that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char *> argv = {const_cast<char *>("python3"), const_cast<char *>("-c"), const_cast<char *>(script)};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held the writing end, read would never report the end of the output.
  close(fds[1]);
  out = fds[0];
}

PythonPeer::~PythonPeer()
{
  wait();
  if (out >= 0) close(out);
}

std::string PythonPeer::readLine(int timeout_ms)
{
  const int since = get_time_msec();
  for (;;)
  {
    // One read may bring several lines or part of one, so the rest stays in pending for the next
    // call.
    const size_t eol = pending.find('\n');
    if (eol != std::string::npos)
    {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      return line;
    }
    // The limit covers the whole call, so each poll gets only the time left.
    const int left = timeout_ms - time_msec_elapsed(get_time_msec(), since);
    pollfd p = {out, POLLIN, 0};
    if (out < 0 || left <= 0 || poll(&p, 1, left) <= 0) return "";
    char buf[256];
    const ssize_t n = read(out, buf, sizeof(buf));
    if (n <= 0) return "";
    pending.append(buf, size_t(n));
  }
}

int PythonPeer::wait(int timeout_ms)
{
  if (pid <= 0) return -1;
  const int since = get_time_msec();
  int status = 0;
  for (;;)
  {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR)
    {
      pid = -1;
      return -1;
    }
    if (time_msec_elapsed(get_time_msec(), since) >= timeout_ms)
    {
      // After the kill, the blocking waitpid collects the child so that no zombie remains.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      pid = -1;
      return -1;
    }
    sleep_msec(5);
  }
  pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
