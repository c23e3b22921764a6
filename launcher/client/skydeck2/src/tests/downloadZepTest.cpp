// The manifest update against the manifest-index stand-in (python3) with the real session, a recording downloader
// project for the comparison, the real resource patcher over packs made by its tests' generator, and script
// closures in a machine of the test. The program runs in a mount namespace of its own (inMountns.sh) for the
// read-only and full-disk rows, which skip themselves where the kernel refuses one.
#include "launcherTestUtil.h"
#include "recordingDownloader.h"
#include "recordingZeProject.h"
#include "scriptCbTestVm.h"
#include "sessionTestUtil.h"

#include "downloaderProject/downloadZep.h"
#include "script/scriptDownload.h"
#include "shell.h"

#include <util/kor_delayedAction.h>
#include <perfMon/kor_time.h>
#include <zeload/zedStrings.h>
#include <zenmo2/zeBencode.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeJson.h>
#include <zenmo2/zeSession.h>
#include <zenmo2/zeSystem.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <functional>
#include <random>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();

using Lines = std::vector<std::string>;
const char *const ZEP = "/zeitem/get_zep.php";
const char *const IMAGE = "grp_hdr.vromfs.bin";

#define SKIP_WITHOUT_MOUNTS()                                                                                          \
  if (const char *why = getenv("ZELOAD_MOUNTNS_REFUSED")) GTEST_SKIP() << why

