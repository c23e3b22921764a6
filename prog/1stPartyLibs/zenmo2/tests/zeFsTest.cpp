// Tests of ZeFs on scratch folders, the search checked against find(1).
#include "testUtil.h"

#include <zenmo2/zeFs.h>

#include <gmock/gmock.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{
ZePath Z(const std::string &text)
{
  return ZePath(text);
}

// The order is kept as ZeFs returned it, so comparing the result with find_lines also checks that
// a search returns its paths in byte order.
std::vector<std::string> texts(const ZeFs::Paths &paths)
{
  std::vector<std::string> out;
  for (const ZePath &p : paths) out.push_back(p.str());
  return out;
}

// find's answer as a sorted list of paths.
std::vector<std::string> find_lines(const std::string &args)
{
  // The arguments go to a shell, so callers quote paths themselves. Complaints on stderr, such as
  // those about link loops, are dropped because only the paths are compared.
  std::vector<std::string> lines;
  std::string out = run_command("find " + args + " 2>/dev/null");
  size_t pos = 0;
  while (pos < out.size())
  {
    size_t eol = out.find('\n', pos);
    lines.push_back(out.substr(pos, eol - pos));
    pos = eol + 1;
  }
  // find prints entries in whatever order the folder yields them, so they are sorted to give both
  // sides of a comparison one order.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Follows links and keeps the permission bits plus setuid, setgid and sticky, without the file
// type. A failed stat gives 0, so a missing file can't pass a check for 0600.
mode_t mode_of(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Entries in a folder whose names begin with a dot, as left-over temporary files would.
std::vector<std::string> hidden_entries(const std::string &dir)
{
  // The -mindepth 1 keeps the folder itself out, whose own name might begin with a dot, and
  // -maxdepth 1 keeps out whatever lies in subfolders.
  return find_lines(shell_quote(dir) + " -mindepth 1 -maxdepth 1 -name '.*'");
}
} // namespace

// Checks loading and saving for missing, empty, binary and shortened files. The vector starts with
// content so that it shows when a call leaves it alone and when it clears it.
TEST(ZeFs, LoadAndSave)
{
  TempDir dir;
  LogCapture log;
  std::vector<char> data = {'k', 'e', 'e', 'p'};
  EXPECT_FALSE(ZeFs::loadFile(Z(dir / "missing"), data));
  EXPECT_THAT(data, ElementsAre('k', 'e', 'e', 'p'));
  // Error 2 is ENOENT. The log must name both the path and the errno value.
  EXPECT_TRUE(log.contains("Couldn't get file " + dir / "missing" + " stats, error 2"));

  write_file(dir / "empty", "");
  // An empty file is a success that empties the vector, which tells it apart from the failed load
  // above, where the old bytes stay.
  EXPECT_TRUE(ZeFs::loadFile(Z(dir / "empty"), data));
  EXPECT_THAT(data, IsEmpty());

  // The explicit length 4 is needed because the text holds a NUL: without it the string would end
  // after the first byte.
  std::string bytes("a\0b\xFF", 4);
  ASSERT_TRUE(ZeFs::saveFile(Z(dir / "f"), bytes));
  EXPECT_EQ(read_file(dir / "f"), bytes);
  EXPECT_TRUE(ZeFs::loadFile(Z(dir / "f"), data));
  EXPECT_EQ(std::string(data.begin(), data.end()), bytes);
  // One byte saved over four: any tail of the old content would show up in the comparison.
  ASSERT_TRUE(ZeFs::saveFile(Z(dir / "f"), std::vector<char>{'x'}));
  EXPECT_EQ(read_file(dir / "f"), "x");
  EXPECT_THAT(hidden_entries(dir.path()), IsEmpty());

  EXPECT_FALSE(ZeFs::saveFile(Z(dir / "no/such/folder"), bytes));
  EXPECT_TRUE(log.contains("Couldn't save file " + dir / "no/such/folder"));
}

// The huge-page form reads what the vector form reads, with the same lines when it can't.
TEST(ZeFs, LoadIntoFileBytes)
{
  TempDir dir;
  LogCapture log;
  std::string big(5 << 20, '\0');
  // Scatters the byte values so that a block read twice, skipped or misplaced changes the
  // comparison. Index 1 gives 2654435761 >> 13 = 324027, whose low eight bits are 187.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 2654435761u >> 13);
  write_file(dir / "big", big);
  write_file(dir / "small", "xy");
  ZeFileBytes bytes;
  ASSERT_TRUE(ZeFs::loadFile(Z(dir / "big"), bytes));
  EXPECT_EQ(std::string(bytes.data(), bytes.size()), big);
  // The same object is loaded again, so its size has to drop from 5242880 to 2 and nothing of the
  // big file may remain visible.
  ASSERT_TRUE(ZeFs::loadFile(Z(dir / "small"), bytes)); // in place of the big one
  EXPECT_EQ(std::string(bytes.data(), bytes.size()), "xy");

  write_file(dir / "empty", "");
  EXPECT_TRUE(ZeFs::loadFile(Z(dir / "empty"), bytes));
  EXPECT_EQ(bytes.size(), 0u);
  EXPECT_FALSE(ZeFs::loadFile(Z(dir / "missing"), bytes));
  EXPECT_TRUE(log.contains("Couldn't get file " + dir / "missing" + " stats, error 2"));
  std::vector<char> data;
  const std::string folder = dir / "folder";
  mkdir(folder.c_str(), 0755);
  // The folder exists, so the line expected here is the one about bytes read, not the one about
  // missing stats.
  EXPECT_FALSE(ZeFs::loadFile(Z(folder), data));
  EXPECT_FALSE(ZeFs::loadFile(Z(folder), bytes));
  const std::vector<std::string> lines = log.redirected();
  // Two calls failed on the folder, one for each form, so exactly two matching lines prove that
  // both report it in the same words.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string &l) { return l.find("bytes read from file " + folder) != l.npos; }),
            2)
      << "the same line for both forms";
}

