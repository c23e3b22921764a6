// Helpers of the kernel tests: scratch folders, file reads and child processes.
#include "testUtil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

TempDir::TempDir()
{
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/kernel_test_XXXXXX";
  if (mkdtemp(tmpl.data())) dir = tmpl;
}

TempDir::~TempDir()
{
  if (dir.empty()) return;
  nftw(
      dir.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool file_exists(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, const std::string &text)
{
  std::ofstream out(path, std::ios::binary);
  out << text;
}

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
    size_t nameLen = eq ? size_t(eq - *e) + 1 : strlen(*e);
    bool replaced = false;
    for (const std::string &x : env_extra) replaced = replaced || x.compare(0, nameLen, *e, nameLen) == 0;
    if (!replaced) envText.push_back(*e);
  }
  std::vector<char *> env;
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
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    ;
  r.exited = r.finished && WIFEXITED(status);
  r.exitCode = r.exited ? WEXITSTATUS(status) : -1;
  return r;
}

std::string find_program(const char *name)
{
  const char *path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
  {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}
