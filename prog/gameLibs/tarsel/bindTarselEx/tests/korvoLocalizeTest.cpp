// korvo.localize: the line-break filters by cases, by sweeps over every code point and against a python3 model of
// their rules; the language functions over an installed settings block.
#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"

#include <bindTarselEx/localization.h>
#include <debug/kor_kernelHooks.h>
#include <ioSys/kor_dataBlock.h>
#include <kor_testSupport.h>
#include <localization/kor_languages.h>
#include <sqmodules.h>

#include <memory>
#include <set>
#include <sstream>

using bindtarsel::process_chinese_string;
using bindtarsel::process_japanese_string;

namespace
{
// Feeds the two line-break filters text and compares what comes back with the input or with the
// expected string. cn() and jp() call them with TAB as the break, so an unchanged string means
// that no break was put in. The sweep builds its characters with utf8(), which picks the length by
// range: U+4E2D becomes E4 B8 AD. It doesn't reject surrogates; the sweep skips them.
// KorvoLocalize stands apart from this: it lends its own settings block to the engine through a
// hook and calls the language functions from scripts.
std::string utf8(char32_t cp)
{
  std::string s;
  if (cp < 0x80)
    s += char(cp);
  else if (cp < 0x800)
    s += {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
  else if (cp < 0x10000)
    s += {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
  else
    s += {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)),
          char(0x80 | (cp & 0x3F))};
  return s;
}

// TAB serves as the separator because it is easy to see in the expected strings. The filters also
// take a TAB in the input for a break that is already there.
std::string cn(const std::string &s)
{
  return std::string(process_chinese_string(s.c_str(), U'\t'));
}

std::string jp(const std::string &s)
{
  return std::string(process_japanese_string(s.c_str(), U'\t'));
}

// The zero-width space, the other character that the filters take for an existing break.
const std::string ZWSP = "\u200B";

TEST(LineBreaks, Cases)
{
  struct Case
  {
    const char *what;
    // One input has two results because the rules differ: two ideographs get a break in Chinese
    // and none in Japanese, while "あ中" gets one in both. A run of marks shrinks to one. From the
    // first malformed byte on, the rest is copied as it is: in "中文\344A文" the break between the
    // first two ideographs is made, but none follows the A, though a Latin letter before an
    // ideograph normally gets one.
    std::string text, chinese, japanese;
  } cases[] = {
      {"two ideographs", "中文", "中\t文", "中文"},
      {"two Latin letters", "ab", "ab", "ab"},
      {"ideograph before U+3002", "中。", "中。", "中。"},
      {"hiragana before an ideograph", "あ中", "あ\t中", "あ\t中"},
      {"ideograph before hiragana", "中あ", "中\tあ", "中あ"},
      {"digit before kana", "1あ1ア", "1\tあ\t1\tア", "1\tあ\t1\tア"},
      {"U+3001 before a Latin letter", "、a", "、\ta", "、\ta"},
      {"Latin before katakana and an ideograph", "aア a中", "a\tア a\t中", "a\tア a\t中"},
      {"katakana and ideograph before digits", "ア1中2", "ア\t1\t中\t2", "ア\t1中\t2"},
      {"opening mark", "（中「あ", "（中「あ", "（中「あ"},
      {"run of TABs", "中\t\t\t文", "中\t文", "中\t文"},
      {"run of mixed marks", "中" + ZWSP + "\t" + ZWSP + "文", "中" + ZWSP + "文", "中" + ZWSP + "文"},
      {"marks keep neighbours unmarked", "中\t文" + ZWSP + "字", "中\t文" + ZWSP + "字", "中\t文" + ZWSP + "字"},
      {"one character", "中", "中", "中"},
      {"empty", "", "", ""},
      {"four-byte sequences", "😀😀", "😀\t😀", "😀😀"},
      {"cut three-byte sequence at the end", "中文\xE4\xB8", "中\t文\xE4\xB8", "中文\xE4\xB8"},
      {"cut sequence alone", "\xE4\xB8", "\xE4\xB8", "\xE4\xB8"},
      // Octal escapes, so that the letters after the bad bytes are not read as part of them.
      {"missing continuation byte", "中文\344A文", "中\t文\344A文", "中文\344A文"},
      {"stray continuation byte", "中\200abc中", "中\200abc中", "中\200abc中"},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(cn(c.text), c.chinese) << c.what;
    EXPECT_EQ(jp(c.text), c.japanese) << c.what;
  }
  EXPECT_EQ(process_chinese_string(nullptr, U'\t'), "");
  EXPECT_EQ(process_chinese_string("中文", U'\u200B'), "中" + ZWSP + "文") << "the separator is written as UTF-8";
}

// Each code point of the three tables next to an ideograph takes no break, and every other code point does.
TEST(LineBreaks, TablesAgainstEveryCodePoint)
{
  // Written out apart from the filters, so that a change to one of their tables shows up here.
  // This set is tried in front of the ideograph and the next one behind it.
  const std::set<char32_t> cantBreakAfter = {0x000D, 0x000A, 0x0009, 0x0020, 0x0024, 0x0028, 0x002A, 0x002C,
                                             0x00A3, 0x00A5, 0x00B7, 0x2018, 0x201C, 0x3008, 0x300A, 0x300C,
                                             0x300E, 0x3010, 0x3014, 0x3016, 0x301D, 0xFE57, 0xFE59, 0xFE5B,
                                             0xFF04, 0xFF08, 0xFF0E, 0xFF3B, 0xFF5B, 0xFFE1, 0xFFE5};
  const std::set<char32_t> cantBreakBefore = {
      0x000D, 0x000A, 0x0009, 0x0020, 0x0021, 0x0025, 0x0029, 0x002C, 0x002E, 0x003A, 0x003B, 0x003E, 0x003F, 0x005D,
      0x007D, 0x00A2, 0x00A8, 0x00B0, 0x00B7, 0x02C7, 0x02C9, 0x2015, 0x2016, 0x2019, 0x201D, 0x201E, 0x201F, 0x2020,
      0x2021, 0x203A, 0x2103, 0x2236, 0x3001, 0x3002, 0x3003, 0x3006, 0x3008, 0x300A, 0x300C, 0x300E, 0x3015, 0x3017,
      0x301E, 0xFE35, 0xFE39, 0xFE3D, 0xFE3F, 0xFE43, 0xFE58, 0xFE5A, 0xFE5C, 0xFF01, 0xFF02, 0xFF05, 0xFF07, 0xFF09,
      0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F, 0xFF3D, 0xFF40, 0xFF5C, 0xFF5D, 0xFF5E};
  std::set<char32_t> cannotBeAtStart = {
      0x0029, 0x005D, 0xFF5D, 0x3015, 0x3009, 0x300B, 0x300D, 0x300F, 0x3011, 0x3019, 0x3017, 0x301F, 0x2019,
      0x201D, 0xFF60, 0x00BB, 0x30FD, 0x30FE, 0x30FC, 0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30C3, 0x30E3,
      0x30E5, 0x30E7, 0x30EE, 0x30F5, 0x30F6, 0x3041, 0x3043, 0x3045, 0x3047, 0x3049, 0x3063, 0x3083, 0x3085,
      0x3087, 0x308E, 0x3095, 0x3096, 0x3005, 0x303B, 0x2010, 0x30A0, 0x2013, 0x301C, 0x003F, 0x0021, 0x203C,
      0x2047, 0x2048, 0x2049, 0x30FB, 0x3001, 0x003A, 0x003B, 0x002C, 0x3002, 0x002E};
  // Adds the 16 code points of this block to the 62 listed above, which makes the 78 checked
  // below.
  for (char32_t cp = 0x31F0; cp <= 0x31FF; cp++) cannotBeAtStart.insert(cp);
  // A code point typed twice would shrink its set, so the sizes guard the lists themselves.
  ASSERT_EQ(cantBreakAfter.size(), 31u);
  ASSERT_EQ(cantBreakBefore.size(), 66u);
  ASSERT_EQ(cannotBeAtStart.size(), 78u);

  // An ideograph forbids no break on either side in the Chinese rules, so the outcome depends only
  // on the other character.
  const std::string ideograph = "中";
  // No break is added beside an existing mark. The test is needed next to the sets because U+200B
  // is in none of them, and TAB is missing from the start set.
  const auto isMark = [](char32_t cp) { return cp == 0x09 || cp == 0x200B; };
  int checked = 0;
  // Starts at 1 because a zero byte would end the C string.
  for (char32_t cp = 1; cp < 0x10000; cp++)
  {
    // Surrogates have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string c = utf8(cp);
    const std::string noBreakAfter = c + ideograph, noBreakBefore = ideograph + c;
    // ASSERT stops at the first wrong code point; a broken rule could otherwise print tens of
    // thousands of failures.
    ASSERT_EQ(cn(noBreakAfter) == noBreakAfter, cantBreakAfter.count(cp) || isMark(cp)) << std::hex << uint32_t(cp);
    ASSERT_EQ(cn(noBreakBefore) == noBreakBefore, cantBreakBefore.count(cp) || isMark(cp)) << std::hex << uint32_t(cp);
    // After a break-after mark only the start rule (and a mark) keeps the break away.
    ASSERT_EQ(jp("、" + c) == "、" + c, cannotBeAtStart.count(cp) || isMark(cp)) << std::hex << uint32_t(cp);
    // The start rule must also hold after an ideograph. The reverse is not checked, since the
    // Japanese filter puts no break between two ideographs anyway.
    if (cannotBeAtStart.count(cp))
    {
      ASSERT_EQ(jp(noBreakBefore), noBreakBefore) << std::hex << uint32_t(cp);
    }
    checked++;
  }
  // 65535 code points less the 2048 surrogates makes 63487, proof that the loop skipped nothing
  // else.
  EXPECT_EQ(checked, 0xFFFF - 0x800);
}

// A long mixed text against the python3 model of the rules.
TEST(LineBreaks, AgainstPythonModel)
{
  for (int seed : {1, 2, 3})
  {
    // The model prints three words: the text, its Chinese result and its Japanese result. They are
    // in hex because the TABs in the text would otherwise split them when read with >>.
    const std::string out =
        run_command(std::string(SYSTEM_PYTHON) + " " + shell_quote(KORVO_LOCALIZE_TEST_DIR "/lineBreakModel.py") + " " +
                    std::to_string(seed) + " 20000");
    std::istringstream in(out);
    std::string hex[3];
    ASSERT_TRUE(in >> hex[0] >> hex[1] >> hex[2]) << out;
    std::string text[3];
    // Each pair of digits becomes one byte, so "e4" gives 0xE4.
    for (int i = 0; i < 3; i++)
      for (size_t k = 0; k + 1 < hex[i].size(); k += 2) text[i] += char(std::stoi(hex[i].substr(k, 2), nullptr, 16));
    // Keeps a run with little or no text from passing as a match.
    ASSERT_GT(text[0].size(), 40000u);
    EXPECT_EQ(cn(text[0]), text[1]) << "seed " << seed;
    EXPECT_EQ(jp(text[0]), text[2]) << "seed " << seed;
  }
}

// A global, because the settings hook is set from a lambda without captures, which can't reach the
// fixture's own block.
DataBlock *engine_settings = nullptr;

class KorvoLocalize : public sqrat_test::VmTest
{
protected:
  void SetUp() override
  {
    VmTest::SetUp();
    engine_settings = &settings;
    kgs_get_settings = [] { return engine_settings; };
    modules = std::make_unique<SqModules>(v, &access);
    bindtarsel::register_korvo_localization_module(modules.get());
    for (const auto &[name, exports] : modules->nativeModules)
      if (name == "korvo.localize") Sqrat::RootTable(v).SetValue("L", exports);
  }
  void TearDown() override
  {
    // The language override and the settings hook live outside the VM and would carry over into
    // later tests. They are reset here, not in the test, so that this also happens when an ASSERT
    // leaves it early. The hook must go before the settings block it leads to is destroyed.
    set_default_lang_override(nullptr);
    kgs_get_settings = &default_get_settings;
    Sqrat::RootTable(v).SetValue("L", Sqrat::Object());
    modules.reset();
    VmTest::TearDown();
  }
  DataBlock settings;
  SqModulesFolderAccess access{{"/nonexistent"}};
  std::unique_ptr<SqModules> modules;
};

TEST_F(KorvoLocalize, LanguagesOfTheSettings)
{
  // With an empty block the language is English. Setting one changes the current language but not
  // the forced one, which stays empty.
  ASSERT_TRUE(run(R"(
    assert(L.getCurrentLanguage() == "English" && L.getForceLanguage() == "")
    assert(L.setLanguageToSettings("Russian") == null)
    assert(L.getCurrentLanguage() == "Russian" && L.getForceLanguage() == "")
  )")) << err;
  // Reads the block directly, to show that the call stored the language there.
  EXPECT_STREQ(settings.getStr("language", ""), "Russian");
  EXPECT_EQ(lastLog(), "settings language by override: %s");

  // An override wins over the settings: the block still says Russian, yet both functions now
  // report German.
  set_default_lang_override("German");
  ASSERT_TRUE(run(R"(assert(L.getCurrentLanguage() == "German" && L.getForceLanguage() == "German"))")) << err;
  EXPECT_FALSE(run("L.setLanguageToSettings(null)"));
  EXPECT_EQ(err, "Wrong argument type, expected 'string', got 'null'");
}
} // namespace
