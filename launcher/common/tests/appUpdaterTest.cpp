// The updater's install of zip packages: signatures, zip-slip fixtures, rollback and kills, against trees compared
// by find and sha256sum.
#include "launcherTestUtil.h"

#include "appUpdater.h"

#include <zenmo2/zeFs.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Runs the updater's install and its version queries for real and judges them by what is left on
// disk or printed. TestUpdater answers AppUpdater's callbacks with fixed values and optional
// hooks. The Install fixture signs small packages, passes them to applyZipUpdate and compares text
// snapshots of the folders before and after. The query tests start a probe program and a services
// script in a private network namespace instead, and read their joined output.
class TestUpdater : public AppUpdater
{
public:
  TestUpdater() : AppUpdater("https://update.invalid", 3) {}
  std::string getAppId() const override { return "plugin"; }
  std::string getAppVersion() const override { return "1.0"; }
  // A negative stopAfter never stops and, by the short circuit, leaves the counter alone. With 4,
  // the first four checks return false and the fifth returns true.
  bool appUpdateStopped() const override { return stopAfter >= 0 && ++stopChecks > stopAfter; }
  void onAppVersion(bool) override {}
  void onAppVersionError(int) override {}
  void onAppUpdate(const std::vector<char> &, const std::string &) override {}
  void onAppUpdateError(int) override {}
  bool canUpdateFile(ZePath &target) const override { return updateHook ? updateHook(target) : true; }
  bool canWriteFile(const ZePath &target, std::vector<char> &data) const override
  {
    return writeHook ? writeHook(target, data) : true;
  }

  int stopAfter = -1;
  mutable int stopChecks = 0;
  std::function<bool(ZePath &)> updateHook;
  std::function<bool(const ZePath &, std::vector<char> &)> writeHook;
};

// Every entry under `dir`: kind, path and link target, and the SHA-256 of every file.
std::string snapshot(const std::string &dir)
{
  // find doesn't follow links, so a link is recorded by its target and the file behind it isn't
  // hashed. Both lists are sorted because find promises no order, and -r keeps sha256sum from
  // running without a file name.
  return run_command("cd " + shell_quote(dir) +
                     " && find . -printf '%y %p %l\\n' | sort && "
                     "find . -type f -print0 | sort -z | xargs -0 -r sha256sum");
}

// A package built by python3 zipfile: (name, content) pairs; a content starting with "->" makes a symbolic link.
std::vector<char> package(const std::vector<std::pair<std::string, std::string>> &files)
{
  // Names and contents arrive as alternating arguments. create_system 3 means Unix, where the
  // upper 16 bits of external_attr hold the file mode; 0o120777 is a symbolic link, and the
  // entry's data is then the link's target.
  std::string script = "import sys, zipfile, io\n"
                       "out = io.BytesIO(); z = zipfile.ZipFile(out, 'w')\n"
                       "args = sys.argv[1:]\n"
                       "for name, data in zip(args[0::2], args[1::2]):\n"
                       "    info = zipfile.ZipInfo(name)\n"
                       "    if data.startswith('->'):\n"
                       "        info.create_system = 3; info.external_attr = 0o120777 << 16; data = data[2:]\n"
                       "    z.writestr(info, data)\n"
                       "z.close(); sys.stdout.buffer.write(out.getvalue())\n";
  TempDir dir;
  std::string py = dir.write("p.py", script), args;
  for (const auto &f : files) args += " " + shell_quote(f.first) + " " + shell_quote(f.second);
  std::string out = run_command(std::string(SYSTEM_PYTHON) + " " + py + args);
  return std::vector<char>(out.begin(), out.end());
}