std::string hex(const std::string &bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out = "hex:";
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// A JSON value bencoded by the manifest writer (python3): "hex:" texts as bytes.
std::string bencode(const std::string &json)
{
  TempDir dir;
  int status = -1;
  run_with_input(std::string(SYSTEM_PYTHON) + " " ZEP_WRITER " " + shell_quote(dir / "out.zep") + " --no-model",
                 "{\"raw\": " + json + "}", &status);
  EXPECT_EQ(status, 0) << json;
  return read_file(dir / "out.zep");
}

// A manifest of the project "game": "respatch" as JSON (none when empty) and the "info" "files" list as JSON.
std::string manifest(const std::string &version, const std::string &respatch = "", const std::string &files = "[]")
{
  std::string zep = "{\"project\": \"game\", \"version\": \"" + version + "\"";
  if (!respatch.empty()) zep += ", \"respatch\": " + respatch;
  return bencode("{\"zep\": " + zep + "}, \"info\": {\"name\": \"game\", \"piece length\": 16384, \"files\": " + files +
                 "}}");
}

// Whether the bytes decode as a manifest with a version.
bool decodes(const std::string &bytes)
{
  ZeBencode decoder;
  return decoder.decode(std::vector<char>(bytes.begin(), bytes.end())) &&
         !std::as_const(decoder.root).at("zep").at("version").s().empty();
}

// Every folder and file below dir (names, then the files' SHA-256).
std::string tree(const std::string &dir)
{
  return run_command("cd " + shell_quote(dir) + " && find . | LC_ALL=C sort && find . -type f -print0 | " +
                     "LC_ALL=C sort -z | xargs -0 -r sha256sum");
}

struct Pack
{
  std::string json, file;
};

Pack grp(const std::string &file, int digit, const std::string &resources)
{
  return {"{\"kind\": \"grp\", \"digit\": " + std::to_string(digit) + ", \"file\": \"" + file +
              "\", \"resources\": " + resources + "}",
          file};
}

// Two packs that change and one that stays.
const std::vector<Pack> OLD = {grp("a.grp", 3, R"([["keep", 100], ["resize", 50], ["gone", 30]])"),
                               grp("b.grp", 2, R"([["x", 20], ["moved", 40]])"), grp("same.grp", 3, R"([["s", 7]])")};
const std::vector<Pack> NEW = {grp("a.grp", 2, R"([["keep", 100], ["resize", 60], ["fresh", 10], ["moved", 40]])"),
                               grp("b.grp", 3, R"([["x", 20], [null, 5]])"), grp("same.grp", 3, R"([["s", 7]])")};

// Writes the packs and their header image (names as seen from the mount point: "res/..." for "res") with the
// patcher tests' generator and the pack-image writer; the packs go to folder when it is given.
void stage(const std::string &dir, const std::vector<Pack> &packs, const std::string &mount, const std::string &image,
           const std::string &folder)
{
  std::string list = "[";
  for (const Pack &p : packs) list += (list.size() > 1 ? "," : "") + p.json;
  int status = -1;
  run_with_input(std::string(SYSTEM_PYTHON) + " " GEN_PACKS, "{\"dir\": \"" + dir + "\", \"packs\": " + list + "]}",
                 &status);
  ASSERT_EQ(status, 0);
  for (const Pack &p : packs)
    if (!folder.empty()) write_file(folder + "/" + p.file, read_file(dir + "/" + p.file));
  const std::string prefix = mount == "res" ? "res/" : "";
  std::string cmd = std::string(SYSTEM_PYTHON) + " " MAKE_VROMFS " " + shell_quote(image) + " " +
                    shell_quote(prefix + "resPacks.blk=" + dir + "/resPacks.blk");
  for (const Pack &p : packs)
    cmd += " " + shell_quote(prefix + p.file + "cache.bin=" + dir + "/" + p.file + "cache.bin");
  run_command(cmd, &status);
  ASSERT_EQ(status, 0);
}

// The old packs and their header image installed in game/mount; the new header image of mount.
std::string install_packs(const TempDir &work, const std::string &game, const std::string &mount)
{
  const std::string folder = game + "/" + mount, stageDir = work / ("stage_" + mount);
  stage(stageDir + "_old", OLD, mount, folder + "/" + IMAGE, folder);
  stage(stageDir + "_new", NEW, mount, stageDir + ".vromfs.bin", "");
  return read_file(stageDir + ".vromfs.bin");
}

// Info files of a manifest: each path (components split at "/") with attr when given.
std::string info_files(const std::vector<std::pair<std::string, std::string>> &files)
{
  std::string out = "[";
  for (const auto &[path, attr] : files)
  {
    std::string parts;
    for (size_t start = 0;;)
    {
      const size_t slash = std::min(path.find('/', start), path.size());
      parts += (parts.empty() ? "\"" : ", \"") + path.substr(start, slash - start) + "\"";
      if (slash == path.size()) break;
      start = slash + 1;
    }
    out += (out.size() > 1 ? ", " : "") + std::string("{\"path\": [") + parts + "], \"length\": 1" +
           (attr.empty() ? "" : ", \"attr\": \"" + attr + "\"") + "}";
  }
  return out + "]";
}

// A wrapper over a recording project, the session pointed at the stand-in, the closures recording into "out".
class DownloadZepTest : public scriptcb_test::ScriptCbTest
{
protected:
  void SetUp() override
  {
    ScriptCbTest::SetUp();
    ZeDebug::appendNewLine = false;
    ZeDebug::redirectDebug(zeDebug);
    previousLoader = std::exchange(zeload, &downloader);
    previousSession = zenmo2;
    respatch_step = 0;
    respatch_step_cnt = 0;
    services = SessionServices::require();
    if (!services) return;
    services->server->reset();
    session = new ZeSession("dlzep-test", "", 0, "");
    services->point(session);
    session->setOptionIntSync(ZENMO2_OPT_ZEPMASTER_FALLBACK, 0);
    zenmo2 = session;
    ze.compared = [](IZenmo2DownloaderProjectCB &cb) { cb.onOldZepUpdateFiles(nullptr); };
    ZeFs::createTree(ZePath(game));
    wrapper = make(ze, game);
  }
  void TearDown() override
  {
    wrappers.clear();
    wrapper.reset();
    zenmo2 = previousSession;
    if (session) session->free();
    zeload = previousLoader;
    ScriptCbTest::TearDown();
  }

  // A wrapper of the project over the folder, registered with the recording project.
  std::unique_ptr<DownloaderProject> make(RecordingZeProject &project, const std::string &folder,
                                          const std::string &name = "game")
  {
    downloader.registered = &project;
    auto made = std::make_unique<DownloaderProject>(name, ZePath(folder), false);
    project.cb = made.get();
    return made;
  }
  Sqrat::Object rec(const std::string &tag, bool withArg = true)
  {
    return withArg ? eval("@(a) r.out += $\"" + tag + " {a};\"") : eval("@() r.out += \"" + tag + ";\"");
  }
  Sqrat::Object none() { return Sqrat::Object(HSQOBJECT{}, vm); }

  // The stand-in's answer of one path: a JSON object's members after "path".
  void order(const std::string &path, const std::string &members)
  {
    services->server->answer("{\"path\": \"" + path + "\", " + members + "}");
  }
  // The manifest index names a file with these bytes (and their MD5) for every project.
  void serve(const std::string &bytes, const std::string &extra = "")
  {
    const std::string file = work / ("served" + std::to_string(served++));
    write_file(file, bytes);
    std::string md5 = run_command("md5sum " + shell_quote(file) + " | cut -c1-32");
    md5.erase(md5.find_last_not_of('\n') + 1);
    order("/files/game.zep", "\"file\": \"" + file + "\"");
    order(ZEP, "\"body\": \"" + md5 + "\\n" + services->url(5, "/files/game.zep") + "\"" + extra);
  }
  // The queries of the manifest requests the stand-in saw.
  Lines queries()
  {
    ZeJson log;
    services->server->log(log);
    Lines out;
    for (const ZeParserVal &e : log.root.a())
      if (e.at("path").s() == ZEP) out.push_back(e.at("query").s());
    return out;
  }

  // Starts the update of w with closures tagged by prefix.
  void start(DownloaderProject &w, const std::string &tag = "", const std::string &prefix = "")
  {
    w.updateZep(ZePath(w.folder.str() + "/" + w.name + ".zep"), w.name, tag, rec(prefix + "progress"),
                rec(prefix + "done", false), rec(prefix + "error"), rec(prefix + "state"));
  }
  // Runs the main loop's steps until cond holds (at most 30 s); whether it did.
  bool pumpUntil(const std::function<bool()> &cond)
  {
    const int since = get_time_msec();
    while (!cond())
    {
      if (get_time_msec() - since > 30000) return false;
      perform_delayed_actions();
      for (bool more = true; more;)
      {
        more = cb_queue.act();
        more = wrapper->act() || more;
        for (auto &w : wrappers) more = w->act() || more;
      }
      ZeSystem::sleep(1);
    }
    return true;
  }
  // One update of the wrapper to its end (done or an error); what the closures recorded, the thread ended.
  std::string update(const std::string &tag = "")
  {
    run("r.out = \"\"");
    start(*wrapper, tag);
    EXPECT_TRUE(pumpUntil([&] { return ended(out()); })) << out();
    wrapper->stopAsyncAction();
    drain();
    return out();
  }
  static bool ended(const std::string &text)
  {
    return text.find("done;") != std::string::npos || text.find("error ") != std::string::npos;
  }
  // The index of the last log line equal to line; the line count when there is none.
  size_t lastLogIndex(const std::string &line) const
  {
    const Lines lines = log.lines();
    const auto found = std::find(lines.rbegin(), lines.rend(), line);
    return found == lines.rend() ? lines.size() : size_t(lines.rend() - found - 1);
  }

  TempDir work;
  const std::string game = work / "game";
  const std::string zep = game + "/game.zep", old = game + "/game_old.zep";
  SessionServices *services = nullptr;
  ZeSession *session = nullptr;
  IZenmo2Session *previousSession = nullptr;
  RecordingZeProject ze;
  RecordingDownloader downloader;
  std::unique_ptr<DownloaderProject> wrapper;
  std::vector<std::unique_ptr<DownloaderProject>> wrappers;
  IZenmo2Downloader *previousLoader = nullptr;
  int served = 0;
};
} // namespace

