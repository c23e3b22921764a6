// The fake resolver of the socket tests.
#include "fakeResolver.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>

// Answers address lookups from two fixed names, so that tests need no network. Creating a
// FakeResolver saves the global socket_resolver, zeroes this shared counter and installs the two
// fake functions; destroying it puts the saved resolver back, so nested instances must end in
// reverse order. Lists made by the fake lookup have to be released by the fake free function,
// which matches its allocations.
static std::atomic<int> resolver_calls = 0;

static addrinfo *make_entry(int family, const char *numeric)
{
  // Value-initialised, so ai_next is null and the list ends after this entry.
  auto *ai = new addrinfo{};
  ai->ai_family = family;
  ai->ai_socktype = SOCK_STREAM;
  if (family == AF_INET)
  {
    auto *sin = new sockaddr_in{};
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, numeric, &sin->sin_addr);
    ai->ai_addr = reinterpret_cast<sockaddr *>(sin);
    ai->ai_addrlen = sizeof(*sin);
  }
  else
  {
    auto *sin6 = new sockaddr_in6{};
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, numeric, &sin6->sin6_addr);
    ai->ai_addr = reinterpret_cast<sockaddr *>(sin6);
    ai->ai_addrlen = sizeof(*sin6);
  }
  return ai;
}

static int fake_getaddrinfo(const char *node, const char *, const addrinfo *hints, addrinfo **result)
{
  resolver_calls++;
  *result = nullptr;
  const int family = hints ? hints->ai_family : AF_UNSPEC;
  if (strcmp(node, "game.example") == 0 && family != AF_INET6)
    *result = make_entry(AF_INET, "10.1.2.3");
  else if (strcmp(node, "v6.example") == 0 && family != AF_INET)
    *result = make_entry(AF_INET6, "fd00::5");
  return *result ? 0 : EAI_NONAME;
}

static void fake_freeaddrinfo(addrinfo *list)
{
  while (list)
  {
    addrinfo *next = list->ai_next;
    // The address is deleted as the type make_entry allocated for that family.
    if (list->ai_family == AF_INET)
      delete reinterpret_cast<sockaddr_in *>(list->ai_addr);
    else
      delete reinterpret_cast<sockaddr_in6 *>(list->ai_addr);
    delete list;
    list = next;
  }
}

FakeResolver::FakeResolver() : prev(socket_resolver)
{
  resolver_calls = 0;
  socket_resolver = {&fake_getaddrinfo, &fake_freeaddrinfo};
}

FakeResolver::~FakeResolver()
{
  socket_resolver = prev;
}

int FakeResolver::calls()
{
  return resolver_calls;
}
