// The download-control root functions and the project wrapper, through scripts in the test process, against real
// downloader projects on scratch folders made by the manifest writer.
#include "launcherTestUtil.h"

#include "downloaderProject/downloaderProject.h"
#include "script/scriptApi.h"
#include "script/scriptDownload.h"
#include "scriptCb/scriptCb.h"
#include "shell.h"

#include <fileManager.h>
#include <zipSign.h>
#include <zeload/zedLoader.h>
#include <zeload/zedStrings.h>

#include <osApiWrappers/kor_threadId.h>
#include <perfMon/kor_time.h>
#include <util/kor_delayedAction.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeSystem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();

// Three packs, "shared/s.txt" in two of them, a zip with two entries and "a.txt" in no pack.
const char *GAME = R"({"project": "game",
  "files": [{"path": "a.txt", "content": "alpha", "mtime": 1600000000},
            {"path": "hq/t.dds", "content": "texture", "mtime": 1600000000},
            {"path": "voice/v.ogg", "content": "voice!", "mtime": 1600000000},
            {"path": "shared/s.txt", "content": "shared", "mtime": 1600000000},
            {"path": "extra/pak.zip", "mtime": 1600000000, "zip": [["in/one.txt", "12345"], ["in/two.txt", "123"]]}],
  "tags": {"pack_hq": {"": ["hq/*", "shared/*"]}, "pack_voice": {"": ["voice/*", "shared/*"]},
           "pack_extra": {"": ["extra/*"]}, "bin": {"": ["extra/pak.zip"]}}})";

// The same without a file outside the packs.
const char *ALL_PACKED = R"({"project": "game",
  "files": [{"path": "hq/t.dds", "content": "texture"}, {"path": "voice/v.ogg", "content": "voice!"}],
  "tags": {"pack_hq": {"": ["hq/*"]}, "pack_voice": {"": ["voice/*"]}}})";

ZedLoader *loader = nullptr;

// One downloader for the process (the registry keeps its wrappers for the whole run), released at the end.
class DownloaderEnv : public ::testing::Environment
{
public:
  void SetUp() override
  {
    loader = new ZedLoader(ZePath(config.path()));
    zeload = loader;
  }
  void TearDown() override
  {
    proj_mgr.shutdown();
    zeload = nullptr;
    loader->free();
  }
  TempDir config;
};
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new DownloaderEnv);

std::string sh(const std::string &command)
{
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// The files below dir, sorted, one a line.
std::string listing(const std::string &dir)
{
  return sh("cd '" + dir + "' && find . -type f | LC_ALL=C sort");
}

// A game folder with the manifest "game.zep" and its installed files, by the manifest writer.
struct Game
{
  explicit Game(const char *description = GAME)
  {
    const std::string json = dir.write("game.json", description);
    EXPECT_EQ(system(("/usr/bin/python3 " ZEP_WRITER " '" + dir / "game.zep" + "' --game '" + dir.path() + "' < '" +
                      json + "' > /dev/null && rm '" + json + "'")
                         .c_str()),
              0);
  }
  TempDir dir;
  std::string folder() const { return dir.path(); }
};

// The log lines of the functions that the tests keep.
const std::set<std::string> actionLines = {"Download files", "Update files", "Fast files check", "Uninstall files",
                                           "Forced seeding", "Purify",       "Update .zep"};

// One pass of the main loop's script steps.
void pass()
{
  act_script();
  perform_delayed_actions();
  for (bool more = true; more;)
  {
    const bool queued = cb_queue.act();
    const bool polled = proj_mgr.act();
    more = queued || polled;
  }
}

// Runs script (with `G` the game folder text) until it calls exit(), or stop(log) answers true, or 30 s pass; the
// lines it logged with T(text) and the kept log lines. stop runs on the main thread after each pass.
template <class F> std::vector<std::string> run(const std::string &folder, const std::string &script, F stop)
{
  file_manager = &fileMgr;
  fileMgr.clear();
  const std::string text = "let G = \"" + folder + "\"\nfunction T(s) { ::debug($\"T: {s}\") }\n" + script;
  EXPECT_TRUE(fileMgr.addZipBuf("", sign_zip(make_zip({{"script.nut", text}})), true));
  std::vector<std::string> out;
  {
    LogCapture log;
    EXPECT_TRUE(init_script()) << log.all();
    const int start = get_time_msec();
    while (continueLoop && get_time_msec() - start < 30000)
    {
      pass();
      if (stop(log)) break;
      ZeSystem::sleep(2);
    }
    EXPECT_LT(get_time_msec() - start, 30000) << "time limit\n" << log.all();
    shutdown_script();
    for (const std::string &line : log.lines())
      if (line.rfind("T: ", 0) == 0)
        out.push_back(line.substr(3));
      else if (line == "Wrong function parameters" || actionLines.count(line) ||
               line.find("mask must be") != std::string::npos || line == "Trying to call NULL script callback!" ||
               line == "check_files_fast would block the main loop")
        out.push_back("log: " + line);
  }
  cb_queue.activate();
  scriptStoppedEvt.reset();
  continueLoop = true;
  launcher_return_code = 0;
  return out;
}

std::vector<std::string> run(const std::string &folder, const std::string &script)
{
  return run(folder, script, [](const LogCapture &) { return false; });
}

using Lines = std::vector<std::string>;

} // namespace

