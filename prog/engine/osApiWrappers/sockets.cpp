// Socket calls over BSD sockets with the engine's families, types, flags and per-thread error number.
#include "socketsInternal.h"

#include <debug/kor_assert.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Maps the engine's socket calls onto BSD sockets, translating families, types and send flags on
// the way. The handle is the plain file descriptor. The core calls pass their result through one
// helper that moves errno into this thread's error number and returns -1. The boolean and timeout
// option setters and the read wait return the system result directly, so their reason stays in
// errno. Creating a socket asserts that the library was initialised first.
thread_local int socket_last_error = 0;

// Counts nested users: after two inits and one shutdown it is 1, and sockets may still be created.
static int g_socket_library_initialized = 0;

static const sockaddr *sa(const os_socket_addr *addr)
{
  return reinterpret_cast<const sockaddr *>(addr);
}
static sockaddr *sa(os_socket_addr *addr)
{
  return reinterpret_cast<sockaddr *>(addr);
}

static int platform_send_flags(int flags)
{
  // Without MSG_NOSIGNAL, sending on a stream whose peer has gone raises SIGPIPE, which ends the
  // process by default. With it the send fails with EPIPE. Engine flags not tested below are
  // dropped.
  int f = MSG_NOSIGNAL;
  if (flags & OSSF_DONTROUTE) f |= MSG_DONTROUTE;
  if (flags & OSSF_OOB) f |= MSG_OOB;
  return f;
}

static int checked(int result)
{
  // Reads errno, so no other system call may come between the failing call and this one.
  return result < 0 ? socket_fail(errno) : result;
}

int os_sockets_init()
{
  g_socket_library_initialized++;
  return 0;
}

int os_sockets_shutdown()
{
  assert_if_sockets_not_initialized();
  if (g_socket_library_initialized > 0) g_socket_library_initialized--;
  return 0;
}

void assert_if_sockets_not_initialized()
{
  KOR_ASSERTF(g_socket_library_initialized > 0,
              "Socket library has not been initialized, call os_sockets_init() before");
}

os_socket_t os_socket_create(OsSocketAddressFamily family, OsSocketType type)
{
  assert_if_sockets_not_initialized();
  if (type != OST_TCP && type != OST_UDP) return socket_fail(EINVAL);
  const int platform_type = type == OST_TCP ? SOCK_STREAM : SOCK_DGRAM;
  // The protocol is named for IPv4 only; local sockets take 0, since the IP protocol numbers don't
  // apply to them. Other families, IPv6 included, end in EINVAL.
  if (family == OSAF_IPV4) return checked(socket(AF_INET, platform_type, type == OST_TCP ? IPPROTO_TCP : IPPROTO_UDP));
  if (family == OSAF_UNIX) return checked(socket(AF_UNIX, platform_type, 0));
  return socket_fail(EINVAL);
}

int os_socket_close(os_socket_t sock)
{
  return checked(close(sock));
}

int os_socket_connect(os_socket_t sock, const os_socket_addr *addr, int addr_len)
{
  return checked(connect(sock, sa(addr), socklen_t(addr_len)));
}

int os_socket_bind(os_socket_t sock, const os_socket_addr *addr, int addr_len)
{
  return checked(bind(sock, sa(addr), socklen_t(addr_len)));
}

int os_socket_listen(os_socket_t sock, int backlog)
{
  // A negative backlog selects 128; zero is passed on unchanged.
  return checked(listen(sock, backlog < 0 ? 128 : backlog));
}

os_socket_t os_socket_accept(os_socket_t sock, os_socket_addr *addr, int *addr_len)
{
  socklen_t len = addr_len ? socklen_t(*addr_len) : 0;
  // The system needs a length to fill in an address, so addr is ignored when addr_len is null.
  const int result = accept(sock, addr_len ? sa(addr) : nullptr, addr_len ? &len : nullptr);
  // On entry *addr_len is the capacity and after success the address's real size, which may exceed
  // that capacity if the address was cut. A failure leaves it as it was.
  if (result >= 0 && addr_len) *addr_len = int(len);
  return checked(result);
}

int os_socket_send(os_socket_t sock, const void *data, int len, int flags)
{
  return checked(int(send(sock, data, size_t(len), platform_send_flags(flags))));
}

int os_socket_sendto(os_socket_t sock, const void *data, int len, int flags, const os_socket_addr *addr, int addr_len)
{
  return checked(int(sendto(sock, data, size_t(len), platform_send_flags(flags), sa(addr), socklen_t(addr_len))));
}

int os_socket_recvfrom(os_socket_t sock, void *buf, int size, int flags, os_socket_addr *addr, int *addr_len)
{
  socklen_t len = addr_len ? socklen_t(*addr_len) : 0;
  const int result =
      int(recvfrom(sock, buf, size_t(size), flags, addr_len ? sa(addr) : nullptr, addr_len ? &len : nullptr));
  // Zero counts as success here: it means an empty datagram or a stream closed by the peer.
  if (result >= 0 && addr_len) *addr_len = int(len);
  return checked(result);
}

