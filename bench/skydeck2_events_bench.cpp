// Window events and page behaviours of the launcher, in one run on one Xvfb. Click to script: press and release
// through XTest, timed from the release to the root function's first line on the process's standard output, for
// the launcher on its demo pack against a bare GTK 3 GtkButton whose "clicked" handler calls the same function in a
// script VM (median of 50 clicks each). Slides::act with 50 slide shows and nothing due, in this process, against a
// plain loop over a std::map of 50 records doing the same elapsed-time test. Runs itself under xvfb-run when there
// is no display; with --bare it is the GTK side.
#include "skydeck2_bench_child.h"

#include "appWnd/appWindow.h"
#include "appWnd/behaviours.h"
#include "appWnd/slides.h"
#include "shell.h"

#include <kor_netns.h>

#include <fileManager.h>
#include <sqstdaux.h>
#include <squirrel.h>
#include <zenmo2/zePath.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
const int CLICKS = 50;
const int SHOWS = 50;
const int PASSES = 200000;
const char *const CLICKED = "demo: play clicked";
// The demo script's root function, as the bare side's VM runs it.
const char *const FUNCTION = "getroottable().onPlayClick <- function() {\n  print(\"demo: play clicked\\n\")\n}\n";

HSQUIRRELVM vm;

void vmPrint(HSQUIRRELVM, const SQChar *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  fflush(stdout);
}

void callRootFunction(GtkButton *, gpointer)
{
  sq_pushroottable(vm);
  sq_pushstring(vm, "onPlayClick", -1);
  if (SQ_SUCCEEDED(sq_get(vm, -2)))
  {
    sq_pushroottable(vm);
    sq_call(vm, 1, SQFalse, SQTrue);
    sq_pop(vm, 1);
  }
  sq_pop(vm, 1);
}

// The bare side: a GtkButton whose "clicked" calls the root function in a VM; prints "ready X Y" with the button's
// centre in root coordinates once the window is mapped and idle.
int bare()
{
  vm = sq_open(1024);
  sq_setprintfunc(vm, vmPrint, vmPrint);
  sqstd_seterrorhandlers(vm);
  // The root table's names (the base library among them) are the script's bindings.
  HSQOBJECT root;
  sq_pushroottable(vm);
  sq_getstackobj(vm, -1, &root);
  if (SQ_FAILED(sq_compile(vm, FUNCTION, SQInteger(strlen(FUNCTION)), "bare", SQTrue, &root))) return 1;
  sq_pushroottable(vm);
  if (SQ_FAILED(sq_call(vm, 1, SQFalse, SQTrue))) return 1;
  sq_pop(vm, 2);

  gtk_init(nullptr, nullptr);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget *button = gtk_button_new_with_label("Install");
  gtk_container_add(GTK_CONTAINER(win), button);
  gtk_window_set_default_size(GTK_WINDOW(win), 528, 318);
  g_signal_connect(button, "clicked", G_CALLBACK(callRootFunction), nullptr);
  gtk_widget_show_all(win);
  const int64_t end = g_get_monotonic_time() + 5000000;
  while ((!gtk_widget_get_mapped(button) || g_main_context_pending(nullptr)) && g_get_monotonic_time() < end)
    g_main_context_iteration(nullptr, FALSE);
  GtkAllocation a;
  gtk_widget_get_allocation(button, &a);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(button), &x, &y);
  printf("ready %d %d\n", x + a.x + a.width / 2, y + a.y + a.height / 2);
  fflush(stdout);
  gtk_main();
  return 0;
}

// Reads the child's output until a line holds `text` (at most `timeoutUs`); whether one did.
bool waitLine(BenchChild &c, std::string &pending, const char *text, int64_t timeoutUs, std::string *line = nullptr)
{
  const int64_t end = g_get_monotonic_time() + timeoutUs;
  for (;;)
  {
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;)
    {
      const std::string l = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (l.find(text) == std::string::npos) continue;
      if (line) *line = l;
      return true;
    }
    const int64_t left = end - g_get_monotonic_time();
    if (left <= 0) return false;
    pollfd p{c.out, POLLIN, 0};
    if (poll(&p, 1, int(left / 1000) + 1) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(c.out, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, size_t(n));
  }
}