// The update of a complete game (no old manifest: a full check) reports done; a download without a manifest gives
// error 4.
TEST(ScriptDownload, UpdateAndADownloadWithoutAManifest)
{
  Game first;
  TempDir bare;
  const Lines out = run(first.folder(), R"(
let B = ")" + bare.path() + R"("
let S = {}
let steps = [
  @(cb) ::updateGameVersion(G, "game", {state = @(s) null, error = cb.error, progress = @(p) null,
                                        done = function() { T("done"); S.next() }}),
  @(cb) ::downloadFiles(B, "game", null, cb.state, null, function(e) {
    T($"error {e}")
    T($"desc '{::getErrorDesc(B, "game")}' pause {::pauseDownload(B, "game")} resume {::resumeDownload(B, "game")}")
    ::exit(0)
  }, null, null)
]
local i = 0
S.next <- function() {
  T($"step {i}")
  steps[i++]({state = function(s) { T($"state {s}"); if (s == 0) S.next() }, error = @(e) T($"error {e}")})
}
S.next()
)");
  EXPECT_EQ(out, (Lines{"step 0", "log: Update files", "done", "step 1", "log: Download files", "error 4",
                        "desc '' pause false resume true"}));
}

// uninstallGame: progress in whole percents, rising (the poll keeps only the newest value), 100 last, then done;
// the files, the unpacked entry and their folders are gone, the manifest stays.
TEST(ScriptDownload, UninstallGame)
{
  Game game(R"({"project": "game", "files": [{"path": "a.txt", "content": "alpha"},
      {"path": "deep/er/b.txt", "content": "b"}, {"path": "pak.zip", "zip": [["in/one.txt", "1"]]}],
      "tags": {"bin": {"": ["pak.zip"]}}})");
  const Lines out = run(game.folder(), R"(
::uninstallGame(G, "game", @(p) T($"progress {p}"), function() { T("done"); ::exit(0) }, @(e) T($"error {e}"))
)");
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.front(), "log: Uninstall files");
  EXPECT_EQ(Lines(out.end() - 2, out.end()), (Lines{"progress 100", "done"}));
  const Lines steps = {"progress 0", "progress 33", "progress 66", "progress 100"};
  auto at = steps.begin();
  for (size_t i = 1; i + 1 < out.size(); i++)
  {
    at = std::find(at, steps.end(), out[i]);
    ASSERT_NE(at, steps.end()) << out[i] << " out of order or unknown";
    ++at;
  }
  EXPECT_EQ(sh("cd '" + game.folder() + "' && find . -mindepth 1"), "./game.zep\n");
}

