// The lexer: token codes, numbers against python3, strings and escapes, templates, directives, comments, columns.
#include "compilerTestSupport.h"

#include <lexer.h>

#include <gtest/gtest.h>

#include <string.h>

using namespace SQCompilation;

namespace
{

// Runs the lexer over short sources and compares the token codes, values, positions and error
// texts it gives. Most tests go through lexAll, which sets up a VM, arena and context, calls Lex
// until it returns 0 and copies each token with take, because the next call reuses the lexer's
// fields. A lexical error arrives as an exception; its text is then read from the VM, while the
// tokens before it are kept. The template test drives the lexer by hand instead, since the caller
// has to switch its state between the pieces.
struct Tok
{
  SQInteger code;
  std::string text; // the string value of value tokens
  // Copied for each token whatever its code, so it means something only once the code is known to
  // be TK_INTEGER; the same goes for f and TK_FLOAT.
  SQInteger i;
  float f;
  SQInteger line, column;
  uint32_t flags;
  // The code the lexer held as previous. A line feed counts here as TK_LINE_BREAK although Lex
  // does not return it as a token.
  SQInteger prev;
};

struct Lexed
{
  std::vector<Tok> toks;
  std::string error; // the last error after a lexical error, else empty
};

// Reads _svalue only for codes that carry text. The template pieces are tested as a range, so the
// infix code must stay between the prefix and suffix codes. Assigning with the length keeps zero
// bytes inside a string.
Tok take(SQLexer &lex, SQInteger code)
{
  Tok t{code, "", lex._nvalue, lex._fvalue, lex._tokenline, lex._tokencolumn, lex._flags, lex._prevtoken};
  if (code == TK_IDENTIFIER || code == TK_STRING_LITERAL || code == TK_DIRECTIVE || code == TK_DOCSTRING ||
      code == TK_CONSTRUCTOR || (code >= TK_TEMPLATE_PREFIX && code <= TK_TEMPLATE_SUFFIX))
    t.text.assign(lex._svalue, lex._svalueLen);
  return t;
}

// Pass vmp when something made from that VM takes part in the run, as the comment store does with
// its allocation context; otherwise a VM local to this call serves.
Lexed lexAll(const std::string &src, Comments *comments = nullptr, CompilerVm *vmp = nullptr)
{
  CompilerVm own;
  CompilerVm &vm = vmp ? *vmp : own;
  Arena arena(vm.ss->_allocctx, "test");
  SQCompilationContext ctx(vm.v, &arena, "lex.nut", src.data(), src.size(), comments, false);
  SQLexer lex(vm.ss, ctx, comments);
  Lexed out;
  try
  {
    lex.Init(src.data(), src.size());
    while (SQInteger code = lex.Lex()) out.toks.push_back(take(lex, code));
  }
  catch (CompilerError &)
  {
    // Has to be read before the function returns, as the VM may be the local one.
    out.error = vm.lastError();
  }
  return out;
}

std::vector<SQInteger> codes(const Lexed &l)
{
  std::vector<SQInteger> c;
  for (const Tok &t : l.toks) c.push_back(t.code);
  return c;
}

} // namespace

