// The socket layer against python3 peers on 127.0.0.1: UDP datagrams and TCP exchanges in both directions.
#include <osApiWrappers/kor_sockets.h>

#include "pythonPeer.h"
#include "threadsTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <sys/socket.h>

// Echoes three datagrams in upper case, after printing its port.
static const char *const UDP_ECHO = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', 0))
s.settimeout(10)
print(s.getsockname()[1], flush=True)
for _ in range(3):
    data, peer = s.recvfrom(2048)
    s.sendto(data.upper(), peer)
)";

// Serves one connection: reads a line, answers "pong:" and the line, closes.
static const char *const TCP_SERVER = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(('127.0.0.1', 0))
s.listen(1)
s.settimeout(10)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
c.settimeout(10)
line = b''
while not line.endswith(b'\n'):
    chunk = c.recv(100)
    if not chunk:
        break
    line += chunk
c.sendall(b'pong:' + line)
c.close()
)";

// Connects to the port given, sends "hi", prints whatever comes back until the server closes.
static const char *const TCP_CLIENT = R"(
import socket, sys
c = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)
c.sendall(b'hi')
reply = b''
while True:
    chunk = c.recv(100)
    if not chunk:
        break
    reply += chunk
print(reply.decode(), flush=True)
)";

// Initialises the socket library around each test, while the python peer takes the other end of
// the connection. The assert log is a member, so it exists before SetUp and covers init and
// shutdown as well as the test body.
class SocketsPeer : public testing::Test
{
protected:
  void SetUp() override { os_sockets_init(); }
  void TearDown() override
  {
    // Shutdown goes first, so that an assert raised by it is also counted.
    os_sockets_shutdown();
    EXPECT_TRUE(asserts.entries().empty());
  }

  static sockets::SocketAddr<OSAF_IPV4> peerAddress(const std::string &port)
  {
    sockets::SocketAddr<OSAF_IPV4> addr;
    // EXPECT rather than ASSERT, because a fatal check can't leave a function that returns a
    // value. Port "0" is a legal input and leaves the choice of port to bind.
    EXPECT_EQ(os_socket_addr_from_string(OSAF_IPV4, ("127.0.0.1:" + port).c_str(), addr.ptr(), addr.SIZE), 0);
    return addr;
  }

  // Everything the socket receives until the peer closes, with a time limit on every wait.
  static std::string receiveAll(os_socket_t s)
  {
    std::string got;
    char buf[256];
    // TCP may deliver one reply in several pieces, so the loop gathers them. A timeout or an error
    // ends it like a close does, and the caller then gets the part received so far.
    while (os_socket_read_select(s, 10, 0) > 0)
    {
      const int n = os_socket_recvfrom(s, buf, sizeof(buf), 0, nullptr, nullptr);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }

  // One datagram, or an empty text when none came within 10 s.
  static std::string receiveDatagram(os_socket_t s, sockaddr_in *from = nullptr)
  {
    if (os_socket_read_select(s, 10, 0) <= 0) return "";
    char buf[2048];
    sockaddr_in ignored;
    int from_len = sizeof(sockaddr_in);
    // The sender's address is requested even when the caller passes no place for it; it then lands
    // in a local that is dropped.
    const int n = os_socket_recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<os_socket_addr *>(from ? from : &ignored),
                                     &from_len);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }

  AssertLog asserts;
};

