// Helpers of the request tests.
#include "sessionRequestTestUtil.h"

#include <zenmo2/zeJson.h>

#include <kor_testSupport.h>

namespace
{
// Flattens one JSON object of the record, such as the headers, into a map so a test can look a
// field up by name. It reads each member as text.
std::map<std::string, std::string> texts(const ZeParserVal &object)
{
  std::map<std::string, std::string> out;
  for (const auto &member : object.o()) out[member.first] = member.second.s();
  return out;
}

// The program prints the hash, a space and the input's name, so the text is cut at the first
// space. Without a space find gives npos and the whole output is returned.
std::string digest(const char *program, const std::string &text)
{
  int status = -1;
  std::string out = run_with_input(program, text, &status);
  EXPECT_EQ(status, 0) << program;
  return out.substr(0, out.find(' '));
}

void ignoreLine(const char *) {}

// The stand-in's record holds the credentials the test sent: its answer stays out of the log under test.
void quietLog(ServiceStandIn &server, ZeJson &json)
{
  // redirectDebug hands back the sink it replaces. Only the fetch itself runs muted, so the log
  // under test goes on afterwards.
  ZeDebug::DebugFn old = ZeDebug::redirectDebug(&ignoreLine);
  server.log(json);
  ZeDebug::redirectDebug(old);
}
} // namespace

std::vector<SentRequest> RequestTest::sent()
{
  ZeJson json;
  quietLog(*services->server, json);
  std::vector<SentRequest> out;
  for (const ZeParserVal &e : json.root.a())
    out.push_back({e.at("listener").s(), e.at("method").s(), e.at("path").s(), e.at("query").s(), e.at("body").s(),
                   texts(e.at("headers")), texts(e.at("form")), texts(e.at("formHex"))});
  return out;
}

void RequestTest::TearDown()
{
  // Null when SetUp skipped or failed the test; gtest calls TearDown even then.
  if (services)
  {
    for (const std::string &secret : secrets)
      for (const std::string &line : log.redirected())
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in: " << line;
  }
  ServiceTest::TearDown();
}

SentRequest RequestTest::only()
{
  std::vector<SentRequest> all = sent();
  EXPECT_EQ(all.size(), 1u);
  // EXPECT_EQ doesn't stop the test, so an empty list still gets here and must not reach back().
  return all.empty() ? SentRequest() : all.back();
}

std::vector<SentRequest> RequestTest::sentTo(const std::string &path)
{
  std::vector<SentRequest> out;
  // sent() builds a new vector for each call, so moving out of its elements takes nothing from a
  // later caller.
  for (SentRequest &r : sent())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

std::string RequestTest::hostPort(int lastByte) const
{
  return "127.0.0." + std::to_string(lastByte) + ":" + std::to_string(services->server->port);
}

void RequestTest::logIn(const std::string &token, const std::string &jwt)
{
  s->onLogin("user@x", "Nick", "42", token, jwt, "t1", "en", "DE", 3600, "Nick", "", {});
}

std::string sha1sum(const std::string &text)
{
  return digest("sha1sum", text);
}

std::string md5sum(const std::string &text)
{
  return digest("md5sum", text);
}
