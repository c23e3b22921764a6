// The GTK window: a toplevel holding the view's drawing area, the batched layout pass, drawing and the min sizes.
#include "internal.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace ui
{
namespace
{
// Kept in order of creation, which newestView relies on when it walks backwards.
std::vector<View *> &views()
{
  static std::vector<View *> all;
  return all;
}

// Lays out first because a draw can come while changes still wait for the idle pass; layoutNow
// returns at once when nothing is stale.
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
  // GTK may allocate the same size again; only a real change is worth a new layout.
  if (alloc->width == v->width && alloc->height == v->height) return;
  v->width = alloc->width;
  v->height = alloc->height;
  v->changed();
}

// Leaves the list and the widget data first, so newestView and viewOf no longer find the view.
// With area null, changed() stops before touching the widget or queueing a pass.
void onDestroy(GtkWidget *area, gpointer data)
{
  auto *v = static_cast<View *>(data);
  auto &all = views();
  all.erase(std::remove(all.begin(), all.end(), v), all.end());
  g_object_set_data(G_OBJECT(area), "ui-view", nullptr);
  // A handler running in this view's dispatch may have closed the window: the view goes once the stack unwinds.
  v->area = nullptr;
  g_idle_add(
      [](gpointer p)
      {
        delete static_cast<View *>(p);
        return G_SOURCE_REMOVE;
      },
      v);
}

uint32_t buttonOf(guint button)
{
  switch (button)
  {
  case 1:
    return MAIN_MOUSE_BUTTON;
  case 2:
    return MIDDLE_MOUSE_BUTTON;
  case 3:
    return PROP_MOUSE_BUTTON;
  }
  return 0;
}

gboolean onButton(GtkWidget *area, GdkEventButton *e, gpointer data)
{
  auto *v = static_cast<View *>(data);
  // GTK sends double and triple click events on top of the plain presses, so passing them on would
  // count a press twice.
  if (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE) return TRUE;
  // Key events reach the area only while it has the focus.
  if (e->type == GDK_BUTTON_PRESS) gtk_widget_grab_focus(area);
  routeMouse(*v, e->type == GDK_BUTTON_PRESS ? MOUSE_DOWN : MOUSE_UP, (int)e->x, (int)e->y, buttonOf(e->button));
  return TRUE;
}

gboolean onMotion(GtkWidget *, GdkEventMotion *e, gpointer data)
{
  routeMouse(*static_cast<View *>(data), MOUSE_MOVE, (int)e->x, (int)e->y,
             e->state & GDK_BUTTON1_MASK ? MAIN_MOUSE_BUTTON : 0);
  return TRUE;
}

// The keys the controls name, from the toolkit's key values.
const std::pair<guint, Key> namedKeys[] = {
    {GDK_KEY_Up, Key::Up},          {GDK_KEY_KP_Up, Key::Up},    {GDK_KEY_Down, Key::Down},
    {GDK_KEY_KP_Down, Key::Down},   {GDK_KEY_Home, Key::Home},   {GDK_KEY_KP_Home, Key::Home},
    {GDK_KEY_End, Key::End},        {GDK_KEY_KP_End, Key::End},  {GDK_KEY_Return, Key::Enter},
    {GDK_KEY_KP_Enter, Key::Enter}, {GDK_KEY_space, Key::Space}, {GDK_KEY_Escape, Key::Escape},
};

// A key may carry a name, text or both: space gives Key::Space and " ", while Return gives
// Key::Enter with no text because its character is a control one. A key with neither, such as
// Shift alone, is left to GTK.
gboolean onKey(GtkWidget *, GdkEventKey *e, gpointer data)
{
  Key key = Key::None;
  for (auto &[keyval, k] : namedKeys)
    if (e->keyval == keyval) key = k;
  const gunichar c = gdk_keyval_to_unicode(e->keyval);
  // g_unichar_to_utf8 writes no terminator; the zeroed buffer, longer than its maximum of six
  // bytes, supplies it.
  char utf8[8] = {};
  if (c && !g_unichar_iscntrl(c)) g_unichar_to_utf8(c, utf8);
  if (key == Key::None && !utf8[0]) return FALSE;
  return controlKey(*static_cast<View *>(data), key, toUtf16(utf8));
}

gboolean onScroll(GtkWidget *, GdkEventScroll *e, gpointer data)
{
  // Sideways and smooth scrolling are left unhandled; a step down is 1 and a step up -1.
  if (e->direction != GDK_SCROLL_UP && e->direction != GDK_SCROLL_DOWN) return FALSE;
  return controlWheel(*static_cast<View *>(data), (int)e->x, (int)e->y, e->direction == GDK_SCROLL_DOWN ? 1 : -1);
}

gboolean layoutPass(gpointer data)
{
  auto *v = static_cast<View *>(data);
  // The source ends with this call, so its id is forgotten before the layout; a change made from
  // now on can then queue a new pass.
  v->layoutSource = 0;
  v->layoutNow();
  return G_SOURCE_REMOVE;
}
} // namespace

