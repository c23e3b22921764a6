// Directory search and folder listings on real trees with hidden files and link loops, checked against find.
#include <osApiWrappers/kor_findFiles.h>
#include <osApiWrappers/kor_folderListing.h>
#include <osApiWrappers/kor_namedMounts.h>

#include "fileTestUtil.h"

#include <filesystem>

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
using Names = std::vector<std::string>;

// The lines of a command's output, sorted.
Names sorted_lines(const std::string &text)
{
  Names lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Directory order is unspecified, so both sides of a comparison are sorted the same way.
  std::sort(lines.begin(), lines.end());
  return lines;
}

Names sorted(Names names)
{
  std::sort(names.begin(), names.end());
  return names;
}

struct Entry
{
  std::string name;
  uint32_t attr, size;
  int64_t atime, mtime, ctime, fullSize;
};

// Every entry of one search, in the order returned; the search is closed.
std::vector<Entry> search(const std::string &mask, char filter)
{
  std::vector<Entry> found;
  alefind_t find;
  // kd_find_first already delivers the first entry, so the loop stores before it advances. The
  // name is copied into a string because the next step reuses the same structure.
  if (kd_find_first(mask.c_str(), filter, &find)) do
      found.push_back({find.name, find.attr, find.size, find.atime, find.mtime, find.ctime, find.fullSize});
    while (kd_find_next(&find));
  kd_find_close(&find);
  return found;
}

Names names_of(const std::vector<Entry> &entries)
{
  Names names;
  for (const Entry &e : entries) names.push_back(e.name);
  return names;
}

Names listed(const kor::Vector<SimpleString> &out)
{
  Names names;
  for (const SimpleString &s : out) names.push_back(s.str());
  return names;
}

// A tree with hidden files and folders, a link loop, links to a folder and to nothing, an unreadable file, a
// folder of a version-control kind the recursive listing skips, and nested folders.
void make_tree(const std::string &root)
{
  write_file(root + "/a.txt", "aaa");
  write_file(root + "/b.dat", std::string(70000, 'b'));
  write_file(root + "/.hidden.txt", "h");
  write_file(root + "/.hiddendir/inner.txt", "i");
  write_file(root + "/sub/deep/x.txt", "x");
  write_file(root + "/sub/y.TXT", "y");
  write_file(root + "/Sub2/.z.txt", "z");
  write_file(root + "/CVS/skipped.txt", "s");
  write_file(root + "/locked.txt", "l");
  // Without permissions the content is closed to ordinary users, but listing and stat need access
  // to the folder only, so the file must still appear.
  chmod((root + "/locked.txt").c_str(), 0);
  std::filesystem::create_directories(root + "/empty");
  // The target is relative to the folder holding the link, so this one leads from sub back to sub:
  // a walk that followed it would not end by itself.
  std::filesystem::create_directory_symlink(".", root + "/sub/loop");
  std::filesystem::create_directory_symlink("../sub", root + "/sub/deep/up");
  // These two links point at each other, so following either fails; they must still show up as
  // entries.
  std::filesystem::create_symlink("loop-b", root + "/loop-a");
  std::filesystem::create_symlink("loop-a", root + "/loop-b");
  std::filesystem::create_symlink("missing", root + "/dangling");
  std::filesystem::create_directory_symlink("sub", root + "/sublink");
}

struct FindFilesTest : ::testing::Test
{
  BasePaths reset;
  TempDir tmp;
  std::string root = tmp / "tree";

  void SetUp() override { make_tree(root); }
  // The root is quoted here, but the arguments go to the shell as they are, so callers quote their
  // own patterns. Paths printed by default start with the root.
  std::string find(const std::string &args) { return run_command("find " + shell_quote(root) + " " + args); }
};
} // namespace

