// Diagnostics: rendered messages and excerpts, hooks and the last error, suppression comments, switches.
#include "compilerTestSupport.h"

#include <gtest/gtest.h>

using namespace SQCompilation;

namespace
{

// Checks what a compile diagnostic looks like where it is delivered: its message, its source
// excerpt, the hook call, the last error, and the ways to silence it. Apart from the warning
// listing, the tests build a CompilerVm, an Arena on its allocation context and an
// SQCompilationContext over a source text, then call reportDiagnostic directly, so no parser is
// involved. The results are read back from the VM's seen and hooks lists. The disabled flags in
// diagnosticDescriptors belong to the whole process, so a test that switches them holds a
// CatalogueGuard.
struct Report
{
  const char *code;
  // Lines count from 1 and columns from 0. Width is the marker's length: 3 gives ^--, while 0
  // still gives a single ^.
  int line, column, width;
  const char *excerpt;
};

// Reports w192 with the argument "then" over the code and returns what the handler received.
SeenDiagnostic reportWarning(const std::string &code, int line, int column, int width,
                             const Comments *comments = nullptr, bool excerpts = true)
{
  // Declared first so that it is destroyed last: the arena and the context both hold on to this
  // VM's state.
  CompilerVm vm;
  if (!excerpts) sq_setcompilererrorexcerpts(vm.v, SQFalse);
  Arena arena(vm.ss->_allocctx, "test");
  SQCompilationContext ctx(vm.v, &arena, "src.nut", code.data(), code.size(), comments, true);
  ctx.reportDiagnostic(DI_STATEMENT_ON_SAME_LINE, line, column, width, "then");
  EXPECT_EQ(vm.seen.size(), 1u);
  // EXPECT_EQ does not leave the function, so an empty list gets this far; the blank result keeps
  // seen[0] from being read out of an empty vector.
  return vm.seen.empty() ? SeenDiagnostic{} : vm.seen[0];
}

} // namespace

TEST(Diagnostics, ExcerptShowsNeighbourLinesAndMarker)
{
  // An excerpt is a line feed, the shown lines with a line feed each, and one more at the end. The
  // second row asks for column 4 and width 3 on "def": four blanks and ^--, so the marker may run
  // past the end of its line.
  const Report cases[] = {
      {"abc\ndef\nghi", 1, 0, 1, "\nabc\n^\ndef\n\n"},
      {"abc\ndef\nghi", 2, 4, 3, "\nabc\ndef\n    ^--\nghi\n\n"},
      {"abc\ndef\nghi", 2, 1, 0, "\nabc\ndef\n ^\nghi\n\n"},
      {"   \nabc\n\t\nx", 2, 0, 2, "\nabc\n^-\n\n"}, // blank neighbours are left out
      {"abc\ndef\n", 3, 0, 1, "\ndef\n\n"},          // the line after the last: only the line before
      {"abc\n\t \n", 3, 0, 1, "\n\n"},               // ... and when that one is blank, two line feeds
      {"a\r\nb", 1, -2, 1, "\na\n^\nb\n\n"},         // a carriage return ends a line; no blanks before column 0
      {"x\na\rb\nc", 3, 0, 1, "\na\nc\n^\n\n"},      // ... only as shown: the next line starts after the newline
  };
  for (const Report &c : cases)
  {
    SCOPED_TRACE(c.code);
    SeenDiagnostic d = reportWarning(c.code, c.line, c.column, c.width);
    EXPECT_TRUE(d.hasExcerpt);
    EXPECT_EQ(d.excerpt, c.excerpt);
    // The position shapes only the excerpt; the message is the same for all rows.
    EXPECT_EQ(d.message,
              "WARNING: w192 (statement-on-same-line) Next statement on the same line after 'then' statement.");
    EXPECT_EQ(d.severity, 1);
  }
  // Far beyond the end no line shows: no excerpt at all.
  SeenDiagnostic far = reportWarning("abc\n", 40, 0, 1);
  EXPECT_FALSE(far.hasExcerpt);
  // A neighbour computed as line + 1 or line - 1 would overflow at these two extremes; both must
  // simply end without an excerpt.
  EXPECT_FALSE(reportWarning("abc\n", INT32_MAX, 0, 1).hasExcerpt);
  EXPECT_FALSE(reportWarning("abc\n", INT32_MIN, 0, 1).hasExcerpt);
  // Columns put anywhere by a position directive give a marker of bounded length.
  SeenDiagnostic wide = reportWarning("abc\n", 1, INT32_MAX, INT32_MAX);
  // Blanks and dashes are each capped at 4096, so with the ^ the marker line has 8193 characters
  // instead of about four billion.
  EXPECT_EQ(wide.excerpt, "\nabc\n" + std::string(4096, ' ') + "^" + std::string(4096, '-') + "\n\n");
}

