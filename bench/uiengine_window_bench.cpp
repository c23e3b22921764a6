// The engine in a real window against a bare GTK 3 window. Real-input latency: the program sends press and release
// through XTest and times from the release to our button's command 0 reaching the window handler, against a bare
// GtkButton's "clicked" timed the same way, the median of 200 clicks each. Memory: the resident size our window with
// a small page adds over the bare window. Runs itself under xvfb-run when there is no display.
#include "internal.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <stdio.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr int CLICKS = 200;
bool clicked;

void pumpUntil(const bool &flag, int64_t timeoutUs)
{
  const int64_t end = g_get_monotonic_time() + timeoutUs;
  while (!flag && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
}

void settle(GtkWidget *w)
{
  const int64_t end = g_get_monotonic_time() + 2000000;
  while ((!gtk_widget_get_mapped(w) || g_main_context_pending(nullptr)) && g_get_monotonic_time() < end)
    g_main_context_iteration(nullptr, FALSE);
}

// The median of CLICKS press-and-release pairs at root point (x, y), from the release to `clicked`.
double medianUs(Display *dpy, int x, int y)
{
  XTestFakeMotionEvent(dpy, -1, x, y, 0);
  XFlush(dpy);
  std::vector<int64_t> times;
  for (int i = 0; i < CLICKS; ++i)
  {
    clicked = false;
    XTestFakeButtonEvent(dpy, 1, True, 0);
    XFlush(dpy);
    XTestFakeButtonEvent(dpy, 1, False, 0);
    XFlush(dpy);
    const int64_t t0 = g_get_monotonic_time();
    pumpUntil(clicked, 5000000);
    if (clicked) times.push_back(g_get_monotonic_time() - t0);
  }
  if (times.empty()) return -1;
  std::sort(times.begin(), times.end());
  return (double)times[times.size() / 2];
}

long residentKb()
{
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  fclose(f);
  return kb;
}

void rootCentre(GtkWidget *w, int left, int top, int width, int height, int &x, int &y)
{
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(w), &ox, &oy);
  x = ox + left + width / 2;
  y = oy + top + height / 2;
}

bool onBehavior(void *, HELEMENT, uint32_t evtg, void *prms)
{
  if (evtg == HANDLE_BEHAVIOR_EVENT && static_cast<BEHAVIOR_EVENT_PARAMS *>(prms)->cmd == BUTTON_CLICK) clicked = true;
  return false;
}
} // namespace

namespace ui
{
HWINDOW createWindow(uint32_t flags, const RECT *frame);
}

int main(int argc, char **argv)
{
  if (!getenv("DISPLAY"))
  {
    execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1024x768x24 -noreset", argv[0], (char *)nullptr);
    perror("xvfb-run");
    return 1;
  }
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  SciterAPI();
  if (!gtk_init_check(&argc, &argv)) return 1;
  Display *dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());

  GtkWidget *bare = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget *button = gtk_button_new_with_label("Play");
  gtk_container_add(GTK_CONTAINER(bare), button);
  gtk_window_set_default_size(GTK_WINDOW(bare), 300, 200);
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton *, gpointer) { clicked = true; }), nullptr);
  gtk_widget_show_all(bare);
  gtk_window_move(GTK_WINDOW(bare), 0, 0);
  settle(bare);
  int x = 0, y = 0;
  GtkAllocation a;
  gtk_widget_get_allocation(button, &a);
  rootCentre(button, 0, 0, a.width, a.height, x, y);
  const double gtkUs = medianUs(dpy, x, y);
  const long bareKb = residentKb();
  gtk_widget_destroy(bare);

  RECT frame{0, 0, 300, 200};
  HWINDOW area = ui::createWindow(SW_TITLEBAR | SW_CONTROLS, &frame);
  ui::View *v = ui::viewOf(area);
  const char page[] = "<html><body style='margin:0'><button id='b' style='width:100px;height:40px'>Play</button>"
                      "</body></html>";
  v->load(page, sizeof page - 1);
  ui::attachWindowHandler(*v, onBehavior, nullptr, HANDLE_MOUSE | HANDLE_BEHAVIOR_EVENT);
  GtkWidget *top = gtk_widget_get_toplevel(area);
  gtk_window_move(GTK_WINDOW(top), 0, 0);
  gtk_window_present(GTK_WINDOW(top));
  settle(area);
  bool parsed = true;
  RECT r{};
  ui::contentBox(ui::select(v->node(v->doc->root()), "#b", parsed)[0], r);
  rootCentre(area, r.left, r.top, r.right - r.left, r.bottom - r.top, x, y);
  const long engineKb = residentKb();
  const double engineUs = medianUs(dpy, x, y);

  printf("real-input latency, median of %d clicks from the XTest release: GtkButton \"clicked\" %.0f us, engine "
         "button command 0 %.0f us (%.2fx)\n",
         CLICKS, gtkUs, engineUs, gtkUs > 0 ? engineUs / gtkUs : 0.0);
  printf("resident memory: bare GTK 3 window %ld kB; our window with a small page adds %ld kB\n", bareKb,
         engineKb - bareKb);
  return gtkUs > 0 && engineUs > 0 ? 0 : 1;
}
