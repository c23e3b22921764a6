// The file manager: keys and contents against unzip, hostile names, limits, trust, hash links and dialogs.
#include "launcherTestUtil.h"

#include "confirmDialog.h"
#include "fileManager.h"

#include <zenmo2/zeFs.h>
#include <zenmo2/zeStr.h>
#include <zenmo2/zeWatchdog.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace
{
std::string content(FileManager &fm, const std::string &key)
{
  MemGeneralLoadCB *s = fm.getFileHandle(key.c_str());
  return s ? std::string(s->data(), size_t(s->size())) : std::string("<none>");
}

// Keeps the container's own order. The tests compare the result with lists in ascending order, so
// they also rely on the keys being iterated that way.
std::vector<std::string> keyTexts(const FileManager::Keys &keys)
{
  std::vector<std::string> out;
  for (const ZePath &k : keys) out.push_back(k.str());
  return out;
}

// Scripted answers of the dialog seam, with what each dialog showed.
struct ScriptedDialog
{
  // answer is a static function and gets no object, so what it reads and records is static too.
  // Only one script is therefore in force at a time, even when two objects are alive.
  static inline std::vector<int> answers;
  static inline std::vector<std::string> texts;
  static inline std::vector<bool> withDelete;
  static inline std::vector<bool> watchdogEnabled;
  // Neither the constructor nor the destructor resets this pointer; a test that sets it must clear
  // it before its watchdog goes out of scope.
  static inline ZeWatchdog *watchdog = nullptr;
  confirm_dialog_t prev;

  explicit ScriptedDialog(std::vector<int> a)
  {
    answers = std::move(a);
    texts.clear();
    withDelete.clear();
    watchdogEnabled.clear();
    prev = set_confirm_dialog(&answer);
  }
  // Puts the previous dialog back. Nested scripts unwind correctly because objects in one scope
  // are destroyed in reverse order.
  ~ScriptedDialog() { set_confirm_dialog(prev); }

  static int answer(ConfirmKind, const char *text, bool del)
  {
    texts.push_back(text);
    withDelete.push_back(del);
    // Sampled while the dialog counts as open, which shows whether the file manager has paused the
    // watchdog by then.
    if (watchdog) watchdogEnabled.push_back(watchdog->enabledEvent.check());
    // A dialog the script didn't expect is answered with No, but its text has been recorded, so a
    // test that counts the texts still notices it.
    if (answers.empty()) return CONFIRM_NO;
    int a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

TEST(FileManager, KeysAndContentsMatchUnzip)
{
  std::vector<std::pair<std::string, std::string>> files = {{"webui.html", "<html/>"},
                                                            {"dir/", ""},
                                                            {"dir/script.nut", "return 1"},
                                                            {"dir/sub/img.png", std::string(5000, 'i')},
                                                            {"empty.txt", ""}};
  std::vector<char> zip = make_zip(files, true);
  TempDir dir;
  std::string path = dir.write("pack.zip", std::string(zip.begin(), zip.end()));

  FileManager fm(false, true);
  FileManager::Keys added;
  ASSERT_TRUE(fm.addZipBuf("", zip, added, false));
  // unzip -Z1 prints one name a line and ends folders with a slash. Keys carry no such slash, so
  // it is cut off before the lists are compared.
  std::string listed = run_command("unzip -Z1 " + shell_quote(path));
  std::vector<std::string> expected;
  for (const std::string &name : ZeStr::explode(listed, '\n'))
    if (!name.empty()) expected.push_back(name.back() == '/' ? name.substr(0, name.size() - 1) : name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keyTexts(added), expected);
  for (const std::string &key : expected)
  {
    std::string unzipped = run_command("unzip -p " + shell_quote(path) + " " + shell_quote(key));
    // The key "dir" has lost the slash of its archive name, so unzip's answer isn't used for it; a
    // folder must read as empty.
    EXPECT_EQ(content(fm, key), key == "dir" ? "" : unzipped) << key;
  }
  // Under a prefix, and the same stream rewound on every hand-out.
  ASSERT_TRUE(fm.addZip("ui", ZePath(path), FileManager::Skip));
  MemGeneralLoadCB *s = fm.getFileHandle("ui/dir/script.nut");
  ASSERT_NE(s, nullptr);
  char c;
  s->read(&c, 1);
  // "./ui" and "ui" lead to the same key and the same stream object. The byte read above moved its
  // position, and the new hand-out sets it back to 0, so two users of one key share a position and
  // disturb each other.
  EXPECT_EQ(fm.getFileHandle(ZePath(std::string("./ui/dir/script.nut"))), s);
  EXPECT_EQ(s->tell(), 0);
  EXPECT_EQ(fm.getFileHandle("UI/dir/script.nut"), nullptr);
  EXPECT_EQ(fm.getFileHandle(""), nullptr);
  // The cast picks the const char * overload; the ZePath one exists as well.
  EXPECT_EQ(fm.getFileHandle(static_cast<const char *>(nullptr)), nullptr);
}

TEST(FileManager, HostileEntryNamesAndPrefixes)
{
  // Forty hex digits give the entry the form of a real hash link, as createHashLink makes them.
  std::string hex40(40, 'a');
  std::vector<char> zip = make_zip({{"../x", "1"},
                                    {"/etc/x", "2"},
                                    {"a/../../x", "3"},
                                    {".links/" + hex40, "4"},
                                    {"./.links/x", "5"},
                                    {"dup", "only"},
                                    {"d/", ""},
                                    {"d/f", "6"},
                                    {"..\\y", "7"},
                                    {"ok/.linksno", "8"}});
  // An unsafe name costs only its own entry, and the mount still succeeds. Of the ten entries,
  // four stay without a prefix and six are refused. Under "p" the two .links entries become
  // ordinary keys, which makes six and four. ok/.linksno stays in both cases, since neither a
  // folder further down nor a longer name is the reserved one.
  struct Case
  {
    const char *prefix;
    std::vector<std::string> keys;
    size_t refused;
  } cases[] = {
      {"", {"d", "d/f", "dup", "ok/.linksno"}, 6},
      // Under a prefix the ".links" names no longer reach the hash links' folder.
      {"p", {"p/.links/" + hex40, "p/.links/x", "p/d", "p/d/f", "p/dup", "p/ok/.linksno"}, 4},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.prefix);
    FileManager fm(false, true);
    FileManager::Keys added;
    LogCapture log;
    ASSERT_TRUE(fm.addZipBuf(c.prefix, zip, added, false)) << log.all();
    EXPECT_EQ(keyTexts(added), c.keys);
    EXPECT_EQ(log.count(": unsafe name"), c.refused) << log.all();
    EXPECT_EQ(content(fm, std::string(c.prefix) + (*c.prefix ? "/" : "") + "dup"), "only");
  }
  // libzip's consistency check refuses an archive that names one file twice.
  FileManager fm(false, true);
  EXPECT_FALSE(fm.addZipBuf("", make_zip({{"dup", "first"}, {"dup", "second"}}), false));
  EXPECT_EQ(fm.getFileHandle("dup"), nullptr);
  // The reserved folder is refused as a prefix in each spelling, as is a null prefix, by all three
  // ways of mounting.
  for (const char *prefix : {".links", "./.links", ".links/", static_cast<const char *>(nullptr)})
  {
    EXPECT_FALSE(fm.addZipBuf(prefix, zip, false));
    EXPECT_FALSE(fm.addFolder(prefix, ZePath(std::string("/tmp"))));
    EXPECT_FALSE(fm.addZip(prefix, ZePath(std::string("/nonexistent.zip")), FileManager::Skip));
  }
  EXPECT_FALSE(fm.addZipBuf("", std::vector<char>(), false));
  // d/f is in the archive that was refused under each prefix above, so finding it would mean that
  // a refused mount left entries behind.
  EXPECT_EQ(fm.getFileHandle("d/f"), nullptr);
}

// Neither mount is signature-checked, so the second replaces the first under the same key.
TEST(FileManager, LaterMountWinsAndDirectoriesAreEmptyFiles)
{
  FileManager fm(false, true);
  ASSERT_TRUE(fm.addZipBuf("", make_zip({{"webui.html", "one"}}), false));
  ASSERT_TRUE(fm.addZipBuf("", make_zip({{"webui.html", "two"}, {"folder/", ""}}), false));
  EXPECT_EQ(content(fm, "webui.html"), "two");
  EXPECT_EQ(content(fm, "folder"), "");
}

// Offsets 22 and 24 are where the local header and the central directory hold the uncompressed
// size. The search finds the first entry of each archive, so "small" stays intact. "big" declares
// 3 GiB for ten stored bytes, "bomb" truthfully declares 300 MiB, and the third archive declares 1
// MiB for the same data; that is below the 16 MiB entry limit, so its declared size alone doesn't
// give it away.
TEST(FileManager, SizeLimitsAndBombsAreRefusedWithoutReading)
{
  // A stored entry patched to declare 3 GiB, and a deflated entry whose header claims less than it inflates to.
  std::string out =
      run_python("import io, struct, sys, zipfile\n"
                 "def build(name, data, method):\n"
                 "    b = io.BytesIO(); z = zipfile.ZipFile(b, 'w', method)\n"
                 "    z.writestr(name, data); z.writestr('small', b'ok'); z.close(); return bytearray(b.getvalue())\n"
                 "big = build('big', b'0123456789', zipfile.ZIP_STORED)\n"
                 "for sig, off in ((b'PK\\x03\\x04', 22), (b'PK\\x01\\x02', 24)):\n"
                 "    p = big.find(sig); struct.pack_into('<I', big, p + off, 3 << 30)\n"
                 "bomb = build('bomb', bytes(300 << 20), zipfile.ZIP_DEFLATED)\n"
                 "liar = bytearray(bomb)\n"
                 "for sig, off in ((b'PK\\x03\\x04', 22), (b'PK\\x01\\x02', 24)):\n"
                 "    p = liar.find(sig); struct.pack_into('<I', liar, p + off, 1 << 20)\n"
                 "for z in (big, bomb, liar): sys.stdout.buffer.write(struct.pack('<I', len(z)) + z)\n");
  std::vector<std::vector<char>> zips;
  // Each archive comes as a 4-byte little-endian length followed by its bytes, because zips can't
  // be told apart by a separator.
  for (size_t p = 0; p + 4 <= out.size();)
  {
    uint32_t n;
    memcpy(&n, out.data() + p, 4);
    zips.emplace_back(out.begin() + ptrdiff_t(p + 4), out.begin() + ptrdiff_t(p + 4 + n));
    p += 4 + n;
  }
  ASSERT_EQ(zips.size(), 3u);
  struct rusage before;
  // ru_maxrss is the peak use of the process and never falls. It is read after the archives are
  // loaded, so their own bytes don't count as growth.
  getrusage(RUSAGE_SELF, &before);
  const char *names[] = {"big", "bomb", "bomb"};
  for (size_t i = 0; i < zips.size(); i++)
  {
    SCOPED_TRACE(i);
    FileManager fm(false, true);
    fm.maxEntrySize = 16u << 20;
    FileManager::Keys added;
    LogCapture log;
    ASSERT_TRUE(fm.addZipBuf("", zips[i], added, false));
    // The oversized entry is left out while its neighbour is mounted.
    EXPECT_EQ(keyTexts(added), std::vector<std::string>{"small"}) << log.all();
    EXPECT_EQ(fm.getFileHandle(names[i]), nullptr);
  }
  // The whole mount is refused when its files together pass the mount limit.
  FileManager fm(false, true);
  // The entry limit is raised above the 300 MiB of the bomb, so that only the mount limit of 1 MiB
  // can refuse it. Unlike an oversized entry, this refuses the whole archive, "small" included.
  fm.maxEntrySize = 512u << 20;
  fm.maxMountSize = 1u << 20;
  EXPECT_FALSE(fm.addZipBuf("", zips[1], false));
  EXPECT_EQ(fm.getFileHandle("small"), nullptr);
  struct rusage after;
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100 * 1024); // KiB: far below the 300 MiB the bomb inflates to
}

// GTEST_SKIP in SetUp also keeps the test body from running, so the tests below can count on
// having the private key.
class SignedMounts : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (test_private_key().empty()) GTEST_SKIP() << "the build was given its own key";
  }
};

