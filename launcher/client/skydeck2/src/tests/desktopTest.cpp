// The desktop helpers in the test process, on the UI engine tests' X server, and remote page resources served by
// python3 on loopback.
#include "launcherRun.h"
#include "launcherTestUtil.h"

#include "appWnd/appWindow.h"
#include "appWnd/linuxDesktop.h"
#include "shell.h"
#include "uiHost.h"

#include <fileManager.h>
#include <httpTestUtil.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <osApiWrappers/kor_threadId.h>
#include <util/kor_delayedAction.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeHttp.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();

size_t openDescriptors()
{
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/fd"))
  {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

// Waits for a file to hold a line feed at the end (at most 30 s).
std::string waitFile(const std::string &path)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  while ((text = read_file(path)).empty() || text.back() != '\n')
  {
    if (std::chrono::steady_clock::now() > deadline) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return text;
}

// python3's http.server on 127.0.0.1 with a free port, serving a folder; "/slow/" paths answer after 2 s and
// leave "slow.started" in the folder when asked. With a certificate and its key it speaks TLS.
class HttpServer
{
public:
  explicit HttpServer(const std::string &folder, const std::string &cert = "", const std::string &key = "")
  {
    const std::string script =
        "import http.server, functools, socketserver, sys, time\n"
        "class H(http.server.SimpleHTTPRequestHandler):\n"
        "    def do_GET(self):\n"
        "        if self.path.startswith('/slow/'):\n"
        "            open(sys.argv[1] + '/slow.started', 'w').close()\n"
        "            time.sleep(2)\n"
        "            self.path = self.path[5:]\n"
        "        super().do_GET()\n"
        "    def log_message(self, *a): pass\n"
        // socketserver's server: http.server's HTTPServer looks its address's name up as it binds.
        "s = socketserver.TCPServer(('127.0.0.1', 0), functools.partial(H, directory=sys.argv[1]))\n"
        "if len(sys.argv) > 2:\n"
        "    import ssl\n"
        "    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "    c.load_cert_chain(sys.argv[2], sys.argv[3])\n"
        "    s.socket = c.wrap_socket(s.socket, server_side=True)\n"
        "print(s.server_address[1], flush=True)\n"
        "s.serve_forever()\n";
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0)
    {
      setpgid(0, 0);
      dup2(fds[1], 1);
      close(fds[0]);
      if (cert.empty())
        execl(SYSTEM_PYTHON, SYSTEM_PYTHON, "-c", script.c_str(), folder.c_str(), (char *)nullptr);
      else
        execl(SYSTEM_PYTHON, SYSTEM_PYTHON, "-c", script.c_str(), folder.c_str(), cert.c_str(), key.c_str(),
              (char *)nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string text;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') text += c;
    close(fds[0]);
    port = atoi(text.c_str());
  }
  ~HttpServer()
  {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  int pid = -1;
  int port = 0;
};

// Runs the main thread's delayed actions and GTK until `done` holds (at most 30 s).
template <class F> bool pumpUntil(F done)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done())
  {
    if (std::chrono::steady_clock::now() > deadline) return false;
    perform_delayed_actions();
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The colour of one pixel of the window's picture, as ImageMagick writes it ("srgb(255,0,0)").
std::string pixel(int x, int y)
{
  TempDir dir;
  const std::string png = dir.file("w.png");
  if (!UiHost::hook->png(AppWindow::appWnd, png.c_str())) return "";
  std::string out = run_command("convert " + shell_quote(png) + " -format '%[pixel:p{" + std::to_string(x) + "," +
                                std::to_string(y) + "}]' info:");
  return out;
}
} // namespace

TEST(Desktop, LocationRule)
{
  struct Row
  {
    const char *locale, *code;
  } rows[] = {{"de_AT.UTF-8", "at"}, {"fr", "fr"},    {"C", "en"},     {"POSIX", "po"}, {"", "en"},
              {"1x", "en"},          {nullptr, "en"}, {"EN_gb", "gb"}, {"pt_1B", "pt"}};
  for (const Row &r : rows) EXPECT_EQ(location_from_locale(r.locale), r.code) << (r.locale ? r.locale : "null");
  // The process's message locale is "C" until GTK takes the environment's.
  EXPECT_EQ(linux_get_location(), "en");
}

// A real locale built by localedef into a scratch LOCPATH, read by a child so that the test's locale stays.
TEST(Desktop, LocationFromRealLocale)
{
  TempDir dir;
  int status = 0;
  run_command("localedef -i de_AT -f UTF-8 " + shell_quote(dir.file("de_AT.UTF-8")) + " 2>&1", &status);
  if (status != 0 && status != 1) GTEST_SKIP() << "localedef could not build de_AT.UTF-8";
  pid_t pid = fork();
  if (pid == 0)
  {
    setenv("LOCPATH", dir.path().c_str(), 1);
    const bool set = setlocale(LC_MESSAGES, "de_AT.UTF-8") != nullptr;
    _exit(set && linux_get_location() == "at" ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// Every output's modes, as xrandr lists them, and no X connection left open.
TEST(Desktop, Resolutions)
{
  std::set<std::pair<int, int>> sizes;
  linux_get_resolutions(sizes);
  std::set<std::pair<int, int>> listed;
  const std::string out = run_command("xrandr --query | grep -E '^ +[0-9]+x[0-9]+' | awk '{print $1}'");
  for (size_t pos = 0; pos < out.size();)
  {
    size_t end = out.find('\n', pos);
    const std::string mode = out.substr(pos, end - pos);
    listed.insert({atoi(mode.c_str()), atoi(mode.c_str() + mode.find('x') + 1)});
    pos = end == std::string::npos ? out.size() : end + 1;
  }
  EXPECT_FALSE(sizes.empty());
  EXPECT_EQ(sizes, listed);
  const size_t before = openDescriptors();
  for (int i = 0; i < 100; i++) linux_get_resolutions(sizes);
  EXPECT_EQ(openDescriptors(), before);
  int w = -1, h = -1;
  linux_get_def_resolution(w, h);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 768);
}

// linux_shell_execute: one argument for a text of two words, none for an empty one, the program's folder as
// working folder, and the failure's line.
TEST(Desktop, ShellExecute)
{
  TempDir dir;
  const std::string prog =
      dir.write("bin/record", "#!/bin/sh\n{ pwd; echo \"$#\"; for a; do echo \"[$a]\"; done; } > \"$0.out.tmp\"\n"
                              "mv \"$0.out.tmp\" \"$0.out\"\n");
  chmod(prog.c_str(), 0755);
  LogCapture log;
  ASSERT_TRUE(linux_shell_execute(prog.c_str(), "two words"));
  EXPECT_EQ(waitFile(prog + ".out"), dir.file("bin") + "\n1\n[two words]\n");
  unlink((prog + ".out").c_str());
  ASSERT_TRUE(linux_shell_execute(prog.c_str(), ""));
  EXPECT_EQ(waitFile(prog + ".out"), dir.file("bin") + "\n0\n");
  EXPECT_TRUE(log.has("Running " + prog + " two words"));
  EXPECT_FALSE(linux_shell_execute(dir.file("missing").c_str(), "x"));
  EXPECT_EQ(log.count("Couldn't run " + dir.file("missing") + " x, error "), 1u) << log.all();
}

// linux_open_url reaches the default https handler named in a mimeapps.list, with no session bus.
TEST(Desktop, OpenUrlReachesTheDefaultHandler)
{
  TempDir dir;
  const std::string record =
      dir.write("bin/record", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n");
  chmod(record.c_str(), 0755);
  dir.write("data/applications/recorder.desktop", "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + record +
                                                      " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
  dir.write("config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n");
  setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
  setenv("XDG_DATA_DIRS", dir.file("none").c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", dir.file("none").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  linux_open_url("https://example.invalid/news?a=1&b=2");
  std::string text;
  EXPECT_TRUE(pumpUntil([&] { return !(text = read_file(record + ".out")).empty(); }));
  EXPECT_EQ(text, "https://example.invalid/news?a=1&b=2\n");
}

// A remote image reaches the page through the main thread; a reload while a body is in flight drops it.
TEST(Desktop, RemoteResources)
{
  TempDir site;
  site.write("logo.png", solidPng(40, 40, 1, 0, 0));
  HttpServer server(site.path());
  ASSERT_GT(server.port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  file_manager = &fileMgr;
  fileMgr.clear();
  const std::string page = "<html><body style=\"margin:0\"><img src=\"" + base + "/logo.png\"></body></html>";
  const std::string slow = "<html><body style=\"margin:0\"><img src=\"" + base + "/slow/logo.png\"></body></html>";
  ASSERT_TRUE(fileMgr.addZipBuf("", sign_zip(make_zip({{"page.html", page}, {"slow.html", slow}})), true));
  if (!AppWindow::appWnd) app_window.create(200, 100, "page.html");
  ASSERT_NE(AppWindow::appWnd, nullptr);
  ASSERT_TRUE(app_window.loadSkin("page.html"));
  EXPECT_TRUE(pumpUntil([] { return pixel(5, 5) == "srgb(255,0,0)"; })) << pixel(5, 5);

  LogCapture log;
  ASSERT_TRUE(app_window.loadSkin("slow.html"));
  ASSERT_TRUE(pumpUntil([&] { return file_exists(site.file("slow.started")); }));
  ASSERT_TRUE(app_window.loadSkin("page.html"));
  EXPECT_TRUE(pumpUntil([&] { return log.count("Dropped " + base + "/slow/logo.png: its page is gone") == 1; }))
      << log.all();
}

// A remote image over https from a server only the test CA vouches for: the CA in the executable's
// "ca-bundle.crt" is registered for the host by the first request, and only by the first.
TEST(Desktop, RemoteResourcesOverHttps)
{
  TempDir certs;
  ASSERT_FALSE(makeTestCertificates(certs.path()).empty());
  const std::string bundle = ZeFs::getCurrentExePath().base().str() + "/ca-bundle.crt";
  // The test's own file; one left by a killed run is overwritten.
  write_file(bundle, read_file(certs.file("caA.crt")));
  struct Remove
  {
    std::string path;
    ~Remove() { unlink(path.c_str()); }
  } removeBundle{bundle};

  TempDir site;
  site.write("red.png", solidPng(40, 40, 1, 0, 0));
  site.write("blue.png", solidPng(40, 40, 0, 0, 1));
  HttpServer server(site.path(), certs.file("srv.crt"), certs.file("srv.key"));
  ASSERT_GT(server.port, 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port);
  file_manager = &fileMgr;
  fileMgr.clear();
  auto page = [&](const char *image)
  { return "<html><body style=\"margin:0\"><img src=\"" + base + "/" + image + "\"></body></html>"; };
  ASSERT_TRUE(fileMgr.addZipBuf(
      "", sign_zip(make_zip({{"red.html", page("red.png")}, {"blue.html", page("blue.png")}})), true));
  if (!AppWindow::appWnd) app_window.create(200, 100, "red.html");
  ASSERT_NE(AppWindow::appWnd, nullptr);
  ASSERT_TRUE(app_window.loadSkin("red.html"));
  EXPECT_TRUE(pumpUntil([] { return pixel(5, 5) == "srgb(255,0,0)"; })) << pixel(5, 5);
  EXPECT_EQ(ZeHttp::self()->caBundleFor("127.0.0.1").str(), bundle);

  // A registration made since then stays: the host's next request registers nothing.
  ZeHttp::self()->setCaBundle("127.0.0.1", ZePath(certs.file("caA.crt")));
  ASSERT_TRUE(app_window.loadSkin("blue.html"));
  EXPECT_TRUE(pumpUntil([] { return pixel(5, 5) == "srgb(0,0,255)"; })) << pixel(5, 5);
  EXPECT_EQ(ZeHttp::self()->caBundleFor("127.0.0.1").str(), certs.file("caA.crt"));
}