// The members are built anew for each test, so hooks set on `up` don't reach the next one. temp is
// left out of tree() because an install saves the package there.
class Install : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (test_private_key().empty()) GTEST_SKIP() << "the build was given its own key";
    dir.write("game/a.txt", "old a");
    dir.write("game/b/c.txt", "old c");
    dir.write("outside/secret.txt", "outside");
    ZeFs::createTree(ZePath(dir / "temp"));
    before = tree();
  }

  bool install(const std::vector<char> &zip)
  {
    return up.applyZipUpdate(zip, ZePath(dir / "game"), ZePath(dir / "temp"));
  }
  // The outside folder is included so that a write escaping the game folder shows too. .obsolete
  // is listed as well, so a test that expects `before` also demands that no backup is left.
  std::string tree() { return snapshot(dir / "game") + snapshot(dir / "outside"); }

  TempDir dir;
  std::string before;
  TestUpdater up;
};

TEST_F(Install, SignedPackageReplacesFilesAndKeepsBackups)
{
  std::vector<char> zip =
      sign_zip(package({{"a.txt", "new a"}, {"b/c.txt", "new c"}, {"d/e.txt", "new e"}, {"f/", ""}}));
  LogCapture log;
  ASSERT_TRUE(install(zip)) << log.all();
  EXPECT_EQ(read_file(dir / "game/a.txt"), "new a");
  EXPECT_EQ(read_file(dir / "game/b/c.txt"), "new c");
  EXPECT_EQ(read_file(dir / "game/d/e.txt"), "new e");
  EXPECT_TRUE(ZeFs::dirExists(ZePath(dir / "game/f")));
  // Backups lie flat in .obsolete under the file's own name plus a suffix: c.txt came from b/ but
  // is found without it. Neither content ends in a line end, so cat runs them together.
  std::string backups = run_command("cd " + shell_quote(dir / "game/.obsolete") + " && cat a.txt.* c.txt.*");
  EXPECT_EQ(backups, "old aold c");
  std::string saved = run_command("ls " + shell_quote(dir / "temp"));
  EXPECT_EQ(saved.rfind("plugin.zip.", 0), 0u) << saved;
  std::string mode = run_command("stat -c %a " + shell_quote(dir / "temp") + "/plugin.zip.*");
  // A single line of output also shows that the pattern matched just one saved package.
  EXPECT_EQ(mode, "600\n");
  EXPECT_EQ(log.count("Updated "), 3u);
}

TEST_F(Install, UnsignedOrWronglySignedPackagesAreNeverInstalled)
{
  std::vector<char> plain = package({{"a.txt", "evil"}});
  std::vector<char> tampered = sign_zip(plain);
  // The bit is flipped after signing, so a signature is there but no longer fits. In the package
  // as built, byte 30 is the first letter of the name a.txt, right after the 30 fixed bytes of the
  // local header.
  tampered[30] ^= 1;
  for (const std::vector<char> *zip : {&plain, &tampered})
  {
    EXPECT_FALSE(install(*zip));
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(run_command("ls " + shell_quote(dir / "temp")), ""); // nothing written at all
  }
}

TEST_F(Install, ZipSlipPackagesLeaveTheTreeUnchanged)
{
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "game/lnk").c_str()), 0);
  // The link is now part of the tree to keep, so the snapshot from SetUp no longer fits.
  before = tree();
  // Each package begins with a harmless a.txt, so an install that wrote entries before it met the
  // bad one would have to undo them to pass.
  struct Case
  {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;
  } cases[] = {
      {"../x", {{"a.txt", "new"}, {"../x", "x"}}},
      {"/etc/x", {{"a.txt", "new"}, {"/etc/x", "x"}}},
      {"a/../../x", {{"a.txt", "new"}, {"a/../../x", "x"}}},
      {"a backslash", {{"a.txt", "new"}, {"..\\x", "x"}}},
      {"a symbolic link entry", {{"a.txt", "new"}, {"l", "->/etc/passwd"}}},
      {"through a link already under the target", {{"a.txt", "new"}, {"lnk/secret.txt", "x"}}},
      {"the link itself", {{"a.txt", "new"}, {"lnk", "x"}}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(install(sign_zip(package(c.files))));
    EXPECT_EQ(tree(), before);
  }
  // canUpdateFile may change a target, but not to a place outside.
  up.updateHook = [&](ZePath &t)
  {
    t = ZePath(dir / "outside/moved.txt");
    return true;
  };
  EXPECT_FALSE(install(sign_zip(package({{"a.txt", "new"}}))));
  EXPECT_EQ(tree(), before);
}