TEST_F(SignedMounts, VerifiedKeysAreNotReplacedByUncheckedMounts)
{
  FileManager fm(true, true);
  ASSERT_TRUE(fm.addZipBuf("", sign_zip(make_zip({{"settings.blk", "signed"}})), true));
  LogCapture log;
  // Trust is decided for each key: the unchecked archive is mounted and brings extra.txt, but
  // settings.blk keeps its signed content. The folder mounted below is held to the same rule.
  ASSERT_TRUE(fm.addZipBuf("", make_zip({{"settings.blk", "evil"}, {"extra.txt", "x"}}), false));
  EXPECT_EQ(content(fm, "settings.blk"), "signed");
  EXPECT_EQ(content(fm, "extra.txt"), "x");
  EXPECT_EQ(log.count("Refused to replace settings.blk"), 1u);
  TempDir dir;
  dir.write("settings.blk", "folder");
  ASSERT_TRUE(fm.addFolder("", ZePath(dir.path())));
  EXPECT_EQ(content(fm, "settings.blk"), "signed");
  // A verified mount may replace it.
  ASSERT_TRUE(fm.addZipBuf("", sign_zip(make_zip({{"settings.blk", "newer"}})), true));
  EXPECT_EQ(content(fm, "settings.blk"), "newer");
  // An in-memory archive whose signature fails is refused without a dialog.
  ScriptedDialog dialog({CONFIRM_YES});
  EXPECT_FALSE(fm.addZipBuf("", make_zip({{"settings.blk", "unsigned"}}), true));
  EXPECT_TRUE(ScriptedDialog::texts.empty());
  EXPECT_EQ(content(fm, "settings.blk"), "newer");
}