TEST(Diagnostics, HandlerWithoutExcerptsGetsTheSameMessageAndNull)
{
  SeenDiagnostic d = reportWarning("abc\ndef\nghi", 2, 1, 2, nullptr, false);
  EXPECT_FALSE(d.hasExcerpt);
  EXPECT_EQ(d.message,
            "WARNING: w192 (statement-on-same-line) Next statement on the same line after 'then' statement.");
  EXPECT_EQ(d.line, 2);
  EXPECT_EQ(d.column, 1);
}

TEST(Diagnostics, ErrorGoesToHookAndLastErrorEvenWithoutRaise)
{
  CompilerVm vm;
  Arena arena(vm.ss->_allocctx, "test");
  const char code[] = "x = = 1\n";
  // The last argument turns raising off: the error handler stays silent, while the hook, the last
  // error and the exception still work. The size leaves out the terminating zero.
  SQCompilationContext ctx(vm.v, &arena, "m.nut", code, sizeof(code) - 1, nullptr, false);
  EXPECT_THROW(ctx.reportDiagnostic(DI_EXPECTED_TOKEN, 1, 4, 1, "expression"), CompilerError);
  EXPECT_TRUE(vm.seen.empty());
  ASSERT_EQ(vm.hooks.size(), 1u);
  // This error carries no number, so its id is -1, its text id is empty, and the message goes
  // straight from "ERROR: " to the text.
  EXPECT_EQ(vm.hooks[0].id, -1);
  EXPECT_EQ(vm.hooks[0].textId, "");
  EXPECT_TRUE(vm.hooks[0].isError);
  EXPECT_EQ(vm.hooks[0].column, 4);
  EXPECT_EQ(vm.hooks[0].message, "ERROR: expected 'expression'");
  EXPECT_EQ(vm.lastError(), "ERROR: expected 'expression'");
  // A warning leaves the last error alone and returns.
  ctx.reportDiagnostic(DI_PAREN_IS_FUNCTION_CALL, 1, 0, 1);
  // The exception leaves the context usable: the same ctx reports again and the hook count goes
  // from 1 to 2.
  EXPECT_EQ(vm.hooks.size(), 2u);
  EXPECT_FALSE(vm.hooks[1].isError);
  EXPECT_EQ(vm.hooks[1].id, 190);
  EXPECT_EQ(vm.lastError(), "ERROR: expected 'expression'");
}

