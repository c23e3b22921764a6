// Script values and rapidjson documents in a real VM: both directions, blob forms (also malformed ones), blobs put
// into documents, the reader onto the stack with its messages and limits, and self-containing values.
#include <tarsel_json/rapidjson.h>

#include "blobVmTest.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqstdblob.h>

#include <string>

namespace
{
// Compares conversions made in a live script VM as text or bytes. Script expressions become
// documents that text() writes out, while JSON strings go through parse() and the converter, after
// which show() binds the result to the global x for a script expression to print. The VM is shared
// by the steps of a test, so values left on its stack are popped before the next row.
class RapidjsonConvert : public json_test::BlobVmTest
{
protected:
  static std::string text(const rapidjson::Value &j)
  {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    j.Accept(w);
    return std::string(buf.GetString(), buf.GetSize());
  }
  static rapidjson::Document parse(const std::string &s)
  {
    rapidjson::Document d;
    d.Parse(s.data(), s.size());
    EXPECT_FALSE(d.HasParseError()) << s;
    return d;
  }
  // Prints a script value through the script.
  std::string show(const Sqrat::Object &o, const char *expr)
  {
    Sqrat::RootTable(v).SetValue("x", o);
    sqrat_test::out.clear();
    EXPECT_TRUE(run((std::string("println(") + expr + ")").c_str())) << err;
    return sqrat_test::out;
  }
};
} // namespace

TEST_F(RapidjsonConvert, ScriptToDocument)
{
  // The integer key 1 is dropped, and 0.1 shows its 32-bit float value at double precision. In the
  // last row _nexti yields 1, then "s", then null: key 1 goes with its array, and "s" keeps "v".
  const struct
  {
    const char *expr, *json;
  } cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"{[1] = 1, b = 2}", "{\"b\":2}"},
      {"{f = function() {}}", "{\"f\":\"<closure>\"}"},
      {"{a = {b = {c = {}}}}", "{\"a\":{\"b\":{\"c\":{}}}}"},
      {"0.1", "0.10000000149011612"},
      {"9223372036854775807", "9223372036854775807"},
      {"[null, false, \"s\", print]", "[null,false,\"s\",\"<nativeclosure>\"]"},
      {"[{b = blob(2)}, blob(0)]", "[{\"b\":{\"!blob!\":2,\"data\":\"\\u0000\\u0000\"}},{\"!blob!\":0,\"data\":\"\"}]"},
      // Classes and instances yield their members, or what the class's _nexti yields (values under other keys dropped).
      {"[class { a = [1] }, (class { a = 1 })()]", "[{\"a\":[1]},{\"a\":1}]"},
      {"(class { function _nexti(k) { return k == null ? 1 : k == 1 ? \"s\" : null }"
       " function _get(k) { return k == 1 ? [9, {}] : \"v\" } })()",
       "{\"s\":\"v\"}"},
  };
  for (const auto &c : cases) EXPECT_EQ(text(tarsel_to_rapidjson(eval(c.expr))), c.json) << c.expr;
  // The doubled backslash leaves the escape to the script compiler, which takes two hex digits, so
  // b remains a character and the length is 3.
  rapidjson::Document z = tarsel_to_rapidjson(eval("\"a\\x00b\""));
  EXPECT_EQ(z.GetStringLength(), 3u);
  rapidjson::Document k = tarsel_to_rapidjson(eval("{[\"k\\x00x\"] = 1}"));
  EXPECT_EQ(text(k), "{\"k\":1}"); // a key is cut at its zero byte
}

