// Event routing: handlers and their subscriptions, behaviours through the host, hit testing and hover tracking,
// sinking and bubbling with the handled flag, and the window handler last.
#include "internal.h"

#include <algorithm>
#include <string.h>

namespace ui
{
namespace
{
// The groups a handler receives when it does not answer the subscription request.
constexpr uint32_t allGroups = HANDLE_MOUSE | HANDLE_KEY | HANDLE_FOCUS | HANDLE_TIMER | HANDLE_BEHAVIOR_EVENT;

// Behaviours the engine provides itself; attachBehaviors does not ask the host for these.
const char *const builtinBehaviors[] = {"button", "checkbox", "radio", "select", "edit"};

bool isBuiltin(const std::string &b)
{
  for (const char *name : builtinBehaviors)
    if (b == name) return true;
  return false;
}

// True while the node is still an element of the view's document.
bool alive(View &v, UiNode *n)
{
  return n && liveView(n) == &v && v.inDocument(n);
}

void traceEvent(uint32_t group, uint32_t cmd, UiNode *target, const char *receiver)
{
  // The check comes first so that no names are built while tracing is off. The low byte of cmd is
  // the command, the bits above it are the phase and handled flags.
  if (tracing())
    trace("event(group=%u,cmd=%u,flags=0x%x,target=%s,receiver=%s)", group, cmd & 0xFF, cmd & ~0xFFu,
          nodeName(target).c_str(), receiver);
}

// Routes one event: sinking from the root to the target, bubbling back until a handler takes it, then the window
// handlers. The path is held by node handles, and a node that left the document is skipped.
template <class P>
bool route(View &v, UiNode *target, uint32_t group, P &p, bool (*builtin)(View &, UiNode *, UiNode *, P &) = nullptr)
{
  // Kept apart because p.cmd is rewritten with phase and handled flags for each delivery; it is
  // restored before returning.
  const uint32_t cmd = p.cmd;
  std::vector<UiNode *> path;
  for (UiNode *n = target; n; n = parentOf(n)) path.push_back(n);
  bool handled = false;
  auto deliver = [&](UiNode *n, uint32_t phase)
  {
    bool took = false;
    // A copy, since a handler may attach or release handlers while the loop runs. All matching
    // handlers of a node run even after one takes the event; the later ones see HANDLED. If a
    // handler removes the node, the rest are skipped.
    const std::vector<Handler> handlers = n->handlers;
    for (const Handler &h : handlers)
    {
      if (!alive(v, n)) break;
      if (!(h.subscription & group)) continue;
      p.cmd = cmd | phase | (handled ? HANDLED : 0);
      traceEvent(group, p.cmd, target, nodeName(n).c_str());
      if (h.proc(h.tag, n, group, &p)) took = handled = true;
    }
    return took;
  };
  bool stopped = false;
  // The path is stored from target to root, so the reverse walk sinks from the root. Taking the
  // event here does not cut the sinking short: it still goes down to the target, and only the
  // bubbling is cancelled.
  for (auto it = path.rbegin(); it != path.rend(); ++it)
    if (alive(v, *it) && deliver(*it, SINKING)) stopped = true;
  for (size_t i = 0; i < path.size() && !stopped; ++i)
  {
    UiNode *n = path[i];
    if (!alive(v, n)) continue;
    bool took = deliver(n, 0);
    // The built-in control acts after the node's own handlers, even when one of them took the
    // event, and learns of that through HANDLED. The call stands left of the || so that it is not
    // short-circuited away.
    if (builtin && alive(v, n))
    {
      p.cmd = cmd | (handled ? HANDLED : 0);
      took = builtin(v, n, target, p) || took;
    }
    if (took) handled = stopped = true;
  }
  // Window handlers see each event of their groups, including handled ones, with the flag telling
  // them so.
  const std::vector<Handler> window = v.windowHandlers;
  for (const Handler &h : window)
  {
    if (!(h.subscription & group)) continue;
    p.cmd = cmd | (handled ? HANDLED : 0);
    traceEvent(group, p.cmd, target, "window");
    if (h.proc(h.tag, target, group, &p)) handled = true;
  }
  p.cmd = cmd;
  return handled;
}

bool builtinMouse(View &v, UiNode *n, UiNode *target, MOUSE_PARAMS &p)
{
  // Masking to the low byte strips the phase and handled flags, so the control sees the bare
  // command.
  return controlMouse(v, n, target, p.cmd & 0xFF, p.button_state);
}

bool sendMouse(View &v, UiNode *target, uint32_t cmd, int x, int y, uint32_t buttons)
{
  if (!alive(v, target)) return false;
  MOUSE_PARAMS p{};
  p.cmd = cmd;
  p.target = target;
  p.pos_view = POINT{x, y};
  RECT r;
  // pos is relative to the target's content box: x 30 with left 10 gives 20. Without a box it
  // stays at 0, 0.
  if (contentBox(target, r)) p.pos = POINT{x - r.left, y - r.top};
  p.button_state = buttons;
  return route(v, target, HANDLE_MOUSE, p, builtinMouse);
}

// Enter and leave for each element entered or left, the hover state with them.
void track(View &v, UiNode *hit, int x, int y)
{
  // Both paths run from the root inwards. The new one is stored before events go out, so handlers
  // already find it in the view. Leaves go innermost first and enters outermost first: from root >
  // a > b to root > c, b and a leave, then c enters. The state changes before its event is sent.
  std::vector<UiNode *> now;
  for (UiNode *n = hit; n; n = parentOf(n)) now.insert(now.begin(), n);
  const std::vector<UiNode *> before = v.hoverPath;
  v.hoverPath = now;
  for (auto it = before.rbegin(); it != before.rend(); ++it)
    if (std::find(now.begin(), now.end(), *it) == now.end() && alive(v, *it))
    {
      setState(*it, 0, STATE_HOVER, true);
      sendMouse(v, *it, MOUSE_LEAVE, x, y, 0);
    }
  for (UiNode *n : now)
    if (std::find(before.begin(), before.end(), n) == before.end() && alive(v, n))
    {
      setState(n, STATE_HOVER, 0, true);
      sendMouse(v, n, MOUSE_ENTER, x, y, 0);
    }
}

// The walk of a subtree, collected first so that handlers may change the tree.
std::vector<litehtml::element::ptr> elementsUnder(const litehtml::element::ptr &el)
{
  // The list is its own queue: children are added at the end while the index moves on, which gives
  // breadth-first order. An index is used because push_back can move the storage. The shared
  // pointers keep elements alive when handlers remove them.
  std::vector<litehtml::element::ptr> out{el};
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t c = 0; c < out[i]->get_children_count(); ++c)
      if (auto k = out[i]->get_child((int)c); k->get_tagName()[0]) out.push_back(k);
  return out;
}

void attachHandler(UiNode *n, ElementEventProc proc, void *tag)
{
  uint32_t groups = allGroups;
  // The handler is asked for its groups first; if it returns false, whatever it wrote is discarded
  // for the default. BEHAVIOR_ATTACH is sent last, whatever the groups, when the handler is
  // already in the list and can receive events raised while attaching.
  if (!proc(tag, n, SUBSCRIPTIONS_REQUEST, &groups)) groups = allGroups;
  n->handlers.push_back(Handler{proc, tag, groups});
  trace("attached(%s,groups=0x%x)", nodeName(n).c_str(), groups);
  INITIALIZATION_PARAMS ip{BEHAVIOR_ATTACH};
  proc(tag, n, HANDLE_INITIALIZATION, &ip);
}
} // namespace

