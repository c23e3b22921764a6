// Tests of the zip walk and the entry writer against Debian zip/unzip and python3 zipfile/zlib: unpacked trees,
// CRCs, compare mode, redirects, entries that would write outside the game folder, corrupt entries and failed
// writes.
#include "zedTestActions.h"

#include <zeload/zedLoader.h>
#include <zeload/zedUtils.h>
#include <zeload/zedZip.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeSession.h>

#include <kor_testSupport.h>
#include <testUtil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace
{
// Runs python3 with `script`; its arguments follow.
std::string python(const TempDir &dir, const std::string &script, const std::string &args)
{
  dir.write("script.py", script);
  return run_command("python3 " + shell_quote(dir / "script.py") + " " + args);
}

// Writes a zip of (name, content) pairs with python3 zipfile, names as given; `stored` or deflated.
void make_zip(const TempDir &dir, const std::string &zip, const std::vector<std::pair<std::string, std::string>> &items,
              bool stored = false)
{
  std::string list;
  for (const auto &[name, content] : items) list += shell_quote(name) + " " + shell_quote(content) + " ";
  python(dir, R"PY(
import sys, zipfile
out, stored, items = sys.argv[1], sys.argv[2] == "1", sys.argv[3:]
with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED) as z:
    for name, content in zip(items[0::2], items[1::2]):
        info = zipfile.ZipInfo(name, (2021, 6, 1, 12, 0, 0))
        info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
        z.writestr(info, content)
)PY",
         shell_quote(zip) + (stored ? " 1 " : " 0 ") + list);
}

// An action whose handler unpacks every entry with zed_unzip_file and records its target.
class UnzipAction : public ZedProject::Action
{
public:
  explicit UnzipAction(ZedProject &project) : Action(project, "unzip") {}
  bool onZipFile(zip_file *entry, const ZePath &target, const zip_stat_t &record,
                 IZenmo2DownloaderProjectCB::UnpackType type) override
  {
    targets.push_back(target.str());
    char seen[64];
    snprintf(seen, sizeof(seen), "%08x %llu\n", unsigned(record.crc), (unsigned long long)record.size);
    records += seen;
    return zed_unzip_file(entry, project.gameFolder, target, record.size, int64_t(record.mtime),
                          type == IZenmo2DownloaderProjectCB::UNPACK_EXE, false, stopEvent, int64_t(record.crc));
  }
  std::vector<std::string> targets;
  std::string records; // "crc size" lines of the entries handed over
};

// A client that sends zip entries elsewhere.
class RedirectingClient : public RecordingClient
{
public:
  IZenmo2String *onFileUnpack(const char *target, const char *entry, UnpackType type) override
  {
    RecordingClient::onFileUnpack(target, entry, type);
    return redirect.empty() ? nullptr : new ZeSessionString(redirect + "/" + entry);
  }
  std::string redirect;
};

class ZipTest : public ::testing::Test
{
protected:
  void SetUp() override { ASSERT_TRUE(ZeFs::createTree(ZePath(game()))); }
  std::string game() const { return dir / "game"; }

  TempDir dir;
  RedirectingClient client;
  LogCapture log;
  ZedLoader loader{ZePath()}; // without the file database
  std::unique_ptr<ZedProject> project = std::make_unique<ZedProject>(loader, "game", ZePath(dir / "game"), &client);
  UnzipAction action{*project};
};

