// Child processes of the launcher benchmarks.
#include "skydeck2_bench_child.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a program through a shell wrapper and hands back its pid and the read end of its output
// pipe. Every stage of the wrapper ends in exec, so the pid becomes the program's own and callers
// can look it up by that. bench_stop takes failed starts as well; bench_control opens a new
// connection for each command.
extern char **environ;

BenchChild bench_start(const std::vector<std::string> &args, const std::string &cwd,
                       const std::vector<std::string> &env)
{
  std::vector<std::string> all;
  const passwd *pw = getpwuid(geteuid());
  // After the script, sh takes cwd as $0 and the home folder as $1; shift drops the latter,
  // leaving just args in "$@".
  if (geteuid() == 0 && pw && pw->pw_dir[0])
    all = {"/usr/bin/unshare",
           "-m",
           "--propagation",
           "private",
           "/bin/sh",
           "-c",
           "mount -t tmpfs tmpfs \"$1\" && cd \"$0\" && shift && exec \"$@\"",
           cwd,
           pw->pw_dir};
  else
    all = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // The pointers lead into the strings of all, which must stay unchanged until the spawn.
  for (const std::string &a : all) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // Without the user's XDG base folders the launcher's desktop entry and file records go below the home folder.
  static const char *const xdgHomes[] = {"XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_STATE_HOME=", "XDG_CACHE_HOME="};
  std::vector<std::string> envText;
  for (char **e = environ; *e; ++e)
    if (std::none_of(std::begin(xdgHomes), std::end(xdgHomes),
                     [&](const char *xdg) { return strncmp(*e, xdg, strlen(xdg)) == 0; }))
      envText.push_back(*e);
  envText.insert(envText.end(), env.begin(), env.end());
  std::vector<char *> envp;
  for (const std::string &e : envText) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  int out[2];
  BenchChild c;
  if (pipe2(out, O_CLOEXEC)) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // A failed spawn leaves the pid unspecified, hence the reset; the pipe stays open for bench_stop
  // to close.
  if (posix_spawn(&c.pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) c.pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // While we held the write end, readers of c.out would never see end of file.
  close(out[1]);
  c.out = out[0];
  return c;
}

void bench_stop(BenchChild &c)
{
  // With pid -1, kill would aim at process 1 and waitpid at any child.
  if (c.pid > 0)
  {
    kill(-c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
  }
  if (c.out >= 0) close(c.out);
  c = BenchChild{};
}

std::string bench_control(const std::string &path, const std::string &command)
{
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  std::string answer;
  if (connect(fd, (sockaddr *)&a, sizeof a) == 0)
  {
    const std::string line = command + "\n";
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    // Searching the whole answer finds an "ok" line split between two reads; the 5 s timeout
    // applies to each read.
    if (write(fd, line.data(), line.size()) == (ssize_t)line.size())
      for (ssize_t n; answer.find("ok\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;)
        answer.append(buf, (size_t)n);
  }
  close(fd);
  return answer.size() >= 3 && answer.compare(answer.size() - 3, 3, "ok\n") == 0 ? answer : "";
}
