// The test hook: node dumps for golden files, pictures of the window, waiting for idle, and the same commands on a
// Unix socket named by UISTAND_CONTROL. Inert unless a test calls it or the variable is set.
#include "internal.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <sstream>
#include <string.h>
#include <unistd.h>

namespace ui
{
namespace
{
std::string hex(uint32_t v)
{
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Writes one line per element, indented two spaces per level, then its children. A div at depth 1
// with id d and classes a and b starts as "  div#d.a.b"; the optional parts follow in a fixed
// order, so that dumps can be compared as text.
void dumpNode(UiNode *n, int depth, std::string &out)
{
  std::string line(depth * 2, ' ');
  line += tagOf(n);
  if (const std::string id = attrOf(n, "id"); !id.empty()) line += "#" + id;
  std::istringstream classes(attrOf(n, "class"));
  for (std::string c; classes >> c;) line += "." + c;
  if (const std::string b = behaviorOf(n); !b.empty()) line += " behavior=" + b;
  if (n->state) line += " state=" + hex(n->state);
  std::string own;
  // Text nodes have an empty tag name. Only direct ones are gathered; the text of a child element
  // shows up on that child's own line.
  for (size_t i = 0; liveView(n) && i < n->el->get_children_count(); ++i)
    if (auto c = n->el->get_child((int)i); !c->get_tagName()[0]) c->get_text(own);
  // Text made of blanks alone is left out, but text that is printed keeps its outer blanks.
  if (own.find_first_not_of(" \t\r\n") != std::string::npos) line += " text=\"" + own + "\"";
  if (!n->overlay.empty())
  {
    std::string s;
    for (auto &[k, v] : n->overlay) s += (s.empty() ? "" : ";") + k + ":" + v;
    line += " style=\"" + s + "\"";
  }
  if (n->hasValue) line += " value=" + valueText(n->value);
  if (n->dropDownOpen) line += " open";
  RECT r;
  // The edges are turned into position and size: left 10, top 20, right 110, bottom 50 prints as
  // box=10,20,100,30.
  if (contentBox(n, r))
    line += " box=" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right - r.left) +
            "," + std::to_string(r.bottom - r.top);
  out += line + "\n";
  for (UiNode *c : childrenOf(n)) dumpNode(c, depth + 1, out);
}

// Each match is dumped with its subtree from depth 0, so a match nested in another one appears
// twice. Without a document the text is empty.
std::string dumpText(View &v, const char *selector)
{
  std::string out;
  if (!v.doc) return out;
  UiNode *root = v.node(v.doc->root());
  if (!selector || !*selector)
  {
    dumpNode(root, 0, out);
    return out;
  }
  bool parsed = true;
  for (UiNode *n : select(root, selector, parsed)) dumpNode(n, 0, out);
  return out;
}

bool busy(View &v)
{
  // A scheduled layout, an outstanding draw or an image whose bytes haven't come all count as work
  // still to do.
  if (v.layoutDirty || v.drawPending || v.layoutSource) return true;
  for (auto &[uri, img] : v.images)
    if (img.pending) return true;
  return false;
}

gboolean wake(gpointer)
{
  return G_SOURCE_REMOVE;
}

bool waitIdle(View &v, uint32_t timeoutMs)
{
  // The clock counts microseconds. Widening before the multiplication matters, as 32 bits would
  // overflow above 4294967 ms.
  const int64_t deadline = g_get_monotonic_time() + (int64_t)timeoutMs * 1000;
  for (;;)
  {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // Checked before the deadline, so a timeout of 0 still runs the pending events once and can
    // succeed.
    if (!busy(v)) return true;
    if (g_get_monotonic_time() >= deadline) return false;
    // The blocking iteration below would sleep until some event came. This one-shot timer ends it
    // after about 5 ms, so that the state and the deadline are looked at again.
    g_timeout_add(5, wake, nullptr);
    g_main_context_iteration(nullptr, TRUE);
  }
}

bool writePng(View &v, const char *file)
{
  if (!file || v.width <= 0 || v.height <= 0) return false;
  // Pending style and layout changes are applied first, so the picture doesn't show an outdated
  // page.
  v.layoutNow();
  cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, v.width, v.height);
  cairo_t *cr = cairo_create(s);
  v.draw(cr);
  cairo_destroy(cr);
  const bool ok = cairo_surface_write_to_png(s, file) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

UiNode *first(View &v, const std::string &selector)
{
  if (!v.doc) return nullptr;
  bool parsed = true;
  std::vector<UiNode *> found = select(v.node(v.doc->root()), selector.c_str(), parsed);
  return found.empty() ? nullptr : found[0];
}

// "selector [number]": the selector, and the trailing number when there is one.
std::string splitLastNumber(const std::string &arg, int &number)
{
  // "#list li 2" gives "#list li" and 2. With "ul li" the argument comes back whole and number
  // keeps the caller's default. Only digits count, so "-1" stays part of the selector.
  const size_t sp = arg.find_last_of(' ');
  if (sp == std::string::npos || arg.find_first_not_of("0123456789", sp + 1) != std::string::npos ||
      sp + 1 == arg.size())
    return arg;
  number = atoi(arg.c_str() + sp + 1);
  return arg.substr(0, sp);
}

// A node counts as inside itself, and a null node is inside nothing, so a hit test that finds no
// element fails the check in pointAt.
bool inside(UiNode *n, UiNode *ancestor)
{
  for (; n; n = parentOf(n))
    if (n == ancestor) return true;
  return false;
}

// click <selector> [button] and move <selector>: the centre of the element's box, as real pointer input.
std::string pointAt(View &v, const std::string &cmd, const std::string &arg)
{
  int button = 1;
  const std::string selector = cmd == "click" ? splitLastNumber(arg, button) : arg;
  UiNode *n = first(v, selector);
  if (!n) return "error no element matches " + selector;
  if (isHidden(n)) return "error " + selector + " is hidden";
  if (cmd == "click" && isDisabled(n)) return "error " + selector + " is disabled";
  RECT r;
  if (!contentBox(n, r)) return "error " + selector + " has no box";
  // Edges 10 and 110 give x = 60. The right and bottom bounds of the view are exclusive, so x ==
  // width is already outside.
  const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
  if (x < 0 || y < 0 || x >= v.width || y >= v.height) return "error " + selector + " is outside the window";
  UiNode *hit = hitTest(v, x, y);
  // Something else may cover the centre, and the input would then go there. A hit on a descendant
  // is fine, since it lies within the element.
  if (!inside(hit, n)) return "error " + cmd + " " + selector + " hits " + nodeName(hit);
  // The pointer moves there first, so hover is up to date before the press, as with a real mouse.
  routeMouse(v, MOUSE_MOVE, x, y, 0);
  if (cmd == "move") return "ok";
  // 1 is the main button, 2 the middle one, and any other number the property button.
  const uint32_t buttons = button == 1 ? MAIN_MOUSE_BUTTON : button == 2 ? MIDDLE_MOUSE_BUTTON : PROP_MOUSE_BUTTON;
  routeMouse(v, MOUSE_DOWN, x, y, buttons);
  routeMouse(v, MOUSE_UP, x, y, buttons);
  return "ok";
}

// The names `key` takes in angle brackets.
const std::pair<const char *, Key> keyNames[] = {
    {"Up", Key::Up},       {"Down", Key::Down},   {"Home", Key::Home},     {"End", Key::End},
    {"Enter", Key::Enter}, {"Space", Key::Space}, {"Escape", Key::Escape},
};

// "<Down><Enter>": the named keys in turn; false when the argument is anything else.
bool parseKeys(const std::string &arg, std::vector<std::pair<std::string, Key>> &keys)
{
  // For "<Down><Enter>" the first round finds the bracket at 5, takes "Down" and goes on at 6. Any
  // character between or after the names makes the whole argument fail.
  for (size_t at = 0; at < arg.size();)
  {
    const size_t close = arg.find('>', at);
    if (arg[at] != '<' || close == std::string::npos) return false;
    const std::string name = arg.substr(at + 1, close - at - 1);
    const auto it = std::find_if(std::begin(keyNames), std::end(keyNames), [&](auto &k) { return name == k.first; });
    if (it == std::end(keyNames)) return false;
    keys.emplace_back("<" + name + ">", it->second);
    at = close + 1;
  }
  // An empty argument names no key and so counts as text.
  return !keys.empty();
}

// key <text> types the text into the focused edit; key <Name>... presses named keys on the focused control.
std::string pressKeys(View &v, const std::string &arg)
{
  std::vector<std::pair<std::string, Key>> keys;
  // Anything that isn't made up wholly of known names is typed literally: "<Foo>" is passed on as
  // five characters.
  if (!parseKeys(arg, keys)) return controlKey(v, Key::None, toUtf16(arg)) ? "ok" : "error no focused edit takes text";
  // Keys are delivered one by one, so those before a refused key have already taken effect. Space
  // also carries its character, for a control that takes text.
  for (auto &[name, key] : keys)
    if (!controlKey(v, key, key == Key::Space ? u" " : u"")) return "error no focused control takes " + name;
  return "ok";
}

// wheel <selector> <steps>: wheel steps over the centre of the element's box, positive towards the end of a list.
std::string wheelAt(View &v, const std::string &arg)
{
  const size_t sp = arg.find_last_of(' ');
  const std::string selector = sp == std::string::npos ? arg : arg.substr(0, sp);
  char *end = nullptr;
  const long steps = sp == std::string::npos ? 0 : strtol(arg.c_str() + sp + 1, &end, 10);
  // end stays null when there is no space, and points at the leftover when the last word isn't a
  // number, as in "3x". Unlike in splitLastNumber a sign is allowed: "#s -2" gives -2 steps.
  if (!end || *end || steps == 0) return "error wheel takes a selector and a number of steps";
  UiNode *n = first(v, selector);
  if (!n) return "error no element matches " + selector;
  RECT r;
  if (!contentBox(n, r)) return "error " + selector + " has no box";
  const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
  if (x < 0 || y < 0 || x >= v.width || y >= v.height) return "error " + selector + " is outside the window";
  return controlWheel(v, x, y, (int)steps) ? "ok" : "error no open list under " + selector;
}

// One command line; the answer's last line is "ok" or "error <why>".
std::string run(View &v, const std::string &line)
{
  // Splits at the first space only, so selectors may contain spaces: "click #a b 2" leaves "#a b
  // 2" for pointAt to take apart.
  std::string cmd = line, arg;
  if (size_t sp = line.find(' '); sp != std::string::npos)
  {
    cmd = line.substr(0, sp);
    arg = line.substr(sp + 1);
  }
  // An empty argument dumps the whole document. Each dumped line ends in a newline, which puts the
  // "ok" on a line of its own.
  if (cmd == "dump") return dumpText(v, arg.c_str()) + "ok";
  if (cmd == "png") return writePng(v, arg.c_str()) ? "ok" : "error can't write " + arg;
  if (cmd == "idle") return waitIdle(v, 10000) ? "ok" : "error still busy after 10 s";
  if (cmd == "firstframe") return std::to_string(v.firstFrameUs) + "\nok";
  if (cmd == "click" || cmd == "move") return pointAt(v, cmd, arg);
  if (cmd == "key") return pressKeys(v, arg);
  if (cmd == "wheel") return wheelAt(v, arg);
  if (cmd == "choose")
  {
    int index = -1;
    const std::string selector = splitLastNumber(arg, index);
    UiNode *n = first(v, selector);
    if (!n) return "error no element matches " + selector;
    if (controlType(n) != CTL_SELECT_SINGLE) return "error " + selector + " is not a select";
    if (!controlChoose(v, n, index)) return "error " + selector + " has no option " + std::to_string(index);
    // No input event is being routed here, so the events the control has posted must be delivered
    // explicitly before the answer.
    flushPosted(v);
    return "ok";
  }
  if (cmd == "advance")
  {
    if (!manualClock()) return "error the manual clock is off (UISTAND_MANUAL_CLOCK=1)";
    // Text that doesn't start with a number counts as 0 ms.
    advanceClock(atoll(arg.c_str()));
    return "ok";
  }
  return "error unknown command " + cmd;
}

// Holds the text behind the pointers that hookDump and hookCommand return; the next call of either
// one replaces it, so callers copy what they want to keep.
std::string answerBuffer;

const char *hookDump(HWINDOW hwnd, const char *selector)
{
  View *v = viewOf(hwnd);
  answerBuffer = v ? dumpText(*v, selector) : "";
  return answerBuffer.c_str();
}

bool hookPng(HWINDOW hwnd, const char *file)
{
  View *v = viewOf(hwnd);
  return v && writePng(*v, file);
}

bool hookIdle(HWINDOW hwnd, uint32_t timeoutMs)
{
  View *v = viewOf(hwnd);
  return v && waitIdle(*v, timeoutMs);
}

const char *hookCommand(HWINDOW hwnd, const char *line)
{
  View *v = viewOf(hwnd);
  // A null line gets the same answer as a window without a view.
  answerBuffer = v && line ? run(*v, line) : "error no window";
  return answerBuffer.c_str();
}

int64_t hookFirstFrame(HWINDOW hwnd)
{
  View *v = viewOf(hwnd);
  return v ? v->firstFrameUs : 0;
}

// The initializers are positional, so their order has to follow the fields of UiStandInTest.
UiStandInTest testApi = {hookDump, hookPng, hookIdle, hookCommand, hookFirstFrame};

// A connection of the control socket: reads a line, answers it, reads the next.
struct Session
{
  // The session owns one reference to the connection and one to the stream; onLine drops both when
  // it ends the session.
  GSocketConnection *conn;
  GDataInputStream *in;
  HWINDOW hwnd;
};

// Declared ahead because onLine and readLine call each other.
void readLine(Session *s);

void onLine(GObject *src, GAsyncResult *res, gpointer data)
{
  auto *s = static_cast<Session *>(data);
  gsize len = 0;
  char *line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(src), res, &len, nullptr);
  View *v = viewOf(s->hwnd);
  // The line is null at the end of the stream or on a read error. The window is looked up for
  // every line, so the session also ends once its view is gone.
  if (!line || !v)
  {
    g_free(line);
    g_object_unref(s->in);
    g_object_unref(s->conn);
    delete s;
    return;
  }
  const std::string answer = run(*v, line) + "\n";
  g_free(line);
  GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(s->conn));
  // The answer is written synchronously and the next read starts only afterwards, so a client gets
  // its answers in the order of its commands, even though the idle command runs the main loop
  // meanwhile.
  g_output_stream_write_all(out, answer.data(), answer.size(), nullptr, nullptr, nullptr);
  readLine(s);
}