TEST(ZeFs, SaveReplacesInOneStepAndKeepsPermissions)
{
  TempDir dir;
  write_file(dir / "secret", "old");
  // A save that swaps a new file into place would give it fresh permissions, so the old mode has
  // to be carried over. 0600 shows whether that happens, as a default mode is usually wider.
  chmod((dir / "secret").c_str(), 0600);
  ASSERT_TRUE(ZeFs::saveFile(Z(dir / "secret"), std::string("new")));
  EXPECT_EQ(read_file(dir / "secret"), "new");
  EXPECT_EQ(mode_of(dir / "secret"), 0600u);

  // A link keeps pointing at the file it names; the file gets the content.
  write_file(dir / "target", "old");
  // The link text is relative and resolves from the link's own folder, so it names the target file
  // beside it.
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  ASSERT_TRUE(ZeFs::saveFile(Z(dir / "link"), std::string("through")));
  EXPECT_EQ(read_file(dir / "target"), "through");
  struct stat st;
  // lstat describes the link itself; stat would follow it and S_ISLNK could not be true. The check
  // fails if the save replaced the link with a plain file.
  ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A failed save leaves the old file whole and no temporary file behind.
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0777), 0);
  // A folder can't be replaced by a file, so this save has to fail. The folder must survive and
  // the hidden temporary name must be gone.
  EXPECT_FALSE(ZeFs::saveFile(Z(dir / "d"), std::string("x")));
  EXPECT_TRUE(ZeFs::dirExists(Z(dir / "d")));
  EXPECT_THAT(hidden_entries(dir.path()), IsEmpty());
}

