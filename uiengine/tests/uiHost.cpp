// The fixture host of the UI engine tests.
#include "uiHost.h"

#include "kor_testSupport.h"

#include <cairo.h>
#include <cerrno>
#include <chrono>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Leaks are reported except inside the toolkit and its font stack, which keep caches for the process.
extern "C" const char *__lsan_default_suppressions()
{
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libfontconfig\nleak:libpango\nleak:libpangocairo\nleak:libpangoft2\nleak:libcairo\n"
         "leak:libharfbuzz\nleak:libgdk_pixbuf\nleak:libatk\n";
}

// Pango starts fontconfig on a thread of its own and hands over through GLib's futex locks, which ThreadSanitizer
// cannot see; races reported inside fontconfig are that hand-over.
extern "C" const char *__tsan_default_suppressions()
{
  return "race:libfontconfig.so\n";
}

UiEngineApi *UiHost::api;
UiStandInTest *UiHost::hook;

namespace
{
XServer *xserver;
TempDir *fontDir;

// The test environment: DejaVu only with hinting off, no settings daemon or accessibility bus, an X server.
class UiEnvironment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    fontDir = new TempDir();
    fontDir->write("fonts.conf",
                   "<?xml version=\"1.0\"?>\n<fontconfig>\n"
                   "<dir>/usr/share/fonts/truetype/dejavu</dir>\n"
                   "<cachedir>" +
                       fontDir->path() +
                       "/cache</cachedir>\n"
                       "<match target=\"font\"><edit name=\"hinting\" mode=\"assign\"><bool>false</bool>"
                       "</edit><edit name=\"antialias\" mode=\"assign\"><bool>true</bool></edit></match>\n"
                       "</fontconfig>\n");
    setenv("FONTCONFIG_FILE", fontDir->file("fonts.conf").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("UISTAND_TRACE", fontDir->file("trace.txt").c_str(), 1);
    // Made here, before any thread runs, so that tests later only change the values: adding or removing a
    // variable while pango's font thread reads the environment is a race.
    setenv("UISTAND_MANUAL_CLOCK", "0", 1);
    setenv("UISTAND_CONTROL", "", 1);
    xserver = new XServer();
    ASSERT_TRUE(xserver->ok()) << "Xvfb did not start";
    void *lib = dlopen(UIENGINE_LIBRARY, RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto entry = reinterpret_cast<UiEngineApi *(*)()>(dlsym(lib, "SciterAPI"));
    auto testEntry = reinterpret_cast<UiStandInTest *(*)()>(dlsym(lib, "UiStandInTestApi"));
    ASSERT_TRUE(entry && testEntry);
    // As at start-up: the table first, then the toolkit.
    UiHost::api = entry();
    UiHost::hook = testEntry();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override
  {
    delete xserver;
    delete fontDir;
  }
};

[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new UiEnvironment);

void receiveText(const char16_t *s, uint32_t n, void *param)
{
  *static_cast<std::string *>(param) = utf8(s, n);
}

bool collect(HELEMENT he, void *param)
{
  static_cast<std::vector<HELEMENT> *>(param)->push_back(he);
  return false;
}
} // namespace

namespace
{
// The write end of the pipe a starting X server's SIGUSR1 is noted on.
int ready_note_fd = -1;

void note_ready(int)
{
  const char c = 1;
  [[maybe_unused]] ssize_t n = write(ready_note_fd, &c, 1);
}

// Xvfb on display n, in a process group of its own that dies with this process. An X server started with SIGUSR1
// ignored sends SIGUSR1 to its parent once it accepts clients; it ends at once when another server holds the
// display's lock. Its pid once ready (at most 20 s), else -1.
pid_t start_xvfb(int n)
{
  int ready[2], life[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  if (pipe2(life, O_CLOEXEC) != 0)
  {
    close(ready[0]);
    close(ready[1]);
    return -1;
  }
  ready_note_fd = ready[1];
  struct sigaction noting = {}, previous = {};
  noting.sa_handler = note_ready;
  sigaction(SIGUSR1, &noting, &previous);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0)
  {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    signal(SIGUSR1, SIG_IGN);
    // The end of the lifeline stays open in the server: the parent sees it close when the server ends.
    fcntl(life[1], F_SETFD, 0);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const std::string display = ":" + std::to_string(n);
    execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1024x768x24", "-noreset", "-nolisten", "tcp",
           (char *)nullptr);
    _exit(127);
  }
  close(life[1]);
  bool up = false;
  pollfd p[2] = {{ready[0], POLLIN, 0}, {life[0], POLLIN, 0}};
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); pid > 0 && !up;)
  {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int r = poll(p, 2, int(left.count()));
    if (r < 0 && errno == EINTR) continue; // the note itself interrupts the wait
    if (r <= 0 || !(p[0].revents & POLLIN)) break;
    up = true;
  }
  sigaction(SIGUSR1, &previous, nullptr);
  close(ready[0]);
  close(ready[1]);
  close(life[0]);
  if (up || pid < 0) return up ? pid : -1;
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}
} // namespace