UiNode *hitTest(View &v, int x, int y)
{
  if (!v.doc) return nullptr;
  v.layoutNow();
  // A press and its release at one point hit the same element while nothing changed in between.
  if (v.hit && v.hitX == x && v.hitY == y) return v.hit;
  litehtml::element::ptr el = v.doc->root()->get_element_by_point(x, y, x, y);
  while (el && !el->get_tagName()[0]) el = el->parent();
  // Text runs were climbed out of above. A point over no element counts as the root, so null means
  // there is no document.
  v.hit = el ? v.node(el) : v.node(v.doc->root());
  v.hitX = x;
  v.hitY = y;
  return v.hit;
}

bool isHidden(const UiNode *n)
{
  if (!liveView(n)) return true;
  // Visibility is inherited, so the element's own value is enough. Display is not inherited, which
  // is why the ancestors are searched for none.
  if (n->el->get_visibility() != litehtml::visibility_visible) return true;
  for (auto e = n->el; e; e = e->parent())
    if (e->get_display() == litehtml::display_none) return true;
  return false;
}

// A disabled ancestor disables everything below it. An element without an entry in the node map
// has no state bits and is passed over. A stale node counts as disabled.
bool isDisabled(const UiNode *n)
{
  View *v = liveView(n);
  if (!v) return true;
  for (auto e = n->el; e; e = e->parent())
  {
    auto it = v->nodes.find(e.get());
    if (it != v->nodes.end() && (it->second->state & STATE_DISABLED)) return true;
  }
  return false;
}

