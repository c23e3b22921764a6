// The script lexer: tokens with positions, numbers, strings and escapes, template pieces, directives, comments.
#pragma once

#include "compilationcontext.h"

#include <sqobject.h>

struct SQSharedState;
struct SQTable;

// Token codes; single characters stand for themselves.
#define TK_IDENTIFIER 258
#define TK_STRING_LITERAL 259
#define TK_INTEGER 260
#define TK_FLOAT 261
#define TK_BASE 262
#define TK_DELETE 263
#define TK_EQ 264
#define TK_NE 265
#define TK_LE 266
#define TK_GE 267
#define TK_SWITCH 268
#define TK_AND 270
#define TK_OR 271
#define TK_IF 272
#define TK_ELSE 273
#define TK_WHILE 274
#define TK_BREAK 275
#define TK_FOR 276
#define TK_DO 277
#define TK_NULL 278
#define TK_FOREACH 279
#define TK_IN 280
#define TK_NEWSLOT 281
#define TK_LOCAL 283
#define TK_CLONE 284
#define TK_FUNCTION 285
#define TK_RETURN 286
#define TK_TYPEOF 287
#define TK_PLUSEQ 289
#define TK_MINUSEQ 290
#define TK_CONTINUE 291
#define TK_YIELD 292
#define TK_TRY 293
#define TK_CATCH 294
#define TK_THROW 295
#define TK_SHIFTL 296
#define TK_SHIFTR 297
#define TK_RESUME 298
#define TK_DOUBLE_COLON 299
#define TK_CASE 300
#define TK_DEFAULT 301
#define TK_THIS 302
#define TK_PLUSPLUS 303
#define TK_MINUSMINUS 304
#define TK_3WAYSCMP 305
#define TK_USHIFTR 306
#define TK_CLASS 307
#define TK_CONSTRUCTOR 310
#define TK_INSTANCEOF 311
#define TK_VARPARAMS 312
#define TK___LINE__ 313
#define TK___FILE__ 314
#define TK_TRUE 315
#define TK_FALSE 316
#define TK_MULEQ 317
#define TK_DIVEQ 318
#define TK_MODEQ 319
#define TK_STATIC 322
#define TK_ENUM 323
#define TK_CONST 324
#define TK_NULLGETSTR 326
#define TK_NULLGETOBJ 327
#define TK_NULLCOALESCE 328
#define TK_NULLCALL 329
#define TK_GLOBAL 331
#define TK_DIRECTIVE 332
#define TK_NOT 334
#define TK_LET 336
#define TK_TEMPLATE_PREFIX 337
#define TK_TEMPLATE_INFIX 338
#define TK_TEMPLATE_SUFFIX 339
#define TK_TEMPLATE_OP 340
#define TK_TYPE_METHOD_GETSTR 341
#define TK_NULLABLE_TYPE_METHOD_GETSTR 342
#define TK_DOCSTRING 343
#define TK_CODE_BLOCK_EXPR 344

// The current token as a previous token when a line break came between.
#define TK_LINE_BREAK 10

// Token flags: a line break, or a blank, came before the token.
#define TF_PREP_EOL 0x1
#define TF_PREP_SPACE 0x2

namespace SQCompilation
{

enum LexerState
{
  LS_REGULAR = 0,
  LS_TEMPLATE = 1,
};

struct SQLexer
{
  SQLexer(SQSharedState *ss, SQCompilationContext &ctx, Comments *comments);
  ~SQLexer();
  SQLexer(const SQLexer &) = delete;
  SQLexer &operator=(const SQLexer &) = delete;

  // Builds the keyword table and starts reading the source.
  void Init(const char *code, size_t codeSize);
  // The next token's code; its value is in the value fields.
  SQInteger Lex() { return LexSingleToken(); }
  // The keyword text of a keyword code, else null.
  const SQChar *Tok2Str(SQInteger tok);
  // Moves to the next character.
  void Next()
  {
    if (_sourcePos < _sourceSize)
    {
      _currdata = _source[_sourcePos++];
      _currentcolumn++;
      return;
    }
    _currdata = 0;
    _reached_eof = true;
    _currentcolumn++;
  }

  SQInteger LexSingleToken();
  SQInteger ReadString(SQInteger ndelim, bool verbatim, bool advance);
  SQInteger ReadNumber();
  SQInteger ReadID();
  SQInteger ReadDirective();
  SQInteger GetIDType(const SQChar *s, SQInteger len);
  void AddUTF8(SQUnsignedInteger ch);
  void ProcessStringHexEscape(SQChar *dest, SQInteger maxdigits);
  void LexLineComment();
  void LexBlockComment();
  void AddComment(CommentKind kind, int64_t piece, int64_t startCol, int64_t endCol);
  void nextLine();

  // Raises a lexical error at the current token; never returns.
  [[noreturn]] void error(DiagnosticsId id, ...);
  [[noreturn]] void errorAt(DiagnosticsId id, SQInteger column, SQInteger width, ...);

  SQInteger _currtoken = -1;
  SQObjectPtr _keywords; // a table: keyword text to token code
  bool _reached_eof = false;
  SQCompilationContext &_cctx;
  const char *_source = nullptr;
  size_t _sourceSize = 0;
  size_t _sourcePos = 0;
  Comments *_comments;
  sqvector<char> _currentComment;
  SQInteger _prevtoken = -1;
  SQInteger _currentline = 1;
  SQInteger _lasttokenline = 1;
  SQInteger _lasttokencolumn = 0;
  SQInteger _currentcolumn = 0;
  SQInteger _tokencolumn = 0;
  SQInteger _tokenline = 1;
  SQInteger _expectedToken = -1;
  uint32_t _flags = 0;
  uint32_t _prevflags = 0;
  uint32_t _state = LS_REGULAR;
  const SQChar *_svalue = nullptr;
  // Bytes of the string value: an escaped zero byte stays part of the text.
  size_t _svalueLen = 0;
  SQInteger _nvalue = 0;
  SQFloat _fvalue = 0;
  SQChar _currdata = 0;
  SQSharedState *_sharedstate;
  sqvector<SQChar> _longstr;

private:
  void append(SQChar c) { _longstr.push_back(c); }
  // Ends the text buffer with a zero and makes it the string value.
  void takeString()
  {
    _svalueLen = _longstr.size();
    _longstr.push_back(0);
    _svalue = &_longstr[0];
  }
  // Moves past one character of a number and past underscores that follow it.
  void nextInNumber()
  {
    Next();
    while (_currdata == '_') Next();
  }
  SQInteger finishToken(SQInteger tok)
  {
    _prevtoken = _currtoken;
    _currtoken = tok;
    _flags = _prevflags;
    _prevflags = 0;
    return tok;
  }
};

} // namespace SQCompilation
