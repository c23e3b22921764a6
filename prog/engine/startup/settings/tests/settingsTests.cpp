// The settings loader end to end (settings file, platform patch, configuration under rules, command-line
// overrides), its patch names, the texture-streaming file, the holder, and the override syntax and filter.
#include <startup/kor_settings.h>

#include "../settingsPatch.h"
#include "settingsTestUtil.h"

#include <debug/kor_kernelHooks.h>
#include <startup/kor_argv.h>

#include <kor_testSupport.h>

// Runs the settings loader on files written to a temporary folder and compares the resulting trees
// as compact text, so the layout of an expected tree does not matter. Settings, getter hooks, the
// argument table, the lists of LogCatcher and the names the override filter protects are shared by
// the whole process, so a test can see what an earlier one left. The fixture therefore fills the
// argument table before each of its tests, and its "config" options reach the loads that apply the
// command line.
void init_test_command_line()
{
  // One array with embedded zeros puts the arguments back to back, as a real command line has
  // them. It is static because the argument table goes on using this memory as the title area
  // after the call.
  static char block[] = "prog\0-config:graphics/vsync:b=yes\0-config:noEquals\0-config:sound/voice:r=0.7";
  static char *argv[5];
  // SetUp comes here before each test of the fixture, but the table can be filled only once per
  // process.
  if (kgs_argv) return;
  argv[0] = block;
  // Each argument starts one past the zero of the one before: "prog" has 4 characters, so argv[1]
  // is block + 5. The static argv[4] stays null and ends the list.
  for (int i = 1; i < 4; i++) argv[i] = argv[i - 1] + strlen(argv[i - 1]) + 1;
  kgs_init_argv(4, argv);
}

namespace
{
class Settings : public testing::Test
{
protected:
  TempDir dir;
  void SetUp() override { init_test_command_line(); }
};
} // namespace

TEST_F(Settings, FileWithPatchConfigurationAndCommandLine)
{
  // A value in the rules only names what may be overridden and does not limit it: fps:i=0 here
  // still lets 60 through.
  std::string settings =
      dir.write("settings.blk", "__allowedConfigOverrides{\n"
                                "  graphics{ vsync:b=no; fps:i=0; }\n"
                                "  sound{ __allow_all_params:b=yes; __exclude_allow{ master:i=0; } }\n"
                                "}\n"
                                "graphics{ vsync:b=no; fps:i=30; quality:t=\"low\"; }\n"
                                "sound{ master:r=1; music:r=0.5; }\n"
                                "debug{ level:i=0; }\n");
  dir.write("settings.linux64.patch", "\"@override:graphics\"{ \"@override:quality\":t=\"high\"; }\n"
                                      "\"@delete:debug\"{}");
  // A patch for a console model that is not running. Were it applied, wrong:b=yes would show up in
  // the comparison of the whole tree.
  dir.write("settings.ps4Pro.patch", "wrong:b=yes");
  // Each entry takes another route: quality has no rule, master is excluded by name, the block
  // "other" is not in the rules at all, and voice is replaced by the command line's 0.7 before it
  // is merged.
  std::string config = dir.write("config.blk", "__allow_force_apply_all:b=no\n"
                                               "graphics{ vsync:b=no; fps:i=60; quality:t=\"ultra\"; }\n"
                                               "sound{ master:r=0.1; music:r=0.9; voice:r=0.3; }\n"
                                               "other{ x:i=1; }\n");
  LogCatcher log;
  kgs_load_settings_blk(true, settings.c_str(), config.c_str(), false, false, true);

  // The patch raised the quality and removed the debug block; of the configuration (with the command line's
  // vsync and voice over it) only what the rules allow arrived: fps, vsync, music and voice, not master or quality.
  EXPECT_EQ(compact(*get_settings_blk()), norm("__settings_blk_path:t=\"" + settings +
                                               "\"\n"
                                               "__allowedConfigOverrides{\n"
                                               "  graphics{ vsync:b=no; fps:i=0; }\n"
                                               "  sound{ __allow_all_params:b=yes; __exclude_allow{ master:i=0; } }\n"
                                               "}\n"
                                               "graphics{ vsync:b=yes; fps:i=60; quality:t=\"high\"; }\n"
                                               "sound{ master:r=1; music:r=0.9; voice:r=0.7; }\n"));
  EXPECT_TRUE(LogCatcher::has(LOGLEVEL_DEBUG,
                              "kgs_load_settings_blk: patching with " + dir.file("settings.linux64.patch") + ": 1"));
  EXPECT_TRUE(LogCatcher::has(LOGLEVEL_DEBUG, "applied 'graphics/vsync:b=yes' to 'config'"));
  EXPECT_EQ(dblk::get_flags(*get_settings_blk()), dblk::ReadFlags());

  // Loaded again without a name, the file recorded last is used; a configuration in whole merges everything.
  std::string whole = dir.write("whole.blk", "graphics{ quality:t=\"ultra\"; }\nextra:i=5\n");
  kgs_load_settings_blk(false, nullptr, whole.c_str(), false, true, true);
  const DataBlock &s = *get_settings_blk();
  EXPECT_STREQ(s.getStr("__settings_blk_path"), settings.c_str());
  EXPECT_STREQ(s.getBlockByName(s.getNameId("graphics"))->getStr("quality"), "ultra");
  EXPECT_EQ(s.getInt("extra", 0), 5);
  const DataBlock *copy = s.getBlockByName(s.getNameId("originalConfigBlk"));
  ASSERT_NE(copy, nullptr);
  // The copy has neither vsync nor voice, so it holds the configuration as its file gave it,
  // without the command line's values.
  EXPECT_EQ(compact(*copy), norm("extra:i=5\ngraphics{ quality:t=\"ultra\"; }\n"));
}

