// The callbacks that hand tables to scripts: byte counts scaled for display, the network-status table, the CDN
// round trip and decoded bencode (made by python3).
#include "scriptCbTestVm.h"

#include <kor_testSupport.h>
#include <zenmo2/zeBencode.h>
#include <zeload/zenmo2Downloader.h>

#include <map>

using ScriptCbTables = scriptcb_test::ScriptCbTest;

TEST(ScriptCbNetwork, CalcSizeScalesForDisplay)
{
  const struct
  {
    long long bytes;
    float value;
    int unit;
  } cases[] = {
      {0, 0.0f, 0},
      {1024, 1024.0f, 0},
      {1025, 1.0f, 1},
      {524287, 511.9f, 1},
      {524288, 0.5f, 2},
      {123456789, 117.7f, 2},
      {536870911, 0.5f, 3},
      {1000000000, 0.9f, 3},
      {1073741823, 1.0f, 3},
      {-5, -5.0f, 0},
      {1LL << 62, 214748368.0f, 3},
  };
  for (const auto &c : cases)
  {
    float value = -1;
    int unit = -1;
    ScriptCbCalleeNetwork::calcSize(c.bytes, value, unit);
    EXPECT_EQ(value, c.value) << c.bytes;
    EXPECT_EQ(unit, c.unit) << c.bytes;
  }
}

namespace
{
// Each slot of a table of numbers: name, then "float %g" or "int %lld".
std::map<std::string, std::string> slots(const Sqrat::Object &table)
{
  std::map<std::string, std::string> all;
  Sqrat::Object::iterator it;
  while (table.Next(it))
  {
    const HSQOBJECT &v = it.getValue().GetObject();
    char text[64] = "?";
    if (v._type == OT_FLOAT) snprintf(text, sizeof(text), "float %g", double(v._unVal.fFloat));
    if (v._type == OT_INTEGER) snprintf(text, sizeof(text), "int %lld", (long long)v._unVal.nInteger);
    all[sq_objtostring(&it.getKey().GetObject())] = text;
  }
  return all;
}
} // namespace

// All 19 slots, scaled with their units, and the peer counts and times as given.
TEST_F(ScriptCbTables, NetworkTableHasItsNineteenSlots)
{
  run("r.keep <- function(t) { r.net <- t }");
  Zenmo2DownloaderNetStatus st;
  st.bytesWanted = 123456789;
  st.bytesDownloaded = 1025;
  st.peerDownloadSpeed = 524288;
  st.httpDownloadSpeed = 524287;
  st.uploadSpeed = 100;
  st.bytesLeft = 536870911;
  st.btPeers = 7;
  st.peers = 9;
  st.httpSeeds = 2;
  st.secondsLeft = -1;
  st.activeTime = 3600;
  st.waitingTime = 12;
  ScriptCbCalleeNetwork(fn("keep"), &st, true).call();
  const std::map<std::string, std::string> expected = {
      {"total", "float 117.7"}, {"total_m", "int 2"},   {"downloaded", "float 1"}, {"downloaded_m", "int 1"},
      {"speed", "float 0.9"},   {"speed_m", "int 2"},   {"uspeed", "float 100"},   {"uspeed_m", "int 0"},
      {"rest", "float 0.5"},    {"rest_m", "int 3"},    {"p2p", "float 0.5"},      {"p2p_m", "int 2"},
      {"http", "float 511.9"},  {"http_m", "int 1"},    {"p2p_seeds", "int 7"},    {"http_seeds", "int 2"},
      {"eta", "int -1"},        {"active", "int 3600"}, {"waiting", "int 12"}};
  EXPECT_EQ(slots(eval("net")), expected);

  ScriptCbCalleeNetwork(fn("keep"), std::make_unique<Zenmo2DownloaderNetStatus>().get(), false).call();
  for (const auto &[name, value] : slots(eval("net")))
    EXPECT_TRUE(value == "float 0" || value == "int 0") << name << " " << value;
  EXPECT_EQ(slots(eval("net")).size(), 19u);
}