// The longest operator wins: "<=>" is one token, not "<=" and ">", and "$${" is one while "$$"
// falls apart into two '$'. In the third row the spaces around '=' keep it from joining '<' or
// '>'. The byte 0x80 must come out as 128, not as a negative char. Keywords are case sensitive, so
// "While" is a name, and "import" is a plain identifier at this level.
TEST(Lexer, OperatorsKeywordsAndSingleCharacters)
{
  struct Case
  {
    const char *src;
    std::vector<SQInteger> codes;
  } cases[] = {
      {"== != <= >= && || += -= *= /= %= << >> >>> <=> <- ++ -- :: ...",
       {TK_EQ,       TK_NE,      TK_LE,       TK_GE,         TK_AND,          TK_OR,       TK_PLUSEQ,
        TK_MINUSEQ,  TK_MULEQ,   TK_DIVEQ,    TK_MODEQ,      TK_SHIFTL,       TK_SHIFTR,   TK_USHIFTR,
        TK_3WAYSCMP, TK_NEWSLOT, TK_PLUSPLUS, TK_MINUSMINUS, TK_DOUBLE_COLON, TK_VARPARAMS}},
      {"?. ?[ ?( ?? ?.$ .$ ? . $${ $$ $\"\"",
       {TK_NULLGETSTR, TK_NULLGETOBJ, TK_NULLCALL, TK_NULLCOALESCE, TK_NULLABLE_TYPE_METHOD_GETSTR,
        TK_TYPE_METHOD_GETSTR, '?', '.', TK_CODE_BLOCK_EXPR, '$', '$', TK_TEMPLATE_OP, TK_STRING_LITERAL}},
      {"!$%&()*+,-./:;< = >?@[]^{|}~`\\\x80",
       {'!', '$', '%', '&', '(', ')', '*', '+', ',', '-', '.', '/', ':',  ';', '<',
        '=', '>', '?', '@', '[', ']', '^', '{', '|', '}', '~', '`', '\\', 0x80}},
      {"while do if else break continue return null function local for foreach in typeof base delete try catch throw",
       {TK_WHILE, TK_DO, TK_IF, TK_ELSE, TK_BREAK, TK_CONTINUE, TK_RETURN, TK_NULL, TK_FUNCTION, TK_LOCAL, TK_FOR,
        TK_FOREACH, TK_IN, TK_TYPEOF, TK_BASE, TK_DELETE, TK_TRY, TK_CATCH, TK_THROW}},
      {"clone yield resume switch case default this class constructor instanceof true false static enum const",
       {TK_CLONE, TK_YIELD, TK_RESUME, TK_SWITCH, TK_CASE, TK_DEFAULT, TK_THIS, TK_CLASS, TK_CONSTRUCTOR, TK_INSTANCEOF,
        TK_TRUE, TK_FALSE, TK_STATIC, TK_ENUM, TK_CONST}},
      {"__LINE__ __FILE__ global not let import While _x9",
       {TK___LINE__, TK___FILE__, TK_GLOBAL, TK_NOT, TK_LET, TK_IDENTIFIER, TK_IDENTIFIER, TK_IDENTIFIER}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.src);
    Lexed l = lexAll(c.src);
    EXPECT_EQ(l.error, "");
    EXPECT_EQ(codes(l), c.codes);
  }
  CompilerVm vm;
  Arena arena(vm.ss->_allocctx, "test");
  SQCompilationContext ctx(vm.v, &arena, "x", "", 0, nullptr, false);
  // No Init is needed here, because Tok2Str is asked only about token codes and reads no source.
  SQLexer lex(vm.ss, ctx, nullptr);
  EXPECT_STREQ(lex.Tok2Str(TK_INSTANCEOF), "instanceof");
  // Operators have no entry, so a caller must be ready for a null pointer.
  EXPECT_EQ(lex.Tok2Str(TK_EQ), nullptr);
}

TEST(Lexer, PositionsFlagsAndPreviousToken)
{
  Lexed l = lexAll("a  b\n\tc;\r\n  d");
  ASSERT_EQ(l.toks.size(), 5u);
  EXPECT_EQ(l.toks[0].text, "a");
  EXPECT_EQ(l.toks[0].column, 0);
  EXPECT_EQ(l.toks[0].flags, 0u);
  EXPECT_EQ(l.toks[1].column, 3);
  EXPECT_EQ(l.toks[1].flags, uint32_t(TF_PREP_SPACE));
  EXPECT_EQ(l.toks[2].line, 2);
  EXPECT_EQ(l.toks[2].column, 1);
  // Both flags are set: the line feed gives one and the tab after it the other.
  EXPECT_EQ(l.toks[2].flags, uint32_t(TF_PREP_EOL | TF_PREP_SPACE));
  EXPECT_EQ(l.toks[2].prev, TK_LINE_BREAK);
  EXPECT_EQ(l.toks[3].code, ';');
  EXPECT_EQ(l.toks[3].prev, TK_IDENTIFIER);
  EXPECT_EQ(l.toks[4].line, 3);
  EXPECT_EQ(l.toks[4].column, 2);
}