// An interrupted save's temporary file names its target: exactly those of one target go, and a name too long to be
// carried leaves its saves' leftovers unattributed, so nothing goes.
TEST(ZeFs, SaveLeftoversOfOneTargetAreRemoved)
{
  TempDir dir;
  ASSERT_TRUE(ZeFs::saveFile(Z(dir / "f.resume"), std::string("saved")));
  // A leftover of f.resume is ".zesave-f.resume-" followed by exactly eight lower-case letters.
  // Only the first two names fit; the others have seven or nine letters, capitals, another target,
  // no target, or lie in a subfolder.
  for (const char *name : {".zesave-f.resume-abcdefgh", ".zesave-f.resume-zyxwvuts", ".zesave-f.resume-abcdefg",
                           ".zesave-f.resume-abcdefghi", ".zesave-f.resume-ABCDEFGH", ".zesave-g.resume-abcdefgh",
                           ".zesave-abcdefgh", "sub/.zesave-f.resume-abcdefgh"})
    write_file(dir / name, "left");
  // The return value is the number of files removed, here the two that fit.
  EXPECT_EQ(ZeFs::removeSaveLeftovers(Z(dir / "f.resume")), 2);
  EXPECT_THAT(hidden_entries(dir.path()),
              ::testing::UnorderedElementsAre(dir / ".zesave-f.resume-abcdefg", dir / ".zesave-f.resume-abcdefghi",
                                              dir / ".zesave-f.resume-ABCDEFGH", dir / ".zesave-g.resume-abcdefgh",
                                              dir / ".zesave-abcdefgh"));
  EXPECT_EQ(read_file(dir / "sub/.zesave-f.resume-abcdefgh"), "left") << "only beside the target";
  EXPECT_EQ(read_file(dir / "f.resume"), "saved");

  // The prefix of 8 characters, the name of 240, a dash and 8 letters would make 257, above the
  // usual limit of 255 for a file name, while the target's own name still fits.
  const std::string longName(240, 'n');
  ASSERT_TRUE(ZeFs::saveFile(Z(dir / longName), std::string("x")));
  write_file(dir / ".zesave-qwertyui", "left");
  // The leftover without a target name might belong to another file's save, so the count is 0 and
  // the file stays.
  EXPECT_EQ(ZeFs::removeSaveLeftovers(Z(dir / longName)), 0);
  EXPECT_EQ(read_file(dir / ".zesave-qwertyui"), "left");
}

// TMPDIR is changed several times within the test, so ZeFs has to look at the variable again on
// each call instead of remembering its first value.
TEST(ZeFs, TemporaryNamesAreCreatedExclusively)
{
  TempDir dir;
  ASSERT_EQ(setenv("TMPDIR", dir.path().c_str(), 1), 0);
  EXPECT_EQ(ZeFs::getTempDir().str(), dir.path());
  EXPECT_EQ(ZeFs::getTempFilePath("x").str(), dir / "x");

  ZePath a = ZeFs::getRandomTempFilePath(), b = ZeFs::getRandomTempFilePath();
  EXPECT_NE(a, b);
  for (const ZePath &p : {a, b})
  {
    EXPECT_EQ(p.base().str(), dir.path());
    std::string name = p.file().str();
    ASSERT_EQ(name.size(), 8u);
    for (char c : name) EXPECT_TRUE(c >= 'a' && c <= 'z');
    // A missing file would give -1, so 0 shows that the call has already created the file and not
    // merely picked a name. That reserves the name against other programs.
    EXPECT_EQ(ZeFs::getFileSize(p), 0);
    EXPECT_EQ(mode_of(p.str()), 0600u);
  }

  write_file(dir / "x", "1");
  // The name x is taken, so the result is x with a dot and a number appended. It is created at
  // once with mode 0600, and x itself keeps its content.
  ZePath unique = ZeFs::getInexistentFilename(Z(dir / "x"));
  ASSERT_FALSE(unique.str().empty());
  EXPECT_THAT(unique.str(), ::testing::MatchesRegex(".*/x\\.[0-9]+"));
  EXPECT_EQ(mode_of(unique.str()), 0600u);
  EXPECT_EQ(read_file(dir / "x"), "1");

  LogCapture log;
  // With no folder to create the file in, the failure comes back as an empty path and a log line,
  // so callers must test the path before using it.
  EXPECT_EQ(ZeFs::getInexistentFilename(Z(dir / "none/x")).str(), "");
  EXPECT_TRUE(log.contains("Couldn't create file"));

  ASSERT_EQ(setenv("TMPDIR", "", 1), 0);
  EXPECT_EQ(ZeFs::getTempDir().str(), "");
  // The trailing slash is dropped, so names can be joined to the folder without doubling it.
  ASSERT_EQ(setenv("TMPDIR", "/var/tmp/", 1), 0);
  EXPECT_EQ(ZeFs::getTempDir().str(), "/var/tmp");
  // The environment belongs to the whole process, so the variable must not outlive the test.
  // Unset, it also brings out the default folder.
  ASSERT_EQ(unsetenv("TMPDIR"), 0);
  EXPECT_EQ(ZeFs::getTempDir().str(), "/tmp");
}

