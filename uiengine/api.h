// The UI engine's public interface: the table that `SciterAPI` returns, its types and constants, and the test hook.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The window handle is the view's GtkDrawingArea; its toplevel is a GtkWindow.
typedef struct _GtkWidget *HWINDOW;
// An element handle; it stays allocated for the process, so a handle of an unloaded page is safe to pass.
typedef struct UiNode *HELEMENT;

struct RECT
{
  int left, top, right, bottom;
};

// A value: the type, its units, and the payload (an integer, a double's bits, or an owned string).
struct VALUE
{
  uint32_t t;
  uint32_t u;
  uint64_t d;
};

enum VALUE_TYPE : uint32_t
{
  T_UNDEFINED = 0,
  T_NULL = 1,
  T_BOOL = 2,
  T_INT = 3,
  T_FLOAT = 4,
  T_STRING = 5,
};

// Results of the value functions.
enum VALUE_RESULT : uint32_t
{
  HV_OK = 0,
  HV_BAD_PARAMETER = 1,
  HV_INCOMPATIBLE_TYPE = 2,
};

// Results of the element functions.
enum SCDOM_RESULT : int
{
  SCDOM_OK = 0,
  SCDOM_INVALID_HWND = 1,
  SCDOM_INVALID_HANDLE = 2,
  SCDOM_PASSIVE_HANDLE = 3,
  SCDOM_INVALID_PARAMETER = 4,
  SCDOM_OPERATION_FAILED = 5,
};

// SciterSetElementHtml placement.
enum SET_ELEMENT_HTML : uint32_t
{
  SIH_REPLACE_CONTENT = 0,
  SIH_INSERT_AT_START = 1,
  SIH_APPEND_AFTER_LAST = 2,
  SOH_REPLACE = 3,
};

// SciterGetElementLocation areas: the content box relative to the root.
constexpr uint32_t ROOT_RELATIVE = 0x01;

// Window flags of SciterCreateWindow.
enum SCITER_CREATE_WINDOW_FLAGS : uint32_t
{
  SW_CHILD = 1,
  SW_TITLEBAR = 2,
  SW_RESIZEABLE = 4,
  SW_CONTROLS = 16,
};

// Element state bits.
constexpr uint32_t STATE_LINK = 0x1;
constexpr uint32_t STATE_HOVER = 0x2;
constexpr uint32_t STATE_ACTIVE = 0x4;
constexpr uint32_t STATE_FOCUS = 0x8;
constexpr uint32_t STATE_VISITED = 0x10;
constexpr uint32_t STATE_CURRENT = 0x20;
constexpr uint32_t STATE_CHECKED = 0x40;
constexpr uint32_t STATE_DISABLED = 0x80;
constexpr uint32_t STATE_READONLY = 0x100;
constexpr uint32_t STATE_EXPANDED = 0x200;
constexpr uint32_t STATE_COLLAPSED = 0x400;
constexpr uint32_t STATE_INCOMPLETE = 0x800;
constexpr uint32_t STATE_ANIMATING = 0x1000;
constexpr uint32_t STATE_FOCUSABLE = 0x2000;
constexpr uint32_t STATE_ANCHOR = 0x4000;
constexpr uint32_t STATE_SYNTHETIC = 0x8000;
constexpr uint32_t STATE_OWNS_POPUP = 0x10000;
constexpr uint32_t STATE_TABFOCUS = 0x20000;
constexpr uint32_t STATE_EMPTY = 0x40000;
constexpr uint32_t STATE_BUSY = 0x80000;
constexpr uint32_t STATE_PRESSED = 0x4000000;
constexpr uint32_t STATE_POPUP = 0x8000000;

// SciterControlGetType: 6 and 8 are fixed by the callers; the others are this engine's.
enum CTL_TYPE : uint32_t
{
  CTL_NO = 0,
  CTL_UNKNOWN = 1,
  CTL_EDIT = 2,
  CTL_NUMERIC = 3,
  CTL_CLICKABLE = 4,
  CTL_BUTTON = 5,
  CTL_CHECKBOX = 6,
  CTL_RADIO = 7,
  CTL_SELECT_SINGLE = 8,
  CTL_TEXTAREA = 9,
  CTL_HYPERLINK = 10,
};