TEST_F(FindFilesTest, SearchMatchesFind)
{
  struct Case
  {
    const char *mask;
    char filter;
    const char *findArgs;
  };
  // With the filter 0 folders are left out, while links to folders stay, just as "! -type d" keeps
  // them because find does not follow links. The bound -mindepth 1 drops the root itself, and the
  // mask ".*" must not bring in "." or "..".
  const Case cases[] = {
      {"*", 0, "-mindepth 1 -maxdepth 1 ! -type d -printf '%f\\n'"},
      {"*", KD_ATTR_FOLDER, "-mindepth 1 -maxdepth 1 -printf '%f\\n'"},
      {"*.txt", 0, "-mindepth 1 -maxdepth 1 ! -type d -name '*.txt' -printf '%f\\n'"},
      {".*", KD_ATTR_FOLDER, "-mindepth 1 -maxdepth 1 -name '.*' -printf '%f\\n'"},
      {"?ub*", KD_ATTR_FOLDER, "-mindepth 1 -maxdepth 1 -name '?ub*' -printf '%f\\n'"},
      {"nothing-*", KD_ATTR_FOLDER, "-mindepth 1 -maxdepth 1 -name 'nothing-*' -printf '%f\\n'"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sorted(names_of(search(root + "/" + c.mask, c.filter))), sorted_lines(find(c.findArgs)))
        << c.mask << " filter " << int(c.filter);

  // The folder part reduces to root/sub, so the result has to equal a plain search there.
  EXPECT_EQ(
      sorted(names_of(search(root + "//sub/./deep/../*", KD_ATTR_FOLDER))),
      sorted_lines(run_command("find " + shell_quote(root + "/sub") + " -mindepth 1 -maxdepth 1 -printf '%f\\n'")))
      << "the mask's folder is normalised";
  EXPECT_TRUE(search(root + "/no-such-folder/*", KD_ATTR_FOLDER).empty());
}

TEST_F(FindFilesTest, EntriesCarryStatOfTheirTargets)
{
  // stat -L follows links as the search does; entries it cannot examine (loops, dangling links) it leaves out.
  std::string out = find("-mindepth 1 -maxdepth 1 -exec stat -L -c '%n %s %X %Y %Z %F' {} \\; 2>/dev/null");
  std::set<std::string> examined;
  for (const std::string &line : sorted_lines(out))
  {
    std::istringstream in(line);
    // The file type may have several words, such as "regular file". Reading one word is enough,
    // since "directory" is a single word.
    std::string name, kind;
    uint64_t size;
    int64_t atime, mtime, ctime;
    in >> name >> size >> atime >> mtime >> ctime >> kind;
    // Cuts off the root and the slash after it.
    name = name.substr(root.size() + 1);
    examined.insert(name);
    // A mask without wildcards finds the one entry of that name.
    std::vector<Entry> e = search(root + "/" + name, KD_ATTR_FOLDER);
    ASSERT_EQ(e.size(), 1u) << name;
    EXPECT_EQ(e[0].size, uint32_t(size)) << name;
    EXPECT_EQ(e[0].fullSize, int64_t(size)) << name;
    EXPECT_EQ(e[0].atime, atime) << name;
    EXPECT_EQ(e[0].mtime, mtime) << name;
    EXPECT_EQ(e[0].ctime, ctime) << name;
    // The file system reports the entry's type, so a link to a folder is not a folder.
    bool folder = kind == "directory" && name != "sublink";
    EXPECT_EQ(e[0].attr, folder ? 0x11u : 0x01u) << name;
  }
  // Makes sure the special case of the link to a folder was really met above.
  EXPECT_EQ(examined.count("sublink"), 1u);
  for (const char *unexamined : {"loop-a", "loop-b", "dangling"})
  {
    ASSERT_EQ(examined.count(unexamined), 0u);
    // An entry whose target cannot be examined is still returned, with zero sizes and -1 for each
    // time, so callers must not take -1 for a real date.
    std::vector<Entry> e = search(root + "/" + unexamined, 0);
    ASSERT_EQ(e.size(), 1u) << unexamined;
    EXPECT_EQ(e[0].size, 0u);
    EXPECT_EQ(e[0].fullSize, 0);
    EXPECT_EQ(e[0].atime, -1);
    EXPECT_EQ(e[0].mtime, -1);
    EXPECT_EQ(e[0].ctime, -1);
    EXPECT_EQ(e[0].attr, 0x01u);
  }
}

TEST_F(FindFilesTest, RelativeMasksWalkTheBasePaths)
{
  std::string first = tmp / "first/", second = tmp / "second/", third = tmp / "third/";
  write_file(first + "data/1.txt", "");
  write_file(first + "data/1.bin", "");
  write_file(second + "data/other.bin", "");
  write_file(third + "data/3.txt", "");
  std::filesystem::create_directories(third + "data/3dir.txt");
  // The second path is never created, and the paths keep the order of this list, which decides the
  // order of the results.
  for (const std::string &b : {first, tmp / "missing/", second, third}) ASSERT_TRUE(kd_add_base_path(b.c_str()));

  alefind_t find;
  ASSERT_TRUE(kd_find_first("data/*.txt", 0, &find));
  EXPECT_STREQ(find.name, "1.txt");
  EXPECT_EQ(find.basePathIndex, 0);
  ASSERT_TRUE(kd_find_next(&find)) << "a missing folder and one without a match do not end the search";
  EXPECT_STREQ(find.name, "3.txt");
  // The index counts the skipped paths too: first is 0, missing 1, second 2 and third 3.
  EXPECT_EQ(find.basePathIndex, 3);
  // The folder 3dir.txt matches the mask by name, so the filter alone keeps it out.
  EXPECT_FALSE(kd_find_next(&find)) << "folders are left out with the filter 0";
  EXPECT_FALSE(kd_find_next(&find)) << "an ended search stays ended";
  EXPECT_FALSE(kd_find_close(&find)) << "the reader went back at the end";

  // Two entries come from first, one from second and two from third, among them the folder.
  EXPECT_EQ(names_of(search("./data/*", KD_ATTR_FOLDER)).size(), 5u);
  // Equal names from different base paths are not merged.
  EXPECT_EQ(names_of(search("*", KD_ATTR_FOLDER)), (Names{"data", "data", "data"}))
      << "a mask without a folder lists the base paths themselves";

  kd_set_named_mount_path("res", (third + "data").c_str());
  EXPECT_EQ(names_of(search("%res/*", 0)), (Names{"3.txt"})) << "a folder found by its mount path";
  kd_set_named_mount_path("abs", (root + "/sub").c_str());
  // Four base paths are set, but an absolute folder is not joined with them; otherwise the name
  // could come up more than once.
  EXPECT_EQ(sorted(names_of(search("%abs/*.TXT", 0))), (Names{"y.TXT"})) << "an absolute mount is one search";
  kd_set_named_mount_path("res", nullptr);
  kd_set_named_mount_path("abs", nullptr);
}

TEST_F(FindFilesTest, ThirtyTwoSearchesAtOnce)
{
  std::vector<alefind_t> finds(33);
  std::string mask = root + "/*";
  for (int i = 0; i < 32; i++) ASSERT_TRUE(kd_find_first(mask.c_str(), KD_ATTR_FOLDER, &finds[i])) << i;
  // All 32 searches are still open, so the 33rd is refused and holds no reader.
  EXPECT_FALSE(kd_find_first(mask.c_str(), KD_ATTR_FOLDER, &finds[32]));
  EXPECT_EQ(finds[32].realFind, nullptr);
  // Closing returns true only while the search holds its reader. The second close reports false
  // and frees nothing, and the single freed place lets the refused search start.
  EXPECT_TRUE(kd_find_close(&finds[5]));
  EXPECT_FALSE(kd_find_close(&finds[5]));
  EXPECT_TRUE(kd_find_first(mask.c_str(), KD_ATTR_FOLDER, &finds[32]));
  // The limit is shared by the whole process, so searches left open would take places from later
  // tests. Closing number 5 again does no harm.
  for (alefind_t &f : finds) kd_find_close(&f);
  EXPECT_FALSE(kd_find_first(mask.c_str(), 0, nullptr));
  EXPECT_FALSE(kd_find_next(nullptr));
  EXPECT_FALSE(kd_find_close(nullptr));
}

TEST_F(FindFilesTest, RealListingMatchesFind)
{
  // Stops find at version-control folders, in upper or lower case, as the listing does. The
  // expression after -o applies to everything else, and its explicit -print keeps the pruned
  // folders themselves out of the output.
  const std::string prune = "\\( -type d \\( -iname cvs -o -iname .svn -o -iname .git \\) -prune \\) -o ";
  kor::Vector<SimpleString> out;
  int gained = find_files_in_folder(out, root.c_str(), "", false, true, true);
  // The vector was empty, so the number gained equals its size.
  EXPECT_EQ(gained, int(out.size()));
  EXPECT_EQ(sorted(listed(out)), sorted_lines(find(prune + "! -type d -print")))
      << "links are never entered, so the loops end";

  out.clear();
  find_files_in_folder(out, root.c_str(), "*.txt", false, true, true);
  EXPECT_EQ(sorted(listed(out)), sorted_lines(find(prune + "! -type d -name '*.txt' -print")));

  out.clear();
  // The pattern "*.*" takes names without a dot as well, such as loop-a and dangling, so the find
  // command has no name test. Without recursion no pruning is needed.
  find_files_in_folder(out, root.c_str(), "*.*", false, true, false);
  EXPECT_EQ(sorted(listed(out)), sorted_lines(find("-mindepth 1 -maxdepth 1 ! -type d")));

  // The empty folder under a base path: names start with "./", subfolders stay relative to it.
  ASSERT_TRUE(kd_add_base_path((root + "/").c_str()));
  // The listing adds to the vector, so old results must go first.
  out.clear();
  find_files_in_folder(out, "", ".txt", false, true, true);
  // %P is the path below the starting folder, to which the format adds the "./" of the listing.
  EXPECT_EQ(sorted(listed(out)), sorted_lines(find(prune + "! -type d -name '*.txt' -printf './%P\\n'")));
}

// Each folder's search ends before its subfolders are listed, so a tree deeper than the 32 open searches is walked.
TEST_F(FindFilesTest, ListingGoesDeeperThanTheOpenSearches)
{
  std::string deep = tmp / "deep";
  // Forty levels, more than the 32 searches that may be open together.
  for (int i = 0; i < 40; i++) deep += "/d";
  write_file(deep + "/last.txt", "l");
  kor::Vector<SimpleString> out;
  EXPECT_EQ(find_files_in_folder(out, (tmp / "deep").c_str(), ".txt", false, true, true), 1);
  EXPECT_EQ(listed(out), (Names{deep + "/last.txt"}));
}

// Under the empty base path a mask without a folder part, and the listing of ".", read the working folder.
TEST_F(FindFilesTest, EmptyBasePathListsTheWorkingFolder)
{
  ASSERT_TRUE(kd_add_base_path(""));
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir((root + "/sub").c_str()), 0);
  const Names bare = sorted(names_of(search("*", KD_ATTR_FOLDER)));
  const Names dotted = sorted(names_of(search("./*.TXT", 0)));
  kor::Vector<SimpleString> out;
  // The results are collected while the working folder is changed and compared after it is
  // restored, so a failed check cannot leave the process there.
  find_files_in_folder(out, ".", "", false, true, true);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(bare, (Names{"deep", "loop", "y.TXT"}));
  EXPECT_EQ(dotted, (Names{"y.TXT"}));
  // The links "up" and "loop" are listed as files and not entered, and the folder "deep" appears
  // only through its contents.
  EXPECT_EQ(sorted(listed(out)), (Names{"./deep/up", "./deep/x.txt", "./loop", "./y.TXT"}));
}

