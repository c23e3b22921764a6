// Plugin packs against the python3 services over TLS (version and update questions) and nginx serving the packs;
// developer folder mounts; manifest zip sections. Reports are read from the log, as the script host prints them.
#include "pluginsTestUtil.h"

#include "recordingZeProject.h"

#include "downloaderProject/projectMgr.h"
#include "script/plugins.h"

#include <confirmDialog.h>
#include <util/kor_delayedAction.h>
#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeBetterThreadPool.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace
{
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();
} // namespace

// One table over the job's outcomes: the reports, the pack left on disk, the file mounted and the version asked.
TEST_F(Plugins, Outcomes)
{
  const std::string oldPack = asText(sign_zip(make_zip(oldFiles)));
  const std::string newPack = asText(sign_zip(make_zip(newFiles)));
  const std::string unsignedPack = asText(make_zip(newFiles));
  std::string tampered = newPack;
  tampered[30] ^= 1;
  struct Row
  {
    const char *name;
    std::string local; // empty: no local pack
    std::string versionRow;
    std::string update;
    const char *path; // null: the update question answers 500
    std::vector<std::string> modes;
    std::string stored; // the pack file afterwards; empty: none
    std::optional<std::string> file;
    const char *asked;
  } rows[] = {
      {"no local pack", "", text("1.1"), newPack, "/pack.zip", {"mode 2"}, newPack, "new", "-"},
      {"no local pack, update fails", "", text("1.1"), newPack, nullptr, {"mode 0"}, "", std::nullopt, "-"},
      {"equal version", oldPack, text("1.0"), newPack, "/pack.zip", {"mode 1"}, oldPack, "old", "none"},
      {"version request fails",
       oldPack,
       R"({"status":500})",
       newPack,
       "/pack.zip",
       {"mode 1", "mode 2"},
       oldPack,
       "old",
       "none"},
      {"trailing line break",
       oldPack,
       text("1.0\n"),
       newPack,
       "/pack.zip",
       {"mode 1", "mode 2"},
       newPack,
       "new",
       "1.0"},
      {"octet-stream", oldPack, text("1.1"), newPack, "/octet.zip", {"mode 1", "mode 2"}, oldPack, "old", "1.0"},
      {"VERSION.TXT at the root",
       asText(sign_zip(make_zip({{"VERSION.TXT", " 1.0\n"}, {"a.txt", "old"}}))),
       text("1.0"),
       newPack,
       "/pack.zip",
       {"mode 1"},
       "",
       "old",
       "none"},
      {"version.txt in a folder",
       asText(sign_zip(make_zip({{"sub/version.txt", "1.0"}, {"a.txt", "old"}}))),
       text("1.0"),
       newPack,
       "/pack.zip",
       {"mode 1", "mode 2"},
       newPack,
       "new",
       "-"},
      {"unsigned update", oldPack, text("1.1"), unsignedPack, "/pack.zip", {"mode 1", "mode 2"}, oldPack, "old", "1.0"},
      {"wrongly signed update",
       oldPack,
       text("1.1"),
       tampered,
       "/pack.zip",
       {"mode 1", "mode 2"},
       oldPack,
       "old",
       "1.0"},
      {"unsigned update, no old pack", "", text("1.1"), unsignedPack, "/pack.zip", {"mode 0"}, "", std::nullopt, "-"},
  };
  for (const Row &r : rows)
  {
    SCOPED_TRACE(r.name);
    clean();
    svc.clearRequests();
    if (!r.local.empty()) putLocal(r.local);
    answer(r.versionRow, r.update, r.path ? r.path : "/pack.zip");
    if (!r.path)
      svc.setTable(R"({"* /launcher/version.php":)" + r.versionRow + R"(,"* /launcher/update.php":{"status":500}})");
    LogCapture log;
    start();
    ASSERT_TRUE(pumpJobs()) << log.all();
    EXPECT_EQ(linesFrom(log, "mode "), r.modes) << log.all();
    const std::string expectStored = r.stored.empty() ? r.local : r.stored;
    EXPECT_EQ(file_exists(packPath()), !expectStored.empty());
    EXPECT_TRUE(read_file(packPath()) == expectStored);
    EXPECT_EQ(mounted("plug/a.txt"), r.file);
    EXPECT_EQ(askedVersion(), r.asked) << log.all();
    stop();
  }
}

