// Socket addresses: size-checked access to platform addresses, their text forms and the host resolver.
#include "socketsInternal.h"

#include <debug/kor_assert.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

// Converts socket addresses to and from text and gives access to their family, port and raw bytes.
// An address arrives as opaque storage plus its size, and the accessors check that size against
// the stored family before they cast to a platform structure. Parsing zeroes the storage, stores
// the family, splits off the port and hands the host to the lookup, which relies on the family
// being there already. The port is written last, because a resolver answer overwrites the whole
// structure. Failing calls with an int result return -1 and leave the reason in the thread's
// socket_last_error.
SocketResolver socket_resolver = {&getaddrinfo, &freeaddrinfo};

// A local path may fill this array completely and then has no terminating zero, so reads of
// sun_path must be bounded by this size.
static constexpr int LOCAL_PATH_MAX = sizeof(sockaddr_un::sun_path);
static constexpr int MAX_HOST_LEN = 255;

static sockaddr *sa(os_socket_addr *addr)
{
  return reinterpret_cast<sockaddr *>(addr);
}
static const sockaddr *sa(const os_socket_addr *addr)
{
  return reinterpret_cast<const sockaddr *>(addr);
}

// The smallest address of a platform family, 0 for the families this layer does not know.
static int min_addr_size(int platform_family)
{
  switch (platform_family)
  {
  // An address without a family still counts as known, with the IPv4 size as its minimum. Zeroed
  // storage therefore passes checked_family as family 0, which is a valid result and not an error.
  case AF_UNSPEC:
    return sizeof(sockaddr_in);
  case AF_INET:
    return sizeof(sockaddr_in);
  case AF_INET6:
    return sizeof(sockaddr_in6);
  case AF_UNIX:
    return sizeof(sockaddr_un);
  default:
    return 0;
  }
}

// The stored platform family, or -1 with the error kept when the address is null or too small to hold one.
static int stored_family(const os_socket_addr *addr, int addr_len)
{
  // The size must cover the family field before it is read; the per-family minimum can only be
  // checked once the family is known.
  if (!addr || addr_len < int(sizeof(sa_family_t))) return socket_fail(EINVAL);
  return sa(addr)->sa_family;
}

// The stored family when it is known and the size holds it; else -1 with 22 for a short address, 97 otherwise.
static int checked_family(const os_socket_addr *addr, int addr_len)
{
  const int family = stored_family(addr, addr_len);
  if (family < 0) return -1;
  const int min_size = min_addr_size(family);
  if (!min_size) return socket_fail(EAFNOSUPPORT);
  if (addr_len < min_size) return socket_fail(EINVAL);
  return family;
}

// The address field of an IPv4 or IPv6 address and its size.
static void *ip_field(os_socket_addr *addr, int family, int &size)
{
  size = family == AF_INET ? 4 : 16;
  if (family == AF_INET) return &reinterpret_cast<sockaddr_in *>(addr)->sin_addr;
  return &reinterpret_cast<sockaddr_in6 *>(addr)->sin6_addr;
}

