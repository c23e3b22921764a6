// The lexer: one token at a time from a source text, with positions, flags, values and the comment store.
#include "lexer.h"

#include <sqstate.h>
#include <sqtable.h>

#include <math.h>
#include <stdlib.h>

namespace SQCompilation
{

// Produces one token per LexSingleToken call from the source given to Init, leaving the character
// after the token current. The switch on the current character sends names, numbers, strings and
// comments to their own readers, and finishToken records the code and flags. Name and string text
// shares the buffer _longstr, into which _svalue points, so a caller must use the value before
// asking for the next token. The caller also sets _state and _expectedToken around templates. An
// error is reported and then thrown as CompilerError, so no reader goes on after one.
static const struct
{
  const char *text;
  SQInteger token;
} keywords[] = {
    {"while", TK_WHILE},
    {"do", TK_DO},
    {"if", TK_IF},
    {"else", TK_ELSE},
    {"break", TK_BREAK},
    {"continue", TK_CONTINUE},
    {"return", TK_RETURN},
    {"null", TK_NULL},
    {"function", TK_FUNCTION},
    {"local", TK_LOCAL},
    {"for", TK_FOR},
    {"foreach", TK_FOREACH},
    {"in", TK_IN},
    {"typeof", TK_TYPEOF},
    {"base", TK_BASE},
    {"delete", TK_DELETE},
    {"try", TK_TRY},
    {"catch", TK_CATCH},
    {"throw", TK_THROW},
    {"clone", TK_CLONE},
    {"yield", TK_YIELD},
    {"resume", TK_RESUME},
    {"switch", TK_SWITCH},
    {"case", TK_CASE},
    {"default", TK_DEFAULT},
    {"this", TK_THIS},
    {"class", TK_CLASS},
    {"constructor", TK_CONSTRUCTOR},
    {"instanceof", TK_INSTANCEOF},
    {"true", TK_TRUE},
    {"false", TK_FALSE},
    {"static", TK_STATIC},
    {"enum", TK_ENUM},
    {"const", TK_CONST},
    {"__LINE__", TK___LINE__},
    {"__FILE__", TK___FILE__},
    {"global", TK_GLOBAL},
    {"not", TK_NOT},
    {"let", TK_LET},
};
// Init sizes its table with the same 39, so a keyword added to the list changes both numbers.
static_assert(sizeof(keywords) / sizeof(keywords[0]) == 39, "39 keywords");

static inline bool isDigit(int c)
{
  return c >= '0' && c <= '9';
}
static inline bool isAlpha(int c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
static inline bool isHexDigit(int c)
{
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
static inline int hexValue(int c)
{
  // The caller must have checked isHexDigit. Setting bit 0x20 turns a capital into its small
  // letter, so 'B' (0x42) becomes 'b' (0x62) and gives 11.
  return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

SQLexer::SQLexer(SQSharedState *ss, SQCompilationContext &ctx, Comments *comments)
    : _cctx(ctx), _comments(comments), _currentComment(ss->_allocctx), _sharedstate(ss), _longstr(ss->_allocctx)
{
}

SQLexer::~SQLexer() = default;

// Must run before the first Lex call, because LexSingleToken expects a character already loaded in
// _currdata. The source is pointed at and not copied, so it has to outlive the lexing.
void SQLexer::Init(const char *code, size_t codeSize)
{
  SQTable *table = SQTable::Create(_sharedstate, 39);
  _keywords = SQObjectPtr(table);
  for (const auto &kw : keywords)
    table->NewSlot(SQObjectPtr(SQString::Create(_sharedstate, kw.text)), SQObjectPtr(kw.token));
  _source = code;
  _sourceSize = codeSize;
  _sourcePos = 0;
  _currentline = 1;
  _reached_eof = false;
  if (_comments) _comments->newLine();
  Next();
  // The first character of a line is column 0, on line 1 as after every line feed.
  _currentcolumn = 0;
}

const SQChar *SQLexer::Tok2Str(SQInteger tok)
{
  for (const auto &kw : keywords)
    if (kw.token == tok) return kw.text;
  return nullptr;
}

void SQLexer::error(DiagnosticsId id, ...)
{
  va_list args;
  va_start(args, id);
  // The width runs from the start of the token to the current character: for 08 the error comes
  // with the 8 current, so the width is 1.
  _cctx.vreportDiagnostic(id, int32_t(_tokenline), int32_t(_tokencolumn), int32_t(_currentcolumn - _tokencolumn), args);
  va_end(args);
  throw CompilerError();
}

// Differs from error in that the caller picks the column and width, for a mark that does not span
// the text read so far. The line is still that of the token.
void SQLexer::errorAt(DiagnosticsId id, SQInteger column, SQInteger width, ...)
{
  va_list args;
  va_start(args, width);
  _cctx.vreportDiagnostic(id, int32_t(_tokenline), int32_t(column), int32_t(width), args);
  va_end(args);
  throw CompilerError();
}

// The caller still has to call Next and then set the column to 0, in that order, because Next adds
// one to the column.
void SQLexer::nextLine()
{
  _currentline++;
  if (_comments) _comments->newLine();
}

void SQLexer::AddComment(CommentKind kind, int64_t piece, int64_t startCol, int64_t endCol)
{
  // An empty buffer has no element 0 to point at, so an empty literal is passed for it.
  if (_comments)
    _comments->addComment(kind, _currentComment.empty() ? "" : &_currentComment[0], _currentComment.size(), piece,
                          startCol, endCol);
  // Emptied so that the next comment, or the next line of this one, starts without old text.
  _currentComment.resize(0);
}

void SQLexer::LexLineComment()
{
  // Entered on the second '/'.
  SQInteger start = _currentcolumn;
  Next();
  while (true)
  {
    // Stored before the end test, so the text includes its closing line feed or zero. The line
    // feed stays current, and LexSingleToken then counts the line and sets the flag.
    if (_comments) _currentComment.push_back(_currdata);
    if (_currdata == '\n' || _currdata == 0) break;
    Next();
  }
  AddComment(CK_LINE, 0, start, _currentcolumn);
}

// Stores the comment line by line. One that fits on a line is a single CK_BLOCK with piece 0; one
// over three lines becomes CK_ML_BLOCK pieces 1, 2 and 3, the last numbered piece + 1 at the
// closing mark.
void SQLexer::LexBlockComment()
{
  // Entered on the '*' after '/'.
  Next();
  SQInteger start = _currentcolumn;
  int64_t piece = 0;
  while (true)
  {
    if (_currdata == 0) error(DI_CLOSING_COMMENT);
    if (_currdata == '*')
    {
      Next();
      if (_currdata == '/')
      {
        if (_comments) _currentComment.push_back('*');
        Next();
        AddComment(piece ? CK_ML_BLOCK : CK_BLOCK, piece ? piece + 1 : 0, start, _currentcolumn);
        return;
      }
      if (_comments) _currentComment.push_back('*');
      // The character after the star has not been handled yet, so the loop looks at it again; this
      // is how a comment ending in two stars and a slash still closes.
      continue;
    }
    if (_comments) _currentComment.push_back(_currdata);
    if (_currdata == '\n')
    {
      // Stored before nextLine, while the comment store is still on the line that this piece ends.
      AddComment(CK_ML_BLOCK, ++piece, start, _currentcolumn);
      nextLine();
      Next();
      _currentcolumn = 0; // the line feed starts a new line of columns
      start = 0;
      continue;
    }
    Next();
  }
}

SQInteger SQLexer::LexSingleToken()
{
  // This is where the previous token ended, so it has to be taken before blanks and comments are
  // skipped.
  _lasttokenline = _currentline;
  _lasttokencolumn = _currentcolumn;
  // After the brace that closes an embedded expression the text goes on at once, so blanks and
  // slashes there are string text and must not reach the switch. With TK_TEMPLATE_PREFIX the
  // opening quote is still current, and the quote case below steps over it.
  if (_state == LS_TEMPLATE && _expectedToken != TK_TEMPLATE_PREFIX)
  {
    _tokenline = _currentline;
    _tokencolumn = _currentcolumn;
    SQInteger tok = ReadString('"', false, false);
    if (tok < 0) error(DI_LEX_ERROR_PARSE, "the string");
    return finishToken(tok);
  }
  while (true)
  {
    _tokenline = _currentline;
    _tokencolumn = _currentcolumn;
    switch (_currdata)
    {
    case 0:
      // Nothing is consumed here, so each further call returns 0 again. A zero byte inside the
      // source ends the tokens in the same way.
      return 0;
    case ' ':
    case '\t':
    case '\r':
      _prevflags |= TF_PREP_SPACE;
      Next();
      continue;
    case '\n':
      nextLine();
      _prevflags |= TF_PREP_EOL;
      // The break takes the place of the current token, so finishToken hands it on as _prevtoken
      // of the token that follows.
      _prevtoken = _currtoken;
      _currtoken = TK_LINE_BREAK;
      Next();
      _currentcolumn = 0;
      continue;
    case '/':
      Next();
      if (_currdata == '/')
      {
        LexLineComment();
        continue;
      }
      if (_currdata == '*')
      {
        LexBlockComment();
        continue;
      }
      if (_currdata == '=')
      {
        Next();
        return finishToken(TK_DIVEQ);
      }
      return finishToken('/');
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return finishToken(ReadNumber());
    case '"':
    case '\'':
    {
      SQInteger tok = ReadString(_currdata, false, true);
      if (tok < 0) error(DI_LEX_ERROR_PARSE, "the string");
      return finishToken(tok);
    }
    case '@':
      Next();
      if (_currdata == '@')
      {
        Next(); // the opening quote of the docstring, whatever it is
        if (ReadString('"', true, true) != TK_STRING_LITERAL) error(DI_LEX_ERROR_PARSE, "the docstring");
        return finishToken(TK_DOCSTRING);
      }
      if (_currdata == '"')
      {
        SQInteger tok = ReadString('"', true, true);
        if (tok < 0) error(DI_LEX_ERROR_PARSE, "the string");
        return finishToken(tok);
      }
      return finishToken('@');
    case '#':
      Next();
      return finishToken(ReadDirective());
    case '$':
      Next();
      // The quote stays current: the caller first sets the template state, and the next call then
      // reads the text from that quote.
      if (_currdata == '"') return finishToken(TK_TEMPLATE_OP);
      if (_currdata == '$')
      {
        // Only "$${" is a token; a second '$' otherwise starts the next token.
        if (_sourcePos < _sourceSize && _source[_sourcePos] == '{')
        {
          Next();
          Next();
          return finishToken(TK_CODE_BLOCK_EXPR);
        }
      }
      return finishToken('$');
    case '.':
      Next();
      if (_currdata == '$')
      {
        Next();
        return finishToken(TK_TYPE_METHOD_GETSTR);
      }
      if (_currdata != '.') return finishToken('.');
      Next();
      if (_currdata != '.') errorAt(DI_INVALID_TOKEN, _tokencolumn, 2, "..");
      Next();
      return finishToken(TK_VARPARAMS);
    case '?':
      Next();
      if (_currdata == '.')
      {
        Next();
        if (_currdata == '$')
        {
          Next();
          return finishToken(TK_NULLABLE_TYPE_METHOD_GETSTR);
        }
        return finishToken(TK_NULLGETSTR);
      }
      if (_currdata == '[')
      {
        Next();
        return finishToken(TK_NULLGETOBJ);
      }
      if (_currdata == '(')
      {
        Next();
        return finishToken(TK_NULLCALL);
      }
      if (_currdata == '?')
      {
        Next();
        return finishToken(TK_NULLCOALESCE);
      }
      return finishToken('?');
    case '<':
      Next();
      if (_currdata == '<')
      {
        Next();
        return finishToken(TK_SHIFTL);
      }
      if (_currdata == '=')
      {
        Next();
        if (_currdata == '>')
        {
          Next();
          return finishToken(TK_3WAYSCMP);
        }
        return finishToken(TK_LE);
      }
      // The longest operator wins, so a<-1 is read as a, TK_NEWSLOT and 1. Comparing with a
      // negative number takes a blank after the '<'.
      if (_currdata == '-')
      {
        Next();
        return finishToken(TK_NEWSLOT);
      }
      return finishToken('<');
    case '>':
      Next();
      if (_currdata == '=')
      {
        Next();
        return finishToken(TK_GE);
      }
      if (_currdata == '>')
      {
        Next();
        if (_currdata == '>')
        {
          Next();
          return finishToken(TK_USHIFTR);
        }
        return finishToken(TK_SHIFTR);
      }
      return finishToken('>');
    case '=':
      Next();
      if (_currdata != '=') return finishToken('=');
      Next();
      return finishToken(TK_EQ);
    case '!':
      Next();
      if (_currdata != '=') return finishToken('!');
      Next();
      return finishToken(TK_NE);
    case '&':
      Next();
      if (_currdata != '&') return finishToken('&');
      Next();
      return finishToken(TK_AND);
    case '|':
      Next();
      if (_currdata != '|') return finishToken('|');
      Next();
      return finishToken(TK_OR);
    case '+':
      Next();
      if (_currdata == '=')
      {
        Next();
        return finishToken(TK_PLUSEQ);
      }
      if (_currdata == '+')
      {
        Next();
        return finishToken(TK_PLUSPLUS);
      }
      return finishToken('+');
    case '-':
      Next();
      if (_currdata == '=')
      {
        Next();
        return finishToken(TK_MINUSEQ);
      }
      if (_currdata == '-')
      {
        Next();
        return finishToken(TK_MINUSMINUS);
      }
      return finishToken('-');
    case '*':
      Next();
      if (_currdata != '=') return finishToken('*');
      Next();
      return finishToken(TK_MULEQ);
    case '%':
      Next();
      if (_currdata != '=') return finishToken('%');
      Next();
      return finishToken(TK_MODEQ);
    case ':':
      Next();
      if (_currdata != ':') return finishToken(':');
      Next();
      return finishToken(TK_DOUBLE_COLON);
    default:
    {
      // Through unsigned char a byte from 128 up gives a code of 128 to 255 and not a negative
      // one, which also stays below the named codes that begin at 258.
      unsigned char c = (unsigned char)_currdata;
      if (isAlpha(c) || c == '_') return finishToken(ReadID());
      if (c < 32 || c == 127) errorAt(DI_UNEXPECTED_CHAR, _currentcolumn, 0, "(control)");
      Next();
      return finishToken(SQInteger(c));
    }
    }
  }
}

SQInteger SQLexer::GetIDType(const SQChar *s, SQInteger len)
{
  SQObjectPtr t;
  // The length is passed because the text in _longstr has no closing zero yet when ReadID calls
  // this.
  if (_table(_keywords)->GetStr(s, len, t)) return _integer(t);
  return TK_IDENTIFIER;
}

SQInteger SQLexer::ReadID()
{
  _longstr.resize(0);
  do
  {
    append(_currdata);
    Next();
  } while (isAlpha(_currdata) || isDigit(_currdata) || _currdata == '_');
  SQInteger res = GetIDType(&_longstr[0], _longstr.size());
  // Of the keywords only constructor gets a string value. After the others _svalue must not be
  // read, since the buffer it points into has just been overwritten.
  if (res == TK_IDENTIFIER || res == TK_CONSTRUCTOR) takeString();
  return res;
}

SQInteger SQLexer::ReadDirective()
{
  // Entered on the character after '#'.
  _longstr.resize(0);
  if (_currdata != 0)
  {
    append(_currdata);
    Next();
    while (isAlpha(_currdata) || isDigit(_currdata) || _currdata == '-' || _currdata == ':' || _currdata == '_')
    {
      append(_currdata);
      Next();
    }
  }
  // The buffer is empty here only when the source ends, or has a zero byte, right after the '#'.
  if (_longstr.empty()) error(DI_LEX_ERROR_PARSE, "directive");
  takeString();
  return TK_DIRECTIVE;
}

// Decimal text is gathered in _longstr without its underscores and converted at the end, so 1_000
// is converted as 1000. Hexadecimal digits go straight into the value and skip the buffer.
SQInteger SQLexer::ReadNumber()
{
  enum
  {
    TINT,
    TFLOAT,
    TSCIENTIFIC
  };
  _longstr.resize(0);
  if (_currdata == '0')
  {
    nextInNumber();
    // A digit after a leading zero is refused, so 010 cannot be silently read as either eight or
    // ten.
    if (isDigit(_currdata)) error(DI_OCTAL_NOT_SUPPORTED);
    if (_currdata == 'x' || _currdata == 'X')
    {
      nextInNumber();
      uint64_t value = 0;
      int digits = 0;
      while (isHexDigit(_currdata))
      {
        // Sixteen digits fill 64 bits exactly, and leading zeros count towards them. All bits are
        // kept, so 0xFFFFFFFFFFFFFFFF becomes -1.
        if (++digits > 16) error(DI_HEX_TOO_MANY_DIGITS);
        value = (value << 4) | uint64_t(hexValue(_currdata));
        nextInNumber();
      }
      if (digits == 0) error(DI_HEX_DIGITS_EXPECTED);
      _nvalue = SQInteger(value);
      return TK_INTEGER;
    }
    // The zero was already passed in the search for an x, so it is added by hand to keep the text
    // complete.
    append('0');
  }
  int type = TINT;
  bool nonZeroMantissa = false;
  while (true)
  {
    if (isDigit(_currdata))
    {
      // Exponent digits do not count: 0e5 is a true zero, while 1e-400 has a nonzero digit and is
      // reported as an underflow below when its value comes out as 0.
      if (_currdata != '0' && type != TSCIENTIFIC) nonZeroMantissa = true;
      append(_currdata);
    }
    else if (_currdata == '.')
    {
      if (type != TINT) error(DI_MALFORMED_NUMBER);
      type = TFLOAT;
      append('.');
    }
    else if (_currdata == 'e' || _currdata == 'E')
    {
      if (type == TSCIENTIFIC) error(DI_MALFORMED_NUMBER);
      type = TSCIENTIFIC;
      append('e');
      // Next is used and not nextInNumber, so an underscore right after the exponent letter fails
      // the digit test below.
      Next();
      if (_currdata == '+' || _currdata == '-')
      {
        append(_currdata);
        Next();
      }
      if (!isDigit(_currdata)) error(DI_FLOAT_EXPECTED);
      // The first exponent digit is still current, and the next turn of the loop appends it.
      continue;
    }
    else if (isAlpha(_currdata))
      error(DI_MALFORMED_NUMBER);
    else
      break;
    nextInNumber();
  }
  if (type == TINT)
  {
    uint64_t value = 0;
    for (uint32_t i = 0; i < _longstr.size(); i++)
    {
      uint64_t d = uint64_t(_longstr[i] - '0');
      // Tested before the multiplication, because unsigned arithmetic would wrap unnoticed. With
      // 1844674407370955161 read so far, a further 5 just reaches the 64-bit maximum and a 6 is
      // refused.
      if (value > (UINT64_MAX - d) / 10) error(DI_LITERAL_OVERFLOW, "integer");
      value = value * 10 + d;
    }
    // The minus sign is a token of its own, so 9223372036854775808 is refused even when one stands
    // before it.
    if (value > uint64_t(INT64_MAX)) error(DI_LITERAL_OVERFLOW, "integer");
    _nvalue = SQInteger(value);
    return TK_INTEGER;
  }
  _longstr.push_back(0);
  double d = strtod(&_longstr[0], nullptr);
  _fvalue = SQFloat(d);
  // The test follows the conversion to SQFloat, so a number that shrinks to zero in either strtod
  // or that conversion is caught.
  if (_fvalue == 0 && nonZeroMantissa) error(DI_LITERAL_UNDERFLOW, "float");
  // Only a value that rounds beyond the largest finite float overflows; that largest value itself is valid.
  if (isinf(_fvalue)) error(DI_LITERAL_OVERFLOW, "float");
  return TK_FLOAT;
}

// Appends one to four bytes depending on the size of ch: 0x20AC takes three, E2 82 AC. A value of
// 0x110000 or more adds nothing.
void SQLexer::AddUTF8(SQUnsignedInteger ch)
{
  if (ch < 0x80)
    append(SQChar(ch));
  else if (ch < 0x800)
  {
    append(SQChar(0xC0 | (ch >> 6)));
    append(SQChar(0x80 | (ch & 0x3F)));
  }
  else if (ch < 0x10000)
  {
    append(SQChar(0xE0 | (ch >> 12)));
    append(SQChar(0x80 | ((ch >> 6) & 0x3F)));
    append(SQChar(0x80 | (ch & 0x3F)));
  }
  else if (ch < 0x110000)
  {
    append(SQChar(0xF0 | (ch >> 18)));
    append(SQChar(0x80 | ((ch >> 12) & 0x3F)));
    append(SQChar(0x80 | ((ch >> 6) & 0x3F)));
    append(SQChar(0x80 | (ch & 0x3F)));
  }
}

void SQLexer::ProcessStringHexEscape(SQChar *dest, SQInteger maxdigits)
{
  // Entered on the escape letter; leaves the first character after the digits current.
  Next();
  if (!isHexDigit(_currdata)) error(DI_HEX_NUMBERS_EXPECTED);
  SQInteger n = 0;
  // Stops early at any other character, so \x4g gives the value 4 and leaves the g as text. dest
  // needs maxdigits + 1 places, the last for the closing zero.
  while (isHexDigit(_currdata) && n < maxdigits)
  {
    dest[n++] = _currdata;
    Next();
  }
  dest[n] = 0;
}

// Reads a whole string or one piece of a template; advance means the opening quote is still
// current. The template $"a{x}b{y}c" comes out as a{ with the prefix code, b{ with the infix code
// and c with the suffix code. A result of -1 means that the source ended before any text.
SQInteger SQLexer::ReadString(SQInteger ndelim, bool verbatim, bool advance)
{
  if (_state == LS_TEMPLATE && ndelim != '"') error(DI_EXPECTED_LEX, "string");
  _longstr.resize(0);
  if (advance)
  {
    Next();
    if (_reached_eof) return -1;
  }
  if (_currdata == 0) return -1;
  SQInteger result = TK_STRING_LITERAL;
  while (true)
  {
    SQChar c = _currdata;
    if (c == ndelim)
    {
      Next();
      if (_state == LS_TEMPLATE) result = TK_TEMPLATE_SUFFIX;
      // In verbatim text a doubled quote stands for one quote, so @"a""b" gives a"b. Whether the
      // string has ended is known only once the character after the quote is loaded.
      if (verbatim && _currdata == '"')
      {
        append('"');
        Next();
        continue;
      }
      break;
    }
    switch (c)
    {
    case 0:
      error(DI_UNFINISHED_STRING);
    case '\n':
      if (!verbatim) error(DI_NEWLINE_IN_CONST);
      append(c);
      nextLine();
      Next();
      _currentcolumn = 0; // the line feed starts a new line of columns
      continue;
    case '\\':
      if (verbatim)
      {
        // Verbatim text keeps the backslash, so @"\n" holds two characters.
        append(c);
        Next();
        continue;
      }
      Next();
      switch (_currdata)
      {
      case 't':
        append('\t');
        break;
      case 'a':
        append('\a');
        break;
      case 'b':
        append('\b');
        break;
      case 'n':
        append('\n');
        break;
      case 'r':
        append('\r');
        break;
      case 'v':
        append('\v');
        break;
      case 'f':
        append('\f');
        break;
      case '0':
        append(0);
        break;
      case '\\':
      case '"':
      case '\'':
        append(_currdata);
        break;
      case 'x':
      {
        SQChar digits[3];
        ProcessStringHexEscape(digits, 2);
        append(SQChar(strtoul(digits, nullptr, 16)));
        // The digit reader has already made the following character current, so the shared Next
        // after the inner switch must be skipped or that character would be lost.
        continue;
      }
      case 'u':
      case 'U':
      {
        SQChar digits[9];
        // The letter is compared before the call moves past it. Eight digits and the closing zero
        // fill the array exactly.
        ProcessStringHexEscape(digits, _currdata == 'u' ? 4 : 8);
        AddUTF8(SQUnsignedInteger(strtoul(digits, nullptr, 16)));
        continue;
      }
      case '{':
      case '}':
        // Outside templates a brace is ordinary text, so its escape is accepted only inside them.
        if (_state != LS_TEMPLATE) error(DI_UNRECOGNISED_ESCAPER);
        append(_currdata);
        break;
      default:
        error(DI_UNRECOGNISED_ESCAPER);
      }
      Next();
      continue;
    case '{':
      if (_state == LS_TEMPLATE)
      {
        append('{');
        Next();
        SQ_ASSERT(_expectedToken > 0);
        takeString();
        // The caller chose this code beforehand: the prefix for the first piece, the infix for a
        // later one.
        return _expectedToken;
      }
      append(c);
      Next();
      continue;
    default:
      append(c);
      Next();
      continue;
    }
  }
  if (ndelim == '\'')
  {
    if (_longstr.empty()) error(DI_EMPTY_LITERAL);
    if (_longstr.size() > 1) error(DI_TOO_LONG_LITERAL);
    // The cast gives the same result whether or not char is signed on the platform: '\xff' is -1.
    _nvalue = SQInteger((signed char)_longstr[0]);
    return TK_INTEGER;
  }
  takeString();
  return result;
}

} // namespace SQCompilation