namespace
{
typedef TableScriptCbOwnerCdnTable::Map Map;

const Map CONFIG = {{"country", "DE"}, {"min_speed", "100"}, {"good_speed", "500"}, {"tracker_0", "udp://t:1"}};
} // namespace

// The script gets the map as strings and its answer is written back, value by value as text.
TEST_F(ScriptCbTables, CdnAnswerIsWrittenBack)
{
  const struct
  {
    const char *body;
    Map changes;
  } cases[] = {
      {"return t", {}},
      {"t.local_tracker_0 <- \"udp://l:2\"; return t", {{"local_tracker_0", "udp://l:2"}}},
      {"return { min_speed = 5 }", {{"min_speed", "5"}}},
      {"return { min_speed = 4294967301 }", {{"min_speed", "5"}}},
      {"return { min_speed = -3 }", {{"min_speed", "-3"}}},
      {"return { hb_check = true, good_speed = false }", {{"hb_check", "1"}, {"good_speed", "0"}}},
      {"return { min_speed = 2.5 }", {{"min_speed", "2.5"}}},
      {"return { min_speed = { x = 1 } }", {{"min_speed", ""}}},
      {"return { min_speed = \"a\\x00b\" }", {{"min_speed", "a"}}},
      {"return null", {}},
      {"return 7", {}},
      {"return [\"x\", \"y\"]", {}},
      {"throw \"no\"", {}},
  };
  for (const auto &c : cases)
  {
    run(std::string("r.cdn <- function(t) { r.out = $\"{t.country} {t.min_speed} {t.len()}\"; ") + c.body + " }");
    run("r.out = \"\"");
    auto state = std::make_shared<TableScriptCbOwnerCdnTable::State>(CONFIG);
    auto h = owned("cdn");
    (new TableScriptCbOwnerCdnTable(h, state))->queue();
    EXPECT_FALSE(state->event.check());
    LogCapture lines;
    EXPECT_FALSE(cb_queue.act());
    EXPECT_EQ(out(), "DE 100 4") << c.body;
    EXPECT_TRUE(state->event.check()) << c.body;
    Map expected = CONFIG;
    for (const auto &[key, value] : c.changes) expected[key] = value;
    EXPECT_EQ(state->map, expected) << c.body;
    EXPECT_EQ(lines.count("call failed"), std::string(c.body).find("throw") == 0 ? 1u : 0u) << c.body;
  }
}

// Keys and values reach the script up to their first zero byte.
TEST_F(ScriptCbTables, CdnTextsEndAtAZeroByte)
{
  run("r.cdn <- function(t) { foreach (k, v in t) r.out += $\"{k}={v}({v.len()});\" }");
  auto state =
      std::make_shared<TableScriptCbOwnerCdnTable::State>(Map{{std::string("k\0x", 3), std::string("v\0w", 3)}});
  auto h = owned("cdn");
  (new TableScriptCbOwnerCdnTable(h, state))->queue();
  cb_queue.act();
  EXPECT_EQ(out(), "k=v(1);");
}

// Disabled before the main loop runs it: the script is still called, but nothing is written and no event set;
// one deleted uncalled wakes its request with the map unchanged.
TEST_F(ScriptCbTables, CdnDisabledOrDropped)
{
  run("r.cdn <- function(t) { r.out += \"called;\"; return { min_speed = 1 } }");
  auto state = std::make_shared<TableScriptCbOwnerCdnTable::State>(CONFIG);
  auto h = owned("cdn");
  (new TableScriptCbOwnerCdnTable(h, state))->queue();
  state->disable();
  cb_queue.act();
  EXPECT_EQ(out(), "called;");
  EXPECT_EQ(state->map, CONFIG);
  EXPECT_FALSE(state->event.check());

  state = std::make_shared<TableScriptCbOwnerCdnTable::State>(CONFIG);
  h = owned("cdn");
  (new TableScriptCbOwnerCdnTable(h, state))->queue();
  cb_queue.shutdown();
  EXPECT_TRUE(state->event.check());
  EXPECT_EQ(state->map, CONFIG);
  EXPECT_EQ(out(), "called;");
}

