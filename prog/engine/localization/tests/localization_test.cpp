// The localization table: start-up from settings, file order, case-insensitive lookups, missing keys, run-time keys,
// the full translation table with its languages and plural rules, and the default language.
#include <localization/kor_localization.h>

#include "locTestUtil.h"

#include <debug/kor_kernelHooks.h>
#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_memIo.h>
#include <localization/kor_languages.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Drives the localization table through its public functions, from start-up settings and CSV files
// in a temporary folder to lookups, plural forms and language choice. The table, run-time texts,
// language override and settings hook are process-wide, so the fixture installs its own hook
// before each test and clears everything after it. A test fills a DataBlock with file names,
// starts the table and reads texts back, mostly through text_of(). This pointer is what the hook
// returns, so a test can swap the engine settings while it runs.
DataBlock *engine_settings = nullptr;

class Localization : public testing::Test
{
protected:
  void SetUp() override
  {
    engine_settings = nullptr;
    // The lambda captures nothing, so it fits a plain function pointer, and it reads the variable
    // at every call; later assignments take effect at once.
    kgs_get_settings = [] { return engine_settings; };
  }
  void TearDown() override
  {
    // Runs even when a fatal assertion has cut the test short, so tests need not clean up on their
    // own.
    shutdown_localization();
    clear_rta_localization();
    set_default_lang_override(nullptr);
    kgs_get_settings = &default_get_settings;
  }

  // A settings block whose locTable (or another block) names the files, in order.
  std::string file(const std::string &name, const std::string &text) const { return dir.write(name, text); }
  static void add_files(DataBlock &settings, const char *block, std::initializer_list<std::string> files)
  {
    DataBlock *b = settings.addBlock(block);
    // Parameters of the same name may repeat; their order is the load order.
    for (const std::string &f : files) b->addStr("file", f.c_str());
  }

  TempDir dir;
};

// Uses the silent lookup, so that checks do not add lines to a captured log. The marker keeps a
// missing key apart from an empty text, which get_localized_text() alone would not, as it gives ""
// for a null entry.
std::string text_of(const char *key, bool ci = false)
{
  LocalizedTextEntry *e = get_localized_text_id_silent(key, ci);
  return e ? get_localized_text(e) : "(missing)";
}

// Has no line end after the last row, and two keys that differ only in case.
const char *const file_a = "key;English;Russian\n"
                           "hello;Hello;Привет\n"
                           "shared;from a;из a\n"
                           "MixedCase;Mixed;Смесь\n"
                           "Dup;first;первый\n"
                           "DUP;second;второй\n"
                           "count;%d items;%d предметов";
// Differs from the first file in the byte order mark, CR LF line ends, bracketed names and swapped
// columns, so its texts come out right only if the column is found by name in each file.
const char *const file_b = "\xEF\xBB\xBFkey;<Russian>;<English>\r\n"
                           "shared;из b;from b\r\n"
                           "onlyB;только B;B only\r\n";
} // namespace

TEST_F(Localization, StartUpWithTwoFilesInOrderAndReversed)
{
  // Without a started table there is no plural rule, hence -1.
  EXPECT_EQ(get_plural_form_id(1), -1);
  DataBlock settings;
  add_files(settings, "locTable", {file("a.csv", file_a), file("b.csv", file_b)});
  ASSERT_TRUE(startup_localization_V2(settings, "Russian"));
  EXPECT_EQ(text_of("hello"), "Привет");
  // Both files hold this key and the one loaded later wins.
  EXPECT_EQ(text_of("shared"), "из b");
  EXPECT_EQ(text_of("onlyB"), "только B");
  EXPECT_EQ(text_of("count"), "%d предметов");
  // The Russian rule is active: 21 ends in 1 and gives form 0, while 5 gives form 2.
  EXPECT_EQ(get_plural_form_id(21), 0);
  EXPECT_EQ(get_plural_form_id(5), 2);

  kor::Vector<const char *> keys, texts;
  get_all_localization(keys, texts);
  // Six keys from the first file and one new key from the second; "shared" counts once and the
  // headers not at all. The order is that of first loading.
  ASSERT_EQ(keys.size(), 7u);
  EXPECT_STREQ(keys[0], "hello");
  EXPECT_STREQ(texts[0], "Привет");
  EXPECT_STREQ(keys[6], "onlyB");

  shutdown_localization();
  EXPECT_EQ(text_of("hello"), "(missing)");
  EXPECT_EQ(get_plural_form_id(1), -1);

  // Now the second file in the list is read first, so the text from the first one wins.
  settings.setBool("reverseLoad", true);
  ASSERT_TRUE(startup_localization_V2(settings, "English"));
  EXPECT_EQ(text_of("shared"), "from a");
  EXPECT_EQ(text_of("onlyB"), "B only");
  EXPECT_EQ(get_plural_form_id(1), 0);
  EXPECT_EQ(get_plural_form_id(2), 1);
}

