// Tests of ZeUrl against its rules and python3's urllib.parse.urlsplit.
#include "testUtil.h"

#include <zenmo2/zeUrl.h>

TEST(ZeUrl, Parts)
{
  ZeUrl u(std::string("https://h:8443/api/list?x=1"));
  EXPECT_EQ(u.proto(), "https");
  EXPECT_EQ(u.host(), "h");
  EXPECT_EQ(u.port(0), 8443u);
  // site() leaves the port out, while uri() begins right behind the host and so includes it.
  EXPECT_EQ(u.site(), "https://h");
  EXPECT_EQ(u.noProto(), "h:8443/api/list?x=1");
  EXPECT_EQ(u.uri(), ":8443/api/list?x=1");
  size_t start, end;
  u.getPortPos(start, end);
  // The end position is one past the last digit, so end - start is the port's length, 4.
  EXPECT_EQ(u.str().substr(start, end - start), "8443");

  struct Case
  {
    const char *url, *proto, *host, *uri;
    unsigned port;
  } cases[] = {
      {"h/a", "", "h", "/a", 1},
      {"h:80/a", "h", "h", ":80/a", 80},
      {"https://h/a", "https", "h", "/a", 1},
      {"http://h:/a", "http", "h", ":/a", 1}, // a ':' without digits is no port
      {"https://a:x@b/", "https", "b", "/", 1},
      {"http://u@h:81", "http", "h", ":81", 81},
      {"http://h?x=1", "http", "h", "?x=1", 1},
      {"http://h#top", "http", "h", "#top", 1},
      {"http://h/p?u=a@b", "http", "h", "/p?u=a@b", 1},
      {"https://h/p?a=b:c", "https", "h", "/p?a=b:c", 1}, // the host ends at the path, not at a later ':'
      {"", "", "", "", 1},
  };
  for (const Case &c : cases)
  {
    ZeUrl url{std::string(c.url)};
    EXPECT_EQ(url.proto(), c.proto) << c.url;
    EXPECT_EQ(url.host(), c.host) << c.url;
    EXPECT_EQ(url.uri(), c.uri) << c.url;
    // port() returns its argument when the URL has no port digits; 1 is used because no case has
    // it as a real port.
    EXPECT_EQ(url.port(1), c.port) << c.url;
  }
  // The two variables still hold the port's position from above, so npos shows that getHostPos
  // wrote both for a URL without a host.
  ZeUrl().getHostPos(start, end);
  EXPECT_EQ(start, std::string::npos);
  EXPECT_EQ(end, std::string::npos);
}