TEST(Diagnostics, EveryCatalogueEntryRendersWithExcerpt)
{
  CatalogueGuard guard;
  const char code[] = "local a = 1\nlocal b = a + 2\nreturn b\n";
  // In the order of the severity values, because desc.severity is the index here and in "hwe"
  // below.
  const char *const severities[] = {"HINT", "WARNING", "ERROR"};
  for (int id = 0; id < DI_NUM_OF_DIAGNOSTICS; id++)
  {
    const DiagnosticDescriptor &desc = diagnosticDescriptors[id];
    SCOPED_TRACE(desc.format);
    // A new VM for each entry, so that seen holds exactly the one diagnostic of this round.
    CompilerVm vm;
    Arena arena(vm.ss->_allocctx, "test");
    SQCompilationContext ctx(vm.v, &arena, "m.nut", code, sizeof(code) - 1, nullptr, true);
    std::string sig;
    // Collects the letter after each percent sign, so a format with two %s gives "ss". A flag, a
    // width or a doubled percent sign would land in sig as well and end in the FAIL branch.
    for (const char *p = desc.format; *p; p++)
      if (*p == '%' && p[1]) sig += *++p;
    DiagnosticsId d = DiagnosticsId(id);
    // The text printf gives the same format and arguments.
    char text[512] = "";
    try
    {
      // A variadic call cannot be put together at run time, so each signature has its own branch
      // with arguments of matching types. The expected text is rendered before reportDiagnostic,
      // since that call throws for errors and nothing after it in the branch would run.
      if (sig.empty())
      {
        snprintf(text, sizeof(text), "%s", desc.format);
        ctx.reportDiagnostic(d, 2, 6, 3);
      }
      else if (sig == "s")
      {
        snprintf(text, sizeof(text), desc.format, "A");
        ctx.reportDiagnostic(d, 2, 6, 3, "A");
      }
      else if (sig == "ss")
      {
        snprintf(text, sizeof(text), desc.format, "A", "B");
        ctx.reportDiagnostic(d, 2, 6, 3, "A", "B");
      }
      else if (sig == "sss")
      {
        snprintf(text, sizeof(text), desc.format, "A", "B", "C");
        ctx.reportDiagnostic(d, 2, 6, 3, "A", "B", "C");
      }
      else if (sig == "sddd")
      {
        snprintf(text, sizeof(text), desc.format, "A", -1, 2, 2147483647);
        ctx.reportDiagnostic(d, 2, 6, 3, "A", -1, 2, 2147483647);
      }
      else
        FAIL() << "unexpected conversions " << sig;
      // Reached only when reportDiagnostic returned, which an error must not do; the catch block
      // checks the opposite.
      EXPECT_NE(desc.severity, DS_ERROR);
    }
    catch (CompilerError &)
    {
      EXPECT_EQ(desc.severity, DS_ERROR);
    }
    // Holds for errors too: the handler has to be called before the exception leaves
    // reportDiagnostic.
    ASSERT_EQ(vm.seen.size(), 1u);
    std::string head = std::string(severities[desc.severity]) + ": ";
    // Numbered entries get a letter, the number and the text id, as in "WARNING: w228
    // (declared-never-used) "; entries without a positive id keep the bare "ERROR: " form.
    if (desc.id > 0) head += std::string(1, "hwe"[desc.severity]) + std::to_string(desc.id) + " (" + desc.textId + ") ";
    EXPECT_EQ(vm.seen[0].message, head + text);
    // The arguments contain no percent sign, so one in the message would be a conversion left
    // unreplaced.
    EXPECT_EQ(vm.seen[0].message.find('%'), std::string::npos);
    EXPECT_EQ(vm.seen[0].excerpt, "\nlocal a = 1\nlocal b = a + 2\n      ^--\nreturn b\n\n");
  }
}

TEST(Diagnostics, MessagePiecesAreCutAt2047Bytes)
{
  CompilerVm vm;
  Arena arena(vm.ss->_allocctx, "test");
  SQCompilationContext ctx(vm.v, &arena, "m.nut", "x", 1, nullptr, true);
  std::string longName(5000, 'n');
  ctx.reportDiagnostic(DI_DECLARED_NEVER_USED, 1, 0, 1, "Variable", longName.c_str());
  ASSERT_EQ(vm.seen.size(), 1u);
  // The limit counts only the text after the head; severity, number and text id come on top of the
  // 2047 bytes.
  EXPECT_EQ(vm.seen[0].message.size(), strlen("WARNING: w228 (declared-never-used) ") + 2047);
  // The cut falls in a name, just after one, or in the literal run that follows: the text is vsnprintf's.
  for (size_t length : {5000, 2047, 2036, 2030, 2020, 15, 16, 17})
  {
    std::string name(length, 'n');
    // One byte more than the limit for the terminating zero, so snprintf cuts at the same 2047
    // bytes.
    char text[2048];
    snprintf(text, sizeof(text), diagnosticDescriptors[DI_DECLARED_NEVER_USED].format, "Variable", name.c_str());
    // The previous report is still in the list, and the size check below expects exactly one.
    vm.seen.clear();
    ctx.reportDiagnostic(DI_DECLARED_NEVER_USED, 1, 0, 1, "Variable", name.c_str());
    ASSERT_EQ(vm.seen.size(), 1u);
    EXPECT_EQ(vm.seen[0].message, std::string("WARNING: w228 (declared-never-used) ") + text) << length;
  }
}

