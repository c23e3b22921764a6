// Socket layer: creation, options, the address helpers and their text forms, the resolver and the socket object.
#include <osApiWrappers/kor_sockets.h>

#include "fakeResolver.h"
#include "threadsTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Exercises the socket layer through its C functions and its socket object, and reads the results
// back from the platform with getsockopt, fcntl and getsockname. SetUp and TearDown pair one
// library init with one shutdown, and a recorded assert fails the test at its end. Failures are
// checked in two steps, the return value and then the stored last error, which has to be read
// before another call replaces it. Host names go to the FakeResolver member, whose fixed answers
// the address tests rely on.
class Sockets : public testing::Test
{
protected:
  void SetUp() override { os_sockets_init(); }
  void TearDown() override
  {
    os_sockets_shutdown();
    EXPECT_TRUE(asserts.entries().empty());
  }

  AssertLog asserts;
  FakeResolver resolver;
};

// Only changes the pointer's type. The size passed along with the pointer is what tells the socket
// layer how much storage there is.
static os_socket_addr *as_addr(void *p)
{
  return static_cast<os_socket_addr *>(p);
}

// The port a socket is bound to, 0 when unbound.
static int bound_port(os_socket_t s)
{
  sockaddr_in sin = {};
  socklen_t len = sizeof(sin);
  // A failed query gives -1, which keeps it apart from 0, the answer for an unbound socket.
  if (getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len) != 0) return -1;
  return ntohs(sin.sin_port);
}

// Fills the fields directly, so that tests using it don't depend on the text parser. Port 0 lets
// bind choose a free port.
static sockets::SocketAddr<OSAF_IPV4> loopback(uint16_t port)
{
  sockets::SocketAddr<OSAF_IPV4> a;
  a.sa.sin_family = AF_INET;
  a.sa.sin_port = htons(port);
  a.sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TEST_F(Sockets, CreateTakesIPv4AndLocalStreamsAndDatagramsOnly)
{
  // Plain numbers let refused combinations sit in the same table. Type 0 is a stream and type 1 a
  // datagram. Family 2, which the address table below uses for IPv6 texts, is refused here
  // although its addresses can be parsed.
  const struct
  {
    int family, type;
    bool ok;
  } cases[] = {{1, 0, true},  {1, 1, true},  {3, 0, true},  {3, 1, true},
               {2, 0, false}, {0, 0, false}, {4, 1, false}, {1, 2, false}};
  for (const auto &c : cases)
  {
    const os_socket_t s = os_socket_create(OsSocketAddressFamily(c.family), OsSocketType(c.type));
    if (!c.ok)
    {
      EXPECT_EQ(s, OS_SOCKET_INVALID) << c.family << "/" << c.type;
      EXPECT_EQ(os_socket_last_error(), EINVAL);
      continue;
    }
    ASSERT_GE(s, 0) << c.family << "/" << c.type;
    int type = 0;
    socklen_t len = sizeof(type);
    // The kernel is asked for the type, since a valid handle alone doesn't show which kind of
    // socket was made.
    getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, c.type == 0 ? SOCK_STREAM : SOCK_DGRAM);
    EXPECT_EQ(os_socket_close(s), 0);
  }
}