TEST(ZeFs, SpecialFolders)
{
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
  // The expected text passes through ZePath too, so both sides have the same normal form.
  EXPECT_EQ(ZeFs::getCurrentDir().str(), ZePath(std::string(cwd)).str());
  // readlink adds no terminating NUL. The zeroed array and the size reduced by one guarantee that
  // one follows the path.
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  EXPECT_EQ(ZeFs::getCurrentExePath().str(), exe);
  EXPECT_EQ(ZeFs::getCurrentExeDir().str(), ZePath(std::string(exe)).base().str());

  TempDir dir;
  ASSERT_TRUE(ZeFs::setCurrentDir(Z(dir.path())));
  EXPECT_FALSE(ZeFs::setCurrentDir(Z(dir / "missing")));
  // The working folder is shared by the whole process, so it is put back for the tests that run
  // afterwards.
  ASSERT_TRUE(ZeFs::setCurrentDir(Z(cwd)));
}

// An XDG variable counts when it names an absolute folder; otherwise the folder below the user database's home.
TEST(ZeFs, UserDirFollowsTheXdgConventions)
{
  const std::string home = ZeFs::getHomeDir().str();
  ASSERT_FALSE(home.empty());
  // Each row pairs a value of the variable with the folder expected for it. Nothing here creates
  // /x/state, so the form of the text decides, not whether the folder exists. A trailing slash
  // goes, except in "/" itself, and "~/state" counts as relative because the tilde is not
  // expanded.
  const struct
  {
    const char *value; // null: unset
    std::string folder;
  } rows[] = {
      {"/x/state/", "/x/state"},           {"/", "/"},
      {"", home + "/.local/state"},        {"state", home + "/.local/state"},
      {"~/state", home + "/.local/state"}, {nullptr, home + "/.local/state"},
  };
  for (const auto &row : rows)
  {
    // The trace names the failing row. A null pointer can't be shown as text, so the unset row
    // gets a label.
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    ASSERT_EQ(row.value ? setenv("KOR_TEST_XDG_DIR", row.value, 1) : unsetenv("KOR_TEST_XDG_DIR"), 0);
    EXPECT_EQ(ZeFs::getUserDir("KOR_TEST_XDG_DIR", ".local/state").str(), row.folder);
  }
  ASSERT_EQ(unsetenv("KOR_TEST_XDG_DIR"), 0);
}

// Records what the queries answer for a file, a folder and a missing path. The failure values
// differ: -1 for a size, but 0 for a time and for free space, where 0 could also be a real answer.
TEST(ZeFs, FileFacts)
{
  TempDir dir;
  write_file(dir / "f", "12345");
  EXPECT_TRUE(ZeFs::fileExists(Z(dir / "f")));
  // Existing is enough for fileExists, so it is true for a folder as well; dirExists and isDir
  // tell the two apart.
  EXPECT_TRUE(ZeFs::fileExists(Z(dir.path())));
  EXPECT_FALSE(ZeFs::fileExists(Z(dir / "missing")));
  EXPECT_TRUE(ZeFs::dirExists(Z(dir.path())));
  EXPECT_FALSE(ZeFs::isDir(Z(dir / "f")));
  EXPECT_EQ(ZeFs::getFileSize(Z(dir / "f")), 5);
  EXPECT_EQ(ZeFs::getFileSize(Z(dir / "missing")), -1);
  EXPECT_EQ(ZeFs::getFileTime(Z(dir / "missing")), 0);
  ASSERT_TRUE(ZeFs::setFileTime(Z(dir / "f"), 1234567890));
  EXPECT_EQ(ZeFs::getFileTime(Z(dir / "f")), 1234567890);
  struct stat st;
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  // Setting the time touches both stamps: the modification time gets the given value and the
  // access time becomes 0.
  EXPECT_EQ(st.st_atime, 0);
  EXPECT_FALSE(ZeFs::setFileTime(Z(dir / "missing"), 1));
  EXPECT_GT(ZeFs::getFreeDiskSpace(Z(dir.path())), 0u);
  EXPECT_EQ(ZeFs::getFreeDiskSpace(Z(dir / "missing")), 0u);
  EXPECT_TRUE(ZeFs::isWritable(Z(dir / "f")));
}