// Hex digits fill the 64 bits as they are, so sixteen F give -1 and a seventeenth digit is an
// error, while a decimal number must fit the signed range. The character '\xff' is sign-extended
// to -1. A single underscore may separate digits, but not follow the exponent's 'e'.
TEST(Lexer, NumbersAndTheirErrors)
{
  struct Case
  {
    const char *src;
    SQInteger code; // 0 for an error
    SQInteger i;
    const char *error;
  } cases[] = {
      {"0", TK_INTEGER, 0, ""},
      {"1_000_000", TK_INTEGER, 1000000, ""},
      {"0x1_F", TK_INTEGER, 31, ""},
      {"0XfF", TK_INTEGER, 255, ""},
      {"0xFFFFFFFFFFFFFFFF", TK_INTEGER, -1, ""},
      {"9223372036854775807", TK_INTEGER, INT64_MAX, ""},
      {"'a'", TK_INTEGER, 97, ""},
      {"'\\xff'", TK_INTEGER, -1, ""},
      {"00", 0, 0, "ERROR: leading 0 is not allowed, octal numbers are not supported"},
      {"0_1", 0, 0, "ERROR: leading 0 is not allowed, octal numbers are not supported"},
      {"0x", 0, 0, "ERROR: expected hex digits after '0x'"},
      {"0x12345678123456789", 0, 0, "ERROR: too many digits for an Hex number"},
      {"9223372036854775808", 0, 0, "ERROR: integer constant overflow"},
      {"99999999999999999999999", 0, 0, "ERROR: integer constant overflow"},
      {"1e-50", 0, 0, "ERROR: float constant underflow"},
      {"1e39", 0, 0, "ERROR: float constant overflow"},
      {"3.4028235677973366e38", 0, 0, "ERROR: float constant overflow"}, // rounds past the largest float
      {"1..2", 0, 0, "ERROR: malformed number"},
      {"1.x", 0, 0, "ERROR: malformed number"},
      {"1e5e2", 0, 0, "ERROR: malformed number"},
      {"1e5.2", 0, 0, "ERROR: malformed number"},
      {"12abc", 0, 0, "ERROR: malformed number"},
      {"1e", 0, 0, "ERROR: exponent expected"},
      {"1e_5", 0, 0, "ERROR: exponent expected"},
      {"1e+", 0, 0, "ERROR: exponent expected"},
      {"''", 0, 0, "ERROR: empty constant"},
      {"'ab'", 0, 0, "ERROR: constant too long"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.src);
    Lexed l = lexAll(c.src);
    EXPECT_EQ(l.error, c.error);
    // After an error only the message is compared, not the tokens read before it.
    if (!c.code) continue;
    ASSERT_EQ(l.toks.size(), 1u);
    EXPECT_EQ(l.toks[0].code, c.code);
    EXPECT_EQ(l.toks[0].i, c.i);
  }
  // Underflow is an error only when a nonzero number would become zero, as 1e-50 does. Here the
  // digits themselves are zero, so the result is exact and accepted.
  Lexed zero = lexAll("0.0e-50");
  ASSERT_EQ(zero.toks.size(), 1u);
  EXPECT_EQ(zero.toks[0].code, TK_FLOAT);
  EXPECT_EQ(zero.toks[0].f, 0.0f);
  EXPECT_EQ(lexAll("1.e5").toks.at(0).code, TK_FLOAT);
  // An integer, then two dots that are no token.
  Lexed dots = lexAll("1 .. 2");
  // The spaces matter: "1..2" is taken as one malformed number, whereas here the integer is
  // complete before the dots are met.
  EXPECT_EQ(dots.toks.size(), 1u);
  EXPECT_EQ(dots.error, "ERROR: invalid token '..'");
}

// Compares the four bytes of each float instead of its value, so a difference in the last bit
// shows. For example 16777217 is 2^24 + 1, which a float cannot hold, and both sides must round it
// to 16777216.
TEST(Lexer, FloatLiteralsMatchPythonSinglePrecision)
{
  // The largest finite float is a valid literal, and so is a text that rounds to it.
  const char *texts[] = {"0.1",
                         "1.5",
                         "3.14159",
                         "1e10",
                         "2.5e-3",
                         "1.17549435e-38",
                         "1.4e-45",
                         "3e-45",
                         "3.4028235e38",
                         "3.40282356e38",
                         "340282346638528859811704183484516925440.0",
                         "16777217.0",
                         "0.30000000000000004",
                         "123456789.123456789",
                         "1E+2",
                         "6.02214076e23",
                         "1_0.2_5",
                         "0.000001"};
  std::string input;
  for (const char *t : texts)
  {
    std::string s = t;
    // Underscores are dropped only from python's copy; the lexer still gets the literal as
    // written, so "1_0.2_5" has to equal 10.25.
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    input += s + "\n";
  }
  std::vector<std::string> expected =
      runPython("import struct,sys\nfor l in sys.stdin: print(struct.pack('<f', float(l)).hex())\n", input);
  // One python process answers all the literals, one line each. A failed or short run must stop
  // here, since the loop pairs both lists by index.
  ASSERT_EQ(expected.size(), sizeof(texts) / sizeof(texts[0]));
  for (size_t i = 0; i < expected.size(); i++)
  {
    SCOPED_TRACE(texts[i]);
    Lexed l = lexAll(texts[i]);
    ASSERT_EQ(l.error, "");
    ASSERT_EQ(l.toks.size(), 1u);
    EXPECT_EQ(l.toks[0].code, TK_FLOAT);
    float f = l.toks[0].f;
    // The bytes are taken in memory order while python packs with '<', so this holds on a
    // little-endian host.
    EXPECT_EQ(toHex(std::string((const char *)&f, 4)), expected[i]);
  }
}