// Stands outside the fixture, whose init would raise the count above zero. It also relies on every
// earlier test in the process having paired its init and shutdown.
TEST(SocketsInit, UseBeforeInitIsReported)
{
  AssertLog asserts;
  const std::string report = "g_socket_library_initialized > 0|Socket library has not been initialized, call "
                             "os_sockets_init() before";
  // Create and close both run without init, yet exactly one report is expected from the pair.
  os_socket_close(os_socket_create(OSAF_IPV4, OST_UDP));
  EXPECT_EQ(asserts.entries(), std::vector<std::string>{report});

  // Inits are counted: two calls take the count to 2, and two shutdowns bring it back to 0 without
  // a new report.
  EXPECT_EQ(os_sockets_init(), 0);
  EXPECT_EQ(os_sockets_init(), 0);
  EXPECT_EQ(os_sockets_shutdown(), 0);
  EXPECT_EQ(os_sockets_shutdown(), 0);
  EXPECT_EQ(asserts.entries().size(), 1u);
  // One shutdown too many is reported and leaves the count at zero.
  EXPECT_EQ(os_sockets_shutdown(), 0);
  EXPECT_EQ(asserts.entries().size(), 2u);
  // A single init must be enough again. Had the surplus shutdown taken the count to -1, this would
  // only reach 0 and the next create would be reported.
  os_sockets_init();
  os_socket_close(os_socket_create(OSAF_IPV4, OST_UDP));
  EXPECT_EQ(asserts.entries().size(), 2u);
  os_sockets_shutdown();
}

