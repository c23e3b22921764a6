// The fixture host of the UI engine tests.
#include "uiHost.h"

#include "kor_testSupport.h"

#include <cairo.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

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
    fontDir->write("fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig>\n"
                                 "<dir>/usr/share/fonts/truetype/dejavu</dir>\n"
                                 "<cachedir>" UIENGINE_FONT_CACHE "</cachedir>\n"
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
// Display numbers this process tries, from one its process id picks among DISPLAY_SPAN numbers above
// FIRST_DISPLAY: Xvfb's -displayfd takes the lowest number whose abstract socket is free, and abstract sockets belong
// to a network namespace, so programs in namespaces of their own would all take the same one. A number given
// outright is claimed through the lock file in /tmp, which every namespace shares.
constexpr int FIRST_DISPLAY = 100, DISPLAY_SPAN = 900, DISPLAY_TRIES = 64;
// How long one Xvfb may take to accept connections.
constexpr int START_MS = 20000;

// Whether the X server `server` holds `display` (its lock file names it) and accepts a connection on its socket file.
bool serving(pid_t server, int display)
{
  char lock[64];
  snprintf(lock, sizeof(lock), "/tmp/.X%d-lock", display);
  if (atoi(read_file(lock).c_str()) != int(server)) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "/tmp/.X11-unix/X%d", display);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}
} // namespace

XServer::XServer()
{
  const pid_t parent = getpid();
  for (int attempt = 0; attempt < DISPLAY_TRIES && pid < 0; attempt++)
  {
    const int number = FIRST_DISPLAY + (int(parent) * 7 + attempt) % DISPLAY_SPAN;
    const pid_t child = fork();
    if (child == 0)
    {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      const std::string name = ":" + std::to_string(number);
      execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1024x768x24", "-noreset", "-nolisten", "tcp",
             (char *)nullptr);
      _exit(127);
    }
    if (child < 0) return;
    // Up once its socket accepts; a number another server holds makes Xvfb exit at once.
    bool exited = false;
    for (int waited = 0; waited < START_MS && !(exited = waitpid(child, nullptr, WNOHANG) == child); waited += 10)
    {
      if (serving(child, number))
      {
        pid = child;
        display = number;
        break;
      }
      usleep(10000);
    }
    if (pid > 0) break;
    if (!exited)
    {
      kill(-child, SIGKILL);
      waitpid(child, nullptr, 0);
      return;
    }
  }
  if (pid > 0) setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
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
  RECT frame{0, 0, windowWidth, windowHeight};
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