// Ids that are no plain names, an empty prefix or id and a table callback start nothing and write nothing.
TEST_F(Plugins, RefusedCalls)
{
  const std::string probe = "find " + shell_quote(exeDir + "/..") + " -maxdepth 3 -name '*x.zip*' | sort";
  const std::string before = run_command(probe);
  LogCapture log;
  ASSERT_TRUE(run(R"(
    ::mountPlugin("", "p", true, @(m) ::debug("mode " + m))
    ::mountPlugin("plug/", "", true, @(m) ::debug("mode " + m))
    ::mountPlugin("plug/", "p", true, {})
    ::mountPlugin("plug/", "p", true, null)
    foreach (bad in ["../x", "a/b", ".x", "../../x"])
      ::mountPlugin("plug/", bad, true, @(m) ::debug("mode " + m))
  )"));
  EXPECT_TRUE(running_threads.jobs().empty());
  for (const char *bad : {"../x", "a/b", ".x", "../../x"})
    EXPECT_TRUE(log.has(std::string("Bad plugin id ") + bad)) << log.all();
  EXPECT_EQ(run_command(probe), before);
  EXPECT_TRUE(svc.requests().empty());
}

// A string callback gets the event: "files" null when nothing was mounted, the paths in byte order otherwise.
TEST_F(Plugins, MountEvents)
{
  svc.setTable(R"({"* /launcher/version.php":{"body":"1.1"},"* /launcher/update.php":{"status":500}})");
  const char *script = R"(
    ::eventbus_subscribe("plugEvt", function(p) {
      local files = p.files == null ? "null" : " ".join(p.files)
      ::debug($"event {p.mode} {files}")
    })
    ::mountPlugin("plug/", ::id, true, "plugEvt")
  )";
  LogCapture log;
  ASSERT_TRUE(run("getroottable().id <- \"" + id + "\"\n" + script));
  ASSERT_TRUE(pumpJobs()) << log.all();
  EXPECT_EQ(linesFrom(log, "event "), std::vector<std::string>{"event 0 null"}) << log.all();
  EXPECT_TRUE(log.has("mountcb is string")) << log.all();
  stop();

  putLocal(asText(sign_zip(make_zip(oldFiles))));
  LogCapture again;
  ASSERT_TRUE(run("getroottable().id <- \"" + id + "\"\n" + script));
  ASSERT_TRUE(pumpJobs()) << again.all();
  EXPECT_EQ(linesFrom(again, "event "),
            (std::vector<std::string>{"event 1 plug/a.txt plug/version.txt", "event 2 plug/a.txt plug/version.txt"}))
      << again.all();
}

// Stopping the scripts while the pack downloads: no report, and shutdown ends the job.
TEST_F(Plugins, StopDuringDownload)
{
  const std::string old = asText(sign_zip(make_zip(oldFiles)));
  putLocal(old);
  const std::string pack = asText(sign_zip(make_zip(newFiles)));
  const std::string index = md5(pack) + "\nhttps://127.0.0.2:" + std::to_string(svc.listenPort()) + "/slow.zip";
  svc.setTable(R"({"* /launcher/version.php":{"body":"1.1"},"* /launcher/update.php":{"body":)" +
               ::testing::PrintToString(index) + R"(},"* /slow.zip":{"delay":1,"type":"application/zip","body_b64":)" +
               ::testing::PrintToString(python("import base64, sys\nprint(base64.b64encode(sys.stdin.buffer.read())"
                                               ".decode(), end='')",
                                               pack)) +
               "}}");
  LogCapture log;
  start(false);
  ASSERT_TRUE(pump_until(
      [&]
      {
        for (const std::string &r : svc.requests())
          if (contains(r, "/slow.zip")) return true;
        return false;
      }))
      << log.all();
  shutdown_script();
  EXPECT_TRUE(running_threads.jobs().empty());
  EXPECT_TRUE(linesFrom(log, "mode ").empty()) << log.all();
  EXPECT_EQ(read_file(packPath()), old);
}

// Run by ReadOnlyFolder inside a mount namespace where launcher_plug is a read-only bind mount.
TEST_F(Plugins, ReadOnlyChild)
{
  if (!getenv("PLUGINS_RO")) GTEST_SKIP() << "run by ReadOnlyFolder";
  id = getenv("PLUGINS_RO");
  const std::string old = read_file(packPath());
  answer(text("1.1"), asText(sign_zip(make_zip(newFiles))));
  LogCapture log;
  start();
  ASSERT_TRUE(pumpJobs()) << log.all();
  EXPECT_EQ(linesFrom(log, "mode "), (std::vector<std::string>{"mode 1", "mode 2"})) << log.all();
  EXPECT_TRUE(log.has("Couldn't save plugin " + packPath())) << log.all();
  EXPECT_EQ(read_file(packPath()), old);
  EXPECT_EQ(mounted("plug/a.txt"), std::optional<std::string>("new"));
}

// A pack folder that can't be written (root ignores modes, so a read-only bind mount): the old pack stays and the
// new bytes are mounted from memory.
TEST_F(Plugins, ReadOnlyFolder)
{
  if (getenv("PLUGINS_RO")) GTEST_SKIP();
  const std::string old = asText(sign_zip(make_zip(oldFiles)));
  putLocal(old);
  const std::string folder = exeDir + "/launcher_plug";
  const std::string cmd = "PLUGINS_RO=" + id + " unshare -m sh -c 'mount --bind -o ro " + folder + " " + folder +
                          " && exec /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=Plugins.ReadOnlyChild' 2>&1; echo \"exit=$?\"";
  const std::string out = run_command(cmd);
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  EXPECT_EQ(read_file(packPath()), old);
}