TEST_F(Localization, ColumnFallbackAndFailures)
{
  DataBlock settings;
  // Lacks the requested Russian, so its English column is read.
  std::string noRussian = file("en.csv", "key;English;German\nk1;english text;deutsch\n");
  // Has neither Russian nor English, so the first column, French, is read.
  std::string neither = file("fr.csv", "key;French;German\nk2;texte;text\n");
  add_files(settings, "locTable", {noRussian, neither, dir.file("missing.csv")});
  LogCapture log;
  // One unreadable file makes the result false, but the other files are loaded all the same, as
  // the lookups below show.
  EXPECT_FALSE(startup_localization_V2(settings, "Russian"));
  EXPECT_EQ(log.count("E: can't load localization table from " + dir.file("missing.csv")), 1) << log.all();
  EXPECT_EQ(text_of("k1"), "english text");
  EXPECT_EQ(text_of("k2"), "texte");

  // A single file can be added later; it joins the loaded texts rather than replacing them.
  EXPECT_TRUE(load_localization_table_from_csv_V2(file("later.csv", "key;English\nk3;later").c_str()));
  EXPECT_EQ(text_of("k3"), "later");
  EXPECT_EQ(text_of("k1"), "english text");
  EXPECT_FALSE(load_localization_table_from_csv_V2(dir.file("missing.csv").c_str()));
}

TEST_F(Localization, CaseInsensitiveLookups)
{
  DataBlock settings;
  add_files(settings, "locTable", {file("a.csv", file_a)});
  ASSERT_TRUE(startup_localization_V2(settings, "English"));
  EXPECT_EQ(text_of("mixedcase", true), "Mixed");
  EXPECT_EQ(text_of("MIXEDCASE", true), "Mixed");
  EXPECT_EQ(text_of("MixedCase", false), "Mixed");
  EXPECT_EQ(text_of("mixedcase", false), "(missing)");
  EXPECT_EQ(text_of("MIXEDCASE", false), "(missing)");
  EXPECT_TRUE(does_localized_text_exist("MIXEDCASE", true));
  EXPECT_FALSE(does_localized_text_exist("MIXEDCASE", false));
  // Two keys that differ only in case: the one loaded first.
  EXPECT_EQ(text_of("dup", true), "first");
  // With the flag set, even an exact match does not count: "DUP" exists with the text "second",
  // yet the key loaded first answers.
  EXPECT_EQ(text_of("DUP", true), "first");
  EXPECT_EQ(text_of("DUP", false), "second");
}

TEST_F(Localization, MissingKeyReportedOnce)
{
  DataBlock settings;
  add_files(settings, "locTable", {file("a.csv", file_a)});
  ASSERT_TRUE(startup_localization_V2(settings, "English"));

  LogCapture log;
  EXPECT_EQ(get_localized_text_id("missing.once"), nullptr);
  EXPECT_EQ(get_localized_text_id("missing.once"), nullptr);
  EXPECT_EQ(get_optional_localized_text_id("missing.once"), nullptr);
  EXPECT_EQ(get_optional_localized_text_id("missing.optional"), nullptr);
  EXPECT_EQ(get_optional_localized_text_id("missing.optional"), nullptr);
  EXPECT_EQ(get_localized_text_id_silent("missing.silent"), nullptr);
  EXPECT_EQ(get_localized_text_id(""), nullptr);
  EXPECT_EQ(get_localized_text_id(nullptr), nullptr);
  // Each missing key is reported once, whichever function asks: the optional lookup of
  // "missing.once" adds nothing after the error. An optional key gets a debug line instead of an
  // error, and the silent lookup and empty or null keys log nothing.
  EXPECT_EQ(log.all(), "E: [LANG] error: no key 'missing.once' in localization table\n"
                       "D: [LANG] no key 'missing.optional' in localization table\n");

  // L10nMsg false silences the report and does not mark the key; without it the report comes.
  DataBlock engine;
  engine.addBlock("debug")->setBool("L10nMsg", false);
  engine_settings = &engine;
  EXPECT_EQ(get_localized_text_id("missing.quiet"), nullptr);
  EXPECT_EQ(log.count("missing.quiet"), 0);
  // The setting is read at lookup time, so the same key is reported as soon as the block is gone.
  engine_settings = nullptr;
  EXPECT_EQ(get_localized_text_id("missing.quiet"), nullptr);
  EXPECT_EQ(log.count("E: [LANG] error: no key 'missing.quiet' in localization table"), 1);

  // The display text of a missing key is the key itself, at one place until shutdown.
  const char *fake = get_fake_loc_for_missing_key("missing.once");
  EXPECT_STREQ(fake, "missing.once");
  // Compares the pointers, not the characters: a second call must give the same address.
  EXPECT_EQ(get_fake_loc_for_missing_key("missing.once"), fake);
  EXPECT_EQ(get_fake_loc_for_missing_key(nullptr), nullptr);
  EXPECT_STREQ(get_localized_text(nullptr), "");
}