// Forced seeding keeps only the status callback: the seeding's states reach no closure, its network status (a.txt,
// the selection's 5 bytes, none left) reaches the status closure while the seeding switch keeps it seeding.
TEST(ScriptDownload, ForcedSeedingKeepsOnlyStatus)
{
  Game game;
  const Lines out = run(game.folder(), R"(
::downloadFiles(G, "game", null, @(s) T($"state {s}"), null, @(e) T($"error {e}"), null, null)
::setSeedingOn(true)
::forceSeeding(G, "game", function(t) {
  T($"status rest {t.rest} total {t.total} http {t.http_seeds}")
  ::setSeedingOn(false)
  ::exit(0)
})
T("seeding")
)");
  EXPECT_EQ(out, (Lines{"log: Download files", "log: Forced seeding", "seeding", "status rest 0 total 5 http 0"}));
}

// The fast check: true on a good install; false, then afterBroken, on a truncated file; three checks in a row
// report through the third's callbacks only.
TEST(ScriptDownload, CheckFilesFast)
{
  Game good, broken;
  ASSERT_EQ(system(("truncate -s 2 '" + broken.dir / "a.txt" + "'").c_str()), 0) << listing(broken.folder());
  const Lines out = run(good.folder(), R"(
let broken = ")" + broken.folder() + R"("
::checkFilesFast(G, "game", @(p) null, @(ok) T($"first {ok}"), @() T("first after"))
::checkFilesFast(G, "game", @(p) null, @(ok) T($"second {ok}"), @() T("second after"))
::checkFilesFast(G, "game", @(p) null, function(ok) {
  T($"good {ok}")
  ::checkFilesFast(broken, "game", @(p) null, @(ok) T($"broken {ok}"), function() { T("after broken"); ::exit(0) })
}, @() T("third after"))
)");
  EXPECT_EQ(out, (Lines{"log: Fast files check", "log: Fast files check", "log: Fast files check", "good true",
                        "log: Fast files check", "broken false", "after broken"}));
}

// purifyGame's arguments: an empty array purifies nothing and logs nothing more; a number in the mask array, null
// masks and ignore masks of another type are refused with their lines and start nothing.
TEST(ScriptDownload, PurifyArguments)
{
  Game kept;
  kept.dir.write("junk/a.tmp", "1");
  const std::string before = listing(kept.folder());
  const Lines out = run(kept.folder(), R"(
::purifyGame(G, "game", [], null, @() T("empty array called"))
::purifyGame(G, "game", ["*.tmp", 5], null, @() T("number called"))
::purifyGame(G, "game", null, null, @() T("null called"))
::purifyGame(G, "game", "*.tmp", 5, @() T("bad ignore called"))
::purifyGame("", "game", "*.tmp", null, @() T("no folder called"))
::exit(0)
)");
  EXPECT_EQ(out, (Lines{"log: Purify", "log: Purify", "log: File mask must be string", "log: Purify",
                        "log: Ignore mask must be array or string", "log: Purify",
                        "log: Ignore mask must be array or string or null", "log: Purify",
                        "log: Wrong function parameters"}));
  EXPECT_EQ(listing(kept.folder()), before);
  EXPECT_FALSE(proj_mgr.hasProject("game", kept.folder().c_str())) << "no purify started";
}