// Host notifications.
enum SC_NOTIFICATION : uint32_t
{
  SC_LOAD_DATA = 1,
  SC_ATTACH_BEHAVIOR = 4,
};

// Answers to SC_LOAD_DATA.
enum SC_LOAD_DATA_RETURN_CODES : uint32_t
{
  LOAD_OK = 0,
  LOAD_DISCARD = 1,
};

struct SCITER_CALLBACK_NOTIFICATION
{
  uint32_t code;
  HWINDOW hwnd;
};

// SC_LOAD_DATA: the URI as the page wrote it; the host may answer with bytes in outData/outDataSize or through
// SciterDataReady, during the callback or later.
struct SCN_LOAD_DATA
{
  uint32_t code;
  HWINDOW hwnd;
  const char16_t *uri;
  const uint8_t *outData;
  uint32_t outDataSize;
  uint32_t dataType;
  void *requestId;
  HELEMENT principal;
  HELEMENT initiator;
};

// Element procedure: returns true when the event is handled.
typedef bool (*ElementEventProc)(void *tag, HELEMENT he, uint32_t evtg, void *prms);

// SC_ATTACH_BEHAVIOR: the host fills elementProc and elementTag and answers 1, or answers 0.
struct SCN_ATTACH_BEHAVIOR
{
  uint32_t code;
  HWINDOW hwnd;
  HELEMENT element;
  const char *behaviorName;
  ElementEventProc elementProc;
  void *elementTag;
};

typedef uint32_t (*SciterHostCallback)(SCITER_CALLBACK_NOTIFICATION *pns, void *callbackParam);
typedef void (*LPCWSTR_RECEIVER)(const char16_t *str, uint32_t num, void *param);
typedef void (*LPCSTR_RECEIVER)(const char *str, uint32_t num, void *param);
typedef void (*LPCBYTE_RECEIVER)(const uint8_t *str, uint32_t num, void *param);
// Called per match in document order; true stops the walk.
typedef bool (*SciterElementCallback)(HELEMENT he, void *param);

// Event groups (subscription bits) and their parameters.
enum EVENT_GROUPS : uint32_t
{
  HANDLE_INITIALIZATION = 0x0000,
  HANDLE_MOUSE = 0x0001,
  HANDLE_KEY = 0x0002,
  HANDLE_FOCUS = 0x0004,
  HANDLE_TIMER = 0x0010,
  HANDLE_BEHAVIOR_EVENT = 0x0100,
  SUBSCRIPTIONS_REQUEST = 0xFFFFFFFF,
};

// Phase and handled flags, above any plain command.
constexpr uint32_t SINKING = 0x100;
constexpr uint32_t HANDLED = 0x200;

enum MOUSE_EVENTS : uint32_t
{
  MOUSE_ENTER = 0,
  MOUSE_LEAVE = 1,
  MOUSE_MOVE = 2,
  MOUSE_UP = 3,
  MOUSE_DOWN = 4,
  MOUSE_CLICK = 0xFF,
};

constexpr uint32_t MAIN_MOUSE_BUTTON = 1;
constexpr uint32_t PROP_MOUSE_BUTTON = 2;
constexpr uint32_t MIDDLE_MOUSE_BUTTON = 4;

enum BEHAVIOR_EVENTS : uint32_t
{
  BUTTON_CLICK = 0,
  BUTTON_STATE_CHANGED = 2,
  EDIT_VALUE_CHANGED = 4,
  SELECT_SELECTION_CHANGED = 5,
};

enum FOCUS_EVENTS : uint32_t
{
  FOCUS_OUT = 0,
  FOCUS_IN = 1,
  FOCUS_LOST = 3,
  FOCUS_REQUEST = 4,
  FOCUS_ADVANCE_REQUEST = 5,
};

enum INITIALIZATION_EVENTS : uint32_t
{
  BEHAVIOR_DETACH = 0,
  BEHAVIOR_ATTACH = 1,
};

struct POINT
{
  int x, y;
};

struct INITIALIZATION_PARAMS
{
  uint32_t cmd;
};

struct MOUSE_PARAMS
{
  uint32_t cmd;
  HELEMENT target;
  POINT pos;
  POINT pos_view;
  uint32_t button_state;
  uint32_t alt_state;
  uint32_t cursor_type;
  bool is_on_icon;
  HELEMENT dragging;
  uint32_t dragging_mode;
};