void readLine(Session *s)
{
  g_data_input_stream_read_line_async(s->in, G_PRIORITY_DEFAULT, nullptr, onLine, s);
}

gboolean onIncoming(GSocketService *, GSocketConnection *conn, GObject *, gpointer hwnd)
{
  // The signal only lends the connection, so the session takes its own reference to keep it open
  // after this handler returns.
  auto *s = new Session{G_SOCKET_CONNECTION(g_object_ref(conn)), nullptr, static_cast<HWINDOW>(hwnd)};
  s->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(conn)));
  readLine(s);
  return TRUE;
}
} // namespace

void startControlSocket(HWINDOW hwnd)
{
  const char *path = getenv("UISTAND_CONTROL");
  if (!path || !*path) return;
  // A socket file left over from an earlier run would make the bind fail with the address in use.
  unlink(path);
  GSocketService *service = g_socket_service_new();
  GSocketAddress *addr = g_unix_socket_address_new(path);
  GError *err = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), addr, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                     nullptr, nullptr, &err))
  {
    logLine("control socket %s: %s", path, err->message);
    g_error_free(err);
    g_object_unref(addr);
    g_object_unref(service);
    return;
  }
  g_object_unref(addr);
  g_signal_connect(service, "incoming", G_CALLBACK(onIncoming), hwnd);
  g_socket_service_start(service);
  // The service lives as long as the window.
  g_object_set_data_full(G_OBJECT(hwnd), "ui-control", service, g_object_unref);
}
} // namespace ui

extern "C" __attribute__((visibility("default"))) UiStandInTest *UiStandInTestApi()
{
  return &ui::testApi;
}