// Any number of changes before the idle pass share one layout, as layoutSource stays set until it
// runs. The hit element is dropped because the change may have made it stale.
void View::changed()
{
  layoutDirty = true;
  hit = nullptr;
  if (!area) return;
  gtk_widget_queue_draw(area);
  // An unmapped widget gets no draw signal, so nothing would reset the flag.
  drawPending = gtk_widget_get_mapped(area);
  // This priority runs ahead of GTK's own resizing and redrawing.
  if (!layoutSource) layoutSource = g_idle_add_full(G_PRIORITY_HIGH_IDLE, layoutPass, this, nullptr);
}

// Height plays no part in the test: a resize from 400x300 to 400x500 lays out again only because
// onSizeAllocate calls changed().
void View::layoutNow()
{
  if (!doc || (!layoutDirty && laidOutWidth == width)) return;
  doc->render(std::max(width, 1));
  placeDropDown(*this);
  laidOutWidth = width;
  layoutDirty = false;
}

// Measures the document at a trial width and returns the width it needs: if render gives 180 and
// the document is 320 wide, the result is 320. The document stays laid out at w until the next
// layoutNow.
int View::layoutAt(int w)
{
  if (!doc) return 0;
  const int used = doc->render(std::max(w, 1));
  hit = nullptr;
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
  drawDropDownFrame(*this, cr);
  // Records the first draw that had a document; blank frames before it don't count.
  if (!firstFrameUs && area) firstFrameUs = g_get_monotonic_time();
}

View *viewOf(HWINDOW hwnd)
{
  if (!hwnd || !GTK_IS_WIDGET(hwnd)) return nullptr;
  return static_cast<View *>(g_object_get_data(G_OBJECT(hwnd), "ui-view"));
}

// Views without a document are passed over, even if they are newer.
View *newestView()
{
  for (auto it = views().rbegin(); it != views().rend(); ++it)
    if ((*it)->doc) return *it;
  return nullptr;
}

// The handle returned is the drawing area, not the toplevel, and viewOf depends on that since the
// view is attached to the area.
HWINDOW createWindow(uint32_t flags, const RECT *frame)
{
  if (!gtk_init_check(nullptr, nullptr))
  {
    logLine("no display: the window can't be made");
    return nullptr;
  }
  // Only the frame's size is used: left 100 and right 500 give 400, and an empty or inverted frame
  // gives 1.
  const int w = frame ? std::max(frame->right - frame->left, 1) : 800;
  const int h = frame ? std::max(frame->bottom - frame->top, 1) : 600;
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_resizable(GTK_WINDOW(win), (flags & SW_RESIZEABLE) != 0);
  gtk_window_set_decorated(GTK_WINDOW(win), (flags & SW_TITLEBAR) != 0);
  gtk_window_set_default_size(GTK_WINDOW(win), w, h);
  GtkWidget *area = gtk_drawing_area_new();
  // A minimal request, so the area itself doesn't keep the window from shrinking.
  gtk_widget_set_size_request(area, 1, 1);
  gtk_widget_set_can_focus(area, TRUE);
  // A drawing area doesn't receive these input events unless it asks for them.
  gtk_widget_add_events(area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                  GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK | GDK_SCROLL_MASK);
  gtk_container_add(GTK_CONTAINER(win), area);
  auto *v = new View(area);
  // Set before any allocation arrives, so a layout can already use the intended width, and a first
  // allocation of the same size changes nothing.
  v->width = w;
  v->height = h;
  views().push_back(v);
  g_object_set_data(G_OBJECT(area), "ui-view", v);
  g_signal_connect(area, "draw", G_CALLBACK(onDraw), v);
  g_signal_connect(area, "size-allocate", G_CALLBACK(onSizeAllocate), v);
  g_signal_connect(area, "destroy", G_CALLBACK(onDestroy), v);
  g_signal_connect(area, "button-press-event", G_CALLBACK(onButton), v);
  g_signal_connect(area, "button-release-event", G_CALLBACK(onButton), v);
  g_signal_connect(area, "motion-notify-event", G_CALLBACK(onMotion), v);
  g_signal_connect(area, "key-press-event", G_CALLBACK(onKey), v);
  g_signal_connect(area, "scroll-event", G_CALLBACK(onScroll), v);
  gtk_widget_show(area);
  startControlSocket(area);
  return area;
}
} // namespace ui
