// Diagnostics delivery: the catalogue, message and excerpt rendering, hooks, last error, suppression, switches.
#include "compilationcontext.h"

#include <sqstate.h>
#include <sqvm.h>

#include <charconv>
#include <string.h>
#include <string_view>

namespace SQCompilation
{

DiagnosticDescriptor diagnosticDescriptors[DI_NUM_OF_DIAGNOSTICS] = {
#define DEF_DIAGNOSTIC(name, sev, stage, num, tid, fmt) {fmt, sev, stage, num, tid, false},
    DIAGNOSTICS
#undef DEF_DIAGNOSTIC
};

static constexpr std::string_view severityNames[] = {"HINT", "WARNING", "ERROR"};
static const char severityLetters[] = "hwe";
// The most blanks, and the most dashes, of an excerpt's marker line.
static const int32_t MAX_MARKER_COLUMNS = 4096;

Comments::~Comments()
{
  for (LineCommentsList &list : _commentsList)
  {
    for (uint32_t i = 0; i < list.count; i++) sq_vm_free(_allocCtx, list.data[i].text, list.data[i].size + 1);
    sq_vm_free(_allocCtx, list.data, size_t(list.capacity) * sizeof(CommentData));
  }
}

void Comments::addComment(CommentKind kind, const char *text, size_t len, int64_t piece, int64_t startCol,
                          int64_t endCol)
{
  if (_commentsList.empty()) newLine();
  LineCommentsList &list = _commentsList.top();
  if (list.count == list.capacity)
  {
    uint32_t cap = list.capacity ? list.capacity * 2 : 4;
    list.data = (CommentData *)sq_vm_realloc(_allocCtx, list.data, size_t(list.capacity) * sizeof(CommentData),
                                             size_t(cap) * sizeof(CommentData));
    list.capacity = cap;
  }
  char *copy = (char *)sq_vm_malloc(_allocCtx, len + 1);
  memcpy(copy, text, len);
  copy[len] = 0;
  list.data[list.count++] = CommentData{kind, len, copy, piece, startCol, endCol};
}

SQCompilationContext::SQCompilationContext(SQVM *vm, Arena *arena, const char *sourceName, const char *code,
                                           size_t codeSize, const Comments *comments, bool raiseError)
    : _sourceName(sourceName), _vm(vm), _code(code), _codeSize(codeSize), _arena(arena), _raiseError(raiseError),
      _linemap(_ss(vm)->_allocctx), _lineLengths(_ss(vm)->_allocctx), _comments(comments)
{
  memset(_fileWideSuppressed, -1, sizeof(_fileWideSuppressed));
}

SQCompilationContext::SQCompilationContext(const SQCompilationContext &other)
    : _sourceName(other._sourceName), _vm(other._vm), _code(other._code), _codeSize(other._codeSize),
      _arena(other._arena), _raiseError(other._raiseError), _linemap(_ss(other._vm)->_allocctx),
      _lineLengths(_ss(other._vm)->_allocctx), _comments(other._comments)
{
  memset(_fileWideSuppressed, -1, sizeof(_fileWideSuppressed));
  _linemap.reserve(other._linemap.size());
  for (int32_t offset : other._linemap) _linemap.push_back(offset);
  _lineLengths.reserve(other._lineLengths.size());
  for (int32_t length : other._lineLengths) _lineLengths.push_back(length);
}

void SQCompilationContext::buildLineMap()
{
  if (!_code || !_linemap.empty()) return;
  if (_codeSize == 0) return;
  // One pass by memchr: a line ends at its newline (a final newline starts no line); its shown length stops at a
  // carriage return or NUL as well.
  const char *codeEnd = _code + _codeSize;
  for (const char *p = _code;;)
  {
    const char *nl = (const char *)memchr(p, '\n', size_t(codeEnd - p));
    const char *end = nl ? nl : codeEnd;
    if (const char *cr = (const char *)memchr(p, '\r', size_t(end - p))) end = cr;
    if (const char *nul = (const char *)memchr(p, 0, size_t(end - p))) end = nul;
    _linemap.push_back(int32_t(p - _code));
    _lineLengths.push_back(int32_t(end - p));
    if (!nl || nl + 1 >= codeEnd) break;
    p = nl + 1;
  }
}

const char *SQCompilationContext::findLine(int lineNo)
{
  if (!_code) return nullptr;
  buildLineMap();
  if (lineNo < 1 || uint32_t(lineNo) > _linemap.size()) return nullptr;
  return _code + _linemap[uint32_t(lineNo - 1)];
}

bool SQCompilationContext::isBlankLine(const char *l) const
{
  if (!l || l >= _code + _codeSize) return true;
  for (const char *end = _code + _codeSize; l < end; l++)
  {
    char c = *l;
    if (c == '\n' || c == 0) return true;
    if (c != ' ' && c != '\t' && c != '\v' && c != '\f' && c != '\r') return false;
  }
  return true;
}

// Each descriptor's rendered start, "SEVERITY: " and for a numbered one "x123 (text-id) ", and whether its format
// holds only %s and %d (at most MAX_CONVERSIONS), then split at them: made once, from the catalogue's fixed parts.
struct RenderedStarts
{
  static const int MAX_CONVERSIONS = 8;
  // A literal run of the format, then the conversion that follows it ('s', 'd', or 0 after the last run).
  struct Piece
  {
    uint16_t offset, length;
    char conversion;
  };
  struct Start
  {
    char text[96];
    uint8_t length;
    bool simpleFormat;
    uint8_t pieceCount;
    Piece pieces[MAX_CONVERSIONS + 1];
  };
  Start starts[DI_NUM_OF_DIAGNOSTICS];

