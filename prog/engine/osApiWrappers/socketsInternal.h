// Shared by the socket sources: the per-thread error number, family sizes and the platform resolver.
#pragma once

#include <osApiWrappers/kor_sockets.h>

#include <netdb.h>

// The error number of this thread's last failed socket call.
extern thread_local int socket_last_error;

inline int socket_fail(int error)
{
  socket_last_error = error;
  return -1;
}

// The platform resolver behind one record, so that tests can answer for names without DNS.
struct SocketResolver
{
  int (*getaddrinfo)(const char *node, const char *service, const addrinfo *hints, addrinfo **result);
  void (*freeaddrinfo)(addrinfo *result);
};
extern SocketResolver socket_resolver;
