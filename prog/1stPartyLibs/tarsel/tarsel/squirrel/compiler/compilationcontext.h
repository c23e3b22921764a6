// The compilation context of one compiler stage: the diagnostics catalogue, rendering, hooks, suppression, comments.
#pragma once

#include "arena.h"

#include <memory/kor_memBase.h>
#include <squirrel.h>

#include <stdarg.h>
#include <stdio.h>
#include <string>

namespace SQCompilation
{

enum DiagnosticSeverity
{
  DS_HINT = 0,
  DS_WARNING = 1,
  DS_ERROR = 2,
};

#include "diagnostics.inc"

enum DiagnosticsId
{
#define DEF_DIAGNOSTIC(name, sev, stage, num, tid, fmt) DI_##name,
  DIAGNOSTICS
#undef DEF_DIAGNOSTIC
      DI_NUM_OF_DIAGNOSTICS
};
static_assert(DI_NUM_OF_DIAGNOSTICS == 161, "the catalogue has 161 entries");

struct DiagnosticDescriptor
{
  const char *format;
  int32_t severity;
  int32_t stage;
  int32_t id;
  const char *textId;
  bool disabled;
};

// The process-wide catalogue; its disabled flags are changed only from the compiling thread.
extern DiagnosticDescriptor diagnosticDescriptors[DI_NUM_OF_DIAGNOSTICS];

// What the diagnostic hook receives.
typedef SQDiagnosticRecord SQCompilerMessage;

// Ends a compiler stage after an error diagnostic has been delivered.
struct CompilerError
{
};

// Memory of the engine's global allocator for standard containers.
template <typename T> struct KorMemAllocator
{
  typedef T value_type;
  KorMemAllocator() = default;
  template <typename U> KorMemAllocator(const KorMemAllocator<U> &) {}
  T *allocate(size_t n) { return (T *)memalloc(n * sizeof(T)); }
  void deallocate(T *p, size_t) { memfree_anywhere(p); }
  template <typename U> bool operator==(const KorMemAllocator<U> &) const { return true; }
  template <typename U> bool operator!=(const KorMemAllocator<U> &) const { return false; }
};
typedef std::basic_string<char, std::char_traits<char>, KorMemAllocator<char>> DiagString;

enum CommentKind
{
  CK_LINE = 1,     // from // to the end of the line
  CK_BLOCK = 2,    // a block comment that opens and closes on one line
  CK_ML_BLOCK = 3, // one line's piece of a block comment that spans lines
};

struct CommentData
{
  CommentKind kind;
  uint64_t size;
  char *text; // NUL-terminated, owned by the store
  int64_t commentPiece;
  int64_t startColumn;
  int64_t endColumn;
};

// The comments of one source line.
struct LineCommentsList
{
  CommentData *data = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;

  uint32_t size() const { return count; }
  const CommentData &operator[](uint32_t i) const { return data[i]; }
  const CommentData *begin() const { return data; }
  const CommentData *end() const { return data + count; }
};

// The comments of a source, one list per line, filled by the lexer.
class Comments
{
public:
  explicit Comments(SQAllocContext ctx) : _commentsList(ctx), _allocCtx(ctx) {}
  ~Comments();
  Comments(const Comments &) = delete;
  Comments &operator=(const Comments &) = delete;

  // The comments of the 1-based line; an empty list outside the recorded lines.
  const LineCommentsList &lineComment(int line) const
  {
    if (line < 1 || uint32_t(line) > _commentsList.size()) return _emptyComments;
    return _commentsList[uint32_t(line - 1)];
  }
  // Opens the list of the next line.
  void newLine() { _commentsList.push_back(LineCommentsList()); }
  // Appends a copy of len bytes of text to the last opened line.
  void addComment(CommentKind kind, const char *text, size_t len, int64_t piece, int64_t startCol, int64_t endCol);
  uint32_t lineCount() const { return _commentsList.size(); }