// Drops what the child has written so far.
void drain(BenchChild &c, std::string &pending)
{
  pending.clear();
  char buf[4096];
  for (pollfd p{c.out, POLLIN, 0}; poll(&p, 1, 0) == 1 && read(c.out, buf, sizeof buf) > 0;)
    ;
}

struct Clicks
{
  double medianUs = -1; // -1 when no click reached the script
  int reached = 0;
};

// CLICKS press-and-release pairs at root point (x, y), each timed from the release to the child's line. An untimed
// pause of 0 to 49 ms (each once) before each press spreads the clicks over the phases of the launcher's 50 ms
// loop, as a person's clicks fall; clicks sent straight after the line would all land just as its sleep begins.
Clicks clickToLine(Display *dpy, BenchChild &c, std::string &pending, int x, int y)
{
  XTestFakeMotionEvent(dpy, -1, x, y, 0);
  XFlush(dpy);
  std::vector<int64_t> times;
  for (int i = 0; i < CLICKS; ++i)
  {
    g_usleep(gulong((i * 31) % 50) * 1000);
    drain(c, pending);
    XTestFakeButtonEvent(dpy, 1, True, 0);
    XFlush(dpy);
    XTestFakeButtonEvent(dpy, 1, False, 0);
    XFlush(dpy);
    const int64_t t0 = g_get_monotonic_time();
    if (waitLine(c, pending, CLICKED, 5000000)) times.push_back(g_get_monotonic_time() - t0);
  }
  Clicks r;
  r.reached = int(times.size());
  if (times.empty()) return r;
  std::sort(times.begin(), times.end());
  r.medianUs = double(times[times.size() / 2]);
  return r;
}