void attachBehaviors(View &v, UiNode *under)
{
  // Elements outside the document are left alone, so a detached subtree gets its behaviours when
  // it is inserted.
  if (!alive(v, under)) return;
  for (const auto &el : elementsUnder(under->el))
  {
    const char *attr = el->get_attr("behavior");
    const char *css = el->get_style_property("behavior", false, nullptr);
    std::string b = attr && *attr ? attr : css ? css : "";
    // For a blank string the first erase removes everything, and the second gets npos + 1, which
    // is 0, and has nothing left to do.
    b.erase(0, b.find_first_not_of(" \t"));
    b.erase(b.find_last_not_of(" \t") + 1);
    const bool select = !strcmp(el->get_tagName(), "select") || b == "select";
    if (b.empty() && !select) continue;
    UiNode *n = v.node(el);
    if (select) setupSelect(v, n);
    if (b.empty() || isBuiltin(b) || n->behaviorAsked || !v.callback) continue;
    // Set before the callback, so a host that changes the tree from inside it does not cause a
    // second request for this node. The name is stored in the node because the notification holds
    // a pointer to it.
    n->behaviorAsked = true;
    n->behavior = b;
    SCN_ATTACH_BEHAVIOR pns{SC_ATTACH_BEHAVIOR, v.area, n, n->behavior.c_str(), nullptr, nullptr};
    trace("notify(attach behavior,%s,%s)", nodeName(n).c_str(), b.c_str());
    const uint32_t rc = v.callback(reinterpret_cast<SCITER_CALLBACK_NOTIFICATION *>(&pns), v.callbackParam);
    // The callback may have removed the node, so it is checked again before the handler is
    // attached.
    if (rc == 1 && pns.elementProc && alive(v, n)) attachHandler(n, pns.elementProc, pns.elementTag);
  }
}

// Must run while the subtree is still linked, since it is found by walking the children. Focus is
// dropped here without a FOCUS_LOST event.
void release(View &v, UiNode *n)
{
  if (!liveView(n)) return;
  for (const auto &el : elementsUnder(n->el))
  {
    auto it = v.nodes.find(el.get());
    if (it == v.nodes.end()) continue;
    UiNode *k = it->second;
    stopTimers(k);
    if (v.focus == k) v.focus = nullptr;
    if (v.dropDown.select == k) closeDropDown(v);
    // The list is moved out before any handler is called, so a nested release of the same node
    // finds none and each handler gets BEHAVIOR_DETACH once.
    const std::vector<Handler> handlers = std::move(k->handlers);
    k->handlers.clear();
    for (const Handler &h : handlers)
    {
      trace("detached(%s)", nodeName(k).c_str());
      INITIALIZATION_PARAMS ip{BEHAVIOR_DETACH};
      h.proc(h.tag, k, HANDLE_INITIALIZATION, &ip);
    }
  }
}

int attachWindowHandler(View &v, ElementEventProc proc, void *tag, uint32_t subscription)
{
  // A handler is identified by its procedure and tag together; attaching the same pair again only
  // changes its subscription.
  for (Handler &h : v.windowHandlers)
    if (h.proc == proc && h.tag == tag)
    {
      h.subscription = subscription;
      return SCDOM_OK;
    }
  v.windowHandlers.push_back(Handler{proc, tag, subscription});
  return SCDOM_OK;
}

int detachWindowHandler(View &v, ElementEventProc proc, void *tag)
{
  auto &hs = v.windowHandlers;
  const size_t before = hs.size();
  hs.erase(std::remove_if(hs.begin(), hs.end(), [&](const Handler &h) { return h.proc == proc && h.tag == tag; }),
           hs.end());
  // A list that did not shrink means the pair was not attached.
  return hs.size() < before ? SCDOM_OK : SCDOM_INVALID_PARAMETER;
}

