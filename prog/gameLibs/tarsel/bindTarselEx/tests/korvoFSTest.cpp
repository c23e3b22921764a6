// korvo.fs and korvo.fs.vrom in a VM over scratch trees, checked against the shell tools (find, stat, diff,
// truncate) and against a read-only image mounted over the tree.
#include "fsFixture.h"

#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"

#include <bindTarselEx/korvoFS.h>
#include <osApiWrappers/kor_namedMounts.h>

#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{
// Runs korvo.fs and korvo.fs.vrom calls as script expressions and compares their results with what
// the system's own tools say about the same tree. SetUp registers both modules and puts their
// exports in the root table as fs and vrom, so that a script needs no import. eval() turns a
// result into text, and shell() gives the expected text in the same form, one name to a line. The
// tests that need files build an FsFixture, which also sets the base paths that relative names are
// looked up through.
class KorvoFS : public sqrat_test::VmTest
{
protected:
  void SetUp() override
  {
    VmTest::SetUp();
    // SqModules is given the address of access, so access has to outlive it.
    modules = std::make_unique<SqModules>(v, &access);
    bindtarsel::register_korvo_fs_module(modules.get());
    bindtarsel::register_korvo_fs_vrom_module(modules.get());
    for (const auto &[name, exports] : modules->nativeModules)
    {
      if (name == "korvo.fs") Sqrat::RootTable(v).SetValue("fs", exports);
      if (name == "korvo.fs.vrom") Sqrat::RootTable(v).SetValue("vrom", exports);
    }
  }
  void TearDown() override
  {
    // The order is SetUp's in reverse: the root table lets go of the exports first, then the
    // modules go, and the base class comes last because the modules were built on its VM.
    Sqrat::RootTable(v).SetValue("fs", Sqrat::Object());
    Sqrat::RootTable(v).SetValue("vrom", Sqrat::Object());
    modules.reset();
    VmTest::TearDown();
  }

