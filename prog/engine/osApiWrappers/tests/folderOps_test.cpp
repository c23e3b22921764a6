// Folder operations, real names and folder trees on real temporary trees, checked with stat, diff -r and lstat.
#include <osApiWrappers/kor_direct.h>
#include <osApiWrappers/kor_files.h>

#include "fileTestUtil.h"

#include <filesystem>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// Runs the folder and file calls on real temporary folders and checks the outcome on disk. A test
// starts from two empty folders, a and b, and registers base paths itself, often a before b, so
// that a hit in b shows the lookup went on past a. For whole trees, make_tree builds the source
// and an equal reference, the call under test runs, and same_tree compares what is left. The erase
// hook appends reported paths to this vector, which sits at namespace scope because the hook's
// lambda captures nothing.
std::vector<std::string> erased;

// The initialisers of a and b use tmp, so tmp must stay declared before them. Both strings end in
// a slash, which lets tests write b + "f.txt" without a separator.
struct FolderOpsTest : ::testing::Test
{
  BasePaths reset;
  TempDir tmp;
  std::string a = tmp / "a/", b = tmp / "b/";

  void SetUp() override
  {
    erased.clear();
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    kor_on_file_was_erased = [](const char *path) { erased.push_back(path); };
  }
  // The hook is global and would otherwise go on filling the vector during later tests.
  void TearDown() override { kor_on_file_was_erased = nullptr; }
};

bool exists(const std::string &path)
{
  // lstat looks at the link itself, so a link whose target is gone still counts as existing. With
  // stat, a leftover dangling link would pass for a removed one.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool same_tree(const std::string &x, const std::string &y)
{
  // Starting at -1 keeps an unset status from reading as success. diff exits with 0 only for equal
  // trees, and its output is checked as well so that a failure names the differing files. It
  // follows links, so a link and a plain copy of its target look equal here; tests that care check
  // is_symlink separately.
  int status = -1;
  std::string out = run_command("diff -r " + shell_quote(x) + " " + shell_quote(y), &status);
  EXPECT_EQ(out, "");
  return status == 0;
}

// A small tree with nested folders, an empty folder, an empty file and binary content.
void make_tree(const std::string &root)
{
  write_file(root + "/top.txt", "top");
  write_file(root + "/empty.bin", "");
  // The length 4 is needed because the literal starts with a zero byte: without it the string
  // would be empty. The file holds 4 + 10000 = 10004 bytes.
  write_file(root + "/sub/deeper/bin.dat", std::string("\0\1\2\xff", 4) + std::string(10000, 'z'));
  write_file(root + "/sub/name with blanks.txt", "blanks");
  std::filesystem::create_directories(root + "/emptydir");
}
} // namespace

TEST_F(FolderOpsTest, ExistenceTests)
{
  write_file(b + "f.txt", "x");
  write_file(b + "secret", "x");
  chmod((b + "secret").c_str(), 0);
  ASSERT_TRUE(kd_add_base_path(a.c_str()));
  ASSERT_TRUE(kd_add_base_path(b.c_str()));

  EXPECT_TRUE(kd_file_exist("f.txt"));
  EXPECT_TRUE(kd_file_exist("./f.txt"));
  EXPECT_TRUE(kd_file_exist((b + "f.txt").c_str()));
  // A trailing slash asks for a folder, so the plain file no longer matches.
  EXPECT_FALSE(kd_file_exist("f.txt/"));
  EXPECT_FALSE(kd_file_exist("secret")) << "no read permission bit";
  EXPECT_FALSE(kd_file_exist(""));
  EXPECT_FALSE(kd_file_exist("asset://f.txt"));
  // A b64 name carries its content in itself, so it exists without any file on disk.
  EXPECT_TRUE(kd_file_exist("b64://anything"));
  EXPECT_FALSE(kd_file_exist(tmp.path().c_str())) << "a folder is no file";

  EXPECT_TRUE(kd_dir_exist((tmp.path()).c_str()));
  EXPECT_FALSE(kd_dir_exist((b + "f.txt").c_str()));
  std::filesystem::create_directories(b + "d");
  EXPECT_TRUE(kd_dir_exist("d"));
  EXPECT_TRUE(kd_dir_exist(".\\d"));

  // The hook vetoes a name by returning false: strstr finds f.txt, the comparison with nullptr is
  // false, and the file counts as missing though it is still on disk.
  kor_on_file_pre_open = [](const char *name) { return strstr(name, "f.txt") == nullptr; };
  EXPECT_FALSE(kd_file_exist("f.txt"));
  kor_on_file_pre_open = nullptr;
}

