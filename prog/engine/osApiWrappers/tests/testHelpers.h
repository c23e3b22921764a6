// Helpers of the lock tests: an assertion recorder and a thread whose blocking can be observed.
#pragma once

#include <debug/kor_assert.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Records failed assertions instead of ending the process, for the life of the object.
class AssertRecorder
{
public:
  AssertRecorder() : prev(kgs_assertion_handler)
  {
    conditions().clear();
    kgs_assertion_handler = &record;
  }
  ~AssertRecorder() { kgs_assertion_handler = prev; }
  const std::vector<std::string> &failed() const { return conditions(); }

private:
  static std::vector<std::string> &conditions()
  {
    static std::vector<std::string> c;
    return c;
  }
  static bool record(bool, const char *, int, const char *, const char *cond, const char *, const KorvoSafeArg *, int)
  {
    conditions().push_back(cond);
    return false;
  }
  kgs_assertion_handler_t prev;
};

// True when the thread sleeps in the kernel ("S" in /proc), as it does when blocked in a wait.
inline bool thread_is_sleeping(pid_t tid)
{
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/stat", int(tid));
  FILE *f = fopen(path, "r");
  if (!f) return false;
  char buf[512];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = 0;
  const char *p = strrchr(buf, ')');
  return p && p[1] == ' ' && p[2] == 'S';
}

// Runs a call on its own thread and tells when it blocks and when it returns.
class Waiter
{
public:
  explicit Waiter(std::function<int()> call)
      : done(result.get_future()), thread(
                                       [this, call]
                                       {
                                         tid = gettid();
                                         result.set_value(call());
                                       })
  {
  }
  ~Waiter() { thread.join(); }

  // Waits up to 10 s for the thread to block; false when it didn't.
  bool blocked()
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline)
    {
      if (pid_t t = tid.load(); t && thread_is_sleeping(t)) return true;
      if (returned()) return false;
      sched_yield();
    }
    return false;
  }
  bool returned() { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  bool returns_within(std::chrono::milliseconds limit) { return done.wait_for(limit) == std::future_status::ready; }
  int value() { return done.get(); }

private:
  std::atomic<pid_t> tid = 0;
  std::promise<int> result;
  std::future<int> done;
  std::thread thread;
};