TEST_F(FindFilesTest, ListingRefusesWildcardSuffixes)
{
  // Static so that the callback, which has no captures, can reach it; cleared because it survives
  // a repeated run.
  static std::vector<std::string> errors;
  errors.clear();
  log_callback_t prev = debug_set_log_callback(
      [](int level, const char *fmt, const void *args, int count, const char *, int)
      {
        char buf[512];
        // The callback gets the format and its arguments apart, so the message is put together
        // here before it can be compared.
        KorvoSafeArg::mixed_print_fmt(buf, sizeof(buf), fmt, args, count);
        if (level == LOGLEVEL_ERR) errors.push_back(buf);
        return 0;
      });
  kor::Vector<SimpleString> out;
  // A star is accepted only at the front: this suffix has one in the middle, and the next has a
  // question mark after a valid star.
  EXPECT_EQ(find_files_in_folder(out, root.c_str(), "a*.txt", true, true, false), 0);
  EXPECT_EQ(find_files_in_folder(out, root.c_str(), "*.t?t", false, true, false), 0);
  // The callback is global and is put back before the checks.
  debug_set_log_callback(prev);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "find_files_in_folder: bad file_suffix_to_match=\"a*.txt\", no wildcard matching allowed!",
                        "find_files_in_folder: bad file_suffix_to_match=\"*.t?t\", no wildcard matching allowed!"}));
  EXPECT_EQ(find_files_in_folder(out, root.c_str(), "", false, false, true), 0) << "no source, nothing listed";
}

