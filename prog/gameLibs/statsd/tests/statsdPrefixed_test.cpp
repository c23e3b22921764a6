// The prefixed line form: every send function, names made safe, the 995-byte limit, the prefix rules, a second
// init, the queue of an asynchronous resolution and no allocation per send. (The tagged form, which a process cannot
// leave again, and the threads have programs of their own.)
#include "statsdTestUtil.h"

#include <osApiWrappers/kor_cpuJobs.h>
#include <osApiWrappers/kor_threadId.h>
#include <util/kor_delayedAction.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's allocation hooks (its header comes only with clang).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
#define STATSD_COUNT_ALLOCATIONS 1
#endif

namespace
{
const char *const KEYS[] = {"a", "b", nullptr};

class StatsdPrefixed : public testing::Test
{
protected:
  void SetUp() override
  {
    init_main_thread_id();
    cpujobs::init(2, false); // the asynchronous resolution runs on a thread of the job system
    ASSERT_TRUE(statsd::init(&log, KEYS, "127.0.0.1", sink.port()));
  }
  void TearDown() override
  {
    statsd::shutdown();
    statsd::enable(true);
    cpujobs::term(false, 0);
    EXPECT_EQ(asserts.take(), std::vector<std::string>());
  }

  UdpSink sink;
  RecordingLogger log;
  AssertRecorder asserts;
};

TEST_F(StatsdPrefixed, EverySendFunctionWritesItsLine)
{
  const statsd::MetricTag tag{"k", "v"};
  struct Case
  {
    void (*send)();
    const char *line;
  } cases[] = {
      {[] { statsd::counter("x", 1); }, "a.b.x:1|c"},
      {[] {
         statsd::counter("x", -3, {{"k", "v"}, {"k2", "v2"}});
       },
       "a.b.x:-3|c"},
      {[] { statsd::gauge("g", 42); }, "a.b.g:42|g"},
      {[] { statsd::gauge_inc("g", 5); }, "a.b.g:+5|g"},
      {[] { statsd::gauge_dec("g", 5); }, "a.b.g:-5|g"},
      {[] { statsd::gauge_dec("g", -5); }, "a.b.g:-5|g"},
      {[] { statsd::gauge_dec("g", LONG_MIN); }, "a.b.g:-9223372036854775808|g"},
      {[] { statsd::profile("p", 1.5f); }, "a.b.p:1.5|ms"},
      {[] {
         statsd::profile("p", 12L, {{"k", "v"}});
       },
       "a.b.p:12|ms"},
      {[] { statsd::histogram("h", 7L); }, "a.b.h:7|h"},
      {[] { statsd::histogram("h", -0.25f, {}); }, "a.b.h:-0.25|h"},
      {[] { statsd::report(statsd::counter, 3, "n%d.%s", 7, "z"); }, "a.b.n7.z:3|c"},
      // Reserved bytes of a name become '_', so no other metric can be smuggled in.
      {[] { statsd::counter("x:1|c\nevil,t=v y", 1); }, "a.b.x_1_c_evil_t_v_y:1|c"},
  };
  for (const Case &c : cases)
  {
    c.send();
    EXPECT_EQ(sink.next(), c.line);
  }
  statsd::counter("one", 1, tag);
  EXPECT_EQ(sink.next(), "a.b.one:1|c");
  EXPECT_TRUE(log.errors().empty());

  // The span forms need the tagged form.
  statsd::counter("spanned", 1, kor::Span<const statsd::MetricTag>(&tag, 1));
  statsd::gauge("spanned", 1, kor::Span<const statsd::MetricTag>());
  EXPECT_EQ(sink.next(200), "<none>");
  EXPECT_EQ(log.errors(), (std::vector<std::string>{
                              "[STATSD] Tags array support only with new metric format, metric=spanned",
                              "[STATSD] Tags array support only with new metric format, metric=spanned",
                          }));
}

TEST_F(StatsdPrefixed, FloatsAsPythonFormatsTheSameSingle)
{
  const float values[] = {1.5f, 0.1f, -2.75f, 1e-7f, 3.4e38f, 123456.789f, 0.f, 1.0f / 3};
  std::string input;
  for (float v : values)
  {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    input += std::to_string(bits) + "\n";
  }
  std::string expected = run_python("import struct, sys\n"
                                    "for l in sys.stdin.read().split():\n"
                                    "    v = struct.unpack('<f', struct.pack('<I', int(l)))[0]\n"
                                    "    print('a.b.f:%g|ms' % v)\n",
                                    input);
  std::string got;
  for (float v : values)
  {
    statsd::profile("f", v);
    got += sink.next() + "\n";
  }
  EXPECT_EQ(got, expected);
}

TEST_F(StatsdPrefixed, LinesStopAt995Bytes)
{
  // "a.b." + name + ":1|c" is 8 bytes beyond the name.
  statsd::counter(std::string(987, 'n').c_str(), 1);
  EXPECT_EQ(sink.next().size(), 995u);
  EXPECT_TRUE(log.errors().empty());
  statsd::counter(std::string(988, 'n').c_str(), 1);
  EXPECT_EQ(sink.next(200), "<none>");
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0].rfind("statsd_send: failed to format string data for statsd (tag: 'a.b.', metric: 'nnn", 0),
            0u);
}