// A first install keeps no old copy and patches nothing despite "respatch"; the second keeps the first as the old
// copy; the third removes that first. An empty tag asks for the current manifest, a tag for the tagged one.
TEST_F(DownloadZepTest, InstallsKeepThePreviousManifest)
{
  const std::string v1 = manifest("1", "\"" + hex("not a pack image") + "\""), v2 = manifest("2"), v3 = manifest("3");
  serve(v1);
  EXPECT_EQ(update(), "state 7;done;");
  EXPECT_EQ(read_file(zep), v1);
  EXPECT_FALSE(file_exists(old));
  EXPECT_TRUE(log.has("No previous .zep file found, so it is clean install"));
  EXPECT_TRUE(wrapper->cleanInstall);
  EXPECT_FALSE(log.has("Patching res"));
  EXPECT_EQ(respatch_step_cnt.load(), 0u);
  EXPECT_EQ(ze.comparisons.load(), 1);

  serve(v2);
  EXPECT_EQ(update("beta"), "state 7;done;");
  EXPECT_EQ(read_file(zep), v2);
  EXPECT_EQ(read_file(old), v1);
  EXPECT_FALSE(wrapper->cleanInstall);
  EXPECT_TRUE(log.has("File " + zep + " has been renamed to " + old));
  EXPECT_TRUE(log.has("New .zep file has been saved into " + zep));

  serve(v3);
  EXPECT_EQ(update(), "state 7;done;");
  EXPECT_EQ(read_file(zep), v3);
  EXPECT_EQ(read_file(old), v2);
  EXPECT_LT(lastLogIndex("File " + old + " has been removed"),
            lastLogIndex("File " + zep + " has been renamed to " + old));
  EXPECT_EQ(queries(), (Lines{"consist=1&proj=game&tag=", "consist=1&proj=game&tag=beta", "consist=1&proj=game&tag="}));
  EXPECT_EQ(run_command("ls -A " + shell_quote(game)), "game.zep\ngame_old.zep\n");
}