// The manifest files table: the zip entries with their archive index, a file in two packs under both, "-" only for
// a file in no pack, null without a manifest.
TEST(ScriptDownload, GetZepFiles)
{
  Game game, packed(ALL_PACKED);
  TempDir bare;
  const Lines out = run(game.folder(), R"(
let packed = ")" + packed.folder() + R"("
let bare = ")" + bare.path() + R"("
let t = ::getZepFiles(G, "game")
foreach (i, f in t.files)
  T($"file {i} {f.path} {f.size} {f.status} {"zip_idx" in f ? f.zip_idx : "-"} {f.hash.len()}")
foreach (name in ["extra", "hq", "voice"])
  T($"pack {name} {", ".join(t.packs[name].map(@(x) x.tostring()))} {t.size[name]}")
T($"outside {t.size["-"]} members {t.size.len()}")
T($"packed {"-" in ::getZepFiles(packed, "game").size}")
T($"bare {::getZepFiles(bare, "game")}")
::exit(0)
)");
  EXPECT_EQ(out, (Lines{"file 0 a.txt 5 0 - 40", "file 1 extra/pak.zip 222 0 - 40", "file 2 hq/t.dds 7 0 - 40",
                        "file 3 shared/s.txt 6 0 - 40", "file 4 voice/v.ogg 6 0 - 40", "file 5 in/one.txt 0 0 1 0",
                        "file 6 in/two.txt 0 0 1 0", "pack extra 1 8", "pack hq 2, 3 13", "pack voice 3, 4 12",
                        "outside 5 members 4", "packed false", "bare null"}));
}

namespace
{
ZedProject *zed_of(const std::string &folder)
{
  return static_cast<ZedProject *>(proj_mgr.getProject("game", folder.c_str())->project);
}
} // namespace

// The edge cases of the project functions, one script: what each call leaves in the registry, the downloader and
// its projects.
TEST(ScriptDownload, EdgeCases)
{
  Game game;
  TempDir unnamed, signOnly;
  const size_t before = proj_mgr.projectCount();
  const Lines out = run(game.folder(), R"(
::downloadFiles("", "game", null, null, null, null, null, null)
T($"pause new {::pauseDownload(")" + unnamed.path() +
                                           R"(", "game")} pause empty {::pauseDownload("", "")}")
T($"resume empty {::resumeDownload("", "")} desc empty '{::getErrorDesc("", "")}' zep empty {::getZepFiles("", "")}")
::stopDownload("", "")
T($"sign {::checkZepSign(")" + signOnly.path() +
                                           R"(", "game", "key")}")
::addCleanupMask(G, "game", ["a*", 5, "b*"])
::addCleanupMask(G, "game", 5)
::addCleanupIgnoreMask(G, "game", "keep*")
::forceHttpSeed([5, "h"])
T($"packs {::getPacksFilesSize(G, "game", ["voice", "hq", "voice", ""])} text {::getPacksFilesSize(G, "game", "hq")}")
T($"pack {::getPackFilesSize(G, "game", "hq")} empty {::getPackFilesSize(G, "game", "")}")
::enableContentPacks(G, "game")
T($"respatch {", ".join(::getRespatchStep().map(@(x) x.tostring()))}")
T($"peer {::forceAddPeer("127.0.0.1", 0)} {::forceAddPeer("", 6881)}")
T($"zep {::zepExist(G, "game")} {::zepExist(")" +
                                           unnamed.path() + R"(", "game")} {::zepExist("", "game")}")
