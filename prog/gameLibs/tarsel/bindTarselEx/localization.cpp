// The script module "korvo.localize": lookups with parameter substitution, languages, and line-break marking.
#include <bindTarselEx/localization.h>

#include <debug/kor_assert.h>
#include <ioSys/kor_dataBlock.h>
#include <localization/kor_languages.h>
#include <localization/kor_localization.h>
#include <sqmodules.h>
#include <sqrat.h>
#include <sqstdaux.h>

#include <array>
#include <cstring>

namespace
{
// Line-break classes and marks of the code points up to U+FFFF, one byte each: a class in the low three bits and
// the flags above it.
enum : uint8_t
{
  CLASS_OTHER = 0,
  CLASS_DIGIT = 1,
  CLASS_LATIN = 2,
  CLASS_HIRAGANA = 3,
  CLASS_KATAKANA = 4,
  CLASS_IDEOGRAPH = 5,
  CLASS_MASK = 7,

  CN_NO_BREAK_AFTER = 8,
  CN_NO_BREAK_BEFORE = 16,
  JP_NOT_AT_START = 32,
  JP_OPENING = 64,
  JP_BREAK_AFTER = 128,
};

// No break directly after these in Chinese text.
constexpr char16_t cant_break_after[] = {0x000D, 0x000A, 0x0009, 0x0020, 0x0024, 0x0028, 0x002A, 0x002C,
                                         0x00A3, 0x00A5, 0x00B7, 0x2018, 0x201C, 0x3008, 0x300A, 0x300C,
                                         0x300E, 0x3010, 0x3014, 0x3016, 0x301D, 0xFE57, 0xFE59, 0xFE5B,
                                         0xFF04, 0xFF08, 0xFF0E, 0xFF3B, 0xFF5B, 0xFFE1, 0xFFE5};
static_assert(std::size(cant_break_after) == 31);

// No break directly before these in Chinese text.
constexpr char16_t cant_break_before[] = {
    0x000D, 0x000A, 0x0009, 0x0020, 0x0021, 0x0025, 0x0029, 0x002C, 0x002E, 0x003A, 0x003B, 0x003E, 0x003F, 0x005D,
    0x007D, 0x00A2, 0x00A8, 0x00B0, 0x00B7, 0x02C7, 0x02C9, 0x2015, 0x2016, 0x2019, 0x201D, 0x201E, 0x201F, 0x2020,
    0x2021, 0x203A, 0x2103, 0x2236, 0x3001, 0x3002, 0x3003, 0x3006, 0x3008, 0x300A, 0x300C, 0x300E, 0x3015, 0x3017,
    0x301E, 0xFE35, 0xFE39, 0xFE3D, 0xFE3F, 0xFE43, 0xFE58, 0xFE5A, 0xFE5C, 0xFF01, 0xFF02, 0xFF05, 0xFF07, 0xFF09,
    0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F, 0xFF3D, 0xFF40, 0xFF5C, 0xFF5D, 0xFF5E};
static_assert(std::size(cant_break_before) == 66);

// A Japanese line must not start with these.
constexpr char16_t cannot_be_at_start[] = {
    0x0029, 0x005D, 0xFF5D, 0x3015, 0x3009, 0x300B, 0x300D, 0x300F, 0x3011, 0x3019, 0x3017, 0x301F, 0x2019,
    0x201D, 0xFF60, 0x00BB, 0x30FD, 0x30FE, 0x30FC, 0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30C3, 0x30E3,
    0x30E5, 0x30E7, 0x30EE, 0x30F5, 0x30F6, 0x3041, 0x3043, 0x3045, 0x3047, 0x3049, 0x3063, 0x3083, 0x3085,
    0x3087, 0x308E, 0x3095, 0x3096, 0x31F0, 0x31F1, 0x31F2, 0x31F3, 0x31F4, 0x31F5, 0x31F6, 0x31F7, 0x31F8,
    0x31F9, 0x31FA, 0x31FB, 0x31FC, 0x31FD, 0x31FE, 0x31FF, 0x3005, 0x303B, 0x2010, 0x30A0, 0x2013, 0x301C,
    0x003F, 0x0021, 0x203C, 0x2047, 0x2048, 0x2049, 0x30FB, 0x3001, 0x003A, 0x003B, 0x002C, 0x3002, 0x002E};
static_assert(std::size(cannot_be_at_start) == 78);

constexpr char16_t opening_marks[] = {0x0028, 0x005B, 0x00AB, 0x2018, 0x201C, 0xFF5B, 0xFF5F, 0x3008,
                                      0x300A, 0x300C, 0x300E, 0x3010, 0x3014, 0x3016, 0x3018, 0x301D};

constexpr char16_t break_after_marks[] = {0x3000, 0x3001, 0x3002, 0x3009, 0x300B, 0x300D, 0x300F, 0x3011,
                                          0x3015, 0x3017, 0x3019, 0x301B, 0xFF01, 0xFF09, 0xFF1A};

using BreakTable = std::array<uint8_t, 0x10000>;

constexpr BreakTable make_break_table()
{
  BreakTable t{};
  auto set_class = [&t](char32_t from, char32_t to, uint8_t c)
  {
    for (char32_t cp = from; cp <= to; cp++) t[cp] = c;
  };
  set_class(0x0030, 0x0039, CLASS_DIGIT);
  set_class(0xFF10, 0xFF19, CLASS_DIGIT);
  set_class(0x0041, 0x005A, CLASS_LATIN);
  set_class(0x0061, 0x007A, CLASS_LATIN);
  set_class(0xFF21, 0xFF3A, CLASS_LATIN);
  set_class(0xFF41, 0xFF5A, CLASS_LATIN);
  set_class(0x3040, 0x309F, CLASS_HIRAGANA);
  set_class(0x30A0, 0x30FF, CLASS_KATAKANA);
  set_class(0x4E00, 0x9FAF, CLASS_IDEOGRAPH);
  for (char16_t cp : cant_break_after) t[cp] |= CN_NO_BREAK_AFTER;
  for (char16_t cp : cant_break_before) t[cp] |= CN_NO_BREAK_BEFORE;
  for (char16_t cp : cannot_be_at_start) t[cp] |= JP_NOT_AT_START;
  for (char16_t cp : opening_marks) t[cp] |= JP_OPENING;
  for (char16_t cp : break_after_marks) t[cp] |= JP_BREAK_AFTER;
  return t;
}

constexpr BreakTable break_table = make_break_table();

inline uint8_t break_flags(char32_t cp)
{
  return cp < 0x10000 ? break_table[cp] : 0;
}

inline uint8_t break_class(char32_t cp)
{
  return break_flags(cp) & CLASS_MASK;
}

// TAB and ZERO WIDTH SPACE: the marks a break may already be written as.
inline bool is_break_mark(char32_t cp)
{
  return cp == 0x0009 || cp == 0x200B;
}

bool chinese_break(char32_t prev, char32_t next)
{
  if (is_break_mark(prev) || is_break_mark(next) || (prev | next) <= 0xFF) return false;
  return !(break_flags(prev) & CN_NO_BREAK_AFTER) && !(break_flags(next) & CN_NO_BREAK_BEFORE);
}

bool japanese_break(char32_t prev, char32_t next)
{
  if (is_break_mark(next) || (break_flags(prev) & JP_OPENING) || (break_flags(next) & JP_NOT_AT_START)) return false;
  if (break_flags(prev) & JP_BREAK_AFTER) return true;
  const uint8_t n = break_class(next);
  switch (break_class(prev))
  {
  case CLASS_DIGIT:
    return n == CLASS_HIRAGANA || n == CLASS_KATAKANA;
  case CLASS_LATIN:
    return n == CLASS_KATAKANA || n == CLASS_IDEOGRAPH;
  case CLASS_HIRAGANA:
    return n == CLASS_IDEOGRAPH || n == CLASS_KATAKANA || n == CLASS_LATIN || n == CLASS_DIGIT;
  case CLASS_KATAKANA:
    return n == CLASS_IDEOGRAPH || n == CLASS_LATIN || n == CLASS_DIGIT;
  case CLASS_IDEOGRAPH:
    return n == CLASS_KATAKANA || n == CLASS_LATIN || n == CLASS_DIGIT;
  default:
    return false;
  }
}

// Decodes the sequence at p by its lead byte (below 0x80 one byte, 110 two, 1110 three, anything else four). False
// when the sequence runs past end or a continuation byte is missing; the terminator is never a continuation byte,
// so nothing past it is read.
inline bool read_utf8(const unsigned char *p, const unsigned char *end, char32_t &cp, int &len)
{
  const unsigned char lead = p[0];
  if (lead < 0x80)
  {
    cp = lead;
    len = 1;
    return true;
  }
  len = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  if (end - p < len) return false;
  cp = lead & (0x7F >> len);
  for (int i = 1; i < len; i++)
  {
    if ((p[i] & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return true;
}

// Writes the code point in one to four bytes; returns the position after them.
inline char *write_utf8(char *out, char32_t cp)
{
  if (cp < 0x80)
  {
    *out++ = char(cp);
    return out;
  }
  if (cp < 0x800)
  {
    *out++ = char(0xC0 | (cp >> 6));
  }
  else if (cp < 0x10000)
  {
    *out++ = char(0xE0 | (cp >> 12));
    *out++ = char(0x80 | ((cp >> 6) & 0x3F));
  }
  else
  {
    *out++ = char(0xF0 | ((cp >> 18) & 0x07));
    *out++ = char(0x80 | ((cp >> 12) & 0x3F));
    *out++ = char(0x80 | ((cp >> 6) & 0x3F));
  }
  *out++ = char(0x80 | (cp & 0x3F));
  return out;
}

// The walk over neighbouring code points shared by both filters; each sequence is copied as it stands, so that only
// the separators and the dropped marks change the text.
template <bool (*BREAK)(char32_t, char32_t)> eastl::string mark_breaks(const char *text, char32_t separator)
{
  eastl::string out;
  if (!text || !*text) return out;
  const size_t size = strlen(text);
  const auto *begin = reinterpret_cast<const unsigned char *>(text), *end = begin + size;

  char32_t prev = 0;
  int prevLen = 0;
  if (!read_utf8(begin, end, prev, prevLen) || prevLen == int(size)) return eastl::string(text, size);

  char sep[4];
  const size_t sepLen = size_t(write_utf8(sep, separator) - sep);
  // Each sequence is at least one byte and gains at most one separator.
  out.resize(size * (1 + sepLen));
  char *w = out.data();
  const unsigned char *prevAt = begin, *p = begin + prevLen;
  while (p < end)
  {
    char32_t next;
    int nextLen;
    if (!read_utf8(p, end, next, nextLen))
    {
      // A malformed sequence: no separator next to it, and the rest of the text as it stands.
      memcpy(w, prevAt, size_t(prevLen));
      w += prevLen;
      prevAt = p;
      prevLen = int(end - p);
      break;
    }
    if (is_break_mark(prev) && is_break_mark(next))
    {
      p += nextLen;
      continue;
    }
    memcpy(w, prevAt, size_t(prevLen));
    w += prevLen;
    if (BREAK(prev, next))
    {
      memcpy(w, sep, sepLen);
      w += sepLen;
    }
    prev = next;
    prevAt = p;
    prevLen = nextLen;
    p += nextLen;
  }
  memcpy(w, prevAt, size_t(prevLen));
  w += prevLen;
  out.resize(size_t(w - out.data()));
  return out;
}

const char *const UNEXPECTED_ARGUMENT = "Unexpected argument #%d type %X for loc(%s)";

bool is_parameter_table(SQObjectType t)
{
  return t == OT_TABLE || t == OT_CLASS || t == OT_INSTANCE;
}

// Replaces every occurrence of pattern in text, scanning from the left, by the len bytes at value (which may lie in
// text); scratch is working room.
void replace_all(eastl::string &text, eastl::string &scratch, const eastl::string &pattern, const char *value,
                 size_t len)
{
  size_t at = text.find(pattern);
  if (at == eastl::string::npos) return;
  scratch.clear();
  size_t kept = 0;
  for (; at != eastl::string::npos; at = text.find(pattern, kept))
  {
    scratch.append(text, kept, at - kept);
    scratch.append(value, len);
    kept = at + pattern.size();
  }
  scratch.append(text, kept, eastl::string::npos);
  text.swap(scratch);
}

// The variant of a plural group "{key=a/b/c}" for plural form `form`: the form-th, or the last one when there are
// fewer or for -1. `eq` is the group's first '=', `close` its closing brace.
eastl::string_view plural_variant(const char *eq, const char *close, int form)
{
  auto slash_after = [close](const char *p) { return static_cast<const char *>(memchr(p, '/', size_t(close - p))); };
  const char *from = eq + 1;
  for (int k = 0; form < 0 || k < form; k++)
  {
    const char *slash = slash_after(from);
    if (!slash) break;
    from = slash + 1;
  }
  const char *to = slash_after(from);
  return eastl::string_view(from, size_t((to ? to : close) - from));
}

// Replaces every plural group of `key` in text by its variant for n; pattern and scratch are working room.
void substitute_plural(eastl::string &text, eastl::string &pattern, eastl::string &scratch, const char *key,
                       SQInteger n)
{
  pattern.assign(1, '{').append(key).push_back('=');
  size_t from = text.find(pattern);
  if (from == eastl::string::npos) return;
  const int form = get_plural_form_id(int(n));
  for (; from != eastl::string::npos; from = text.find(pattern, from))
  {
    const size_t close = text.find('}', from);
    if (close == eastl::string::npos) break;
    const eastl::string group(text, from, close + 1 - from);
    const eastl::string_view variant =
        plural_variant(strchr(group.c_str(), '='), group.c_str() + group.size() - 1, form);
    replace_all(text, scratch, group, variant.data(), variant.size());
  }
}

// Substitutes the string-keyed slots of the parameter table at stack position params into text: named values
// first, then plural groups. False, with the VM's error set, when a value's text form fails.
bool substitute(HSQUIRRELVM vm, SQInteger params, eastl::string &text)
{
  eastl::string pattern, scratch;
  sq_pushnull(vm);
  while (SQ_SUCCEEDED(sq_next(vm, params)))
  {
    const SQChar *key = nullptr;
    if (sq_gettype(vm, -2) == OT_STRING && SQ_SUCCEEDED(sq_getstring(vm, -2, &key)))
    {
      if (SQ_FAILED(sq_tostring(vm, -1)))
      {
        sq_pop(vm, 3);
        return false;
      }
      const SQChar *value = nullptr;
      sq_getstring(vm, -1, &value);
      pattern.assign(1, '{').append(key).push_back('}');
      replace_all(text, scratch, pattern, value, strlen(value));
      sq_poptop(vm);
    }
    sq_pop(vm, 2);
  }
  sq_poptop(vm);

  // Every group starts with a brace, so a text without one has nothing more to substitute.
  if (text.find('{') == eastl::string::npos) return true;
  sq_pushnull(vm);
  while (SQ_SUCCEEDED(sq_next(vm, params)))
  {
    const SQChar *key = nullptr;
    SQInteger n = 0;
    if (sq_gettype(vm, -2) == OT_STRING && SQ_SUCCEEDED(sq_getstring(vm, -2, &key)) &&
        SQ_SUCCEEDED(sq_getinteger(vm, -1, &n)))
      substitute_plural(text, pattern, scratch, key, n);
    sq_pop(vm, 2);
  }
  sq_poptop(vm);
  return true;
}

// Pushes text, after substitution when params (a stack position) is not 0.
SQInteger push_text(HSQUIRRELVM vm, const char *text, SQInteger params)
{
  if (!params)
  {
    sq_pushstring(vm, text, -1);
    return 1;
  }
  eastl::string result(text);
  if (!substitute(vm, params, result)) return SQ_ERROR;
  sq_pushstring(vm, result.data(), SQInteger(result.size()));
  return 1;
}

// The optional arguments of a lookup: a default text, a parameter table and, where taken, the case switch.
struct LookupOptions
{
  bool caseInsensitive = false;
  const SQChar *defaultText = nullptr;
  SQInteger params = 0;
};

// Reads the arguments from stack position `from` on, nulls skipped and later ones winning; a boolean counts only
// with `take_bool`. SQ_ERROR, with the error thrown, for an argument of any other type.
SQInteger read_lookup_options(HSQUIRRELVM vm, SQInteger from, bool take_bool, const SQChar *key, LookupOptions &opt)
{
  const SQInteger top = sq_gettop(vm);
  for (SQInteger i = from; i <= top; i++)
  {
    const SQObjectType t = sq_gettype(vm, i);
    if (t == OT_NULL) continue;
    if (t == OT_BOOL && take_bool)
    {
      SQBool b = SQFalse;
      sq_getbool(vm, i, &b);
      opt.caseInsensitive = b;
    }
    else if (t == OT_STRING)
      sq_getstring(vm, i, &opt.defaultText);
    else if (is_parameter_table(t))
      opt.params = i;
    else
      return sqstd_throwerrorf(vm, UNEXPECTED_ARGUMENT, int(i), unsigned(t), key);
  }
  return 0;
}

SQInteger loc(HSQUIRRELVM vm)
{
  if (sq_gettype(vm, 2) == OT_NULL)
  {
    sq_pushnull(vm);
    return 1;
  }
  const SQChar *key = nullptr;
  sq_getstring(vm, 2, &key);
  LookupOptions opt;
  if (SQ_FAILED(read_lookup_options(vm, 3, true, key, opt))) return SQ_ERROR;
  LocalizedTextEntry *entry = get_optional_localized_text_id(key, opt.caseInsensitive);
  const char *text = entry ? get_localized_text(entry) : opt.defaultText ? opt.defaultText : key;
  return push_text(vm, text, opt.params);
}

SQInteger get_loc_text_for_lang(HSQUIRRELVM vm)
{
  if (sq_gettype(vm, 3) == OT_NULL)
  {
    sq_pushnull(vm);
    return 1;
  }
  const SQChar *key = nullptr, *lang = nullptr;
  sq_getstring(vm, 2, &key);
  sq_getstring(vm, 3, &lang);
  LookupOptions opt;
  if (SQ_FAILED(read_lookup_options(vm, 4, false, key, opt))) return SQ_ERROR;
  const char *text = get_localized_text_for_lang(key, lang);
  if (!text) text = opt.defaultText;
  if (!text)
  {
    sq_push(vm, 2);
    return 1;
  }
  return push_text(vm, text, opt.params);
}

template <eastl::string (*FILTER)(const char *, char32_t)> SQInteger process_hyphenations(HSQUIRRELVM vm)
{
  const SQChar *text = nullptr;
  sq_getstring(vm, 2, &text);
  const eastl::string result = FILTER(text, U'\t');
  sq_pushstring(vm, result.data(), SQInteger(result.size()));
  return 1;
}

SQInteger does_loc_text_exist(HSQUIRRELVM vm)
{
  const SQChar *key = nullptr;
  sq_getstring(vm, 2, &key);
  sq_pushbool(vm, does_localized_text_exist(key, false));
  return 1;
}

// Adds the language's column of a semicolon-separated table file; whether it loaded is not reported.
void load_localization_table_from_file(const char *file_name, const char *lang)
{
  load_localization_table_from_csv_V2(file_name, lang);
}

SQInteger init_localization(HSQUIRRELVM vm)
{
  if (!Sqrat::vargs::check_var_types<const DataBlock &>(vm, 2)) return SQ_ERROR;
  const DataBlock *settings = Sqrat::ClassType<DataBlock>::GetInstance(vm, 2, false);
  if (!settings)
    return sq_throwerror(vm, Sqrat::FormatTypeError(vm, 2, Sqrat::ClassType<DataBlock>::ClassName().c_str()).c_str());
  const SQChar *lang = nullptr;
  if (sq_gettop(vm) >= 3 && sq_gettype(vm, 3) == OT_STRING) sq_getstring(vm, 3, &lang);
  shutdown_localization();
  if (!startup_localization_V2(*settings, lang))
    return sq_throwerror(vm, "Failed to init localization - see log for details");
  return 0;
}
} // namespace

namespace bindtarsel
{
eastl::string process_chinese_string(const char *text, char32_t separator)
{
  return mark_breaks<chinese_break>(text, separator);
}

eastl::string process_japanese_string(const char *text, char32_t separator)
{
  return mark_breaks<japanese_break>(text, separator);
}

void register_korvo_localization_module(SqModules *modules)
{
  KOR_ASSERT(modules);
  if (!modules) return;
  Sqrat::Table exports(modules->sqvm);
  const auto pure = Sqrat::FunctionPurity::Pure;
  exports.SquirrelFunc("loc", &loc, -2, ".s|o", nullptr, 0, nullptr, pure)
      .SquirrelFunc("getLocTextForLang", &get_loc_text_for_lang, -3, ".ss|o", nullptr, 0, nullptr, pure)
      .SquirrelFunc("processHypenationsCN", &process_hyphenations<process_chinese_string>, 2, ".s", nullptr, 0, nullptr,
                    pure)
      .SquirrelFunc("processHypenationsJP", &process_hyphenations<process_japanese_string>, 2, ".s", nullptr, 0,
                    nullptr, pure)
      .SquirrelFunc("doesLocTextExist", &does_loc_text_exist, 2, ".s", nullptr, 0, nullptr, pure);
  exports.Func("getCurrentLanguage", &get_current_language)
      .Func("getForceLanguage", &get_force_language)
      .Func("setLanguageToSettings", &set_language_to_settings)
      .Func("loadLocalizationFromFile", &load_localization_table_from_file)
      .Func("getLangId", &getLangId);
  exports.SquirrelFunc("initLocalization", &init_localization, -2, ".xs");
  modules->addNativeModule("korvo.localize", exports, nullptr);
}
} // namespace bindtarsel