// Answers that bring no manifest: state 7 and one error, the game folder unchanged, the status logged.
TEST_F(DownloadZepTest, AnswersWithoutAManifest)
{
  write_file(zep, manifest("1"));
  write_file(old, manifest("0"));
  const std::string before = tree(game);
  struct Row
  {
    const char *name;
    std::function<void()> answer;
    const char *out;
    const char *line;
  };
  const int closed = free_loopback_port(false);
  const Row rows[] = {
      {"no such item", [&] { order(ZEP, "\"body\": \"NOITEM\""); }, "state 7;error 10;",
       "Couldn't perform zenmo2 action, status 5"},
      {"a failed answer", [&] { order(ZEP, "\"body\": \"ERROR\""); }, "state 7;error 10;",
       "Couldn't perform zenmo2 action, status 65535"},
      {"nobody listening",
       [&]
       {
         const std::string url = "https://127.0.0.1:" + std::to_string(closed) + ZEP;
         session->setOptionStringSync(ZENMO2_OPT_ZEP_URL, url.c_str());
       },
       "state 7;error 10;", "Couldn't perform zenmo2 action, status 65535"},
      // Status 0 without a binary; an empty file is a failed request to the session.
      {"DONE", [&] { serve("DONE"); }, "state 7;error 4;", nullptr},
      {"empty", [&] { serve(""); }, "state 7;error 10;", nullptr},
  };
  for (const Row &r : rows)
  {
    services->point(session);
    services->server->reset();
    r.answer();
    EXPECT_EQ(update(), r.out) << r.name;
    if (r.line)
    {
      EXPECT_TRUE(log.has(r.line)) << r.name << "\n" << log.all();
    }
    EXPECT_EQ(tree(game), before) << r.name;
  }
  EXPECT_EQ(ze.comparisons.load(), 0);
}

// Manifests that do not decode, or lack their project or version, give error 4 and leave both copies as they were.
TEST_F(DownloadZepTest, BrokenManifestsKeepBothCopies)
{
  write_file(zep, manifest("1"));
  write_file(old, manifest("0"));
  const std::string before = tree(game), good = manifest("2");
  // Top-level strings (zip sections) are checked in place: one cut short, and "zep" as a string.
  const std::string sectioned =
      bencode(R"({"info": {"name": "game"}, "ui": "zipped ui", "zep": {"project": "game", "version": "2"}})");
  const std::string rows[] = {
      good.substr(0, good.size() - 1),
      "not bencode",
      bencode(R"({"zep": {"project": "game"}})"),
      bencode(R"({"zep": {"project": "", "version": "2"}})"),
      bencode(R"({"info": {"name": "game"}})"),
      sectioned.substr(0, sectioned.find("zipped ui") + 4),
      bencode(R"({"info": {"name": "game"}, "zep": "project game version 2"})"),
  };
  for (const std::string &bytes : rows)
  {
    serve(bytes);
    EXPECT_EQ(update(), "state 7;error 4;") << bytes;
    EXPECT_EQ(tree(game), before) << bytes;
  }
  EXPECT_EQ(log.count(".zep file format error"), std::size(rows));
}