TEST_F(Localization, RunTimeKeys)
{
  DataBlock settings;
  add_files(settings, "locTable", {file("a.csv", file_a)});
  ASSERT_TRUE(startup_localization_V2(settings, "English"));

  // A text from the loaded table takes precedence, so "hello" keeps its own.
  add_rta_localized_key_text("hello", "replaced?");
  add_rta_localized_key_text("rt.key", "Run time");
  // The first run-time text of a key stays; a second one is ignored.
  add_rta_localized_key_text("rt.key", "second");
  // A null text does not occupy the key, so a real text can still be added below.
  add_rta_localized_key_text("rt.late", nullptr);
  add_rta_localized_key_text(nullptr, "ignored");
  EXPECT_EQ(text_of("hello"), "Hello");
  EXPECT_EQ(text_of("rt.key"), "Run time");
  EXPECT_EQ(text_of("rt.late"), "(missing)");
  add_rta_localized_key_text("rt.late", "now");
  EXPECT_EQ(text_of("rt.late"), "now");
  // This check covers the loaded table only, although a lookup of the same key finds its text.
  EXPECT_FALSE(does_localized_text_exist("rt.key"));

  DataBlock texts;
  texts.addStr("rt.blk", "from a block");
  // Only string parameters become texts; the integer is passed over.
  texts.addInt("rt.int", 5);
  add_rta_localized_key_text(texts);
  EXPECT_EQ(text_of("rt.blk"), "from a block");
  EXPECT_EQ(text_of("rt.int"), "(missing)");

  clear_rta_localization();
  EXPECT_EQ(text_of("rt.key"), "(missing)");
}

TEST_F(Localization, FullTranslationTable)
{
  DataBlock settings;
  add_files(settings, "locTable", {file("a.csv", file_a)});
  // The second file has no Russian column and lists Polish before English. For "both" it therefore
  // replaces the Polish "jeden" with "dwa" but leaves the Russian text of the first file in place.
  add_files(settings, "locTableFull",
            {file("full1.csv", "key;English;Russian;Polish\nitem;Item;Предмет;Przedmiot\nboth;one;один;jeden\n"),
             file("full2.csv", "key;<Polish>;<English>\nboth;dwa;two\nlast;ostatni;last")});
  DataBlock *langs = settings.addBlock("text_translation")->addBlock("linux64");
  // English appears twice to check that the repeat takes no index: Polish gets 2 and German 3.
  for (const char *l : {"English", "Russian", "English", "Polish", "German"}) langs->addStr("lang", l);
  settings.addBlock("text_translation")->addStr("lang", "Japanese"); // shadowed by the platform block

  LogCapture log;
  // A listed language that a file lacks is logged but does not make the start-up fail.
  EXPECT_TRUE(startup_localization_V2(settings, "English"));
  // German is in neither file and is reported once for each; Russian is missing from the second
  // file only.
  EXPECT_EQ(log.count("E: Language 'German' not found."), 2) << log.all();
  EXPECT_EQ(log.count("Language 'Russian' not found."), 1);

  // A language listed twice has one index and one rule; the rules of the later languages stay theirs.
  EXPECT_EQ(getLangId("English"), 0);
  EXPECT_EQ(getLangId("Russian"), 1);
  EXPECT_EQ(getLangId("Polish"), 2);
  EXPECT_EQ(getLangId("German"), 3);
  EXPECT_EQ(getLangId("Japanese"), -1);
  for (int i = 0; i < 4; i++) EXPECT_EQ(getLangId(getLangById(i)), i);
  // Four languages fill the indices 0 to 3; an index outside them gives null.
  EXPECT_EQ(getLangById(4), nullptr);
  EXPECT_EQ(getLangById(-1), nullptr);
  // The same count shows that each language has its own rule: 21 gives 2 in Polish, 0 in Russian
  // and 1 in English.
  EXPECT_EQ(get_plural_form_id_for_lang("Polish", 21), 2);
  EXPECT_EQ(get_plural_form_id_for_lang("Russian", 21), 0);
  EXPECT_EQ(get_plural_form_id_for_lang("English", 21), 1);
  // German has no texts here but is listed, so its rule works; French is not listed and gives -1,
  // though a rule for that name exists.
  EXPECT_EQ(get_plural_form_id_for_lang("German", 1), 0);
  EXPECT_EQ(get_plural_form_id_for_lang("French", 1), -1);

  EXPECT_STREQ(get_localized_text_for_lang("item", "Russian"), "Предмет");
  EXPECT_STREQ(get_localized_text_for_lang("item", "Polish"), "Przedmiot");
  EXPECT_STREQ(get_localized_text_for_lang("both", "Polish"), "dwa");
  EXPECT_STREQ(get_localized_text_for_lang("both", "Russian"), "один");
  EXPECT_STREQ(get_localized_text_for_lang("last", "English"), "last");
  // Null covers three cases: a listed language without a text, a language that is not listed, and
  // an unknown key.
  EXPECT_EQ(get_localized_text_for_lang("item", "German"), nullptr);
  EXPECT_EQ(get_localized_text_for_lang("item", "French"), nullptr);
  EXPECT_EQ(get_localized_text_for_lang("nothing", "English"), nullptr);
  EXPECT_STREQ(get_localized_text_for_lang_id("item", 0), "Item");
  EXPECT_EQ(get_localized_text_for_lang_id("item", 4), nullptr);
  EXPECT_EQ(get_localized_text_for_lang_id("item", -1), nullptr);
}