TEST_F(ZipTest, UnpacksAsUnzipDoes)
{
  // A tree zipped by Debian zip (-X: no extra fields; even-second times), deflated and stored entries.
  dir.write("src/top.txt", std::string(3000000, 'a') + "end");
  dir.write("src/deep/er/note.txt", "note");
  dir.write("src/deep/empty.txt", "");
  run_command(
      "cd " + shell_quote(dir / "src") + " && find . -exec touch -d '2021-06-01 12:00:02' {} + && zip -X -q -r " +
      shell_quote(dir / "game/pack.zip") + " . && zip -X -q -0 " + shell_quote(dir / "game/pack.zip") + " -r deep/er");
  ASSERT_TRUE(action.processZip(ZePath(dir / "game/pack.zip"), IZenmo2DownloaderProjectCB::UNPACK_BIN));
  // The CRCs and sizes the walk saw are zipinfo's, entry by entry (those with bytes).
  EXPECT_EQ(std::count(action.records.begin(), action.records.end(), '\n'), 2) << action.records;
  EXPECT_EQ(
      action.records,
      run_command("unzip -Z -v " + shell_quote(dir / "game/pack.zip") +
                  " | awk '/32-bit CRC value/ {crc = $NF} /uncompressed size:/ && $(NF-1) > 0 {print crc, $(NF-1)}'"));
  run_command("mkdir -p " + shell_quote(dir / "ref") + " && cd " + shell_quote(dir / "ref") + " && unzip -q " +
              shell_quote(dir / "game/pack.zip"));
  int status = -1;
  std::string diff = run_command("cd " + shell_quote(game()) + " && diff -r -x pack.zip -x empty.txt . " +
                                     shell_quote(dir / "ref") + " 2>&1",
                                 &status);
  EXPECT_EQ(status, 0) << diff;
  EXPECT_FALSE(file_exists(game() + "/deep/empty.txt")) << "an empty entry is skipped";
  struct stat ours, theirs;
  ASSERT_EQ(stat((game() + "/deep/er/note.txt").c_str(), &ours), 0);
  ASSERT_EQ(stat((dir / "ref/deep/er/note.txt").c_str(), &theirs), 0);
  EXPECT_EQ(ours.st_mtime, theirs.st_mtime) << "the time unzip sets";
  EXPECT_TRUE(log.contains("Processing " + game() + "/pack.zip..."));
  EXPECT_TRUE(log.contains(game() + "/pack.zip done"));

  // The CRCs the walk compared equal python3's zlib.crc32 of the files.
  for (const char *file : {"top.txt", "deep/er/note.txt", "deep/empty.txt"})
  {
    std::string expected = python(dir, "import sys, zlib; print(zlib.crc32(open(sys.argv[1], 'rb').read()))",
                                  shell_quote(dir / "src/" + file));
    EXPECT_EQ(std::to_string(zed_crc32_file(ZePath(dir / "src/" + file))) + "\n", expected) << file;
  }
  EXPECT_EQ(zed_crc32_file(ZePath(dir / "missing")), 0u);
}