// A manifest of several write pieces with a zip section installs byte for byte, and the old copy it removed is
// no longer held open once the update has ended.
TEST_F(DownloadZepTest, LargeManifestsInstallWhole)
{
  std::string section(17 * 1024 * 1024 + 5, 0);
  for (size_t i = 0; i < section.size(); i++) section[i] = char(i % 251);
  const std::string big = bencode(R"({"info": {"name": "game", "piece length": 16384, "files": []}, "ui": ")" +
                                  hex(section) + R"(", "zep": {"project": "game", "version": "2"}})");
  ASSERT_TRUE(decodes(big));
  write_file(zep, manifest("1"));
  write_file(old, manifest("0"));
  serve(big);
  EXPECT_EQ(update(), "state 7;done;");
  EXPECT_TRUE(read_file(zep) == big);
  EXPECT_EQ(read_file(old), manifest("1"));
  for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd"))
  {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    EXPECT_EQ(target.find(old), std::string::npos) << target;
  }
}

// "respatch" as entries: the first with two existing targets, the second with a missing one; an entry whose
// folders are all empty and one without a patch are dropped. The cache folders of the listed files are made, the
// padding file's is not.
TEST_F(DownloadZepTest, RespatchEntriesPatchEachExistingTarget)
{
  const std::string ui = install_packs(work, game, "ui");
  ASSERT_EQ(install_packs(work, game, "ui2"), ui);
  write_file(zep, manifest("1"));
  const std::string patch = "\"" + hex(ui) + "\"";
  const std::string respatch = "[{\"patch\": " + patch + ", \"folders\": [\"ui\", \"ui2\", \"\"]}, " +
                               "{\"patch\": " + patch + ", \"folders\": [\"gone\"]}, " + "{\"patch\": " + patch +
                               ", \"folders\": [\"\", \"\"]}, " + "{\"patch\": \"\", \"folders\": [\"ui\"]}]";
  serve(manifest("2", respatch, info_files({{"ui/a.grp", ""}, {"ui2/sub/b.grp", ""}, {".pad/0", "p"}})));
  const std::string out = update();
  EXPECT_EQ(out.substr(0, 8), "state 7;");
  EXPECT_EQ(out.substr(out.size() - 5), "done;");
  EXPECT_EQ(respatch_step_cnt.load(), 2u);
  EXPECT_EQ(respatch_step.load(), 3u);
  // Two patcher runs, each through its four stages.
  size_t runs = 0;
  for (size_t at = 0; (at = out.find("state 8;", at)) != std::string::npos; at++) runs++;
  EXPECT_EQ(runs, 2u) << out;
  EXPECT_NE(out.find("state 11;"), std::string::npos);
  EXPECT_EQ(read_file(game + "/ui/" + IMAGE), ui);
  EXPECT_EQ(read_file(game + "/ui2/" + IMAGE), ui);
  EXPECT_TRUE(log.has("Resource patch target " + game + "/gone doesn't exist"));
  const std::string cache = game + "/game_zepcache";
  EXPECT_TRUE(ZeFs::dirExists(ZePath(cache + "/ui")));
  EXPECT_TRUE(ZeFs::dirExists(ZePath(cache + "/ui2/sub")));
  EXPECT_FALSE(file_exists(cache + "/.pad"));
  // The changed packs were rebuilt into the cache.
  EXPECT_TRUE(file_exists(cache + "/ui/a.grp"));
  EXPECT_TRUE(file_exists(cache + "/ui2/b.grp"));
}