int os_socket_set_option(os_socket_t sock, OsSocketOption option, int value)
{
  if (option != OSO_NONBLOCK) return socket_fail(EINVAL);
  const int flags = fcntl(sock, F_GETFL);
  if (flags < 0) return socket_fail(errno);
  // The current flags are read first and only the one bit is changed, because F_SETFL replaces the
  // whole set.
  return checked(fcntl(sock, F_SETFL, value ? flags | O_NONBLOCK : flags & ~O_NONBLOCK));
}

// poll rather than select: select can't take handles from 1024 on.
int os_socket_read_select(os_socket_t sock, int seconds, int microseconds)
{
  pollfd p = {sock, POLLIN, 0};
  // The sum is 64-bit because an int of microseconds overflows after about 2147 seconds.
  const int64_t usec = int64_t(seconds) * 1000000 + microseconds;
  if (usec < 0)
  {
    errno = EINVAL;
    return -1;
  }
  // Splitting the total again keeps the nanoseconds below a second, as ppoll requires: 1 second
  // and 2500000 microseconds become 3 s and 500000000 ns.
  const timespec timeout = {time_t(usec / 1000000), long(usec % 1000000) * 1000};
  // Positive when there is something to read, and also on an error or hang-up, which poll reports
  // unasked; 0 on timeout, -1 with errno on failure.
  return ppoll(&p, 1, &timeout, nullptr);
}

static int set_int_option(os_socket_t sock, int level, int name, bool on)
{
  const int value = on ? 1 : 0;
  return setsockopt(sock, level, name, &value, sizeof(value));
}

int os_socket_set_reuse_addr(os_socket_t sock, bool on)
{
  return set_int_option(sock, SOL_SOCKET, SO_REUSEADDR, on);
}
int os_socket_set_no_delay(os_socket_t sock, bool on)
{
  return set_int_option(sock, IPPROTO_TCP, TCP_NODELAY, on);
}
int os_socket_enable_keepalive(os_socket_t sock, bool on)
{
  return set_int_option(sock, SOL_SOCKET, SO_KEEPALIVE, on);
}

static int set_timeout_option(os_socket_t sock, int name, int seconds)
{
  // Zero seconds means no timeout, so the call may block without limit.
  const timeval tv = {seconds, 0};
  return setsockopt(sock, SOL_SOCKET, name, &tv, sizeof(tv));
}

int os_socket_set_send_timeout(os_socket_t sock, int seconds)
{
  return set_timeout_option(sock, SO_SNDTIMEO, seconds);
}
int os_socket_set_recv_timeout(os_socket_t sock, int seconds)
{
  return set_timeout_option(sock, SO_RCVTIMEO, seconds);
}

int os_socket_set_no_sigpipe(os_socket_t)
{
  // Nothing to set per socket, as every send already carries MSG_NOSIGNAL.
  return 0;
}

int os_socket_error(os_socket_t sock)
{
  int error = 0;
  socklen_t len = sizeof(error);
  // Reading SO_ERROR also clears it, so a pending error, such as that of a non-blocking connect,
  // is returned once. It is handed back as the result and not stored in socket_last_error.
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) < 0) return socket_fail(errno);
  return error;
}

int os_socket_last_error()
{
  // Successful calls here don't reset the number, so it has meaning only right after a failure.
  return socket_last_error;
}

// Negative numbers are the resolver's own codes.
char *os_socket_error_str(int error, char *buf, int size)
{
  if (!buf || size < 1) return buf;
  // This form of strerror_r may return a fixed string and leave buf untouched, hence the copy
  // below whenever text is not buf.
  const char *text = error < 0 ? gai_strerror(error) : strerror_r(error, buf, size_t(size));
  if (text && *text)
  {
    if (text != buf)
    {
      const size_t len = strnlen(text, size_t(size) - 1);
      memcpy(buf, text, len);
      buf[len] = 0;
    }
    return buf;
  }
  const int len = snprintf(buf, size_t(size), "Unknown error %d", error);
  // snprintf returns the full length even if it had to cut: "Unknown error 5" needs 15 characters,
  // so a size of 15 or less is reported. The cut text is still terminated and returned.
  if ((unsigned)len >= (unsigned)size)
    kor_assert_failed(false, __FILE__, __LINE__, __FUNCTION__, "(unsigned)sprintf_result_len_ < (unsigned)len",
                      nullptr);
  return buf;
}

os_socket_t os_socket_sys_handle(os_socket_t sock)
{
  return sock;
}

uint32_t os_htonl(uint32_t v)
{
  return htonl(v);
}
uint16_t os_htons(uint16_t v)
{
  return htons(v);
}
uint32_t os_ntohl(uint32_t v)
{
  return ntohl(v);
}
uint16_t os_ntohs(uint16_t v)
{
  return ntohs(v);
}

const char *os_gethostname(char *buf, int size, const char *fallback)
{
  if (buf && size > 0 && gethostname(buf, size_t(size)) == 0) return buf;
  // Null is returned only when the host name can't be had and there is no fallback or no buffer to
  // put it in. A long fallback is cut to size - 1 characters.
  if (!fallback || !buf || size < 1) return nullptr;
  const size_t len = strnlen(fallback, size_t(size) - 1);
  memcpy(buf, fallback, len);
  buf[len] = 0;
  return buf;
}
