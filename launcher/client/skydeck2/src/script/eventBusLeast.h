// The shell's sends to the event bus, in their least form until the bus's native sends and its script module
// "eventbus" are built: no script can subscribe yet, so no event name has a listener and nothing is ever sent.
#pragma once

namespace shell_bus
{
// Whether a bound script machine listens to `name` from `source`: never, while scripts have no way to subscribe.
inline bool has_listeners(const char *, const char *)
{
  return false;
}
// Queues `name` from `source` for the listeners; there are none yet.
inline void send_event(const char *, const char *) {}
} // namespace shell_bus
