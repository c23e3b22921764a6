// "korvo.http" downloads: argument checks, files checked by sha256sum and python3, preallocation, progress and done
// events, and failures that leave an existing target as it was, against nginx and the recording server.
#include "downloadFixture.h"

#include <signal.h>
#include <sys/resource.h>

namespace
{
// The tables grow slot by slot, so each expected message also shows which check comes first. The
// row with a missing directory has no doneEventId either, yet the directory is what gets reported.
TEST_F(HttpDownload, ChecksInOrder)
{
  // The existing file lets the end of the test show that a refused call neither truncates nor
  // replaces its target.
  const std::string target = dir.write("keep.bin", "old");
  // These three slots are valid, so the rows built on them can fail only on the slots that are
  // checked later.
  const std::string ok = "url = U(\"/echo\"), filepath = \"" + target + "\", doneEventId = \"done\"";
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "Url is required and must be a string"},
      {"{url = 5}", "Url is required and must be a string"},
      {"{url = U(\"/echo\")}", "Filepath is required and must be a string"},
      {"{url = U(\"/echo\"), filepath = \"" + dir.path() + "/missing/f.bin\"}",
       "Directory " + dir.path() + "/missing/ does not exist"},
      {"{url = U(\"/echo\"), filepath = \"" + target + "\"}", "doneEventId is required and must be a string"},
      {"{" + ok + ", progressEventId = 5}", "progressEventId must be a string"},
      {"{" + ok + "}", "id is required must be a string"},
      {"{" + ok + ", id = 5}", "id is required must be a string"},
      {"{" + ok + ", id = \"x\", updatePeriodMs = 2.5}", "updatePeriodMs must be an integer"},
      {"{" + ok + ", id = \"x\", updatePeriodMs = null, preallocateFile = 0}", "preallocateFile must be a bool"},
      {"{url = U(\"/echo\"), doneEventId = \"done\", id = \"x\", filepath = \"" + dir.path() + "/\"}",
       "Failed to open file " + dir.path() + "/"},
  };
  for (const auto &[table, expected] : cases) EXPECT_EQ(error("http.httpDownload(" + table + ")"), expected) << table;
  EXPECT_EQ(read_file(target), "old");
  // The last row gets past the directory check and fails on opening, so this also covers a
  // leftover from that stage.
  EXPECT_EQ(others(dir.path(), {"keep.bin"}), std::vector<std::string>());
  EXPECT_EQ(records().size(), 0u);
}

TEST_F(HttpDownload, GzipResponseIsCutToTheDecodedLength)
{
  // Random bytes do not compress: the encoded length announced is above the decoded one.
  ASSERT_TRUE(download(base() + "/gzip/300000", dir / "g.bin")) << err;
  // The reported count is that of the decoded bytes, not of what travelled over the wire.
  EXPECT_EQ(finish(), "done 0 200 d1 300000");
  // The generator is seeded with 300000, the number in the url, so the whole content can be
  // compared without storing a sample.
  const std::string expected =
      run_python("import random, sys\nsys.stdout.buffer.write(random.Random(300000).randbytes(300000))");
  EXPECT_EQ(read_file(dir / "g.bin"), expected);
}

TEST_F(HttpDownload, PreallocatedBeforeHalfTheDataArrived)
{
  // This is 4194304 bytes; the throttled url stretches the transfer so that the pump can look at
  // the folder midway.
  const int64_t total = 4 << 20;
  ASSERT_TRUE(download(base() + "/throttle/" + std::to_string(total), dir / "t.bin",
                       ", progressEventId = \"progress\", updatePeriodMs = 0"))
      << err;
  // With -1 as the start value, the size check fails when the folder does not hold exactly one
  // file.
  int64_t seenSize = -1, seenAt = -1;
  ASSERT_TRUE(pump(
      [&]
      {
        // Zero means that no progress event with data has been delivered yet, so the pump goes on.
        if (lastProgress() == 0) return false;
        // The target does not exist yet, so no name is excluded and the single entry must be the
        // temporary file.
        std::vector<std::string> temps = others(dir.path(), {});
        if (temps.size() == 1) seenSize = size_of(dir / temps[0]);
        seenAt = lastProgress();
        return true;
      }));
  EXPECT_EQ(seenSize, total);
  // The temporary already has its full 4194304 bytes while fewer than 2097152 were reported, so
  // its size cannot come from the data written so far.
  EXPECT_LT(seenAt, total / 2);
  EXPECT_FALSE(file_exists(dir / "t.bin"));
  EXPECT_EQ(finish(), "done 0 200 d1 " + std::to_string(total));
  EXPECT_EQ(size_of(dir / "t.bin"), total);
  // With updatePeriodMs 0 every chunk posted its progress; the last one is the whole file.
  ASSERT_TRUE(pump([&] { return lastProgress() == total; }));
  // 4194304 / 65536 gives at least 64 events, one for each 64 KiB on average.
  EXPECT_GE(progressCount(), int(total / 65536));
}