TEST_F(SignedMounts, UnsignedPackAsksAndMountsOnlyOnYes)
{
  TempDir dir;
  std::vector<char> plain = make_zip({{"main.html", "page"}});
  std::string unsignedPath = dir.write("plugin.zip", std::string(plain.begin(), plain.end()));
  std::vector<char> sig = sign_zip(plain);
  std::string signedPath = dir.write("signed.zip", std::string(sig.begin(), sig.end()));
  ZeWatchdog watchdog(30);
  // The watchdog is never started here; the script only reads its enabled event during each
  // dialog.
  ScriptedDialog::watchdog = &watchdog;
  struct Case
  {
    const char *what;
    std::string path;
    // Ask offers Yes and No, and AskOrDelete adds Delete. Skip drops the question but not the
    // check, so an unsigned archive is refused even though the script holds a Yes.
    FileManager::SignatureCheck check;
    // Only Yes mounts. Another value, such as the -4 of the closed dialog, counts as No, and so
    // does Delete when that button wasn't offered.
    std::vector<int> answers;
    bool mounted;
    size_t dialogs;
    const char *logged;
  } cases[] = {
      {"signed", signedPath, FileManager::Ask, {}, true, 0, "let in: signature verified"},
      {"no", unsignedPath, FileManager::Ask, {CONFIRM_NO}, false, 1, "User chose to do not mount "},
      {"closed", unsignedPath, FileManager::AskOrDelete, {-4}, false, 1, "User chose to do not mount "},
      {"delete is no button here",
       unsignedPath,
       FileManager::Ask,
       {CONFIRM_DELETE},
       false,
       1,
       "User chose to do not mount "},
      {"yes", unsignedPath, FileManager::Ask, {CONFIRM_YES}, true, 1, "User chose to mount "},
      {"skip refuses",
       unsignedPath,
       FileManager::Skip,
       {CONFIRM_YES},
       false,
       0,
       "refused: its signature doesn't verify"},
      {"delete", unsignedPath, FileManager::AskOrDelete, {CONFIRM_DELETE}, false, 1, "User chose to delete "},
  };
  // The order of the cases matters: Delete removes the archive that the cases before it mount, so
  // it must stay last.
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    FileManager fm(true, false);
    fm.watchdog = &watchdog;
    ScriptedDialog dialog(c.answers);
    LogCapture log;
    EXPECT_EQ(fm.addZip("", ZePath(c.path), c.check), c.mounted);
    EXPECT_EQ(content(fm, "main.html"), c.mounted ? "page" : "<none>");
    EXPECT_EQ(ScriptedDialog::texts.size(), c.dialogs);
    EXPECT_EQ(log.count(c.logged), 1u) << log.all();
    // The watchdog must be enabled again after each mount, whichever answer ended the dialog; the
    // loop below checks that it was off while a dialog was open.
    EXPECT_TRUE(watchdog.enabledEvent.check());
    for (bool enabled : ScriptedDialog::watchdogEnabled) EXPECT_FALSE(enabled);
    if (c.dialogs == 0) continue;
    const std::string &text = ScriptedDialog::texts[0];
    EXPECT_NE(text.find("unsigned plugin \n" + unsignedPath + ".\n"), std::string::npos) << text;
    EXPECT_NE(text.find("use plugin.zip?"), std::string::npos) << text;
    EXPECT_EQ(ScriptedDialog::withDelete[0], c.check == FileManager::AskOrDelete);
    EXPECT_EQ(text.find("choose Delete") != std::string::npos, c.check == FileManager::AskOrDelete);
  }
  // The watchdog is a local of this test, and a later script would otherwise read a dangling
  // pointer.
  ScriptedDialog::watchdog = nullptr;
  EXPECT_FALSE(file_exists(unsignedPath)); // the last case deleted it
  EXPECT_TRUE(file_exists(signedPath));
}