// "respatch" as bytes: one run over "res". The patcher skips the packs outside the downloader's report, and with
// an empty report skips none.
TEST_F(DownloadZepTest, RespatchBytesAndTheChangedFiles)
{
  const std::string res = install_packs(work, game, "res");
  write_file(zep, manifest("1"));
  const std::string next = manifest("2", "\"" + hex(res) + "\"", info_files({{"res/a.grp", ""}}));
  serve(next);
  ze.compared = [](IZenmo2DownloaderProjectCB &cb)
  {
    ZedStrings changed({"res/a.grp"});
    cb.onOldZepUpdateFiles(&changed);
  };
  const std::string out = update();
  EXPECT_EQ(out.substr(out.size() - 5), "done;") << out;
  EXPECT_TRUE(log.has("Patching res"));
  EXPECT_EQ(respatch_step_cnt.load(), 0u);
  EXPECT_EQ(read_file(game + "/res/" + IMAGE), res);
  EXPECT_TRUE(log.has("skipped " + game + "/res/b.grp")) << log.all();
  EXPECT_FALSE(log.has("skipped " + game + "/res/a.grp"));
  EXPECT_TRUE(file_exists(game + "/game_zepcache/res/a.grp"));
  EXPECT_FALSE(file_exists(game + "/game_zepcache/res/b.grp"));

  // Again from the old packs, with nothing reported.
  ASSERT_EQ(install_packs(work, game, "res"), res);
  ZeFs::removeTree(ZePath(game + "/game_zepcache"), false);
  const size_t skips = log.count("skipped " + game + "/res/");
  ze.compared = [](IZenmo2DownloaderProjectCB &cb)
  {
    ZedStrings nothing;
    cb.onOldZepUpdateFiles(&nothing);
  };
  EXPECT_EQ(update().substr(0, 16), "state 7;state 8;");
  EXPECT_EQ(log.count("skipped " + game + "/res/"), skips);
  EXPECT_TRUE(file_exists(game + "/game_zepcache/res/b.grp"));
}

// The patcher's progress bar: stage + 8 queued in order; the percent truncated and passed on when it changed, the
// project's last percent shared; the stop event; the changed-files rule.
TEST_F(DownloadZepTest, ProgressBarOperations)
{
  DownloadZep job(wrapper.get(), "", "game", ZePath(zep), rec("progress"), none(), none(), rec("state"));
  job.setStage(0);
  job.setStage(0);
  job.setPromilleDone(415);
  drain();
  job.setPromilleDone(419);
  drain();
  job.setPromilleDone(1000);
  job.setStage(3);
  drain();
  EXPECT_EQ(out(), "state 8;state 8;progress 41;progress 100;state 11;");
  // The downloader's 100.4 percent is no change either.
  wrapper->onProgress(100.4f);
  drain();
  EXPECT_EQ(out(), "state 8;state 8;progress 41;progress 100;state 11;");

  EXPECT_FALSE(job.isCancelled());
  for (const char *path : {"/x/a.grp", "", static_cast<const char *>(nullptr)}) EXPECT_FALSE(job.ignoreResFile(path));
  job.changedFiles = {ZePath(game + "/res/a.grp")};
  EXPECT_FALSE(job.ignoreResFile((game + "/res/a.grp").c_str()));
  EXPECT_FALSE(job.ignoreResFile((game + "/res/a.grp/").c_str())); // the same path once normalised
  EXPECT_TRUE(job.ignoreResFile((game + "/res/b.grp").c_str()));
  EXPECT_FALSE(job.ignoreResFile(""));
  EXPECT_FALSE(job.ignoreResFile(nullptr));
  job.stopEvent.set();
  EXPECT_TRUE(job.isCancelled());
}

// Another action started while the update waits for the comparison stops it: no done follows, the manifest is in.
TEST_F(DownloadZepTest, AnotherActionDuringTheComparison)
{
  ze.compared = nullptr;
  serve(manifest("1"));
  start(*wrapper);
  ASSERT_TRUE(pumpUntil([&] { return ze.comparisons.load() == 1 && out() == "state 7;"; }));
  wrapper->download({rec("dl-progress"), none(), none(), none(), none(), none()});
  drain();
  EXPECT_EQ(out(), "state 7;");
  EXPECT_EQ(read_file(zep), manifest("1"));
}

