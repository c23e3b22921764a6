// Runs the kernel's hooks so that a hook already running further up the stack is skipped, not entered again.
#pragma once

#include <cstdint>

namespace kernel_internal
{
using AnyHook = void (*)();

// One process-wide stack of the hooks being run; only the first 16 levels are remembered.
struct CallbackGuard
{
  static constexpr int MAX_HOOKS = 16;
  AnyHook callbacks[MAX_HOOKS];
  uint64_t next;
};
extern CallbackGuard callback_guard;

// Marks a hook as running for the scope.
class GuardedHookScope
{
public:
  template <typename F>
  explicit GuardedHookScope(F *hook) : hook(reinterpret_cast<AnyHook>(hook)), depth(callback_guard.next++)
  {
    if (depth < CallbackGuard::MAX_HOOKS) callback_guard.callbacks[depth] = this->hook;
    uint64_t below = depth < CallbackGuard::MAX_HOOKS ? depth : CallbackGuard::MAX_HOOKS;
    for (uint64_t i = 0; i < below; i++)
      if (callback_guard.callbacks[i] == this->hook) reentered = true;
  }
  ~GuardedHookScope()
  {
    callback_guard.next--;
    if (depth < CallbackGuard::MAX_HOOKS && callback_guard.callbacks[depth] == hook)
      callback_guard.callbacks[depth] = nullptr;
  }
  GuardedHookScope(const GuardedHookScope &) = delete;
  GuardedHookScope &operator=(const GuardedHookScope &) = delete;

  // False when the hook already runs further up the stack.
  bool mayRun() const { return !reentered; }

private:
  AnyHook hook;
  uint64_t depth;
  bool reentered = false;
};

// Calls a hook without arguments unless it is null or already running.
inline void run_guarded(void (*hook)())
{
  if (!hook) return;
  GuardedHookScope scope(hook);
  if (scope.mayRun()) hook();
}

// The quit lock: the first thread that quits or takes the fatal path takes it and keeps it.
// Logs "enter_quit_critsec" when it must wait; does nothing before init_quit_crit_sec.
void enter_quit_lock();
void leave_quit_lock();
} // namespace kernel_internal
