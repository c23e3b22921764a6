// The script module "regexp2": pcrecpp's matching and replacing, step-wise extraction, and the script class.
#include <bindTarselEx/sqRegExp.h>

#include <sqmodules.h>
#include <sqrat.h>

#include <limits.h>
#include <pthread.h>
#include <string.h>

namespace
{
// The extraction's match vector: the whole match and the first five groups.
constexpr int kVecSize = 20;
// The replace's: the whole match and sixteen groups.
constexpr int kReplaceVecSize = 51;
constexpr int kMatchLimit = 10000000;

// Whether the pattern uses Unicode properties, which this PCRE build has no tables for: \p, \P or \X (an escaped
// backslash starts none of them) or (*UCP).
bool uses_unicode_properties(const char *pattern)
{
  for (const char *p = pattern; *p; p++)
    if (*p == '\\')
    {
      if (p[1] == 'p' || p[1] == 'P' || p[1] == 'X') return true;
      if (!p[1]) break;
      p++;
    }
  return strstr(pattern, "(*UCP)") != nullptr;
}

// A recursion limit that keeps PCRE's recursive matcher inside half of the calling thread's remaining stack, from
// PCRE's own frame size (PCRE's built-in limit of 10,000,000 levels overflows any stack first).
int stack_recursion_limit()
{
  long frame = -long(pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0));
  if (frame <= 0) frame = 1024;
  size_t left = 256 * 1024;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0)
  {
    void *base = nullptr;
    size_t size = 0;
    char here;
    if (pthread_attr_getstack(&attr, &base, &size) == 0 && &here > static_cast<char *>(base) &&
        &here < static_cast<char *>(base) + size)
      left = size_t(&here - static_cast<char *>(base));
    pthread_attr_destroy(&attr);
  }
  long limit = long(left / 2) / frame;
  return int(limit < 1 ? 1 : limit > kMatchLimit ? kMatchLimit : limit);
}

pcrecpp::RE_Options bounded(pcrecpp::RE_Options options)
{
  return options.set_match_limit(kMatchLimit).set_match_limit_recursion(stack_recursion_limit());
}
} // namespace

namespace pcrecpp
{
RE2::RE2(const char *pattern, const RE_Options &opts)
    : patternText(pattern ? pattern : ""), options(bounded(opts)),
      // A refused pattern is replaced by one that never compiles.
      re(uses_unicode_properties(patternText.c_str()) ? "(" : patternText.c_str(), options)
{
  if (!re.error().empty()) return;
  const char *error = nullptr;
  int at = 0;
  code = pcre_compile(patternText.c_str(), options.all_options(), &error, &at, nullptr);
  extra.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  extra.match_limit = (unsigned long)options.match_limit();
  extra.match_limit_recursion = (unsigned long)options.match_limit_recursion();
}

RE2::RE2(const RE2 &other) : RE2(other.patternText.c_str(), other.options)
{
  out = other.out;
}

RE2::~RE2()
{
  if (code) pcre_free(code);
}

bool RE2::FullMatch(const char *text) const
{
  return re.error().empty() && re.FullMatch(text);
}

bool RE2::PartialMatch(const char *text) const
{
  return re.error().empty() && re.PartialMatch(text);
}

int RE2::exec(const char *subject, int length, int pos, int opts, int *vec, int vecSize) const
{
  if (!code) return -1;
  int rc = pcre_exec(code, &extra, subject, length, pos, opts, vec, vecSize);
  return rc < 0 ? -1 : rc;
}

// Appends the rewrite template to dst: \0..\9 insert a group, \\ a backslash; any other escape, or a group not
// below the group count, stops the rewrite (false). groups is pcre_exec's count, 0 when the vector of vecSize
// integers was too small.
bool RE2::rewriteInto(std::string &dst, const char *rewrite, const char *subject, const int *vec, int groups,
                      int vecSize)
{
  int recorded = vecSize / 3, count = groups == 0 ? 10 : groups;
  for (const char *r = rewrite; *r; r++)
  {
    if (*r != '\\')
    {
      dst += *r;
      continue;
    }
    char c = r[1];
    if (c == '\\')
    {
      dst += '\\';
      r++;
      continue;
    }
    if (c < '0' || c > '9' || c - '0' >= count) return false;
    int n = c - '0';
    r++;
    // A group past the recorded ones (too many groups for the vector) inserts nothing: its offsets were never set.
    if (n >= recorded || vec[2 * n] < 0) continue;
    dst.append(subject + vec[2 * n], size_t(vec[2 * n + 1] - vec[2 * n]));
  }
  return true;
}

const char *RE2::Extract(const char *rewrite, const char *text)
{
  int vec[kVecSize];
  size_t n = strlen(text);
  int rc = n > size_t(INT_MAX) ? -1 : exec(text, int(n), 0, 0, vec, kVecSize);
  if (rc < 0) return nullptr;
  out.clear();
  rewriteInto(out, rewrite, text, vec, rc, kVecSize);
  return out.c_str();
}

// The replace loop: matches left to right without overlap; after an empty match the next attempt there must be a
// non-empty anchored one, else one whole UTF-8 character is copied. (The system's pcrecpp steps one byte there,
// which splits a character and ends the scan with a UTF-8 error.)
const char *RE2::replaceImpl(const char *rewrite, const char *text, bool global)
{
  size_t n = strlen(text);
  out.clear();
  if (!code || n > size_t(INT_MAX))
  {
    out.assign(text, n);
    return out.c_str();
  }
  int len = int(n), start = 0, emptyAt = -1, checked = 0;
  int vec[kReplaceVecSize];
  while (start <= len)
  {
    bool retry = start == emptyAt;
    // PCRE checks the whole subject's UTF-8 on every call: once is enough, as every later start is a character
    // boundary (a match's end, or past a whole character).
    int rc = exec(text, len, start, (retry ? PCRE_ANCHORED | PCRE_NOTEMPTY : 0) | checked, vec, kReplaceVecSize);
    checked = PCRE_NO_UTF8_CHECK;
    if (rc < 0)
    {
      if (!retry || start >= len) break;
      int next = start + 1;
      while (next < len && (text[next] & 0xC0) == 0x80) next++;
      out.append(text + start, size_t(next - start));
      start = next;
      continue;
    }
    out.append(text + start, size_t(vec[0] - start));
    // In the single replace a stopped rewrite leaves the text as it was.
    if (!rewriteInto(out, rewrite, text, vec, rc, kReplaceVecSize) && !global)
    {
      out.assign(text, n);
      return out.c_str();
    }
    start = vec[1];
    emptyAt = vec[0] == vec[1] ? start : -1;
    if (!global) break;
  }
  if (start < len) out.append(text + start, size_t(len - start));
  return out.c_str();
}

const char *RE2::GlobalReplace(const char *rewrite, const char *text)
{
  return replaceImpl(rewrite, text, true);
}

const char *RE2::Replace(const char *rewrite, const char *text)
{
  return replaceImpl(rewrite, text, false);
}

void RE2::MultiExtractInit(MultiExtractState *state, const char *text) const
{
  state->subject = text;
  state->pos = 0;
  state->lastEmpty = false;
  size_t n = text ? strlen(text) : 0;
  state->length = n > size_t(INT_MAX) ? -1 : int(n);
}

const char *RE2::MultiExtract(MultiExtractState *state, const char *rewrite)
{
  if (!state->subject || state->length < 0) return nullptr;
  int vec[kVecSize];
  int opts = state->lastEmpty ? PCRE_ANCHORED | PCRE_NOTEMPTY : 0;
  // After the first step the subject's UTF-8 has been checked, and pos is a match's end.
  if (state->pos > 0 || state->lastEmpty) opts |= PCRE_NO_UTF8_CHECK;
  int rc = exec(state->subject, state->length, state->pos, opts, vec, kVecSize);
  if (rc < 0) return nullptr;
  out.clear();
  rewriteInto(out, rewrite, state->subject, vec, rc, kVecSize);
  state->lastEmpty = vec[0] == vec[1];
  state->pos = vec[1];
  return out.c_str();
}
} // namespace pcrecpp