TEST_F(FindFilesTest, BothSourcesSortTheWholeVector)
{
  kor::Vector<SimpleString> out;
  std::string a = root + "/a.txt";
  // Three earlier entries test the merge: one that sorts behind any path starting with "/", one
  // that the search will find again, and an empty one that sorts first.
  out.push_back(SimpleString("~last"));
  out.push_back(SimpleString(a.c_str()));
  out.push_back(SimpleString());
  int gained = find_files_in_folder(out, root.c_str(), ".txt", true, true, false);
  Names expected = sorted_lines(find("-mindepth 1 -maxdepth 1 ! -type d -name '*.txt'"));
  expected.insert(expected.begin(), "");
  expected.push_back("~last");
  EXPECT_EQ(listed(out), expected) << "sorted, one entry per name, the earlier entries included";
  // Three files match, but a.txt was already there, so the vector grows from 3 to 5 and the gain
  // is 2.
  EXPECT_EQ(gained, int(expected.size()) - 3);

  kd_set_named_mount_path("tree", root.c_str());
  out.clear();
  EXPECT_EQ(find_files_in_folder(out, "%tree", "*.dat", false, true, false), 1);
  // The results carry the folder behind the mount, not the "%tree" that was asked for.
  EXPECT_EQ(listed(out), (Names{root + "/b.dat"}));
  kd_set_named_mount_path("tree", nullptr);
}