// The free space is what the process may write, as python3's statvfs gives it: on a file system with blocks reserved
// for the superuser those are not counted (they are the difference between f_bfree and f_bavail).
TEST(ZeFs, FreeSpaceIsWhatTheProcessMayWrite)
{
  TempDir dir;
  const std::string script = "import os, sys\n"
                             "s = os.statvfs(sys.stdin.read())\n"
                             "print(s.f_frsize * s.f_bavail, s.f_frsize * s.f_bfree)\n";
  unsigned long long before = 0, free = 0, after = 0;
  // The script prints the space open to ordinary users first and all free blocks second. The first
  // number is the one compared with ZeFs.
  ASSERT_EQ(sscanf(run_python(script, dir.path()).c_str(), "%llu %llu", &before, &free), 2);
  const uint64_t ours = ZeFs::getFreeDiskSpace(Z(dir.path()));
  ASSERT_EQ(sscanf(run_python(script, dir.path()).c_str(), "%llu", &after), 1);
  // Other programs write beside the test: the answer lies between the two readings, give or take 64 MiB.
  const uint64_t slack = 64ull << 20;
  // The slack is added to our value instead of subtracted from the lower reading, because the
  // numbers are unsigned: 10 MiB less 64 MiB would wrap round to a huge number.
  EXPECT_GE(ours + slack, std::min(before, after));
  EXPECT_LE(ours, std::max(before, after) + slack);
}

// Checks creating and deleting, with the errno values of Linux in the log: 17 is EEXIST, 2 is
// ENOENT and 39 is ENOTEMPTY.
TEST(ZeFs, CreateAndRemove)
{
  TempDir dir;
  LogCapture log;
  EXPECT_TRUE(ZeFs::createDir(Z(dir / "d")));
  EXPECT_FALSE(ZeFs::createDir(Z(dir / "d")));
  EXPECT_TRUE(log.contains("Couldn't create folder " + dir / "d" + ", error 17"));

  EXPECT_TRUE(ZeFs::createTree(Z(dir / "x/y/z")));
  EXPECT_TRUE(ZeFs::dirExists(Z(dir / "x/y/z")));
  // A tree that is already there counts as success, whereas createDir above fails for an existing
  // folder.
  EXPECT_TRUE(ZeFs::createTree(Z(dir / "x/y/z")));

  write_file(dir / "a", "");
  log.clear();
  // Here a is a plain file, so no folder can be made below it. The expected text is a beginning
  // only and would also fit a line naming a/b.
  EXPECT_FALSE(ZeFs::createTree(Z(dir / "a/b/c")));
  EXPECT_TRUE(log.contains("Couldn't create folder " + dir / "a"));

  EXPECT_TRUE(ZeFs::removeFile(Z(dir / "a")));
  EXPECT_FALSE(ZeFs::removeFile(Z(dir / "a")));
  EXPECT_TRUE(log.contains("Couldn't delete file " + dir / "a" + ", error 2"));
  // removeDir deletes empty folders only: x still holds y, so it stays, while the empty d can go.
  EXPECT_FALSE(ZeFs::removeDir(Z(dir / "x")));
  EXPECT_TRUE(log.contains("Couldn't delete folder " + dir / "x" + ", error 39"));
  EXPECT_TRUE(ZeFs::removeDir(Z(dir / "d")));
}