TEST(Lexer, UnicodeEscapesMatchPythonUtf8)
{
  // Each escape, then the code point python encodes for it (up to 4 or 8 digits; surrogates encoded as they are).
  struct Case
  {
    const char *escape;
    const char *digits;
    const char *tail; // what follows the escape's digits as plain text
  } cases[] = {
      {"\\u41", "41", ""},           {"\\u00e9", "00e9", ""},     {"\\u07FF", "07ff", ""},
      {"\\u0800", "0800", ""},       {"\\u20AC", "20ac", ""},     {"\\ud800", "d800", ""},
      {"\\uFFFF", "ffff", ""},       {"\\u123456", "1234", "56"}, {"\\U1F600", "1f600", ""},
      {"\\U0010FFFF", "10ffff", ""}, {"\\U000000410", "41", "0"}, {"\\U7f", "7f", ""},
  };
  std::string input;
  // The tail is sent as hex because the output is hex as well. An empty tail leaves just a space
  // before the line end, which the script's split and strip turn into no bytes.
  for (const Case &c : cases) input += std::string(c.digits) + " " + toHex(c.tail) + "\n";
  std::vector<std::string> expected =
      runPython("import sys\nfor l in sys.stdin:\n  d,t=l.split(' ')\n"
                "  print((chr(int(d,16)).encode('utf-8','surrogatepass')+bytes.fromhex(t.strip())).hex())\n",
                input);
  ASSERT_EQ(expected.size(), sizeof(cases) / sizeof(cases[0]));
  for (size_t i = 0; i < expected.size(); i++)
  {
    SCOPED_TRACE(cases[i].escape);
    // The closing quote also ends the short escapes, as it is no hex digit.
    Lexed l = lexAll(std::string("\"") + cases[i].escape + "\"");
    ASSERT_EQ(l.toks.size(), 1u);
    EXPECT_EQ(toHex(l.toks[0].text), expected[i]);
  }
  // Beyond the last code point the escape adds nothing.
  EXPECT_EQ(lexAll("\"a\\U00110000b\"").toks.at(0).text, "ab");
}

// \x takes one or two digits, so "\x7g" is byte 7 and then 'g'. A verbatim string leaves
// backslashes alone, reads a doubled quote as one quote and may span lines. "\{" is an error in a
// plain string, although a template accepts it.
TEST(Lexer, StringsEscapesAndTheirErrors)
{
  struct Case
  {
    const char *src;
    std::string text;
    const char *error;
  } cases[] = {
      {"\"\\t\\a\\b\\n\\r\\v\\f\\\\\\\"\\'\"", "\t\a\b\n\r\v\f\\\"'", ""},
      {"\"a\\0b\"", std::string("a\0b", 3), ""}, // the escaped zero byte keeps the rest of the text
      {"\"\\x41\\x7g\"", "A\x07g", ""},
      {"@\"a\\n\"\"b\"", "a\\n\"b", ""},
      {"@\"x\ny\"", "x\ny", ""},
      {"\"\\q\"", "", "ERROR: unrecognised escaper char"},
      {"\"\\{\"", "", "ERROR: unrecognised escaper char"},
      {"\"ab\\", "", "ERROR: unrecognised escaper char"},
      {"\"\\xg\"", "", "ERROR: hexadecimal number expected"},
      {"\"\\u\"", "", "ERROR: hexadecimal number expected"},
      {"\"a\nb\"", "", "ERROR: newline in a constant"},
      {"\"abc", "", "ERROR: unfinished string"},
      {"\"", "", "ERROR: error parsing the string"},
      {"@@x", "", "ERROR: error parsing the docstring"},
      {"@@xab", "", "ERROR: unfinished string"},
      {"'\\z'", "", "ERROR: unrecognised escaper char"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.src);
    Lexed l = lexAll(c.src);
    EXPECT_EQ(l.error, c.error);
    // Error rows end here; their text column is left empty and not compared.
    if (*c.error) continue;
    ASSERT_EQ(l.toks.size(), 1u);
    EXPECT_EQ(l.toks[0].code, TK_STRING_LITERAL);
    EXPECT_EQ(l.toks[0].text, c.text);
  }
  Lexed doc = lexAll("@@\"module doc\"");
  ASSERT_EQ(doc.toks.size(), 1u);
  EXPECT_EQ(doc.toks[0].code, TK_DOCSTRING);
  EXPECT_EQ(doc.toks[0].text, "module doc");
}