// Targets and file paths of a manifest that would leave the game or cache folder touch nothing outside.
TEST_F(DownloadZepTest, PathsFromTheManifestStayInside)
{
  const std::string ui = install_packs(work, game, "ui");
  // A pack folder beside the game that "../outside" would name, and a folder named '".."' in the game folder, which
  // the file layer would read as the folder above once it has taken the quotes away.
  install_packs(work, work / "x", "outside");
  ASSERT_TRUE(ZeFs::createTree(ZePath(game + "/\"..\"/x/outside")));
  write_file(zep, manifest("1"));
  const std::string patch = "\"" + hex(ui) + "\"";
  const std::string respatch =
      "[{\"patch\": " + patch + ", \"folders\": [\"../x/outside\", \"ui/../../x/outside\", \"/abs\", \"~/home\", " +
      "\"a\\\\..\\\\..\\\\x\", \"" + hex(std::string("ui\0/x", 5)) + "\", " + "\"\\\"..\\\"/x/outside\"]}]";
  const std::string files = info_files({{"../../up/f", ""}, {"a//b/f", ""}, {"ok/f", ""}});
  // Everything of the scratch folder but the game folder.
  auto outsideTree = [&] {
    return run_command("cd " + shell_quote(work.path()) + " && find . -path ./game -prune -o -print | LC_ALL=C sort");
  };
  serve(manifest("2", respatch, files));
  const std::string outside = outsideTree() + tree(work / "x");
  const std::string out = update();
  EXPECT_EQ(out, "state 7;done;");
  EXPECT_EQ(outsideTree() + tree(work / "x"), outside);
  EXPECT_EQ(respatch_step_cnt.load(), 1u);
  EXPECT_EQ(respatch_step.load(), 2u);
  EXPECT_EQ(log.count("doesn't exist"), 7u) << log.all();
  EXPECT_TRUE(log.has("Couldn't create folder " + game + "/game_zepcache/../../up")) << log.all();
  EXPECT_TRUE(ZeFs::dirExists(ZePath(game + "/game_zepcache/ok")));
  EXPECT_FALSE(file_exists(game + "/game_zepcache/a"));
}

// A patch target that is a link out of the game folder, or whose folder in the contents cache is one, counts as
// missing, as every write of the downloader refuses such a path: the patcher rewrites nothing below the packs the
// link leads to. Rows: the default "res", a listed target, a target whose cache folder is linked out.
TEST_F(DownloadZepTest, RespatchTargetsThatLeadOutAreMissing)
{
  struct Row
  {
    const char *name, *mount;
    bool listed, cacheLinked;
  };
  const Row rows[] = {{"the default res", "res", false, false},
                      {"a listed target", "ui", true, false},
                      {"a target whose cache folder leads out", "ui", true, true}};
  for (const Row &row : rows)
  {
    TempDir outside;
    const std::string mount = row.mount, cache = game + "/game_zepcache";
    const std::string image = install_packs(work, outside.path(), mount);
    run_command("rm -rf " + shell_quote(game + "/" + mount) + " " + shell_quote(cache) + " " + shell_quote(old));
    if (row.cacheLinked)
    {
      run_command("cp -a " + shell_quote(outside / mount) + " " + shell_quote(game + "/" + mount) + " && mkdir -p " +
                  shell_quote(cache));
      ASSERT_EQ(symlink((outside / mount).c_str(), (cache + "/" + mount).c_str()), 0) << row.name;
    }
    else
      ASSERT_EQ(symlink((outside / mount).c_str(), (game + "/" + mount).c_str()), 0) << row.name;
    write_file(zep, manifest("1"));
    const std::string patch = "\"" + hex(image) + "\"";
    const std::string respatch = row.listed ? "[{\"patch\": " + patch + ", \"folders\": [\"" + mount + "\"]}]" : patch;
    serve(manifest("2", respatch, info_files({{mount + "/a.grp", ""}})));
    const std::string before = tree(outside.path());
    EXPECT_EQ(update(), "state 7;done;") << row.name;
    EXPECT_EQ(tree(outside.path()), before) << row.name;
    EXPECT_TRUE(log.has("Resource patch target " + game + "/" + mount + " doesn't exist")) << row.name << log.all();
  }
}

// Two projects updating at once share the session's one manifest slot: the later one retries until it is free.
TEST_F(DownloadZepTest, TwoProjectsAtOnceBothFinish)
{
  RecordingZeProject other;
  other.compared = ze.compared;
  ZeFs::createTree(ZePath(work / "second"));
  wrappers.push_back(make(other, work / "second", "second"));
  // The first answer waits a second, so the second request finds the slot busy.
  serve(manifest("1"), ", \"delayMs\": 1000");
  start(*wrapper, "", "a-");
  ASSERT_TRUE(pumpUntil([&] { return queries().size() == 1; }));
  start(*wrappers[0], "", "b-");
  EXPECT_TRUE(pumpUntil(
      [&] { return out().find("a-done;") != std::string::npos && out().find("b-done;") != std::string::npos; }))
      << out();
  EXPECT_TRUE(log.has("Couldn't perform zenmo2 action, status 1"));
  EXPECT_EQ(read_file(zep), manifest("1"));
  EXPECT_EQ(read_file(work / "second/second.zep"), manifest("1"));
}