XServer::XServer()
{
  // An explicit display number, so that the server takes the display's lock file. With -displayfd it takes none
  // and picks the first number whose abstract socket is free in its own network namespace, :0 in a namespace of
  // its own, then replaces the socket file /tmp/.X11-unix/X0 through which clients of other namespaces reach the
  // server of that number, the machine's own display among them. The search starts at a number of this process,
  // above the numbers desktops use.
  for (int i = 0; i < 200 && display < 0; i++)
  {
    const int n = 100 + (getpid() + i) % 800;
    const std::string number = std::to_string(n);
    if (file_exists("/tmp/.X" + number + "-lock") || file_exists("/tmp/.X11-unix/X" + number)) continue;
    pid = start_xvfb(n);
    if (pid > 0) display = n;
  }
  if (display >= 0) setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
}

XServer::~XServer()
{
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

void UiHost::SetUp()
{
  ASSERT_NE(api, nullptr);
  RECT frame{0, 0, 400, 300};
  wnd = api->SciterCreateWindow(SW_TITLEBAR | SW_CONTROLS, &frame, nullptr, nullptr, nullptr);
  ASSERT_NE(wnd, nullptr);
  ASSERT_TRUE(GTK_IS_WINDOW(gtk_widget_get_toplevel(wnd)));
  api->SciterSetCallback(wnd, notify, this);
}

void UiHost::TearDown()
{
  if (wnd) gtk_widget_destroy(gtk_widget_get_toplevel(wnd));
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

uint32_t UiHost::notify(SCITER_CALLBACK_NOTIFICATION *pns, void *param)
{
  auto *self = static_cast<UiHost *>(param);
  if (pns->code == SC_ATTACH_BEHAVIOR)
  {
    auto *ab = reinterpret_cast<SCN_ATTACH_BEHAVIOR *>(pns);
    self->behaviorAsks.push_back(self->attr(ab->element, "id") + ":" + ab->behaviorName);
    auto it = self->behaviors.find(ab->behaviorName);
    if (it == self->behaviors.end()) return 0;
    ab->elementProc = sciter::event_handler::element_proc;
    ab->elementTag = it->second;
    return 1;
  }
  if (pns->code != SC_LOAD_DATA) return 0;
  auto *ld = reinterpret_cast<SCN_LOAD_DATA *>(pns);
  const std::string uri = utf8(ld->uri, (uint32_t)std::u16string(ld->uri).size());
  self->requested.push_back(uri);
  if (self->discard.count(uri)) return LOAD_DISCARD;
  auto it = self->files.find(uri);
  if (it != self->files.end())
    api->SciterDataReady(pns->hwnd, ld->uri, reinterpret_cast<const uint8_t *>(it->second.data()),
                         (uint32_t)it->second.size());
  return LOAD_OK;
}

void UiHost::load(const std::string &html)
{
  ASSERT_TRUE(api->SciterLoadHtml(wnd, reinterpret_cast<const uint8_t *>(html.data()), (uint32_t)html.size(), nullptr));
  gtk_window_present(GTK_WINDOW(gtk_widget_get_toplevel(wnd)));
  ASSERT_TRUE(idle());
}

HELEMENT UiHost::root()
{
  HELEMENT r = nullptr;
  api->SciterGetRootElement(wnd, &r);
  return r;
}

HELEMENT UiHost::find(const char *selector, HELEMENT under)
{
  std::vector<HELEMENT> all;
  api->SciterSelectElements(under ? under : root(), selector, collect, &all);
  return all.empty() ? nullptr : all[0];
}

std::vector<std::string> UiHost::ids(const char *selector, HELEMENT under)
{
  std::vector<HELEMENT> all;
  api->SciterSelectElements(under ? under : root(), selector, collect, &all);
  std::vector<std::string> out;
  for (HELEMENT he : all)
  {
    std::string id = attr(he, "id");
    out.push_back(id.empty() ? "-" : id);
  }
  return out;
}

std::string UiHost::attr(HELEMENT he, const char *name)
{
  std::string s;
  api->SciterGetAttributeByNameCB(he, name, receiveText, &s);
  return s;
}

std::string UiHost::style(HELEMENT he, const char *name)
{
  std::string s;
  api->SciterGetStyleAttributeCB(he, name, receiveText, &s);
  return s;
}

RECT UiHost::box(HELEMENT he)
{
  RECT r{-1, -1, -1, -1};
  api->SciterGetElementLocation(he, &r, ROOT_RELATIVE);
  return r;
}

long differingPixels(const std::string &actual, const std::string &expected)
{
  // compare writes the count on standard error and exits 1 when any pixel differs.
  int status = 0;
  std::string out = run_command(
      "compare -metric AE -fuzz 5% " + shell_quote(actual) + " " + shell_quote(expected) + " null: 2>&1", &status);
  if (status != 0 && status != 1) return -1;
  return atol(out.c_str());
}

std::string utf8(const char16_t *s, uint32_t n)
{
  char *t = g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(s), n, nullptr, nullptr, nullptr);
  std::string r = t ? t : "";
  g_free(t);
  return r;
}

std::u16string utf16(const std::string &s)
{
  glong n = 0;
  gunichar2 *t = g_utf8_to_utf16(s.data(), (glong)s.size(), nullptr, &n, nullptr);
  std::u16string r(reinterpret_cast<const char16_t *>(t), (size_t)n);
  g_free(t);
  return r;
}

// A PNG of w x h filled with one colour.
std::string solidPng(int w, int h, double r, double g, double b)
{
  cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t *cr = cairo_create(s);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string out;
  cairo_surface_write_to_png_stream(
      s,
      [](void *closure, const unsigned char *data, unsigned int len)
      {
        static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), len);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}