TEST(FileManager, FoldersAreConfirmedAndResolvedInTheWorkingFolder)
{
  TempDir dir;
  dir.write("data/ui/a.css", "css");
  dir.write("data/b.js", "js");
  std::string cwd = ZeFs::getCurrentDir().str();
  ASSERT_TRUE(ZeFs::setCurrentDir(ZePath(dir.path())));
  {
    FileManager fm(true, false);
    ScriptedDialog no({CONFIRM_NO});
    // A relative folder is resolved in the working folder, unlike a relative archive, which is
    // looked for beside the executable. The dialog shows the resolved path, so the user sees which
    // folder is meant.
    EXPECT_FALSE(fm.addFolder("", ZePath(std::string("data"))));
    EXPECT_EQ(fm.getFileHandle("b.js"), nullptr);
    ASSERT_EQ(ScriptedDialog::texts.size(), 1u);
    EXPECT_NE(ScriptedDialog::texts[0].find("from folder\n" + dir.path() + "/data.\n"), std::string::npos);
    // This constructor clears the texts of the first script, so they have to be checked before it
    // runs.
    ScriptedDialog yes({CONFIRM_YES});
    EXPECT_TRUE(fm.addFolder("x", ZePath(std::string("data"))));
    EXPECT_EQ(content(fm, "x/ui/a.css"), "css");
    EXPECT_EQ(content(fm, "x/b.js"), "js");
    LogCapture log;
    EXPECT_FALSE(fm.addFolder("", ZePath(std::string("missing"))));
    EXPECT_TRUE(log.has("Couldn't mount folder " + dir.path() + "/missing, it doesn't exist"));
  }
  ZeFs::setCurrentDir(ZePath(cwd));
}