TEST_F(SocketsPeer, UdpDatagramsReachAPythonEchoAndComeBack)
{
  PythonPeer peer(UDP_ECHO);
  ASSERT_TRUE(peer.running());
  // The peer prints its port after binding, so once this line arrives a datagram can't be lost for
  // want of a receiver.
  const std::string port = peer.readLine();
  ASSERT_FALSE(port.empty());
  const sockets::SocketAddr<OSAF_IPV4> addr = peerAddress(port);

  sockets::Socket connected(OSAF_IPV4, OST_UDP, true);
  ASSERT_TRUE(connected);
  // A connected UDP socket sends without naming an address and accepts datagrams from that peer
  // only.
  ASSERT_EQ(connected.connect(addr), 0);
  ASSERT_EQ(connected.send("ping one", 8), 8);
  EXPECT_EQ(receiveDatagram(connected.getSocket()), "PING ONE");

  sockets::Socket unconnected(OSAF_IPV4, OST_UDP, true);
  ASSERT_EQ(unconnected.sendto(addr, "ping two", 8), 8);
  sockaddr_in from = {};
  EXPECT_EQ(receiveDatagram(unconnected.getSocket(), &from), "PING TWO");
  char text[32];
  ASSERT_EQ(os_socket_addr_to_string(reinterpret_cast<os_socket_addr *>(&from), sizeof(from), text, sizeof(text)), 0);
  EXPECT_STREQ(text, "127.0.0.1");
  // The address text carries no port, so the port is compared separately, after conversion from
  // network order.
  EXPECT_EQ(std::to_string(ntohs(from.sin_port)), port);

  ASSERT_EQ(unconnected.sendtoWithResetOnErrorInternal(addr.ptr(), addr.SIZE, "ping three", 10, 0), 10);
  EXPECT_EQ(receiveDatagram(unconnected.getSocket()), "PING THREE");
  // The script ends normally only after its third datagram, so this test must send exactly three;
  // with fewer, recvfrom times out and the exit code is not 0.
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(SocketsPeer, TcpExchangeWithAPythonServer)
{
  PythonPeer peer(TCP_SERVER);
  const std::string port = peer.readLine();
  ASSERT_FALSE(port.empty());
  const sockets::SocketAddr<OSAF_IPV4> addr = peerAddress(port);

  const os_socket_t s = os_socket_create(OSAF_IPV4, OST_TCP);
  ASSERT_GE(s, 0);
  EXPECT_EQ(os_socket_set_no_delay(s, true), 0);
  ASSERT_EQ(os_socket_connect(s, addr.ptr(), addr.SIZE), 0);
  // The server reads until a newline, so without it no answer would come.
  ASSERT_EQ(os_socket_send(s, "hello\n", 6), 6);
  EXPECT_EQ(receiveAll(s), "pong:hello\n");
  EXPECT_EQ(os_socket_close(s), 0);
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(SocketsPeer, TcpExchangeWithAPythonClient)
{
  const os_socket_t listener = os_socket_create(OSAF_IPV4, OST_TCP);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(os_socket_set_reuse_addr(listener, true), 0);
  sockets::SocketAddr<OSAF_IPV4> addr = peerAddress("0");
  ASSERT_EQ(os_socket_bind(listener, addr.ptr(), addr.SIZE), 0);
  ASSERT_EQ(os_socket_listen(listener, -5), 0); // a negative backlog takes the default
  // The bind asked for port 0, so the address is overwritten with the one the system chose.
  socklen_t len = addr.SIZE;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr.sa), &len), 0);

  // Started after listen, so the client's connection is queued even if accept has not been called
  // yet.
  PythonPeer peer(TCP_CLIENT, {std::to_string(os_socket_addr_get_port(addr.ptr(), addr.SIZE))});
  ASSERT_GT(os_socket_read_select(listener, 10, 0), 0);
  sockets::SocketAddr<OSAF_IPV4> from;
  int from_len = from.SIZE;
  const os_socket_t conn = os_socket_accept(listener, from.ptr(), &from_len);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(from_len, from.SIZE);
  EXPECT_EQ(os_socket_addr_get_family(from.ptr(), from_len), OSAF_IPV4);
  EXPECT_GT(os_socket_addr_get_port(from.ptr(), from_len), 0);

  char buf[16];
  std::string got;
  // The client keeps its side open while it waits for the answer, so reading until close would
  // stall here. The loop stops at the two bytes of "hi" instead.
  while (got.size() < 2 && os_socket_read_select(conn, 10, 0) > 0)
  {
    const int n = os_socket_recvfrom(conn, buf, sizeof(buf), 0, nullptr, nullptr);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got, "hi");
  ASSERT_EQ(os_socket_send(conn, "there", 5), 5);
  // Closing marks the end of the reply. The client prints only after that, so the close must come
  // before readLine.
  EXPECT_EQ(os_socket_close(conn), 0);
  EXPECT_EQ(peer.readLine(), "there");
  EXPECT_EQ(peer.wait(), 0);
  os_socket_close(listener);
}