::forceFileTimeInFastCheck("", "game")
::ignoreFileTimeInFastCheck(G, "")
::exit(0)
)");
  const std::string hq = std::to_string(zed_of(game.folder())->getPackFilesSize("hq"));
  const char *both[] = {"hq", "voice"};
  const std::string packs = std::to_string(zed_of(game.folder())->getPacksFilesSize(both, 2));
  EXPECT_EQ(out, (Lines{"log: Download files", "log: Wrong function parameters", "pause new false pause empty false",
                        "resume empty false desc empty '' zep empty null", "sign false", "packs " + packs + " text 0",
                        "pack " + hq + " empty 0", "respatch 0, 0", "peer false false", "zep true false false",
                        "log: Wrong function parameters", "log: Wrong function parameters"}));
  // The pair ("", "") and the unnamed one are registered; the empty folder of downloadFiles and the signature
  // check made none.
  EXPECT_EQ(proj_mgr.projectCount(), before + 3);
  EXPECT_TRUE(proj_mgr.hasProject("", ""));
  EXPECT_FALSE(proj_mgr.hasProject("game", ""));
  EXPECT_FALSE(proj_mgr.hasProject("game", signOnly.path().c_str()));
  EXPECT_EQ(proj_mgr.getProject("", "")->project, nullptr);

  ZedProject *p = zed_of(game.folder());
  EXPECT_EQ(p->cleanupMasks, (std::set<std::string>{"a*", "b*"}));
  EXPECT_EQ(p->cleanupIgnoreMasks, (std::set<std::string>{"keep*"}));
  EXPECT_EQ(p->packsFolder, ZePath::combine(ZeFs::getCurrentExePath().base(), "content"));
  ASSERT_GE(loader->seeds.seedUrls.size(), 2u);
  const size_t n = loader->seeds.seedUrls.size();
  EXPECT_EQ(loader->seeds.seedUrls[n - 2].str(), "http://5");
  EXPECT_EQ(loader->seeds.seedUrls[n - 1].str(), "http://h");
}

// The downloader's switches, read back from the downloader both ways; -1 as the limit is 4294967295.
TEST(ScriptDownload, Switches)
{
  for (const char *on : {"false", "true"})
  {
    run("", std::string("::setDHT(") + on + ")\n::setUTP(" + on + ")\n::setPeerExchange(" + on +
                ")\n::setDownloadLimit(-1)\n::setUploadLimit(7)\n::exit(0)\n");
    const bool value = std::string(on) == "true";
    EXPECT_EQ(loader->settings.dht.load(), value);
    EXPECT_EQ(loader->settings.utp.load(), value);
    EXPECT_EQ(loader->settings.peerExchange.load(), value);
  }
  EXPECT_EQ(loader->settings.downloadLimit.load(), 4294967295u);
  EXPECT_EQ(loader->settings.uploadLimit.load(), 7u);
  run("", "::setDownloadLimit(0)\n::exit(0)\n");
}

// The broken-files list: 5 names and no more line; 7 names and the more line with 2.
TEST(ScriptDownload, MessageBoxFileNames)
{
  ZedStrings five({"1", "2", "3", "4", "5"}), seven({"1", "2", "3", "4", "5", "6", "7"}), none;
  EXPECT_STREQ(get_mb_file_names_utf8(&five, "and %d more").c_str(), "1\n2\n3\n4\n5\n");
  EXPECT_STREQ(get_mb_file_names_utf8(&seven, "and %d more").c_str(), "1\n2\n3\n4\n5\nand 2 more\n");
  EXPECT_STREQ(get_mb_file_names_utf8(&seven, nullptr).c_str(), "1\n2\n3\n4\n5\n");
  EXPECT_STREQ(get_mb_file_names_utf8(&none, "and %d more").c_str(), "");
}

// The wrapper's delivery: progress only when the whole percent changes; the status table with its 19 members.
TEST(ScriptDownload, WrapperDelivery)
{
  TempDir bare;
  DownloaderProject *wrapper = proj_mgr.getProject("game", bare.path().c_str());
  bool fed = false;
  Lines out = run(bare.path(), R"(
::checkFilesFast(G, "game", function(p) { if (p >= 10) T($"progress {p}") }, @(ok) null, null)
)",
                  [&](const LogCapture &log)
                  {
                    if (!fed && log.has("Fast files check"))
                    {
                      for (float p : {10.0f, 10.4f, 11.0f}) wrapper->onProgress(p);
                      fed = true;
                    }
                    return fed;
                  });
  // The check's own error report (no manifest), whenever it comes, finds no error callback.
  std::erase(out, "log: Trying to call NULL script callback!");
  EXPECT_EQ(out, (Lines{"log: Fast files check", "progress 10", "progress 11"}));

  Zenmo2DownloaderNetStatus status;
  status.bytesWanted = 3 << 20;
  status.peerDownloadSpeed = 2048;
  status.btPeers = 4;
  status.secondsLeft = -1;
  bool sent = false;
  Lines table = run(bare.path(), R"(
::forceSeeding(G, "game", function(t) {
  let keys = t.keys().sort()
  T($"{keys.len()}: {" ".join(keys)}")
  T($"total {t.total} {t.total_m} p2p {t.p2p} {t.p2p_m} seeds {t.p2p_seeds} eta {t.eta}")
  ::exit(0)
})
)",
                    [&](const LogCapture &log)
                    {
                      if (!sent && log.has("Forced seeding"))
                      {
                        wrapper->onNetworkStatus(&status);
                        sent = true;
                      }
                      return false;
                    });
  // The seeding's own error report, whenever it comes, finds no error callback.
  std::erase(table, "log: Trying to call NULL script callback!");
  EXPECT_EQ(table,
            (Lines{"log: Forced seeding",
                   "19: active downloaded downloaded_m eta http http_m http_seeds p2p p2p_m p2p_seeds rest rest_m "
                   "speed speed_m total total_m uspeed uspeed_m waiting",
                   "total 3 2 p2p 2 1 seeds 4 eta -1"}));
}

