// The parser: one token of look-ahead over the lexer, building the syntax tree in the tree arena.
#include "parser.h"

#include "sqtypeparser.h"

#include <sqstate.h>
#include <sqvm.h>

#include <stdio.h>
#include <string.h>

void sq_allowlooseningdefaultdirectives(HSQUIRRELVM v, SQBool allow)
{
  _ss(v)->_allowlooseningdefaults = allow != 0;
}

namespace SQCompilation
{

namespace
{

struct PragmaDescriptor
{
  const char *name;
  uint32_t setMask;
  uint32_t clearMask;
  // Loosens the language; as a "default:" directive it needs the host's leave.
  bool loosens;
};

const PragmaDescriptor pragmaDescriptors[] = {
    {"strict", 0x5, 0, false},
    {"relaxed", 0, 0x5, true},
    {"forbid-root-table", 0x1, 0, false},
    {"allow-root-table", 0, 0x1, true},
    {"disable-optimizer", 0x200, 0, false},
    {"enable-optimizer", 0, 0x200, true},
    {"forbid-delete-operator", 0x4, 0, false},
    {"allow-delete-operator", 0, 0x4, true},
    {"forbid-clone-operator", 0x8, 0, false},
    {"allow-clone-operator", 0, 0x8, true},
    {"forbid-switch-statement", 0x10, 0, false},
    {"allow-switch-statement", 0, 0x10, true},
    {"forbid-implicit-default-delegates", 0x800, 0, false},
    {"allow-implicit-default-delegates", 0, 0x800, true},
    {"forbid-auto-freeze", 0, 0x1000, false},
    {"allow-auto-freeze", 0x1000, 0, true},
    {"forbid-compiler-internals", 0, 0x2000, false},
    {"allow-compiler-internals", 0x2000, 0, true},
};

const char *const contextNames[] = {"",           "if",           "switch", "loop condition", "function argument",
                                    "expression", "array element"};

} // namespace

SQParser::SQParser(SQVM *v, const char *sourceText, size_t sourceTextSize, const SQChar *sourcename, Arena *astArena,
                   SQCompilationContext &ctx, Comments *comments)
    : _astArena(astArena), _cctx(ctx), _docObjectStack(ctx.arena() ? ctx.arena() : astArena), _sourcename(sourcename),
      _lex(_ss(v), ctx, comments), _lang_features(_ss(v)->_langfeatures), _vm(v)
{
  _lex.Init(sourceText, sourceTextSize);
  _docObjectStack.push_back(&_moduleDocObject);
}

// --- token operations ---

void SQParser::reportDiagnostic(int id, ...)
{
  va_list args;
  va_start(args, id);
  _cctx.vreportDiagnostic(DiagnosticsId(id), tokLine(), tokCol(), int32_t(_lex._currentcolumn - _lex._tokencolumn),
                          args);
  va_end(args);
}

void SQParser::reportAt(int id, int line, int column, int width, ...)
{
  va_list args;
  va_start(args, width);
  _cctx.vreportDiagnostic(DiagnosticsId(id), line, column, width, args);
  va_end(args);
}

// One more decimal digit of a position; a number beyond the 32-bit positions of the tree stays at their maximum.
static SQInteger posDigit(SQInteger value, char digit)
{
  value = value * 10 + (digit - '0');
  return value > INT32_MAX ? INT32_MAX : value;
}

bool SQParser::ProcessPosDirective()
{
  const char *s = _lex._svalue;
  if (strncmp(s, "pos:", 4) != 0) return false;
  s += 4;
  if (*s < '0' || *s > '9') reportDiagnostic(DI_EXPECTED_LINENUM);
  SQInteger line = 0;
  while (*s >= '0' && *s <= '9') line = posDigit(line, *s++);
  if (*s != ':') reportDiagnostic(DI_EXPECTED_TOKEN, ":");
  s++;
  if (*s < '0' || *s > '9') reportDiagnostic(DI_EXPECTED_COLNUM);
  SQInteger column = 0;
  while (*s >= '0' && *s <= '9') column = posDigit(column, *s++);
  _lex._currentline = line;
  _lex._currentcolumn = column;
  return true;
}

void SQParser::Lex()
{
  _token = _lex.Lex();
  while (_token == TK_DIRECTIVE && ProcessPosDirective())
  {
    bool eol = (_lex._flags & TF_PREP_EOL) != 0;
    _token = _lex.Lex();
    if (eol) _lex._flags |= TF_PREP_EOL;
  }
  bool toIdentifier =
      (_token == TK_CLONE && (_lang_features & LF_FORBID_CLONE_OP)) ||
      ((_token == TK_SWITCH || _token == TK_CASE || _token == TK_DEFAULT) && (_lang_features & LF_FORBID_SWITCH_STMT));
  if (toIdentifier)
  {
    _lex._svalue = _lex.Tok2Str(_token);
    _lex._svalueLen = strlen(_lex._svalue);
    _token = TK_IDENTIFIER;
  }
}

const char *SQParser::copyString(const char *s, size_t len)
{
  char *copy = (char *)_astArena->allocate(len + 1);
  memcpy(copy, s, len);
  copy[len] = 0;
  return copy;
}

// FNV-1a over a name's bytes.
static size_t nameHash(const char *name)
{
  size_t h = 14695981039346656037ull;
  for (; *name; name++) h = (h ^ (unsigned char)*name) * 1099511628211ull;
  return h;
}

const SQParser::InternedName &SQParser::internName(const char *name)
{
  if (2 * (_nameCount + 1) > _namesMask + 1)
  {
    const size_t size = _namesMask ? 2 * (_namesMask + 1) : 256;
    InternedName *grown = (InternedName *)_astArena->allocate(size * sizeof(InternedName));
    memset(grown, 0, size * sizeof(InternedName));
    const InternedName *old = _names;
    const size_t oldSize = _namesMask ? _namesMask + 1 : 0;
    _names = grown;
    _namesMask = size - 1;
    for (size_t i = 0; i < oldSize; i++)
      if (old[i].text)
      {
        size_t j = nameHash(old[i].text) & _namesMask;
        while (_names[j].text) j = (j + 1) & _namesMask;
        _names[j] = old[i];
      }
  }
  size_t j = nameHash(name) & _namesMask;
  for (; _names[j].text; j = (j + 1) & _namesMask)
    if (strcmp(_names[j].text, name) == 0) return _names[j];
  _nameCount++;
  _names[j] = {copyString(name), Id::hashName(name)};
  return _names[j];
}

Id *SQParser::newId(const char *name)
{
  const InternedName &interned = internName(name);
  return new (_astArena) Id(interned.text, interned.hash);
}

LiteralExpr *SQParser::newStringLiteral(const char *s, size_t len)
{
  return new (_astArena) LiteralExpr(copyString(s, len), len);
}

Node *SQParser::Expect(SQInteger tok)
{
  if (_token != tok)
  {
    if (tok == TK_IDENTIFIER && _token == TK_CONSTRUCTOR)
    {
      // Stands for the name "constructor".
    }
    else
    {
      const char *what;
      char single[2] = {0, 0};
      switch (tok)
      {
      case TK_IDENTIFIER:
        what = "IDENTIFIER";
        break;
      case TK_STRING_LITERAL:
        what = "STRING_LITERAL";
        break;
      case TK_INTEGER:
        what = "INTEGER";
        break;
      case TK_FLOAT:
        what = "FLOAT";
        break;
      default:
        if (tok > 255)
          what = _lex.Tok2Str(tok);
        else
        {
          single[0] = char(tok);
          what = single;
        }
      }
      reportDiagnostic(DI_EXPECTED_TOKEN, what ? what : "?");
    }
  }
  Node *result = nullptr;
  switch (tok)
  {
  case TK_IDENTIFIER:
    result = newId(_token == TK_CONSTRUCTOR ? "constructor" : _lex._svalue);
    result->setEnd(int(_lex._currentline), int(_lex._currentcolumn));
    break;
  case TK_STRING_LITERAL:
    result = newStringLiteral(_lex._svalue, _lex._svalueLen);
    result->setEnd(int(_lex._currentline), int(_lex._currentcolumn));
    break;
  case TK_INTEGER:
  case TK_FLOAT:
    result = tok == TK_INTEGER ? new (_astArena) LiteralExpr(_lex._nvalue) : new (_astArena) LiteralExpr(_lex._fvalue);
    result->setStart(tokLine(), tokCol());
    result->setEnd(int(_lex._currentline), int(_lex._currentcolumn));
    break;
  default:
    break;
  }
  Lex();
  return result;
}

bool SQParser::IsEndOfStatement() const
{
  return (_lex._flags & TF_PREP_EOL) || _token == 0 || _token == '}' || _token == TK_DIRECTIVE;
}

void SQParser::OptionalSemicolon()
{
  if (_token == ';')
  {
    Lex();
    return;
  }
  if (!IsEndOfStatement()) reportDiagnostic(DI_END_OF_STMT_EXPECTED);
}

void SQParser::statementEnd()
{
  if (_lex._prevtoken == '}' || _lex._prevtoken == ';') return;
  OptionalSemicolon();
}

void SQParser::checkBraceIndentationStyle()
{
  if (_token == '{' && (_lex._flags & TF_PREP_EOL)) reportDiagnostic(DI_EGYPTIAN_BRACES);
}

void SQParser::checkStatementOnSameLine(const char *what)
{
  if (_lex._flags & TF_PREP_EOL) return;
  if (_token == '}' || _token == ';' || _token == TK_DIRECTIVE || _token == 0) return;
  reportDiagnostic(DI_STATEMENT_ON_SAME_LINE, what);
}

void SQParser::checkSuspiciousFormatting(int keywordColumn, int bodyEndLine, bool isIf)
{
  if (_token == 0 || _token == '}') return;
  if (isIf && (_token == ')' || _token == ',' || _token == ']')) return;
  if (tokLine() != bodyEndLine && tokCol() > keywordColumn) reportDiagnostic(DI_SUSPICIOUS_FORMATTING);
}

// --- program and statements ---

RootBlock *SQParser::parse()
{
  try
  {
    RootBlock *root = new (_astArena) RootBlock(_astArena);
    Lex();
    root->setStart(tokLine(), tokCol());
    while (_token != 0)
    {
      root->addStatement(parseStatement());
      statementEnd();
    }
    root->setEnd(int(_lex._currentline), int(_lex._currentcolumn));
    return root;
  }
  catch (CompilerError &)
  {
    return nullptr;
  }
}

Block *SQParser::parseStatements()
{
  NestingChecker nc(this);
  Block *block = atToken(new (_astArena) Block(_astArena));
  while (_token != '}' && _token != TK_CASE && _token != TK_DEFAULT)
  {
    block->addStatement(parseStatement());
    statementEnd();
  }
  return ended(block);
}

Statement *SQParser::parseStatement()
{
  NestingChecker nc(this);
  const uint32_t declaringBefore = _declaringNodes;
  int line = tokLine(), col = tokCol();
  if (_token != TK_DIRECTIVE && !(_token == TK_IDENTIFIER && _importsAllowed &&
                                  (strcmp(_lex._svalue, "import") == 0 || strcmp(_lex._svalue, "from") == 0)))
    _importsAllowed = false;

  Statement *result = nullptr;
  switch (_token)
  {
  case ';':
    result = new (_astArena) EmptyStatement();
    Lex();
    break;
  case '{':
    result = parseBlockStatement();
    break;
  case TK_IF:
    result = parseIfStatement();
    break;
  case TK_WHILE:
    result = parseWhileStatement();
    break;
  case TK_DO:
    result = parseDoWhileStatement();
    break;
  case TK_FOR:
    result = parseForStatement();
    break;
  case TK_FOREACH:
    result = parseForEachStatement();
    break;
  case TK_SWITCH:
    result = parseSwitchStatement();
    break;
  case TK_TRY:
    result = parseTryCatchStatement();
    break;
  case TK_LOCAL:
  case TK_LET:
    result = parseLocalDeclStatement();
    break;
  case TK_FUNCTION:
    result = parseLocalFunctionDeclStmt(false);
    break;
  case TK_CLASS:
    result = parseLocalClassDeclStmt(false);
    break;
  case TK_ENUM:
    result = parseEnumStatement(false);
    break;
  case TK_CONST:
    result = parseConstStatement(false);
    break;
  case TK_GLOBAL:
    result = parseGlobalDeclaration();
    break;
  case TK_RETURN:
  case TK_YIELD:
    result = parseReturnOrYield();
    break;
  case TK_THROW:
    Lex();
    result = new (_astArena) ThrowStatement(Expression(SQE_RVALUE));
    break;
  case TK_BREAK:
  case TK_CONTINUE:
    result = _token == TK_BREAK ? (Statement *)new (_astArena) BreakStatement()
                                : (Statement *)new (_astArena) ContinueStatement();
    Lex();
    break;
  case TK_DIRECTIVE:
    result = parseDirectiveStatement();
    break;
  case TK_DOCSTRING:
    onDocString(_lex._svalue, _lex._svalueLen);
    result = new (_astArena) EmptyStatement();
    Lex();
    break;
  default:
    if (_token == TK_IDENTIFIER && _importsAllowed &&
        (strcmp(_lex._svalue, "import") == 0 || strcmp(_lex._svalue, "from") == 0))
    {
      result = parseImportStatement();
      break;
    }
    {
      Expr *e = Expression(SQE_REGULAR);
      result = new (_astArena) ExprStatement(e);
      result->copyEnd(e);
    }
    break;
  }
  result->setStart(line, col);
  if (result->lineEnd < 0) ended(result);
  if (_declaringNodes == declaringBefore) result->declarationFree = true;
  return result;
}

Statement *SQParser::parseBlockStatement()
{
  SQUnsignedInteger savedFlags = _lang_features;
  Lex();
  Block *block = parseStatements();
  Expect('}');
  _lang_features = savedFlags;
  return block;
}

Statement *SQParser::parseGlobalDeclaration()
{
  Lex();
  if (_token == TK_CONST) return parseConstStatement(true);
  if (_token == TK_ENUM) return parseEnumStatement(true);
  reportDiagnostic(DI_GLOBAL_CONSTS_ONLY); // an error: it does not return
  return nullptr;
}

Statement *SQParser::parseReturnOrYield()
{
  bool isReturn = _token == TK_RETURN;
  Lex();
  Expr *value = nullptr;
  if (!IsEndOfStatement() && _token != ';') value = Expression(SQE_RVALUE);
  if (isReturn) return new (_astArena) ReturnStatement(value);
  return new (_astArena) YieldStatement(value);
}

Block *SQParser::IfLikeBlock(bool &wrapped)
{
  NestingChecker nc(this);
  if (_token == '{')
  {
    int line = tokLine(), col = tokCol();
    Lex();
    Block *block = parseStatements();
    Expect('}');
    block->setStart(line, col);
    ended(block);
    wrapped = false;
    return block;
  }
  Statement *stmt = parseStatement();
  Block *block = new (_astArena) Block(_astArena);
  block->addStatement(stmt);
  block->copyStart(stmt);
  block->copyEnd(stmt);
  statementEnd();
  wrapped = true;
  return block;
}

Statement *SQParser::parseIfStatement()
{
  NestingChecker nc(this);
  bool afterElse = _ifAfterElse;
  _ifAfterElse = false;
  int ifLine = tokLine(), ifCol = tokCol();
  Lex();
  Expect('(');
  Expr *cond = Expression(SQE_IF);
  Expect(')');
  checkBraceIndentationStyle();
  bool thenWrapped;
  Block *thenB = IfLikeBlock(thenWrapped);
  Statement *elseB = nullptr;
  Node *lastBody = thenB;
  if (_token == TK_ELSE)
  {
    int elseLine = tokLine(), elseCol = tokCol(), elseWidth = int(_lex._currentcolumn - _lex._tokencolumn);
    Lex();
    if (!afterElse && thenWrapped && _token != '{' && elseLine != ifLine && elseCol != ifCol)
      reportAt(DI_SUSPICIOUS_FORMATTING, elseLine, elseCol, elseWidth);
    checkBraceIndentationStyle();
    _ifAfterElse = _token == TK_IF;
    bool elseWrapped;
    elseB = IfLikeBlock(elseWrapped);
    _ifAfterElse = false;
    lastBody = elseB;
    checkStatementOnSameLine("else");
  }
  else
    checkStatementOnSameLine("then");
  IfStatement *s = ended(new (_astArena) IfStatement(cond, thenB, elseB));
  s->setStart(ifLine, ifCol);
  checkSuspiciousFormatting(ifCol, lastBody->lineEnd, true);
  return s;
}

Statement *SQParser::parseWhileStatement()
{
  NestingChecker nc(this);
  int col = tokCol();
  Lex();
  Expect('(');
  Expr *cond = Expression(SQE_LOOP_CONDITION);
  Expect(')');
  checkBraceIndentationStyle();
  bool wrapped;
  Block *body = IfLikeBlock(wrapped);
  checkStatementOnSameLine("while loop body");
  Statement *s = ended(new (_astArena) WhileStatement(cond, body));
  checkSuspiciousFormatting(col, body->lineEnd, false);
  return s;
}

Statement *SQParser::parseDoWhileStatement()
{
  NestingChecker nc(this);
  Lex();
  checkBraceIndentationStyle();
  bool wrapped;
  Block *body = IfLikeBlock(wrapped);
  Expect(TK_WHILE);
  Expect('(');
  Expr *cond = Expression(SQE_LOOP_CONDITION);
  Expect(')');
  return ended(new (_astArena) DoWhileStatement(body, cond));
}

Statement *SQParser::parseForStatement()
{
  NestingChecker nc(this);
  int col = tokCol();
  Lex();
  Expect('(');
  Node *init = nullptr;
  if (_token == TK_LOCAL)
    init = parseLocalDeclStatement();
  else if (_token != ';')
    init = parseCommaExpr(SQE_REGULAR);
  Expect(';');
  Expr *cond = nullptr;
  if (_token != ';') cond = Expression(SQE_LOOP_CONDITION);
  Expect(';');
  Expr *mod = nullptr;
  if (_token != ')') mod = parseCommaExpr(SQE_REGULAR);
  Expect(')');
  checkBraceIndentationStyle();
  bool wrapped;
  Block *body = IfLikeBlock(wrapped);
  checkStatementOnSameLine("for loop body");
  Statement *s = ended(new (_astArena) ForStatement(init, cond, mod, body));
  checkSuspiciousFormatting(col, body->lineEnd, false);
  return s;
}

Statement *SQParser::parseForEachStatement()
{
  NestingChecker nc(this);
  int col = tokCol();
  Lex();
  Expect('(');
  int firstLine = tokLine(), firstCol = tokCol();
  Id *first = (Id *)Expect(TK_IDENTIFIER);
  first->setStart(firstLine, firstCol);
  Id *idx = nullptr, *val = first;
  if (_token == ',')
  {
    Lex();
    int line = tokLine(), c = tokCol();
    idx = first;
    val = (Id *)Expect(TK_IDENTIFIER);
    val->setStart(line, c);
    if (strcmp(idx->name(), val->name()) == 0)
      reportAt(DI_SAME_FOREACH_KV_NAMES, line, c, int32_t(int64_t(val->columnEnd) - c), val->name());
  }
  Expect(TK_IN);
  Expr *container = Expression(SQE_RVALUE);
  Expect(')');
  VarDecl *idxDecl = nullptr;
  if (idx)
  {
    idxDecl = declaring(new (_astArena) VarDecl(idx->name(), nullptr, false));
    idxDecl->copyStart(idx);
    idxDecl->copyEnd(idx);
  }
  VarDecl *valDecl = declaring(new (_astArena) VarDecl(val->name(), nullptr, false));
  valDecl->copyStart(val);
  valDecl->copyEnd(val);
  checkBraceIndentationStyle();
  bool wrapped;
  Block *body = IfLikeBlock(wrapped);
  checkStatementOnSameLine("foreach loop body");
  Statement *s = ended(declaring(new (_astArena) ForeachStatement(idxDecl, valDecl, container, body)));
  checkSuspiciousFormatting(col, body->lineEnd, false);
  return s;
}

Statement *SQParser::parseSwitchStatement()
{
  NestingChecker nc(this);
  Lex();
  Expect('(');
  Expr *subject = Expression(SQE_SWITCH);
  Expect(')');
  checkBraceIndentationStyle();
  Expect('{');
  SwitchStatement *s = new (_astArena) SwitchStatement(_astArena, subject);
  while (_token == TK_CASE)
  {
    Lex();
    Expr *value = Expression(SQE_RVALUE);
    Expect(':');
    checkBraceIndentationStyle();
    s->addCases(value, parseStatements());
  }
  if (_token == TK_DEFAULT)
  {
    Lex();
    Expect(':');
    checkBraceIndentationStyle();
    s->addDefault(parseStatements());
  }
  Expect('}');
  return ended(s);
}

Statement *SQParser::parseTryCatchStatement()
{
  NestingChecker nc(this);
  Lex();
  checkBraceIndentationStyle();
  Statement *tryBody = parseStatement();
  Expect(TK_CATCH);
  Expect('(');
  // The exception variable gets its start like every other node: the analyzer reports at it.
  int excLine = tokLine(), excCol = tokCol();
  Id *exc = (Id *)Expect(TK_IDENTIFIER);
  exc->setStart(excLine, excCol);
  Expect(')');
  checkBraceIndentationStyle();
  Statement *catchBody = parseStatement();
  return ended(declaring(new (_astArena) TryStatement(tryBody, exc, catchBody)));
}

DirectiveStmt *SQParser::parseDirectiveStatement()
{
  const char *text = _lex._svalue;
  bool withDefault = strncmp(text, "default:", 8) == 0;
  if (withDefault) text += 8;
  const PragmaDescriptor *row = nullptr;
  for (const PragmaDescriptor &d : pragmaDescriptors)
    if (strcmp(d.name, text) == 0)
    {
      row = &d;
      break;
    }
  if (!row) reportDiagnostic(DI_UNSUPPORTED_DIRECTIVE, text);
  SQSharedState *ss = _ss(_vm);
  // A loosening directive changes the family's default only with the host's leave; else only this compilation.
  bool changesDefault = withDefault && (!row->loosens || ss->_allowlooseningdefaults);
  DirectiveStmt *d = new (_astArena) DirectiveStmt(row->setMask, row->clearMask, changesDefault);
  d->setEnd(int(_lex._currentline), int(_lex._currentcolumn));
  _lang_features = (_lang_features | row->setMask) & ~SQUnsignedInteger(row->clearMask);
  if (changesDefault) ss->_langfeatures = (ss->_langfeatures | row->setMask) & ~SQUnsignedInteger(row->clearMask);
  Lex();
  return d;
}

ImportStmt *SQParser::parseImportStatement()
{
  if (!_importsAllowed) reportDiagnostic(DI_ERROR_TEXT, "import statements must be at the top of the file");
  bool fromForm = _lex._svalue[0] == 'f';
  Lex();
  if (_token != TK_STRING_LITERAL) reportDiagnostic(DI_EXPECTED_TOKEN, fromForm ? "module name" : "module name string");
  int nameCol = tokCol();
  const char *moduleName = copyString(_lex._svalue, _lex._svalueLen);
  Lex();
  ImportStmt *imp = new (_astArena) ImportStmt(_astArena, moduleName, nullptr);
  imp->_nameColumn = imp->_aliasColumn = nameCol;
  if (!fromForm)
  {
    if (_token == TK_IDENTIFIER && strcmp(_lex._svalue, "as") == 0)
    {
      Lex();
      if (_token != TK_IDENTIFIER) reportDiagnostic(DI_EXPECTED_TOKEN, "identifier");
      imp->_alias = copyString(_lex._svalue, _lex._svalueLen);
      imp->_aliasColumn = tokCol();
      Lex();
    }
    return ended(imp);
  }
  if (_token != TK_IDENTIFIER || strcmp(_lex._svalue, "import") != 0) reportDiagnostic(DI_EXPECTED_TOKEN, "import");
  Lex();
  imp->_nameColumn = imp->_aliasColumn = tokCol();
  while (true)
  {
    ImportedName item{nullptr, nullptr, tokLine(), tokCol()};
    if (_token == '*')
      item.name = "*";
    else if (_token == TK_IDENTIFIER)
      item.name = copyString(_lex._svalue, _lex._svalueLen);
    else
      reportDiagnostic(DI_EXPECTED_TOKEN, "identifier or *");
    Lex();
    if (_token == TK_IDENTIFIER && strcmp(_lex._svalue, "as") == 0)
    {
      if (item.name[0] == '*') reportDiagnostic(DI_ERROR_TEXT, "cannot rename *");
      Lex();
      if (_token != TK_IDENTIFIER) reportDiagnostic(DI_EXPECTED_TOKEN, "identifier");
      item.alias = copyString(_lex._svalue, _lex._svalueLen);
      Lex();
    }
    imp->_names.push_back(item);
    if (_token != ',') break;
    Lex();
  }
  return ended(imp);
}

// --- expressions ---

Expr *SQParser::Expression(SQExpressionContext ctx)
{
  NestingChecker nc(this);
  const uint32_t declaringBefore = _declaringNodes;
  SQExpressionContext saved = _expression_context;
  _expression_context = ctx;
  Expr *expr = LogicalNullCoalesceExp();
  TreeOp op = TO_ASSIGN;
  switch (_token)
  {
  case '?':
  {
    Lex();
    Expr *t = Expression(SQE_RVALUE);
    Expect(':');
    Expr *f = Expression(SQE_RVALUE);
    TerExpr *ter = new (_astArena) TerExpr(expr, t, f);
    ter->copyStart(expr);
    ter->copyEnd(f);
    expr = ter;
    break;
  }
  case '=':
    op = TO_ASSIGN;
    goto assign;
  case TK_NEWSLOT:
    op = TO_NEWSLOT;
    goto assign;
  case TK_PLUSEQ:
    op = TO_PLUSEQ;
    goto assign;
  case TK_MINUSEQ:
    op = TO_MINUSEQ;
    goto assign;
  case TK_MULEQ:
    op = TO_MULEQ;
    goto assign;
  case TK_DIVEQ:
    op = TO_DIVEQ;
    goto assign;
  case TK_MODEQ:
    op = TO_MODEQ;
  assign:
  {
    if (op == TO_ASSIGN && ctx != SQE_REGULAR) reportDiagnostic(DI_ASSIGN_INSIDE_FORBIDDEN, contextNames[ctx]);
    Lex();
    Expr *rhs = Expression(SQE_RVALUE);
    expr = new (_astArena) BinExpr(op, expr, rhs);
    break;
  }
  default:
    break;
  }
  _expression_context = saved;
  if (_declaringNodes == declaringBefore) expr->declarationFree = true;
  return expr;
}

Expr *SQParser::parseCommaExpr(SQExpressionContext ctx)
{
  NestingChecker nc(this);
  Expr *first = Expression(ctx);
  if (_token != ',') return first;
  CommaExpr *comma = new (_astArena) CommaExpr(_astArena);
  comma->addExpression(first);
  while (_token == ',')
  {
    Lex();
    comma->addExpression(Expression(ctx));
  }
  comma->copyStart(first);
  comma->copyEnd(comma->_expressions.back());
  return comma;
}

namespace
{
// How a level of binary operators groups its operands. Right grouping parses the right operand with the level
// itself: a ?? b ?? c is a ?? (b ?? c); ??, || and && keep the expression context in force for it
// (BG_RIGHT_IN_CONTEXT), | goes through BIN_EXP (BG_RIGHT). Left grouping loops over the operators, each right
// operand from the next level through BIN_EXP: a - b - c is (a - b) - c. BIN_EXP's unary-operator warning concerns
// + and - only, so for ^ and & it is the plain step of setting context 5 around the operand.
enum BinaryGrouping
{
  BG_RIGHT_IN_CONTEXT,
  BG_RIGHT,
  BG_LEFT,
};

struct BinaryOperator
{
  SQInteger token; // 0 ends a level's operators
  TreeOp op;
};

// The most operators one level has: the seven comparisons.
constexpr int MAX_LEVEL_OPERATORS = 7;
} // namespace

struct SQParser::BinaryLevel
{
  Expr *(SQParser::*parse)();   // the level's operation
  Expr *(SQParser::*operand)(); // the operation of the next level, which parses the operands
  BinaryGrouping grouping;
  BinaryOperator operators[MAX_LEVEL_OPERATORS];