TEST(Lexer, ColumnsRestartAfterLineFeedsInsideTokens)
{
  // After a line feed inside a verbatim string or a block comment the next character is column 0.
  const char *sources[] = {"@\"ab\ncd\" x", "/* ab\ncd*/ x", "/*\n\n*/  x"};
  const SQInteger lines[] = {2, 2, 3};
  const SQInteger columns[] = {4, 5, 4};
  for (int i = 0; i < 3; i++)
  {
    SCOPED_TRACE(sources[i]);
    Lexed l = lexAll(sources[i]);
    ASSERT_EQ(l.error, "");
    ASSERT_GE(l.toks.size(), 1u);
    // The verbatim string yields a token of its own before x and the comments yield none, hence
    // the check on the last token.
    EXPECT_EQ(l.toks.back().text, "x");
    EXPECT_EQ(l.toks.back().line, lines[i]);
    EXPECT_EQ(l.toks.back().column, columns[i]);
  }
}

// A directive's text runs to the next white space and keeps its colons.
TEST(Lexer, DirectivesAndStrayCharacters)
{
  Lexed l = lexAll("#strict\n#pos:12:4 # strict");
  ASSERT_EQ(l.toks.size(), 3u);
  EXPECT_EQ(l.toks[0].code, TK_DIRECTIVE);
  EXPECT_EQ(l.toks[0].text, "strict");
  EXPECT_EQ(l.toks[1].text, "pos:12:4");
  // A space right after '#' belongs to the text, which is why the parser later rejects "# strict"
  // with the space in its message.
  EXPECT_EQ(l.toks[2].text, " strict");
  EXPECT_EQ(lexAll("a #").error, "ERROR: error parsing directive");
  Lexed ctl = lexAll("a \x01");
  EXPECT_EQ(ctl.error, "ERROR: unexpected character '(control)'");
  EXPECT_EQ(lexAll("x\x7f").error, "ERROR: unexpected character '(control)'");
  EXPECT_EQ(lexAll("\v").error, "ERROR: unexpected character '(control)'");
  // A zero byte ends the input.
  EXPECT_EQ(codes(lexAll(std::string("a\0b", 3))), std::vector<SQInteger>{TK_IDENTIFIER});
  EXPECT_EQ(lexAll("/* open").error, "ERROR: missing \"*/\" in comment");
}