struct FOCUS_PARAMS
{
  uint32_t cmd;
  HELEMENT target;
  bool by_mouse_click;
  bool cancel;
};

struct TIMER_PARAMS
{
  uintptr_t timerId;
};

struct BEHAVIOR_EVENT_PARAMS
{
  uint32_t cmd;
  HELEMENT heTarget;
  HELEMENT he;
  uintptr_t reason;
  VALUE data;
};

// The table. Members keep the engine's names; GetChildrenCount, GetNthChild and GetElementType are this engine's.
struct UiEngineApi
{
  uint32_t version;

  // Window and page.
  HWINDOW (*SciterCreateWindow)(uint32_t flags, const RECT *frame, void *delegate, void *delegateParam, HWINDOW parent);
  void (*SciterSetCallback)(HWINDOW hwnd, SciterHostCallback cb, void *cbParam);
  bool (*SciterLoadHtml)(HWINDOW hwnd, const uint8_t *html, uint32_t htmlSize, const char16_t *baseUrl);
  bool (*SciterDataReady)(HWINDOW hwnd, const char16_t *uri, const uint8_t *data, uint32_t dataLength);
  uint32_t (*SciterGetMinWidth)(HWINDOW hwnd);
  uint32_t (*SciterGetMinHeight)(HWINDOW hwnd, uint32_t width);
  int (*SciterWindowAttachEventHandler)(HWINDOW hwnd, ElementEventProc pep, void *tag, uint32_t subscription);
  int (*SciterWindowDetachEventHandler)(HWINDOW hwnd, ElementEventProc pep, void *tag);
  bool (*SciterTraverseUIEvent)(uint32_t evt, void *eventCtlStruct, bool *bOutProcessed);

  // Elements.
  int (*SciterGetRootElement)(HWINDOW hwnd, HELEMENT *phe);
  int (*SciterGetFocusElement)(HWINDOW hwnd, HELEMENT *phe);
  int (*SciterSelectElements)(HELEMENT he, const char *cssSelectors, SciterElementCallback callback, void *param);
  int (*SciterGetParentElement)(HELEMENT he, HELEMENT *pParentHe);
  int (*SciterGetChildrenCount)(HELEMENT he, uint32_t *count);
  int (*SciterGetNthChild)(HELEMENT he, uint32_t n, HELEMENT *phe);
  int (*SciterGetElementType)(HELEMENT he, LPCSTR_RECEIVER rcv, void *param);
  int (*SciterCreateElement)(const char *tagname, const char16_t *textOrNull, HELEMENT *phe);
  int (*SciterInsertElement)(HELEMENT he, HELEMENT hparent, uint32_t index);
  int (*SciterDetachElement)(HELEMENT he);
  int (*SciterSetElementHtml)(HELEMENT he, const uint8_t *html, uint32_t htmlLength, uint32_t where);
  int (*SciterSetElementText)(HELEMENT he, const char16_t *utf16, uint32_t length);
  int (*SciterGetAttributeByNameCB)(HELEMENT he, const char *name, LPCWSTR_RECEIVER rcv, void *param);
  int (*SciterSetAttributeByName)(HELEMENT he, const char *name, const char16_t *value);
  int (*SciterGetStyleAttributeCB)(HELEMENT he, const char *name, LPCWSTR_RECEIVER rcv, void *param);
  int (*SciterSetStyleAttribute)(HELEMENT he, const char *name, const char16_t *value);
  int (*SciterUpdateElement)(HELEMENT he, bool forceRender);
  int (*SciterGetElementLocation)(HELEMENT he, RECT *pLocation, uint32_t areas);
  int (*SciterGetElementState)(HELEMENT he, uint32_t *pstateBits);
  int (*SciterSetElementState)(HELEMENT he, uint32_t stateBitsToSet, uint32_t stateBitsToClear, bool updateView);
  int (*SciterControlGetType)(HELEMENT he, uint32_t *pType);
  int (*SciterGetValue)(HELEMENT he, VALUE *pval);
  int (*SciterSetValue)(HELEMENT he, const VALUE *pval);
  int (*SciterSetTimer)(HELEMENT he, uint32_t milliseconds, uintptr_t timerId);

