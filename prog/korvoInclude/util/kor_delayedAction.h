// Work handed to the main thread. Stand-in: only what the sockets need, until the delayed actions land.
#pragma once

// A unit of work for the main thread. Once queued it belongs to the queue, which deletes it after running it.
class DelayedAction
{
public:
  virtual bool precondition() { return true; }
  virtual ~DelayedAction() {}
  virtual void performAction() = 0;
};

// Any thread.
void add_delayed_action(DelayedAction *action, const char *label = nullptr, const char *unused = nullptr);
// Main thread only: runs the queued actions.
void perform_delayed_actions();
