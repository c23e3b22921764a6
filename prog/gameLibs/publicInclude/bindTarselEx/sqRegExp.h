// The script module "regexp2": Perl-compatible regular expressions in UTF-8 mode over PCRE and its pcrecpp wrapper.
#pragma once

#include <squirrel.h>

#include <pcre.h>
#include <pcrecpp.h>

#include <string>

class SqModules;

namespace pcrecpp
{
// A compiled expression over NUL-terminated texts that keeps the text it produced last in its own buffer, with
// step-wise extraction of every match. A pattern using Unicode properties (\p, \P, \X, (*UCP)), which this PCRE
// build must not be given, does not compile. Matches are bounded by a match limit and by a recursion limit sized to
// the stack of the constructing thread, so a runaway match counts as no match instead of overflowing the stack.
class RE2
{
public:
  // The cursor of one extraction run; subject must outlive it.
  struct MultiExtractState
  {
    const char *subject = nullptr;
    int pos = 0;
    bool lastEmpty = false;
    // The subject's length, counted once per run; -1 for a subject too long for PCRE's int offsets.
    int length = 0;
  };

  RE2(const char *pattern, const RE_Options &options);
  RE2(const RE2 &other);
  RE2 &operator=(const RE2 &) = delete;
  ~RE2();

  bool FullMatch(const char *text) const;
  bool PartialMatch(const char *text) const;
  // The rewrite of the first match, or null when the text does not match.
  const char *Extract(const char *rewrite, const char *text);
  // The text with every match (or the first) replaced by its rewrite.
  const char *GlobalReplace(const char *rewrite, const char *text);
  const char *Replace(const char *rewrite, const char *text);
  void MultiExtractInit(MultiExtractState *state, const char *text) const;
  // The rewrite of the next match of the run, or null at its end.
  const char *MultiExtract(MultiExtractState *state, const char *rewrite);
  const char *pattern() const { return patternText.c_str(); }

private:
  // One match from pos: the group count (0 when the vector was too small), or -1 for no match or an error.
  int exec(const char *subject, int length, int pos, int options, int *vec, int vecSize) const;
  static bool rewriteInto(std::string &dst, const char *rewrite, const char *subject, const int *vec, int groups,
                          int vecSize);
  const char *replaceImpl(const char *rewrite, const char *text, bool global);

  std::string patternText;
  RE_Options options;
  RE re;
  pcre *code = nullptr;
  pcre_extra extra{};
  std::string out;
};
} // namespace pcrecpp

namespace bindtarsel
{
// The native object of the script class "regexp2".
class RegExp
{
public:
  RegExp();
  explicit RegExp(const char *pattern);

  bool match(const char *text) const;
  bool fullMatch(const char *text) const;
  // The text with every match replaced; null for a null argument.
  const char *replace(const char *replacement, const char *text);
  // Calls cb with each rewrite of one extraction run over text.
  template <class F> void multiExtract(const char *rewrite, const char *text, const F &cb)
  {
    pcrecpp::RE2::MultiExtractState state;
    re.MultiExtractInit(&state, text);
    while (const char *s = re.MultiExtract(&state, rewrite)) cb(s);
  }
  const char *pattern() const { return re.pattern(); }
  // The script's "multiExtract" (rewrite, text): an array of the texts.
  static SQInteger sqMultiExtract(HSQUIRRELVM vm);

private:
  pcrecpp::RE2 re;
};

// Registers the class "regexp2" as the native module of that name.
void register_reg_exp(SqModules *modules);
} // namespace bindtarsel