TEST_F(Settings, PatchFailingToParseIsLoggedAndMissingOneIsQuiet)
{
  std::string settings = dir.write("s.blk", "a:i=1\n");
  // The block left open makes the parse fail after a valid parameter. The log line then ends in 0,
  // where a patch that was applied gives 1, and the value from the settings file survives.
  dir.write("s.linux64.patch", "b:i=2\nc{");
  LogCatcher log;
  DataBlock none;
  kgs_load_settings_blk_ex(none, settings.c_str(), none, false, false, false);
  EXPECT_TRUE(
      LogCatcher::has(LOGLEVEL_DEBUG, "kgs_load_settings_blk: patching with " + dir.file("s.linux64.patch") + ": 0"));
  EXPECT_EQ(get_settings_blk()->getInt("a", 0), 1);

  std::string other = dir.write("t.blk", "a:i=3\n");
  // The lists are static, so this second catcher clears the lines of the first, among them its
  // "patching" line. It also saves the first one's handlers, and destruction in reverse order puts
  // them back correctly.
  LogCatcher quiet;
  kgs_load_settings_blk_ex(none, other.c_str(), none, false, false, false);
  EXPECT_EQ(get_settings_blk()->getInt("a", 0), 3);
  for (const LogCatcher::Line &l : LogCatcher::lines) EXPECT_EQ(l.text.find("patching"), std::string::npos) << l.text;
}