TEST_F(FolderOpsTest, MkdirNeverCreatesABasePath)
{
  // Registered first but absent on disk, so making a relative folder has to pass over it and land
  // in b.
  std::string missing = tmp / "missing/";
  ASSERT_TRUE(kd_add_base_path(missing.c_str()));
  ASSERT_TRUE(kd_add_base_path(b.c_str()));
  // The doubled slash collapses, and the missing parents x and x/y are made on the way to z.
  EXPECT_TRUE(kd_mkdir("x//y/z"));
  EXPECT_TRUE(kd_dir_exist((b + "x/y/z").c_str()));
  EXPECT_FALSE(exists(missing)) << "the first base path is not created";
  EXPECT_TRUE(kd_mkdir("x/y")) << "an existing folder is fine";

  write_file(b + "plain", "file");
  EXPECT_FALSE(kd_mkdir((b + "plain").c_str())) << "a file of that name is no folder";
  EXPECT_TRUE(kd_mkdir((tmp / "abs/p/q").c_str()));
  EXPECT_TRUE(kd_dir_exist((tmp / "abs/p/q").c_str()));
  // One component of 600 characters is beyond the 255-byte name limit of the usual Linux file
  // systems, so this fails even for a user who may write to the root.
  EXPECT_FALSE(kd_mkdir(("/" + std::string(600, 'n')).c_str()));

  // Only the part before the last slash is made into folders. A name without a slash, as in
  // nofolder.txt, leaves nothing to make, and that counts as success.
  EXPECT_TRUE(kd_mkpath("made/for/file.txt"));
  EXPECT_TRUE(kd_dir_exist((b + "made/for").c_str()));
  EXPECT_TRUE(kd_mkpath("nofolder.txt"));
  EXPECT_FALSE(kd_mkpath("b64://abc/def"));

  EXPECT_TRUE(kd_rmdir("x/y/z"));
  EXPECT_FALSE(kd_dir_exist((b + "x/y/z").c_str()));
  // Removing z took only the last level, so x still holds y.
  EXPECT_FALSE(kd_rmdir("x")) << "not empty";
}

TEST_F(FolderOpsTest, RenameAndErase)
{
  write_file(b + "old.txt", "content");
  ASSERT_TRUE(kd_add_base_path(a.c_str()));
  ASSERT_TRUE(kd_add_base_path(b.c_str()));

  EXPECT_TRUE(kd_rename("old.txt", "new.txt"));
  EXPECT_EQ(read_file(b + "new.txt"), "content") << "both names join the base path where the source is";
  // The first rename already took old.txt away, so the source is missing.
  EXPECT_FALSE(kd_rename("old.txt", "again.txt"));

  std::string outside = tmp / "outside.txt";
  EXPECT_TRUE(kd_rename("./new.txt", outside.c_str()));
  EXPECT_EQ(read_file(outside), "content") << "an absolute target is used as it is";
  // Moving the file back also leaves outside.txt missing, which the last erase of this test relies
  // on.
  EXPECT_TRUE(kd_rename(outside.c_str(), (b + "back.txt").c_str()));

  EXPECT_TRUE(kd_erase("back.txt"));
  EXPECT_FALSE(exists(b + "back.txt"));
  EXPECT_FALSE(kd_erase("back.txt"));
  // Two erases ran but one path is recorded: the failed erase of a relative name reports nothing.
  // The successful one is reported with its full path, not the name passed in.
  EXPECT_EQ(erased, (std::vector<std::string>{b + "back.txt"}));

  EXPECT_FALSE(kd_erase(outside.c_str()));
  EXPECT_EQ(erased.back(), outside) << "an absolute name is reported even when nothing was removed";
}