// Equality with `before` demands that replaced files come back and that new files, the new folder
// n and the backups are gone.
TEST_F(Install, FailuresRollBackToTheTreeBefore)
{
  struct Case
  {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;
    std::function<void(TestUpdater &)> setup;
  } cases[] = {
      // The third entry's target is a folder, so it can't be written.
      {"third entry fails", {{"a.txt", "new a"}, {"n/new.txt", "new"}, {"b", "not a folder"}}, nullptr},
      {"stopped between entries",
       {{"a.txt", "new a"}, {"n/new.txt", "new"}, {"b/c.txt", "new c"}},
       [](TestUpdater &u) { u.stopAfter = 4; }},
      {"two entries name one target",
       {{"a.txt", "new a"}, {"A.TXT", "other"}},
       [](TestUpdater &u)
       {
         u.updateHook = [](ZePath &t)
         {
           if (t.file().str() == "A.TXT") t = ZePath(t.base().str() + "/a.txt");
           return true;
         };
       }},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // A new updater for each case, since stopChecks and the hooks would carry over.
    TestUpdater u;
    if (c.setup) c.setup(u);
    LogCapture log;
    EXPECT_FALSE(u.applyZipUpdate(sign_zip(package(c.files)), ZePath(dir / "game"), ZePath(dir / "temp")));
    EXPECT_EQ(tree(), before) << log.all();
  }
  // A refused write keeps the old file in place.
  TestUpdater u;
  u.writeHook = [](const ZePath &t, std::vector<char> &) { return t.file().str() != "a.txt"; };
  // A refusal by canWriteFile isn't a failure: the install returns true and leaves that entry out,
  // without a backup.
  EXPECT_TRUE(u.applyZipUpdate(sign_zip(package({{"a.txt", "new a"}})), ZePath(dir / "game"), ZePath(dir / "temp")));
  EXPECT_EQ(tree(), before);
}

TEST_F(Install, KilledAtAnyPointLeavesEachFileOldOrNew)
{
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 40; i++)
  {
    std::string name = "f" + std::to_string(i) + ".bin";
    dir.write("game/" + name, std::string(20000, 'o'));
    files.push_back({name, std::string(20000, 'n')});
  }
  std::vector<char> zip = sign_zip(package(files));
  std::mt19937 rnd(5);
  for (int round = 0; round < 6; round++)
  {
    // The tree isn't reset between rounds, so a later round may begin with files that are already
    // new; either content is accepted if it is whole.
    pid_t pid = fork();
    if (pid == 0)
    {
      TestUpdater u;
      u.applyZipUpdate(zip, ZePath(dir / "game"), ZePath(dir / "temp"));
      // _exit skips destructors and exit handlers, so the child can't remove the temporary folder
      // that the parent still uses.
      _exit(0);
    }
    usleep(useconds_t(rnd() % 60000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    for (const auto &f : files)
    {
      std::string now = read_file(dir / ("game/" + f.first));
      EXPECT_TRUE(now == std::string(20000, 'o') || now == f.second) << f.first << " has " << now.size() << " bytes";
    }
  }
}

TEST(Updater, MimeTypes)
{
  if (test_private_key().empty()) GTEST_SKIP() << "the build was given its own key";
  TempDir dir;
  ZeFs::createTree(ZePath(dir / "game"));
  TestUpdater up;
  LogCapture log;
  // With an empty MIME the type is found from the content: these bytes come out as
  // application/octet-stream, and the signed zip below is recognised. A given MIME is taken as it
  // stands, so the same bytes are then refused as text/plain.
  std::vector<char> exe = {'M', 'Z', 0, 0, 0, 0};
  EXPECT_FALSE(up.applyUpdate(exe, "", ZePath(dir / "game"), ZePath(dir.path())));
  EXPECT_TRUE(log.has("Unknown update MIME application/octet-stream"));
  EXPECT_FALSE(up.applyUpdate(exe, "text/plain", ZePath(dir / "game"), ZePath(dir.path())));
  EXPECT_TRUE(log.has("Unknown update MIME text/plain"));
  EXPECT_TRUE(up.applyUpdate(sign_zip(package({{"x.txt", "x"}})), "", ZePath(dir / "game"), ZePath(dir.path())));
  EXPECT_EQ(read_file(dir / "game/x.txt"), "x");
}
} // namespace

