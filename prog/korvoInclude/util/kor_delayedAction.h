// Work handed to the main thread: queued actions and callbacks that the main loop performs under a time quota.
#pragma once

#include <cstdint>

// A unit of work for the main thread. Once queued it belongs to the queue, which deletes it after running it.
class DelayedAction
{
public:
  // An action whose precondition is false is skipped and stays queued.
  virtual bool precondition() { return true; }
  virtual ~DelayedAction() {}
  virtual void performAction() = 0;
};

// Any thread. A null action or callback is ignored; the last argument is not used.
void add_delayed_action(DelayedAction *action, const char *label = nullptr, const char *unused = nullptr);
// Buffered records wait at least until the next pass.
void add_delayed_action_buffered(DelayedAction *action, const char *label = nullptr, const char *unused = nullptr);
void add_delayed_callback(void (*cb)(void *), void *arg, const char *label = nullptr, const char *unused = nullptr);
void add_delayed_callback_buffered(void (*cb)(void *), void *arg, const char *label = nullptr,
                                   const char *unused = nullptr);
// Removes and deletes a queued action of the main list; false when it isn't there.
bool remove_delayed_action(DelayedAction *action);

// Main thread only: runs the ready records in order until the quota is spent.
void perform_delayed_actions();
void set_delayed_action_max_quota(int usec);

// Runs `action` on the main thread and returns once it has run. On the main thread it runs at once unless
// `perform_while_waiting` asks for it to be queued and the passes run until it is done.
void execute_delayed_action_on_main_thread(DelayedAction *action, bool perform_while_waiting, int sleep_msec);

// Called with the label and length of every run that took longer than 100 ms; skipped when null.
extern void (*kgs_lag_handler)(const char *label, float ms);
void default_lag_handler(const char *label, float ms);

// Times a scope and reports it to the lag hook like a delayed action's run.
class ScopedPerfLag
{
public:
  explicit ScopedPerfLag(const char *label);
  ~ScopedPerfLag();
  ScopedPerfLag(const ScopedPerfLag &) = delete;
  ScopedPerfLag &operator=(const ScopedPerfLag &) = delete;

private:
  const char *label;
  int64_t start;
};

// Idle-cycle actions: pairs called once per run of perform_regular_actions_for_idle_cycle.
void register_regular_action_to_idle_cycle(void (*cb)(void *), void *arg);
void unregister_regular_action_to_idle_cycle(void (*cb)(void *), void *arg);
void perform_regular_actions_for_idle_cycle();