TEST(Diagnostics, SuppressionCommentsSilenceTheNamedDiagnostic)
{
  CompilerVm vm;
  Comments comments(vm.ss->_allocctx);
  comments.newLine(); // line 1
  // The number after the text is its length in bytes, line feed included: a blank, "-w192" and the
  // line feed make 7.
  comments.addComment(CK_LINE, " -w192\n", 7, 0, 0, 0);
  comments.newLine(); // line 2
  comments.addComment(CK_LINE, " -paren-is-function-call -w2000\n", 32, 0, 0, 0);
  comments.newLine(); // line 3
  // The text of a block comment runs up to and including the star of its closing mark, which makes
  // 24 bytes here.
  comments.addComment(CK_BLOCK, " -file:egyptian-braces *", 24, 0, 0, 0);
  comments.addComment(CK_LINE, " -skip-require\n", 15, 0, 0, 0);
  // The source itself holds no comments; whatever is silenced below comes from the store filled by
  // hand above.
  const char code[] = "a\nb\nc\nd\n";
  Arena arena(vm.ss->_allocctx, "test");
  SQCompilationContext ctx(vm.v, &arena, "m.nut", code, sizeof(code) - 1, &comments, true);

  struct Case
  {
    DiagnosticsId id;
    int line;
    bool silent;
  } cases[] = {
      {DI_STATEMENT_ON_SAME_LINE, 1, true},                                   // by number on its own line
      {DI_STATEMENT_ON_SAME_LINE, 2, false},                                  // not on another line
      {DI_PAREN_IS_FUNCTION_CALL, 2, true},                                   // by text id
      {DI_POTENTIALLY_NULLED_OPS, 2, true},                                   // -w2000 holds -w200
      {DI_PAREN_IS_FUNCTION_CALL, 1, false},   {DI_EGYPTIAN_BRACES, 4, true}, // the file-wide form, from any line
      {DI_EGYPTIAN_BRACES, 400, true},                                        // even far past the end
      {DI_STATEMENT_ON_SAME_LINE, 400, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.id << " at " << c.line);
    // seen keeps growing over the cases, so silence is measured as no growth during this one call.
    size_t before = vm.seen.size();
    // These two formats take one string, the others used here take none; the arguments have to fit
    // the format.
    if (c.id == DI_POTENTIALLY_NULLED_OPS || c.id == DI_STATEMENT_ON_SAME_LINE)
      ctx.reportDiagnostic(c.id, c.line, 0, 1, "x");
    else
      ctx.reportDiagnostic(c.id, c.line, 0, 1);
    EXPECT_EQ(vm.seen.size() == before, c.silent);
  }
  // Errors are never suppressed.
  EXPECT_THROW(ctx.reportDiagnostic(DI_END_OF_STMT_EXPECTED, 1, 0, 1), CompilerError);
  EXPECT_FALSE(ctx.isRequireDisabled(1, 0));
  EXPECT_TRUE(ctx.isRequireDisabled(3, 0));
  // Shares the VM, arena and source with ctx; the missing comment store is the only difference.
  SQCompilationContext noComments(vm.v, &arena, "m.nut", code, sizeof(code) - 1, nullptr, true);
  EXPECT_FALSE(noComments.isRequireDisabled(3, 0));
  size_t before = vm.seen.size();
  noComments.reportDiagnostic(DI_STATEMENT_ON_SAME_LINE, 1, 0, 1, "x"); // without the store nothing is suppressed
  EXPECT_EQ(vm.seen.size(), before + 1);
}

