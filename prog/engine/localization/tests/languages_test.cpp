// Plural rules, the rule of each language and the locale codes.
#include <localization/kor_languages.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

// Checks the functions of the languages header with tables of inputs and expected results. The
// first test calls each plural rule directly with counts around its boundaries; the second checks
// which rule a language name selects, comparing function pointers; the third checks the locale
// codes. The two lookups differ on purpose in the tables: rule names must match exactly, while
// locale names match in any case.
TEST(PluralForms, EveryRule)
{
  struct Case
  {
    // Serves only to name the rule in a failure message.
    const char *name;
    PluralFormFunction rule;
    std::vector<std::pair<int, int>> counts; // count, form
  };
  // The counts sit where the rules part: 21 is form 0 in slavic but 2 in polish, and 22 is form 1
  // in polish but 2 in czech. Those above 100 show which rules look at the last two digits, as 111
  // and 112 do for slavic. Negative counts are included because their remainders are negative too.
  const Case cases[] = {
      {"indo_europian", indo_europian_plural, {{0, 1}, {1, 0}, {2, 1}, {11, 1}, {21, 1}, {-1, 1}}},
      {"slavic", slavic_plural, {{1, 0},   {2, 1},   {4, 1},   {5, 2},  {11, 2}, {12, 2}, {14, 2},
                                 {20, 2},  {21, 0},  {22, 1},  {24, 1}, {25, 2}, {30, 2}, {101, 0},
                                 {111, 2}, {112, 2}, {114, 2}, {0, 2},  {-1, 2}, {-2, 2}, {-21, 2}}},
      {"polish", polish_plural, {{1, 0}, {2, 1}, {4, 1}, {5, 2}, {12, 2}, {21, 2}, {22, 1}, {112, 2}, {0, 2}, {-2, 2}}},
      {"czech", czech_plural, {{1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {0, 2}, {22, 2}, {-3, 2}}},
      {"romanian",
       romanian_plural,
       {{0, 1}, {1, 0}, {2, 1}, {19, 1}, {20, 2}, {100, 2}, {101, 1}, {119, 1}, {120, 2}, {-1, 2}, {-5, 2}}},
      {"arabic",
       arabic_plural,
       {{0, 0},
        {1, 1},
        {2, 2},
        {3, 3},
        {10, 3},
        {11, 4},
        {99, 4},
        {100, 5},
        {101, 5},
        {102, 5},
        {103, 3},
        {111, 4},
        {200, 5},
        {-1, 5},
        {-3, 5}}},
      {"null", null_plural, {{0, -1}, {1, -1}, {5, -1}, {-1, -1}}},
  };
  for (const Case &c : cases)
    for (auto [n, form] : c.counts) EXPECT_EQ(c.rule(n), form) << c.name << "(" << n << ")";
}

TEST(PluralForms, RuleOfEachLanguage)
{
  // The last entries miss by case, by a trailing space, by being unlisted, empty or null, and all
  // get the rule that returns -1.
  const std::pair<const char *, PluralFormFunction> cases[] = {
      {"English", indo_europian_plural},
      {"French", indo_europian_plural},
      {"Italian", indo_europian_plural},
      {"German", indo_europian_plural},
      {"Spanish", indo_europian_plural},
      {"Turkish", indo_europian_plural},
      {"Portuguese", indo_europian_plural},
      {"Hungarian", indo_europian_plural},
      {"Georgian", indo_europian_plural},
      {"Greek", indo_europian_plural},
      {"Russian", slavic_plural},
      {"Serbian", slavic_plural},
      {"Ukrainian", slavic_plural},
      {"Belarusian", slavic_plural},
      {"Croatian", slavic_plural},
      {"Polish", polish_plural},
      {"Czech", czech_plural},
      {"Romanian", romanian_plural},
      {"Arabic", arabic_plural},
      {"russian", null_plural},
      {"Japanese", null_plural},
      {"English ", null_plural},
      {"", null_plural},
      {nullptr, null_plural},
  };
  // A null name is replaced for the message, since a null char pointer must not be streamed.
  for (auto [lang, rule] : cases) EXPECT_EQ(get_plural_form_function_for_lang(lang), rule) << (lang ? lang : "(null)");
}

TEST(LocaleCodes, ByNameInAnyCase)
{
  // Two names may share a code, as Chinese and HChinese do. Unknown, empty and null names fall
  // back to "en-US".
  const std::pair<const char *, const char *> cases[] = {
      {"Spanish", "es-ES"},  {"English", "en-US"},  {"russian", "ru-RU"},  {"RUSSIAN", "ru-RU"}, {"Chinese", "zh-CN"},
      {"HChinese", "zh-CN"}, {"TChinese", "zh-SG"}, {"Japanese", "ja-JP"}, {"Arabic", "ar-SA"},  {"Thai", "th-TH"},
      {"Klingon", "en-US"},  {"", "en-US"},         {nullptr, "en-US"},
  };
  for (auto [lang, code] : cases) EXPECT_STREQ(language_to_locale_code(lang), code) << (lang ? lang : "(null)");
}
