// Script values and jsoncpp values in a real VM: the type table, non-string keys, the blob run form and its
// malformed variants, and self-containing values.
#include <tarsel_json/jsoncpp.h>

#include "blobVmTest.h"

#include <json/reader.h>
#include <json/writer.h>
#include <sqstdblob.h>

#include <string>

namespace
{
// Converts script values to jsoncpp documents and back, checking the documents as one-line text
// and the returned values through scripts, blob bytes or type checks. Blobs travel as an object
// with a size and a list of offset and text pairs, and hand-written documents exercise the reading
// side with forms that break those rules. Log lines captured by the test VM show how non-string
// keys are reported.
class JsoncppConvert : public json_test::BlobVmTest
{
protected:
  static std::string text(const Json::Value &j)
  {
    Json::StreamWriterBuilder b;
    // An empty indentation makes jsoncpp write everything on one line, which the expected strings
    // rely on.
    b["indentation"] = "";
    return Json::writeString(b, j);
  }
  static Json::Value parse(const std::string &s)
  {
    Json::Value j;
    std::string errs;
    Json::CharReaderBuilder b;
    // jsoncpp refuses nesting beyond 1000 levels by default, and SelfContainingValuesEnd parses
    // 3000.
    b["stackLimit"] = 5000;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(s.data(), s.data() + s.size(), &j, &errs)) << s;
    return j;
  }
};
} // namespace

TEST_F(JsoncppConvert, TypesAndPlaceholders)
{
  // The native function placeholder has no space here, unlike the "<native closure>" of the direct
  // writer.
  EXPECT_EQ(text(tarsel_to_jsoncpp(eval("[null, true, -3, 0.5, \"s\", {k = [1]}, function() {}, print]"))),
            "[null,true,-3,0.5,\"s\",{\"k\":[1]},\"<closure>\",\"<nativeclosure>\"]");
  EXPECT_EQ(tarsel_to_jsoncpp(eval("(function() { yield 1 })()")).asString(), "<generator>");
  Json::Value s = tarsel_to_jsoncpp(eval("\"a\\x00b\""));
  EXPECT_STREQ(s.asCString(), "a"); // readers see the text up to the zero byte
  // The way back also stops at the zero byte: the three bytes of the script string return as "a",
  // with length 1.
  Sqrat::RootTable(v).SetValue("back", jsoncpp_to_tarsel(v, s));
  ASSERT_TRUE(run("println(back.len())")) << err;
  EXPECT_EQ(sqrat_test::out, "1\n");
}

TEST_F(JsoncppConvert, NonStringKeysAreKeptUnderTheirTextAndReportedOncePerContainer)
{
  Json::Value j = tarsel_to_jsoncpp(eval("{a = 1, [2] = \"x\", [3] = \"y\", inner = {[true] = 1}}"));
  EXPECT_EQ(text(j), "{\"2\":\"x\",\"3\":\"y\",\"a\":1,\"inner\":{\"true\":1}}");
  // Keys 2 and 3 share a table and give one line together; the inner table gives the other.
  ASSERT_EQ(sqrat_test::logLines.size(), 2u);
  // The log capture keeps the format string unexpanded, with the arguments in logArgs joined by
  // '|'.
  EXPECT_EQ(sqrat_test::logLines[0], "non-string (%s '%s') key in tarsel_to_jsoncpp()\n%s");
  std::string first = sqrat_test::logArgs[0], second = sqrat_test::logArgs[1];
  // Either table may be reported first, and either integer key may be the one named, so the check
  // fixes neither.
  EXPECT_TRUE((first.rfind("integer|", 0) == 0 && second.rfind("bool|true|", 0) == 0) ||
              (second.rfind("integer|", 0) == 0 && first.rfind("bool|true|", 0) == 0))
      << first << "\n"
      << second;
  // "integer|2|" and "bool|true|" are both 10 characters long, so the bound works for whichever
  // report came first.
  EXPECT_GT(first.size(), std::string("integer|2|").size()); // the call stack text (or its stand-in) follows
  sqrat_test::logLines.clear();
  EXPECT_EQ(text(tarsel_to_jsoncpp(eval("{[{}] = 1, [function() {}] = 2, [null] = 3}"))),
            "{\"\":1,\"<closure>\":2,\"null\":3}");
}