  // The operator of the token, or null when the token is none of this level's.
  constexpr const BinaryOperator *find(SQInteger token) const
  {
    for (const BinaryOperator &o : operators)
    {
      if (!o.token) return nullptr;
      if (o.token == token) return &o;
    }
    return nullptr;
  }
};

// Positions of the levels in binaryLevels.
enum BinaryLevelIndex
{
  BL_NULLC,
  BL_OROR,
  BL_ANDAND,
  BL_BITOR,
  BL_BITXOR,
  BL_BITAND,
  BL_EQ,
  BL_COMP,
  BL_SHIFT,
  BL_PLUS,
  BL_MULT,
  BL_COUNT,
};

// The levels 2 to 12 of binary operators, loosest first, with the tokens of each and the tree operation each makes.
// "not in" (TK_NOT, which must be followed by in) makes TO_NOT over TO_IN and ends a comparison chain.
constexpr SQParser::BinaryLevel SQParser::binaryLevels[] = {
    {&SQParser::LogicalNullCoalesceExp, &SQParser::LogicalOrExp, BG_RIGHT_IN_CONTEXT, {{TK_NULLCOALESCE, TO_NULLC}}},
    {&SQParser::LogicalOrExp, &SQParser::LogicalAndExp, BG_RIGHT_IN_CONTEXT, {{TK_OR, TO_OROR}}},
    {&SQParser::LogicalAndExp, &SQParser::BitwiseOrExp, BG_RIGHT_IN_CONTEXT, {{TK_AND, TO_ANDAND}}},
    {&SQParser::BitwiseOrExp, &SQParser::BitwiseXorExp, BG_RIGHT, {{'|', TO_OR}}},
    {&SQParser::BitwiseXorExp, &SQParser::BitwiseAndExp, BG_LEFT, {{'^', TO_XOR}}},
    {&SQParser::BitwiseAndExp, &SQParser::EqExp, BG_LEFT, {{'&', TO_AND}}},
    {&SQParser::EqExp, &SQParser::CompExp, BG_LEFT, {{TK_EQ, TO_EQ}, {TK_NE, TO_NE}, {TK_3WAYSCMP, TO_3CMP}}},
    {&SQParser::CompExp,
     &SQParser::ShiftExp,
     BG_LEFT,
     {{'>', TO_GT},
      {'<', TO_LT},
      {TK_GE, TO_GE},
      {TK_LE, TO_LE},
      {TK_IN, TO_IN},
      {TK_INSTANCEOF, TO_INSTANCEOF},
      {TK_NOT, TO_IN}}},
    {&SQParser::ShiftExp,
     &SQParser::PlusExp,
     BG_LEFT,
     {{TK_USHIFTR, TO_USHR}, {TK_SHIFTL, TO_SHL}, {TK_SHIFTR, TO_SHR}}},
    {&SQParser::PlusExp, &SQParser::MultExp, BG_LEFT, {{'+', TO_ADD}, {'-', TO_SUB}}},
    {&SQParser::MultExp, &SQParser::PrefixedExpr, BG_LEFT, {{'*', TO_MUL}, {'/', TO_DIV}, {'%', TO_MOD}}},
};

Expr *SQParser::LogicalNullCoalesceExp()
{
  return parseBinaryLevel<BL_NULLC>();
}
Expr *SQParser::LogicalOrExp()
{
  return parseBinaryLevel<BL_OROR>();
}
Expr *SQParser::LogicalAndExp()
{
  return parseBinaryLevel<BL_ANDAND>();
}
Expr *SQParser::BitwiseOrExp()
{
  return parseBinaryLevel<BL_BITOR>();
}
Expr *SQParser::BitwiseXorExp()
{
  return parseBinaryLevel<BL_BITXOR>();
}
Expr *SQParser::BitwiseAndExp()
{
  return parseBinaryLevel<BL_BITAND>();
}
Expr *SQParser::EqExp()
{
  return parseBinaryLevel<BL_EQ>();
}
Expr *SQParser::CompExp()
{
  return parseBinaryLevel<BL_COMP>();
}
Expr *SQParser::ShiftExp()
{
  return parseBinaryLevel<BL_SHIFT>();
}
Expr *SQParser::PlusExp()
{
  return parseBinaryLevel<BL_PLUS>();
}
Expr *SQParser::MultExp()
{
  return parseBinaryLevel<BL_MULT>();
}

// One level of binary operators (binaryLevels[Level]): its first operand from the next level, then its operators
// while the current token is one of them. The level counts one nesting level, and one more for every token it
// examines for an operator. The level is a constant, so each level's loop compiles to its own tests of the token
// and direct calls of its operand's level.
template <int Level> Expr *SQParser::parseBinaryLevel()
{
  static_assert(sizeof(binaryLevels) / sizeof(binaryLevels[0]) == BL_COUNT,
                "one row per level, in the order of BinaryLevelIndex");
  NestingChecker nc(this);
  constexpr const BinaryLevel &self = binaryLevels[Level];
  Expr *lhs = (this->*self.operand)();
  for (;;)
  {
    nc.inc();
    const BinaryOperator *o = self.find(_token);
    if (!o) return lhs;
    switch (self.grouping)
    {
    case BG_RIGHT_IN_CONTEXT:
      Lex();
      return new (_astArena) BinExpr(o->op, lhs, (this->*self.parse)());
    case BG_RIGHT:
      return BIN_EXP(self.parse, o->op, lhs);
    case BG_LEFT:
      if (o->token == TK_NOT) return parseNotIn(lhs);
      lhs = BIN_EXP(self.operand, o->op, lhs);
      break;
    }
  }
}

// "not in" at the comparison level: the in operation under TO_NOT, which starts at the not.
Expr *SQParser::parseNotIn(Expr *lhs)
{
  int line = tokLine(), col = tokCol();
  Lex();
  if (_token != TK_IN) reportDiagnostic(DI_EXPECTED_TOKEN, "in");
  Expr *in = BIN_EXP(&SQParser::ShiftExp, TO_IN, lhs);
  UnExpr *notIn = new (_astArena) UnExpr(TO_NOT, in);
  notIn->setStart(line, col);
  return notIn;
}

void SQParser::checkSuspiciousUnaryOp(SQInteger prevTok, SQInteger opTok, uint32_t opFlags, bool spaceAfter)
{
  if (opTok != '+' && opTok != '-') return;
  if (_expression_context != SQE_FUNCTION_ARG && _expression_context != SQE_ARRAY_ELEM) return;
  if (!(opFlags & (TF_PREP_EOL | TF_PREP_SPACE)) || prevTok == ',' || spaceAfter) return;
  reportDiagnostic(DI_NOT_UNARY_OP, opTok == '+' ? "+" : "-");
}

Expr *SQParser::BIN_EXP(Expr *(SQParser::*f)(), TreeOp op, Expr *lhs)
{
  SQInteger prevTok = _lex._prevtoken;
  SQInteger opTok = _token;
  uint32_t opFlags = _lex._flags;
  // The lexer's current character is the one right after the operator.
  bool spaceAfter = _lex._currdata == ' ' || _lex._currdata == '\t' || _lex._currdata == '\r';
  Lex();
  checkSuspiciousUnaryOp(prevTok, opTok, opFlags, spaceAfter);
  SQExpressionContext saved = _expression_context;
  _expression_context = SQE_RVALUE;
  Expr *rhs = (this->*f)();
  _expression_context = saved;
  return new (_astArena) BinExpr(op, lhs, rhs);
}

void SQParser::checkSuspiciousBracket()
{
  if (_expression_context != SQE_FUNCTION_ARG && _expression_context != SQE_ARRAY_ELEM) return;
  if (!(_lex._flags & (TF_PREP_EOL | TF_PREP_SPACE)) || _lex._prevtoken == ',') return;
  bool paren = _token == '(';
  reportDiagnostic(DI_SUSPICIOUS_BRACKET, paren ? "(" : "[", paren ? "function call" : "access to member");
}

Expr *SQParser::PrefixedExpr()
{
  NestingChecker nc(this);
  Expr *expr = Factor();
  bool nullable = false;
  for (;;)
  {
    nc.inc();
    switch (_token)
    {
    case '.':
    case TK_NULLGETSTR:
    case TK_TYPE_METHOD_GETSTR:
    case TK_NULLABLE_TYPE_METHOD_GETSTR:
    {
      SQInteger tok = _token;
      const char *spelling = tok == '.'                     ? "."
                             : tok == TK_NULLGETSTR         ? "?."
                             : tok == TK_TYPE_METHOD_GETSTR ? ".$"
                                                            : "?.$";
      Lex();
      if (_lex._flags & (TF_PREP_EOL | TF_PREP_SPACE)) reportDiagnostic(DI_SPACE_SEP_FIELD_NAME, spelling);
      if (tok == TK_NULLGETSTR || tok == TK_NULLABLE_TYPE_METHOD_GETSTR) nullable = true;
      bool typeMethod = tok == TK_TYPE_METHOD_GETSTR || tok == TK_NULLABLE_TYPE_METHOD_GETSTR;
      Id *name = (Id *)Expect(TK_IDENTIFIER);
      GetFieldExpr *get = new (_astArena) GetFieldExpr(expr, name->name(), nullable, typeMethod);
      get->copyStart(expr);
      get->copyEnd(name);
      expr = get;
      break;
    }
    case '[':
    case TK_NULLGETOBJ:
    {
      if (_lex._flags & TF_PREP_EOL) reportDiagnostic(DI_BROKEN_SLOT_DECLARATION);
      if (_token == '[')
        checkSuspiciousBracket();
      else
        nullable = true;
      Lex();
      Expr *key = Expression(SQE_RVALUE);
      Expect(']');
      GetSlotExpr *get = ended(new (_astArena) GetSlotExpr(expr, key, nullable));
      get->copyStart(expr);
      expr = get;
      break;
    }
    case '(':
    case TK_NULLCALL:
    {
      if (_token == '(')
      {
        if (_lex._flags & TF_PREP_EOL) reportDiagnostic(DI_PAREN_IS_FUNCTION_CALL);
        checkSuspiciousBracket();
      }
      else
        nullable = true;
      Lex();
      CallExpr *call = new (_astArena) CallExpr(_astArena, expr, nullable);
      while (_token != ')')
      {
        call->addArgument(Expression(SQE_FUNCTION_ARG));
        if (_token == ',') Lex();
      }
      Lex();
      call->copyStart(expr);
      expr = ended(call);
      break;
    }
    case TK_PLUSPLUS:
    case TK_MINUSMINUS:
    {
      if (_lex._flags & TF_PREP_EOL) return expr;
      int32_t diff = _token == TK_PLUSPLUS ? 1 : -1;
      Lex();
      IncExpr *inc = ended(new (_astArena) IncExpr(expr, diff, IF_POSTFIX));
      inc->copyStart(expr);
      return inc;
    }
    default:
      return expr;
    }
  }
}

Expr *SQParser::UnaryOP(TreeOp op)
{
  NestingChecker nc(this);
  int line = tokLine(), col = tokCol();
  Lex();
  UnExpr *e = new (_astArena) UnExpr(op, PrefixedExpr());
  e->setStart(line, col);
  return e;
}

Expr *SQParser::PrefixIncDec(SQInteger token)
{
  NestingChecker nc(this);
  int line = tokLine(), col = tokCol();
  Lex();
  Expr *arg = PrefixedExpr();
  IncExpr *e = new (_astArena) IncExpr(arg, token == TK_PLUSPLUS ? 1 : -1, IF_PREFIX);
  e->setStart(line, col);
  e->copyEnd(arg);
  return e;
}

Expr *SQParser::DeleteExpr()
{
  NestingChecker nc(this);
  if (_lang_features & LF_FORBID_DELETE_OP) reportDiagnostic(DI_DELETE_OP_FORBIDDEN);
  return UnaryOP(TO_DELETE);
}

Expr *SQParser::Factor()
{
  NestingChecker nc(this);
  int line = tokLine(), col = tokCol();
  Expr *r = nullptr;
  switch (_token)
  {
  case TK_IDENTIFIER:
  case TK_CONSTRUCTOR:
    r = newId(_token == TK_CONSTRUCTOR ? "constructor" : _lex._svalue);
    Lex();
    break;
  case TK_STRING_LITERAL:
    r = newStringLiteral(_lex._svalue, _lex._svalueLen);
    Lex();
    break;
  case TK_INTEGER:
  case TK_FLOAT:
    return (Expr *)Expect(_token);
  case TK_NULL:
    r = new (_astArena) LiteralExpr();
    Lex();
    break;
  case TK_TRUE:
  case TK_FALSE:
    r = new (_astArena) LiteralExpr(_token == TK_TRUE);
    Lex();
    break;
  case TK___LINE__:
    r = new (_astArena) LiteralExpr(SQInteger(_lex._currentline));
    Lex();
    break;
  case TK___FILE__:
    r = new (_astArena) LiteralExpr(_sourcename ? _sourcename : "", _sourcename ? strlen(_sourcename) : 0);
    Lex();
    break;
  case TK_THIS:
    r = newId("this");
    Lex();
    break;
  case TK_BASE:
    r = new (_astArena) BaseExpr();
    Lex();
    break;
  case '(':
  {
    Lex();
    Expr *inner = Expression(_expression_context);
    Expect(')');
    r = new (_astArena) UnExpr(TO_PAREN, inner);
    break;
  }
  case '-':
    return parseNegation(line, col);
  case '~':
    return parseBitwiseNot(line, col);
  case '!':
    return UnaryOP(TO_NOT);
  case TK_TYPEOF:
    return UnaryOP(TO_TYPEOF);
  case TK_CLONE:
    return UnaryOP(TO_CLONE);
  case TK_RESUME:
    return UnaryOP(TO_RESUME);
  case TK_STATIC:
    return UnaryOP(TO_STATIC_MEMO);
  case TK_CONST:
    return UnaryOP(TO_INLINE_CONST);
  case TK_DELETE:
    return DeleteExpr();
  case TK_PLUSPLUS:
  case TK_MINUSMINUS:
    return PrefixIncDec(_token);
  case TK_DOUBLE_COLON:
    return parseRootTableAccess(line, col);
  case TK_FUNCTION:
    return FunctionExp(false);
  case '@':
    return FunctionExp(true);
  case TK_CLASS:
    r = parseClassLiteral(line, col);
    break;
  case '{':
    r = parseTableLiteral(line, col);
    break;
  case '[':
    r = parseArrayLiteral();
    break;
  case TK_TEMPLATE_OP:
    return parseStringTemplate();
  case TK_CODE_BLOCK_EXPR:
    r = parseCodeBlockExpr();
    break;
  default:
    reportDiagnostic(DI_EXPECTED_TOKEN, "expression");
  }
  return startedAt(r, line, col);
}

Expr *SQParser::startedAt(Expr *r, int line, int col)
{
  r->setStart(line, col);
  if (r->lineEnd < 0) ended(r);
  return r;
}

Expr *SQParser::parseNegation(int line, int col)
{
  Lex();
  if (_token == TK_INTEGER || _token == TK_FLOAT)
  {
    LiteralExpr *lit = (LiteralExpr *)Expect(_token);
    if (lit->kind() == LK_INT)
      lit->_v.i = SQInteger(0 - SQUnsignedInteger(lit->_v.i));
    else
      lit->_v.f = -lit->_v.f;
    lit->setStart(line, col);
    return lit;
  }
  return startedAt(new (_astArena) UnExpr(TO_NEG, PrefixedExpr()), line, col);
}

Expr *SQParser::parseBitwiseNot(int line, int col)
{
  Lex();
  if (_token == TK_INTEGER)
  {
    LiteralExpr *lit = (LiteralExpr *)Expect(_token);
    lit->_v.i = ~lit->_v.i;
    lit->setStart(line, col);
    return lit;
  }
  return startedAt(new (_astArena) UnExpr(TO_BNOT, PrefixedExpr()), line, col);
}

Expr *SQParser::parseRootTableAccess(int line, int col)
{
  if (_lang_features & LF_FORBID_ROOT_TABLE) reportDiagnostic(DI_ROOT_TABLE_FORBIDDEN);
  Expr *r = new (_astArena) RootTableAccessExpr();
  r->setStart(line, col);
  r->setEnd(int(_lex._currentline), int(_lex._currentcolumn));
  _token = '.'; // the postfix chain goes on with the name
  return r;
}

Expr *SQParser::parseClassLiteral(int line, int col)
{
  Lex();
  ClassDecl *cls = ClassExp(nullptr);
  cls->setStart(line, col);
  Expr *r = new (_astArena) DeclExpr(cls);
  r->copyEnd(cls);
  return r;
}

Expr *SQParser::parseTableLiteral(int line, int col)
{
  TableDecl *table = declaring(new (_astArena) TableDecl(_astArena));
  table->setStart(line, col);
  _docObjectStack.push_back(&table->_docObject);
  Lex();
  ParseTableOrClass(table, ',', '}');
  _docObjectStack.pop_back();
  ended(table);
  Expr *r = new (_astArena) DeclExpr(table);
  r->copyEnd(table);
  return r;
}

Expr *SQParser::parseArrayLiteral()
{
  Lex();
  ArrayExpr *arr = new (_astArena) ArrayExpr(_astArena);
  bool commas = false, spaces = false, warned = false;
  while (_token != ']')
  {
    arr->addValue(Expression(SQE_ARRAY_ELEM));
    if (_token == ',')
    {
      commas = true;
      Lex();
    }
    else if (_token != ']')
      spaces = true;
    if (commas && spaces && !warned)
    {
      reportDiagnostic(DI_MIXED_SEPARATORS, "elements of array");
      warned = true;
    }
  }
  Lex();
  return ended(arr);
}

Expr *SQParser::parseStringTemplate()
{
  int line = tokLine(), col = tokCol();
  _lex._state = LS_TEMPLATE;
  _lex._expectedToken = TK_TEMPLATE_PREFIX;
  Lex();
  SQAllocContext ctx = _ss(_vm)->_allocctx;
  sqvector<char> format(ctx);
  sqvector<Expr *> args(ctx);
  // The index of the argument that stands for a literal "{", once one is needed.
  SQInteger braceArg = -1;
  auto appendText = [&format](const char *s, size_t len)
  {
    for (size_t i = 0; i < len; i++) format.push_back(s[i]);
  };
  while (true)
  {
    if (_token != TK_TEMPLATE_PREFIX && _token != TK_TEMPLATE_INFIX && _token != TK_TEMPLATE_SUFFIX)
      reportDiagnostic(DI_EXPECTED_TOKEN, "STRING_LITERAL");
    bool last = _token == TK_TEMPLATE_SUFFIX;
    size_t textLen = last ? _lex._svalueLen : _lex._svalueLen - 1; // without the '{' that ends the piece
    // A brace within the text (written escaped) stays text: in a format it becomes an argument holding "{".
    bool literalBraces = !(last && args.empty());
    for (size_t i = 0; i < textLen; i++)
    {
      char c = _lex._svalue[i];
      if (c != '{' || !literalBraces)
      {
        format.push_back(c);
        continue;
      }
      if (braceArg < 0)
      {
        braceArg = SQInteger(args.size());
        args.push_back(newStringLiteral("{", 1));
      }
      char idx[24];
      snprintf(idx, sizeof(idx), "{%lld}", (long long)braceArg);
      appendText(idx, strlen(idx));
    }
    if (last) break;
    char idx[24];
    snprintf(idx, sizeof(idx), "{%u", args.size());
    appendText(idx, strlen(idx));
    _lex._state = LS_REGULAR;
    _lex._expectedToken = -1;
    Lex();
    args.push_back(Expression(SQE_FUNCTION_ARG));
    if (_token != '}') reportDiagnostic(DI_EXPECTED_TOKEN, "}");
    format.push_back('}');
    _lex._state = LS_TEMPLATE;
    _lex._expectedToken = TK_TEMPLATE_INFIX;
    Lex();
  }
  _lex._state = LS_REGULAR;
  _lex._expectedToken = -1;
  LiteralExpr *fmt = newStringLiteral(format.empty() ? "" : &format[0], format.size());
  fmt->setStart(line, col);
  fmt->setEnd(int(_lex._currentline), int(_lex._currentcolumn));
  Expr *result = fmt;
  if (!args.empty())
  {
    GetFieldExpr *subst = new (_astArena) GetFieldExpr(fmt, "subst", false, true);
    CallExpr *call = new (_astArena) CallExpr(_astArena, subst, false);
    for (Expr *a : args) call->addArgument(a);
    subst->copyStart(fmt);
    subst->copyEnd(fmt);
    call->copyStart(fmt);
    call->copyEnd(fmt);
    result = call;
  }
  Lex();
  return result;
}

Expr *SQParser::parseCodeBlockExpr()
{
  if (!(_lang_features & LF_ALLOW_COMPILER_INTERNALS)) reportDiagnostic(DI_COMPILER_INTERNALS_FORBIDDEN);
  SQUnsignedInteger savedFlags = _lang_features;
  SQExpressionContext savedCtx = _expression_context;
  _expression_context = SQE_REGULAR;
  Lex();
  Block *block = parseStatements();
  block->setIsExprBlock();
  Expect('}');
  _lang_features = savedFlags;
  _expression_context = savedCtx;
  return declaring(new (_astArena) CodeBlockExpr(block));
}

// --- declarations ---

Decl *SQParser::parseLocalDeclStatement()
{
  NestingChecker nc(this);
  int line = tokLine(), col = tokCol();
  bool assignable = _token == TK_LOCAL;
  Lex();
  if (_token == TK_FUNCTION) return parseLocalFunctionDeclStmt(assignable);
  if (_token == TK_CLASS) return parseLocalClassDeclStmt(assignable);
  if (_token == '{' || _token == '[')
  {
    SQInteger closing = _token == '{' ? '}' : ']';
    DestructuringDecl *d = new (_astArena) DestructuringDecl(_astArena, _token == '{' ? DT_TABLE : DT_ARRAY);
    d->setStart(line, col);
    Lex();
    while (_token == TK_IDENTIFIER || _token == ',')
    {
      if (_token == ',')
      {
        Lex();
        continue;
      }
      int nl = tokLine(), nc2 = tokCol();
      Id *name = (Id *)Expect(TK_IDENTIFIER);
      VarDecl *v = declaring(new (_astArena) VarDecl(name->name(), nullptr, assignable, true));
      v->setStart(nl, nc2);
      if (_token == ':') v->_typeMask = parseTypeMask(false);
      if (_token == '=')
      {
        Lex();
        v->_expr = Expression(SQE_REGULAR);
      }
      d->addDeclaration(ended(v));
    }
    Expect(closing);
    Expect('=');
    d->_expr = Expression(SQE_RVALUE);
    return ended(d);
  }
  DeclGroup *group = nullptr;
  VarDecl *first = nullptr;
  while (true)
  {
    int nl = tokLine(), ncol = tokCol();
    Id *name = (Id *)Expect(TK_IDENTIFIER);
    uint32_t mask = ~0u;
    if (_token == ':') mask = parseTypeMask(true);
    Expr *init = nullptr;
    if (_token == '=')
    {
      Lex();
      init = Expression(SQE_REGULAR);
    }
    else if (!assignable)
      reportAt(DI_BINDING_NOT_INITIALIZED, nl, ncol, int32_t(int64_t(name->columnEnd) - ncol), name->name());
    if (!assignable && init && init->op() == TO_DECL_EXPR)
    {
      Decl *decl = static_cast<DeclExpr *>(init)->declaration();
      if (decl->op() == TO_FUNCTION && static_cast<FunctionDecl *>(decl)->_name[0] == '(')
        static_cast<FunctionDecl *>(decl)->_name = name->name();
    }
    VarDecl *v = declaring(new (_astArena) VarDecl(name->name(), init, assignable));
    v->_typeMask = mask;
    v->setStart(nl, ncol);
    ended(v);
    if (!first)
      first = v;
    else
    {
      if (!group)
      {
        group = new (_astArena) DeclGroup(_astArena);
        group->setStart(line, col);
        group->addDeclaration(first);
      }
      group->addDeclaration(v);
    }
    if (_token != ',') break;
    Lex();
  }
  if (group) return ended(group);
  return first;
}

Decl *SQParser::parseLocalFunctionDeclStmt(bool assignable)
{
  int line = tokLine(), col = tokCol();
  Lex();
  uint32_t attrs = ParseFunctionAttributes();
  int nl = tokLine(), ncol = tokCol();
  Id *name = (Id *)Expect(TK_IDENTIFIER);
  name->setStart(nl, ncol);
  Expect('(');
  FunctionDecl *f = CreateFunction(name, false, false);
  f->setStart(line, col);
  f->_pure = (attrs & 1) != 0;
  f->_nodiscard = (attrs & 2) != 0;
  DeclExpr *e = new (_astArena) DeclExpr(f);
  e->copyStart(f);
  e->copyEnd(f);
  VarDecl *v = declaring(new (_astArena) VarDecl(name->name(), e, assignable));
  v->setStart(line, col);
  v->copyEnd(f);
  return v;
}

Decl *SQParser::parseLocalClassDeclStmt(bool assignable)
{
  int line = tokLine(), col = tokCol();
  Lex();
  Id *name = (Id *)Expect(TK_IDENTIFIER);
  ClassDecl *cls = ClassExp(nullptr);
  cls->setStart(line, col);
  DeclExpr *e = new (_astArena) DeclExpr(cls);
  e->copyStart(cls);
  e->copyEnd(cls);
  VarDecl *v = declaring(new (_astArena) VarDecl(name->name(), e, assignable));
  v->setStart(line, col);
  v->copyEnd(cls);
  return v;
}

Decl *SQParser::parseConstStatement(bool global)
{
  NestingChecker nc(this);
  int line = tokLine(), col = tokCol();
  Lex();
  if (_token == TK_FUNCTION)
  {
    Decl *d = parseConstFunctionDeclStmt(global);
    d->setStart(line, col);
    return d;
  }
  Id *name = (Id *)Expect(TK_IDENTIFIER);
  Expect('=');
  Expr *value = Expression(SQE_RVALUE);
  ConstDecl *d = declaring(new (_astArena) ConstDecl(name->name(), value, global));
  d->setStart(line, col);
  d->copyEnd(value);
  OptionalSemicolon();
  return d;
}

Decl *SQParser::parseConstFunctionDeclStmt(bool global)
{
  int line = tokLine(), col = tokCol();
  Lex();
  uint32_t attrs = ParseFunctionAttributes();
  Id *name = (Id *)Expect(TK_IDENTIFIER);
  Expect('(');
  FunctionDecl *f = CreateFunction(name, false, false);
  f->setStart(line, col);
  f->_pure = (attrs & 1) != 0;
  f->_nodiscard = (attrs & 2) != 0;
  DeclExpr *e = new (_astArena) DeclExpr(f);
  e->copyStart(f);
  e->copyEnd(f);
  UnExpr *inl = new (_astArena) UnExpr(TO_INLINE_CONST, e);
  inl->copyStart(f);
  ConstDecl *d = declaring(new (_astArena) ConstDecl(name->name(), inl, global));
  d->copyEnd(f);
  return d;
}

Decl *SQParser::parseEnumStatement(bool global)
{
  NestingChecker nc(this);
  int line = tokLine(), col = tokCol();
  Lex();
  Id *name = (Id *)Expect(TK_IDENTIFIER);
  checkBraceIndentationStyle();
  Expect('{');
  EnumDecl *e = declaring(new (_astArena) EnumDecl(_astArena, name->name(), global));
  e->setStart(line, col);
  SQInteger next = 0;
  while (_token != '}')
  {
    int ml = tokLine(), mc = tokCol();
    Id *member = (Id *)Expect(TK_IDENTIFIER);
    for (const EnumMember &m : e->_members)
      if (strcmp(m.name, member->name()) == 0)
        reportAt(DI_DUPLICATE_KEY, ml, mc, int32_t(int64_t(member->columnEnd) - mc), member->name());
    LiteralExpr *value;
    if (_token == '=')
    {
      Lex();
      value = ExpectScalar();
    }
    else
    {
      value = new (_astArena) LiteralExpr(next++);
      value->setStart(ml, mc);
      value->copyEnd(member);
    }
    e->addConst(member->name(), value);
    if (_token == ',') Lex();
  }
  Lex();
  return ended(e);
}

LiteralExpr *SQParser::ExpectScalar()
{
  NestingChecker nc(this);
  int line = tokLine(), col = tokCol();
  LiteralExpr *r = nullptr;
  switch (_token)
  {
  case TK_INTEGER:
    r = new (_astArena) LiteralExpr(_lex._nvalue);
    break;
  case TK_FLOAT:
    r = new (_astArena) LiteralExpr(_lex._fvalue);
    break;
  case TK_STRING_LITERAL:
    r = newStringLiteral(_lex._svalue, _lex._svalueLen);
    break;
  case TK_NULL:
    r = new (_astArena) LiteralExpr();
    break;
  case TK_TRUE:
  case TK_FALSE:
    r = new (_astArena) LiteralExpr(_token == TK_TRUE);
    break;
  case '-':
    Lex();
    if (_token == TK_INTEGER)
      r = new (_astArena) LiteralExpr(SQInteger(0 - SQUnsignedInteger(_lex._nvalue)));
    else if (_token == TK_FLOAT)
      r = new (_astArena) LiteralExpr(-_lex._fvalue);
    else
      reportDiagnostic(DI_SCALAR_EXPECTED, "integer, float");
    break;
  default:
    reportDiagnostic(DI_SCALAR_EXPECTED, "integer, float, or string");
  }
  Lex();
  r->setStart(line, col);
  return ended(r);
}

Expr *SQParser::FunctionExp(bool lambda)
{
  NestingChecker nc(this);
  int line = tokLine(), col = tokCol();
  Lex();
  uint32_t attrs = ParseFunctionAttributes();
  Id *name = _token == TK_IDENTIFIER ? (Id *)Expect(TK_IDENTIFIER) : generateSurrogateFunctionName();
  Expect('(');
  FunctionDecl *f = CreateFunction(name, lambda, false);
  f->setStart(line, col);
  f->_pure = (attrs & 1) != 0;
  f->_nodiscard = (attrs & 2) != 0;
  DeclExpr *e = new (_astArena) DeclExpr(f);
  e->setStart(line, col);
  e->copyEnd(f);
  return e;
}

Id *SQParser::generateSurrogateFunctionName()
{
  const char *src = _sourcename ? _sourcename : "unknown";
  const char *base = src;
  for (const char *p = src; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  char buf[256];
  snprintf(buf, sizeof(buf), "(%s:%d)", base, int(_lex._currentline));
  return newId(buf);
}

uint32_t SQParser::ParseFunctionAttributes()
{
  if (_token != '[') return 0;
  Lex();
  uint32_t bits = 0;
  while (_token != ']')
  {
    if (_token != TK_IDENTIFIER) reportDiagnostic(DI_EXPECTED_TOKEN, "attribute name");
    uint32_t bit = 0;
    if (strcmp(_lex._svalue, "pure") == 0)
      bit = 1;
    else if (strcmp(_lex._svalue, "nodiscard") == 0)
      bit = 2;
    else
      reportDiagnostic(DI_EXPECTED_TOKEN, "valid attribute name");
    if (bits & bit) reportDiagnostic(DI_DUPLICATE_ATTRIBUTE, _lex._svalue);
    bits |= bit;
    Lex();
    if (_token == ',') Lex();
  }
  Expect(']');
  return bits;
}

uint32_t SQParser::parseTypeMask(bool eolBreaks)
{
  Lex();
  bool paren = false;
  if (_token == '(')
  {
    Lex();
    paren = true;
    eolBreaks = false;
  }
  uint32_t mask = 0;
  while (true)
  {
    const char *name = nullptr;
    if (_token == TK_IDENTIFIER)
      name = _lex._svalue;
    else if (_token == TK_NULL || _token == TK_FUNCTION || _token == TK_CLASS)
      name = _lex.Tok2Str(_token);
    else
      reportDiagnostic(DI_EXPECTED_TOKEN, "TYPE_NAME");
    SQUnsignedInteger32 m = 0;
    const SQChar *suggestion = nullptr;
    if (!sq_type_string_to_mask(name, m, suggestion))
    {
      if (suggestion)
        reportDiagnostic(DI_INVALID_TYPE_NAME_SUGGESTION, name, suggestion);
      else
        reportDiagnostic(DI_INVALID_TYPE_NAME, name);
    }
    mask |= m;
    Lex();
    if (_token != '|') break;
    if (eolBreaks && (_lex._flags & TF_PREP_EOL)) break;
    Lex();
  }
  if (paren) Expect(')');
  return mask;
}

FunctionDecl *SQParser::CreateFunction(Id *name, bool lambda, bool ctor)
{
  NestingChecker nc(this);
  FunctionDecl *f = declaring(ctor ? new (_astArena) ConstructorDecl(_astArena, name->name())
                                   : new (_astArena) FunctionDecl(_astArena, name->name()));
  f->setStart(tokLine(), tokCol());
  bool hasDefault = false;
  while (_token != ')')
  {
    if (_token == TK_VARPARAMS)
    {
      if (hasDefault) reportDiagnostic(DI_VARARG_WITH_DEFAULT_ARG);
      ParamDecl *p = atToken(declaring(new (_astArena) ParamDecl("vargv", nullptr)));
      p->_isVararg = true;
      f->_vararg = true;
      Lex();
      if (_token == ':') p->_typeMask = parseTypeMask(false);
      f->addParameter(ended(p));
      if (_token != ')') reportDiagnostic(DI_EXPECTED_TOKEN, ")");
      break;
    }
    int pl = tokLine(), pc = tokCol();
    Id *pname = (Id *)Expect(TK_IDENTIFIER);
    ParamDecl *p = declaring(new (_astArena) ParamDecl(pname->name(), nullptr));
    p->setStart(pl, pc);
    if (_token == ':') p->_typeMask = parseTypeMask(false);
    if (_token == '=')
    {
      Lex();
      p->_expr = Expression(SQE_RVALUE);
      hasDefault = true;
    }
    else if (hasDefault)
      reportDiagnostic(DI_EXPECTED_TOKEN, "=");
    f->addParameter(ended(p));
    if (_token == ',')
      Lex();
    else if (_token != ')')
      reportDiagnostic(DI_EXPECTED_TOKEN, ") or ,");
  }
  Expect(')');
  if (_token == ':') f->_resultTypeMask = parseTypeMask(false);
  SQUnsignedInteger savedFlags = _lang_features;
  _docObjectStack.push_back(&f->_docObject);
  if (!lambda)
  {
    if (_token != '{') reportDiagnostic(DI_EXPECTED_TOKEN, "{");
    checkBraceIndentationStyle();
    f->setBody(parseStatement()->asBlock());
  }
  else
  {
    Expr *e = Expression(SQE_REGULAR);
    ReturnStatement *ret = new (_astArena) ReturnStatement(e);
    ret->_isLambdaReturn = true;
    ret->copyStart(e);
    ret->copyEnd(e);
    Block *body = new (_astArena) Block(_astArena);
    body->addStatement(ret);
    body->copyStart(e);
    body->copyEnd(e);
    f->setBody(body);
  }
  _docObjectStack.pop_back();
  ended(f);
  f->_sourcename = _sourcename;
  f->_lambda = lambda;
  _lang_features = savedFlags;
  return f;
}

void SQParser::onDocString(const char *text, size_t len)
{
  DocObject *slot = _docObjectStack.back();
  if (slot->getDocString()) reportDiagnostic(DI_MULTIPLE_DOCSTRINGS);
  // Kept in the tree's arena, so the text lives exactly as long as the tree that points at it.
  slot->setDocString(copyString(text, len));
}

ClassDecl *SQParser::ClassExp(Expr *key)
{
  NestingChecker nc(this);
  Expr *base = nullptr;
  if (_token == '(')
  {
    Lex();
    base = Expression(SQE_RVALUE);
    Expect(')');
  }
  checkBraceIndentationStyle();
  Expect('{');
  ClassDecl *cls = declaring(new (_astArena) ClassDecl(_astArena, key, base));
  _docObjectStack.push_back(&cls->_docObject);
  ParseTableOrClass(cls, ';', '}');
  _docObjectStack.pop_back();
  return ended(cls);
}

void SQParser::ParseTableOrClass(TableDecl *decl, SQInteger separator, SQInteger terminator)
{
  NestingChecker nc(this);
  bool isClass = separator == ';';
  while (true)
  {
    if (_token == terminator)
    {
      Lex();
      return;
    }
    uint32_t flags = 0;
    if (isClass && _token == TK_STATIC)
    {
      Lex();
      flags |= TMF_STATIC;
    }
    Expr *key = nullptr, *value = nullptr;
    int line = tokLine(), col = tokCol();
    switch (_token)
    {
    case TK_FUNCTION:
    case TK_CONSTRUCTOR:
    {
      bool ctor = _token == TK_CONSTRUCTOR;
      Lex();
      uint32_t attrs = ParseFunctionAttributes();
      int nl = tokLine(), ncol = tokCol();
      Id *name = ctor ? newId("constructor") : (Id *)Expect(TK_IDENTIFIER);
      LiteralExpr *k = newStringLiteral(name->name(), strlen(name->name()));
      k->setStart(ctor ? line : nl, ctor ? col : ncol);
      k->setEnd(ctor ? line : name->lineEnd, ctor ? int(int64_t(col) + 11) : name->columnEnd);
      key = k;
      Expect('(');
      FunctionDecl *f = CreateFunction(name, false, ctor);
      f->setStart(line, col);
      f->_pure = (attrs & 1) != 0;
      f->_nodiscard = (attrs & 2) != 0;
      DeclExpr *e = new (_astArena) DeclExpr(f);
      e->copyStart(f);
      e->copyEnd(f);
      value = e;
      break;
    }
    case '[':
      Lex();
      key = Expression(SQE_RVALUE);
      Expect(']');
      Expect('=');
      value = Expression(SQE_RVALUE);
      flags |= TMF_DYNAMIC_KEY;
      break;
    case TK_DOCSTRING:
      onDocString(_lex._svalue, _lex._svalueLen);
      Lex();
      continue;
    case TK_STRING_LITERAL:
      if (!isClass)
      {
        key = (Expr *)Expect(TK_STRING_LITERAL);
        key->setStart(line, col);
        Expect(':');
        value = Expression(SQE_RVALUE);
        flags |= TMF_JSON_STYLE;
        break;
      }
      [[fallthrough]];
    default:
    {
      Id *name = (Id *)Expect(TK_IDENTIFIER);
      name->setStart(line, col);
      LiteralExpr *k = newStringLiteral(name->name(), strlen(name->name()));
      k->copyStart(name);
      k->copyEnd(name);
      key = k;
      if (!isClass &&
          (_token == ',' || _token == TK_IDENTIFIER || _token == terminator || _token == '[' || _token == TK_FUNCTION))
        value = name;
      else
      {
        Expect('=');
        value = Expression(SQE_RVALUE);
      }
      break;
    }
    }
    decl->addMember(key, value, flags);
    if (_token == separator) Lex();
  }
}

} // namespace SQCompilation