TEST_F(StatsdPrefixed, PrefixRules)
{
  const char *const same[] = {"a", "b", nullptr};
  statsd::set_prefix(same);
  EXPECT_EQ(log.debugCount("setting statsd prefix"), 1); // only the first, from init
  const char *const other[] = {"svc", "", "x", nullptr};
  statsd::set_prefix(other);
  statsd::counter("m", 1);
  EXPECT_EQ(sink.next(), "svc..x.m:1|c");

  // 255 characters fit; one more switches sending off and keeps the old prefix.
  std::string fits(254, 'p'), over(255, 'p');
  const char *const longest[] = {fits.c_str(), nullptr};
  statsd::set_prefix(longest);
  statsd::counter("m", 1);
  EXPECT_EQ(sink.next(), fits + ".m:1|c");
  const char *const tooLong[] = {over.c_str(), nullptr};
  statsd::set_prefix(tooLong);
  std::vector<std::string> a = asserts.take();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].rfind("false|set_prefix: too long prefix '", 0), 0u);
  statsd::counter("m", 1);
  EXPECT_EQ(sink.next(200), "<none>");
  statsd::enable(true);
  statsd::counter("m", 1);
  EXPECT_EQ(sink.next(), fits + ".m:1|c");

  // No prefix: nothing is sent in this form.
  const char *const none[] = {nullptr};
  statsd::set_prefix(none);
  statsd::counter("m", 1);
  EXPECT_EQ(sink.next(200), "<none>");
}

TEST_F(StatsdPrefixed, SecondInitChangesNothing)
{
  UdpSink other;
  const char *const keys[] = {"z", nullptr};
  EXPECT_TRUE(statsd::init(&log, keys, "127.0.0.1", other.port(), statsd::Env::production));
  statsd::counter("x", 1);
  EXPECT_EQ(sink.next(), "a.b.x:1|c");
  EXPECT_EQ(other.next(100), "<none>");
  EXPECT_EQ(statsd::internal::env, nullptr);
}

TEST_F(StatsdPrefixed, FailuresAndShutdown)
{
  statsd::shutdown();
  statsd::counter("x", 1);
  const statsd::MetricTag tag{"k", "v"};
  statsd::counter("x", 1, kor::Span<const statsd::MetricTag>(&tag, 1));
  EXPECT_EQ(log.errors(),
            std::vector<std::string>{"send_internal: uninitialized socket, init_statsd isn't called yet?"});
  log.clear();
  EXPECT_FALSE(statsd::init(&log, KEYS, "bad..host..name.invalid", sink.port()));
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0], "connect: bad statsd address: bad..host..name.invalid:" + std::to_string(sink.port()));
  statsd::counter("x", 1);
  EXPECT_EQ(sink.next(100), "<none>");
  // A failed init left nothing behind: the next one works.
  ASSERT_TRUE(statsd::init(&log, KEYS, "127.0.0.1", sink.port()));
  statsd::counter("x", 2);
  EXPECT_EQ(sink.next(), "a.b.x:2|c");
}