TEST_F(RapidjsonConvert, DocumentToScript)
{
  // 18446744073709551615 is 2^64 - 1, whose bits read as a signed integer give -1. 4294967296
  // stays an integer here, while rapidjson_parse makes it a float. The document keeps both members
  // of a duplicate key, and the later one wins in the table.
  const struct
  {
    const char *json, *expr, *printed;
  } cases[] = {
      {"{}", "typeof x, x.len()", "table 0\n"},
      {"[]", "typeof x, x.len()", "array 0\n"},
      {"18446744073709551615", "x", "-1\n"},
      {"9223372036854775807", "x", "9223372036854775807\n"},
      {"4294967296", "typeof x, x", "integer 4294967296\n"},
      {"0.5", "typeof x, x", "float 0.5\n"},
      {"{\"a\":1,\"a\":2}", "x.a", "2\n"},
      {"[1,[2,{\"k\":\"v\"}]]", "x[1][1].k", "v\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(show(rapidjson_to_tarsel(v, parse(c.json)), c.expr), c.printed) << c.json;
  Sqrat::Object s = rapidjson_to_tarsel(v, tarsel_to_rapidjson(eval("\"a\\x00b\"")));
  EXPECT_EQ(show(s, "x.len()"), "3\n");
}

TEST_F(RapidjsonConvert, BlobForms)
{
  ASSERT_TRUE(run("::e <- blob(0)\n::b <- blob(3)\n::b[1] = 0xFF\n::b[2] = 0x41")) << err;
  rapidjson::Document e = tarsel_to_rapidjson(Sqrat::RootTable(v).GetSlot("e"));
  EXPECT_EQ(text(e), "{\"!blob!\":0,\"data\":\"\"}");
  EXPECT_EQ(blob_bytes(rapidjson_to_tarsel(v, e)), "");
  rapidjson::Document b = tarsel_to_rapidjson(Sqrat::RootTable(v).GetSlot("b"));
  // The length is explicit because the first byte is zero. \x41 is an escape because a plain A
  // would be read as another hex digit of \xFF.
  EXPECT_EQ(blob_bytes(rapidjson_to_tarsel(v, b)), std::string("\0\xFF\x41", 3));

  rapidjson::Document doc(rapidjson::kObjectType);
  {
    std::string key = "payload"; // gone before the document
    // The document must hold its own copy of the key, since the lookup below comes after key is
    // destroyed.
    rapidjson_set_blob(doc, key.c_str(), "A\0B", 3);
  }
  EXPECT_EQ(blob_bytes(rapidjson_to_tarsel(v, doc["payload"])), std::string("A\0B", 3));
}

TEST_F(RapidjsonConvert, MalformedBlobFormsNeverWriteOutsideTheBlob)
{
  // In the first row the data is one byte short, so the third byte is zero; the extra member does
  // not prevent recognition. 2147483648 is one above the 32-bit signed maximum, and 4294967296 cut
  // to 32 bits would be 0 and pass for an empty blob.
  const struct
  {
    const char *form, *blob; // blob: the bytes, or null when the result is a table
    size_t size;
  } cases[] = {
      {"{\"!blob!\":3,\"data\":\"ab\",\"x\":1}", "ab\0", 3},
      {"{\"!blob!\":2,\"data\":\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"}", "AB", 2}, // longer data: at most the size
      {"{\"!blob!\":-1,\"data\":\"\"}", nullptr, 0},
      {"{\"!blob!\":2147483648,\"data\":\"\"}", nullptr, 0},
      {"{\"!blob!\":4294967296,\"data\":\"\"}", nullptr, 0},
      {"{\"!blob!\":1.5,\"data\":\"\"}", nullptr, 0},
      {"{\"!blob!\":\"3\",\"data\":\"\"}", nullptr, 0},
      {"{\"!blob!\":3}", nullptr, 0},
      {"{\"!blob!\":3,\"data\":7}", nullptr, 0},
  };
  for (const auto &c : cases)
  {
    Sqrat::Object o = rapidjson_to_tarsel(v, parse(c.form));
    if (c.blob)
      EXPECT_EQ(blob_bytes(o), std::string(c.blob, c.size)) << c.form;
    else
      EXPECT_EQ(o.GetType(), OT_TABLE) << c.form;
  }
  HSQUIRRELVM bare = sq_open(1024); // no blob class: a blob cannot be made
  // The returned object is a temporary, released at the end of this statement and so before
  // sq_close.
  EXPECT_TRUE(rapidjson_to_tarsel(bare, parse("{\"!blob!\":3,\"data\":\"ab\"}")).IsNull());
  sq_close(bare);
}

TEST_F(RapidjsonConvert, ParseOntoTheStack)
{
  // The number in parentheses is an offset: for "[1,]" it is 3, the closing bracket. A zero byte
  // ends the text, so the junk after it is not an error. 129 nested arrays are accepted and 130
  // refused.
  const struct
  {
    std::string text;
    const char *error; // null: success
  } cases[] = {
      {"", "JSON parse error: The document is empty. (0)"},
      {"  ", "JSON parse error: The document is empty. (2)"},
      {"[1] 2", "JSON parse error: The document root must not be followed by other values. (4)"},
      {"[1,]", "JSON parse error: Invalid value. (3)"},
      {std::string("[1]\0junk", 8), nullptr},
      {std::string(129, '[') + std::string(129, ']'), nullptr},
      {std::string(130, '[') + std::string(130, ']'), "JSON parse error: nested levels limit reached 128"},
  };
  for (const auto &c : cases)
  {
    SQInteger top = sq_gettop(v);
    std::optional<eastl::string> e = rapidjson_parse(v, c.text);
    if (c.error)
    {
      ASSERT_TRUE(e.has_value()) << c.text;
      EXPECT_EQ(*e, c.error);
    }
    else
    {
      // *e is evaluated only when the check fails, which is when e holds a message.
      EXPECT_FALSE(e.has_value()) << *e;
      EXPECT_EQ(sq_gettop(v), top + 1);
    }
    sq_settop(v, top);
  }
  // 4294967295 stays an integer and the next number up becomes a float, while -2147483649, just
  // below the 32-bit signed range, is still an integer.
  const struct
  {
    const char *json, *printed;
  } values[] = {
      {"{\"a\":1,\"a\":2}", "2\n"},
      {"4294967295", "integer 4294967295\n"},
      {"4294967296", "float 4.29497e+09\n"},
      {"-2147483649", "integer -2147483649\n"},
      {"1.5", "float 1.5\n"},
      {"[1,\"s\",{\"k\":[true,null]}]", "3 s true\n"},
  };
  for (const auto &c : values)
  {
    ASSERT_FALSE(rapidjson_parse(v, c.json).has_value()) << c.json;
    // Taken before the pop, which gives up the stack's reference to the value.
    Sqrat::Object o = Sqrat::Var<Sqrat::Object>(v, -1).value;
    sq_poptop(v);
    const char *expr = o.GetType() == OT_TABLE   ? "x.a"
                       : o.GetType() == OT_ARRAY ? "x.len(), x[1], x[2].k[0]"
                                                 : "typeof x, x";
    EXPECT_EQ(show(o, expr), c.printed) << c.json;
  }
}

TEST_F(RapidjsonConvert, SelfContainingValuesEnd)
{
  rapidjson::Document t = tarsel_to_rapidjson(eval("(function() { local t = {x = 1}; t.self <- t; return t })()"));
  // Searched for, not compared whole, because the order of a table's slots is not fixed.
  EXPECT_NE(text(t).find("\"self\":\"<recursion>\""), std::string::npos) << text(t);
  // a is [1, b] and b is [a], so the walk goes a, b, a and stops at the second a.
  rapidjson::Document a = tarsel_to_rapidjson(eval("(function() { local a = [1], b = [a]; a.append(b); return a })()"));
  EXPECT_EQ(text(a), "[1,[\"<recursion>\"]]");
  // Parsed by rapidjson directly, since rapidjson_parse would refuse 3000 levels.
  rapidjson::Document deep;
  std::string nested = std::string(3000, '[') + std::string(3000, ']');
  deep.Parse(nested.c_str());
  ASSERT_FALSE(deep.HasParseError());
  EXPECT_EQ(rapidjson_to_tarsel(v, deep).GetType(), OT_ARRAY);
}
