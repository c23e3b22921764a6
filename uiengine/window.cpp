// The GTK window: a toplevel holding the view's drawing area, the batched layout pass, drawing and the min sizes.
#include "internal.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace ui
{
namespace
{
std::vector<View *> &views()
{
  static std::vector<View *> all;
  return all;
}

gboolean onDraw(GtkWidget *, cairo_t *cr, gpointer data)
{
  auto *v = static_cast<View *>(data);
  v->layoutNow();
  v->draw(cr);
  v->drawPending = false;
  return TRUE;
}

void onSizeAllocate(GtkWidget *, GdkRectangle *alloc, gpointer data)
{
  auto *v = static_cast<View *>(data);
  if (alloc->width == v->width && alloc->height == v->height) return;
  v->width = alloc->width;
  v->height = alloc->height;
  v->changed();
}

void onDestroy(GtkWidget *area, gpointer data)
{
  auto *v = static_cast<View *>(data);
  auto &all = views();
  all.erase(std::remove(all.begin(), all.end(), v), all.end());
  g_object_set_data(G_OBJECT(area), "ui-view", nullptr);
  delete v;
}

gboolean layoutPass(gpointer data)
{
  auto *v = static_cast<View *>(data);
  v->layoutSource = 0;
  v->layoutNow();
  return G_SOURCE_REMOVE;
}
} // namespace

void View::changed()
{
  layoutDirty = true;
  if (!area) return;
  gtk_widget_queue_draw(area);
  drawPending = gtk_widget_get_mapped(area);
  if (!layoutSource) layoutSource = g_idle_add_full(G_PRIORITY_HIGH_IDLE, layoutPass, this, nullptr);
}

void View::layoutNow()
{
  if (!doc || (!layoutDirty && laidOutWidth == width)) return;
  doc->render(std::max(width, 1));
  laidOutWidth = width;
  layoutDirty = false;
}

int View::layoutAt(int w)
{
  if (!doc) return 0;
  const int used = doc->render(std::max(w, 1));
  laidOutWidth = -1; // the next pass lays out at the view's width again
  return std::max(used, doc->width());
}

void View::draw(cairo_t *cr)
{
  cairo_save(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_restore(cr);
  if (!doc) return;
  litehtml::position clip(0, 0, width, height);
  doc->draw(reinterpret_cast<litehtml::uint_ptr>(cr), 0, 0, &clip);
  if (!firstFrameUs && area) firstFrameUs = g_get_monotonic_time();
}

View *viewOf(HWINDOW hwnd)
{
  if (!hwnd || !GTK_IS_WIDGET(hwnd)) return nullptr;
  return static_cast<View *>(g_object_get_data(G_OBJECT(hwnd), "ui-view"));
}

void forEachView(void (*fn)(View &))
{
  for (View *v : views()) fn(*v);
}

View *newestView()
{
  for (auto it = views().rbegin(); it != views().rend(); ++it)
    if ((*it)->doc) return *it;
  return nullptr;
}

HWINDOW createWindow(uint32_t flags, const RECT *frame)
{
  if (!gtk_init_check(nullptr, nullptr))
  {
    logLine("no display: the window can't be made");
    return nullptr;
  }
  const int w = frame ? std::max(frame->right - frame->left, 1) : 800;
  const int h = frame ? std::max(frame->bottom - frame->top, 1) : 600;
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_resizable(GTK_WINDOW(win), (flags & SW_RESIZEABLE) != 0);
  gtk_window_set_decorated(GTK_WINDOW(win), (flags & SW_TITLEBAR) != 0);
  gtk_window_set_default_size(GTK_WINDOW(win), w, h);
  GtkWidget *area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, 1, 1);
  gtk_widget_set_can_focus(area, TRUE);
  gtk_widget_add_events(area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                  GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK);
  gtk_container_add(GTK_CONTAINER(win), area);
  auto *v = new View(area);
  v->width = w;
  v->height = h;
  views().push_back(v);
  g_object_set_data(G_OBJECT(area), "ui-view", v);
  g_signal_connect(area, "draw", G_CALLBACK(onDraw), v);
  g_signal_connect(area, "size-allocate", G_CALLBACK(onSizeAllocate), v);
  g_signal_connect(area, "destroy", G_CALLBACK(onDestroy), v);
  gtk_widget_show(area);
  startControlSocket(area);
  return area;
}
} // namespace ui
