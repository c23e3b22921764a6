// Tests of request encoding against python3's urllib and email packages, header lookups, the simple receivers
// and the masked logging of answers.
#include "testUtil.h"

#include <zenmo2/zeHttp.h>

#include <gmock/gmock.h>

using testing::HasSubstr;
using testing::Not;

namespace
{
// The loop variable is unsigned because a negative char would be widened and print as ffffffff
// instead of ff. The buffer holds two digits and the NUL.
std::string hex(const std::string &s)
{
  std::string h;
  char b[3];
  for (unsigned char c : s)
  {
    snprintf(b, sizeof(b), "%02x", c);
    h += b;
  }
  return h;
}

std::string text(const ZeHttp::Bytes &bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

ZeHttp::HttpReq request(const ZeHttp::Params &params = {}, const ZeHttp::Params &headers = {})
{
  return ZeHttp::HttpReq("http://h/", params, headers, ZeHttp::HttpReq::GET, 0, 0, nullptr);
}

// Joins the pieces that debugAnswer logs into one string. The automatic newline is switched off
// first, so that the text can be compared exactly.
std::string logged(const std::string &body, const char *contentType, bool curlDebug)
{
  LogCapture log;
  ZeDebug::appendNewLine = false;
  ZeHttp::HttpReq::debugAnswer(body.data(), unsigned(body.size()), contentType, curlDebug);
  std::string all;
  for (const std::string &piece : log.redirected()) all += piece;
  return all;
}
} // namespace

TEST(ZeHttpEncode, UrlEncodeVectors)
{
  // Only ASCII letters and digits pass unchanged and a space becomes a plus. Any other byte here
  // becomes a percent sign with lower-case hex, even '-', '_', '.' and '~', and a UTF-8 letter is
  // encoded byte by byte.
  struct Case
  {
    const char *in, *out;
  } cases[] = {
      {"a b", "a+b"},       {"a-b_c.d~e", "a%2db%5fc%2ed%7ee"}, {"\xC3\xBC", "%c3%bc"}, {"", ""},
      {"AZaz09", "AZaz09"}, {"&=+%[]", "%26%3d%2b%25%5b%5d"},
  };
  for (const Case &c : cases) EXPECT_EQ(text(ZeHttp::HttpReq::urlEncode(c.in)), c.out) << c.in;
}

TEST(ZeHttpEncode, CombinedParametersDecodeBackWithPython)
{
  // The pairs come out ordered by key, whatever order they were given in.
  EXPECT_EQ(text(request({{"b", "2"}, {"a", "x y"}}).combineUri()), "a=x+y&b=2");
  EXPECT_EQ(text(request().combineUri()), "");
  ZeHttp::Params arrays;
  // The values are sorted as text before they are numbered, so "10" comes before "3" and "7". The
  // brackets of the index stay readable in the query, although urlEncode alone would turn them
  // into %5b and %5d.
  ZeHttp::addArrayToUri(arrays, "ids", {"7", "10", "3"});
  EXPECT_EQ(arrays, (ZeHttp::Params{{"ids[0]", "10"}, {"ids[1]", "3"}, {"ids[2]", "7"}}));
  EXPECT_EQ(text(request(arrays).combineUri()), "ids[0]=10&ids[1]=3&ids[2]=7");

  // Every troublesome byte in keys and values: python's form decoder must give back the very same pairs.
  const ZeHttp::Params params = {
      {"space key", "x y"},
      {"amp&key", "a&b"},
      {"eq=key", "a=b"},
      {"plus+", "1+1"},
      {"pct%", "100%"},
      {"empty", ""},
      {"", "no key"},
      {"utf\xC3\xBC", "\xE2\x82\xAC 5"},
      {"ignore[0]", "http://x/y?z=1&w"},
      {"nl", "a\r\nb"},
      {"semi;colon", "#hash"},
  };
  std::string query = text(request(params).combineUri());
  // Without keep_blank_values python would drop the pair whose value is empty. Both sides are
  // printed as hex, so line breaks inside a value can't be mistaken for the end of a pair.
  std::string out = run_python(R"(
import sys, urllib.parse
for k, v in urllib.parse.parse_qsl(sys.stdin.buffer.read().decode(), keep_blank_values=True):
    print(k.encode().hex(), v.encode().hex())
)",
                               query);
  std::string expected;
  for (const auto &p : params) expected += hex(p.first) + " " + hex(p.second) + "\n";
  EXPECT_EQ(out, expected) << query;
}