namespace bindtarsel
{
RegExp::RegExp() : RegExp("") {}

RegExp::RegExp(const char *pattern) : re(pattern, pcrecpp::RE_Options().set_utf8(true)) {}

bool RegExp::match(const char *text) const
{
  return text && re.PartialMatch(text);
}

bool RegExp::fullMatch(const char *text) const
{
  return text && re.FullMatch(text);
}

const char *RegExp::replace(const char *replacement, const char *text)
{
  return replacement && text ? re.GlobalReplace(replacement, text) : nullptr;
}

SQInteger RegExp::sqMultiExtract(HSQUIRRELVM vm)
{
  if (!Sqrat::vargs::check_var_types<RegExp &>(vm, 1)) return SQ_ERROR;
  RegExp *self = Sqrat::ClassType<RegExp>::GetInstance(vm, 1, true);
  if (!self) return sq_throwerror(vm, Sqrat::FormatTypeError(vm, 1, "regexp2").c_str());
  // The string forms stay on the stack, referenced, for the whole call.
  const SQChar *rewrite = nullptr, *text = nullptr;
  if (SQ_FAILED(sq_tostring(vm, 2)) || SQ_FAILED(sq_getstring(vm, -1, &rewrite))) return SQ_ERROR;
  if (SQ_FAILED(sq_tostring(vm, 3)) || SQ_FAILED(sq_getstring(vm, -1, &text))) return SQ_ERROR;
  sq_newarray(vm, 0);
  self->multiExtract(rewrite, text,
                     [vm](const char *s)
                     {
                       sq_pushstring(vm, s, -1);
                       sq_arrayappend(vm, -2);
                     });
  return 1;
}

void register_reg_exp(SqModules *modules)
{
  HSQUIRRELVM vm = modules->sqvm;
  Sqrat::Class<RegExp> cls(vm, "regexp2");
  cls.Ctor<const char *>();
  cls.Func("match", &RegExp::match).Func("fullmatch", &RegExp::fullMatch).Func("replace", &RegExp::replace);
  cls.SquirrelFunc("multiExtract", &RegExp::sqMultiExtract, 3);
  cls.Func("pattern", &RegExp::pattern);
  modules->addNativeModule("regexp2", cls.GetClassObject(), nullptr);
}
} // namespace bindtarsel
