// A thin socket layer: engine families and types, one per-thread error number, size-checked addresses,
// the host resolver, a socket object that can re-create itself, and resolution delivered on the main thread.
#pragma once

#include <eastl/fixed_function.h>

#include <cstdint>
#include <netinet/in.h>

enum OsSocketAddressFamily
{
  OSAF_UNSPEC = 0,
  OSAF_IPV4 = 1,
  OSAF_IPV6 = 2,
  OSAF_UNIX = 3,
};

enum OsSocketType
{
  OST_TCP = 0,
  OST_UDP = 1,
};

enum OsSocketOption
{
  OSO_NONBLOCK = 0, // non-zero switches non-blocking mode on, 0 off
};

// Send flags; every send also carries MSG_NOSIGNAL. Receive flags go to the platform unchanged.
enum
{
  OSSF_DONTROUTE = 1,
  OSSF_OOB = 2,
};

typedef int os_socket_t;
constexpr os_socket_t OS_SOCKET_INVALID = -1;

// Caller storage holding a platform socket address; every function that takes one also takes its size.
struct os_socket_addr;

// Failing calls return -1 (or as noted) and keep the error number for os_socket_last_error: 22 (EINVAL) for a
// bad argument, too small a buffer or an unsupported type, 97 (EAFNOSUPPORT) for an unsupported family,
// a negative resolver code for a name that could not be resolved, else the platform's number.
int os_sockets_init();
int os_sockets_shutdown();
void assert_if_sockets_not_initialized();

// IPv4 and local sockets, stream or datagram.
os_socket_t os_socket_create(OsSocketAddressFamily family, OsSocketType type);
int os_socket_close(os_socket_t sock);
int os_socket_connect(os_socket_t sock, const os_socket_addr *addr, int addr_len);
int os_socket_bind(os_socket_t sock, const os_socket_addr *addr, int addr_len);
// A negative backlog means 128.
int os_socket_listen(os_socket_t sock, int backlog);
os_socket_t os_socket_accept(os_socket_t sock, os_socket_addr *addr, int *addr_len);
int os_socket_send(os_socket_t sock, const void *data, int len, int flags = 0);
int os_socket_sendto(os_socket_t sock, const void *data, int len, int flags, const os_socket_addr *addr, int addr_len);
int os_socket_recvfrom(os_socket_t sock, void *buf, int size, int flags, os_socket_addr *addr, int *addr_len);
int os_socket_set_option(os_socket_t sock, OsSocketOption option, int value);
// Above 0 readable, 0 time-out, -1 error; no error number is kept.
int os_socket_read_select(os_socket_t sock, int seconds, int microseconds);

// These return the platform's result and keep no error number.
int os_socket_set_reuse_addr(os_socket_t sock, bool on);
int os_socket_set_no_delay(os_socket_t sock, bool on);
int os_socket_enable_keepalive(os_socket_t sock, bool on);
int os_socket_set_send_timeout(os_socket_t sock, int seconds);
int os_socket_set_recv_timeout(os_socket_t sock, int seconds);
// Nothing to do: every send carries MSG_NOSIGNAL.
int os_socket_set_no_sigpipe(os_socket_t sock);

// The socket's pending error.
int os_socket_error(os_socket_t sock);
int os_socket_last_error();
// The error's text in `buf`, which is returned.
char *os_socket_error_str(int error, char *buf, int size);
os_socket_t os_socket_sys_handle(os_socket_t sock);

uint32_t os_htonl(uint32_t v);
uint16_t os_htons(uint16_t v);
uint32_t os_ntohl(uint32_t v);
uint16_t os_ntohs(uint16_t v);

// The host name in `buf`; when it can't be had, `fallback` copied there, or null without a fallback.
const char *os_gethostname(char *buf, int size, const char *fallback);

// Fills the address field of an IPv4 or IPv6 address, whose family must be set, from a numeric text or a
// resolved name. A resolved name replaces the whole address, port included.
bool resolve_hostname(const char *str, os_socket_addr *addr, int addr_len);
// Fills the address from "host", "host:port", "[v6 host]:port" or a local path; names are resolved.
int os_socket_addr_from_string(OsSocketAddressFamily family, const char *str, os_socket_addr *addr, int addr_len);
// The numeric address without its port, or the local path.
int os_socket_addr_to_string(const os_socket_addr *addr, int addr_len, char *buf, int buf_size);
int os_socket_addr_set_family(os_socket_addr *addr, int addr_len, OsSocketAddressFamily family);
OsSocketAddressFamily os_socket_addr_get_family(const os_socket_addr *addr, int addr_len);
// A local address has no port: setting one changes nothing, reading one fails.
int os_socket_addr_set_port(os_socket_addr *addr, int addr_len, uint16_t port);
int os_socket_addr_get_port(const os_socket_addr *addr, int addr_len);
// The raw address: 4 bytes for IPv4, 16 for IPv6.
int os_socket_addr_set(os_socket_addr *addr, int addr_len, const void *raw, int raw_len);
int os_socket_addr_get(const os_socket_addr *addr, int addr_len, void *raw, int raw_len);

namespace sockets
{
template <OsSocketAddressFamily F> struct SocketAddr;

// A platform IPv4 socket address: family, port in network order, address, zero filler.
template <> struct SocketAddr<OSAF_IPV4>
{
  static constexpr int SIZE = sizeof(sockaddr_in);

  sockaddr_in sa = {};

  os_socket_addr *ptr() { return reinterpret_cast<os_socket_addr *>(&sa); }
  const os_socket_addr *ptr() const { return reinterpret_cast<const os_socket_addr *>(&sa); }
};

class Socket
{
public:
  // With `create_now`, creates the handle as os_socket_create does; a failure leaves it closed with the error.
  Socket(OsSocketAddressFamily family, OsSocketType type, bool create_now);
  ~Socket() { close(); }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  void close();
  // Closes, then creates a new handle of the same family and type.
  void reset();
  int connect(const SocketAddr<OSAF_IPV4> &addr);
  int send(const void *data, int len, int flags = 0);
  int sendto(const SocketAddr<OSAF_IPV4> &addr, const void *data, int len, int flags = 0);
  int setopt(OsSocketOption option, int value);
  // Sends a datagram; a datagram socket that fails with 22 is re-created and sends once more.
  int sendtoWithResetOnErrorInternal(const os_socket_addr *addr, int addr_len, const void *data, int len, int flags);

  explicit operator bool() const { return sock != OS_SOCKET_INVALID; }
  os_socket_t getSocket() const { return sock; }
  int getLastError() const { return lastError; }

private:
  os_socket_t sock = OS_SOCKET_INVALID;
  int lastError = 0;
  OsSocketAddressFamily family;
  OsSocketType type;
};

using ResolveCallback = eastl::fixed_function<64, void(SocketAddr<OSAF_IPV4> &)>;

// Main thread. Resolves `host` on a new thread and hands the IPv4 address with `port` to `callback` on the main
// thread through a delayed action; an address of family 0 means it failed. The callback runs exactly once when
// this returns true; false means the thread did not start.
bool resolve_socket_addr_async(const char *host, uint16_t port, ResolveCallback callback);
} // namespace sockets