TEST_F(Localization, SecondStartUpWithOtherLanguages)
{
  std::string full = file("full.csv", "key;English;Russian;German\nitem;Item;Предмет;Gegenstand\n");
  DataBlock first;
  add_files(first, "locTableFull", {full});
  for (const char *l : {"English", "Russian"}) first.addBlock("text_translation")->addStr("lang", l);
  ASSERT_TRUE(startup_localization_V2(first, "English"));
  EXPECT_STREQ(get_localized_text_for_lang("item", "Russian"), "Предмет");

  // Without a shutdown: the loaded texts follow their languages to the new indices.
  DataBlock second;
  // Only the new file is named here; "item" can come only from the first start-up.
  add_files(second, "locTableFull", {file("extra.csv", "key;German;Russian\nextra;Extra;Доп\n")});
  for (const char *l : {"German", "Russian", "Czech"}) second.addBlock("text_translation")->addStr("lang", l);
  LogCapture log;
  ASSERT_TRUE(startup_localization_V2(second, "German"));
  EXPECT_EQ(getLangId("German"), 0);
  EXPECT_EQ(getLangId("English"), -1);
  EXPECT_STREQ(get_localized_text_for_lang("item", "Russian"), "Предмет");
  // German now has index 0, which was English before. The null shows that the old English text
  // does not pass for German, and that the German column skipped by the first start-up is not read
  // afterwards.
  EXPECT_EQ(get_localized_text_for_lang("item", "German"), nullptr);
  EXPECT_STREQ(get_localized_text_for_lang("extra", "German"), "Extra");
  EXPECT_STREQ(get_localized_text_for_lang("extra", "Russian"), "Доп");
  // The new file has no Czech column, but the Czech rule is set up regardless: 3 gives form 1.
  EXPECT_EQ(get_localized_text_for_lang("extra", "Czech"), nullptr);
  EXPECT_EQ(get_plural_form_id_for_lang("Czech", 3), 1);
  EXPECT_EQ(get_plural_form_id_for_lang("Russian", 3), 1);
  EXPECT_EQ(get_plural_form_id_for_lang("German", 3), 1);
  // The call without a language follows the one given to the latest start-up, German.
  EXPECT_EQ(get_plural_form_id(1), 0);
}

TEST_F(Localization, NoRuleForTheLanguage)
{
  DataBlock settings;
  add_files(settings, "locTable", {file("a.csv", "key;Japanese\nk;v\n")});
  ASSERT_TRUE(startup_localization_V2(settings, "Japanese"));
  // A language without a rule still loads its texts; only the plural form is -1.
  EXPECT_EQ(get_plural_form_id(1), -1);
  EXPECT_EQ(text_of("k"), "v");
}