TEST_F(Sockets, AddressFromStringTable)
{
  // A port has to be a whole decimal number up to 65535, and a missing one or a bare colon means
  // 0. An IPv6 text needs brackets to carry a port, because "::1" alone is all host. Refusals by
  // the parser give EINVAL or EAFNOSUPPORT, while a failed lookup leaves the resolver's own
  // EAI_NONAME in the same place.
  const struct
  {
    int family;
    const char *text;
    // The size told to the parser, not that of the storage, which is large enough for each row.
    // IPv4 needs 16 bytes and IPv6 needs 28, so 8 and 16 are the too-short cases.
    int size;
    int error; // 0 for success
    // Rows that expect an error leave these two at their defaults, since the loop moves on before
    // reading them.
    const char *address = nullptr;
    int port = 0;
  } cases[] = {
      {1, "127.0.0.1:8125", 16, 0, "127.0.0.1", 8125},
      {1, "127.0.0.1", 16, 0, "127.0.0.1", 0},
      {1, "127.0.0.1:", 16, 0, "127.0.0.1", 0},
      {1, "127.0.0.1:65535", 16, 0, "127.0.0.1", 65535},
      {1, "game.example:80", 16, 0, "10.1.2.3", 80},
      {2, "[::1]:8125", 28, 0, "::1", 8125},
      {2, "::1", 28, 0, "::1", 0},
      {2, "[v6.example]:443", 28, 0, "fd00::5", 443},
      {1, "127.0.0.1:70000", 16, EINVAL},
      {1, "127.0.0.1:81x", 16, EINVAL},
      {1, "127.0.0.1:-1", 16, EINVAL},
      {1, "127.0.0.1:8125", 8, EINVAL},
      {2, "[::1]:8125", 16, EINVAL},
      {1, ":80", 16, EINVAL},
      {1, "", 16, EINVAL},
      {1, nullptr, 16, EINVAL},
      {4, "127.0.0.1", 16, EAFNOSUPPORT},
      {1, "no.such.host:80", 16, EAI_NONAME},
      {1, "no.such.host", 16, EAI_NONAME},
      {2, "127.0.0.1", 28, EAI_NONAME},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    sockaddr_storage storage;
    // The filler exposes fields the parser forgets to set. A port left untouched would read as
    // 0xABAB, that is 43947, and not as the expected 0.
    memset(&storage, 0xAB, sizeof(storage));
    os_socket_addr *addr = as_addr(&storage);
    const int result = os_socket_addr_from_string(OsSocketAddressFamily(c.family), c.text, addr, c.size);
    if (c.error)
    {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(os_socket_last_error(), c.error);
      continue;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(os_socket_addr_get_family(addr, c.size), OsSocketAddressFamily(c.family));
    EXPECT_EQ(os_socket_addr_get_port(addr, c.size), c.port);
    char text[64];
    ASSERT_EQ(os_socket_addr_to_string(addr, c.size, text, sizeof(text)), 0);
    EXPECT_STREQ(text, c.address);
  }
}

TEST_F(Sockets, HostPartOf256CharactersIsRefused)
{
  sockaddr_in sin;
  // The limit counts the host without ":80". With 255 characters the name still reaches the
  // lookup; one more is refused before it, and the differing error codes tell the two apart.
  const std::string host(255, 'h');
  EXPECT_EQ(os_socket_addr_from_string(OSAF_IPV4, (host + ":80").c_str(), as_addr(&sin), sizeof(sin)), -1);
  EXPECT_EQ(os_socket_last_error(), EAI_NONAME); // resolved, and not found
  EXPECT_EQ(os_socket_addr_from_string(OSAF_IPV4, (host + "h:80").c_str(), as_addr(&sin), sizeof(sin)), -1);
  EXPECT_EQ(os_socket_last_error(), EINVAL);
}

TEST_F(Sockets, LocalPathOfFullLengthStaysInsideItsStorage)
{
  // Exactly the smallest local address, on the heap, so that a byte beyond it is caught.
  auto storage = std::make_unique<unsigned char[]>(sizeof(sockaddr_un));
  os_socket_addr *addr = as_addr(storage.get());
  // Fills sun_path to its last byte and so leaves no room for a terminator. Code that reads the
  // path back must stop at the size of the field.
  const std::string path(sizeof(sockaddr_un::sun_path), 'p');
  ASSERT_EQ(os_socket_addr_from_string(OSAF_UNIX, path.c_str(), addr, sizeof(sockaddr_un)), 0);
  EXPECT_EQ(os_socket_addr_get_family(addr, sizeof(sockaddr_un)), OSAF_UNIX);

  char text[200];
  ASSERT_EQ(os_socket_addr_to_string(addr, sizeof(sockaddr_un), text, sizeof(text)), 0);
  EXPECT_EQ(text, path);
  // A short buffer is not an error for a path: 10 bytes take nine characters and the terminator.
  ASSERT_EQ(os_socket_addr_to_string(addr, sizeof(sockaddr_un), text, 10), 0);
  EXPECT_STREQ(text, "ppppppppp");

  // The whole structure is required. One byte less is refused even though this short path would
  // fit.
  EXPECT_EQ(os_socket_addr_from_string(OSAF_UNIX, "/tmp/x", addr, sizeof(sockaddr_un) - 1), -1);
  EXPECT_EQ(os_socket_last_error(), EINVAL);
}

TEST_F(Sockets, AddressHelpersCheckSizeAndFamily)
{
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  os_socket_addr *v4 = as_addr(&sin);
  sockaddr_un un = {};
  un.sun_family = AF_UNIX;
  os_socket_addr *local = as_addr(&un);
  sockaddr_storage other = {};
  other.ss_family = AF_APPLETALK;
  char text[64];

  const struct
  {
    const char *what;
    std::function<int()> call;
    // The family getter signals failure with 0 instead of -1, so its rows expect 0 and rely on the
    // error code to show the reason.
    int result, error;
  } checks[] = {
      {"to_string, 15-byte IPv4", [&] { return os_socket_addr_to_string(v4, 15, text, sizeof(text)); }, -1, EINVAL},
      {"to_string, null buffer", [&] { return os_socket_addr_to_string(v4, 16, nullptr, 8); }, -1, EINVAL},
      {"to_string, other family", [&] { return os_socket_addr_to_string(as_addr(&other), sizeof(other), text, 64); },
       -1, EAFNOSUPPORT},
      {"get_port, local", [&] { return os_socket_addr_get_port(local, sizeof(un)); }, -1, EAFNOSUPPORT},
      {"get_port, 15-byte IPv4", [&] { return os_socket_addr_get_port(v4, 15); }, -1, EINVAL},
      {"set_port, other family", [&] { return os_socket_addr_set_port(as_addr(&other), sizeof(other), 1); }, -1,
       EAFNOSUPPORT},
      {"set_family, local", [&] { return os_socket_addr_set_family(v4, sizeof(sin), OSAF_UNIX); }, -1, EINVAL},
      {"set_family, IPv6 in 16 bytes", [&] { return os_socket_addr_set_family(v4, sizeof(sin), OSAF_IPV6); }, -1,
       EINVAL},
      {"get_family, null", [&] { return int(os_socket_addr_get_family(nullptr, 16)); }, 0, EINVAL},
      {"get_family, 1 byte", [&] { return int(os_socket_addr_get_family(v4, 1)); }, 0, EINVAL},
      {"get_family, other family", [&] { return int(os_socket_addr_get_family(as_addr(&other), sizeof(other))); }, 0,
       EAFNOSUPPORT},
      {"raw set, short raw", [&] { return os_socket_addr_set(v4, sizeof(sin), text, 3); }, -1, EINVAL},
      {"raw get, null raw", [&] { return os_socket_addr_get(v4, sizeof(sin), nullptr, 4); }, -1, EINVAL},
      {"raw get, local", [&] { return os_socket_addr_get(local, sizeof(un), text, 16); }, -1, EAFNOSUPPORT},
  };
  for (const auto &c : checks)
  {
    // Neighbouring rows often expect the same code, so a leftover value must not be able to pass
    // for the error of the current call.
    errno = 0;
    EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(os_socket_last_error(), c.error) << c.what;
  }

  // A local address has no port to set: nothing changes and nothing fails.
  EXPECT_EQ(os_socket_addr_set_port(local, sizeof(un), 99), 0);
  // The ignored port must not have been written over the family or any other part that identifies
  // the address.
  EXPECT_EQ(os_socket_addr_get_family(local, sizeof(un)), OSAF_UNIX);
}

TEST_F(Sockets, RawAddressesRoundTrip)
{
  sockaddr_in6 sin6 = {};
  os_socket_addr *v6 = as_addr(&sin6);
  // The raw setter takes no family argument, so the family must be in the address before the bytes
  // are stored.
  ASSERT_EQ(os_socket_addr_set_family(v6, sizeof(sin6), OSAF_IPV6), 0);
  const unsigned char raw6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  ASSERT_EQ(os_socket_addr_set(v6, sizeof(sin6), raw6, sizeof(raw6)), 0);
  // The port is passed in host order and stored in network order, which the ntohs check below
  // confirms.
  ASSERT_EQ(os_socket_addr_set_port(v6, sizeof(sin6), 443), 0);
  char text[64];
  ASSERT_EQ(os_socket_addr_to_string(v6, sizeof(sin6), text, sizeof(text)), 0);
  EXPECT_STREQ(text, "fd00::7");
  EXPECT_EQ(ntohs(sin6.sin6_port), 443);

  sockaddr_in sin = {};
  os_socket_addr *v4 = as_addr(&sin);
  ASSERT_EQ(os_socket_addr_set_family(v4, sizeof(sin), OSAF_IPV4), 0);
  // Raw bytes are in network order, so the first one is the first number of the text form.
  const unsigned char raw4[4] = {192, 168, 0, 9};
  ASSERT_EQ(os_socket_addr_set(v4, sizeof(sin), raw4, 4), 0);
  unsigned char back[4] = {};
  ASSERT_EQ(os_socket_addr_get(v4, sizeof(sin), back, 4), 0);
  EXPECT_EQ(memcmp(back, raw4, 4), 0);
  ASSERT_EQ(os_socket_addr_to_string(v4, sizeof(sin), text, sizeof(text)), 0);
  EXPECT_STREQ(text, "192.168.0.9");
}

TEST_F(Sockets, ResolvedNameReplacesTheWholeAddressAndFailuresKeepTheResolversCode)
{
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(1234);
  // A numeric text fills the address field only.
  ASSERT_TRUE(resolve_hostname("10.0.0.1", as_addr(&sin), sizeof(sin)));
  // The old port doubles as a marker: it survives here because only the address field was written.
  EXPECT_EQ(ntohs(sin.sin_port), 1234);
  // Numeric text must be handled without asking the resolver at all.
  EXPECT_EQ(FakeResolver::calls(), 0);
  // A resolved name brings the resolver's port 0 with it.
  ASSERT_TRUE(resolve_hostname("game.example", as_addr(&sin), sizeof(sin)));
  EXPECT_EQ(sin.sin_port, 0);
  EXPECT_EQ(sin.sin_addr.s_addr, inet_addr("10.1.2.3"));

  // An unrelated errno is planted first, to prove that the reported error is the resolver's code
  // and not whatever errno held.
  errno = ENOENT;
  EXPECT_FALSE(resolve_hostname("no.such.host", as_addr(&sin), sizeof(sin)));
  EXPECT_EQ(os_socket_last_error(), EAI_NONAME);
  char text[128];
  // Resolver codes and errno values share one error slot, so the text function has to recognise
  // the former and use gai_strerror's wording.
  EXPECT_STREQ(os_socket_error_str(os_socket_last_error(), text, sizeof(text)), gai_strerror(EAI_NONAME));
}

TEST_F(Sockets, ErrorTextsAreCutToTheBuffer)
{
  char text[64];
  EXPECT_STREQ(os_socket_error_str(99999, text, sizeof(text)), "Unknown error 99999");
  EXPECT_STREQ(os_socket_error_str(EINVAL, text, sizeof(text)), "Invalid argument");
  // Eight bytes hold seven characters and the terminator, exactly "Invalid". With a size of 1 only
  // the terminator fits, which gives an empty text.
  EXPECT_STREQ(os_socket_error_str(EINVAL, text, 8), "Invalid");
  EXPECT_STREQ(os_socket_error_str(ECONNREFUSED, text, 1), "");
}

TEST_F(Sockets, HostNameOrFallback)
{
  char expected[256] = {}, buf[256];
  // One byte is held back from a zeroed buffer, so the expected name is terminated even if it was
  // cut.
  ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
  EXPECT_STREQ(os_gethostname(buf, sizeof(buf), nullptr), expected);
  // No room for the name's terminator: the fallback, cut to the buffer.
  const int size = int(strlen(expected));
  // The size equals the name's length, one byte short of what it needs. For a name of four
  // characters the buffer takes three, and the fallback becomes "fal".
  EXPECT_EQ(os_gethostname(buf, size, "fallback"), std::string("fallback").substr(0, size_t(size - 1)));
  // With no fallback to offer, the same shortage gives a null pointer.
  EXPECT_EQ(os_gethostname(buf, size, nullptr), nullptr);
}

TEST_F(Sockets, OptionsReachThePlatform)
{
  const os_socket_t s = os_socket_create(OSAF_IPV4, OST_TCP);
  ASSERT_GE(s, 0);
  // Reads the option back from the kernel and reduces it to on or off, since a non-zero value is
  // all that matters here.
  auto int_option = [s](int level, int name)
  {
    int v = -1;
    socklen_t len = sizeof(v);
    getsockopt(s, level, name, &v, &len);
    return v != 0;
  };
  EXPECT_EQ(os_socket_set_reuse_addr(s, true), 0);
  EXPECT_TRUE(int_option(SOL_SOCKET, SO_REUSEADDR));
  EXPECT_EQ(os_socket_set_no_delay(s, true), 0);
  EXPECT_TRUE(int_option(IPPROTO_TCP, TCP_NODELAY));
  EXPECT_EQ(os_socket_enable_keepalive(s, true), 0);
  EXPECT_TRUE(int_option(SOL_SOCKET, SO_KEEPALIVE));
  EXPECT_EQ(os_socket_enable_keepalive(s, false), 0);
  EXPECT_FALSE(int_option(SOL_SOCKET, SO_KEEPALIVE));

  for (int name : {SO_SNDTIMEO, SO_RCVTIMEO})
  {
    // The timeout is given in whole seconds, so 3 must arrive as 3 s and 0 µs. Both directions are
    // checked because they are separate options.
    EXPECT_EQ(name == SO_SNDTIMEO ? os_socket_set_send_timeout(s, 3) : os_socket_set_recv_timeout(s, 3), 0);
    timeval tv = {};
    socklen_t len = sizeof(tv);
    getsockopt(s, SOL_SOCKET, name, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 3);
    EXPECT_EQ(tv.tv_usec, 0);
  }

  EXPECT_EQ(os_socket_set_option(s, OSO_NONBLOCK, 1), 0);
  // Non-blocking mode is a flag of the descriptor and not a socket option, so it is read with
  // fcntl.
  EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(os_socket_set_option(s, OSO_NONBLOCK, 0), 0);
  EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(os_socket_set_option(s, OsSocketOption(1), 1), -1);
  EXPECT_EQ(os_socket_last_error(), EINVAL);

  EXPECT_EQ(os_socket_set_no_sigpipe(s), 0);
  EXPECT_EQ(os_socket_error(s), 0);
  // The handle is the system's own descriptor, which is why this test can pass it straight to
  // getsockopt and fcntl.
  EXPECT_EQ(os_socket_sys_handle(s), s);
  EXPECT_EQ(os_socket_close(s), 0);
  // The second close must find the descriptor unused. Nothing may open a file or socket between
  // the two calls, or its number could be given out again and the wrong thing closed.
  EXPECT_EQ(os_socket_close(s), -1);
  EXPECT_EQ(os_socket_last_error(), EBADF);
}

TEST_F(Sockets, ReadSelectWaitsForADatagram)
{
  const os_socket_t s = os_socket_create(OSAF_IPV4, OST_UDP);
  ASSERT_GE(s, 0);
  auto addr = loopback(0);
  ASSERT_EQ(os_socket_bind(s, addr.ptr(), addr.SIZE), 0);
  // The wait is the sum of seconds and microseconds, here 20 ms. A result of 0 means that time ran
  // out, which is not an error.
  EXPECT_EQ(os_socket_read_select(s, 0, 20000), 0);

  // Non-blocking: an empty queue answers at once with "would block".
  ASSERT_EQ(os_socket_set_option(s, OSO_NONBLOCK, 1), 0);
  char buf[16];
  EXPECT_EQ(os_socket_recvfrom(s, buf, sizeof(buf), 0, nullptr, nullptr), -1);
  EXPECT_EQ(os_socket_last_error(), EAGAIN);

  // The address still holds port 0 from the bind, so it is rebuilt with the port the system chose.
  addr = loopback(uint16_t(bound_port(s)));
  ASSERT_EQ(os_socket_sendto(s, "self", 4, 0, addr.ptr(), addr.SIZE), 4);
  // The socket is non-blocking by now, so this wait, not the receive, is what gives the datagram
  // time to arrive.
  EXPECT_GT(os_socket_read_select(s, 5, 0), 0);
  sockaddr_in from = {};
  int from_len = sizeof(from);
  ASSERT_EQ(os_socket_recvfrom(s, buf, sizeof(buf), 0, as_addr(&from), &from_len), 4);
  EXPECT_EQ(memcmp(buf, "self", 4), 0);
  EXPECT_EQ(from_len, int(sizeof(from)));
  // The socket sent to itself, so the sender's port has to be its own.
  EXPECT_EQ(os_socket_addr_get_port(as_addr(&from), from_len), bound_port(s));
  os_socket_close(s);
}

TEST_F(Sockets, SocketObjectKeepsItsErrors)
{
  // The last argument asks for the handle at once. Creation is refused for IPv6, and the error is
  // kept in the object as well as in the layer's last error.
  sockets::Socket v6(OSAF_IPV6, OST_UDP, true);
  EXPECT_FALSE(v6);
  EXPECT_EQ(v6.getLastError(), EINVAL);
  EXPECT_EQ(os_socket_last_error(), EINVAL);

  sockets::Socket later(OSAF_IPV4, OST_TCP, false);
  EXPECT_FALSE(later);
  // Having no handle yet is not a failure, so the error stays 0 until reset creates the socket.
  EXPECT_EQ(later.getLastError(), 0);
  later.reset();
  ASSERT_TRUE(later);
  EXPECT_EQ(later.setopt(OsSocketOption(7), 1), -1);
  EXPECT_EQ(later.getLastError(), EINVAL);

  // A port that nobody listens on refuses the connection.
  const os_socket_t probe = os_socket_create(OSAF_IPV4, OST_TCP);
  auto addr = loopback(0);
  ASSERT_EQ(os_socket_bind(probe, addr.ptr(), addr.SIZE), 0);
  // The probe's port was free a moment ago and has no listener once the probe is closed, so
  // connecting to it is refused.
  addr = loopback(uint16_t(bound_port(probe)));
  os_socket_close(probe);
  EXPECT_EQ(later.connect(addr), -1);
  EXPECT_EQ(later.getLastError(), ECONNREFUSED);
  EXPECT_EQ(os_socket_last_error(), ECONNREFUSED);

  later.close();
  EXPECT_FALSE(later);
  // A closed object must still answer calls, with -1 and EBADF.
  EXPECT_EQ(later.send("x", 1), -1);
  EXPECT_EQ(later.getLastError(), EBADF);
}

TEST_F(Sockets, DatagramSocketThatFailsWithEinvalIsRecreatedAndSendsAgain)
{
  LogLines lines;
  sockets::Socket udp(OSAF_IPV4, OST_UDP, true);
  ASSERT_TRUE(udp);
  // A mark on the first handle, which a new one doesn't carry.
  const int ttl = 7;
  ASSERT_EQ(setsockopt(udp.getSocket(), IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)), 0);
  // Reads through getSocket on each call, so that it follows the object to its new handle instead
  // of keeping the old number.
  auto handle_ttl = [&udp]
  {
    int v = 0;
    socklen_t len = sizeof(v);
    getsockopt(udp.getSocket(), IPPROTO_IP, IP_TTL, &v, &len);
    return v;
  };

  // The platform refuses port 0 as a destination with EINVAL.
  const auto any = loopback(0);
  // The call fails even with a new handle, because port 0 is refused on that one too. What the
  // test looks for is the replaced socket, not a delivered datagram.
  EXPECT_EQ(udp.sendtoWithResetOnErrorInternal(any.ptr(), any.SIZE, "frame", 5, 0), -1);
  EXPECT_EQ(os_socket_last_error(), EINVAL);
  EXPECT_TRUE(lines.contains("[network] failed to send UDP frame to 127.0.0.1. socket had been destroyed."));
  ASSERT_TRUE(udp);
  // The mark is compared rather than the descriptor, since the system may give the new socket the
  // number just freed.
  EXPECT_NE(handle_ttl(), ttl);
  // The object starts clean with its new handle, while the layer's last error above still tells
  // the caller why the send failed.
  EXPECT_EQ(udp.getLastError(), 0);

  // A stream socket is not re-created.
  sockets::Socket tcp(OSAF_IPV4, OST_TCP, true);
  const os_socket_t before = tcp.getSocket();
  // An address size of 3 is too short for any family, so the send is bound to fail. The exact code
  // is left open and only has to be non-zero.
  EXPECT_EQ(tcp.sendtoWithResetOnErrorInternal(any.ptr(), 3, "x", 1, 0), -1);
  EXPECT_EQ(tcp.getSocket(), before);
  EXPECT_NE(tcp.getLastError(), 0);
  // The one line comes from the datagram socket, so the stream failure must have logged nothing.
  EXPECT_EQ(lines.all().size(), 1u);
}