TEST(FileManager, RelativeArchiveIsLookedForBesideTheExecutable)
{
  // The folder is created next to the test program, and the path from the program's folder to it
  // gives a relative name that doesn't depend on the working folder.
  TempDir dir(ZeFs::getCurrentExeDir().str().c_str());
  std::vector<char> zip = make_zip({{"f", "beside"}});
  dir.write("p.zip", std::string(zip.begin(), zip.end()));
  std::string rel = ZePath::relative(ZePath(dir.path()), ZeFs::getCurrentExePath().base()).str() + "/p.zip";
  FileManager fm(false, true);
  ASSERT_TRUE(fm.addZip("", ZePath(rel), FileManager::Ask));
  EXPECT_EQ(content(fm, "f"), "beside");
  LogCapture log;
  EXPECT_FALSE(fm.addZip("", ZePath(std::string("no-such.zip")), FileManager::Ask));
  EXPECT_TRUE(log.has("File " + ZeFs::getCurrentExePath().base().str() + "/no-such.zip doesn't exist"));
}

TEST(FileManager, HashLinksAndTheUnusedFileReport)
{
  // Declared outside the inner block because the unused files are reported when the file manager
  // is destroyed, and the log must still be capturing then.
  LogCapture log;
  {
    FileManager fm(false, true);
    ASSERT_TRUE(
        fm.addZipBuf("", make_zip({{"a.nut", "same"}, {"b.nut", "same"}, {"c.nut", "other"}, {"unread", "u"}}), false));
    EXPECT_EQ(fm.createHashLink(ZePath(std::string("missing.nut"))), "");
    std::string link = fm.createHashLink(ZePath(std::string("a.nut")));
    // sha1sum prints 40 hex digits followed by a file name; only the digits belong to the link.
    std::string sha = run_with_input("sha1sum", "same").substr(0, 40);
    EXPECT_EQ(link, ".links/" + sha);
    EXPECT_EQ(content(fm, link), "same");
    EXPECT_EQ(fm.createHashLink(ZePath(std::string("b.nut"))), link); // equal contents share one link
    std::string other = fm.createHashLink(ZePath(std::string("c.nut")));
    EXPECT_EQ(content(fm, other), "other");
  }
  // Files read only through their hash links are not reported; the never-read one is, once.
  EXPECT_EQ(log.count("Unused file "), 1u) << log.all();
  EXPECT_TRUE(log.has("Unused file unread"));
  EXPECT_EQ(log.count(" link to a.nut"), 1u);
}

