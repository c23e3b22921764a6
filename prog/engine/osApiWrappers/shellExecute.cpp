// Shell execute: spawns the opener or the program without waiting; one reaper thread collects every child.
#include <osApiWrappers/kor_shellExecute.h>

#include <debug/kor_assert.h>
#include <debug/kor_log.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

static const char *const DEFAULT_OPENER = "/usr/bin/xdg-open";

// The desktop opener: the first xdg-open on PATH, else the usual one.
static std::string find_opener()
{
  const char *path = getenv("PATH");
  for (const char *p = path; p && *p;)
  {
    const char *end = strchrnul(p, ':');
    if (end > p)
    {
      std::string candidate(p, end - p);
      candidate += "/xdg-open";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    p = *end ? end + 1 : end;
  }
  return DEFAULT_OPENER;
}

static bool is_loader_override(const char *entry)
{
  return strncmp(entry, "LD_PRELOAD=", 11) == 0 || strncmp(entry, "LD_LIBRARY_PATH=", 16) == 0;
}

static void *reap_child(void *arg)
{
  const pid_t pid = pid_t(intptr_t(arg));
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
    ;
  return nullptr;
}

// Waits for the child on a thread of its own so that it never stays a zombie and the caller never blocks.
static void reap_on_own_thread(pid_t pid)
{
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 << 10);
  pthread_t thread;
  int r = pthread_create(&thread, &attr, reap_child, (void *)intptr_t(pid));
  pthread_attr_destroy(&attr);
  if (r != 0) logerr("shell_execute: can't start the reaper of process %d: error %d", int(pid), r);
}

// The shared reaper: an epoll set of the children's pidfds, each child reaped once its pidfd reports the exit.
static void *reap_pidfds(void *arg)
{
  const int ep = int(intptr_t(arg));
  epoll_event events[64];
  for (;;)
  {
    const int n = epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; i++)
    {
      const pid_t pid = pid_t(events[i].data.u64 & 0xffffffffu);
      const int fd = int(events[i].data.u64 >> 32);
      // Unregistered before the close: a child being spawned may hold a copy of the pidfd, and a close alone would
      // leave the registration to fire again later under a number by then reused for another child's pidfd.
      epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        ;
      close(fd);
    }
  }
  return nullptr;
}

// The epoll set of the shared reaper, started on first use; -1 when it can't be made.
static int reaper_epoll()
{
  static const int ep = []
  {
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return -1;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 << 10);
    pthread_t thread;
    const int r = pthread_create(&thread, &attr, reap_pidfds, (void *)intptr_t(fd));
    pthread_attr_destroy(&attr);
    if (r == 0) return fd;
    close(fd);
    return -1;
  }();
  return ep;
}

// Hands the child to the shared reaper, or, without pidfds, to a thread of its own; the caller never blocks.
static void reap_in_background(pid_t pid)
{
  const int ep = reaper_epoll();
  const int fd = ep < 0 ? -1 : int(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0)
  {
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = uint64_t(uint32_t(fd)) << 32 | uint32_t(pid);
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0) return;
    close(fd);
  }
  reap_on_own_thread(pid);
}

// Spawns `prog` with `argv`, in `dir` when that can be entered; true when the program runs.
static bool spawn(const char *prog, const std::vector<const char *> &argv, const char *dir, bool clean_env)
{
  std::vector<char *> envp;
  for (char **e = environ; *e; e++)
    if (!clean_env || !is_loader_override(*e)) envp.push_back(*e);
  envp.push_back(nullptr);

  std::vector<char *> args;
  for (const char *a : argv) args.push_back(const_cast<char *>(a));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int dir_fd = dir && *dir ? open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  if (dir_fd >= 0) posix_spawn_file_actions_addfchdir_np(&actions, dir_fd);

  pid_t pid = 0;
  int r = posix_spawn(&pid, prog, &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (dir_fd >= 0) close(dir_fd);
  if (r != 0)
  {
    logerr("shell_execute: can't start %s: %s", prog, strerror(r));
    return false;
  }
  reap_in_background(pid);
  return true;
}

bool os_shell_execute(const char *op, const char *file, const char *params, const char *dir, bool, OpenConsoleMode)
{
  const bool has_params = params && *params;

  if (!op || strcmp(op, "open") == 0)
  {
    const std::string opener = find_opener();
    std::vector<const char *> argv = {opener.c_str()};
    if (file)
    {
      argv.push_back(file);
      if (has_params) argv.push_back(params);
    }
    return spawn(opener.c_str(), argv, dir, true);
  }
  if (strcmp(op, "explore") == 0)
  {
    const std::string opener = find_opener();
    std::vector<const char *> argv = {opener.c_str()};
    if (dir) argv.push_back(dir);
    return spawn(opener.c_str(), argv, nullptr, true);
  }
  if (strcmp(op, "start") == 0)
  {
    if (!file || !*file) return false;
    std::vector<const char *> argv = {file};
    if (has_params) argv.push_back(params);
    return spawn(file, argv, dir, false);
  }
  logerr("unsupported: shell_execute(%s, %s, %s, %s)", op, file, params, dir);
  return false;
}

bool os_shell_execute_w(const wchar_t *, const wchar_t *, const wchar_t *, const wchar_t *, bool, OpenConsoleMode)
{
  KOR_ASSERT(0);
  return false;
}