// check_files_fast: 2 at once on the main thread; from another thread while the loop runs, 1 for a good install
// and 0 for a broken one.
TEST(ScriptDownload, BlockingFastCheck)
{
  Game good, broken;
  ASSERT_EQ(system(("truncate -s 2 '" + broken.dir / "a.txt" + "'").c_str()), 0);
  {
    LogCapture log;
    EXPECT_EQ(check_files_fast(good.folder().c_str(), "game", nullptr), 2);
    EXPECT_TRUE(log.has("check_files_fast would block the main loop"));
  }
  int results[3] = {-1, -1, -1};
  std::atomic<bool> finished{false};
  std::thread worker;
  run(good.folder(), "",
      [&](const LogCapture &)
      {
        if (!worker.joinable())
          worker = std::thread(
              [&]
              {
                results[0] = check_files_fast(good.folder().c_str(), "game", nullptr);
                results[1] = check_files_fast(broken.folder().c_str(), "game", nullptr);
                // The same project again: the first check's late end is not the new one's.
                results[2] = check_files_fast(good.folder().c_str(), "game", nullptr);
                finished = true;
              });
        return finished.load();
      });
  worker.join();
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], 1);
}

// checkZepSign: a manifest signed with the build's test key is true; a changed byte, another key and an empty key
// give false.
TEST(ScriptDownload, CheckZepSign)
{
  if (test_private_key().empty()) GTEST_SKIP() << "the build was given its own key";
  TempDir good, changed;
  const std::string script = python_signer() + "import os\n"
                                               "unsigned = b'd8:announce8:http://t4:infod5:filesli1ei2ee4:name1:gee'\n"
                                               "s = sign(unsigned)\n"
                                               "signed = unsigned[:-1] + b'4:sign' + str(len(s)).encode() + b':' + s "
                                               "+ b'e'\n"
                                               "open(sys.argv[1], 'wb').write(signed)\n"
                                               "open(sys.argv[2], 'wb').write(signed.replace(b'1:g', b'1:h'))\n";
  TempDir work;
  const std::string py = work.write("sign.py", script);
  ASSERT_EQ(
      system(("/usr/bin/python3 '" + py + "' '" + good / "game.zep" + "' '" + changed / "game.zep" + "'").c_str()), 0);
  const std::string other = sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | "
                               "openssl pkey -pubout 2>/dev/null");
  ASSERT_NE(other.find("PUBLIC KEY"), std::string::npos);
  auto quoted = [](const std::string &text)
  {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
  };
  const Lines out = run(good.path(), "let key = \"" + quoted(zipsign_public_key) + "\"\nlet other = \"" +
                                         quoted(other) + "\"\nlet changed = \"" + changed.path() + R"("
T($"good {::checkZepSign(G, "game", key)} changed {::checkZepSign(changed, "game", key)}")
T($"other {::checkZepSign(G, "game", other)} empty {::checkZepSign(G, "game", "")}")
::exit(0)
)");
  EXPECT_EQ(out, (Lines{"good true changed false", "other false empty false"}));
  EXPECT_FALSE(proj_mgr.hasProject("game", good.path().c_str()));
}

