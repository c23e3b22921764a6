// The tagged line form: fixed tags, the caller's tags in their three forms, safe names and tag texts, floats as
// python3 writes them, and the 995-byte limit on both sides.
#include "statsdTestUtil.h"

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
// The text each expected line has between the metric's name and the caller's own tags. It starts
// with a comma so that name + FIXED + ",k=v" joins up directly. The order is the client's, not
// that of init's arguments: SetUp passes the platform before the project, yet the project is
// written first.
const std::string FIXED =
    ",env=production,circuit=production,application=launcher,project=proj,platform=linux,host=host_client";

// Each test starts a client of its own on a fresh socket, and TearDown shuts it down while the
// logger it was given still exists. The sink is bound when the fixture is constructed, so its port
// is known by the time SetUp needs it.
class StatsdTagged : public testing::Test
{
protected:
  void SetUp() override
  {
    const char *const keys[] = {nullptr};
    ASSERT_TRUE(statsd::init(&log, keys, "127.0.0.1", sink.port(), statsd::Env::production, {"production"},
                             {"launcher"}, {"linux"}, {"proj"}, {"host_client"}));
  }
  void TearDown() override
  {
    statsd::shutdown();
    // A test that provokes an assertion on purpose has to take it itself, as LinesStopAt995Bytes
    // does, or it fails here.
    EXPECT_TRUE(asserts.take().empty());
  }

  UdpSink sink;
  RecordingLogger log;
  AssertRecorder asserts;
};

TEST_F(StatsdTagged, LinesCarryTheFixedAndTheCallersTags)
{
  // Static, so that the lambdas below can use it without a capture; one with a capture would not
  // convert to the plain function pointer in Case. The entries with an empty key or a null value
  // are left out of the line, so all four give just ",k=v,k2=v2".
  static const statsd::MetricTag two[] = {{"k", "v"}, {"", "w"}, {"k2", "v2"}, {"k3", nullptr}};
  struct Case
  {
    void (*send)();
    std::string line;
  } cases[] = {
      {[] { statsd::counter("start", 1); }, "start" + FIXED + ":1|c"},
      {[] {
         // An empty value drops the whole tag: no ",k=" is left behind.
         statsd::counter("x", 1, {"k", ""});
       },
       "x" + FIXED + ":1|c"},
      {[] {
         statsd::counter("x", 2, {"k", "v"});
       },
       "x" + FIXED + ",k=v:2|c"},
      {[] {
         statsd::counter("x", 3, {{"k", "v"}, {"", "w"}, {"k2", "v2"}});
       },
       "x" + FIXED + ",k=v,k2=v2:3|c"},
      {[] { statsd::gauge("g", 4, kor::Span<const statsd::MetricTag>(two, 4)); }, "g" + FIXED + ",k=v,k2=v2:4|g"},
      {[] { statsd::gauge_inc("g", 5); }, "g" + FIXED + ":+5|g"},
      {[] { statsd::gauge_dec("g", 5); }, "g" + FIXED + ":-5|g"},
      {[] { statsd::gauge_dec("g", -5); }, "g" + FIXED + ":--5|g"},
      {[] { statsd::profile("p", 1.5f); }, "p" + FIXED + ":1.500000|ms"},
      {[] { statsd::profile("p", 9L, kor::Span<const statsd::MetricTag>()); }, "p" + FIXED + ":9|ms"},
      {[] {
         statsd::histogram("h", 2.25f, {{"k", "v"}});
       },
       "h" + FIXED + ",k=v:2.250000|h"},
      {[] { statsd::histogram("h", -1L, kor::Span<const statsd::MetricTag>(two, 1)); }, "h" + FIXED + ",k=v:-1|h"},
      // Names, keys and values lose the bytes that would end them; the fixed tags stay as given.
      {[] {
         statsd::counter("a:b|c", 1, {"k=x", "v,y z\n"});
       },
       "a_b_c" + FIXED + ",k_x=v_y_z_:1|c"},
  };
  for (const Case &c : cases)
  {
    c.send();
    EXPECT_EQ(sink.next(), c.line);
  }
  // Left-out tags and replaced bytes are silent, so no error may have been logged by now.
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(StatsdTagged, FloatsAsPythonFormatsTheSameSingle)
{
  const float values[] = {1.5f, 0.1f, -2.75f, 1e-7f, 3.4e38f, 123456.789f, 1.0f / 3};
  std::string input;
  for (float v : values)
  {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    // The bits travel as a decimal integer, so no rounding of decimal text can creep in: 1.5f goes
    // over as 1069547520 and python3 unpacks exactly the same single.
    input += std::to_string(bits) + "\n";
  }
  std::string expected = run_python("import struct, sys\n"
                                    "for l in sys.stdin.read().split():\n"
                                    "    v = struct.unpack('<f', struct.pack('<I', int(l)))[0]\n"
                                    "    print('%f' % v)\n",
                                    input);
  std::string got;
  for (float v : values)
  {
    statsd::profile("f", v);
    std::string line = sink.next();
    std::string head = "f" + FIXED + ":";
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    // The 3 is the length of "|ms", so only the number is kept, such as "1.500000".
    got += line.substr(head.size(), line.size() - head.size() - 3) + "\n";
  }
  EXPECT_EQ(got, expected);
}

TEST_F(StatsdTagged, LinesStopAt995Bytes)
{
  // FIXED is 100 bytes long, so the longest name is 995 - 100 - 4 = 891 bytes.
  const size_t fits = 995 - FIXED.size() - 4; // ":1|c"
  statsd::counter(std::string(fits, 'n').c_str(), 1);
  EXPECT_EQ(sink.next().size(), 995u);
  statsd::counter(std::string(fits + 1, 'n').c_str(), 1);
  EXPECT_EQ(sink.next(200), "<none>");
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0],
            "send_internal: Metric too long for batch, skipping: " + std::string(fits + 1, 'n') + FIXED);
  // Cleared so that the count of one below belongs to the next metric alone.
  log.clear();

  // A tag that does not fit drops the metric too.
  statsd::counter(std::string(fits - 4, 'n').c_str(), 1, {"k", "vv"});
  // The name has 887 bytes here, and 887 + 100 + 5 for ",k=vv" + 4 makes 996, one too many.
  EXPECT_EQ(sink.next(200), "<none>");
  EXPECT_EQ(log.errors().size(), 1u);

  // A name with the four first tags that cannot fit is a programming error.
  statsd::counter(std::string(1000, 'n').c_str(), 1);
  EXPECT_EQ(sink.next(200), "<none>");
  std::vector<std::string> a = asserts.take();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], "(size_t)bytesAdded < bytes_left|send_internal: should never happens, something went wrong");
}
} // namespace