  RenderedStarts()
  {
    for (int i = 0; i < DI_NUM_OF_DIAGNOSTICS; i++)
    {
      const DiagnosticDescriptor &desc = diagnosticDescriptors[i];
      Start &start = starts[i];
      char *p = start.text, *end = start.text + sizeof(start.text);
      auto put = [&](std::string_view part)
      {
        const size_t n = part.size() < size_t(end - p) ? part.size() : size_t(end - p);
        memcpy(p, part.data(), n);
        p += n;
      };
      put(severityNames[desc.severity]);
      put(": ");
      if (desc.id > 0)
      {
        char number[16];
        number[0] = severityLetters[desc.severity];
        put(std::string_view(number, size_t(std::to_chars(number + 1, number + sizeof(number), desc.id).ptr - number)));
        put(" (");
        put(desc.textId);
        put(") ");
      }
      start.length = uint8_t(p - start.text);
      start.simpleFormat = strlen(desc.format) <= UINT16_MAX;
      start.pieceCount = 0;
      const char *f = desc.format;
      for (const char *next = strchr(f, '%'); start.simpleFormat; next = strchr(f, '%'))
      {
        if (next && ((next[1] != 's' && next[1] != 'd') || start.pieceCount == MAX_CONVERSIONS))
        {
          start.simpleFormat = false;
          break;
        }
        const size_t length = next ? size_t(next - f) : strlen(f);
        start.pieces[start.pieceCount++] = {uint16_t(f - desc.format), uint16_t(length), next ? next[1] : '\0'};
        if (!next) break;
        f = next + 2;
      }
    }
  }
};

static const RenderedStarts &renderedStarts()
{
  static const RenderedStarts starts;
  return starts;
}

// The most bytes of a message's formatted text (what vsnprintf writes into 2048 bytes).
static const size_t MAX_FORMATTED = 2047;
static_assert(sizeof(RenderedStarts::Start::text) + MAX_FORMATTED + 1 <= SQCompilationContext::MESSAGE_CAPACITY);

// Writes the format's text as vsnprintf into 2048 bytes renders it to out (room for MAX_FORMATTED + 1 bytes) and
// returns its length: a simple format (all of the catalogue's) by its pieces, any other through vsnprintf.
static size_t renderFormatted(char *out, const char *format, const RenderedStarts::Start &start, va_list vargs)
{
  if (!start.simpleFormat)
  {
    out[0] = 0;
    vsnprintf(out, MAX_FORMATTED + 1, format, vargs);
    return strlen(out);
  }
  size_t n = 0;
  for (int i = 0; i < start.pieceCount; i++)
  {
    const RenderedStarts::Piece &piece = start.pieces[i];
    const size_t length = piece.length < MAX_FORMATTED - n ? piece.length : MAX_FORMATTED - n;
    memcpy(out + n, format + piece.offset, length);
    n += length;
    if (piece.conversion == 's')
    {
      const char *text = va_arg(vargs, const char *);
      if (!text) text = "(null)";
      // A short name goes byte by byte; a longer one's rest is measured and copied at once.
      const char *shortEnd = text + 16;
      while (*text && text < shortEnd && n < MAX_FORMATTED) out[n++] = *text++;
      if (*text && n < MAX_FORMATTED)
      {
        size_t length = strlen(text);
        if (length > MAX_FORMATTED - n) length = MAX_FORMATTED - n;
        memcpy(out + n, text, length);
        n += length;
      }
    }
    else if (piece.conversion == 'd')
    {
      char number[16];
      size_t length = size_t(std::to_chars(number, number + sizeof(number), va_arg(vargs, int)).ptr - number);
      if (length > MAX_FORMATTED - n) length = MAX_FORMATTED - n;
      memcpy(out + n, number, length);
      n += length;
    }
  }
  return n;
}

// Writes the whole message (start and formatted text, NUL-terminated) to out, of MESSAGE_CAPACITY bytes whose
// last ones may be overwritten past the NUL; returns its length.
static size_t renderMessage(enum DiagnosticsId diagId, char *out, va_list vargs)
{
  const RenderedStarts::Start &start = renderedStarts().starts[diagId];
  memcpy(out, start.text, sizeof(start.text));
  const size_t n =
      start.length + renderFormatted(out + start.length, diagnosticDescriptors[diagId].format, start, vargs);
  out[n] = 0;
  return n;
}

void SQCompilationContext::vrenderDiagnosticHeader(enum DiagnosticsId diagId, DiagString &msg, va_list vargs)
{
  char text[MESSAGE_CAPACITY];
  msg.append(text, renderMessage(diagId, text, vargs));
}

void SQCompilationContext::renderDiagnosticHeader(enum DiagnosticsId diagId, DiagString *msg, ...)
{
  va_list vargs;
  va_start(vargs, msg);
  vrenderDiagnosticHeader(diagId, *msg, vargs);
  va_end(vargs);
}

void SQCompilationContext::reportDiagnostic(enum DiagnosticsId diagId, int32_t line, int32_t pos, int32_t width, ...)
{
  va_list vargs;
  va_start(vargs, width);
  vreportDiagnostic(diagId, line, pos, width, vargs);
  va_end(vargs);
}

bool SQCompilationContext::buildExcerpt(int32_t line, int32_t pos, int32_t width)
{
  DiagString &excerpt = _excerpt;
  excerpt.clear();
  if (_code) buildLineMap();
  // The 1-based line's text and length, or null outside the map.
  const int64_t lines = int64_t(_linemap.size());
  auto text = [&](int64_t l, size_t &len) -> const char *
  {
    if (l < 1 || l > lines) return nullptr;
    len = size_t(_lineLengths[uint32_t(l - 1)]);
    return _code + _linemap[uint32_t(l - 1)];
  };
  bool anyLine = false;
  size_t len = 0;
  if (const char *prev = text(int64_t(line) - 1, len))
  {
    anyLine = true;
    if (!isBlankLine(prev))
    {
      excerpt += '\n';
      excerpt.append(prev, len);
    }
  }
  if (const char *cur = text(line, len))
  {
    anyLine = true;
    excerpt += '\n';
    excerpt.append(cur, len);
    excerpt += '\n';
    // A position directive can put columns anywhere: the marker is kept to a sane length.
    if (pos > 0) excerpt.append(size_t(pos < MAX_MARKER_COLUMNS ? pos : MAX_MARKER_COLUMNS), ' ');
    excerpt += '^';
    if (width > 1) excerpt.append(size_t(width - 1 < MAX_MARKER_COLUMNS ? width - 1 : MAX_MARKER_COLUMNS), '-');
  }
  if (const char *next = text(int64_t(line) + 1, len))
  {
    anyLine = true;
    if (!isBlankLine(next))
    {
      excerpt += '\n';
      excerpt.append(next, len);
    }
  }
  if (anyLine) excerpt.append("\n\n", 2);
  return anyLine;
}

void SQCompilationContext::vreportDiagnostic(enum DiagnosticsId diagId, int32_t line, int32_t pos, int32_t width,
                                             va_list vargs)
{
  if (diagId >= DI_NUM_OF_DIAGNOSTICS)
  {
    SQ_ASSERT_TEXT("diagId < DI_NUM_OF_DIAGNOSTICS");
    return;
  }
  if (isDisabled(diagId, line, pos)) return;
  const DiagnosticDescriptor &desc = diagnosticDescriptors[diagId];

  // The message is written into the context's own buffer, reused from one report to the next.
  const size_t messageLength = renderMessage(diagId, _messageText, vargs);

  SQSharedState *ss = _ss(_vm);
  bool isError = desc.severity == DS_ERROR;
  if (ss->_compilerdiaghandler)
  {
    SQCompilerMessage record{desc.id, desc.textId, line, pos, width, _messageText, _sourceName, isError};
    ss->_compilerdiaghandler(_vm, &record);
  }
  // The excerpt reaches only the error handler: it is built only for a call of it that asks for it.
  if (_raiseError && ss->_compilererrorhandler)
  {
    const bool excerpt = ss->_compilererrorexcerpts && buildExcerpt(line, pos, width);
    ss->_compilererrorhandler(_vm, SQMessageSeverity(desc.severity), _messageText, _sourceName, line, pos,
                              excerpt ? _excerpt.c_str() : nullptr);
  }
  if (isError)
  {
    _vm->_lasterror = SQObjectPtr(SQString::Create(ss, _messageText, SQInteger(messageLength)));
    throw CompilerError();
  }
}

// The two spellings a suppression comment may use: prefix with the letter and number, and prefix with the text id.
struct SuppressionNames
{
  SuppressionNames(const char *prefix, const DiagnosticDescriptor &desc)
  {
    snprintf(byNumber, sizeof(byNumber), "%s%c%d", prefix, severityLetters[desc.severity], desc.id);
    snprintf(byName, sizeof(byName), "%s%s", prefix, desc.textId);
  }
  // Whether any comment of the list holds one of them.
  bool foundIn(const LineCommentsList &list) const
  {
    for (const CommentData &c : list)
      if (strstr(c.text, byNumber) || strstr(c.text, byName)) return true;
    return false;
  }
  char byNumber[64], byName[256];
};

bool SQCompilationContext::lineSuppresses(const DiagnosticDescriptor &desc, const LineCommentsList &own)
{
  return SuppressionNames("-", desc).foundIn(own);
}

void SQCompilationContext::searchFileWide(enum DiagnosticsId diagId, uint64_t size)
{
  SuppressionNames fileWide("-file:", diagnosticDescriptors[diagId]);
  bool found = false;
  for (const LineCommentsList &list : _comments->_commentsList)
    if (list.count && fileWide.foundIn(list))
    {
      found = true;
      break;
    }
  _fileWideSuppressed[diagId] = found ? 1 : 0;
  _fileWideSearched[diagId] = size;
}

bool SQCompilationContext::isDisabled(enum DiagnosticsId diagId, int line, int)
{
  const DiagnosticDescriptor &desc = diagnosticDescriptors[diagId];
  if (desc.severity == DS_ERROR) return false;
  if (desc.disabled) return true;
  if (!_comments) return false;
  const LineCommentsList &own = _comments->lineComment(line);
  if (own.count && lineSuppresses(desc, own)) return true;
  // The file-wide names are looked for in every line once per diagnostic kind, again only after the comments grew.
  const uint32_t lines = _comments->lineCount();
  const uint64_t size = (uint64_t(lines) << 32) | (lines ? _comments->_commentsList[lines - 1].count : 0);
  if (_fileWideSuppressed[diagId] < 0 || _fileWideSearched[diagId] != size) searchFileWide(diagId, size);
  return _fileWideSuppressed[diagId] == 1;
}

bool SQCompilationContext::isRequireDisabled(int line, int)
{
  if (!_comments) return false;
  for (const CommentData &c : _comments->lineComment(line))
    if (strstr(c.text, "-skip-require")) return true;
  return false;
}

bool SQCompilationContext::enableWarning(const char *diagName, bool state)
{
  for (DiagnosticDescriptor &desc : diagnosticDescriptors)
  {
    if (strcmp(desc.textId, diagName) != 0) continue;
    if (desc.severity != DS_ERROR) desc.disabled = !state;
    return true;
  }
  return false;
}

bool SQCompilationContext::enableWarning(int32_t id, bool state)
{
  for (DiagnosticDescriptor &desc : diagnosticDescriptors)
  {
    if (desc.id != id) continue;
    if (desc.severity != DS_ERROR) desc.disabled = !state;
    return true;
  }
  return false;
}

void SQCompilationContext::switchSyntaxWarningsState(bool state)
{
  for (DiagnosticDescriptor &desc : diagnosticDescriptors)
    if (desc.severity == DS_WARNING && desc.stage != 2) desc.disabled = !state;
}

void SQCompilationContext::printAllWarnings(FILE *ostream)
{
  for (const DiagnosticDescriptor &desc : diagnosticDescriptors)
  {
    if (desc.severity == DS_ERROR) continue;
    fprintf(ostream, "w%d (%s)\n", desc.id, desc.textId);
    for (const char *p = desc.format; *p; p++)
    {
      if (*p != '%')
      {
        fputc(*p, ostream);
        continue;
      }
      // A conversion: flags, width, precision and length, then its letter.
      p++;
      while (*p && strchr("-+ #0123456789.lhzjt", *p)) p++;
      fputs("***", ostream);
      if (!*p) break;
    }
    fputs("\n\n", ostream);
  }
}

} // namespace SQCompilation

bool sq_setdiagnosticstatebyid(SQInteger diagId, bool state)
{
  return SQCompilation::SQCompilationContext::enableWarning(int32_t(diagId), state);
}