namespace
{
// Inside `unshare -rmn` (own network with loopback up, a bind-mounted hosts file): the version service on one
// address, the others down, and the probe's two checks.
std::string fallbackRun(const TempDir &dir, const std::string &serviceIp, const std::string &fallbackAddress,
                        const std::string &answer, const std::string &download = "")
{
  // Opening a FIFO blocks until its other end is opened. The services process opens `in` before
  // `up`, so the script must open `in` for writing first and only then read `up`; the other way
  // round both would wait forever. The read holds the probe back until the services have written a
  // line. Closing descriptor 4 ends their input before the wait. The echo after || keeps set -e
  // from ending the script when the probe fails.
  std::string script =
      "set -e\n"
      "ip link set lo up\n"
      "printf '127.0.0.1 update.test\\n127.0.0.2 fb1.test\\n127.0.0.3 fb2.test\\n' > hosts\n"
      "mount --bind hosts /etc/hosts\n"
      "rm -f in up && mkfifo in up\n"
      "\"$PY\" \"$SERVICES\" " +
      serviceIp + " 8443 srv.crt srv.key " + shell_quote(answer) + " pkg.zip " +
      (download.empty() ? "good" : download) +
      " < in > up &\n"
      "srv=$!\n"
      "exec 4>in\n"
      "read line < up\n"
      // An occasional leak of OpenSSL's state inside the SDK client at process exit is not the updater's.
      "ASAN_OPTIONS=detect_leaks=0 \"$PROBE\" \"$PWD/ca.crt\" 8443 " +
      shell_quote(fallbackAddress) + " 1.0" + (download.empty() ? "" : " \"$PWD/game\"") +
      " || echo probe failed $?\n"
      "exec 4>&-\n"
      "wait $srv\n";
  dir.write("run.sh", script);
  // The new user namespace allows the mount and the link change without real root, and the mount
  // and network namespaces keep both away from the host. Standard error joins the output, so a
  // comparison of the whole text also fails on an unexpected message.
  return run_command("cd " + shell_quote(dir.path()) + " && PY=" + SYSTEM_PYTHON +
                     " SERVICES=" UPDATER_SERVICES " PROBE=" UPDATER_PROBE " unshare -rmn sh run.sh 2>&1");
}

// The CA and a certificate for every name and address of the services.
void makeServiceCertificates(const TempDir &dir)
{
  int status = 0;
  // $key stays unquoted so that the shell splits it into separate options. The certificate lists
  // IP addresses too, because the fallback address is asked by number.
  run_command("cd " + shell_quote(dir.path()) +
                  "\nkey='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
                  "openssl req -x509 $key -keyout ca.key -out ca.crt -subj /CN=testCA -days 3 2>/dev/null\n"
                  "printf 'subjectAltName=DNS:update.test,DNS:fb1.test,DNS:fb2.test,IP:127.0.0.1,IP:127.0.0.2,"
                  "IP:127.0.0.3,IP:127.0.0.4\\n' > srv.ext\n"
                  "openssl req $key -keyout srv.key -out srv.csr -subj /CN=update.test 2>/dev/null\n"
                  "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 3 "
                  "-extfile srv.ext 2>/dev/null",
              &status);
  // The last openssl call reads files made by the earlier ones, so their failure shows here too.
  // ASSERT_EQ needs a function that returns void.
  ASSERT_EQ(status, 0);
}

TEST(UpdaterQueries, FallbackChainAgainstServicesOnFourAddresses)
{
  if (!have_program("unshare") || !have_program("ip")) GTEST_SKIP() << "unshare and ip are needed";
  TempDir dir;
  makeServiceCertificates(dir);
  write_file(dir / "pkg.zip", "");
  auto asked = [](const std::string &host) { return "ask https://" + host + ":8443/launcher/version.php\n"; };
  std::string failback = "log Couldn't work with ";

  // The service at the base address: same version, and with a trailing line end a new one.
  std::string out = fallbackRun(dir, "127.0.0.1", "https://127.0.0.4", "1.0");
  EXPECT_EQ(out, asked("update.test") + "version same\nround 0 done\n" + asked("update.test") +
                     "version same\nround 1 done\n");
  out = fallbackRun(dir, "127.0.0.1", "https://127.0.0.4", "1.0\\n");
  EXPECT_NE(out.find("version new\nround 0 done"), std::string::npos) << out;

  // Only the fallback address answers: base, host 1, host 2, that address; each check starts from the base.
  out = fallbackRun(dir, "127.0.0.4", "https://127.0.0.4", "1.0");
  // Each address except the last logs a failback line, which makes four requests and three such
  // lines. Comparing the whole output of both rounds would show a second check that stayed on the
  // address found by the first.
  std::string chain = asked("update.test") + failback +
                      "https://update.test:8443/launcher/version.php, doing failback call\n" + asked("fb1.test") +
                      failback + "https://fb1.test:8443/launcher/version.php, doing failback call\n" +
                      asked("fb2.test") + failback +
                      "https://fb2.test:8443/launcher/version.php, doing failback call\n" + asked("127.0.0.4");
  EXPECT_EQ(out, chain + "version same\nround 0 done\n" + chain + "version same\nround 1 done\n");

  // Nobody answers: the last code after the fallback address; with the setting empty the chain ends at host 2.
  out = fallbackRun(dir, "127.0.0.5", "https://127.0.0.4", "1.0");
  EXPECT_NE(out.find(chain + "error 7\nround 0 done\n"), std::string::npos) << out;
  out = fallbackRun(dir, "127.0.0.5", "", "1.0");
  std::string shortChain = asked("update.test") + failback +
                           "https://update.test:8443/launcher/version.php, doing failback call\n" + asked("fb1.test") +
                           failback + "https://fb1.test:8443/launcher/version.php, doing failback call\n" +
                           asked("fb2.test") + "error 7\nround 0 done\n";
  EXPECT_NE(out.find(shortChain), std::string::npos) << out;
}
} // namespace

