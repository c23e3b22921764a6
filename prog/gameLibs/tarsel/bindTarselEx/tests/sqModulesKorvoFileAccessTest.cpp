// The module file access over the engine's file layer: search targets, name resolution by requiring script,
// configuration bit, named mount and real-file switch, whole sources from images and real files, and require.
#include "fsFixture.h"

#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"

#include <bindTarselEx/sqModulesKorvoFileAccess.h>
#include <osApiWrappers/kor_namedMounts.h>

#include <unistd.h>

namespace
{
// With bits 0 the choice is exclusive and rests on the exact, case-sensitive ending: "a.nut" and
// even ".nut" go to script, while "a.NUT" and "nut" go to native. With bits 1 both targets are
// asked for, whatever the name.
TEST(SqModulesKorvoFileAccess, SearchTargets)
{
  struct Case
  {
    const char *name;
    SqModulesConfigBits bits;
    bool native, script;
  } cases[] = {
      {"a.nut", 0, false, true}, {"a.NUT", 0, true, false}, {"json", 0, true, false},
      {"a.n", 0, true, false},   {".nut", 0, false, true},  {"nut", 0, true, false},
      {"a.nut", 1, true, true},  {"json", 1, true, true},   {"a", 1, true, true},
  };
  for (const Case &c : cases)
  {
    SqModulesKorvoFileAccess access(false, c.bits);
    // Both flags start at the opposite of the expected value, so a call that leaves one of them
    // untouched fails the row.
    bool native = !c.native, script = !c.script;
    access.getSearchTargets(c.name, native, script);
    EXPECT_EQ(native, c.native) << c.name << " bits " << c.bits;
    EXPECT_EQ(script, c.script) << c.name << " bits " << c.bits;
  }
  EXPECT_EQ(sq_modules_korvo_file_access.configBits, 0u);
  EXPECT_FALSE(sq_modules_korvo_file_access.useRealPath);
  EXPECT_FALSE(sq_modules_korvo_file_access.selfOwning);
  // This switch is static, so it is shared by every access object. The expectation holds only
  // while no earlier code has left it off.
  EXPECT_TRUE(SqModulesKorvoFileAccess::tryOpenFilesFromRealFS);
}

TEST(SqModulesKorvoFileAccess, RelativeNames)
{
  SqModulesKorvoFileAccess access(false, 0);
  // The name is joined to the folder of the requiring script, then folded: "scripts" +
  // "../lib/x.nut" loses "scripts" to the ".." and leaves "lib/x.nut".
  EXPECT_EQ(access.makeRelativeFilename("scripts/main.nut", "../lib/x.nut"), "lib/x.nut");
  EXPECT_EQ(access.makeRelativeFilename("main.nut", "./x.nut"), "x.nut");
  // Backslashes in the script name become slashes and the doubled slash shrinks to one, so the
  // result has a single spelling.
  EXPECT_EQ(access.makeRelativeFilename("a\\b\\main.nut", "c//x.nut"), "a/b/c/x.nut");
  // The mount prefix acts as the first folder: ".." removes "a" and leaves "%mnt" in place.
  EXPECT_EQ(access.makeRelativeFilename("%mnt/a/main.nut", "../x.nut"), "%mnt/x.nut");
  // No length limit: the folder of a long script name is kept whole.
  const std::string longFolder(700, 'd');
  EXPECT_EQ(access.makeRelativeFilename((longFolder + "/main.nut").c_str(), "x.nut"), longFolder + "/x.nut");
}

TEST(SqModulesKorvoFileAccess, ResolveByTable)
{
  // The first list is written as real files, the second goes into an image. Only names from the
  // second list can still be found when real files are switched off.
  FsFixture t({{"scripts/main.nut", "return 1"},
               {"scripts/sub/y.nut", "return 2"},
               {"scripts/plain", "return 3"},
               {"scripts/dir/inside.nut", ""},
               {"lib/x.nut", "return 4"},
               {"x.nut", "return 5"},
               {"disk/only.nut", "return 6"}},
              {{"img/only.nut", "return 7"}, {"scripts/imgmod.nut", "return 8"}});
  const std::string &R = t.root;
  // The mount's folder is tried under the base paths like any relative name.
  kd_set_named_mount_path("mnt", "lib");
  struct Case
  {
    const char *requested, *from;
    SqModulesConfigBits bits;
    bool realfs;
    // A found name comes back with the root in front, and a name not found comes back as it was
    // requested. The unset mount is the exception and gives an empty string. For example,
    // "../lib/x.nut" from "scripts/sub/y.nut" means "scripts/lib/x.nut", which does not exist, so
    // the request itself is returned.
    std::string resolved;
  } cases[] = {
      {"../lib/x.nut", "scripts/main.nut", 0, true, R + "lib/x.nut"},
      {"../lib/x.nut", "scripts/sub/y.nut", 0, true, "../lib/x.nut"},
      {"../lib/missing.nut", "scripts/main.nut", 0, true, "../lib/missing.nut"},
      {"./lib//x.nut", nullptr, 0, true, R + "lib/x.nut"},
      {"x.nut", "main.nut", 0, true, R + "x.nut"},
      {"y.nut", "scripts/sub/y.nut", 0, true, R + "scripts/sub/y.nut"},
      {"%mnt/x.nut", "scripts/main.nut", 0, true, R + "lib/x.nut"},
      {"%mnt/x.nut", "scripts/main.nut", 1, true, R + "lib/x.nut"},
      {"%unset/x.nut", "scripts/main.nut", 0, true, ""},
      {"plain", "scripts/main.nut", 0, true, "plain"},
      {"plain", "scripts/main.nut", 1, true, R + "scripts/plain"},
      {"dir", "scripts/main.nut", 1, true, "dir"},
      {"imgmod.nut", "scripts/main.nut", 0, true, R + "scripts/imgmod.nut"},
      {"imgmod.nut", "scripts/main.nut", 0, false, R + "scripts/imgmod.nut"},
      {"img/only.nut", nullptr, 0, false, R + "img/only.nut"},
      {"../disk/only.nut", "scripts/main.nut", 0, true, R + "disk/only.nut"},
      {"../disk/only.nut", "scripts/main.nut", 0, false, "../disk/only.nut"},
  };
  for (const Case &c : cases)
  {
    // The switch belongs to the class, not to the object made below, so each row has to set it
    // again before resolving.
    SqModulesKorvoFileAccess::tryOpenFilesFromRealFS = c.realfs;
    SqModulesKorvoFileAccess access(false, c.bits);
    // The old content shows that the output is overwritten in every outcome, including the empty
    // result of "%unset/x.nut".
    std::string resolved = "stale";
    access.resolveFileName(c.requested, c.from, resolved);
    EXPECT_EQ(resolved, c.resolved) << c.requested << " from " << (c.from ? c.from : "(none)") << " bits " << c.bits
                                    << " realfs " << c.realfs;
  }
  // The mount was set by a free function and not through the fixture, so it is taken back here by
  // hand.
  kd_set_named_mount_path("mnt", nullptr);
}

TEST(SqModulesKorvoFileAccess, CanonicalPaths)
{
  FsFixture t({{"lib/x.nut", "return 4"}}, {});
  // The link target is relative to the folder that holds the link, so "link" leads to the "lib"
  // folder beside it.
  ASSERT_EQ(symlink("lib", (t.dir / "link").c_str()), 0);
  SqModulesKorvoFileAccess access(false, 0);
  std::string resolved;
  access.resolveFileName("link/x.nut", nullptr, resolved);
  EXPECT_EQ(resolved, t.root + "link/x.nut");
  // The same object is switched over, so the two results differ only by this flag: first the path
  // through the link, then the path behind it.
  access.useRealPath = true;
  access.resolveFileName("link/x.nut", nullptr, resolved);
  // Given a null buffer, realpath allocates the result, which is why it is freed below. The null
  // check must come before the comparison, which reads the pointer as a string.
  char *real = realpath((t.dir / "lib/x.nut").c_str(), nullptr);
  ASSERT_TRUE(real);
  EXPECT_EQ(resolved, real);
  free(real);
  // The output still holds the canonical path of the previous call, so this also shows that a miss
  // replaces it.
  access.resolveFileName("link/missing.nut", nullptr, resolved);
  EXPECT_EQ(resolved, "link/missing.nut") << "a name without a canonical path stays";
}

TEST(SqModulesKorvoFileAccess, ReadFile)
{
  // The explicit length keeps the NUL inside the text; built from the bare literal, the string
  // would end after "ab".
  FsFixture t({{"disk.nut", std::string("ab\0c", 4)}, {"empty.nut", ""}}, {{"img.nut", "image"}});
  struct Case
  {
    const char *name;
    bool realfs;
    // One NUL is added after the file's content: the 4 bytes of "disk.nut" give 5, and the empty
    // file gives 1.
    std::string bytes;
  } cases[] = {
      {"disk.nut", true, std::string("ab\0c\0", 5)},
      {"empty.nut", true, std::string("\0", 1)},
      {"img.nut", true, std::string("image\0", 6)},
      {"img.nut", false, std::string("image\0", 6)},
  };
  for (const Case &c : cases)
  {
    SqModulesKorvoFileAccess::tryOpenFilesFromRealFS = c.realfs;
    // The three old bytes must be gone afterwards, so the read has to replace the content and not
    // append to it.
    std::vector<char> bytes(3, 'x');
    std::string error;
    EXPECT_TRUE(sq_modules_korvo_file_access.readFile(c.name, c.name, bytes, error)) << c.name << ": " << error;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes) << c.name;
  }
  SqModulesKorvoFileAccess::tryOpenFilesFromRealFS = false;
  std::vector<char> bytes;
  std::string error;
  EXPECT_FALSE(sq_modules_korvo_file_access.readFile(t.root + "disk.nut", "disk.nut", bytes, error));
  // The message names the requested file first and the resolved path in brackets. Below, an empty
  // resolved path, as an unset mount gives, leaves the brackets empty.
  EXPECT_EQ(error, "Script file disk.nut (" + t.root + "disk.nut) not found");
  SqModulesKorvoFileAccess::tryOpenFilesFromRealFS = true;
  EXPECT_FALSE(sq_modules_korvo_file_access.readFile("", "%unset/x.nut", bytes, error));
  EXPECT_EQ(error, "Script file %unset/x.nut () not found");
}