TEST_F(FolderOpsTest, RealNames)
{
  write_file(b + "sub/f.txt", "x");
  ASSERT_TRUE(kd_add_base_path(a.c_str()));
  ASSERT_TRUE(kd_add_base_path(b.c_str()));

  EXPECT_STREQ(kf_get_real_name("sub//f.txt"), (b + "sub/f.txt").c_str());
  EXPECT_EQ(kf_get_real_name("sub"), nullptr) << "a folder is no file";
  EXPECT_STREQ(kf_get_real_folder_name("sub"), (b + "sub").c_str());
  EXPECT_EQ(kf_get_real_folder_name("sub/f.txt"), nullptr);
  EXPECT_STREQ(kf_get_abs_fname("sub/f.txt"), (b + "sub/f.txt").c_str());
  EXPECT_EQ(kf_get_real_name("missing"), nullptr);

  std::string abs = b + "sub/f.txt";
  // EXPECT_EQ on two char pointers compares addresses, not text. The result can thus be the
  // caller's own string, valid only as long as that string lives.
  EXPECT_EQ(kf_get_real_name(abs.c_str()), abs.c_str()) << "the argument itself when it is the found path";
  EXPECT_EQ(kf_get_abs_fname(abs.c_str()), abs.c_str()) << "real files count with images included";
  // The extra "./" makes the found path differ from the argument, so the argument cannot be
  // returned and the text is compared instead.
  std::string spelled = b + "sub/./f.txt";
  EXPECT_STREQ(kf_get_real_name(spelled.c_str()), abs.c_str());
}

TEST_F(FolderOpsTest, CopyFileKeepsContentAndTimes)
{
  std::string src = a + "src.bin";
  write_file(src, std::string(10000, 'q') + "tail");
  // utimes takes the access time first and the modification time second, so 1200000000 is the
  // value expected from %Y below.
  timeval times[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(utimes(src.c_str(), times), 0);

  // Neither new nor new/folder exists yet; the copy has to make them.
  std::string dst = tmp / "new/folder/dst.bin";
  ASSERT_TRUE(kor::copy_file(src.c_str(), dst.c_str()));
  // Times first: reading the copy may move its access time (relatime), as its change time is newer.
  EXPECT_EQ(run_command("stat -c '%Y' " + shell_quote(dst)), "1200000000\n");
  EXPECT_EQ(run_command("stat -c '%X' " + shell_quote(dst)), run_command("stat -c '%X' " + shell_quote(src)))
      << "the source's access time as the copy left it";
  EXPECT_EQ(read_file(dst), read_file(src));

  // The old text is longer than "new", so a copy that overwrote without cutting the file would
  // leave a visible tail.
  write_file(dst, "old and longer than the new content........");
  // 0640 differs from the 0644 a new file gets under the common umask 022, so a target recreated
  // with default permissions would show.
  chmod(dst.c_str(), 0640);
  write_file(src, "new");
  ASSERT_TRUE(kor::copy_file(src.c_str(), dst.c_str()));
  EXPECT_EQ(read_file(dst), "new");
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "a replaced file keeps its permissions";

  std::string link = b + "link.bin";
  std::filesystem::create_symlink(dst, link);
  write_file(src, "through the link");
  ASSERT_TRUE(kor::copy_file(src.c_str(), link.c_str()));
  EXPECT_TRUE(std::filesystem::is_symlink(link)) << "a linked target is written through";
  EXPECT_EQ(read_file(dst), "through the link");

  EXPECT_FALSE(kor::copy_file((a + "missing").c_str(), dst.c_str()));
  ASSERT_TRUE(kd_add_base_path(b.c_str()));
  ASSERT_TRUE(kor::copy_file("b64://aGVsbG8=", "rel/copied.txt"));
  EXPECT_EQ(read_file(b + "rel/copied.txt"), "hello") << "relative targets go through the base paths";
  // The folder was made by this copy, so one entry means copied.txt alone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(b + "rel"), {}), 1) << "no temporary file is left";
}

// The file-size limit makes the buffered data fail when the target is closed: no target and no temporary file remain.
TEST_F(FolderOpsTest, CopyFileFailingAtCloseLeavesNoTarget)
{
  std::string src = a + "src.bin";
  write_file(src, std::string(3000, 'x'));
  std::string dst = b + "dst.bin";
  write_file(dst, "previous");

  struct sigaction ignore = {}, saved;
  // Going over the file-size limit raises SIGXFSZ, whose default action ends the process. Ignored,
  // it lets the write fail with an error the copy can report.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &saved);
  rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit drops, to 1000 bytes against a source of 3000. The hard limit stays, since
  // an unprivileged process could not raise it again afterwards.
  rlimit small = {1000, old.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  bool ok = kor::copy_file(src.c_str(), dst.c_str());
  // The limit covers the whole process, so it is lifted before the checks, whose own output may go
  // to a file.
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &saved, nullptr);

  EXPECT_FALSE(ok);
  EXPECT_EQ(read_file(dst), "previous") << "the old target is untouched";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(b), {}), 1);
}