// A game folder on a read-only remount (root ignores mode bits) and on a full tmpfs: error 9, both copies
// byte-equal, no temporary file left.
TEST_F(DownloadZepTest, ReadOnlyAndFullDisksKeepBothCopies)
{
  SKIP_WITHOUT_MOUNTS();
  write_file(zep, manifest("1"));
  write_file(old, manifest("0"));
  std::string before = tree(game);
  int status = -1;
  run_command("mount --bind " + shell_quote(game) + " " + shell_quote(game) + " && mount -o remount,bind,ro " +
                  shell_quote(game),
              &status);
  ASSERT_EQ(status, 0);
  serve(manifest("2"));
  EXPECT_EQ(update(), "state 7;error 9;");
  EXPECT_EQ(tree(game), before);
  EXPECT_TRUE(log.has("Couldn't save file " + zep));
  run_command("umount " + shell_quote(game), &status);
  ASSERT_EQ(status, 0);

  const std::string disk = work / "disk";
  run_command("mkdir -p " + shell_quote(disk) + " && mount -t tmpfs -o size=1m tmpfs " + shell_quote(disk), &status);
  ASSERT_EQ(status, 0);
  wrapper = make(ze, disk);
  write_file(disk + "/game.zep", manifest("1"));
  write_file(disk + "/game_old.zep", manifest("0"));
  const std::string big = manifest("2", "\"" + hex(std::string(300 * 1024, 'z')) + "\"");
  const int64_t fill = int64_t(ZeFs::getFreeDiskSpace(ZePath(disk))) - 128 * 1024;
  ASSERT_GT(fill, 0);
  write_file(disk + "/fill", std::string(size_t(fill), 'f'));
  before = tree(disk);
  serve(big);
  EXPECT_EQ(update(), "state 7;error 9;");
  EXPECT_EQ(tree(disk), before);
  wrapper.reset();
  run_command("umount " + shell_quote(disk), &status);
  EXPECT_EQ(status, 0);
}

// SIGKILL at 200 points of installs that alternate two manifests: the child is stopped at a system call boundary
// (entry or exit, counted under ptrace) drawn from a fixed seed and killed there. The manifest path always holds
// one of the two whole, and so does the old copy.
TEST_F(DownloadZepTest, KilledInstallsLeaveADecodableManifest)
{
  const unsigned seed = 1218;
  std::cout << "kill points drawn from seed " << seed << std::endl;
  std::string files = "[";
  for (int i = 0; i < 20; i++)
    files += (i ? ", " : "") + std::string("{\"path\": [\"f") + std::to_string(i) + "\"], \"length\": 1}";
  const std::string a = manifest("1", "", files + "]"), b = manifest("2", "", files + "]");
  ASSERT_TRUE(decodes(a) && decodes(b));
  write_file(zep, a);
  const std::vector<char> bytes[] = {{b.begin(), b.end()}, {a.begin(), a.end()}};
  DownloadZep job(wrapper.get(), "", "game", ZePath(zep), none(), none(), none(), none());
  std::mt19937 rng(seed);
  for (int point = 0; point < 200; point++)
  {
    const unsigned stops = rng() % 240;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      raise(SIGSTOP);
      for (unsigned n = 0;; n++) job.processZep(bytes[n % 2]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_EXITKILL));
    for (unsigned i = 0; i < stops && WIFSTOPPED(status); i++)
    {
      ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
      waitpid(pid, &status, 0);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::string now = read_file(zep), kept = read_file(old);
    ASSERT_TRUE(now == a || now == b) << "point " << point << " after " << stops << " stops";
    ASSERT_TRUE(file_exists(old) ? kept == a || kept == b : true)
        << "point " << point << " after " << stops << " stops";
  }
}
