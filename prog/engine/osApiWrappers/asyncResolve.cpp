// Resolving a host on a background thread and handing the IPv4 address to a callback on the main thread.
#include <osApiWrappers/kor_sockets.h>

#include <debug/kor_log.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_threads.h>
#include <util/kor_delayedAction.h>

#include <utility>

namespace
{
using sockets::ResolveCallback;
using sockets::SocketAddr;

class ResolvedAction final : public DelayedAction
{
public:
  ResolvedAction(ResolveCallback &&cb, const SocketAddr<OSAF_IPV4> &resolved) : callback(std::move(cb)), addr(resolved)
  {
  }
  void performAction() override { callback(addr); }

private:
  ResolveCallback callback;
  SocketAddr<OSAF_IPV4> addr;
};

// The background thread's work; `host` is a copy in strmem, or null for an empty host, and is freed here.
void resolve_and_deliver(char *host, uint16_t port, ResolveCallback &callback)
{
  const char *name = host ? host : "";
  logdbg("[network] async resolving address %s:%d", name, port);

  SocketAddr<OSAF_IPV4> addr;
  if (os_socket_addr_from_string(OSAF_IPV4, name, addr.ptr(), addr.SIZE) != 0 ||
      os_socket_addr_set_port(addr.ptr(), addr.SIZE, port) != 0)
    addr.sa.sin_family = AF_UNSPEC;

  if (addr.sa.sin_family == AF_INET)
  {
    char text[64] = "";
    os_socket_addr_to_string(addr.ptr(), addr.SIZE, text, sizeof(text));
    logdbg("[network] %s:%d has been resolved: %s", name, port, text);
  }
  else
    logdbg("[network] %s:%d has been failed", name, port);

  add_delayed_action(new ResolvedAction(std::move(callback), addr));
  if (host) strmem->free(host);
}
} // namespace

bool sockets::resolve_socket_addr_async(const char *host, uint16_t port, ResolveCallback callback)
{
  char *copy = host && *host ? str_dup(host, strmem) : nullptr;
  const bool started =
      execute_in_new_thread([copy, port, cb = std::move(callback)]() mutable { resolve_and_deliver(copy, port, cb); });
  if (!started && copy) strmem->free(copy);
  return started;
}