TEST_F(HttpDownload, NotFoundStillSucceedsAndEmptyBodies)
{
  ASSERT_TRUE(download(base() + "/status/404", dir / "e.html")) << err;
  // An HTTP error code is still a completed transfer: status is 0, http_code is 404, and the 10
  // bytes are the text "status 404".
  EXPECT_EQ(finish(), "done 0 404 d1 10");
  EXPECT_EQ(read_file(dir / "e.html"), "status 404");
  // finish() waits for one log entry, so the line of the first download would satisfy it at once
  // if it stayed.
  ASSERT_TRUE(run("::log.clear()"));
  // The old content shows that an empty body still replaces the target, leaving 0 bytes instead of
  // 3.
  dir.write("empty.bin", "old");
  ASSERT_TRUE(download(base() + "/empty", dir / "empty.bin", ", progressEventId = \"progress\"")) << err;
  EXPECT_EQ(finish(), "done 0 200 d1 0");
  EXPECT_EQ(size_of(dir / "empty.bin"), 0);
  EXPECT_EQ(progressCount(), 0);
}

// The parameter names the kind of failure; each kind runs as its own test with a fresh folder and
// VM.
class FailureKeepsTarget : public HttpDownload, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(FailureKeepsTarget, TargetUntouchedNoTemporaryLeft)
{
  const std::string target = dir.write("keep.bin", "the good copy");
  const std::string kind = GetParam();
  rlimit saved{};
  if (kind == "abort")
  {
    // A period of 0 makes progress arrive early, and waiting for the first event ensures that the
    // abort hits a transfer already under way.
    ASSERT_TRUE(download(base() + "/throttle/4194304", target, ", progressEventId = \"progress\", updatePeriodMs = 0"));
    ASSERT_TRUE(pump([&] { return progressCount() > 0; }));
    ASSERT_TRUE(run("http.httpAbort(::id)"));
    // The 12 characters compared end just before the byte count, which depends on how much had
    // arrived at the abort.
    EXPECT_EQ(finish().substr(0, 12), "done 2 0 d1 ");
  }
  else if (kind == "closed port")
  {
    ASSERT_TRUE(download("http://127.0.0.1:" + std::to_string(free_tcp_port()) + "/x", target));
    EXPECT_EQ(finish(), "done 1 0 d1 0");
  }
  else
  {
    // The file size limit refuses writes past 1 MiB (with SIGXFSZ ignored, the write returns short).
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered. The hard limit stays, because an unprivileged process could
    // not raise it again afterwards.
    rlimit limited = saved;
    limited.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    ASSERT_TRUE(download(base() + "/bytes/4194304", target));
    // The result is kept and examined after the limit and the signal handling are restored, since
    // both apply to the whole process.
    std::string done = finish();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    // A failed write ends with status 2, like an abort; the rest of the line is left out of the
    // comparison.
    EXPECT_EQ(done.substr(0, 7), "done 2 ");
    EXPECT_NE(std::find(sqrat_test::logLines.begin(), sqrat_test::logLines.end(),
                        "Writing to the file failed, aborting download"),
              sqrat_test::logLines.end());
  }
  // These two checks are shared by the three kinds: the old content is intact and no other name is
  // in the folder.
  EXPECT_EQ(read_file(target), "the good copy");
  EXPECT_EQ(others(dir.path(), {"keep.bin"}), std::vector<std::string>());
}
INSTANTIATE_TEST_SUITE_P(Kinds, FailureKeepsTarget, ::testing::Values("abort", "closed port", "refused write"),
                         [](const auto &info) {
                           // GoogleTest names cannot contain spaces, so the first letter picks the
                           // name. A new kind needs its own branch here, or it falls into
                           // RefusedWrite and the names clash.
                           return std::string(info.param[0] == 'a'   ? "Abort"
                                              : info.param[0] == 'c' ? "ClosedPort"
                                                                     : "RefusedWrite");
                         });

TEST_F(HttpTest, VmClosedWithRequestsInFlight)
{
  TempDir dir;
  // The three transfers leave a context, callbacks and a download with events pending when the VM
  // goes away.
  ASSERT_TRUE(run(R"(
    eventbus.subscribe("done", @(r) ::log.append("done"))
    http.httpRequest({url = U("/silent"), context = {big = array(100, "x")}, callback = @(r) ::log.append(r.status)})
    http.httpRequest({url = U("/throttle/1048576"), context = [1], respEventId = "ev", callback = @(r) ::log.append(1)})
    http.httpDownload({url = U("/throttle/1048576"), filepath = ")" +
                  dir.path() + R"(/f.bin", doneEventId = "done",
                       id = "x", progressEventId = "p", updatePeriodMs = 0})
  )")) << err;
  // Polling alone starts the transfers without performing delayed actions or delivering events.
  for (int i = 0; i < 20; i++) httprequests::poll();
  // As a script reload does: unbind, detach, close; then a new VM with the module while the old requests run on.
  sqeventbus::unbind(v);
  bindtarsel::http_client_on_vm_shutdown(v);
  Sqrat::RootTable(v).SetValue("http", Sqrat::Object());
  Sqrat::RootTable(v).SetValue("eventbus", Sqrat::Object());
  Sqrat::RootTable(v).SetValue("iostream", Sqrat::Object());
  // The modules object was built on v, so it has to go before the VM is closed.
  modules.reset();
  sq_close(v);
  // The new VM is stored in the fixture's v, so that run(), pump() and TearDown() work on it.
  v = open();
  modules = std::make_unique<SqModules>(v, &access);
  bindtarsel::bind_http_client(modules.get());
  ASSERT_TRUE(sqeventbus::bind(modules.get(), "ui", sqeventbus::ProcessingMode::MANUAL_PUMP, false, false));
  for (const auto &[name, exports] : modules->nativeModules)
    if (name == "korvo.http") Sqrat::RootTable(v).SetValue("http", exports);
  // The download finishes into its file with nobody listening.
  ASSERT_TRUE(pump([&] { return file_exists(dir / "f.bin"); }));
  EXPECT_EQ(read_file(dir / "f.bin").size(), 1048576u);
  // SetUp() created ::log and ::U in the closed VM, so the new one needs its own.
  ASSERT_TRUE(run("::log <- []; ::U <- @(p) $\"" + base() + "{p}\""));
  ASSERT_TRUE(run("http.httpRequest({url = U(\"/echo\"), callback = @(r) ::log.append(r.status)})"));
  ASSERT_TRUE(pumpLog(1));
  // A callback of the old requests reaching the new VM would add a second entry.
  EXPECT_EQ(log(), "0");
}
} // namespace