// The store is indexed by line from 1, and a comment spanning lines is split into one entry for
// each. commentPiece is 0 for a block on a single line and counts 1, 2, 3 through the pieces of a
// longer one.
TEST(Lexer, CommentStoreRecordsEachLine)
{
  CompilerVm vm;
  Comments comments(vm.ss->_allocctx);
  std::string src = "a // one\n/* a */ b /* x\ny\nz */ c\n// end";
  // The store was made with this VM's allocation context, so the lexing runs in the same VM.
  Lexed l = lexAll(src, &comments, &vm);
  ASSERT_EQ(l.error, "");
  ASSERT_EQ(comments.lineCount(), 5u);
  const LineCommentsList &l1 = comments.lineComment(1);
  ASSERT_EQ(l1.size(), 1u);
  EXPECT_EQ(l1[0].kind, CK_LINE);
  EXPECT_STREQ(l1[0].text, " one\n");
  // In "a // one" column 3 is the second slash, and the end column 8 is the line feed, which is
  // part of the text.
  EXPECT_EQ(l1[0].startColumn, 3);
  EXPECT_EQ(l1[0].endColumn, 8);
  const LineCommentsList &l2 = comments.lineComment(2);
  ASSERT_EQ(l2.size(), 2u);
  EXPECT_EQ(l2[0].kind, CK_BLOCK);
  // The text keeps the star of the closing mark but not its slash. Its columns run from just after
  // the opening mark, 2, to just past the closing one, 7.
  EXPECT_STREQ(l2[0].text, " a *");
  EXPECT_EQ(l2[0].commentPiece, 0);
  EXPECT_EQ(l2[0].startColumn, 2);
  EXPECT_EQ(l2[0].endColumn, 7);
  EXPECT_EQ(l2[1].kind, CK_ML_BLOCK);
  EXPECT_STREQ(l2[1].text, " x\n");
  EXPECT_EQ(l2[1].commentPiece, 1);
  EXPECT_EQ(comments.lineComment(3)[0].commentPiece, 2);
  EXPECT_STREQ(comments.lineComment(3)[0].text, "y\n");
  EXPECT_STREQ(comments.lineComment(4)[0].text, "z *");
  EXPECT_EQ(comments.lineComment(4)[0].commentPiece, 3);
  // A line comment at the very end keeps the final zero byte in its text.
  const CommentData &last = comments.lineComment(5)[0];
  EXPECT_EQ(last.size, 5u);
  EXPECT_EQ(std::string(last.text, last.size), std::string(" end\0", 5));
  // A line outside the source gives an empty list, so callers need no range check.
  EXPECT_EQ(comments.lineComment(6).size(), 0u);
  EXPECT_EQ(comments.lineComment(0).size(), 0u);
  EXPECT_EQ(codes(l), (std::vector<SQInteger>{TK_IDENTIFIER, TK_IDENTIFIER, TK_IDENTIFIER}));
}

// Plays the parser's part: it sets the state and the expected token before each piece of text, and
// goes back to the regular state for the expression between braces. Without the switch the text
// after '}' would be read as ordinary tokens.
TEST(Lexer, TemplatePiecesOnTheParsersRequest)
{
  CompilerVm vm;
  Arena arena(vm.ss->_allocctx, "test");
  std::string src = "$\"a\\{b{x}c\\}{y}\" z";
  SQCompilationContext ctx(vm.v, &arena, "t.nut", src.data(), src.size(), nullptr, false);
  SQLexer lex(vm.ss, ctx, nullptr);
  lex.Init(src.data(), src.size());
  ASSERT_EQ(lex.Lex(), TK_TEMPLATE_OP);
  lex._state = LS_TEMPLATE;
  lex._expectedToken = TK_TEMPLATE_PREFIX;
  ASSERT_EQ(lex.Lex(), TK_TEMPLATE_PREFIX);
  EXPECT_EQ(std::string(lex._svalue, lex._svalueLen), "a{b{"); // the escaped brace is text, the last one ends it
  lex._state = LS_REGULAR;
  lex._expectedToken = -1;
  ASSERT_EQ(lex.Lex(), TK_IDENTIFIER);
  // The regular state consumes the closing brace, so the next piece starts right after it with
  // "c".
  ASSERT_EQ(lex.Lex(), '}');
  lex._state = LS_TEMPLATE;
  lex._expectedToken = TK_TEMPLATE_INFIX;
  ASSERT_EQ(lex.Lex(), TK_TEMPLATE_INFIX);
  EXPECT_EQ(std::string(lex._svalue, lex._svalueLen), "c}{");
  lex._state = LS_REGULAR;
  ASSERT_EQ(lex.Lex(), TK_IDENTIFIER);
  ASSERT_EQ(lex.Lex(), '}');
  // The expected token is still the infix. The lexer returns the suffix because the piece ends at
  // the quote and not at an opening brace.
  lex._state = LS_TEMPLATE;
  ASSERT_EQ(lex.Lex(), TK_TEMPLATE_SUFFIX);
  EXPECT_EQ(std::string(lex._svalue, lex._svalueLen), "");
  lex._state = LS_REGULAR;
  ASSERT_EQ(lex.Lex(), TK_IDENTIFIER);
  EXPECT_STREQ(lex._svalue, "z");
}