// A manifest update without an online session: state 7, then error 10 (no manifest downloaded) through the given
// callbacks; the manifest stays as it was and no old copy is made.
TEST(ScriptDownload, UpdateZepWithoutSession)
{
  Game game;
  const std::string before = read_file(game.dir / "game.zep");
  const Lines out = run(game.folder(), R"(
::updateZep(G, "game", "", @(p) T($"progress {p}"), @(s) T($"state {s}"), @() T("done"),
            function(e) { T($"error {e}"); ::exit(0) })
)");
  EXPECT_EQ(out, (Lines{"log: Update .zep", "state 7", "error 10"}));
  EXPECT_EQ(read_file(game.dir / "game.zep"), before);
  EXPECT_FALSE(file_exists(game.dir / "game_old.zep"));
  EXPECT_EQ(getZepPath(game.folder().c_str(), "game.v1").str(), game.dir / "game.zep");
}

// The projects' shutdown right after a fast check started: it ends well within its stop time, the project idle and
// nothing left to deliver.
TEST(ScriptDownload, ShutdownDuringCheck)
{
  Game game;
  int shutdownMs = -1;
  bool idle = false;
  run(game.folder(), R"(
::checkFilesFast(G, "game", @(p) null, @(ok) T($"result {ok}"), null)
)",
      [&](const LogCapture &log)
      {
        if (!log.has("Fast files check")) return false;
        const int start = get_time_msec();
        proj_mgr.shutdown();
        shutdownMs = get_time_msec() - start;
        idle = proj_mgr.getProject("game", game.folder().c_str())->project->getState() == ZE2_STATE_UNKNOWN;
        return true;
      });
  EXPECT_GE(shutdownMs, 0);
  EXPECT_LT(shutdownMs, 10000);
  EXPECT_TRUE(idle);
}

// The files-status report of a fast check on a real project, read back by python3: the manifest's files in its
// order without the archive's members, sizes, the check's statuses and the tags where there are some.
TEST(ScriptDownload, FilesStatusReportReadByPython)
{
  Game game;
  ASSERT_EQ(system(("truncate -s 2 '" + game.dir / "a.txt" + "'").c_str()), 0);
  const Lines out = run(game.folder(), R"(
::checkFilesFast(G, "game", @(p) null, @(ok) T($"result {ok}"), function() { T("broken"); ::exit(0) })
)");
  EXPECT_EQ(out, (Lines{"log: Fast files check", "result false", "broken"}));
  const std::string reader = R"py(
import re, sys
text = open(sys.argv[1]).read()
for block in re.findall(r'file\s*\{(.*?)\n\}', text, re.S):
    fields = dict(re.findall(r'^\s*(\w+):\w+\s*=\s*"?([^"\n]*)"?\s*$', block, re.M))
    tags = re.findall(r'tag:t\s*=\s*"([^"]*)"', block)
    print(fields['path'], fields['size'], fields['status'], ','.join(tags) or '-')
)py";
  TempDir work;
  const std::string lines =
      sh("/usr/bin/python3 '" + work.write("read.py", reader) + "' '" + game.dir / "content/game.blk" + "'");
  // The files of packs that are not enabled are not selected (2); the broken one is to download (3).
  EXPECT_EQ(lines, "a.txt 5 3 -\n"
                   "extra/pak.zip 222 2 bin,pack_extra\n"
                   "hq/t.dds 7 2 pack_hq\n"
                   "shared/s.txt 6 2 pack_hq,pack_voice\n"
                   "voice/v.ogg 6 2 pack_voice\n")
      << read_file(game.dir / "content/game.blk");
}