TEST(ZeUrl, Setters)
{
  // Each change gets its own ZeUrl by value and returns the setter's result, so the cases can't
  // affect each other.
  auto apply = [](const char *url, auto change) { return change(ZeUrl(std::string(url))).str(); };
  EXPECT_EQ(apply("http://h/a", [](ZeUrl u) { return u.setPort(8080); }), "http://h:8080/a");
  EXPECT_EQ(apply("http://h:81/a", [](ZeUrl u) { return u.setPort(8080); }), "http://h:8080/a");
  EXPECT_EQ(apply("http://h", [](ZeUrl u) { return u.setPort(8080); }), "http://h:8080");
  EXPECT_EQ(apply("http://h:/a", [](ZeUrl u) { return u.setPort(8080); }), "http://h:8080/a");
  // Without a path the port goes in front of the query, directly behind the host.
  EXPECT_EQ(apply("http://h?q", [](ZeUrl u) { return u.setPort(1); }), "http://h:1?q");
  EXPECT_EQ(apply("http://h/a", [](ZeUrl u) { return u.setProto("https"); }), "https://h/a");
  EXPECT_EQ(apply("h/a", [](ZeUrl u) { return u.setProto("https://"); }), "https://h/a");
  // The old port goes too, because the replaced part starts right behind the host. setHost and
  // setSite below keep it.
  EXPECT_EQ(apply("http://h:81/a", [](ZeUrl u) { return u.setUri("/b"); }), "http://h/b");
  EXPECT_EQ(apply("http://h:81/a", [](ZeUrl u) { return u.setHost("g"); }), "http://g:81/a");
  EXPECT_EQ(apply("https://a:x@b:1/", [](ZeUrl u) { return u.setHost("c"); }), "https://a:x@c:1/");
  EXPECT_EQ(apply("http://h:81/a", [](ZeUrl u) { return u.setSite("https://g"); }), "https://g:81/a");
  // With no host to work from, these four setters leave an empty URL empty.
  EXPECT_EQ(apply("", [](ZeUrl u) { return u.setHost("g").setSite("s").setUri("/u").setPort(1); }), "");
  EXPECT_EQ(apply("http://h/a", [](ZeUrl u) { return u.append("b"); }), "http://h/a/b");
  // append() looks only at the end of the URL when it decides on a '/'. The slash that leads the
  // added text is kept, which gives two.
  EXPECT_EQ(apply("http://h/a/", [](ZeUrl u) { return u.append("/b"); }), "http://h/a//b");
  EXPECT_EQ(apply("http://h/a/", [](ZeUrl u) { return u.append(""); }), "http://h/a/");
  EXPECT_EQ(apply("", [](ZeUrl u) { return u.append("b"); }), "b");
  // The joining character depends on what is there: '?' if the URL has none, '&' if it has one,
  // and nothing if it already ends in '?' or '&'.
  EXPECT_EQ(apply("http://h/a", [](ZeUrl u) { return u.appendUri("x=1"); }), "http://h/a?x=1");
  EXPECT_EQ(apply("http://h/a?y=2", [](ZeUrl u) { return u.appendUri("x=1"); }), "http://h/a?y=2&x=1");
  EXPECT_EQ(apply("http://h/a?", [](ZeUrl u) { return u.appendUri("x=1"); }), "http://h/a?x=1");
  EXPECT_EQ(apply("http://h/a?y&", [](ZeUrl u) { return u.appendUri("x=1"); }), "http://h/a?y&x=1");
  EXPECT_EQ(apply("", [](ZeUrl u) { return u.appendUri("x=1"); }), "x=1");
  EXPECT_EQ(ZeUrl::combine(ZeUrl(std::string("http://h")), "a").str(), "http://h/a");

  // A blank becomes '+', letters, digits and '.' stay, and '-', '_' and '~' are escaped too, with
  // lower-case hex digits.
  EXPECT_EQ(ZeUrl::urlencode("a b.c-d"), "a+b.c%2dd");
  EXPECT_EQ(ZeUrl::urlencode("\xC3\xA9_~/"), "%c3%a9%5f%7e%2f");
  EXPECT_EQ(ZeUrl::urlencode("AZaz09"), "AZaz09");
}

TEST(ZeUrl, PartsMatchUrlsplit)
{
  SKIP_WITHOUT_PYTHON();
  const char *const urls[] = {
      "http://example.com",
      "https://example.com/",
      "https://cdn.example.com:8443/a/b.zip?sig=x&t=1#frag",
      "http://user:pw@host.example:81/p",
      "http://user@host/p?q=a:b",
      "http://host?x=1",
      "http://host#f",
      "https://10.0.0.1:443/update/check.json",
      "ftp://files.example.org/pub/",
      "http://h:/a",
  };
  std::string input;
  for (const char *url : urls) input += std::string(url) + "\n";
  // The script prints 0 for a missing port, to match port(0) below, and puts the port in front of
  // the path because uri() does.
  std::string out = run_python(R"(
import sys, urllib.parse
for line in sys.stdin.read().splitlines():
    u = urllib.parse.urlsplit(line)
    rest = (':%d' % u.port if u.port is not None else '') + u.path + ('?' + u.query if u.query else '') + ('#' + u.fragment if u.fragment else '')
    print('%s|%s|%s|%s' % (u.scheme, u.hostname, u.port if u.port is not None else 0, rest))
)",
                               input);
  size_t at = 0;
  for (const char *url : urls)
  {
    size_t nl = out.find('\n', at);
    // Without this stop a missing line would leave nl at npos, and nl + 1 would wrap to 0 and read
    // the output from the start again.
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(at, nl - at);
    at = nl + 1;
    ZeUrl u{std::string(url)};
    std::string rest = u.uri();
    if (rest.compare(0, 2, ":/") == 0 || rest == ":") rest.erase(0, 1); // an empty port is written by neither
    EXPECT_EQ(u.proto() + "|" + u.host() + "|" + std::to_string(u.port(0)) + "|" + rest, line) << url;
  }
}