TEST_F(JsoncppConvert, BlobRunForm)
{
  // The bytes are 41 42 00 00 43. The zeros at offsets 2 and 3 are left out, which gives the runs
  // "AB" at 0 and "C" at 4.
  ASSERT_TRUE(run("::b <- blob(5)\n::b[0] = 0x41\n::b[1] = 0x42\n::b[4] = 0x43\n::z <- blob(4)")) << err;
  Json::Value j = tarsel_to_jsoncpp(Sqrat::RootTable(v).GetSlot("b"));
  EXPECT_EQ(text(j), "{\"!blob!\":5,\"data\":[0,\"AB\",4,\"C\"]}");
  EXPECT_EQ(blob_bytes(jsoncpp_to_tarsel(v, j)), std::string("AB\0\0C", 5));
  Json::Value z = tarsel_to_jsoncpp(Sqrat::RootTable(v).GetSlot("z"));
  // A blob of zeros has no runs, so data is null and the size alone restores it.
  EXPECT_EQ(text(z), "{\"!blob!\":4,\"data\":null}");
  EXPECT_EQ(blob_bytes(jsoncpp_to_tarsel(v, z)), std::string(4, '\0'));
  EXPECT_EQ(blob_bytes(jsoncpp_to_tarsel(v, parse("{\"!blob!\":2,\"data\":[1,\"Z\"]}"))), std::string("\0Z", 2));
}

TEST_F(JsoncppConvert, MalformedBlobFormsNeverWriteOutsideTheBlob)
{
  // A bad run is dropped whole and the later ones still apply: "x" is no offset, yet "C" lands at
  // 1. In 32 bits 4294967295 + 2 would wrap to 1 and pass a bounds check on a 3-byte blob. When
  // the size itself is negative, too large, fractional or a string, the object stays an ordinary
  // table.
  const struct
  {
    const char *form, *blob; // blob: the bytes, or null when the result is a table
    // The length is given apart because the expected bytes contain zeros.
    size_t size;
  } cases[] = {
      {"{\"!blob!\":2,\"data\":[0,\"ABCDEF\"]}", "\0\0", 2},        // run longer than the blob: skipped
      {"{\"!blob!\":3,\"data\":[4294967295,\"AB\"]}", "\0\0\0", 3}, // offset + length past the end, no wrap
      {"{\"!blob!\":3,\"data\":[\"x\",\"AB\",1,\"C\"]}", "\0C\0", 3},
      {"{\"!blob!\":2,\"data\":5}", "\0\0", 2},
      {"{\"!blob!\":-1,\"data\":null}", nullptr, 0},
      {"{\"!blob!\":4294967296,\"data\":null}", nullptr, 0},
      {"{\"!blob!\":1.5,\"data\":null}", nullptr, 0},
      {"{\"!blob!\":\"3\",\"data\":null}", nullptr, 0},
  };
  for (const auto &c : cases)
  {
    Sqrat::Object o = jsoncpp_to_tarsel(v, parse(c.form));
    if (c.blob)
      EXPECT_EQ(blob_bytes(o), std::string(c.blob, c.size)) << c.form;
    else
      EXPECT_EQ(o.GetType(), OT_TABLE) << c.form;
  }
}

TEST_F(JsoncppConvert, NumbersBack)
{
  // The largest unsigned 64-bit value has the same bits as -1, which is how the signed script
  // integer shows it.
  Sqrat::RootTable(v).SetValue("u", jsoncpp_to_tarsel(v, Json::Value(Json::UInt64(18446744073709551615ULL))));
  Sqrat::RootTable(v).SetValue("h", jsoncpp_to_tarsel(v, Json::Value(0.5)));
  Sqrat::RootTable(v).SetValue("t", jsoncpp_to_tarsel(v, parse("{\"a\":[1,2,{\"b\":true}],\"s\":\"x\",\"n\":null}")));
  ASSERT_TRUE(run("println(u, h, typeof h, t.a[2].b, t.s, t.n, t.a.len())")) << err;
  EXPECT_EQ(sqrat_test::out, "-1 0.5 float true x null 3\n");
}

TEST_F(JsoncppConvert, SelfContainingValuesEnd)
{
  Json::Value t = tarsel_to_jsoncpp(eval("(function() { local t = {x = 1}; t.self <- t; return t })()"));
  EXPECT_EQ(text(t), "{\"self\":\"<recursion>\",\"x\":1}");
  Json::Value a = tarsel_to_jsoncpp(eval("(function() { local a = [1], b = [a]; a.append(b); return a })()"));
  EXPECT_EQ(text(a), "[1,[\"<recursion>\"]]");
  // Only the outermost type is checked; the point is that 3000 nested arrays convert without
  // exhausting the stack.
  std::string deep(3000, '[');
  deep += std::string(3000, ']');
  Sqrat::Object back = jsoncpp_to_tarsel(v, parse(deep));
  EXPECT_EQ(back.GetType(), OT_ARRAY);
}