// Expects the wanted family in the address on entry and fills in only that family. Numeric text is
// handled first, and only other names go to the resolver. The two paths differ in what they write:
// numeric text changes just the address field, while a resolver answer replaces the whole
// structure, including the port.
bool resolve_hostname(const char *str, os_socket_addr *address, int len)
{
  sockaddr *addr = sa(address);
  const size_t addr_len = len > 0 ? size_t(len) : 0;
  if (!KOR_VERIFY(str) || !KOR_VERIFY(*str) || !KOR_VERIFY(addr)) return false;
  if (!KOR_VERIFY(addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) return false;
  // The size is compared with the stored family's own structure, since both the numeric path and
  // the final copy write into that layout.
  if (!KOR_VERIFY(addr_len >= ((addr->sa_family == AF_INET) ? sizeof(sockaddr_in) : sizeof(sockaddr_in6))))
    return false;

  const int family = addr->sa_family;
  int field_size;
  if (inet_pton(family, str, ip_field(address, family, field_size)) == 1) return true;

  addrinfo hints = {};
  hints.ai_family = family;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo *result = nullptr;
  const int rescode = socket_resolver.getaddrinfo(str, nullptr, &hints, &result);
  // Success must come with a list and failure without one. The branch below still handles both
  // mismatches, so a code of 0 without a list becomes EAI_FAIL.
  KOR_ASSERT(!rescode != !result);
  if (rescode != 0 || !result)
  {
    if (result) socket_resolver.freeaddrinfo(result);
    // The resolver's own code tells why; only a system failure keeps its reason in errno.
    socket_last_error = rescode == EAI_SYSTEM ? errno : rescode ? rescode : EAI_FAIL;
    return false;
  }
  KOR_ASSERT(result->ai_family == addr->sa_family);
  const size_t copy_size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // Only the first entry of the list is considered. Its length is checked as well as its family,
  // because the copy reads copy_size bytes from it.
  const bool usable = result->ai_family == family && result->ai_addrlen >= copy_size;
  if (usable) memcpy(addr, result->ai_addr, copy_size);
  // The entry's address belongs to the list, so the copy has to come before this call.
  socket_resolver.freeaddrinfo(result);
  if (!usable) socket_last_error = EAFNOSUPPORT;
  return usable;
}

// Reads a whole decimal port of at most 65535; an empty text is port 0.
static bool parse_port(const char *text, uint16_t &port)
{
  uint32_t value = 0;
  for (const char *p = text; *p; p++)
  {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + uint32_t(*p - '0');
    // Checking after each digit also keeps the arithmetic in range: value is at most 65535 before
    // the next step, so it can't exceed 655359. "65536" fails on its last digit.
    if (value > 65535) return false;
  }
  port = uint16_t(value);
  return true;
}

// Accepts a local path, or a host with an optional port. IPv4 takes the port after the first
// colon; IPv6 has colons of its own, so there a port is recognised only after "]:". Text without a
// port goes to the lookup whole, and the port stays 0.
int os_socket_addr_from_string(OsSocketAddressFamily family, const char *str, os_socket_addr *addr, int addr_len)
{
  if (!str || !*str || !addr) return socket_fail(EINVAL);
  // A negative size clears nothing and is then refused by the family's size check.
  memset(addr, 0, size_t(addr_len > 0 ? addr_len : 0));

  if (family == OSAF_UNIX)
  {
    if (addr_len < int(sizeof(sockaddr_un))) return socket_fail(EINVAL);
    auto *un = reinterpret_cast<sockaddr_un *>(addr);
    un->sun_family = AF_UNIX;
    // The zeroed storage terminates the path wherever it has room to.
    memcpy(un->sun_path, str, strnlen(str, LOCAL_PATH_MAX));
    return 0;
  }

  const char *host = str;
  const char *separator = nullptr;
  if (family == OSAF_IPV4)
  {
    if (addr_len < int(sizeof(sockaddr_in))) return socket_fail(EINVAL);
    sa(addr)->sa_family = AF_INET;
    separator = strchr(str, ':');
  }
  else if (family == OSAF_IPV6)
  {
    if (addr_len < int(sizeof(sockaddr_in6))) return socket_fail(EINVAL);
    sa(addr)->sa_family = AF_INET6;
    if (const char *close = strstr(str, "]:"))
    {
      // For "[::1]:80" the separator is the colon after the bracket and host starts behind the
      // opening one. Taking one off the separator below gives the closing bracket as the end, so
      // host_len is 3.
      separator = close + 1;
      const char *open = static_cast<const char *>(memchr(str, '[', size_t(close - str)));
      host = open ? open + 1 : str;
    }
  }
  else
    return socket_fail(EAFNOSUPPORT);

  if (!separator) return resolve_hostname(str, addr, addr_len) ? 0 : -1;

  const char *host_end = family == OSAF_IPV6 ? separator - 1 : separator;
  const size_t host_len = size_t(host_end - host);
  uint16_t port;
  // The length test guards the fixed buffer below, which has one more byte for the terminator. The
  // port is checked here too, so a malformed one fails before any lookup is made.
  if (host_len > MAX_HOST_LEN || !parse_port(separator + 1, port)) return socket_fail(EINVAL);
  char host_text[MAX_HOST_LEN + 1];
  memcpy(host_text, host, host_len);
  host_text[host_len] = 0;
  // An empty host would reach the resolver's checks, which stop the process.
  if (!host_len) return socket_fail(EINVAL);
  if (!resolve_hostname(host_text, addr, addr_len)) return -1;
  // Setting the port before the lookup would lose it whenever the resolver supplies the address.
  return os_socket_addr_set_port(addr, addr_len, port);
}

// Writes the address only, without the port. A buffer too small for an IP address is an error,
// while a local path is cut to fit and still reports success.
int os_socket_addr_to_string(const os_socket_addr *addr, int addr_len, char *buf, int buf_size)
{
  if (!addr || !buf || buf_size < 1) return socket_fail(EINVAL);
  const int family = checked_family(addr, addr_len);
  if (family < 0) return -1;
  if (family == AF_INET || family == AF_INET6)
  {
    int field_size;
    const void *field = ip_field(const_cast<os_socket_addr *>(addr), family, field_size);
    return inet_ntop(family, field, buf, socklen_t(buf_size)) ? 0 : socket_fail(errno);
  }
  if (family == AF_UNIX)
  {
    const char *path = reinterpret_cast<const sockaddr_un *>(addr)->sun_path;
    // The search stops at the smaller of the buffer room and the path array, as the stored path
    // may lack a terminator. With a buffer of 16 bytes, at most 15 characters are copied.
    const size_t len = strnlen(path, size_t(buf_size - 1 < LOCAL_PATH_MAX ? buf_size - 1 : LOCAL_PATH_MAX));
    memcpy(buf, path, len);
    buf[len] = 0;
    return 0;
  }
  return socket_fail(EAFNOSUPPORT);
}

// Works on storage whose current family is unset or unknown, so it doesn't go through
// checked_family. Only the family field changes; a size too small for the family gives the same
// EINVAL as an unsupported family.
int os_socket_addr_set_family(os_socket_addr *addr, int addr_len, OsSocketAddressFamily family)
{
  if (!addr) return socket_fail(EINVAL);
  if (family == OSAF_IPV4 && addr_len >= int(sizeof(sockaddr_in)))
    sa(addr)->sa_family = AF_INET;
  else if (family == OSAF_IPV6 && addr_len >= int(sizeof(sockaddr_in6)))
    sa(addr)->sa_family = AF_INET6;
  else
    return socket_fail(EINVAL);
  return 0;
}

OsSocketAddressFamily os_socket_addr_get_family(const os_socket_addr *addr, int addr_len)
{
  switch (checked_family(addr, addr_len))
  {
  case AF_INET:
    return OSAF_IPV4;
  case AF_INET6:
    return OSAF_IPV6;
  case AF_UNIX:
    return OSAF_UNIX;
  default:
    return OSAF_UNSPEC;
  }
}

// A local address has no port, so setting one succeeds and changes nothing, whereas
// os_socket_addr_get_port reports an error for it.
int os_socket_addr_set_port(os_socket_addr *addr, int addr_len, uint16_t port)
{
  const int family = checked_family(addr, addr_len);
  if (family == AF_INET)
    reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons(port);
  else if (family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = htons(port);
  else if (family != AF_UNIX)
    return family < 0 ? -1 : socket_fail(EAFNOSUPPORT);
  return 0;
}

int os_socket_addr_get_port(const os_socket_addr *addr, int addr_len)
{
  const int family = checked_family(addr, addr_len);
  if (family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port);
  if (family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_port);
  return family < 0 ? -1 : socket_fail(EAFNOSUPPORT);
}

// The raw address field of an IPv4 or IPv6 address, checked against `raw_len`; null with the error kept.
static void *raw_field(const os_socket_addr *addr, int addr_len, const void *raw, int raw_len)
{
  if (!addr || !raw) return socket_fail(EINVAL), nullptr;
  const int family = checked_family(addr, addr_len);
  if (family < 0) return nullptr;
  // Local and unset families pass checked_family but have no fixed-size address field to hand out.
  if (family != AF_INET && family != AF_INET6) return socket_fail(EAFNOSUPPORT), nullptr;
  int field_size;
  void *field = ip_field(const_cast<os_socket_addr *>(addr), family, field_size);
  // A larger raw buffer is accepted, and only the first 4 or 16 bytes of it are used.
  if (raw_len < field_size) return socket_fail(EINVAL), nullptr;
  return field;
}

int os_socket_addr_set(os_socket_addr *addr, int addr_len, const void *raw, int raw_len)
{
  void *field = raw_field(addr, addr_len, raw, raw_len);
  if (!field) return -1;
  // The bytes are copied as they stand, in network order. raw_field has already limited the family
  // to IPv4 or IPv6, so anything other than IPv4 here takes 16 bytes.
  memcpy(field, raw, sa(addr)->sa_family == AF_INET ? 4 : 16);
  return 0;
}

int os_socket_addr_get(const os_socket_addr *addr, int addr_len, void *raw, int raw_len)
{
  const void *field = raw_field(addr, addr_len, raw, raw_len);
  if (!field) return -1;
  memcpy(raw, field, sa(addr)->sa_family == AF_INET ? 4 : 16);
  return 0;
}
