// The two merge policies, single parameter copies, and applying a configuration under the override rules.
#include <startup/kor_settings.h>

#include "settingsTestUtil.h"

// Pins down how settings blocks are merged and how override rules filter a configuration. Blocks
// are built from short texts, changed by the functions under test, and compared as normalized
// text, so the order of parameters counts as well as their values. The tests go from the bare
// merge policies through single parameter copies to whole configurations, and end with the two
// rule functions called on their own. One test uses the global settings block and empties it
// afterwards.
TEST(SettingsMerge, OverrideAllAndPreserveOrder)
{
  struct Row
  {
    const char *dest, *src, *overrideAll, *preserveOrder;
  };
  // Where a name repeats, the two policies differ most: overriding drops every old "a" and appends
  // the new ones, while preserving order fills the old places first.
  const Row rows[] = {
      {"a:i=1; b:i=2; a:i=3", "a:i=9", "b:i=2; a:i=9", "a:i=9; b:i=2"},
      {"a:i=1; b:i=2; a:i=3", "a:i=7; a:i=8; a:i=9", "b:i=2; a:i=7; a:i=8; a:i=9", "a:i=7; b:i=2; a:i=8; a:i=9"},
      {"a:i=1; b:i=2", "c:t=\"x\"; a:i=5", "b:i=2; c:t=\"x\"; a:i=5", "a:i=5; b:i=2; c:t=\"x\""},
      {"a:i=1; a:i=2; a:i=3; b:i=4", "a:i=8; a:i=9", "b:i=4; a:i=8; a:i=9", "a:i=8; a:i=9; b:i=4"},
      {"", "p:p3=1,2,3; q:m=[[1,0,0][0,1,0][0,0,1][4,5,6]]", "p:p3=1,2,3; q:m=[[1,0,0][0,1,0][0,0,1][4,5,6]]",
       "p:p3=1,2,3; q:m=[[1,0,0][0,1,0][0,0,1][4,5,6]]"},
      // A source name already in dest with another type keeps dest's value where the setter refuses it.
      {"a:i=1; b:i=2", "a:r=2.5", "b:i=2; a:r=2.5", "a:i=1; b:i=2"},
  };
  LogCatcher log; // the refused type change is reported
  for (const Row &r : rows)
  {
    DataBlock src = blk_of(r.src);
    // Each policy gets its own fresh copy of dest, since merging changes it in place.
    DataBlock a = blk_of(r.dest), b = blk_of(r.dest);
    merge_data_block(a, src, blkmerge::OverrideAll());
    merge_data_block_and_save_order(b, src);
    EXPECT_EQ(compact(a), norm(r.overrideAll)) << r.dest << " <- " << r.src;
    EXPECT_EQ(compact(b), norm(r.preserveOrder)) << r.dest << " <- " << r.src;
    // The tagged overload and the separately named function have to give the same result.
    DataBlock c = blk_of(r.dest);
    merge_data_block(c, src, blkmerge::PreserveOrder());
    EXPECT_EQ(compact(c), compact(b));
  }
}

// Covers child blocks whose names are new to dest, already there, and nested.
TEST(SettingsMerge, ChildBlocks)
{
  DataBlock src = blk_of("x{ a:i=1; } x{ b:i=2; } y{ c:i=3; }");
  DataBlock without = blk_of("z{}");
  merge_data_block(without, src, blkmerge::OverrideAll());
  // dest had no "x", so the two source blocks of that name stay apart.
  EXPECT_EQ(compact(without), norm("z{} x{ a:i=1; } x{ b:i=2; } y{ c:i=3; }"));

  DataBlock with = blk_of("x{ a:i=0; k:i=7; } y{}");
  merge_data_block(with, src, blkmerge::OverrideAll());
  // Here "x" was present, so both source blocks go into it: the first moves "a" behind "k" with
  // its new value, the second adds "b".
  EXPECT_EQ(compact(with), norm("x{ k:i=7; a:i=1; b:i=2; } y{ c:i=3; }"));

  DataBlock deep = blk_of("g{ h{ v:i=1; w:i=2; } }");
  merge_data_block_and_save_order(deep, blk_of("g{ h{ v:i=5; } n{} }"));
  // "w" is not in the source and stays; "v" keeps its place in the nested block.
  EXPECT_EQ(compact(deep), norm("g{ h{ v:i=5; w:i=2; } n{} }"));
}

// The expected numbers are positions in dest, which starts with three parameters.
TEST(SettingsMerge, AddOverrideParam)
{
  DataBlock src = blk_of("a:i=5; s:t=\"new\"; c:c=1,2,3,4; l:i64=9000000000");
  DataBlock dest = blk_of("a:i=1; a:i=2; s:t=\"old\"");
  // Overwriting reaches only the first "a"; the second keeps its 2.
  EXPECT_EQ(addOverrideParam(dest, src, 0, true), 0);
  // Adding leaves the old "s" at index 2 and puts the new one at 3.
  EXPECT_EQ(addOverrideParam(dest, src, 1, false), 3);
  // Overwriting under a name dest lacks adds it, here under the replacement name and not the
  // source's "c".
  EXPECT_EQ(addOverrideParam(dest, src, 2, true, "colour"), 4);
  // 9000000000 does not fit 32 bits, so a copy through the int type would show.
  EXPECT_EQ(addOverrideParam(dest, src, 3, false), 5);
  EXPECT_EQ(compact(dest), norm("a:i=5; a:i=2; s:t=\"old\"; s:t=\"new\"; colour:c=1,2,3,4; l:i64=9000000000"));
}