  sqvector<LineCommentsList> _commentsList;

private:
  SQAllocContext _allocCtx;
  LineCommentsList _emptyComments;
};

class SQCompilationContext
{
public:
  SQCompilationContext(SQVM *vm, Arena *arena, const char *sourceName, const char *code, size_t codeSize,
                       const Comments *comments, bool raiseError);
  ~SQCompilationContext() = default;
  // Shares the VM, arena, source and comments; the copy owns its own line map.
  SQCompilationContext(const SQCompilationContext &other);
  SQCompilationContext &operator=(const SQCompilationContext &) = delete;

  // Fills the map of line starts and shown lengths (at most once unless the code is empty).
  void buildLineMap();
  // The first byte of the 1-based line, or null outside the code's lines.
  const char *findLine(int lineNo);
  // True for null, for a position at or past the end, and for a line of blanks only.
  bool isBlankLine(const char *l) const;

  // Delivers one diagnostic at a 1-based line, a 0-based column and a width in columns; never returns for errors.
  void reportDiagnostic(enum DiagnosticsId diagId, int32_t line, int32_t pos, int32_t width, ...);
  void vreportDiagnostic(enum DiagnosticsId diagId, int32_t line, int32_t pos, int32_t width, va_list vargs);

  // The most bytes of a rendered message with its NUL (a start of at most 96 and a text of at most 2047).
  static const size_t MESSAGE_CAPACITY = 96 + 2047 + 1;

  // Appends the rendered message of a diagnostic (severity, number and name, text) to *msg.
  static void renderDiagnosticHeader(enum DiagnosticsId diagId, DiagString *msg, ...);
  static void vrenderDiagnosticHeader(enum DiagnosticsId diagId, DiagString &msg, va_list vargs);

  // Whether a hint or warning at this position is switched off or suppressed by a comment; errors never are.
  bool isDisabled(enum DiagnosticsId diagId, int line, int pos);
  // Whether a comment of the line asks to skip the require checks.
  bool isRequireDisabled(int line, int col);

  // Switch a hint or warning by text id or by number; false when nothing carries it.
  static bool enableWarning(const char *diagName, bool state);
  static bool enableWarning(int32_t id, bool state);
  // Switches the eleven syntax warnings (warnings of stages 0, 1 and 3).
  static void switchSyntaxWarningsState(bool state);
  // Writes every hint and warning with its number, text id and format.
  static void printAllWarnings(FILE *ostream);

  const char *sourceName() const { return _sourceName; }
  SQVM *getVm() const { return _vm; }
  Arena *arena() const { return _arena; }
  const Comments *comments() const { return _comments; }

private:
  // Fills _excerpt with the lines around a report and its marker; false (and empty) when none of them exists.
  bool buildExcerpt(int32_t line, int32_t pos, int32_t width);
  // Whether a comment of the line names the diagnostic (the line has comments).
  static bool lineSuppresses(const DiagnosticDescriptor &desc, const LineCommentsList &own);
  // Searches every line for a file-wide suppression of the diagnostic and keeps the answer for comments of size.
  void searchFileWide(enum DiagnosticsId diagId, uint64_t size);

  const char *_sourceName;
  SQVM *_vm;
  const char *_code;
  size_t _codeSize;
  Arena *_arena;
  bool _raiseError;
  sqvector<int32_t> _linemap;
  // Each line's length up to its newline, carriage return or NUL, beside _linemap.
  sqvector<int32_t> _lineLengths;
  const Comments *_comments;
  // Per diagnostic, whether a file-wide comment suppresses it (-1: not looked up), valid while the comments keep
  // the size they were searched at (the lexer may still be adding): one scan per diagnostic kind, not per report.
  int8_t _fileWideSuppressed[DI_NUM_OF_DIAGNOSTICS];
  uint64_t _fileWideSearched[DI_NUM_OF_DIAGNOSTICS];
  // The last report's message, NUL-terminated.
  char _messageText[MESSAGE_CAPACITY];
  DiagString _excerpt;
};

} // namespace SQCompilation