namespace
{
// A bencoded dictionary written by python3: a string with a zero byte, two integers, a nested dictionary and
// list, plain text.
std::string python_bencode()
{
  return run_python(R"(
import sys
def enc(v):
    if isinstance(v, int): return b"i%de" % v
    if isinstance(v, bytes): return b"%d:%s" % (len(v), v)
    if isinstance(v, list): return b"l" + b"".join(enc(x) for x in v) + b"e"
    return b"d" + b"".join(enc(k) + enc(v[k]) for k in sorted(v)) + b"e"
sys.stdout.buffer.write(enc({b"blob": b"a\x00bc", b"ints": [1, -2], b"name": b"text", b"empty": b"",
                             b"big": 1 << 62, b"nested": {b"k": [b"x", {b"deep": 3}]}}))
)");
}
} // namespace

// Integers, texts, blobs (a zero byte inside), arrays and tables; kinds without a conversion get no slot.
TEST_F(ScriptCbTables, BencodeBecomesTables)
{
  run("r.keep <- function(t) { r.got <- t }");
  const std::string bytes = python_bencode();
  auto *decoder = new ZeBencode;
  ASSERT_TRUE(decoder->decode(bytes));
  decoder->root.at("float").assign(2.5f);
  decoder->root.at("flag").assign(true);
  // A list element without a conversion stays null.
  ZeParserVal one, half;
  one.assign(int64_t(1));
  half.assign(0.5f);
  decoder->root.at("holes").assign(ZeParserVal::Array{one, half});
  auto h = owned("keep");
  (new ScriptCbOwnerBdecode(h, decoder))->queue();
  cb_queue.act();
  const struct
  {
    const char *expr, *value;
  } checks[] = {
      {"got.len()", "7"},
      {"typeof got.blob", "blob"},
      {"got.blob.len()", "4"},
      {"got.blob[1]", "0"},
      {"got.blob[3]", "99"},
      {"$\"{got.ints.len()} {got.ints[0]} {got.ints[1]}\"", "2 1 -2"},
      {"$\"{got.holes.len()} {got.holes[0]} {got.holes[1]}\"", "2 1 null"},
      {"got.name", "text"},
      {"typeof got.empty", "string"},
      {"got.big", "4611686018427387904"},
      {"got.nested.k[1].deep", "3"},
      {"got.nested.k[0]", "x"},
      {"\"float\" in got || \"flag\" in got", "false"},
  };
  for (const auto &c : checks) EXPECT_EQ(text(c.expr), c.value) << c.expr;
}

// A root that is no dictionary gives an empty table, as does a callback without a decoder.
TEST_F(ScriptCbTables, BencodeWithoutADictionaryGivesAnEmptyTable)
{
  run("r.keep <- function(t) { r.out += $\"{t.len()};\" }");
  auto *list = new ZeBencode;
  ASSERT_TRUE(list->decode(std::string("li1ee")));
  auto h = owned("keep");
  (new ScriptCbOwnerBdecode(h, list))->queue();
  h = owned("keep");
  (new ScriptCbOwnerBdecode(h, nullptr))->queue();
  // Deleted uncalled, the decoder goes with the callback.
  h = owned("keep");
  auto *unused = new ZeBencode;
  ASSERT_TRUE(unused->decode(std::string("d1:ai1ee")));
  auto *dropped = new ScriptCbOwnerBdecode(h, unused);
  drain();
  delete dropped;
  EXPECT_EQ(out(), "0;0;");
}