TEST_F(Localization, DefaultLanguage)
{
  EXPECT_FALSE(is_default_lang_override_set());
  // With neither an override nor settings, English is the default, and the forced language is
  // empty.
  EXPECT_STREQ(get_default_lang(), "English");
  EXPECT_STREQ(get_force_language(), "");
  EXPECT_STREQ(get_current_language(), "English");

  DataBlock loc;
  loc.setStr("default_lang", "French");
  DataBlock *listed = loc.addBlock("full_translation");
  listed->addStr("lang", "English");
  listed->addStr("lang", "German");
  // The language that applies without a block, English, is in the list, so it goes before
  // "default_lang".
  EXPECT_STREQ(get_default_lang(loc), "English");

  // The name comes back with a capital letter, whatever case it was given in.
  set_default_lang_override("russian");
  EXPECT_TRUE(is_default_lang_override_set());
  EXPECT_STREQ(get_default_lang(), "Russian");
  EXPECT_STREQ(get_force_language(), "Russian");
  EXPECT_STREQ(get_current_language(), "Russian");
  // Russian is not in the list, so the block's own default is used.
  EXPECT_STREQ(get_default_lang(loc), "French");

  DataBlock engine;
  engine.addBlock("langAlias")->setStr("russian", "Ukrainian");
  engine_settings = &engine;
  // The alias of the override name replaces it: "russian" now gives Ukrainian.
  EXPECT_STREQ(get_default_lang(), "Ukrainian");

  // German has no alias and is listed, so it is accepted as it is; Polish below is not listed and
  // falls back to French.
  set_default_lang_override("german");
  EXPECT_STREQ(get_default_lang(loc), "German");
  set_default_lang_override("Polish");
  EXPECT_STREQ(get_default_lang(loc), "French");
  // A platform block of the listed languages takes the place of the block itself.
  loc.addBlock("full_translation")->addBlock("linux64")->addStr("lang", "polish");
  // The listed name is in lower case, so the match ignores case and the result has the usual
  // spelling.
  EXPECT_STREQ(get_default_lang(loc), "Polish");

  // An empty name removes the override just as null does in TearDown().
  set_default_lang_override("");
  EXPECT_FALSE(is_default_lang_override_set());
  EXPECT_STREQ(get_current_language(), "English");
  // Writes into the block that the hook returns, where the current language is then read from.
  set_language_to_settings("Czech");
  EXPECT_STREQ(engine.getStr("language", ""), "Czech");
  EXPECT_STREQ(get_current_language(), "Czech");
  engine_settings = nullptr;
  // With no settings block there is nowhere to write; the call only has to return.
  set_language_to_settings("Czech");
}

TEST_F(Localization, StreamsAndFirstGenerationForms)
{
  const char text[] = "key;German;English\nfrom.stream;gestreamt;streamed";
  // The length leaves out the terminating NUL, which is not part of the file.
  InPlaceMemLoadCB stream(text, int(sizeof text - 1));
  // Works without a start-up, and picks the English column by name although German comes first.
  EXPECT_TRUE(load_localization_table_from_csv_V2(&stream));
  EXPECT_EQ(text_of("from.stream"), "streamed");
  // The cast chooses the stream overload; a bare nullptr would also fit the one that takes a path.
  EXPECT_FALSE(load_localization_table_from_csv_V2((MemGeneralLoadCB *)nullptr));
  // Empties the table, so that the checks below see only texts of the older loader.
  shutdown_localization();

  // The first generation reads a fixed column and takes the header row for a key.
  DataBlock settings;
  add_files(settings, "locTable", {file("a.csv", "key;English;Russian\nhello;Hello;Привет\n")});
  // The empty block is enough to trigger the message, and the start-up still succeeds.
  settings.addBlock("locTableFull");
  LogCapture log;
  // Column 1 is the second field after the key, Russian, whatever the header says.
  EXPECT_TRUE(startup_localization(settings, 1));
  EXPECT_EQ(log.count("E: locTableFull block not supported for startup_localization"), 1) << log.all();
  EXPECT_EQ(text_of("hello"), "Привет");
  EXPECT_EQ(text_of("key"), "Russian");
  // This start-up is given a column and no language name, so no plural rule is chosen.
  EXPECT_EQ(get_plural_form_id(1), -1);

  const char moreText[] = "extra;E;Э\n";
  InPlaceMemLoadCB more(moreText, int(sizeof moreText - 1));
  // The stream form takes its own column number, so this text is read from column 0 although the
  // start-up used 1.
  EXPECT_TRUE(load_localization_table_from_csv(&more, 0));
  EXPECT_EQ(text_of("extra"), "E");
}