class RequireThroughModules : public sqrat_test::VmTest
{
};

TEST_F(RequireThroughModules, FoundAndNotFound)
{
  // The main script adds a module from disk, 40, to one from the image, 2, so the 42 expected
  // below needs both sources to work through require.
  FsFixture t({{"scripts/main.nut", "return require(\"../lib/x.nut\") + require(\"imgmod.nut\")"},
               {"lib/x.nut", "return 40"},
               {"scripts/bad.nut", "return require(\"../lib/missing.nut\")"}},
              {{"scripts/imgmod.nut", "return 2"}});
  // Owned by the module system, which destroys it with itself.
  auto *access = new SqModulesKorvoFileAccess(true, 0);
  {
    SqModules modules(v, access);
    Sqrat::Object exports;
    std::string error;
    ASSERT_TRUE(modules.requireModule("scripts/main.nut", true, SqModules::__main__, exports, error)) << error;
    EXPECT_EQ(exports.GetVar<SQInteger>().value, 42);

    EXPECT_FALSE(modules.requireModule("scripts/missing.nut", true, SqModules::__main__, exports, error));
    EXPECT_EQ(error, "Script file scripts/missing.nut (scripts/missing.nut) not found");
    // The script itself is found here and fails inside its own require, so the missing name is
    // looked for in the error text collected from the VM.
    EXPECT_FALSE(modules.requireModule("scripts/bad.nut", true, SqModules::__main__, exports, error));
    EXPECT_NE(sqrat_test::errs.find("Script file ../lib/missing.nut (../lib/missing.nut) not found"), std::string::npos)
        << sqrat_test::errs;
  }
}
} // namespace