  // Values.
  uint32_t (*ValueInit)(VALUE *pval);
  uint32_t (*ValueClear)(VALUE *pval);
  uint32_t (*ValueIntData)(const VALUE *pval, int32_t *pData);
  uint32_t (*ValueIntDataSet)(VALUE *pval, int32_t data, uint32_t type, uint32_t units);
  uint32_t (*ValueFloatData)(const VALUE *pval, double *pData);
  uint32_t (*ValueFloatDataSet)(VALUE *pval, double data, uint32_t type, uint32_t units);
  uint32_t (*ValueStringData)(const VALUE *pval, const char16_t **pChars, uint32_t *pNumChars);
  uint32_t (*ValueStringDataSet)(VALUE *pval, const char16_t *chars, uint32_t numChars, uint32_t units);
};

// The test hook: inert unless a test calls it or UISTAND_CONTROL names a socket. Texts returned stay valid until the
// next call of the same member.
struct UiStandInTest
{
  // One line per node under each match of the selector (every node when null or empty).
  const char *(*dump)(HWINDOW hwnd, const char *selector);
  // Writes the window's picture; false when it can't.
  bool (*png)(HWINDOW hwnd, const char *file);
  // Runs the main context until no layout, load or redraw is pending; false when that takes over timeoutMs.
  bool (*idle)(HWINDOW hwnd, uint32_t timeoutMs);
  // Runs one command line of the socket protocol and returns its answer line ("ok ..." or "error ...").
  const char *(*command)(HWINDOW hwnd, const char *line);
  // Microseconds of the monotonic clock when the first frame was drawn (0 before it).
  int64_t (*firstFrameUs)(HWINDOW hwnd);
};

extern "C"
{
  // The engine's one entry. Calls no GTK function; the first call marks the calling thread as the main thread.
  UiEngineApi *SciterAPI();
  UiStandInTest *UiStandInTestApi();
}

// The SDK classes: an element or window event handler with its standard element procedure, and the list of
// behaviour factories that the host searches when a page asks for a behaviour.
namespace sciter
{
class event_handler
{
public:
  virtual ~event_handler() = default;
  virtual void detached(HELEMENT) {}
  virtual void attached(HELEMENT) {}
  // The groups the handler wants; by default all of them.
  virtual bool subscription(HELEMENT, uint32_t &groups)
  {
    groups = HANDLE_MOUSE | HANDLE_KEY | HANDLE_FOCUS | HANDLE_TIMER | HANDLE_BEHAVIOR_EVENT;
    return true;
  }
  virtual bool handle_mouse(HELEMENT, MOUSE_PARAMS &) { return false; }
  virtual bool handle_focus(HELEMENT, FOCUS_PARAMS &) { return false; }
  virtual bool handle_timer(HELEMENT, TIMER_PARAMS &) { return false; }
  virtual bool handle_event(HELEMENT, BEHAVIOR_EVENT_PARAMS &) { return false; }

  // The element procedure: tag is the handler.
  static bool element_proc(void *tag, HELEMENT he, uint32_t evtg, void *prms)
  {
    auto *self = static_cast<event_handler *>(tag);
    switch (evtg)
    {
    case SUBSCRIPTIONS_REQUEST:
      return self->subscription(he, *static_cast<uint32_t *>(prms));
    case HANDLE_INITIALIZATION:
      if (static_cast<INITIALIZATION_PARAMS *>(prms)->cmd == BEHAVIOR_DETACH)
        self->detached(he);
      else
        self->attached(he);
      return true;
    case HANDLE_MOUSE:
      return self->handle_mouse(he, *static_cast<MOUSE_PARAMS *>(prms));
    case HANDLE_FOCUS:
      return self->handle_focus(he, *static_cast<FOCUS_PARAMS *>(prms));
    case HANDLE_TIMER:
      return self->handle_timer(he, *static_cast<TIMER_PARAMS *>(prms));
    case HANDLE_BEHAVIOR_EVENT:
      return self->handle_event(he, *static_cast<BEHAVIOR_EVENT_PARAMS *>(prms));
    }
    return false;
  }
};

class behavior_factory
{
public:
  // Pushes the factory at the head of the list.
  explicit behavior_factory(const char *external_name) : name(external_name), next(root) { root = this; }
  virtual ~behavior_factory() = default;
  // The handler for the element, or null.
  virtual event_handler *create(HELEMENT he) = 0;

  const char *name;
  behavior_factory *next;
  static inline behavior_factory *root = nullptr;
};
} // namespace sciter