// Each row runs one configuration against one settings block; configAfter null means the
// configuration must come out unchanged.
TEST(SettingsConfig, RulesDecideWhatIsApplied)
{
  struct Row
  {
    const char *settings, *config, *result, *configAfter;
  };
  const Row rows[] = {
      // No rules and no "__allow_force_apply_all": the whole configuration is merged.
      {"graphics{ vsync:b=no; }", "graphics{ vsync:b=yes; fps:i=60; } x:i=1",
       "x:i=1; graphics{ vsync:b=yes; fps:i=60; }", nullptr},
      // Not in whole and no rules: nothing.
      {"graphics{ vsync:b=no; }", "__allow_force_apply_all:b=no; graphics{ vsync:b=yes; }", "graphics{ vsync:b=no; }",
       nullptr},
      // Not in whole: only what the rules name.
      {"__allowedConfigOverrides{ graphics{ vsync:b=no; } } graphics{ vsync:b=no; }",
       "__allow_force_apply_all:b=no; graphics{ vsync:b=yes; fps:i=60; }",
       "__allowedConfigOverrides{ graphics{ vsync:b=no; } } graphics{ vsync:b=yes; }", nullptr},
      // In whole: the excluded parameters leave the configuration itself first.
      {"__allowedConfigOverrides{ graphics{ __exclude_allow{ fps:i=0; } } } graphics{ fps:i=30; }",
       "graphics{ fps:i=60; fps:i=70; vsync:b=yes; }",
       "__allowedConfigOverrides{ graphics{ __exclude_allow{ fps:i=0; } } } graphics{ fps:i=30; vsync:b=yes; }",
       "graphics{ vsync:b=yes; }"},
      // ... unless the configuration says to ignore the exclusions.
      {"__allowedConfigOverrides{ graphics{ __exclude_allow{ fps:i=0; } } } graphics{ fps:i=30; }",
       "__ignore_override_excludes:b=yes; graphics{ fps:i=60; }",
       "__ignore_override_excludes:b=yes; __allowedConfigOverrides{ graphics{ __exclude_allow{ fps:i=0; } } } "
       "graphics{ fps:i=60; }",
       "__ignore_override_excludes:b=yes; graphics{ fps:i=60; }"},
      // Not in whole: every parameter of a block that allows all, except the excluded, and no child without rules.
      {"__allowedConfigOverrides{ s{ __allow_all_params:b=yes; __exclude_allow{ m:i=0; } } } s{ m:r=1; }",
       "__allow_force_apply_all:b=no; s{ m:r=2; v:r=3; w:t=\"x\"; } t{ a:i=1; }",
       "__allowedConfigOverrides{ s{ __allow_all_params:b=yes; __exclude_allow{ m:i=0; } } } "
       "s{ m:r=1; v:r=3; w:t=\"x\"; }",
       nullptr},
  };
  for (const Row &r : rows)
  {
    // Both blocks are new for each row because the call may strip the configuration too.
    DataBlock dest = blk_of(r.settings), config = blk_of(r.config);
    kgs_apply_config_blk_ex(dest, config, false, false, false);
    EXPECT_EQ(compact(dest), norm(r.result)) << r.settings << " <- " << r.config;
    EXPECT_EQ(compact(config), norm(r.configAfter ? r.configAfter : r.config)) << r.config;
  }
}

// First the explicit destination with copy and order kept, then the shortcut that works on the
// global settings.
TEST(SettingsConfig, KeepsACopyAndPreservesOrder)
{
  DataBlock dest = blk_of("a:i=1; b:i=2; a:i=3; originalConfigBlk{ old:i=1; }");
  DataBlock config = blk_of("a:i=9; c:i=4");
  kgs_apply_config_blk_ex(dest, config, false, true, true);
  // The stale "old" is gone from the copy, which holds the configuration as given, while the
  // merged "a" stays in first place and the second "a" is dropped.
  EXPECT_EQ(compact(dest), norm("a:i=9; b:i=2; c:i=4; originalConfigBlk{ a:i=9; c:i=4; }"));

  DataBlock settings = blk_of("x:i=1");
  DataBlock config2 = blk_of("x:i=2; y:i=3");
  DataBlock *global = get_settings_blk();
  global->setFrom(&settings);
  kgs_apply_config_blk(config2, false, false, false);
  EXPECT_EQ(compact(*global), norm("x:i=2; y:i=3"));
  // The block is shared by the whole program, so it must not carry these values into other tests.
  global->reset();
}

// One rules block serves both functions, which read it in opposite ways: copying needs permission,
// removing needs an exclusion.
TEST(SettingsConfig, CopyAndRemoveByRules)
{
  DataBlock rules =
      blk_of("a:i=0; __exclude_allow{ b:i=0; } k{ __allow_all_params:b=yes; } m{ __exclude_allow{ z:i=0; } }");
  DataBlock src = blk_of("a:i=1; b:i=2; c:i=3; k{ p:i=4; q:i=5; } l{ r:i=6; } m{ z:i=7; y:i=8; }");
  DataBlock dest;
  copy_blk_params(dest, src, rules);
  // "c" is not named and "l" has no rules, so neither is copied; "k" allows all. In "m", "z" is
  // excluded and "y" not named, which leaves an empty block.
  EXPECT_EQ(compact(dest), norm("a:i=1; k{ p:i=4; q:i=5; } m{}"));

  DataBlock config = blk_of("a:i=1; b:i=2; b:i=3; m{ z:i=7; y:i=8; } m{ z:i=9; }");
  remove_disallowed_params(config, rules);
  // Both "b" values go, and both "m" blocks lose "z"; "y" stays, as it is not excluded.
  EXPECT_EQ(compact(config), norm("a:i=1; m{ y:i=8; } m{}"));
}