TEST(ZeHttpEncode, HeaderNamesIgnoreAsciiCase)
{
  ZeHttp::HttpReq req = request({}, {{"Content-Type", "a"}, {"CONTENT-TYPE", "b"}, {"Accept", "c"}});
  // The whole name has to match apart from case: a trailing space or a mere beginning of the name
  // finds nothing.
  EXPECT_TRUE(req.headerPresented("content-type"));
  EXPECT_FALSE(req.headerPresented("content-type "));
  EXPECT_FALSE(req.headerPresented("Content"));
  // The two spellings are separate entries, and one call removes both. Removing a name that isn't
  // there changes nothing.
  req.removeHeader("Content-Type");
  EXPECT_EQ(req.headers, (ZeHttp::Params{{"Accept", "c"}}));
  req.removeHeader("missing");
  EXPECT_EQ(req.headers.size(), 1u);
}

TEST(ZeHttpEncode, MultipartBodyParsesBackWithPython)
{
  TempDir dir;
  // Nine bytes that include a NUL, a line break and two dashes, so the content resembles the start
  // of a boundary line.
  std::string binary("\x00\xFF\r\n--\r\n\x7F", 9);
  std::string filePath = dir.write("pic.bin", binary);

  ZeFormData form;
  std::vector<char> body = {'o', 'l', 'd'};
  std::string boundary = "kept";
  form.encode(body, boundary);
  EXPECT_EQ(text(body), "old"); // no part: nothing written
  EXPECT_EQ(boundary, "kept");

  // A string makes a text part and a ZePath a file part, which carries only the last component as
  // its file name. Names with a quote or a line break are there to break the part headers if they
  // are written raw.
  form["b"] = std::string("text part");
  form["a"] = ZePath(filePath);
  form["q\"uote"] = std::string("line\r\nbreaks");
  form["crlf\r\nX-Injected: 1"] = std::string("");
  form["missing"] = ZePath(dir.file("absent"));
  EXPECT_EQ(form.chunks["a"].filename, "pic.bin");
  EXPECT_TRUE(form.chunks["missing"].filename.empty()); // unreadable: stays an empty text part

  form.encode(body, boundary);
  // The boundary is 24 upper-case hex digits. The closing line therefore has 2 + 24 + 2 + 2 = 30
  // bytes, the length cut off the end below.
  ASSERT_EQ(boundary.size(), 24u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789ABCDEF"), std::string::npos) << boundary;
  std::string encoded = text(body);
  EXPECT_EQ(encoded.substr(encoded.size() - 30), "--" + boundary + "--\r\n");
  EXPECT_THAT(encoded, Not(HasSubstr("\r\nX-Injected")));

  // A boundary found in a part is never used: put the last one into the data and encode again.
  std::string previous = boundary;
  form["b"] = "x\r\n--" + previous + "\r\n";
  form.encode(body, boundary);
  EXPECT_NE(boundary, previous);

  // The parser learns the boundary only from a Content-Type header, so one is put before the body.
  // The doubled backslashes leave the line breaks for python to interpret.
  std::string out = run_python("import sys, email.parser, email.policy\n"
                               "b = sys.stdin.buffer.read()\n"
                               "msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(\n"
                               "    b'Content-Type: multipart/form-data; boundary=" +
                                   boundary +
                                   "\\r\\n\\r\\n' + b)\n"
                                   "print(len(msg.defects))\n"
                                   "for p in msg.iter_parts():\n"
                                   "    print(p.get_param('name', header='content-disposition'),\n"
                                   "          p.get_filename(), p.get_payload(decode=True).hex())\n",
                               text(body));
  // Zero defects, then the parts in order of name. Line breaks in names appear as %0D%0A and
  // quotes as %22, while the contents come back byte for byte. The unreadable file is an empty
  // part without a file name.
  EXPECT_EQ(out, "0\n"
                 "a pic.bin 00ff0d0a2d2d0d0a7f\n"
                 "b None " +
                     hex("x\r\n--" + previous + "\r\n") +
                     "\n"
                     "crlf%0D%0AX-Injected: 1 None \n"
                     "missing None \n"
                     "q%22uote None 6c696e650d0a627265616b73\n");
}

// Plays the transfer callbacks by hand in the order start, headers, response, end. The receivers
// write into the caller's object through the pointer, and an error alone leaves that object
// untouched.
TEST(ZeHttpEncode, SimpleReceivers)
{
  std::vector<char> result = {'k'};
  ZeHttpSimpleCb bytes(&result);
  EXPECT_TRUE(bytes.onHttpStart("u"));
  // Starting doesn't signal completion; the flag is seen set only after the error and the end
  // call.
  EXPECT_FALSE(bytes.done.check());
  bytes.onHttpError("u", 28);
  bytes.onHttpEnd("u");
  EXPECT_TRUE(bytes.done.check());
  EXPECT_FALSE(bytes.success);
  EXPECT_EQ(bytes.errorCode, 28);
  EXPECT_EQ(result, std::vector<char>{'k'});

  std::vector<char> fresh;
  ZeHttpSimpleCb ok(&fresh);
  ok.onHttpStart("u");
  EXPECT_TRUE(ok.onHttpHeaders("u", {}));
  ok.onHttpResponse("u", {'a', 'b'});
  ok.onHttpEnd("u");
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.errorCode, 0);
  EXPECT_EQ(fresh, (std::vector<char>{'a', 'b'}));

  std::string s = "old";
  ZeHttpSimpleCbString str(&s);
  str.onHttpStart("u");
  str.onHttpResponse("u", {'n', 'e', 'w'});
  // Success is set by the response already, before any end call. An error arriving later takes it
  // back.
  EXPECT_TRUE(str.success);
  EXPECT_EQ(s, "new");
  str.onHttpError("u", 22);
  EXPECT_FALSE(str.success);
}

