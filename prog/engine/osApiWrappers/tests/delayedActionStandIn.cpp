// Test stand-in of the main thread's delayed actions until they land: a locked queue that
// perform_delayed_actions empties. Weak, so that the real definitions replace it.
#include <util/kor_delayedAction.h>

#include <mutex>
#include <vector>

static std::mutex queue_mutex;
static std::vector<DelayedAction *> queue;

__attribute__((weak)) void add_delayed_action(DelayedAction *action, const char *, const char *)
{
  if (!action) return;
  std::lock_guard<std::mutex> lock(queue_mutex);
  queue.push_back(action);
}

__attribute__((weak)) void perform_delayed_actions()
{
  std::vector<DelayedAction *> ready;
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    ready.swap(queue);
  }
  for (DelayedAction *action : ready)
  {
    if (!action->precondition())
    {
      add_delayed_action(action);
      continue;
    }
    action->performAction();
    delete action;
  }
}