// The last argument of moveFile says whether missing parent folders of the target may be created.
// Whenever a move fails, both source and target must be as they were.
TEST(ZeFs, MoveNeverLosesTheTarget)
{
  TempDir dir;
  LogCapture log;
  write_file(dir / "from", "new");
  write_file(dir / "to", "old");
  ASSERT_TRUE(ZeFs::moveFile(Z(dir / "from"), Z(dir / "to"), false));
  EXPECT_EQ(read_file(dir / "to"), "new");
  EXPECT_FALSE(ZeFs::fileExists(Z(dir / "from")));

  // A failed rename leaves the target as it was.
  EXPECT_FALSE(ZeFs::moveFile(Z(dir / "from"), Z(dir / "to"), false));
  EXPECT_EQ(read_file(dir / "to"), "new");
  EXPECT_TRUE(log.contains("Couldn't rename " + dir / "from" + " to " + dir / "to" + ", error 2"));
  ASSERT_EQ(mkdir((dir / "full").c_str(), 0777), 0);
  write_file(dir / "full/x", "");
  // A file can't be renamed over a folder, so the folder keeps its entry and the source stays in
  // place.
  EXPECT_FALSE(ZeFs::moveFile(Z(dir / "to"), Z(dir / "full"), false));
  EXPECT_EQ(read_file(dir / "full/x"), "");
  EXPECT_EQ(read_file(dir / "to"), "new");

  // The folder sub doesn't exist, so without leave to create it the move fails. With leave, two
  // levels are made at once.
  EXPECT_FALSE(ZeFs::moveFile(Z(dir / "to"), Z(dir / "sub/to"), false));
  EXPECT_TRUE(ZeFs::fileExists(Z(dir / "to")));
  EXPECT_TRUE(ZeFs::moveFile(Z(dir / "to"), Z(dir / "sub/deeper/to"), true));
  EXPECT_EQ(read_file(dir / "sub/deeper/to"), "new");
}

TEST(ZeFs, Copy)
{
  TempDir dir;
  std::string big;
  // The period 251 is prime and doesn't line up with power-of-two buffers: offset 65536 holds 25,
  // not 0. A block copied twice or left out would therefore show.
  for (int i = 0; i < 200000; i++) big += char(i % 251);
  write_file(dir / "big", big);
  ASSERT_TRUE(ZeFs::copyFile(Z(dir / "big"), Z(dir / "copy"), false));
  EXPECT_EQ(read_file(dir / "copy"), big);
  write_file(dir / "small", "s");
  // A shorter file copied over a longer one must leave none of the 200000 old bytes behind.
  ASSERT_TRUE(ZeFs::copyFile(Z(dir / "small"), Z(dir / "copy"), false));
  EXPECT_EQ(read_file(dir / "copy"), "s");

  EXPECT_FALSE(ZeFs::copyFile(Z(dir / "missing"), Z(dir / "x"), true));
  EXPECT_FALSE(ZeFs::copyFile(Z(dir / "big"), Z(dir / "sub/x"), false));
  EXPECT_TRUE(ZeFs::copyFile(Z(dir / "big"), Z(dir / "sub/x"), true));

  // Onto itself, through another name: refused, the file keeps its bytes.
  ASSERT_EQ(symlink("big", (dir / "alias").c_str()), 0);
  // The alias resolves to the source, so opening it for writing with truncation would empty the
  // file before it was read.
  EXPECT_FALSE(ZeFs::copyFile(Z(dir / "big"), Z(dir / "alias"), false));
  EXPECT_EQ(read_file(dir / "big"), big);

  // Read errors and writes that make no progress are failures.
  EXPECT_FALSE(ZeFs::copyFile(Z(dir.path()), Z(dir / "fromdir"), false));
  // On Linux, writes to this device fail as if the disk were full. The check is skipped where the
  // device doesn't exist.
  if (ZeFs::fileExists(Z("/dev/full")))
  {
    EXPECT_FALSE(ZeFs::copyFile(Z(dir / "big"), Z("/dev/full"), false));
  }
}

namespace
{
// root/
//   a.txt  .h.txt  b.dat  link-to-a.txt -> a.txt  dangling -> nowhere
//   sub/ c.txt  .hid/ d.txt  loop -> ..  abs -> root
//   a[b]/ e.txt        ab/ f.txt
struct SearchTree
{
  // Must stay declared before root: members are initialised in this order, and root is built from
  // dir.
  TempDir dir;
  std::string root;

  SearchTree() : root(dir / "root")
  {
    std::string q = shell_quote(root);
    // The single quotes stop the shell from reading a[b] as a pattern. Both loop and abs lead back
    // to the root, so a search that follows links ends only if it notices that.
    run_command("mkdir -p " + q + "/sub/.hid " + q + "/'a[b]' " + q + "/ab && cd " + q +
                " && touch a.txt .h.txt b.dat sub/c.txt sub/.hid/d.txt 'a[b]/e.txt' ab/f.txt"
                " && ln -s a.txt link-to-a.txt && ln -s nowhere dangling && ln -s .. sub/loop && ln -s " +
                q + " sub/abs");
  }
};
} // namespace