namespace
{
// The temporary file beside target, or "" when there is none.
std::string temporary_of(const std::string &folder)
{
  // A folder that cannot be opened gives a null handle, which ends the loop at once and yields "".
  DIR *d = opendir(folder.c_str());
  std::string found;
  while (dirent *e = d ? readdir(d) : nullptr)
    if (strncmp(e->d_name, ".t.bin.", 7) == 0) found = folder + "/" + e->d_name;
  if (d) closedir(d);
  return found;
}

// A host killed with SIGKILL at several points of a download: the target is the old file or the whole new one.
TEST_F(HttpDownload, KilledHostLeavesOldOrNewTarget)
{
  const int64_t total = 2 << 20;
  // The 65536-byte block repeated 32 times is exactly 2097152 bytes. A larger total would need
  // more repeats, as the slice cannot lengthen the data.
  const std::string expected = run_python("import sys\nblock = bytes((i * 7 + 3) % 251 for i in range(65536))\n"
                                          "sys.stdout.buffer.write((block * 32)[:" +
                                          std::to_string(total) + "])");
  for (int64_t killAt : {int64_t(0), int64_t(512) << 10, int64_t(1536) << 10, total})
  {
    // Each round has its own folder, so a temporary left by one killed host is not mistaken for
    // that of the next.
    TempDir folder;
    const std::string target = folder.write("t.bin", "old");
    const int host =
        spawn_group({"/usr/bin/env", "KORVO_HTTP_TEST_URL=" + base() + "/throttle/" + std::to_string(total),
                     "KORVO_HTTP_TEST_TARGET=" + target, KOR_TARSELRUN, KOR_HTTP_TEST_DIR "/scripts/download.nut"});
    ASSERT_GT(host, 0);
    // Kill once the temporary file holds killAt bytes (or, for the whole length, once the target was replaced).
    ASSERT_TRUE(pump(
        [&]
        {
          // At the full length the temporary may be gone before it is seen, so the changed target
          // is the sign to wait for.
          if (killAt == total) return read_file(target) != "old";
          std::string temp = temporary_of(folder.path());
          return !temp.empty() && size_of(temp) >= killAt;
        }))
        << killAt;
    // The negative id sends the signal to the whole process group, so children of the host die
    // with it.
    kill(-host, SIGKILL);
    stop_group(host);
    const std::string now = read_file(target);
    EXPECT_TRUE(now == "old" || now == expected) << "killed at " << killAt << ": " << now.size() << " bytes";
    // This is stricter than the line above: the kills at 0, 524288 and 1572864 bytes must leave
    // the old file, and the last one the new file.
    EXPECT_EQ(now == expected, killAt == total);
  }
}

// A full file system: the write fails, the download ends as aborted, the target stays and no temporary remains.
TEST_F(HttpDownload, DiskFullKeepsTarget)
{
  const std::string mount = dir / "small";
  mkdir(mount.c_str(), 0700);
  int status = -1;
  run_command("mount -t tmpfs -o size=1m tmpfs " + shell_quote(mount) + " 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
  const std::string target = mount + "/t.bin";
  write_file(target, "the good copy");
  // Without preallocation the 4194304 bytes run into the 1 MiB limit during a write, not while
  // space is being reserved.
  ASSERT_TRUE(download(base() + "/bytes/4194304", target, ", preallocateFile = false")) << err;
  // The results are gathered into strings first, because the files vanish with the unmount and the
  // checks come after it.
  const std::string done = finish();
  const std::string left = others(mount, {"t.bin"}).empty() ? "" : "temporary left";
  const std::string kept = read_file(target);
  run_command("umount " + shell_quote(mount));
  EXPECT_EQ(done.substr(0, 7), "done 2 ");
  EXPECT_EQ(kept, "the good copy");
  EXPECT_EQ(left, "");
}
} // namespace