// The mapped top-level window of process `pid`, 0 when there is none.
Window windowOf(Display *dpy, pid_t pid)
{
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(dpy), parent, *children = nullptr, found = 0;
  unsigned count = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; i++)
  {
    XWindowAttributes wa;
    if (!XGetWindowAttributes(dpy, children[i], &wa) || wa.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(dpy, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success)
      continue;
    if (data && items == 1 && pid_t(*reinterpret_cast<unsigned long *>(data)) == pid) found = children[i];
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

// The root point of window point (x, y) once the window has stayed put for a quarter of a second (the launcher
// centres its window after showing it); false when it did not settle within 10 s.
bool settledRootPoint(Display *dpy, Window win, int x, int y, int &rx, int &ry)
{
  const int64_t end = g_get_monotonic_time() + 10000000;
  for (int still = 0, lastX = -1, lastY = -1; g_get_monotonic_time() < end; g_usleep(50000))
  {
    Window child;
    if (!XTranslateCoordinates(dpy, win, DefaultRootWindow(dpy), x, y, &rx, &ry, &child)) return false;
    still = rx == lastX && ry == lastY ? still + 1 : 0;
    if (still == 5) return true;
    lastX = rx;
    lastY = ry;
  }
  return false;
}

// Click to script in the launcher: its demo button's centre from the control socket's dump.
Clicks launcherClicks(Display *dpy, const std::string &socketPath)
{
  unlink(socketPath.c_str());
  BenchChild c = bench_start({SKYDECK_DIR "/korvo-launcher", "-copy_log_to_stdout"}, SKYDECK_DIR,
                             {"UISTAND_CONTROL=" + socketPath});
  std::string pending;
  Clicks us;
  int l = 0, t = 0, w = 0, h = 0, x = 0, y = 0;
  Window win = 0;
  if (c.pid > 0 && waitLine(c, pending, "Message loop started", 30000000))
  {
    const std::string dump = bench_control(socketPath, "dump #play");
    const size_t box = dump.find(" box=");
    for (int i = 0; i < 200 && !(win = windowOf(dpy, c.pid)); i++) g_usleep(10000);
    if (win && box != std::string::npos && sscanf(dump.c_str() + box, " box=%d,%d,%d,%d", &l, &t, &w, &h) == 4 &&
        settledRootPoint(dpy, win, l + w / 2, t + h / 2, x, y))
      us = clickToLine(dpy, c, pending, x, y);
  }
  bench_stop(c);
  unlink(socketPath.c_str());
  return us;
}

// Click to script in the bare window, which tells where its button is.
Clicks bareClicks(Display *dpy, const char *self, const std::string &cwd)
{
  BenchChild c = bench_start({self, "--bare"}, cwd, {});
  std::string pending, ready;
  Clicks us;
  int x = 0, y = 0;
  if (c.pid > 0 && waitLine(c, pending, "ready ", 30000000, &ready) &&
      sscanf(ready.c_str(), "ready %d %d", &x, &y) == 2)
    us = clickToLine(dpy, c, pending, x, y);
  bench_stop(c);
  return us;
}

double nowNs()
{
  return double(g_get_monotonic_time()) * 1000.0;
}

// Nanoseconds per pass of Slides::act over SHOWS slide shows of an hour each, and of the plain loop; false when the
// page's slide shows were not all attached.
bool slidePasses(double &ours, double &plain)
{
  file_manager = &fileMgr;
  if (!fileMgr.addZip("", ZePath(std::string(SKYDECK_DIR "/launcherr.dat")), FileManager::Skip)) return false;
  if (!app_window.create(560, 340, "main.html")) return false;
  std::string page = "<html><body>";
  for (int i = 0; i < SHOWS; ++i) page += "<div style='behavior:slides' slide_time='3600s'><p>a</p><p>b</p></div>";
  page += "</body></html>";
  if (!SAPI()->SciterLoadHtml(AppWindow::appWnd, (const uint8_t *)page.data(), (uint32_t)page.size(), nullptr) ||
      slides.recs.size() != size_t(SHOWS))
    return false;

  double t0 = nowNs();
  for (int i = 0; i < PASSES; ++i) slides.act();
  ours = (nowNs() - t0) / PASSES;

  struct Rec
  {
    uint32_t defTime, slideTime, start;
  };
  std::map<int, Rec> recs;
  for (int i = 0; i < SHOWS; ++i) recs[i] = Rec{Slides::DEFAULT_TIME_MS, 3600000, behaviour_clock_ms()};
  volatile int due = 0;
  t0 = nowNs();
  for (int i = 0; i < PASSES; ++i)
  {
    const uint32_t now = behaviour_clock_ms();
    for (const auto &r : recs)
    {
      const uint32_t elapsed = now >= r.second.start ? now - r.second.start : now - r.second.start - 1;
      if (elapsed >= r.second.slideTime) due = due + 1;
    }
  }
  plain = (nowNs() - t0) / PASSES;
  return due == 0;
}
} // namespace

int main(int argc, char **argv)
{
  run_in_own_netns(KOR_IN_NETNS, argv);
  if (argc >= 2 && std::string(argv[1]) == "--bare") return bare();
  if (!getenv("DISPLAY"))
  {
    setenv("LD_LIBRARY_PATH", UIENGINE_DIR, 1);
    execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -noreset", argv[0], (char *)nullptr);
    perror("xvfb-run");
    return 1;
  }
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  char dir[] = "/tmp/eventsbench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  Display *dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;

  const Clicks ours = launcherClicks(dpy, std::string(dir) + "/control.sock");
  const Clicks gtk = bareClicks(dpy, self, dir);
  XCloseDisplay(dpy);
  rmdir(dir);
  printf("click to script, median from the XTest release to the root function's line: launcher %.1f ms (%d of %d "
         "clicks), bare GtkButton with a script VM %.2f ms (%d of %d): %.1f ms more (goal at most 30 ms more)\n",
         ours.medianUs / 1000.0, ours.reached, CLICKS, gtk.medianUs / 1000.0, gtk.reached, CLICKS,
         (ours.medianUs - gtk.medianUs) / 1000.0);

  gtk_init(nullptr, nullptr);
  double act = 0, plain = 0;
  const bool passed = slidePasses(act, plain);
  printf("Slides::act, %d slide shows, nothing due: %.0f ns per pass, plain std::map loop %.0f ns: %.2fx (goal at "
         "most 2x and under 10 us per pass)\n",
         SHOWS, act, plain, plain > 0 ? act / plain : 0.0);
  return ours.reached == CLICKS && gtk.reached == CLICKS && passed ? 0 : 1;
}