TEST(Diagnostics, SwitchesByNameNumberAndSyntaxGroup)
{
  // The syntax group is still off when the test ends; without the guard, later tests in the
  // process would miss those warnings.
  CatalogueGuard guard;
  EXPECT_FALSE(sq_setdiagnosticstatebyname("no-such-warning", false));
  EXPECT_TRUE(sq_setdiagnosticstatebyname("", false)); // the errors' empty name: found, nothing changes
  EXPECT_FALSE(diagnosticDescriptors[DI_ERROR_TEXT].disabled);
  // The number that errors carry is accepted like their empty name, yet an error cannot be
  // switched off.
  EXPECT_TRUE(sq_setdiagnosticstatebyid(-1, false));
  EXPECT_FALSE(diagnosticDescriptors[DI_ERROR_TEXT].disabled);
  // No entry has this number, so the answer is false.
  EXPECT_FALSE(sq_setdiagnosticstatebyid(191, false));

  EXPECT_TRUE(sq_setdiagnosticstatebyid(228, false));
  EXPECT_TRUE(diagnosticDescriptors[DI_DECLARED_NEVER_USED].disabled);
  EXPECT_TRUE(sq_setdiagnosticstatebyname("declared-never-used", true));
  EXPECT_FALSE(diagnosticDescriptors[DI_DECLARED_NEVER_USED].disabled);

  sq_enablesyntaxwarnings(false);
  int off = 0;
  for (const DiagnosticDescriptor &d : diagnosticDescriptors) off += d.disabled;
  // The sum runs over the whole catalogue, so 11 holds only while nothing outside the syntax group
  // is disabled; w228 was switched back on above for that reason too.
  EXPECT_EQ(off, 11);
  CompilerVm vm;
  Arena arena(vm.ss->_allocctx, "test");
  SQCompilationContext ctx(vm.v, &arena, "m.nut", "x", 1, nullptr, true);
  ctx.reportDiagnostic(DI_PAREN_IS_FUNCTION_CALL, 1, 0, 1);
  EXPECT_TRUE(vm.seen.empty());
  // These two lie outside the syntax group and still arrive, which makes the two entries counted
  // below.
  ctx.reportDiagnostic(DI_POTENTIALLY_NULLED_OPS, 1, 0, 1, "x");
  ctx.reportDiagnostic(DI_EXTENT_TO_APPEND, 1, 0, 1);
  EXPECT_EQ(vm.seen.size(), 2u);
}

TEST(Diagnostics, WarningListShowsPlaceholdersAsStars)
{
  FILE *f = tmpfile();
  ASSERT_TRUE(f);
  sq_printwarningslist(f);
  // Reading after writing on the same stream needs a repositioning call in between, and the text
  // starts at the beginning.
  rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  fclose(f);
  // 74 is the length of the expected first entry with its blank line, so this pins down how the
  // listing starts.
  EXPECT_EQ(text.substr(0, 74), "w190 (paren-is-function-call)\n'(' on a new line parsed as function call.\n\n");
  EXPECT_NE(text.find("w192 (statement-on-same-line)\nNext statement on the same line after '***' statement.\n\n"),
            std::string::npos);
  EXPECT_NE(text.find("w270 (extent-to-append)\n"), std::string::npos); // hints use the letter w too
  EXPECT_NE(text.find("called with the wrong number of arguments (***)."), std::string::npos);
  // Errors cannot be switched off and are left out of the listing.
  EXPECT_EQ(text.find("ERROR"), std::string::npos);
  size_t entries = 0;
  // Finds each entry that follows a blank line; p++ steps past the match so the search moves on.
  // The first entry has no blank line before it, hence the + 1 below.
  for (size_t p = 0; (p = text.find("\n\nw", p)) != std::string::npos; p++) entries++;
  EXPECT_EQ(entries + 1, 94u);
}