TEST_F(ZipTest, WalkEdgeCases)
{
  // Folders and empty files only: no handler call.
  make_zip(dir, game() + "/empty.zip", {{"dir/", ""}, {"dir/e.txt", ""}});
  EXPECT_TRUE(action.processZip(ZePath(game() + "/empty.zip"), IZenmo2DownloaderProjectCB::UNPACK_BIN));
  EXPECT_TRUE(action.targets.empty());
  EXPECT_TRUE(log.contains("2 files in empty.zip"));

  // The base handler stops at the first entry, its target in the error description.
  make_zip(dir, game() + "/two.zip", {{"a.txt", "alpha"}, {"b.txt", "beta"}});
  ZedProject::Action base(*project, "base");
  project->errorDesc = "old";
  EXPECT_FALSE(base.processZip(ZePath(game() + "/two.zip"), IZenmo2DownloaderProjectCB::UNPACK_BIN));
  EXPECT_EQ(project->errorDesc, "\n" + game() + "/a.txt");
  EXPECT_TRUE(log.contains("Stop processing " + game() + "/two.zip"));

  // A client redirect.
  client.redirect = dir / "elsewhere";
  EXPECT_TRUE(action.processZip(ZePath(game() + "/two.zip"), IZenmo2DownloaderProjectCB::UNPACK_EXE));
  EXPECT_EQ(read_file(dir / "elsewhere/b.txt"), "beta");
  EXPECT_TRUE(log.contains(game() + "/a.txt translated to " + dir / "elsewhere/a.txt"));
  EXPECT_TRUE(client.waitFor("unpack " + game() + "/a.txt a.txt 2"));
  struct stat st;
  ASSERT_EQ(stat((dir / "elsewhere/a.txt").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "unpack type 2";

  action.stopEvent.set();
  EXPECT_FALSE(action.processZip(ZePath(game() + "/two.zip"), IZenmo2DownloaderProjectCB::UNPACK_BIN));
  EXPECT_FALSE(action.processZip(ZePath(game() + "/missing.zip"), IZenmo2DownloaderProjectCB::UNPACK_BIN));
}

// Counts the writes of the entry writer.
int writes = 0;
size_t counting_write(const void *data, size_t size, size_t count, FILE *file)
{
  writes++;
  return fwrite(data, size, count, file);
}
size_t failing_write(const void *, size_t, size_t, FILE *)
{
  errno = EIO;
  return 0;
}
int failing_close(FILE *file)
{
  fclose(file);
  errno = EIO;
  return EOF;
}

TEST_F(ZipTest, CompareModeWritesOnlyWhatDiffers)
{
  const std::string big = std::string(1048576, 'a') + std::string(1048576, 'b') + "tail";
  dir.write("src/big.bin", big);
  dir.write("src/small.txt", "small");
  run_command("zip -X -q -0 -j " + shell_quote(game() + "/big.zip") + " " + shell_quote(dir / "src/big.bin") + " " +
              shell_quote(dir / "src/small.txt"));
  ZedFileCalls saved = zed_file_calls;
  zed_file_calls.write = &counting_write;
  struct Case
  {
    const char *name;
    std::string before; // the target's bytes before; "<none>" for no file
    int writes;         // chunks written, of big.bin's three (and small.txt's one while it is missing)
    bool unpackedLine;
  } cases[] = {
      {"missing (small.txt too)", "<none>", 4, true},
      {"exact", big, 0, false},
      {"last chunk differs", big.substr(0, big.size() - 1) + "X", 1, true},
      {"longer", big + "more", 3, true},
      {"shorter", big.substr(0, 100), 3, true},
  };
  for (const Case &c : cases)
  {
    ::unlink((game() + "/big.bin").c_str());
    if (c.before != "<none>") dir.write("game/big.bin", c.before);
    log.clear();
    writes = 0;
    action.targets.clear();
    EXPECT_TRUE(action.processZip(ZePath(game() + "/big.zip"), IZenmo2DownloaderProjectCB::UNPACK_BIN)) << c.name;
    EXPECT_TRUE(read_file(game() + "/big.bin") == big) << c.name;
    EXPECT_EQ(writes, c.writes) << c.name;
    EXPECT_EQ(log.contains("Unpacked " + game() + "/big.bin"), c.unpackedLine) << c.name;
    struct stat st;
    ASSERT_EQ(stat((game() + "/big.bin").c_str(), &st), 0);
    EXPECT_NE(st.st_mtime, 0) << c.name << ": the time is set also without a write";
  }

  // An I/O error on write, and on the close that sends the last buffered bytes: no "Unpacked" line, false.
  for (bool onClose : {false, true})
  {
    zed_file_calls = saved;
    if (onClose)
      zed_file_calls.close = &failing_close;
    else
      zed_file_calls.write = &failing_write;
    ::unlink((game() + "/big.bin").c_str());
    log.clear();
    EXPECT_FALSE(action.processZip(ZePath(game() + "/big.zip"), IZenmo2DownloaderProjectCB::UNPACK_BIN)) << onClose;
    zed_file_calls = saved;
    EXPECT_TRUE(log.contains("Couldn't write file " + game() + "/big.bin, error " + std::to_string(EIO))) << onClose;
    EXPECT_FALSE(log.contains("Unpacked")) << onClose;
  }
}

TEST_F(ZipTest, EntriesOutsideTheGameFolderAreRefused)
{
  run_command("mkdir -p " + shell_quote(dir / "canary") + " " + shell_quote(game() + "/bin") + " && touch " +
              shell_quote(dir / "stamp"));
  struct Case
  {
    const char *entry;
    bool topOk, binOk; // the archive at the top of the game folder, and in "bin/"
  } cases[] = {{"../x", false, true},          {"../../x", false, false}, {"/etc/x", false, false},
               {"a/../../../x", false, false}, {"..\\x", false, true},    {"a/../b", true, true},
               // A doubled slash names no folder: "a//.." climbs out of "a" as "a/.." does.
               {"a//../../x", false, true},    {"..\\\\../x", false, false}};
  for (const Case &c : cases)
    for (const char *folder : {"", "bin/"})
    {
      const std::string zip = game() + "/" + folder + "slip.zip";
      make_zip(dir, zip, {{c.entry, "payload"}});
      log.clear();
      project->errorDesc.clear();
      bool ok = action.processZip(ZePath(zip), IZenmo2DownloaderProjectCB::UNPACK_BIN);
      EXPECT_EQ(ok, folder[0] ? c.binOk : c.topOk) << c.entry << " in " << folder;
      if (!ok)
      {
        EXPECT_TRUE(log.contains(std::string("Unsafe zip entry ") + c.entry)) << c.entry;
        EXPECT_NE(project->errorDesc.find("\n"), std::string::npos) << "the refused target is in the description";
      }
    }
  EXPECT_EQ(run_command("find " + shell_quote(dir.path()) + " -newer " + shell_quote(dir / "stamp") +
                        " -type f -not -path " + shell_quote(game() + "/*") + " -not -name script.py"),
            "")
      << "nothing written outside the game folder";
}

TEST_F(ZipTest, CorruptEntryFails)
{
  make_zip(dir, game() + "/crc.zip", {{"data.txt", "0123456789abcdef"}}, true);
  // Flip one data byte of the stored entry, keeping its CRC.
  python(dir, R"PY(
import sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.index(b"0123456789abcdef")
data[at + 5] ^= 1
open(sys.argv[1], "wb").write(bytes(data))
)PY",
         shell_quote(game() + "/crc.zip"));
  EXPECT_FALSE(action.processZip(ZePath(game() + "/crc.zip"), IZenmo2DownloaderProjectCB::UNPACK_BIN));
  EXPECT_TRUE(log.contains("Couldn't unpack file " + game() + "/data.txt"));
  EXPECT_EQ(project->errorDesc, "\n" + game() + "/data.txt");
}
} // namespace
