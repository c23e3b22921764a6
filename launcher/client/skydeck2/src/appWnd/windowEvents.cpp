// Window events to script functions and event-bus events, and the focus sink.
#include "appWindow.h"
#include "behaviours.h"

#include <tarsel/sqEventBus/sqEventBus.h>
#include <zenmo2/zeStr.h>

#include <strings.h>

namespace
{
// The function and event attributes of one event.
struct Names
{
  std::string function, event;
  bool any() const { return !function.empty() || !event.empty(); }
};

// An attribute as UTF-8, empty when it is missing or empty.
std::string attribute(HELEMENT he, const char *name)
{
  std::u16string value;
  if (SAPI()->SciterGetAttributeByNameCB(he, name, sciter_zestringw_getter, &value) != SCDOM_OK || value.empty())
    return {};
  return ZeStr::unicodeToUtf(value);
}

Names readNames(HELEMENT he, const char *function, const char *event)
{
  return {attribute(he, function), attribute(he, event)};
}

bool hasTag(HELEMENT he, const char *tag)
{
  std::string name;
  return he && SAPI()->SciterGetElementType(he, sciter_zestring_getter, &name) == SCDOM_OK &&
         strcasecmp(name.c_str(), tag) == 0;
}

HELEMENT parentOf(HELEMENT he)
{
  HELEMENT parent = nullptr;
  return SAPI()->SciterGetParentElement(he, &parent) == SCDOM_OK ? parent : nullptr;
}

// Gives the focus state to the page's focus sink, an input made as the root's first child on first need.
void focusSink()
{
  if (!AppWindow::fakeFocusTarget)
  {
    HELEMENT root = nullptr, sink = nullptr;
    if (SAPI()->SciterGetRootElement(AppWindow::appWnd, &root) != SCDOM_OK || !root) return;
    if (SAPI()->SciterCreateElement("input", nullptr, &sink) != SCDOM_OK || !sink) return;
    SAPI()->SciterInsertElement(sink, root, 0);
    // Out of the flow and unseen, so that the page neither moves nor shows it.
    SAPI()->SciterSetStyleAttribute(sink, "position", u"absolute");
    SAPI()->SciterSetStyleAttribute(sink, "visibility", u"hidden");
    AppWindow::fakeFocusTarget = sink;
  }
  SAPI()->SciterSetElementState(AppWindow::fakeFocusTarget, STATE_FOCUS, 0, false);
}

// The event when someone listens; else the function, unless an unheard event name ends it (mouse events).
bool dispatch(const Names &names, bool functionWhenUnheard)
{
  if (!names.event.empty())
  {
    if (sqeventbus::has_listeners(names.event.c_str(), "native"))
    {
      sqeventbus::send_event(names.event.c_str(), "native");
      return true;
    }
    if (!functionWhenUnheard) return false;
  }
  if (names.function.empty()) return false;
  if (window_hooks.runScriptFunc) window_hooks.runScriptFunc(names.function.c_str(), nullptr, true);
  return true;
}
} // namespace

bool AppEH::subscription(HELEMENT, uint32_t &groups)
{
  groups = HANDLE_MOUSE | HANDLE_FOCUS | HANDLE_BEHAVIOR_EVENT;
  return true;
}

bool AppEH::handle_mouse(HELEMENT he, MOUSE_PARAMS &params)
{
  static const char *const attrs[][2] = {{"onMouseEnter", "onMouseEnterEvent"},
                                         {"onMouseLeave", "onMouseLeaveEvent"},
                                         {"onMouseMove", "onMouseMoveEvent"},
                                         {"onMouseUp", "onMouseUpEvent"},
                                         {"onMouseDown", "onMouseDownEvent"}};
  Names names;
  if (params.cmd <= MOUSE_MOVE)
    names = readNames(he, attrs[params.cmd][0], attrs[params.cmd][1]);
  else if ((params.cmd == MOUSE_UP || params.cmd == MOUSE_DOWN) && params.button_state == MAIN_MOUSE_BUTTON)
    names = readNames(he, attrs[params.cmd][0], attrs[params.cmd][1]);
  else if (params.cmd == MOUSE_CLICK && params.button_state == MAIN_MOUSE_BUTTON)
    for (HELEMENT e = params.target; e && !names.any(); e = parentOf(e))
      names = readNames(e, "onClick", "onClickEvent");
  return dispatch(names, false);
}

bool AppEH::handle_focus(HELEMENT, FOCUS_PARAMS &params)
{
  const uint32_t cmd = params.cmd & 0xFF;
  if (cmd != FOCUS_LOST && cmd != FOCUS_REQUEST && cmd != FOCUS_ADVANCE_REQUEST) return false;
  params.cancel = true;
  return true;
}

bool AppEH::handle_event(HELEMENT he, BEHAVIOR_EVENT_PARAMS &params)
{
  Names names;
  switch (params.cmd)
  {
  case BUTTON_CLICK:
    if (hasTag(he, "button") && !hasTag(parentOf(he), "select")) focusSink();
    names = readNames(he, "onClick", "onClickEvent");
    break;
  case BUTTON_STATE_CHANGED:
    focusSink();
    names = readNames(he, "onChange", "onChangeEvent");
    break;
  case EDIT_VALUE_CHANGED:
  {
    HELEMENT parent = hasTag(he, "caption") ? parentOf(he) : nullptr;
    names = readNames(parent && hasTag(parent, "select") ? parent : he, "onChange", "onChangeEvent");
    break;
  }
  case SELECT_SELECTION_CHANGED:
    names = readNames(params.heTarget, "onChange", "onChangeEvent");
    break;
  default:
    return false;
  }
  return dispatch(names, true);
}