// With -L find judges a link by what it points to, so link-to-a.txt counts as a file and the
// dangling link as neither file nor folder. The -mindepth 1 leaves out the start folder, which
// ZeFs doesn't list either.
TEST(ZeFs, SearchAgreesWithFind)
{
  SearchTree t;
  LogCapture log;
  std::string q = shell_quote(t.root);
  ZePath root = Z(t.root);
  EXPECT_EQ(texts(ZeFs::findFiles(root, "*", true)), find_lines("-L " + q + " -mindepth 1 -type f"));
  EXPECT_EQ(texts(ZeFs::findDirs(root, "*", true)), find_lines("-L " + q + " -mindepth 1 -type d"));
  EXPECT_EQ(texts(ZeFs::findFiles(root, "*.txt", true)), find_lines("-L " + q + " -mindepth 1 -type f -name '*.txt'"));
  EXPECT_EQ(texts(ZeFs::findFiles(root, "*.txt", false)),
            find_lines("-L " + q + " -mindepth 1 -maxdepth 1 -type f -name '*.txt'"));
  EXPECT_EQ(texts(ZeFs::findDirs(root, "*", false)), find_lines("-L " + q + " -mindepth 1 -maxdepth 1 -type d"));
  // Started at sub, the links loop and abs lead to a root that is not yet on the path, so its
  // files are expected below both links. find stops only where a folder would contain itself.
  EXPECT_EQ(texts(ZeFs::findFiles(Z(t.root + "/sub"), "*", true)), find_lines("-L " + q + "/sub -mindepth 1 -type f"));
  EXPECT_TRUE(log.contains("Symlink " + t.root + "/sub/loop pointed to .. was already visited during search"));
  EXPECT_TRUE(log.contains("Couldn't read FS stat for " + t.root + "/dangling, error = 2"));
}

TEST(ZeFs, SearchWithoutFollowingLinksAgreesWithFind)
{
  SearchTree t;
  std::string q = shell_quote(t.root);
  ZePath root = Z(t.root);
  // Without -L a link has its own type, so everything that is not a real folder belongs to the
  // files, including the dangling link and the links to folders.
  const std::vector<std::string> files = find_lines(q + " -mindepth 1 ! -type d"),
                                 dirs = find_lines(q + " -mindepth 1 -type d");
  EXPECT_EQ(texts(ZeFs::findFilesNoFollow(root, "*", true)), files) << "links are files, never entered";
  EXPECT_EQ(texts(ZeFs::findDirsNoFollow(root, "*", true)), dirs);
  // The stale entry shows that findAllNoFollow replaces what the lists held before instead of
  // adding to it.
  ZeFs::Paths allFiles, allDirs = {Z("stale")};
  ZeFs::findAllNoFollow(root, "*", allFiles, allDirs);
  EXPECT_EQ(texts(allFiles), files);
  EXPECT_EQ(texts(allDirs), dirs);
}

TEST(ZeFs, SearchTakesTheFolderNameLiterally)
{
  SearchTree t;
  // Read as a pattern, a[b] would match the folder ab and return f.txt. Likewise "a?" would match
  // ab, but as a plain name it matches nothing. Only the mask argument takes wildcards, as a[.]txt
  // shows.
  EXPECT_THAT(texts(ZeFs::findFiles(Z(t.root + "/a[b]"), "*", false)), ElementsAre(t.root + "/a[b]/e.txt"));
  EXPECT_THAT(texts(ZeFs::findFiles(Z(t.root + "/a?"), "*", false)), IsEmpty());
  EXPECT_THAT(texts(ZeFs::findFiles(Z(t.root), "a[.]txt", false)), ElementsAre(t.root + "/a.txt"));
}