void routeMouse(View &v, uint32_t cmd, int x, int y, uint32_t buttons)
{
  UiNode *hit = hitTest(v, x, y);
  if (!hit) return;
  switch (cmd)
  {
  case MOUSE_MOVE:
    track(v, hit, x, y);
    sendMouse(v, hit, MOUSE_MOVE, x, y, buttons);
    break;
  case MOUSE_DOWN:
    track(v, hit, x, y);
    // track has just rebuilt hoverPath for this hit, so a press on the select or inside it finds
    // the select there and keeps the list open. A press elsewhere closes it.
    if (v.dropDown.select && v.dropDown.select != hit &&
        !std::count(v.hoverPath.begin(), v.hoverPath.end(), v.dropDown.select))
      closeDropDown(v);
    v.pressed = hit;
    v.pressedButton = buttons;
    sendMouse(v, hit, MOUSE_DOWN, x, y, buttons);
    break;
  case MOUSE_UP:
  {
    // The press is cleared before the release is sent. A click follows only when the main button
    // went down and up on the same element; dragging from a to b gives none.
    UiNode *pressed = v.pressed;
    const uint32_t pressedButton = v.pressedButton;
    v.pressed = nullptr;
    sendMouse(v, hit, MOUSE_UP, x, y, buttons);
    if (pressed == hit && pressedButton == buttons && buttons == MAIN_MOUSE_BUTTON)
      sendMouse(v, hit, MOUSE_CLICK, x, y, buttons);
    break;
  }
  default:
    sendMouse(v, hit, cmd, x, y, buttons);
  }
  // Posted events are delivered only after the mouse event has finished its whole route.
  flushPosted(v);
}

bool routeSynthetic(View &v, MOUSE_PARAMS &p)
{
  // A live target from the caller is used as given; otherwise the point decides, and it is tested
  // before an open list is closed. No hover tracking happens here and no click is derived.
  UiNode *target = alive(v, p.target) ? p.target : hitTest(v, p.pos_view.x, p.pos_view.y);
  if ((p.cmd & 0xFF) == MOUSE_UP && v.dropDown.select) closeDropDown(v);
  if (!target) return false;
  p.target = target;
  const bool handled = route(v, target, HANDLE_MOUSE, p, builtinMouse);
  flushPosted(v);
  return handled;
}

bool routeBehavior(View &v, UiNode *source, uint32_t cmd, UiNode *target)
{
  // Events from a disabled source are dropped. The route starts at source, while target is only
  // passed along in heTarget.
  if (!alive(v, source) || isDisabled(source)) return false;
  BEHAVIOR_EVENT_PARAMS p{};
  p.cmd = cmd;
  p.heTarget = target;
  p.he = source;
  return route<BEHAVIOR_EVENT_PARAMS>(v, source, HANDLE_BEHAVIOR_EVENT, p);
}

void routeFocus(View &v, UiNode *target, uint32_t cmd)
{
  if (!alive(v, target)) return;
  FOCUS_PARAMS p{};
  p.cmd = cmd;
  p.target = target;
  route<FOCUS_PARAMS>(v, target, HANDLE_FOCUS, p);
}

// Only queues the event; whether the source is still in the document is checked at delivery.
void post(View &v, UiNode *source, uint32_t cmd, UiNode *target)
{
  v.posted.push_back(Posted{source, cmd, target});
}

void flushPosted(View &v)
{
  while (!v.posted.empty())
  {
    // Copied and removed before routing, because handlers may post more events. Those join the end
    // and are delivered by this same loop, oldest first.
    const Posted e = v.posted.front();
    v.posted.erase(v.posted.begin());
    routeBehavior(v, e.source, e.cmd, e.target);
  }
}

bool deliverTimer(UiNode *n, uintptr_t id)
{
  View *v = liveView(n);
  if (!v || !alive(*v, n)) return false;
  // True if at least one handler returned true. Timer events go only to the node's own handlers,
  // with no sinking, bubbling or window handlers.
  bool keep = false;
  const std::vector<Handler> handlers = n->handlers;
  for (const Handler &h : handlers)
  {
    if (!(h.subscription & HANDLE_TIMER) || !alive(*v, n)) continue;
    TIMER_PARAMS p{id};
    if (tracing())
      trace("event(group=16,cmd=0,flags=0x0,target=%s,receiver=%s,timer=%zu)", nodeName(n).c_str(), nodeName(n).c_str(),
            (size_t)id);
    if (h.proc(h.tag, n, HANDLE_TIMER, &p)) keep = true;
  }
  return keep;
}
} // namespace ui