  // The text form of the expression's value, an array joined by new lines, or "error: " and the error.
  std::string eval(const std::string &expr)
  {
    // The value goes through the global res, because run() only tells whether the script worked.
    // The array [true, false] comes back as "true\nfalse", while an empty array gives the same ""
    // as an empty string, so tests that must tell them apart ask for len(). The text is read as a
    // C string, so anything after a zero byte would be lost.
    const std::string source = "let r = (" + expr + "); ::res <- typeof r == \"array\" ? \"\\n\".join(r) : $\"{r}\"";
    if (!run(source.c_str())) return "error: " + err;
    return Sqrat::RootTable(v).GetSlot("res").GetVar<const char *>().value;
  }
  // The shell command's output run in folder, with its last new line dropped.
  static std::string shell(const std::string &folder, const std::string &cmd)
  {
    // LC_ALL=C makes sort compare bytes, the order that the script's sort() results are checked
    // against, and keeps tool messages in English. The && after cd stops the command from running
    // in the wrong folder. One new line is dropped because the joined text from eval() doesn't end
    // with one.
    std::string out = run_command("export LC_ALL=C && cd " + shell_quote(folder) + " && " + cmd);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Declared before modules, so that it is destroyed after them even if TearDown did not run.
  SqModulesFolderAccess access{{"/nonexistent"}};
  std::unique_ptr<SqModules> modules;
};

// Makes a script string literal without escaping anything, so it suits only paths with no quotes
// or backslashes.
std::string quoted(const std::string &s)
{
  return "\"" + s + "\"";
}

// The names are picked for the edge cases: a dot file, an empty file, an upper-case .TXT that a
// "*.txt" search must leave out, and folders that hold nothing but another folder.
const std::map<std::string, std::string> tree = {
    {"tree/a.txt", "a"},         {"tree/b.bin", "bb"},           {"tree/sub/c.txt", "ccc"},
    {"tree/sub/deep/d.txt", ""}, {"tree/sub/deep/e.dat", "eee"}, {"tree/other/f.TXT", "f"},
    {"tree/.hidden", "h"},       {"tree/z/y/x/w.txt", "w"},
};

TEST_F(KorvoFS, ScanFolderAgainstFind)
{
  // With overFolder false the image's names come back as they are stored, "tree/img.txt", with no
  // scratch folder in front, so they can be merged with find's relative names. tree/a.txt is in
  // both sources to show that a name is listed once.
  FsFixture t(tree, {{"tree/img.txt", "image"}, {"tree/a.txt", "image a"}, {"tree/sub/img2.dat", "2"}}, false);
  // An empty folder has no file to give it away, so only the folder scans further down can show
  // it.
  mkdir((t.dir / "tree/empty").c_str(), 0777);

  // Both sides are sorted because a scan of a single source is checked for its names, not for
  // their order.
  const std::string realFiles = shell(t.root, "find tree -type f | sort");
  EXPECT_EQ(eval("fs.scan_folder({root = \"tree\", vromfs = false}).sort()"), realFiles);
  EXPECT_EQ(eval("fs.scan_folder({root = \"tree\", vromfs = false, recursive = false}).sort()"),
            shell(t.root, "find tree -maxdepth 1 -type f | sort"));
  EXPECT_EQ(eval("fs.scan_folder({root = \"tree\", vromfs = false, files_suffix = \"*.txt\"}).sort()"),
            shell(t.root, "find tree -type f -name '*.txt' | sort"));
  EXPECT_EQ(eval("fs.scan_folder({root = \"tree\", vromfs = false, files_suffix = \".txt\"}).sort()"),
            shell(t.root, "find tree -type f -name '*.txt' | sort"));
  // Both sources: sorted, each name once.
  EXPECT_EQ(eval("fs.scan_folder({root = \"tree\"})"),
            shell(t.root, "(find tree -type f; echo tree/img.txt; echo tree/sub/img2.dat) | sort -u"));
  // Asking for realfs here adds no disk files: tree/b.bin, for one, is missing from the result.
  EXPECT_EQ(eval("vrom.scan_vrom_folder({root = \"tree\", realfs = true})"),
            "tree/a.txt\ntree/img.txt\ntree/sub/img2.dat");
  // The image's one .dat file lies in tree/sub, a level too deep for a scan that isn't recursive.
  EXPECT_EQ(eval("vrom.scan_vrom_folder({root = \"tree\", recursive = false, files_suffix = \"*.dat\"})"), "");
  // The integers 0 and 1 work as flags. All eight files have a dot in their names, .hidden too, so
  // "*.*" must let all of them through; the list has seven new lines, plus one gives 8. The two
  // names found only in the image would make it 10 if the 0 were not taken as false.
  EXPECT_EQ(eval("fs.scan_folder({root = \"tree\", vromfs = 0, realfs = 1, files_suffix = \"*.*\"}).len()"),
            std::to_string(std::count(realFiles.begin(), realFiles.end(), '\n') + 1));
  // Cleared so that the line checked below can only come from this scan. lastLog() is compared
  // with the format string, not with the finished text.
  sqrat_test::logLines.clear();
  EXPECT_EQ(eval("fs.scan_folder({root = \"tree\", files_suffix = \"a*\"}).len()"), "0");
  EXPECT_EQ(lastLog(), "%s: bad file_suffix_to_match=\"%s\", no wildcard matching allowed!");

  // Folders: depth first, each folder before its contents, in the order find walks them.
  EXPECT_EQ(eval("fs.scan_folder({root = \"tree\", directories_only = true})"),
            shell(t.root, "find tree -mindepth 1 -type d"));
  EXPECT_EQ(eval("fs.scan_folder({root = \"tree\", directories_only = true, recursive = false})"),
            shell(t.root, "find tree -mindepth 1 -maxdepth 1 -type d"));
  // The image has a file in tree/sub, yet the folder scan finds nothing without the disk: folders
  // are listed from real files only.
  EXPECT_EQ(eval("fs.scan_folder({root = \"tree\", directories_only = true, realfs = false}).len()"), "0");
  EXPECT_EQ(eval("vrom.scan_vrom_folder({root = \"tree\", directories_only = true}).len()"), "0");
  EXPECT_EQ(eval("fs.scan_folder({root = \"missing\"}).len()"), "0");
}

TEST_F(KorvoFS, ScanDefaultsToTheWorkingFolder)
{
  FsFixture t({{"x.txt", "x"}, {"d/y.txt", "y"}}, {});
  // Replaces the fixture's base path by an empty one, so that names are looked up from the working
  // folder.
  kd_clear_base_paths();
  kd_add_base_path("");
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(t.dir.path().c_str()), 0);
  // Both scans run before any check, because the working folder belongs to the whole process and
  // has to be put back first. A root that isn't a string, such as 5, is treated as if it were not
  // given.
  const std::string all = eval("fs.scan_folder({}).sort()"), byNumber = eval("fs.scan_folder({root = 5}).sort()");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(all, "./d/y.txt\n./x.txt");
  EXPECT_EQ(byNumber, all);
}

