// The table behind SciterAPI: argument checks, the main-thread rule and the call trace around each member.
#include "internal.h"

#include <cctype>
#include <gtk/gtk.h>

#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <thread>

namespace ui
{
// Holds the function table that SciterAPI hands out. Most members take the same path: they refuse
// a call off the main thread or on a bad handle, write one trace line, check the remaining
// arguments, then pass the work to a view or to a node helper. The first SciterAPI call records
// its own thread as the main one and opens the trace file, so it has to come from the thread that
// will make the guarded calls. The text conversions, the log and the HTML escaping at the end also
// serve the engine's other sources.
HWINDOW createWindow(uint32_t flags, const RECT *frame);

namespace
{
// Set once in api(). Until then it holds the id of no thread, so onMainThread refuses every
// caller.
std::thread::id mainThread;
// Null means tracing is off. It is set at most once, in api(), and stays open from then on.
FILE *traceFile;
// Keeps a trace line and its newline together when calls from several threads are traced.
std::mutex traceLock;

// A null pointer prints as a bare null, so the trace tells it apart from the text "null" in
// quotes.
std::string quoted(const char *s)
{
  return s ? std::string("\"") + s + "\"" : "null";
}
// The default length, the largest size_t, means the text ends at its zero; toUtf8 turns it into
// GLib's -1.
std::string quoted16(const char16_t *s, size_t n = (size_t)-1)
{
  return s ? quoted(toUtf8(s, n).c_str()) : "null";
}

// Fails a call off the main thread or on a null or stale handle.
#define GUARD_NODE(call, he)                                                                                           \
  if (!onMainThread(call)) return SCDOM_OPERATION_FAILED;                                                              \
  if (!(he)) return SCDOM_INVALID_HANDLE;                                                                              \
  if (!liveView(he)) return SCDOM_PASSIVE_HANDLE

// The three unnamed parameters are accepted for the signature's sake and ignored. A null frame
// reaches createWindow as null, though the trace shows it as four zeros.
HWINDOW sciterCreateWindow(uint32_t flags, const RECT *frame, void *, void *, HWINDOW)
{
  if (!onMainThread("CreateWindow")) return nullptr;
  trace("CreateWindow(%u,%d,%d,%d,%d)", flags, frame ? frame->left : 0, frame ? frame->top : 0,
        frame ? frame->right : 0, frame ? frame->bottom : 0);
  return createWindow(flags, frame);
}

// The callback and its parameter are stored in the view as a pair, replacing the earlier pair. An
// unknown window is ignored silently, as there is no result to report it.
void sciterSetCallback(HWINDOW hwnd, SciterHostCallback cb, void *param)
{
  if (!onMainThread("SetCallback")) return;
  trace("SetCallback()");
  if (View *v = viewOf(hwnd))
  {
    v->callback = cb;
    v->callbackParam = param;
  }
}

bool sciterLoadHtml(HWINDOW hwnd, const uint8_t *html, uint32_t size, const char16_t *)
{
  if (!onMainThread("LoadHtml")) return false;
  trace("LoadHtml(%u bytes)", size);
  View *v = viewOf(hwnd);
  // The byte count travels with the pointer, so the text needs no closing zero. An unknown window
  // or null html gives false before load is reached.
  return v && html && v->load(reinterpret_cast<const char *>(html), size);
}

// Unlike the other calls that take a window, this one has no main-thread check: a call from
// another thread goes on to dataReady. A null uri gives false, while null data is passed on.
bool sciterDataReady(HWINDOW hwnd, const char16_t *uri, const uint8_t *data, uint32_t size)
{
  trace("DataReady(%s,%u bytes)", quoted16(uri).c_str(), size);
  return uri && dataReady(hwnd, uri, data, size);
}

uint32_t sciterGetMinWidth(HWINDOW hwnd)
{
  if (!onMainThread("GetMinWidth")) return 0;
  trace("GetMinWidth()");
  View *v = viewOf(hwnd);
  // Asks for a layout one pixel wide, which content can't squeeze into, and reports the width that
  // layoutAt returns as the least one needed.
  return v ? (uint32_t)v->layoutAt(1) : 0;
}

uint32_t sciterGetMinHeight(HWINDOW hwnd, uint32_t width)
{
  if (!onMainThread("GetMinHeight")) return 0;
  trace("GetMinHeight(%u)", width);
  View *v = viewOf(hwnd);
  // The document is read directly below, so a view with nothing loaded has to leave here, with a
  // height of 0.
  if (!v || !v->doc) return 0;
  // The layout has to come first: the height read next is that of the document as last laid out,
  // here at the asked width.
  v->layoutAt((int)width);
  return (uint32_t)v->doc->height();
}

int sciterGetRootElement(HWINDOW hwnd, HELEMENT *phe)
{
  if (!onMainThread("GetRootElement")) return SCDOM_OPERATION_FAILED;
  trace("GetRootElement()");
  View *v = viewOf(hwnd);
  if (!v) return SCDOM_INVALID_HWND;
  if (!phe) return SCDOM_INVALID_PARAMETER;
  *phe = v->doc ? v->node(v->doc->root()) : nullptr;
  // A view without a document fails, but the caller's handle has been set to null by then and
  // holds no old value.
  return v->doc ? SCDOM_OK : SCDOM_OPERATION_FAILED;
}

int sciterGetFocusElement(HWINDOW hwnd, HELEMENT *phe)
{
  if (!onMainThread("GetFocusElement")) return SCDOM_OPERATION_FAILED;
  trace("GetFocusElement()");
  View *v = viewOf(hwnd);
  if (!v) return SCDOM_INVALID_HWND;
  if (!phe) return SCDOM_INVALID_PARAMETER;
  *phe = v->focus && v->inDocument(v->focus) ? v->focus : nullptr;
  // No focus, or a focused node that is no longer in the document, is a success with a null
  // handle; callers have to test the handle as well as the result.
  return SCDOM_OK;
}

// Calls cb once for each match until it returns true. The matches are gathered before the first
// call, so what the callback does to the tree doesn't change which nodes are on the list.
int sciterSelectElements(HELEMENT he, const char *css, SciterElementCallback cb, void *param)
{
  // The guard returns from this function by itself. It stands before the trace, so refused calls
  // leave no trace line and the code below can rely on a node with a live view.
  GUARD_NODE("SelectElements", he);
  trace("SelectElements(%s,%s)", nodeName(he).c_str(), quoted(css).c_str());
  if (!css || !cb) return SCDOM_INVALID_PARAMETER;
  bool parsed = true;
  std::vector<UiNode *> found = select(he, css, parsed);
  // A selector that doesn't parse still ends in SCDOM_OK with no callback; this log line is what
  // tells it from one that matches nothing.
  if (!parsed) logLine("selector %s does not parse; it finds nothing", quoted(css).c_str());
  for (UiNode *n : found)
    if (cb(n, param)) break;
  return SCDOM_OK;
}

int sciterGetParentElement(HELEMENT he, HELEMENT *out)
{
  GUARD_NODE("GetParentElement", he);
  trace("GetParentElement(%s)", nodeName(he).c_str());
  if (!out) return SCDOM_INVALID_PARAMETER;
  *out = parentOf(he);
  return SCDOM_OK;
}

int sciterGetChildrenCount(HELEMENT he, uint32_t *count)
{
  GUARD_NODE("GetChildrenCount", he);
  trace("GetChildrenCount(%s)", nodeName(he).c_str());
  if (!count) return SCDOM_INVALID_PARAMETER;
  *count = (uint32_t)childrenOf(he).size();
  return SCDOM_OK;
}

// Counts from zero. An index past the end is no error: with three children, n = 3 gives a null
// handle and SCDOM_OK.
int sciterGetNthChild(HELEMENT he, uint32_t n, HELEMENT *out)
{
  GUARD_NODE("GetNthChild", he);
  trace("GetNthChild(%s,%u)", nodeName(he).c_str(), n);
  if (!out) return SCDOM_INVALID_PARAMETER;
  std::vector<UiNode *> kids = childrenOf(he);
  *out = n < kids.size() ? kids[n] : nullptr;
  return SCDOM_OK;
}

int sciterGetElementType(HELEMENT he, LPCSTR_RECEIVER rcv, void *param)
{
  GUARD_NODE("GetElementType", he);
  trace("GetElementType(%s)", nodeName(he).c_str());
  if (!rcv) return SCDOM_INVALID_PARAMETER;
  const std::string tag = tagOf(he);
  // The text belongs to the local string, so the receiver has to copy what it wants to keep beyond
  // its call.
  rcv(tag.c_str(), (uint32_t)tag.size(), param);
  return SCDOM_OK;
}

int sciterCreateElement(const char *tag, const char16_t *text, HELEMENT *phe)
{
  if (!onMainThread("CreateElement")) return SCDOM_OPERATION_FAILED;
  trace("CreateElement(%s,%s)", quoted(tag).c_str(), quoted16(text).c_str());
  if (!phe || !tag) return SCDOM_INVALID_PARAMETER;
  // The call names no window, so the new element is made in the newest view; without a view there
  // is nowhere to make it.
  View *v = newestView();
  if (!v) return SCDOM_OPERATION_FAILED;
  return createElement(*v, tag, text, *phe) ? SCDOM_OK : SCDOM_INVALID_PARAMETER;
}

int sciterInsertElement(HELEMENT he, HELEMENT parent, uint32_t index)
{
  GUARD_NODE("InsertElement", he);
  trace("InsertElement(%s,%s,%u)", nodeName(he).c_str(), nodeName(parent).c_str(), index);
  return insertElement(he, parent, index) ? SCDOM_OK : SCDOM_INVALID_PARAMETER;
}

int sciterDetachElement(HELEMENT he)
{
  GUARD_NODE("DetachElement", he);
  trace("DetachElement(%s)", nodeName(he).c_str());
  return detachElement(he) ? SCDOM_OK : SCDOM_OPERATION_FAILED;
}

int sciterSetElementHtml(HELEMENT he, const uint8_t *html, uint32_t len, uint32_t where)
{
  GUARD_NODE("SetElementHtml", he);
  trace("SetElementHtml(%s,%u bytes,%u)", nodeName(he).c_str(), len, where);
  // Null html is given length 0 whatever len says, so no bytes are claimed behind a null pointer.
  return setHtml(he, reinterpret_cast<const char *>(html), html ? len : 0, where) ? SCDOM_OK : SCDOM_INVALID_PARAMETER;
}

int sciterSetElementText(HELEMENT he, const char16_t *text, uint32_t len)
{
  GUARD_NODE("SetElementText", he);
  trace("SetElementText(%s,%s)", nodeName(he).c_str(), quoted16(text, len).c_str());
  return setText(he, text, len) ? SCDOM_OK : SCDOM_OPERATION_FAILED;
}

int sciterGetAttributeByNameCB(HELEMENT he, const char *name, LPCWSTR_RECEIVER rcv, void *param)
{
  GUARD_NODE("GetAttributeByNameCB", he);
  trace("GetAttributeByNameCB(%s,%s)", nodeName(he).c_str(), quoted(name).c_str());
  if (!name || !rcv) return SCDOM_INVALID_PARAMETER;
  // HTML attribute names are ASCII case-insensitive, and the parser keeps them in lower case.
  std::string lower(name);
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // be.
  for (char &c : lower) c = char(tolower((unsigned char)c));
  const char *a = he->el->get_attr(lower.c_str());
  // An absent attribute leaves the receiver uncalled and still returns SCDOM_OK, while a present
  // but empty one calls it with length 0. Callers tell the two apart by that.
  if (a)
  {
    const std::u16string w = toUtf16(a);
    rcv(w.c_str(), (uint32_t)w.size(), param);
  }
  return SCDOM_OK;
}

int sciterSetAttributeByName(HELEMENT he, const char *name, const char16_t *value)
{
  GUARD_NODE("SetAttributeByName", he);
  trace("SetAttributeByName(%s,%s,%s)", nodeName(he).c_str(), quoted(name).c_str(), quoted16(value).c_str());
  if (!name || !*name) return SCDOM_INVALID_PARAMETER;
  setAttribute(he, name, value);
  return SCDOM_OK;
}

// Looks first at the value overlayValue gives for the node, then at what litehtml holds. Unlike
// the attribute getter it calls the receiver even when nothing is found, with an empty text.
int sciterGetStyleAttributeCB(HELEMENT he, const char *name, LPCWSTR_RECEIVER rcv, void *param)
{
  GUARD_NODE("GetStyleAttributeCB", he);
  trace("GetStyleAttributeCB(%s,%s)", nodeName(he).c_str(), quoted(name).c_str());
  if (!name || !rcv) return SCDOM_INVALID_PARAMETER;
  std::string value = overlayValue(he, name);
  if (value.empty())
  {
    // Visibility and display come from litehtml's computed state, not from a style text. Anything
    // but visible reads as "hidden"; a display other than none reads as empty, so "block" is never
    // reported from here.
    if (!strcmp(name, "visibility"))
      value = he->el->get_visibility() == litehtml::visibility_visible ? "visible" : "hidden";
    else if (!strcmp(name, "display"))
      value = he->el->get_display() == litehtml::display_none ? "none" : "";
    else if (const char *p = he->el->get_style_property(name, false, nullptr))
      value = p;
  }
  const std::u16string w = toUtf16(value);
  rcv(w.c_str(), (uint32_t)w.size(), param);
  return SCDOM_OK;
}

int sciterSetStyleAttribute(HELEMENT he, const char *name, const char16_t *value)
{
  GUARD_NODE("SetStyleAttribute", he);
  trace("SetStyleAttribute(%s,%s,%s)", nodeName(he).c_str(), quoted(name).c_str(), quoted16(value).c_str());
  if (!name || !*name) return SCDOM_INVALID_PARAMETER;
  // The value goes back into a style text: characters that would end the declaration are refused.
  const std::string val = toUtf8(value ? value : u"");
  // For example "10px 20px" passes, while "red;width:0" is refused at its semicolon. The name is
  // held to more: a colon or a space in it is refused too. Double quotes are refused in both, so a
  // quoted font name needs single ones.
  if (val.find_first_of(";{}\"<>") != std::string::npos || strpbrk(name, ";:{}\"<> ")) return SCDOM_INVALID_PARAMETER;
  setStyle(he, name, val);
  return SCDOM_OK;
}

// Without force this only checks the handle and writes the trace. With it the node's whole view is
// laid out before the call returns.
int sciterUpdateElement(HELEMENT he, bool force)
{
  GUARD_NODE("UpdateElement", he);
  trace("UpdateElement(%s,%d)", nodeName(he).c_str(), force ? 1 : 0);
  if (force) liveView(he)->layoutNow();
  return SCDOM_OK;
}

int sciterGetElementLocation(HELEMENT he, RECT *loc, uint32_t areas)
{
  GUARD_NODE("GetElementLocation", he);
  trace("GetElementLocation(%s,%u)", nodeName(he).c_str(), areas);
  // ROOT_RELATIVE has to be the exact value; combined with further bits it is refused.
  if (!loc || areas != ROOT_RELATIVE) return SCDOM_INVALID_PARAMETER;
  return contentBox(he, *loc) ? SCDOM_OK : SCDOM_OPERATION_FAILED;
}

int sciterGetElementState(HELEMENT he, uint32_t *bits)
{
  GUARD_NODE("GetElementState", he);
  trace("GetElementState(%s)", nodeName(he).c_str());
  if (!bits) return SCDOM_INVALID_PARAMETER;
  *bits = he->state;
  return SCDOM_OK;
}

// Takes the bits to set and the bits to clear as two masks and leaves applying them, and the
// update flag, to setState.
int sciterSetElementState(HELEMENT he, uint32_t set, uint32_t clear, bool update)
{
  GUARD_NODE("SetElementState", he);
  trace("SetElementState(%s,0x%x,0x%x,update=%d)", nodeName(he).c_str(), set, clear, update ? 1 : 0);
  setState(he, set, clear, update);
  return SCDOM_OK;
}

int sciterControlGetType(HELEMENT he, uint32_t *type)
{
  GUARD_NODE("ControlGetType", he);
  trace("ControlGetType(%s)", nodeName(he).c_str());
  if (!type) return SCDOM_INVALID_PARAMETER;
  *type = controlType(he);
  return SCDOM_OK;
}

int sciterGetValue(HELEMENT he, VALUE *out)
{
  GUARD_NODE("GetValue", he);
  trace("GetValue(%s)", nodeName(he).c_str());
  return elementValue(he, out);
}

int sciterSetValue(HELEMENT he, const VALUE *val)
{
  GUARD_NODE("SetValue", he);
  trace("SetValue(%s,%s)", nodeName(he).c_str(), val ? valueText(*val).c_str() : "null");
  // A null value is traced as null and passed on; the result is whatever setElementValue decides.
  return setElementValue(he, val);
}
int sciterWindowAttachEventHandler(HWINDOW hwnd, ElementEventProc proc, void *tag, uint32_t subscription)
{
  if (!onMainThread("WindowAttachEventHandler")) return SCDOM_OPERATION_FAILED;
  trace("WindowAttachEventHandler(0x%x)", subscription);
  View *v = viewOf(hwnd);
  if (!v) return SCDOM_INVALID_HWND;
  if (!proc) return SCDOM_INVALID_PARAMETER;
  // The handler is identified by proc and tag together, the pair that the detach call takes to
  // find it again.
  return attachWindowHandler(*v, proc, tag, subscription);
}

int sciterWindowDetachEventHandler(HWINDOW hwnd, ElementEventProc proc, void *tag)
{
  if (!onMainThread("WindowDetachEventHandler")) return SCDOM_OPERATION_FAILED;
  trace("WindowDetachEventHandler()");
  View *v = viewOf(hwnd);
  if (!v) return SCDOM_INVALID_HWND;
  return detachWindowHandler(*v, proc, tag);
}

// The result says whether the event was routed to a view, and processed whether it was handled
// there. An event that nothing handles gives true with processed false.
bool sciterTraverseUIEvent(uint32_t evt, void *params, bool *processed)
{
  if (!onMainThread("TraverseUIEvent")) return false;
  // Cleared before the remaining checks, so a refused event type or null params can't leave an old
  // true behind. A call off the main thread returns earlier and leaves it untouched.
  if (processed) *processed = false;
  if (evt != HANDLE_MOUSE || !params) return false;
  auto *p = static_cast<MOUSE_PARAMS *>(params);
  trace("TraverseUIEvent(%u,cmd=%u,%s,buttons=%u)", evt, p->cmd, nodeName(p->target).c_str(), p->button_state);
  // A target without a live view doesn't fail the call; the event goes to the newest view instead.
  View *v = liveView(p->target) ? liveView(p->target) : newestView();
  if (!v) return false;
  const bool handled = routeSynthetic(*v, *p);
  if (processed) *processed = handled;
  return true;
}

int sciterSetTimer(HELEMENT he, uint32_t ms, uintptr_t id)
{
  GUARD_NODE("SetTimer", he);
  trace("SetTimer(%s,%u,%zu)", nodeName(he).c_str(), ms, (size_t)id);
  return setTimer(he, ms, id);
}

// This and the other value wrappers trace and pass on, with no main-thread check, so their trace
// lines may come from several threads.
uint32_t traceValueInit(VALUE *v)
{
  trace("ValueInit()");
  return valueInit(v);
}

uint32_t traceValueClear(VALUE *v)
{
  trace("ValueClear()");
  return valueClear(v);
}

uint32_t traceValueIntData(const VALUE *v, int32_t *out)
{
  trace("ValueIntData()");
  return valueIntData(v, out);
}

uint32_t traceValueIntDataSet(VALUE *v, int32_t data, uint32_t type, uint32_t units)
{
  trace("ValueIntDataSet(%d,%u,%u)", data, type, units);
  return valueIntDataSet(v, data, type, units);
}

uint32_t traceValueFloatData(const VALUE *v, double *out)
{
  trace("ValueFloatData()");
  return valueFloatData(v, out);
}

uint32_t traceValueFloatDataSet(VALUE *v, double data, uint32_t type, uint32_t units)
{
  trace("ValueFloatDataSet(%g,%u,%u)", data, type, units);
  return valueFloatDataSet(v, data, type, units);
}

uint32_t traceValueStringData(const VALUE *v, const char16_t **chars, uint32_t *num)
{
  trace("ValueStringData()");
  return valueStringData(v, chars, num);
}

uint32_t traceValueStringDataSet(VALUE *v, const char16_t *chars, uint32_t num, uint32_t units)
{
  trace("ValueStringDataSet(%s,%u)", quoted16(chars, num).c_str(), units);
  return valueStringDataSet(v, chars, num, units);
}

// Designated initializers have to follow the order in which UiEngineApi declares its members, so a
// new entry goes in at its declared place. A member left out here would be null to callers.
UiEngineApi table = {
    .version = 1,
    .SciterCreateWindow = sciterCreateWindow,
    .SciterSetCallback = sciterSetCallback,
    .SciterLoadHtml = sciterLoadHtml,
    .SciterDataReady = sciterDataReady,
    .SciterGetMinWidth = sciterGetMinWidth,
    .SciterGetMinHeight = sciterGetMinHeight,
    .SciterWindowAttachEventHandler = sciterWindowAttachEventHandler,
    .SciterWindowDetachEventHandler = sciterWindowDetachEventHandler,
    .SciterTraverseUIEvent = sciterTraverseUIEvent,
    .SciterGetRootElement = sciterGetRootElement,
    .SciterGetFocusElement = sciterGetFocusElement,
    .SciterSelectElements = sciterSelectElements,
    .SciterGetParentElement = sciterGetParentElement,
    .SciterGetChildrenCount = sciterGetChildrenCount,
    .SciterGetNthChild = sciterGetNthChild,
    .SciterGetElementType = sciterGetElementType,
    .SciterCreateElement = sciterCreateElement,
    .SciterInsertElement = sciterInsertElement,
    .SciterDetachElement = sciterDetachElement,
    .SciterSetElementHtml = sciterSetElementHtml,
    .SciterSetElementText = sciterSetElementText,
    .SciterGetAttributeByNameCB = sciterGetAttributeByNameCB,
    .SciterSetAttributeByName = sciterSetAttributeByName,
    .SciterGetStyleAttributeCB = sciterGetStyleAttributeCB,
    .SciterSetStyleAttribute = sciterSetStyleAttribute,
    .SciterUpdateElement = sciterUpdateElement,
    .SciterGetElementLocation = sciterGetElementLocation,
    .SciterGetElementState = sciterGetElementState,
    .SciterSetElementState = sciterSetElementState,
    .SciterControlGetType = sciterControlGetType,
    .SciterGetValue = sciterGetValue,
    .SciterSetValue = sciterSetValue,
    .SciterSetTimer = sciterSetTimer,
    .ValueInit = traceValueInit,
    .ValueClear = traceValueClear,
    .ValueIntData = traceValueIntData,
    .ValueIntDataSet = traceValueIntDataSet,
    .ValueFloatData = traceValueFloatData,
    .ValueFloatDataSet = traceValueFloatDataSet,
    .ValueStringData = traceValueStringData,
    .ValueStringDataSet = traceValueStringDataSet,
};
} // namespace

// Every caller gets the same table. call_once makes a second thread wait until the first has
// finished the set-up, so no one gets the table before the main thread is known.
UiEngineApi *api()
{
  static std::once_flag once;
  std::call_once(once,
                 []
                 {
                   mainThread = std::this_thread::get_id();
                   // The variable is read once, at the first call; changing it later has no
                   // effect. Unset or empty leaves tracing off.
                   if (const char *path = getenv("UISTAND_TRACE"); path && *path)
                   {
                     // Mode "w" empties a trace left by an earlier run. If opening fails, the
                     // engine runs on without a trace.
                     traceFile = fopen(path, "w");
                     if (!traceFile) logLine("can't open the trace file %s", path);
                   }
                 });
  return &table;
}

bool onMainThread(const char *call)
{
  if (std::this_thread::get_id() == mainThread) return true;
  // With a null name the check is silent, for callers that only want to know.
  if (call) logLine("%s called off the main thread: refused", call);
  return false;
}

// Lets callers skip building costly trace arguments, since those are evaluated before trace() can
// see that tracing is off.
bool tracing()
{
  return traceFile != nullptr;
}

void trace(const char *fmt, ...)
{
  if (!traceFile) return;
  std::lock_guard<std::mutex> lock(traceLock);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(traceFile, fmt, ap);
  va_end(ap);
  fputc('\n', traceFile);
  // Flushed line by line, so the calls leading up to a crash are already in the file.
  fflush(traceFile);
}

void logLine(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  fputs("uiengine: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

std::string toUtf8(const char16_t *s, size_t n)
{
  if (!s) return "";
  // GLib takes a negative length as "up to the closing zero".
  glong len = n == (size_t)-1 ? -1 : (glong)n;
  char *out = g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(s), len, nullptr, nullptr, nullptr);
  // GLib returns null for invalid UTF-16, such as half a surrogate pair; that becomes an empty
  // text, not an error. g_free accepts the null.
  std::string r = out ? out : "";
  g_free(out);
  return r;
}

// Invalid UTF-8 gives an empty text. The length counts UTF-16 units, not characters: one beyond
// U+FFFF takes two.
std::u16string toUtf16(const std::string &s)
{
  glong written = 0;
  gunichar2 *out = g_utf8_to_utf16(s.data(), (glong)s.size(), nullptr, &written, nullptr);
  std::u16string r = out ? std::u16string(reinterpret_cast<const char16_t *>(out), (size_t)written) : u"";
  g_free(out);
  return r;
}

// Each input character is replaced once and the output isn't read again, so "a<b" becomes "a&lt;b"
// and its new ampersand stays as it is. Both kinds of quote are replaced, so the result also fits
// inside an attribute value. UTF-8 text passes whole, as its multi-byte sequences contain none of
// these characters.
std::string escapeHtml(const std::string &s)
{
  std::string out;
  out.reserve(s.size());
  for (char c : s)
  {
    switch (c)
    {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}
} // namespace ui

// C linkage keeps the name unmangled and default visibility keeps it exported even in a build that
// hides symbols, so a host can look it up by name.
extern "C" __attribute__((visibility("default"))) UiEngineApi *SciterAPI()
{
  return ui::api();
}
