// Running out of memory ends the process through the fatal path with exit code 1. Each case runs in
// a forked child that the test waits for with a time limit.
#include <debug/kor_logSys.h>
#include <memory/kor_memBase.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Exit code of a child whose allocation came back instead of ending the process.
constexpr int RETURNED = 42;
constexpr size_t HUGE_SIZE = size_t(1) << 62;

struct ChildResult
{
  bool exited = false;
  int code = -1;
  bool timedOut = false;
  std::string err; // what the child wrote to standard error
};

// Runs fn in a forked child with standard error captured; waits at most `seconds`.
template <typename F> ChildResult run_in_child(F fn, int seconds = 30)
{
  ChildResult r;
  int fds[2];
  if (pipe(fds) != 0)
  {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return r;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0)
  {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return r;
  }
  if (pid == 0)
  {
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
    // No log file is open, so the log's lines go to its console.
    set_debug_console_handle(stderr);
    fn();
    _exit(RETURNED);
  }
  close(fds[1]);
  // Collect standard error until the child closes it by ending; the deadline bounds the whole wait.
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;)
  {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long leftMs = seconds * 1000L - ((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L);
    pollfd pfd = {fds[0], POLLIN, 0};
    int ready = leftMs > 0 ? poll(&pfd, 1, int(leftMs)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0)
    {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.err.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
  {
  }
  if (!r.timedOut && WIFEXITED(status))
  {
    r.exited = true;
    r.code = WEXITSTATUS(status);
  }
  return r;
}

// The fatal path ended the child with code 1; the message is checked when the log reaches standard error.
void expect_fatal(const ChildResult &r, const char *message)
{
  EXPECT_FALSE(r.timedOut);
  ASSERT_TRUE(r.exited) << "stderr:\n" << r.err;
  EXPECT_NE(r.code, RETURNED) << "the allocation returned to its caller";
  EXPECT_EQ(r.code, 1) << "stderr:\n" << r.err;
  if (!r.err.empty())
  {
    EXPECT_NE(r.err.find(message), std::string::npos) << "stderr:\n" << r.err;
  }
}

void write_err(const char *s)
{
  (void)!write(2, s, strlen(s));
}
} // namespace

TEST(MemFatal, HugeMemallocEndsTheProcess)
{
  expect_fatal(run_in_child([] { memalloc(HUGE_SIZE); }), "Not enough memory to alloc");
}

TEST(MemFatal, HugeAllocOfEachAllocatorPointerEndsTheProcess)
{
  expect_fatal(run_in_child([] { tmpmem->alloc(HUGE_SIZE); }), "Not enough memory to alloc");
  expect_fatal(run_in_child([] { memalloc_default(HUGE_SIZE); }), "Not enough memory to alloc");
}

TEST(MemFatal, HugeAlignedAllocEndsTheProcess)
{
  expect_fatal(run_in_child([] { memalloc_aligned_default(HUGE_SIZE, 64); }), "Not enough memory to alloc");
  expect_fatal(run_in_child([] { stdmem->allocAligned(HUGE_SIZE, 0); }), "Not enough memory to alloc");
}

TEST(MemFatal, HugeReallocEndsTheProcess)
{
  expect_fatal(run_in_child(
                   []
                   {
                     void *p = memalloc(16);
                     memrealloc_default(p, HUGE_SIZE);
                   }),
               "Not enough memory in realloc");
  expect_fatal(run_in_child([] { stdmem->realloc(nullptr, HUGE_SIZE); }), "Not enough memory in realloc");
}

TEST(MemFatal, CallocOverflowEndsTheProcess)
{
  // count × size wraps 64 bits: without the check this would be a 0- or 8-byte block.
  expect_fatal(run_in_child([] { memcalloc_default(SIZE_MAX / 2 + 1, 2); }), "Not enough memory to alloc");
  expect_fatal(run_in_child([] { memcalloc_default(size_t(1) << 32, (size_t(1) << 32) + 2); }),
               "Not enough memory to alloc");
  expect_fatal(run_in_child([] { memcalloc_default(SIZE_MAX, SIZE_MAX); }), "Not enough memory to alloc");
}

TEST(MemFatal, HugeCallocWithoutOverflowEndsTheProcess)
{
  expect_fatal(run_in_child([] { memcalloc_default(size_t(1) << 31, size_t(1) << 31); }), "Not enough memory to alloc");
}

TEST(MemFatal, HugeAllocOfStrmemEndsTheProcess)
{
  expect_fatal(run_in_child([] { strmem->alloc(HUGE_SIZE); }), "Not enough memory to alloc");
}

TEST(MemFatal, UsageIsLoggedBeforeTheFatal)
{
  ChildResult r = run_in_child([] { memalloc(HUGE_SIZE); });
  expect_fatal(r, "Not enough memory to alloc");
  if (!r.err.empty())
  {
    size_t dump = r.err.find("on mem finished");
    EXPECT_NE(dump, std::string::npos) << r.err;
    EXPECT_LT(dump, r.err.find("Not enough memory")) << r.err;
  }
}

TEST(MemFatal, HookIsAskedUntilItGivesUp)
{
  ChildResult r = run_in_child(
      []
      {
        static int calls = 0;
        kgs_on_out_of_memory = [](size_t sz)
        {
          char line[64];
          snprintf(line, sizeof(line), "[oom-hook %d %s]\n", ++calls, sz == HUGE_SIZE ? "size-ok" : "size-bad");
          write_err(line);
          return calls < 4; // three retries, then give up
        };
        memalloc(HUGE_SIZE);
      });
  expect_fatal(r, "Not enough memory to alloc");
  EXPECT_NE(r.err.find("[oom-hook 4 size-ok]"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[oom-hook 5"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("size-bad"), std::string::npos) << r.err;
}

TEST(MemFatal, HookIsAskedByAlignedAndRealloc)
{
  auto hook = [](size_t)
  {
    write_err("[oom-hook]\n");
    return false;
  };
  ChildResult a = run_in_child(
      [hook]
      {
        kgs_on_out_of_memory = hook;
        stdmem->allocAligned(HUGE_SIZE, 16);
      });
  expect_fatal(a, "Not enough memory to alloc");
  EXPECT_NE(a.err.find("[oom-hook]"), std::string::npos) << a.err;
  ChildResult b = run_in_child(
      [hook]
      {
        kgs_on_out_of_memory = hook;
        void *p = memalloc(16);
        stdmem->realloc(p, HUGE_SIZE);
      });
  expect_fatal(b, "Not enough memory in realloc");
  EXPECT_NE(b.err.find("[oom-hook]"), std::string::npos) << b.err;
}

TEST(MemFatal, CallocOverflowDoesNotAskTheHook)
{
  ChildResult r = run_in_child(
      []
      {
        kgs_on_out_of_memory = [](size_t)
        {
          write_err("[oom-hook]\n");
          return true;
        };
        memcalloc_default(SIZE_MAX / 4, 8);
      });
  expect_fatal(r, "Not enough memory to alloc");
  EXPECT_EQ(r.err.find("[oom-hook]"), std::string::npos) << r.err;
}

TEST(MemFatal, ReallocToZeroIsNotFatal)
{
  ChildResult r = run_in_child(
      []
      {
        void *p = memalloc(100);
        if (memrealloc_default(p, 0) == nullptr) _exit(RETURNED);
        _exit(3);
      });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, RETURNED) << r.err;
}