TEST_F(KorvoFS, FindFilesAgainstStat)
{
  FsFixture t(tree, {});
  mkdir((t.dir / "tree/empty").c_str(), 0777);
  // Turns each entry into one line, the name followed by its key=value pairs in key order, so that
  // whole tables can be compared as text. The name comes first so that sorting the lines sorts
  // them by name.
  ASSERT_TRUE(run(R"(
    ::entries <- fs.find_files("tree/*")
    ::lines <- ::entries.map(function(e) {
      local keys = e.keys().sort()
      return " ".join([e.name].extend(keys.map(@(k) $"{k}={e[k]}")))
    }).sort()
  )")) << err;
  std::string expected;
  // Listed in byte order, the order of the sorted script lines: the dot comes before the letters.
  for (const std::string name : {".hidden", "a.txt", "b.bin", "empty", "other", "sub", "z"})
  {
    // The kind is asked for last because it can be several words. For "regular file" the stream
    // reads just "regular", which is enough to tell it from "directory".
    const std::string st = shell(t.dir / "tree", "stat -c '%X %Y %Z %s %F' " + shell_quote(name));
    std::istringstream in(st);
    std::string atime, mtime, ctime, size, kind;
    in >> atime >> mtime >> ctime >> size >> kind;
    const bool folder = kind == "directory";
    // The keys have to stand in alphabetical order here, as the script sorts them. A folder's
    // entry has no size key at all, and metadataTime is matched with the ctime from stat.
    expected += (expected.empty() ? "" : "\n") + name + " accessTime=" + atime +
                " isDirectory=" + (folder ? "true" : "false") +
                " isHidden=false isReadOnly=true isSystem=false metadataTime=" + ctime + " modifyTime=" + mtime +
                " name=" + name + (folder ? "" : " size=" + size);
  }
  EXPECT_EQ(eval("::lines"), expected);

  // The options table and how many of the seven entries it lets through.
  const std::pair<const char *, const char *> counts[] = {{"{maxCount = 2}", "2"},
                                                          {"{maxCount = 2.9}", "2"},
                                                          {"{maxCount = 0}", "7"},
                                                          {"{maxCount = -3}", "7"},
                                                          {"{maxCount = \"2\"}", "7"},
                                                          {"{maxCount = true}", "7"},
                                                          {"{}", "7"}};
  // A positive number limits the result, with its fraction cut off: 2.9 lets 2 entries through.
  // Zero, a negative number and values that aren't numbers, "2" and true among them, mean no
  // limit.
  for (const auto &[options, count] : counts)
    EXPECT_EQ(eval(std::string("fs.find_files(\"tree/*\", ") + options + ").len()"), count) << options;
  // The search stays in the one folder, so tree/sub/c.txt is not found, and the names come without
  // the folder.
  EXPECT_EQ(eval("fs.find_files(\"tree/*.txt\").map(@(e) e.name)"), "a.txt");
  EXPECT_EQ(eval("fs.find_files(\"tree/nothing*\").len()"), "0");
  EXPECT_EQ(eval("fs.find_files(\"tree/*\", 1)"),
            "error: parameter 2 has an invalid type 'integer' ; expected: 'table'");
}

TEST_F(KorvoFS, SizesBeyondFourGigabytesAndMapping)
{
  FsFixture t({}, {});
  const std::string big = t.dir / "big";
  int status = -1;
  // The file is 3 * 1024 * 1024 * 1024 = 3221225472 bytes, more than the 2147483647 a signed
  // 32-bit number can hold, so a size squeezed into one would come out negative. truncate only
  // sets the length, so the file takes up next to no disk space.
  run_command("truncate -s 3G " + shell_quote(big), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(eval("fs.find_files(" + quoted(big) + ")[0].size"), "3221225472");
  EXPECT_EQ(eval("fs.stat(" + quoted(big) + ").size"), "3221225472");
  EXPECT_EQ(eval("fs.read_text_from_file(" + quoted(big) + ")"), "error: Cannot 'mmap' content in file '" + big + "'");
}

TEST_F(KorvoFS, TextFiles)
{
  // The length is given for zero.bin because a plain literal would end at its zero byte.
  FsFixture t({{"zero.bin", std::string("a\0b", 3)}, {"empty.txt", ""}, {"disk.txt", "disk"}}, {{"img.txt", "image"}});
  // Checked by length, since eval() would cut the text at the zero byte.
  EXPECT_EQ(eval("fs.read_text_from_file(\"zero.bin\").len()"), "3");
  EXPECT_EQ(eval("fs.read_text_from_file(\"empty.txt\")"), "");
  EXPECT_EQ(eval("fs.read_text_from_file(\"img.txt\")"), "image");
  EXPECT_EQ(eval("fs.read_text_from_file_on_disk(\"disk.txt\")"), "disk");
  EXPECT_EQ(eval("fs.read_text_from_file_on_disk(\"img.txt\")"), "error: Failed to open file 'img.txt'");
  EXPECT_EQ(eval("fs.read_text_from_file(\"missing.txt\")"), "error: Failed to open file 'missing.txt'");
  // With the switch off, only the image is read. It is a static that later tests share, so it is
  // set back below; the fixture's destructor does the same if the test is left early.
  SqModulesKorvoFileAccess::tryOpenFilesFromRealFS = false;
  EXPECT_EQ(eval("fs.read_text_from_file(\"img.txt\")"), "image");
  EXPECT_EQ(eval("fs.read_text_from_file(\"disk.txt\")"), "error: Failed to open file 'disk.txt'");
  SqModulesKorvoFileAccess::tryOpenFilesFromRealFS = true;

  // The missing folders new/folders are made on the way, and the call returns the text it was
  // given.
  EXPECT_EQ(eval("fs.write_text_to_file(\"new/folders/w.txt\", \"text\")"), "text");
  EXPECT_EQ(read_file(t.dir / "new/folders/w.txt"), "text");
  EXPECT_EQ(eval("fs.write_text_to_file(\"new/folders/w.txt\", \"ab\\x00cd\").len()"), "5");
  EXPECT_EQ(read_file(t.dir / "new/folders/w.txt"), "ab") << "stored up to the zero byte, the rest cut";
  EXPECT_EQ(eval("fs.write_text_to_file(\"/dev/full\", \"x\")"), "error: Cannot write text to file \"/dev/full\"");
  ASSERT_EQ(mkdir((t.dir / "folder.txt").c_str(), 0777), 0);
  EXPECT_EQ(eval("fs.write_text_to_file(\"folder.txt\", \"x\")"), "error: Cannot write text to file \"folder.txt\"");

  // Inline content has a size but no file times, which are given as -1. The lambda lets one stat
  // result fill all four places.
  const std::string inline_stat = eval("(@(s) $\"{s.size} {s.atime} {s.mtime} {s.ctime}\")(fs.stat(\"b64://YWJj\"))");
  EXPECT_EQ(inline_stat, "3 -1 -1 -1");
  EXPECT_EQ(eval("fs.stat(\"disk.txt\").keys().sort()"), "atime\nctime\nmtime\nsize");
  EXPECT_EQ(eval("fs.stat(\"disk.txt\").mtime"), shell(t.root, "stat -c %Y disk.txt"));
  // A missing file gives null here, where reading one raises an error.
  EXPECT_EQ(eval("fs.stat(\"missing.txt\")"), "null");
}

// The steps build on one another: the copy made first is the folder that is moved, given a link
// and removed later, so their order matters.
TEST_F(KorvoFS, FolderOperations)
{
  FsFixture t(tree, {});
  const std::string &R = t.root;
  EXPECT_EQ(eval("fs.copy_folder(\"tree\", \"copy/of/tree\")"), "true");
  // diff prints nothing and succeeds only when the trees are equal, so any difference adds to the
  // output or loses the word "same".
  EXPECT_EQ(shell(R, "diff -r tree copy/of/tree && echo same"), "same");
  EXPECT_EQ(eval("fs.copy_file(\"tree/a.txt\", \"files/a.txt\")"), "true");
  EXPECT_EQ(read_file(t.dir / "files/a.txt"), "a");
  EXPECT_EQ(eval("fs.copy_file(\"tree/missing\", \"files/b.txt\")"), "false");
  EXPECT_EQ(eval("[fs.file_exists(\"tree/a.txt\"), fs.file_exists(\"tree\"), fs.dir_exists(\"tree\")]"),
            "true\nfalse\ntrue");
  // mkdir makes the whole chain of folders, while mkpath takes the path of a file and makes the
  // folders leading to it.
  EXPECT_EQ(eval("[fs.mkdir(\"m/n/o\"), fs.dir_exists(\"m/n/o\"), fs.mkpath(\"p/q/file\"), fs.dir_exists(\"p/q\")]"),
            "true\ntrue\ntrue\ntrue");
  EXPECT_EQ(eval("[fs.remove_file(\"files/a.txt\"), fs.file_exists(\"files/a.txt\"), fs.remove_file(\"files/a.txt\")]"),
            "true\nfalse\nfalse");
  EXPECT_EQ(eval("fs.move_folder(\"copy\", \"moved\")"), "true");
  EXPECT_EQ(shell(R, "diff -r tree moved/of/tree && test ! -e copy && echo moved"), "moved");

  // A link inside the tree is removed as a link: the folder it points to stays whole.
  TempDir outside;
  write_file(outside / "keep.txt", "keep");
  // An ASSERT, because without the link the check on keep.txt would pass without testing anything.
  ASSERT_EQ(symlink(outside.path().c_str(), (t.dir / "moved/of/tree/link").c_str()), 0);
  EXPECT_EQ(eval("fs.remove_dirtree(\"moved\")"), "true");
  EXPECT_EQ(eval("fs.dir_exists(\"moved\")"), "false");
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(eval("fs.remove_dirtree(\"moved\")"), "false");
  EXPECT_EQ(eval("fs.file_exists(1)"), "error: Wrong argument type, expected 'string', got 'integer'");
  // The counts include the hidden this argument: one written argument is reported as 2 passed.
  EXPECT_EQ(eval("fs.copy_folder(\"a\")"),
            "error: wrong number of parameters passed to native closure 'copy_folder' (2 passed, 3 required)");
}

// A move between two file systems copies and removes the source.
TEST_F(KorvoFS, MoveFolderAcrossFileSystems)
{
  struct stat shm, here;
  // On one and the same device a move is a plain rename, so the copying path would not be tested.
  if (stat("/dev/shm", &shm) != 0 || stat(".", &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no shared-memory file system apart from the build folder";
  FsFixture t(tree, {});
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  // The source goes under the working folder and not into the fixture's tree, because the working
  // folder's device is the one compared with /dev/shm above.
  TempDir build(cwd), target("/dev/shm");
  const std::string from = build / "tree", to = target / "moved";
  ASSERT_EQ(shell(t.root, "cp -r tree " + shell_quote(from) + " && echo ok"), "ok");
  EXPECT_EQ(eval("fs.move_folder(" + quoted(from) + ", " + quoted(to) + ")"), "true");
  EXPECT_EQ(shell(t.root, "diff -r tree " + shell_quote(to) + " && test ! -e " + shell_quote(from) + " && echo moved"),
            "moved");
}

TEST_F(KorvoFS, PathsAndMounts)
{
  struct Case
  {
    const char *path;
    bool absolute;
  } cases[] = {
      {"%mnt/x", false},   {"/x", true}, {"\\\\server\\x", true}, {"asset://x", true}, {"rel/x", false}, {"./x", false},
      {"asset:/x", false}, {"", false},  {"\\x", false},
  };
  // Absolute are a leading slash, two leading backslashes and a scheme with "://". A single
  // backslash, "asset:/x" and a named mount are not.
  for (const Case &c : cases)
  {
    std::string escaped;
    // The path lands inside a script string literal, so each backslash is doubled: the three in
    // \\server\x become six in the source.
    for (const char *p = c.path; *p; p++) escaped += *p == '\\' ? std::string("\\\\") : std::string(1, *p);
    EXPECT_EQ(eval("fs.is_path_absolute(\"" + escaped + "\")"), c.absolute ? "true" : "false") << c.path;
  }

  kd_set_named_mount_path("mnt", "/data/root");
  // A mount with an empty path also drops the slash after its name, so "%here/x" becomes "x" and
  // not "/x".
  kd_set_named_mount_path("here", "");
  EXPECT_EQ(eval("fs.resolve_mountpoint(\"%mnt/x\")"), "/data/root/x");
  EXPECT_EQ(eval("fs.resolve_mountpoint(\"%mnt\")"), "/data/root");
  EXPECT_EQ(eval("fs.resolve_mountpoint(\"%here/x\")"), "x");
  EXPECT_EQ(eval("fs.resolve_mountpoint(\"plain/x\")"), "plain/x");
  sqrat_test::logLines.clear();
  // A name that was never set leaves the path as it was and writes a log line; it raises no error.
  EXPECT_EQ(eval("fs.resolve_mountpoint(\"%unset/x\")"), "%unset/x");
  EXPECT_EQ(lastLog(), "named mount <%.*s> not set for %s");
  kd_set_named_mount_path("mnt", nullptr);
  kd_set_named_mount_path("here", nullptr);
}

TEST_F(KorvoFS, DumpVersions)
{
  TempDir dir;
  const std::string src = dir.write("src", "x");
  // Builds a one-file dump with the given options and returns its path as a script literal. It
  // uses EXPECT because a failing ASSERT returns without a value, which a lambda that returns a
  // string can't do.
  auto dump = [&](const std::string &name, const std::string &options)
  {
    int status = -1;
    run_command(std::string(SYSTEM_PYTHON) + " " + shell_quote(KOR_MAKE_VROMFS) + " " + shell_quote(dir / name) + " " +
                    options + " x=" + shell_quote(src),
                &status);
    EXPECT_EQ(status, 0);
    return quoted(dir / name);
  };
  EXPECT_EQ(eval("vrom.get_vromfs_dump_version(" + dump("v7", "--ext --version 7") + ")"), "7");
  // The largest unsigned 32-bit number, 2^32 - 1; read as signed it would come back as -1.
  EXPECT_EQ(eval("vrom.get_vromfs_dump_version(" + dump("vmax", "--ext --version 4294967295") + ")"), "4294967295");
  // A dump without a version and a missing file both give 0, so 0 alone doesn't tell them apart.
  EXPECT_EQ(eval("vrom.get_vromfs_dump_version(" + dump("plain", "") + ")"), "0");
  EXPECT_EQ(eval("vrom.get_vromfs_dump_version(\"missing\")"), "0");
}
} // namespace