namespace
{
TEST(UpdaterQueries, OnlySignedPackagesWithTheirMd5AreHandedOn)
{
  if (!have_program("unshare") || !have_program("ip")) GTEST_SKIP() << "unshare and ip are needed";
  if (test_private_key().empty()) GTEST_SKIP() << "the build was given its own key";
  TempDir dir;
  makeServiceCertificates(dir);
  std::vector<char> plain = package({{"new.txt", "fresh"}});
  std::vector<char> good = sign_zip(plain), wrong = good;
  // In the package as built, the name new.txt takes bytes 30 to 36 and the stored data starts at
  // 37, so byte 40 is the "s" of "fresh".
  wrong[40] ^= 1;
  struct Case
  {
    const char *what;
    const std::vector<char> &zip;
    // Keeps the two checks apart: the packages refused with 1000 are sent with "good", and the
    // properly signed one sent with "wrong" gives 102.
    const char *md5;
    std::string outcome;
  } cases[] = {
      {"signed", good, "good", "update " + std::to_string(good.size()) + " installed"},
      {"unsigned", plain, "good", "update error 1000"},
      {"wrong signature", wrong, "good", "update error 1000"},
      {"wrong MD5", good, "wrong", "update error 102"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // The first case installs new.txt; left in place, it would make the later cases look
    // installed.
    ZeFs::removeTree(ZePath(dir / "game"), false);
    ZeFs::createTree(ZePath(dir / "game"));
    write_file(dir / "pkg.zip", std::string(c.zip.begin(), c.zip.end()));
    std::string out = fallbackRun(dir, "127.0.0.1", "", "1.0", c.md5);
    EXPECT_NE(out.find(c.outcome + "\n"), std::string::npos) << out;
    EXPECT_EQ(file_exists(dir / "game/new.txt"), c.outcome.find("installed") != std::string::npos);
  }
}
} // namespace