TEST(ZeFs, SearchExclusions)
{
  SearchTree t;
  // Masks are held against the whole path, and a star also spans slashes. The results come in byte
  // order, where '.' sorts before '[' and '[' before 'b', hence a.txt, a[b], ab.
  ZeFs::Masks exclude = {"*/sub/*", "*.dat"};
  std::vector<std::string> files = texts(ZeFs::findFiles(Z(t.root), "*", exclude, true));
  EXPECT_THAT(files, ElementsAre(t.root + "/.h.txt", t.root + "/a.txt", t.root + "/a[b]/e.txt", t.root + "/ab/f.txt",
                                 t.root + "/link-to-a.txt"));
  // The folder a[b] has to vanish as well. As a wildcard that mask would fit only ab, so brackets
  // in an exclusion must match as plain text.
  std::vector<std::string> dirs = texts(ZeFs::findDirs(Z(t.root), "*", {"*/a[b]", "*/ab"}, true));
  EXPECT_THAT(dirs, ElementsAre(t.root + "/sub", t.root + "/sub/.hid"));
}

TEST(ZeFs, IsEmptyDir)
{
  TempDir dir;
  EXPECT_TRUE(ZeFs::isEmptyDir(Z(dir.path())));
  // A missing folder counts as empty, so a true answer doesn't prove that the folder exists. A
  // hidden file is enough to make it false.
  EXPECT_TRUE(ZeFs::isEmptyDir(Z(dir / "missing")));
  write_file(dir / ".hidden", "");
  EXPECT_FALSE(ZeFs::isEmptyDir(Z(dir.path())));
}

TEST(ZeFs, RemoveTreeStaysInsideTheTree)
{
  TempDir outside;
  write_file(outside / "precious", "keep");
  SearchTree t;
  // The link leads out of the tree. It must be removed as a link, which the log calls a file,
  // without being entered.
  ASSERT_EQ(symlink(outside.path().c_str(), (t.root + "/sub/out").c_str()), 0);
  LogCapture log;
  // With true only the contents go and the root folder stays; with false, further down, the root
  // is removed too. Removing it once more fails because it is gone.
  EXPECT_TRUE(ZeFs::removeTree(Z(t.root), true));
  EXPECT_TRUE(ZeFs::dirExists(Z(t.root)));
  EXPECT_TRUE(ZeFs::isEmptyDir(Z(t.root)));
  EXPECT_EQ(read_file(outside / "precious"), "keep");
  EXPECT_TRUE(log.contains("File " + t.root + "/sub/out removed"));
  EXPECT_TRUE(log.contains("Folder " + t.root + "/sub/.hid removed"));

  EXPECT_TRUE(ZeFs::createTree(Z(t.root + "/x/y")));
  EXPECT_TRUE(ZeFs::removeTree(Z(t.root), false));
  EXPECT_FALSE(ZeFs::fileExists(Z(t.root)));
  EXPECT_FALSE(ZeFs::removeTree(Z(t.root), false));
  EXPECT_TRUE(log.contains("Couldn't remove folder " + t.root));
}

// The removal runs in an unprivileged child: the superuser may remove anything.
TEST(ZeFs, RemoveTreeGoesOnAfterAFailure)
{
  TempDir dir;
  ASSERT_TRUE(ZeFs::createTree(Z(dir / "t/locked")));
  write_file(dir / "t/locked/f", "");
  write_file(dir / "t/free", "");
  give_to_unprivileged(dir.path());
  // Mode 0500 lets the owner list and enter the folder but not change it, so deleting f inside is
  // refused.
  ASSERT_EQ(chmod((dir / "t/locked").c_str(), 0500), 0);
  // The child's findings come back as text, so the return value and the log check are packed into
  // one string.
  std::string seen = run_unprivileged(
      [&]
      {
        LogCapture log;
        bool removed = ZeFs::removeTree(Z(dir / "t"), true);
        return std::string(removed ? "removed" : "failed") + "\n" +
               (log.contains("Couldn't remove file " + dir / "t/locked/f") ? "logged" : "not logged");
      });
  EXPECT_EQ(seen, "failed\nlogged");
  // The file beside the locked folder is gone although the call as a whole failed, so one failure
  // doesn't stop the rest of the removal.
  EXPECT_FALSE(ZeFs::fileExists(Z(dir / "t/free")));
  EXPECT_TRUE(ZeFs::fileExists(Z(dir / "t/locked/f")));
}