TEST_F(StatsdPrefixed, AsyncResolutionQueues64LinesInOrder)
{
  statsd::shutdown();
  // The resolution is delivered only when the main thread performs its delayed actions, so every send below
  // happens while it is in progress.
  ASSERT_TRUE(statsd::init_async(&log, KEYS, ASYNC_HOST, sink.port()));
  for (int i = 0; i < 70; i++) statsd::counter("q", i);
  EXPECT_EQ(log.debugCount("send queue is full, dropping message"), 6);
  deliver_resolution(log);
  EXPECT_EQ(log.debugCount("flush message queue after resolve: 64"), 1);
  std::vector<std::string> lines = sink.drain();
  ASSERT_EQ(lines.size(), 64u);
  for (int i = 0; i < 64; i++) EXPECT_EQ(lines[i], "a.b.q:" + std::to_string(i) + "|c");
  statsd::counter("after", 1);
  EXPECT_EQ(sink.next(), "a.b.after:1|c");
}

TEST_F(StatsdPrefixed, ShutdownAbandonsAResolution)
{
  statsd::shutdown();
  ASSERT_TRUE(statsd::init_async(&log, KEYS, ASYNC_HOST, sink.port()));
  statsd::shutdown();
  ASSERT_TRUE(statsd::init(&log, KEYS, "127.0.0.1", sink.port()));
  // The abandoned resolution's completion comes in later and changes nothing.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until)
  {
    perform_delayed_actions();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  statsd::counter("direct", 1);
  EXPECT_EQ(sink.next(), "a.b.direct:1|c");
  EXPECT_EQ(log.debugCount("flush message queue"), 0);
}

// socat as the metrics server: it writes every datagram's bytes, so the file is the lines run together.
TEST_F(StatsdPrefixed, SocatSinkReceivesExactlyTheLines)
{
  ASSERT_TRUE(have_program("socat"));
  TempDir dir;
  std::string out = dir.file("received");
  int port = 0;
  {
    UdpSink probe; // a free port, given back at once
    port = probe.port();
  }
  pid_t socat = fork();
  if (socat == 0)
  {
    setpgid(0, 0);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    std::string addr = "UDP-RECV:" + std::to_string(port) + ",bind=127.0.0.1";
    execlp("socat", "socat", "-u", addr.c_str(), "-", (char *)nullptr);
    _exit(127);
  }
  ASSERT_GT(socat, 0);
  statsd::shutdown();
  ASSERT_TRUE(statsd::init(&log, KEYS, "127.0.0.1", port));
  // Ready once a first datagram has come through.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_file(out).empty() && std::chrono::steady_clock::now() < until)
  {
    statsd::counter("ready", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  statsd::counter("x", 1);
  statsd::gauge_dec("g", 5);
  statsd::profile("p", 1.5f);
  statsd::histogram("h", 3L, {{"k", "v"}});
  const std::string expected = "a.b.x:1|ca.b.g:-5|ga.b.p:1.5|msa.b.h:3|h";
  std::string got;
  while (std::chrono::steady_clock::now() < until)
  {
    got = read_file(out);
    size_t start = 0;
    while (got.compare(start, 13, "a.b.ready:1|c") == 0) start += 13;
    got = got.substr(start);
    if (got.size() >= expected.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-socat, SIGTERM);
  kill(socat, SIGTERM);
  waitpid(socat, nullptr, 0);
  EXPECT_EQ(got, expected);
}

#ifdef STATSD_COUNT_ALLOCATIONS
std::atomic<int> allocations{0};
void count_malloc(const volatile void *, size_t)
{
  allocations++;
}
void ignore_free(const volatile void *) {}

TEST_F(StatsdPrefixed, NoAllocationPerSendOnceConnected)
{
  const statsd::MetricTag tag{"k", "v"};
  statsd::counter("warm", 1, tag);
  ASSERT_EQ(sink.next(), "a.b.warm:1|c");
  ASSERT_EQ(__sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free), 1);
  for (int i = 0; i < 1000; i++)
  {
    statsd::counter("c", i, tag);
    statsd::profile("p", 1.25f, {{"a", "b"}, {"c", "d"}});
    statsd::gauge_dec("g", i);
  }
  __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
  EXPECT_EQ(allocations.load(), 0);
  sink.drain(100);
}
#endif
} // namespace
