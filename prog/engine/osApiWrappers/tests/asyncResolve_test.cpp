// Asynchronous resolution: the callback runs once, on the main thread, for resolved and failed names alike.
#include <osApiWrappers/kor_sockets.h>

#include "fakeResolver.h"
#include "threadsTestUtil.h"

#include <osApiWrappers/kor_threadId.h>
#include <util/kor_delayedAction.h>

#include <gtest/gtest.h>

using sockets::SocketAddr;

// Resolves names through a fake resolver and checks what the main thread gets back. A Delivery
// hands out a callback that writes into the Delivery itself, deliver() performs delayed actions
// until that callback has run, and the test then reads the recorded count, thread and address.
// SetUp notes the main thread before a request is made, because the callback asks whether it runs
// there.
struct Delivery
{
  int calls = 0;
  bool onMainThread = false;
  SocketAddr<OSAF_IPV4> addr;

  sockets::ResolveCallback callback()
  {
    // The callback captures this, so the Delivery must stay where it is and outlive the request.
    return [this](SocketAddr<OSAF_IPV4> &a)
    {
      calls++;
      onMainThread = is_main_thread();
      addr = a;
    };
  }
};

class AsyncResolve : public testing::Test
{
protected:
  void SetUp() override
  {
    init_main_thread_id();
    os_sockets_init();
  }
  void TearDown() override
  {
    // The resolving thread frees itself after queueing its result; let it go before the next test.
    EXPECT_TRUE(wait_until([] { return !has_thread_named("KoThread"); }));
    os_sockets_shutdown();
    EXPECT_TRUE(asserts.entries().empty());
  }

  // Performs the main thread's delayed actions until the callback has run.
  static bool deliver(const Delivery &d)
  {
    // The callback runs inside perform_delayed_actions, so waiting without that call would never
    // see the count change.
    return wait_until(
        [&]
        {
          perform_delayed_actions();
          return d.calls > 0;
        });
  }

  AssertLog asserts;
  CoreCount cores{4};
  FakeResolver resolver;
  LogLines lines;
};

TEST_F(AsyncResolve, ResolvedNameReachesTheCallbackOnTheMainThread)
{
  Delivery d;
  ASSERT_TRUE(sockets::resolve_socket_addr_async("game.example", 8125, d.callback()));
  ASSERT_TRUE(deliver(d));
  EXPECT_EQ(d.calls, 1);
  EXPECT_TRUE(d.onMainThread);
  EXPECT_EQ(os_socket_addr_get_family(d.addr.ptr(), d.addr.SIZE), OSAF_IPV4);
  EXPECT_EQ(os_socket_addr_get_port(d.addr.ptr(), d.addr.SIZE), 8125);
  char text[64];
  ASSERT_EQ(os_socket_addr_to_string(d.addr.ptr(), d.addr.SIZE, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "10.1.2.3");
  EXPECT_TRUE(lines.contains("[network] async resolving address game.example:8125"));
  EXPECT_TRUE(lines.contains("[network] game.example:8125 has been resolved: 10.1.2.3"));
}

TEST_F(AsyncResolve, FailureIsDeliveredAsAnAddressWithoutFamily)
{
  const struct
  {
    const char *host, *line;
  } cases[] = {
      {"no.such.host", "[network] no.such.host:8125 has been failed"},
      {"", "[network] :8125 has been failed"},
      {nullptr, "[network] :8125 has been failed"},
  };
  for (const auto &c : cases)
  {
    Delivery d;
    ASSERT_TRUE(sockets::resolve_socket_addr_async(c.host, 8125, d.callback()));
    ASSERT_TRUE(deliver(d)) << c.line;
    EXPECT_EQ(d.calls, 1);
    EXPECT_TRUE(d.onMainThread);
    // The callback has no error argument, so the family is what tells a failure from a result.
    EXPECT_EQ(d.addr.sa.sin_family, AF_UNSPEC);
    EXPECT_TRUE(lines.contains(c.line)) << c.line;
  }
  // Three requests make one resolver call: the empty and the null name fail without asking it.
  EXPECT_EQ(FakeResolver::calls(), 1);
}

TEST_F(AsyncResolve, NumericAddressNeedsNoResolver)
{
  Delivery d;
  ASSERT_TRUE(sockets::resolve_socket_addr_async("127.0.0.1", 20011, d.callback()));
  ASSERT_TRUE(deliver(d));
  EXPECT_EQ(os_socket_addr_get_port(d.addr.ptr(), d.addr.SIZE), 20011);
  // 0x7F000001 holds the bytes 127, 0, 0 and 1 in host order; s_addr is kept in network order.
  EXPECT_EQ(d.addr.sa.sin_addr.s_addr, os_htonl(0x7F000001));
  EXPECT_EQ(FakeResolver::calls(), 0);
}