TEST_F(FolderOpsTest, CopyFolderMatchesDiff)
{
  std::string src = tmp / "src", dst = tmp / "dst/deep";
  make_tree(src);
  // Leading and trailing blanks, quotes and backslashes are what path normalising strips or turns
  // into slashes. If a listed name went through it, the copy would look for a file that does not
  // exist.
  write_file(src + "/sub/ lead \"q\" back\\slash.txt ", "odd name");
  write_file(src + "/odd \"dir\"\\x /inner.txt", "inside an odd folder");
  // Both link targets are relative, so the copied links resolve inside the copy and diff can
  // follow them there.
  std::filesystem::create_symlink("top.txt", src + "/link-to-file");
  std::filesystem::create_directory_symlink("sub", src + "/link-to-dir");

  ASSERT_TRUE(kor::copy_folder(src.c_str(), dst.c_str()));
  EXPECT_TRUE(same_tree(src, dst));
  EXPECT_TRUE(std::filesystem::is_symlink(dst + "/link-to-dir")) << "links are copied as links";
  EXPECT_EQ(std::filesystem::read_symlink(dst + "/link-to-dir"), "sub");
  EXPECT_TRUE(std::filesystem::is_directory(dst + "/emptydir"));
  EXPECT_EQ(read_file(dst + "/sub/ lead \"q\" back\\slash.txt "), "odd name") << "listed names are not normalised";

  EXPECT_FALSE(kor::copy_folder((tmp / "no-such").c_str(), (tmp / "x").c_str())) << "a missing source is no success";
  EXPECT_FALSE(kor::copy_folder(nullptr, dst.c_str()));
}

TEST_F(FolderOpsTest, MoveFolderAcrossFileSystems)
{
  // /dev/shm is normally a memory file system. With tmp on another one, a plain rename cannot work
  // and the move has to copy and then remove the source.
  TempDir shm("/dev/shm");
  std::string src = shm / "game", ref = tmp / "reference", dst = tmp / "moved";
  make_tree(src);
  // The source is gone after the move, so an equal tree made separately serves for the comparison.
  make_tree(ref);
  ASSERT_TRUE(kor::move_folder(src.c_str(), dst.c_str()));
  EXPECT_FALSE(exists(src));
  EXPECT_TRUE(same_tree(ref, dst));

  ASSERT_TRUE(kor::move_folder(dst.c_str(), (tmp / "renamed").c_str())) << "same file system: a rename";
  EXPECT_TRUE(same_tree(ref, tmp / "renamed"));
}