TEST(ZeHttpEncode, DebugAnswerHidesSecretsWhole)
{
  // A secret's value is replaced by its length, so "me@x" becomes [4 bytes], and its key is
  // written in lower case without spaces round the colon. The number 42 is hidden as well. Only a
  // whole key counts: "tokens" stays visible, and so does "token" used as a value.
  struct Case
  {
    const char *body, *expected;
  } cases[] = {
      {R"({"login":"me@x","n":1})", R"({"login":[4 bytes],"n":1})"},
      {R"({"token":"abcdef"})", R"({"token":[6 bytes]})"},
      {R"({"Password" : "hunter2"})", R"({"password":[7 bytes]})"},
      {R"({"ACCESS_TOKEN":"a.b.c","refresh_token":"r"})", R"({"access_token":[5 bytes],"refresh_token":[1 bytes]})"},
      {"{\"secret\"\n:\t\"s\",\"Session\":42,\"JWT\":\"j\"}",
       R"({"secret":[1 bytes],"session":[2 bytes],"jwt":[1 bytes]})"},
      {R"({"tokens":"visible","name":"token"})", R"({"tokens":"visible","name":"token"})"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(logged(c.body, "application/json", false), std::string("=======") + c.expected + "=======") << c.body;

  std::string body = R"({"token":"abcdef"})";
  // The content type is recognised whatever its case and with a charset behind it.
  EXPECT_EQ(logged(body, "Application/JSON; charset=utf-8", false), "======="
                                                                    R"({"token":[6 bytes]})"
                                                                    "=======");
  // Other content can't be searched for secrets: only transport debugging shows it.
  EXPECT_EQ(logged(body, "text/plain", false), "");
  EXPECT_EQ(logged(body, nullptr, false), "");
  EXPECT_EQ(logged(body, "text/plain", true), "=======" + body + "=======");

  // A secret straddling the 1024-byte cut is hidden whole.
  std::string longBody = "[\"" + std::string(1010, 'x') + "\",{\"token\":\"" + std::string(40, 's') + "\"}]";
  // The text before the secret takes 2 + 1010 + 2 + 10 = 1024 bytes, so the cut falls right after
  // the opening quote. Masking must still recognise the value there, and not even three of its
  // letters may appear.
  EXPECT_THAT(logged(longBody, "application/json", false), Not(HasSubstr("sss")));
}