TEST(FileManager, DialogWithoutDisplayAnswersNoInAChild)
{
  int status = 0;
  // The display variables are removed for the child only. Without a display the dialog can't open,
  // and the probe prints -9, GTK's response for No.
  std::string out = run_command("env -u DISPLAY -u WAYLAND_DISPLAY " FILE_MANAGER_PROBE " dialog 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("answer -9"), std::string::npos) << out;
}

TEST(FileManager, WatchdogIsPausedDuringASlowAnswer)
{
  // A 1-second watchdog and a 3-second answer: the process ends normally, not with the watchdog's 100.
  int status = 0;
  // Run in a child because a watchdog that fires ends its process. The scripted user says No after
  // 3 seconds, so "mounted 0" shows that the answer arrived.
  std::string out = run_command(FILE_MANAGER_PROBE " slow 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("mounted 0"), std::string::npos) << out;
}
} // namespace

namespace
{
TEST(FileManager, GtkDialogAnsweredUnderXvfb)
{
  if (!have_program("xvfb-run") || !have_program("xdotool")) GTEST_SKIP() << "xvfb-run and xdotool are needed";
  TempDir dir;
  // Starts the probe's mount, waits for its window, focuses it and types the keys.
  std::string script =
      dir.write("answer.sh", "probe=$1; archive=$2; shift 2\n"
                             "\"$probe\" mount \"$archive\" delete > out.txt 2>&1 &\n"
                             "pid=$!\n"
                             "win=$(timeout 30 xdotool search --sync --onlyvisible --pid $pid | head -1)\n"
                             "[ -n \"$win\" ] || { echo no window; kill $pid; exit 1; }\n"
                             "xdotool windowfocus --sync \"$win\"\n"
                             "for k in \"$@\"; do xdotool key --clearmodifiers \"$k\"; done\n"
                             "wait $pid\n"
                             "cat out.txt\n");
  // The keys go to the script unquoted, so "Tab Tab Return" becomes three key presses. Return
  // alone presses No, the default, so a careless Enter doesn't mount anything.
  struct Case
  {
    const char *what;
    const char *keys;
    bool mounted;
    bool kept;
  } cases[] = {
      {"yes", "alt+y", true, true},
      {"no, the default button", "Return", false, true},
      {"closed", "Escape", false, true},
      {"delete", "Tab Tab Return", false, false},
  };
  std::vector<char> zip = make_zip({{"f", "x"}});
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // Written again for each case, since Delete removes the archive.
    std::string archive = dir.write("plugin.zip", std::string(zip.begin(), zip.end()));
    int status = 0;
    std::string out =
        run_command("cd " + shell_quote(dir.path()) + " && xvfb-run -a sh answer.sh " FILE_MANAGER_PROBE " " +
                        shell_quote(archive) + " " + c.keys + " 2>&1",
                    &status);
    // The script fails only when no window appears or its last command fails; the user's choice is
    // read from the printed line and from whether the archive still exists.
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(c.mounted ? "mounted 1" : "mounted 0"), std::string::npos) << out;
    EXPECT_EQ(file_exists(archive), c.kept);
  }
}
} // namespace