// The source's removal fails part-way: after the first erase a folder appears in it whose child's path is too long to
// be built, so whether the listing meets it or not, the source cannot be removed. The copy must survive.
TEST_F(FolderOpsTest, MoveFolderKeepsTheCopyWhenRemovalFails)
{
  TempDir shm("/dev/shm");
  // Static because the capture-free hook below must reach them. They are assigned afresh in the
  // body, as an initialiser would run only once if the test is repeated in one process.
  static std::string src;
  static bool planted;
  src = shm / "game";
  planted = false;
  std::string ref = tmp / "reference", dst = tmp / "moved";
  make_tree(src);
  make_tree(ref);
  kor_on_file_was_erased = [](const char *)
  {
    if (planted) return;
    planted = true;
    // Each component of 250 characters is short enough for the file system to accept, but together
    // with their slashes they add 502 characters to the source path.
    write_file(src + "/" + std::string(250, 'l') + "/" + std::string(250, 'm'), "late");
  };
  EXPECT_FALSE(kor::move_folder(src.c_str(), dst.c_str()));
  kor_on_file_was_erased = nullptr;
  EXPECT_TRUE(planted);
  EXPECT_TRUE(same_tree(ref, dst));
}

TEST_F(FolderOpsTest, RemoveDirtreeNeverFollowsLinks)
{
  std::string outside = tmp / "outside", ref = tmp / "reference";
  make_tree(outside);
  make_tree(ref);
  std::string tree = tmp / "tree";
  make_tree(tree);
  // Both links lead out of the tree. Following either during removal would damage outside, which
  // the comparison with the untouched reference would reveal.
  std::filesystem::create_directory_symlink(outside, tree + "/sub/link-out");
  std::filesystem::create_symlink(outside + "/top.txt", tree + "/file-link");

  ASSERT_TRUE(kor::remove_dirtree(tree.c_str()));
  EXPECT_FALSE(exists(tree));
  EXPECT_TRUE(same_tree(ref, outside)) << "the linked folder is intact";
  EXPECT_FALSE(erased.empty());

  std::string root_link = tmp / "root-link";
  std::filesystem::create_directory_symlink(outside, root_link);
  ASSERT_TRUE(kor::remove_dirtree(root_link.c_str()));
  EXPECT_FALSE(exists(root_link)) << "a linked root is removed as a link";
  EXPECT_TRUE(same_tree(ref, outside));

  EXPECT_FALSE(kor::remove_dirtree((tmp / "missing").c_str()));
  EXPECT_FALSE(kor::remove_dirtree(""));

  ASSERT_TRUE(kd_add_base_path(b.c_str()));
  make_tree(b + "relative");
  EXPECT_TRUE(kor::remove_dirtree("relative/"));
  EXPECT_FALSE(exists(b + "relative"));
}

// A folder found relative to the working folder is removed there alone, even when a later base path holds one of
// that name: its entries are never looked up through the base paths again.
TEST_F(FolderOpsTest, RemoveDirtreeStaysUnderItsBasePath)
{
  std::string ref = tmp / "reference";
  make_tree(ref);
  make_tree(a + "game");
  make_tree(b + "game");
  // The same extra file goes into the later folder and the reference, so they still match, while
  // the folder to be removed has no such entry.
  write_file(b + "game/only-here/file.txt", "only in the later base path");
  write_file(ref + "/only-here/file.txt", "only in the later base path");
  ASSERT_TRUE(kd_add_base_path(""));
  ASSERT_TRUE(kd_add_base_path(b.c_str()));
  std::string cwd = std::filesystem::current_path();
  // From here "game" names a/game through the working folder, while b/game is reachable through
  // the base path.
  ASSERT_EQ(chdir(a.c_str()), 0);
  bool removed = kor::remove_dirtree("game");
  // The working folder belongs to the whole process, so it is restored before the result is
  // checked.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_TRUE(removed);
  EXPECT_FALSE(exists(a + "game"));
  EXPECT_TRUE(same_tree(ref, b + "game"));
}