TEST(SettingsPatch, CandidateNames)
{
  struct Row
  {
    const char *fname, *id;
    int model;
    std::vector<std::string> tried;
  };
  // The model's own patch comes first, the platform's second. A final "blk" in either case gives
  // way to the id and ".patch", so "settings.blk" becomes "settings." + "linux64" + ".patch". Any
  // other name is kept whole and gets the id with no dot between, as "cfg.txt" shows, and a dot in
  // a folder name does not count as an extension.
  const Row rows[] = {
      {"settings.blk", "linux64", 0, {"settings.linux64.patch"}},
      {"settings.blk", "linux64", 2, {"settings.ps4Pro.patch", "settings.linux64.patch"}},
      {"settings.blk", "linux64", 9, {"settings.ps5Pro.patch", "settings.linux64.patch"}},
      {"settings.blk", "x", 0, {"settings.x.patch"}},
      {"dir.v2/SETTINGS.BLK", "linux64", 7, {"dir.v2/SETTINGS.xboxScarlettX.patch", "dir.v2/SETTINGS.linux64.patch"}},
      {"cfg.txt", "linux64", 0, {"cfg.txtlinux64.patch"}},
      {"noext", "a_B9", 0, {"noexta_B9.patch"}},
  };
  for (const Row &r : rows)
  {
    char out[2][516];
    int n = settings_patch_candidates(r.fname, r.id, r.model, out);
    ASSERT_EQ(n, int(r.tried.size())) << r.fname;
    for (int i = 0; i < n; i++) EXPECT_EQ(out[i], r.tried[i]) << r.fname;
  }

  // A platform id that could leave the folder or name another file is refused and the default one used.
  for (const char *bad : {"../../etc/x", "a/b", "x.y", "", "a b", "\xC3\xA9"})
  {
    // A new catcher for each id empties the list, so the message found below belongs to this id.
    LogCatcher log;
    char out[2][516];
    ASSERT_EQ(settings_patch_candidates("/cfg/settings.blk", bad, 0, out), 1);
    EXPECT_STREQ(out[0], "/cfg/settings.linux64.patch");
    EXPECT_TRUE(LogCatcher::has(LOGLEVEL_ERR, std::string("usePlatformPatch '") + bad +
                                                  "' refused: a patch name holds only letters, digits and '_'"));
  }

  // Long names are cut to fit the 516-byte buffer.
  std::string longName(600, 'a');
  char out[2][516];
  ASSERT_EQ(settings_patch_candidates(longName.c_str(), "linux64", 0, out), 1);
  // 515 characters and the closing zero fill the buffer, so nothing of the platform id or of
  // ".patch" is left.
  EXPECT_EQ(std::string(out[0]), std::string(515, 'a'));
}

TEST_F(Settings, TextureStreamingFile)
{
  KorvoSettingsBlkHolder holder;
  std::string ts = dir.write("ts.blk", "texStreaming{ budget:i=512; }\nunrelated:i=1\n");
  std::string settings = dir.write("settings.blk", "texStreamingFile:t=\"" + ts +
                                                       "\"\ntexStreaming{ old:i=1; }\n"
                                                       "texStreaming{ older:i=2; }\nkeep:i=3\n");
  DataBlock none;
  kgs_load_settings_blk_ex(none, settings.c_str(), none, false, false, true);
  // With the last argument true, the named file's texStreaming block replaces both blocks of the
  // settings file, and the texStreamingFile parameter goes away. The file's other content,
  // unrelated:i=1, is not taken over.
  EXPECT_EQ(compact(*get_settings_blk()),
            norm("keep:i=3\n__settings_blk_path:t=\"" + settings + "\"\ntexStreaming{ budget:i=512; }\n"));

  std::string plain = dir.write("plain.blk", "texStreamingFile:t=\"" + ts + "\"\n");
  kgs_load_settings_blk_ex(none, plain.c_str(), none, false, false, false);
  // With the last argument false the named file is not used: its parameter stays, and an empty
  // texStreaming block is added.
  EXPECT_EQ(compact(*get_settings_blk()),
            norm("texStreamingFile:t=\"" + ts + "\"\n__settings_blk_path:t=\"" + plain + "\"\ntexStreaming{}\n"));

  // Asked for, a missing file or a file without the block is fatal.
  std::string missing = dir.write("missing.blk", "texStreamingFile:t=\"" + dir.file("nope.blk") + "\"\n");
  std::string empty = dir.write("empty.blk", "a:i=1\n");
  std::string noBlock = dir.write("noblock.blk", "texStreamingFile:t=\"" + empty + "\"\n");
  // The catcher makes a fatal error return, so both loads below run on to their end and leave
  // their messages in the list.
  LogCatcher log;
  kgs_load_settings_blk_ex(none, missing.c_str(), none, false, false, true);
  kgs_load_settings_blk_ex(none, noBlock.c_str(), none, false, false, true);
  const std::vector<std::string> &f = LogCatcher::fatals;
  // Stops the test when there are fewer than two messages, since the index size() - 2 would wrap
  // around. The checks count from the end, so earlier messages do no harm.
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(f[f.size() - 2], "failed to load texStreamingFile=" + dir.file("nope.blk"));
  EXPECT_EQ(f.back(), "failed to get texStreaming block in texStreamingFile=" + empty);
}