// Folders mount only with "devmount", after the user's Yes.
TEST_F(Plugins, MountDir)
{
  TempDir dir;
  dir.write("f.txt", "folder file");
  ASSERT_TRUE(run("getroottable().mount <- @(p, f) ::debug(\"result \" + ::mountDir(p, f))\n"));
  const Sqrat::Function mount(Sqrat::RootTable(script_vm()), "mount");
  static int answers;
  answers = 0;
  set_confirm_dialog([](ConfirmKind, const char *, bool) -> int { return answers++ == 0 ? CONFIRM_NO : CONFIRM_YES; });
  LogCapture log;
  enable_mount_dir = false;
  mount.Execute("dev/", dir.path().c_str());
  enable_mount_dir = true;
  mount.Execute("dev/", "");
  mount.Execute("", dir.path().c_str());
  EXPECT_FALSE(mounted("dev/f.txt"));
  mount.Execute("dev/", dir.path().c_str());
  EXPECT_FALSE(mounted("dev/f.txt"));
  mount.Execute("dev/", dir.path().c_str());
  enable_mount_dir = false;
  set_confirm_dialog(nullptr);
  EXPECT_EQ(mounted("dev/f.txt"), std::optional<std::string>("folder file"));
  EXPECT_EQ(linesFrom(log, "result "),
            (std::vector<std::string>{"result false", "result false", "result false", "result false", "result true"}));
  EXPECT_TRUE(log.has("Mounting folder " + dir.path() + " prohibited")) << log.all();
  EXPECT_TRUE(log.has("Mounting folder  to dev/")) << log.all();
  EXPECT_TRUE(log.has("mountDir lost")) << log.all();
  EXPECT_EQ(answers, 2);
}

// A manifest's sections go to their handlers: the last registration of a section wins, a function gets the
// mounted flag, an event "mounted" and "files"; an unsigned section mounted without a check can't replace a file
// of the signed pack.
TEST_F(Plugins, ZipSections)
{
  TempDir game;
  const std::string ui = asText(make_zip({{"main.txt", "from section"}, {"extra.txt", "extra"}}));
  const std::string sig = asText(sign_zip(make_zip({{"s.txt", "signed section"}})));
  const std::string desc = R"({"project": "game", "files": [{"path": "a.txt", "content": "alpha"}],)"
                           R"( "sections": {"ui": "hex:)" +
                           hex(ui) + R"(", "signed": "hex:)" + hex(sig) + R"("}})";
  int status = 0;
  run_with_input("/usr/bin/python3 " ZEP_WRITER " " + shell_quote(game / "game.zep") + " --no-model", desc, &status);
  ASSERT_EQ(status, 0);
  // The project the wrapper registers names the manifest; both stay for the process, as the wrappers do.
  static RecordingDownloader *downloader = new RecordingDownloader;
  static RecordingZeProject *project = new RecordingZeProject;
  project->zepPath = game / "game.zep";
  downloader->registered = project;
  IZenmo2Downloader *const previous = std::exchange(zeload, downloader);
  LogCapture log;
  ASSERT_TRUE(run("getroottable().game <- \"" + game.path() + "\"\n" + R"(
    ::eventbus_subscribe("secEvt", @(p) ::debug($"event {p.mounted} {" ".join(p.files)}"))
    ::debug("none " + ::zepHandleZipSection(::game, "game"))
    ::zepSectionZipHandler(::game, "game", "ui", "ui/", @(m) ::debug("old ui " + m), false)
    ::zepSectionZipHandler(::game, "game", "ui", "ui/", @(m) ::debug("ui " + m), false)
    ::zepSectionZipHandler(::game, "game", "signed", "sig/", "secEvt", true)
    ::zepSectionZipHandler(::game, "game", "absent", "abs/", @(m) ::debug("absent " + m), false)
    ::zepSectionZipHandler(::game, "game", "", "x/", @(m) ::debug("empty " + m), false)
    ::debug("other " + ::zepHandleZipSection(::game, "other"))
    ::debug("handled " + ::zepHandleZipSection(::game, "game"))
  )",
                  {{"ui/main.txt", "signed ui"}}));
  zeload = previous;
  pump_until([] { return false; }, 0);
  act_script();
  for (const char *line :
       {"none false", "other false", "handled true", "ui true", "absent false", "event true sig/s.txt"})
    EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
  EXPECT_EQ(log.count("old ui"), 0u);
  EXPECT_EQ(log.count("empty"), 0u);
  EXPECT_EQ(mounted("ui/main.txt"), std::optional<std::string>("signed ui"));
  EXPECT_EQ(mounted("ui/extra.txt"), std::optional<std::string>("extra"));
  EXPECT_EQ(mounted("sig/s.txt"), std::optional<std::string>("signed section"));
}
