// Child processes of the kernel tests.
#include "testUtil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a child process for a test and reports how it ended. The child gets a merged environment
// and its own process group, is awaited with a time limit through a pidfd, and is killed with its
// group when that runs out. It is reaped in both cases.
extern char **environ;

ChildResult run_child(const std::vector<std::string> &argv, int timeout_ms, const std::string &output_path,
                      const std::vector<std::string> &env_extra)
{
  ChildResult r;
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // The extra entries replace inherited ones of the same name.
  std::vector<std::string> envText(env_extra);
  for (char **e = environ; *e; e++)
  {
    const char *eq = strchr(*e, '=');
    // The length includes the '=', so for "PATH=/bin" the five characters "PATH=" are compared and
    // an entry "PATHS=x" does not replace it.
    size_t nameLen = eq ? size_t(eq - *e) + 1 : strlen(*e);
    bool replaced = false;
    for (const std::string &x : env_extra) replaced = replaced || x.compare(0, nameLen, *e, nameLen) == 0;
    if (!replaced) envText.push_back(*e);
  }
  std::vector<char *> env;
  // Pointers are taken only once envText is complete, because a later push_back could move the
  // strings.
  for (std::string &e : envText) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const char *out = output_path.empty() ? "/dev/null" : output_path.c_str();
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its pid; kill(-pid) below
  // depends on that.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return r;
  r.pid = pid;

  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  pollfd pfd = {pidfd, POLLIN, 0};
  int ready;
  do ready = pidfd >= 0 ? poll(&pfd, 1, timeout_ms) : -1;
  while (ready < 0 && errno == EINTR);
  if (pidfd >= 0) close(pidfd);
  r.finished = ready > 0;
  if (!r.finished) kill(-pid, SIGKILL);

  int status = 0;
  // Also needed after the kill, or the child would remain as a zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    ;
  r.exited = r.finished && WIFEXITED(status);
  r.exitCode = r.exited ? WEXITSTATUS(status) : -1;
  return r;
}
