// Child processes over pipes with bounded waits.
#include "childProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Starts programs with pipes on their standard streams and collects what they print until a
// deadline. ChildProcess keeps both pipe ends for a dialogue by lines, and finish closes the input
// before it waits for the exit. capture_output takes the same way through spawn and wait_child,
// but gives the program an empty input and reads until its output ends.
extern char **environ;

static long long now_ms()
{
  // The monotonic clock keeps deadlines right when the system time is changed.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static int spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env_extra, int *in_fd,
                 int *out_fd)
{
  int inPipe[2] = {-1, -1}, outPipe[2];
  // Close-on-exec leaves the child only the copies made by dup2 as 0 and 1. If it inherited the
  // write end of its own input, it would never see that input end.
  if (in_fd && pipe2(inPipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;

  int nullFd = in_fd ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd ? inPipe[0] : nullFd, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);

  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char *> env;
  for (char **e = environ; e && *e; e++) env.push_back(*e);
  for (const std::string &e : env_extra) env.push_back(const_cast<char *>(e.c_str()));
  env.push_back(nullptr);

  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (nullFd >= 0) close(nullFd);
  // The parent must drop its copy of the write end, or reading would not report the end of output
  // after the child exits.
  close(outPipe[1]);
  *out_fd = outPipe[0];
  if (in_fd)
  {
    close(inPipe[0]);
    *in_fd = inPipe[1];
  }
  return pid;
}

// Reaps the child, killing it once the time is up; its exit code, or -1.
static int wait_child(int pid, long long deadline)
{
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0)
  {
    if (now_ms() >= deadline)
    {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait without WNOHANG only collects the dead child and
      // leaves no zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    // With no descriptors, poll is just a 5 ms sleep between checks.
    poll(nullptr, 0, 5);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env_extra)
{
  childPid = spawn(argv, env_extra, &toChild, &fromChild);
}

ChildProcess::~ChildProcess()
{
  // With no time allowed, a child still running is killed at once. After an earlier finish this
  // does nothing.
  finish(0);
}

bool ChildProcess::send(const std::string &line)
{
  std::string text = line + "\n";
  return toChild >= 0 && write(toChild, text.data(), text.size()) == ssize_t(text.size());
}

bool ChildProcess::readLine(std::string &line, int timeout_ms)
{
  long long deadline = now_ms() + timeout_ms;
  for (;;)
  {
    // One read may bring several lines or part of one: from "ready\nab" the call returns "ready"
    // and keeps "ab" for the next.
    size_t lf = pending.find('\n');
    if (lf != std::string::npos)
    {
      line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      return true;
    }
    long long left = deadline - now_ms();
    pollfd p = {fromChild, POLLIN, 0};
    if (fromChild < 0 || left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fromChild, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, size_t(n));
  }
}

int ChildProcess::finish(int timeout_ms)
{
  if (childPid < 0) return -1;
  if (toChild >= 0) close(toChild);
  int code = wait_child(childPid, now_ms() + timeout_ms);
  close(fromChild);
  // Resetting all three makes a second call return -1 instead of closing descriptors that may be
  // in use again.
  childPid = toChild = fromChild = -1;
  return code;
}

std::string capture_output(const std::vector<std::string> &argv, int timeout_ms)
{
  int out = -1;
  int pid = spawn(argv, {}, nullptr, &out);
  if (pid < 0) return "";
  long long deadline = now_ms() + timeout_ms;
  std::string text;
  for (;;)
  {
    long long left = deadline - now_ms();
    pollfd p = {out, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
    char buf[4096];
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(out);
  // The deadline covers reading and exit together, and text read before a timeout is still
  // returned.
  wait_child(pid, deadline);
  return text;
}
