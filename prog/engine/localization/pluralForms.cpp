// The plural rules and the choice of rule by language name.
#include <localization/kor_languages.h>

#include <string.h>

// Chooses, by exact language name, the rule that turns a count into the index of a plural form,
// counted from 0. A null or unlisted name gets null_plural, whose -1 stands for no form, so the
// returned pointer can be called without a null check. The rules depend on the count alone and
// keep no state.
int indo_europian_plural(int n)
{
  return n == 1 ? 0 : 1;
}

int slavic_plural(int n)
{
  // The remainder keeps the sign of n: -21 gives r10 = -1, matches neither test below and ends as
  // form 2.
  int r10 = n % 10, r100 = n % 100;
  if (r10 == 1) return r100 == 11 ? 2 : 0;
  // The teens are the exception: 12 takes form 2, while 22 takes form 1.
  if (r10 >= 2 && r10 <= 4) return r100 >= 10 && r100 <= 19 ? 2 : 1;
  return 2;
}

int polish_plural(int n)
{
  if (n == 1) return 0;
  int r10 = n % 10, r100 = n % 100;
  if (r10 >= 2 && r10 <= 4) return r100 >= 10 && r100 <= 19 ? 2 : 1;
  return 2;
}

int czech_plural(int n)
{
  if (n == 1) return 0;
  return n >= 2 && n <= 4 ? 1 : 2;
}

int romanian_plural(int n)
{
  if (n == 1) return 0;
  if (n == 0) return 1;
  int r100 = n % 100;
  // 101 leaves 1 and takes form 1; 100 leaves 0 and 120 leaves 20, so both take form 2.
  return r100 >= 1 && r100 <= 19 ? 1 : 2;
}

int arabic_plural(int n)
{
  if (n >= 0 && n <= 2) return n;
  int r100 = n % 100;
  if (r100 >= 3 && r100 <= 10) return 3;
  if (r100 >= 11 && r100 <= 99) return 4;
  return 5;
}

int null_plural(int)
{
  return -1;
}

PluralFormFunction get_plural_form_function_for_lang(const char *lang)
{
  static const struct
  {
    const char *name;
    PluralFormFunction rule;
  } rules[] = {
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
  };
  if (!lang) return null_plural;
  // The comparison minds case, unlike the locale code lookup: "russian" finds no rule.
  for (const auto &r : rules)
    if (strcmp(lang, r.name) == 0) return r.rule;
  return null_plural;
}
