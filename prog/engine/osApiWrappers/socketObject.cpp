// sockets::Socket: a socket handle that keeps its family and type, so that it can re-create itself.
#include "socketsInternal.h"

#include <debug/kor_log.h>

#include <cerrno>

namespace sockets
{
// Owns one socket handle together with the family and type needed to open it again. Operations
// pass the handle to the os_socket calls and, when one fails, copy the thread's error number into
// the object, where later calls on the thread can't overwrite it. Closing marks the handle
// invalid, so repeated closes do nothing, and reset builds on that to swap in a new handle.
Socket::Socket(OsSocketAddressFamily family_, OsSocketType type_, bool create_now) : family(family_), type(type_)
{
  if (create_now) reset();
}

void Socket::close()
{
  if (sock == OS_SOCKET_INVALID) return;
  os_socket_close(sock);
  sock = OS_SOCKET_INVALID;
}

void Socket::reset()
{
  close();
  sock = os_socket_create(family, type);
  if (sock == OS_SOCKET_INVALID) lastError = socket_last_error;
}

int Socket::connect(const SocketAddr<OSAF_IPV4> &addr)
{
  if (os_socket_connect(sock, addr.ptr(), addr.SIZE) == 0) return 0;
  lastError = socket_last_error;
  return -1;
}

int Socket::send(const void *data, int len, int flags)
{
  // A stream socket may accept fewer bytes than len, so a result that isn't negative can still be
  // a partial send.
  const int sent = os_socket_send(sock, data, len, flags);
  if (sent < 0) lastError = socket_last_error;
  return sent;
}

int Socket::sendto(const SocketAddr<OSAF_IPV4> &addr, const void *data, int len, int flags)
{
  const int sent = os_socket_sendto(sock, data, len, flags, addr.ptr(), addr.SIZE);
  if (sent < 0) lastError = socket_last_error;
  return sent;
}

int Socket::setopt(OsSocketOption option, int value)
{
  if (os_socket_set_option(sock, option, value) == 0) return 0;
  lastError = socket_last_error;
  return -1;
}

int Socket::sendtoWithResetOnErrorInternal(const os_socket_addr *addr, int addr_len, const void *data, int len,
                                           int flags)
{
  const int sent = os_socket_sendto(sock, data, len, flags, addr, addr_len);
  if (sent >= 0) return sent;
  // Only EINVAL on a UDP socket is taken as a dead handle; other failures go back to the caller
  // with the handle kept.
  if (socket_last_error != EINVAL || type != OST_UDP)
  {
    lastError = socket_last_error;
    return -1;
  }
  char text[32] = "";
  os_socket_addr_to_string(addr, addr_len, text, sizeof(text));
  logdbg("[network] failed to send UDP frame to %s. socket had been destroyed.", text);
  reset();
  if (sock == OS_SOCKET_INVALID) return -1;
  // One retry only, so a persistent failure can't loop. The new handle has default options, and
  // settings made through setopt on the old one are not carried over.
  return os_socket_sendto(sock, data, len, flags, addr, addr_len);
}
} // namespace sockets