TEST_F(Settings, HolderInstallsAndEmpties)
{
  {
    KorvoSettingsBlkHolder holder;
    EXPECT_EQ(kgs_get_settings(), get_settings_blk());
    EXPECT_EQ(kgs_get_game_params(), get_game_params_blk());
    std::string params = dir.write("params.blk", "speed:r=2\n");
    EXPECT_TRUE(kgs_load_game_params_blk(params.c_str()));
    EXPECT_EQ(get_game_params_blk()->getReal("speed", 0), 2.f);
    get_settings_blk()->addInt("x", 1);
    EXPECT_FALSE(kgs_load_game_params_blk(dir.file("none.blk").c_str()));
  }
  // The getters still work once the holder is gone, but x and speed, set within its scope, are no
  // longer there.
  EXPECT_EQ(get_settings_blk()->paramCount(), 0u);
  EXPECT_EQ(get_game_params_blk()->paramCount(), 0u);
  // The hooks are function pointers shared by the whole process, so the defaults are put back for
  // the tests that follow.
  kgs_get_settings = &default_get_settings;
  kgs_get_game_params = &default_get_game_params;
}

TEST_F(Settings, CommandLineOverrides)
{
  LogCatcher log;
  DataBlock blk;
  // Blocks on the path are created as needed, and a second value for a/b replaces the first
  // instead of adding a duplicate. Leading and doubled slashes are skipped, while a '/' or '='
  // inside the quoted value stays part of it.
  kgs_apply_command_line_arg_to_blk(blk, "a/b:i=1", "test");
  kgs_apply_command_line_arg_to_blk(blk, "a/b:i=2", "test");
  kgs_apply_command_line_arg_to_blk(blk, "//p//path:t=\"x/y=z\"", "test");
  kgs_apply_command_line_arg_to_blk(blk, "top:b=yes", "test");
  EXPECT_EQ(compact(blk), norm("top:b=yes\na{ b:i=2; }\np{ path:t=\"x/y=z\"; }\n"));
  EXPECT_TRUE(LogCatcher::has(LOGLEVEL_DEBUG, "applied 'a/b:i=2' to 'test'"));

  // What does not parse is a warning and changes nothing, not even the blocks on its way.
  for (const char *bad : {"q/r:i=notanumber", "=1", "///", "q/r"})
  {
    kgs_apply_command_line_arg_to_blk(blk, bad, "test");
    EXPECT_TRUE(LogCatcher::has(LOGLEVEL_WARN, std::string("can't apply '") + bad + "' to 'test'")) << bad;
  }
  EXPECT_EQ(compact(blk), norm("top:b=yes\na{ b:i=2; }\np{ path:t=\"x/y=z\"; }\n"));

  // The command line's "config" options with '=' only, through a filter when one is given.
  DataBlock all;
  kgs_apply_command_line_to_config(all);
  // The option "noEquals" leaves no trace, and the first '=' is enough for the other two to be
  // applied.
  EXPECT_EQ(compact(all), norm("graphics{ vsync:b=yes; }\nsound{ voice:r=0.7; }\n"));
  SettingsNameMap changed;
  // The filter turns down sound/voice, so not even an empty sound block appears. The name stays
  // protected for filters made later in this process.
  changed.addNameId("sound/voice");
  DataBlock filtered;
  kgs_apply_command_line_to_config(filtered, gen_default_override_filter(&changed));
  EXPECT_EQ(compact(filtered), norm("graphics{ vsync:b=yes; }\n"));
}

TEST(SettingsFilter, ProtectedNamesStayProtected)
{
  SettingsNameMap changed;
  changed.addNameId("a/b");
  OverrideFilter filter = gen_default_override_filter(&changed);
  // The name before the ':' is compared whole and the type plays no part: a/b is refused as i and
  // later as r, while a/bc passes although it begins with a/b.
  EXPECT_FALSE(filter("a/b:i=1"));
  EXPECT_TRUE(filter("a/c:i=1"));
  EXPECT_TRUE(filter("x=1"));
  // Names given once stay protected for later filters too.
  OverrideFilter later = gen_default_override_filter(nullptr);
  EXPECT_FALSE(later("a/b:r=2"));
  EXPECT_TRUE(later("a/bc:r=2"));
  std::string longText(300, 'z');
  EXPECT_TRUE(later(longText.c_str()));
}
