// The application window's DOM operations, values, caption and message boxes.
#include "appWindow.h"

#include "linuxDesktop.h"

#include "../shellState.h"

#include <debug/kor_log.h>
#include <zenmo2/zeStr.h>
#include <zenmo2/zeWatchdog.h>

#include <cstring>
#include <strings.h>
#include <gtk/gtk.h>
#include <string_view>
#include <unordered_map>
#include <utility>

// Lets native code read and change the page in the application window through the Sciter API, and
// asks the user questions in message boxes. Callers name an element by id, or by selector where a
// method takes a target. Ids are resolved by findElement from an index that domChanged marks
// stale, so code that adds, removes or renames elements must call domChanged before the next
// lookup. Values travel in a VALUE that is initialised, filled and cleared around each transfer,
// and texts are converted between UTF-8 and UTF-16 on the way. A message goes to the box set by
// set_message_box, else to a modal GTK dialog.
std::string AppWindow::retBuff;
// Conversion buffer shared by setAttribute and setValueStr; each call overwrites the text of the
// one before.
std::u16string AppWindow::unicodeStr;

namespace
{
UiEngineApi *api()
{
  return SAPI();
}

std::u16string attribute(HELEMENT he, const char *name)
{
  // Starts empty, so an attribute that delivers no text reads as an empty string.
  std::u16string value;
  api()->SciterGetAttributeByNameCB(he, name, sciter_zestringw_getter, &value);
  return value;
}

std::u16string styleOf(HELEMENT he, const char *name)
{
  std::u16string value;
  api()->SciterGetStyleAttributeCB(he, name, sciter_zestringw_getter, &value);
  return value;
}

// The first element under `he` (itself included), in document order, whose id is `id`.
HELEMENT findById(HELEMENT he, const std::u16string &id)
{
  // Testing the element before its children is what makes the walk follow document order.
  if (attribute(he, "id") == id) return he;
  uint32_t count = 0;
  api()->SciterGetChildrenCount(he, &count);
  for (uint32_t i = 0; i < count; i++)
  {
    HELEMENT child = nullptr;
    if (api()->SciterGetNthChild(he, i, &child) != SCDOM_OK || !child) continue;
    if (HELEMENT found = findById(child, id)) return found;
  }
  return nullptr;
}

// The page's ids (UTF-8) to the first element of each in document order. Built by the first lookup after a page
// load or a content change made through the window, so that lookups by id never rescan the page.
struct IdHash
{
  using is_transparent = void;
  // Taking a view, together with equal_to<>, lets find look up a C string without building a
  // std::string. The standard gives a string and a view of the same text equal hashes.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// The handles are stored without taking a reference, so an entry may be used only while indexFresh
// is true and the root is still indexedRoot.
std::unordered_map<std::string, HELEMENT, IdHash, std::equal_to<>> idIndex;
// The root the index was built from. A different root gives a reloaded page away even when nobody
// called domChanged.
HELEMENT indexedRoot = nullptr;
bool indexFresh = false;

// One id buffer serves the whole recursion, so its text must be used before descending to the
// children, which overwrite it.
void indexSubtree(HELEMENT he, std::string &id)
{
  id.clear();
  api()->SciterGetAttributeByNameCB(he, "id", sciter_zestringw_to_string_getter, &id);
  // try_emplace keeps an existing entry: of two elements with the same id, the one earlier in the
  // document wins.
  if (!id.empty()) idIndex.try_emplace(id, he);
  uint32_t count = 0;
  api()->SciterGetChildrenCount(he, &count);
  for (uint32_t i = 0; i < count; i++)
  {
    HELEMENT child = nullptr;
    if (api()->SciterGetNthChild(he, i, &child) == SCDOM_OK && child) indexSubtree(child, id);
  }
}

HELEMENT rootElement()
{
  HELEMENT root = nullptr;
  if (!AppWindow::appWnd || api()->SciterGetRootElement(AppWindow::appWnd, &root) != SCDOM_OK) return nullptr;
  return root;
}

bool appendElement(HELEMENT he, void *param)
{
  static_cast<std::vector<HELEMENT> *>(param)->push_back(he);
  // False tells Sciter to go on with the next match; true would end the selection after the first
  // element.
  return false;
}

// Whether the text begins with the ASCII keyword, ignoring letter case.
bool beginsWithNoCase(const std::u16string &text, const char *keyword)
{
  size_t n = strlen(keyword);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; i++)
  {
    char16_t c = text[i];
    // Only the text is folded, so the keyword itself must be lower case: "Hidden" matches the
    // keyword "hidden", but a keyword "Hidden" would match nothing.
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    if (c != char16_t(keyword[i])) return false;
  }
  return true;
}

void setStyle(const char *target, const char *name, const char *value)
{
  AppWindow::setStyleAttribute(target, name, value);
}

// Reads the element's value; false when the element is missing.
bool readValue(const char *id, VALUE &value)
{
  HELEMENT he = AppWindow::findElement(id);
  if (!he) return false;
  // From here on the caller owes a ValueClear. On the false return above, the value is still
  // uninitialised and must not be cleared.
  api()->ValueInit(&value);
  api()->SciterGetValue(he, &value);
  return true;
}

// The fill function is a plain pointer, so the lambdas passed in cannot capture; they get their
// data through arg, which has to point to exactly the type the lambda casts it to.
void writeValue(const char *id, void (*fill)(VALUE &, const void *), const void *arg)
{
  HELEMENT he = AppWindow::findElement(id);
  if (!he) return;
  VALUE value;
  api()->ValueInit(&value);
  fill(value, arg);
  api()->SciterSetValue(he, &value);
  // Releases what fill stored, such as a string's data, once the element has been given the value.
  api()->ValueClear(&value);
}

// GTK for a message box: started once when start-up has not started it; false without a display.
bool gtkReady()
{
  if (gdk_display_get_default()) return true;
  // The static runs gtk_init_check a single time, so a failed start is not tried again. A display
  // opened later by other code is still noticed by the test above.
  static const bool started = gtk_init_check(nullptr, nullptr);
  return started && gdk_display_get_default();
}

int runMessage(GtkMessageType type, GtkButtonsType buttons, const char *text, const char *caption)
{
  if (!gtkReady())
  {
    logdbg("No display for the message: %s", text);
    // Without a display a question counts as declined, since questMessage accepts nothing but the
    // yes response.
    return GTK_RESPONSE_NO;
  }
  // gtk_dialog_run blocks until the user answers, which may take any length of time, so the
  // watchdog's event stays reset while the box is open.
  if (watchdog) watchdog->enabledEvent.reset();
  AppWindow::freeFocusFromSelect();
  GtkWindow *parent = nullptr;
  if (AppWindow::appWnd)
  {
    GtkWidget *top = gtk_widget_get_toplevel(AppWindow::appWnd);
    if (GTK_IS_WINDOW(top)) parent = GTK_WINDOW(top);
  }
  // The text goes through "%s" because the parameter is a printf format: a percent sign in a
  // message such as "50% done" must stay plain text.
  GtkWidget *box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons, "%s", text);
  if (caption && *caption) gtk_window_set_title(GTK_WINDOW(box), caption);
  // Runs a nested main loop, so other GTK callbacks can run before this returns.
  const int response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  // The ping comes before the event is set again, so the watchdog resumes with a fresh ping and
  // not with one from before the dialog.
  ping_watchdog();
  if (watchdog) watchdog->enabledEvent.set();
  return response;
}
} // namespace

void AppWindow::setCaption(const char *text)
{
  // A null or empty text keeps the present title.
  if (!text || !*text) return;
  std::string title;
  getHtmlFreeText(text, title);
  set_window_title(title.c_str());
}

// Puts one space in place of each tag: "Hi <b>all</b>!" becomes "Hi  all !", with two spaces after
// "Hi". Text with tags is appended to out while text without tags replaces it, so out should be
// empty on entry.
void AppWindow::getHtmlFreeText(const char *text, std::string &out)
{
  const char *rest = text;
  bool found = false;
  for (const char *open; (open = strchr(rest, '<'));)
  {
    const char *close = strchr(open, '>');
    // A '<' that is never closed is ordinary text: "a < b" comes out unchanged.
    if (!close) break;
    out.append(rest, size_t(open - rest));
    out += ' ';
    rest = close + 1;
    found = true;
  }
  if (found)
    out += rest;
  else
    out = text;
}

// Decides whether a target is an id or a selector. "main-menu" is an id, while "#menu", ".tab" and
// "ul li" are selectors because of their other characters. A bare tag name such as "div" therefore
// counts as an id, and so does an empty text, which findElement then turns down.
bool AppWindow::isElementId(const char *text)
{
  for (const char *p = text; *p; p++)
    if (!isalnum((unsigned char)*p) && *p != '-' && *p != '_') return false;
  return true;
}

void AppWindow::domChanged()
{
  // Clears just the flag; the map is rebuilt by the next findElement, so several changes in a row
  // cost one scan.
  indexFresh = false;
}

HELEMENT AppWindow::findElement(const char *id)
{
  if (!id || !*id) return nullptr;
  HELEMENT root = rootElement();
  if (!root) return nullptr;
  // The flag covers changes made through this class, the root comparison covers a page load.
  if (!indexFresh || root != indexedRoot)
  {
    idIndex.clear();
    std::string buffer;
    indexSubtree(root, buffer);
    indexedRoot = root;
    indexFresh = true;
  }
  const auto it = idIndex.find(std::string_view(id));
  return it == idIndex.end() ? nullptr : it->second;
}

HELEMENT AppWindow::findElement(const char *id, const char *parentId)
{
  HELEMENT parent = findElement(parentId);
  if (!parent || !id || !*id) return nullptr;
  // Walks the live tree below the parent and not the index, so an element is found here even if
  // another with the same id stands earlier in the page. The parent itself is tested too.
  return findById(parent, ZeStr::utfToUnicode(id));
}

// Matches are added to whatever the list already holds; it is not cleared.
void AppWindow::findElements(const char *selector, std::vector<HELEMENT> &list)
{
  HELEMENT root = rootElement();
  if (root && selector) api()->SciterSelectElements(root, selector, appendElement, &list);
}

namespace
{
// Calls `f` for the target's elements as findElementsByIdOrSelector finds them; an id makes no list.
template <class F> void forEachTarget(const char *target, F &&f)
{
  if (!target) return;
  if (AppWindow::isElementId(target))
  {
    if (HELEMENT he = AppWindow::findElement(target))
      f(he);
    else
      logdbg("DOM element %s not found", target);
    return;
  }
  // All matches are collected before f runs on the first, so changes made by f cannot disturb the
  // selection.
  std::vector<HELEMENT> found;
  AppWindow::findElements(target, found);
  if (found.empty()) logdbg("No DOM elements matching selector %s", target);
  for (HELEMENT he : found) f(he);
}
} // namespace

std::vector<HELEMENT> AppWindow::findElementsByIdOrSelector(const char *target)
{
  std::vector<HELEMENT> found;
  forEachTarget(target, [&](HELEMENT he) { found.push_back(he); });
  return found;
}

void AppWindow::setControlState(const char *target, uint32_t set, uint32_t clear)
{
  // The final true asks for the view to be updated along with the state bits.
  forEachTarget(target, [&](HELEMENT he) { api()->SciterSetElementState(he, set, clear, true); });
}

uint32_t AppWindow::getControlState(const char *id)
{
  // A missing element reads as no state bits at all, which callers cannot tell from an element in
  // its plain state.
  uint32_t state = 0;
  if (HELEMENT he = findElement(id)) api()->SciterGetElementState(he, &state);
  return state;
}

void AppWindow::enable(const char *target)
{
  setControlState(target, 0, STATE_DISABLED);
}

void AppWindow::disable(const char *target)
{
  setControlState(target, STATE_DISABLED, 0);
}

void AppWindow::check(const char *target)
{
  setControlState(target, STATE_CHECKED, 0);
}

void AppWindow::uncheck(const char *target)
{
  setControlState(target, 0, STATE_CHECKED);
}

// With no bits for a missing element, the answer for an unknown id is true; use exists to tell the
// cases apart.
bool AppWindow::isEnabled(const char *id)
{
  return !(getControlState(id) & STATE_DISABLED);
}

bool AppWindow::isChecked(const char *id)
{
  if (!findElement(id)) return false;
  // Either sign is enough: the checked state bit, or a value that reads as a non-zero integer.
  return (getControlState(id) & STATE_CHECKED) || getValueBool(id, false);
}

bool AppWindow::isVisible(const char *id)
{
  HELEMENT he = findElement(id);
  // A missing element counts as visible, the opposite of isChecked, which answers false for one.
  if (!he) return true;
  // Only this element's styles are asked for; the code does not climb to its ancestors.
  if (beginsWithNoCase(styleOf(he, "visibility"), "hidden")) return false;
  return !beginsWithNoCase(styleOf(he, "display"), "none");
}

bool AppWindow::exists(const char *id)
{
  return findElement(id) != nullptr;
}

// Replaces the content and keeps the element. The html must not be null, as its length is taken
// with strlen.
void AppWindow::setHtml(const char *id, const char *html)
{
  HELEMENT he = findElement(id);
  if (!he) return;
  // Marking the index stale leaves the handle found above usable, because nothing is rescanned
  // until the next lookup.
  domChanged();
  api()->SciterSetElementHtml(he, reinterpret_cast<const uint8_t *>(html), uint32_t(strlen(html)),
                              SIH_REPLACE_CONTENT);
}

// Replaces the element together with its content, so a handle to it obtained earlier must not be
// used afterwards.
void AppWindow::setOuterHtml(const char *id, const char *html)
{
  HELEMENT he = findElement(id);
  if (!he) return;
  domChanged();
  api()->SciterSetElementHtml(he, reinterpret_cast<const uint8_t *>(html), uint32_t(strlen(html)), SOH_REPLACE);
}

void AppWindow::setText(const char *id, const char *text)
{
  if (!id || !text) return;
  HELEMENT he = findElement(id);
  if (!he) return;
  // An element that holds only text has no ids below it, so frequent text updates leave the index
  // valid and avoid a rescan of the page.
  uint32_t children = 0;
  api()->SciterGetChildrenCount(he, &children);
  if (children) domChanged(); // the elements replaced by the text may hold ids
  const std::u16string wide = ZeStr::utfToUnicode(text);
  api()->SciterSetElementText(he, wide.c_str(), uint32_t(wide.size()));
}

void AppWindow::setAttribute(const char *target, const char *name, const char *value)
{
  // A null value is written as an empty attribute; the attribute is not removed.
  unicodeStr = ZeStr::utfToUnicode(value ? value : "");
  forEachTarget(target, [&](HELEMENT he) {
    api()->SciterSetAttributeByName(he, name, unicodeStr.c_str());
    api()->SciterUpdateElement(he, true);
  });
  // No other attribute affects the index. The check comes after the loop because the loop's own
  // lookup may have just rebuilt the index with the old id.
  if (name && strcasecmp(name, "id") == 0) domChanged();
}

void AppWindow::setStyleAttribute(const char *target, const char *name, const char *value)
{
  // A local string is used here, so setting a style leaves the shared unicodeStr alone.
  const std::u16string wide = ZeStr::utfToUnicode(value ? value : "");
  forEachTarget(target, [&](HELEMENT he) {
    api()->SciterSetStyleAttribute(he, name, wide.c_str());
    api()->SciterUpdateElement(he, true);
  });
}

void AppWindow::show(const char *target)
{
  // Visibility hides an element but keeps its place in the layout, unlike display, which takes it
  // out.
  setStyle(target, "visibility", "visible");
}

void AppWindow::hide(const char *target)
{
  setStyle(target, "visibility", "hidden");
}

void AppWindow::display(const char *target, bool on)
{
  // Turning on always writes "block", whatever display the element had before, so an inline
  // element comes back as a block.
  setStyle(target, "display", on ? "block" : "none");
}

void AppWindow::setValueInt(const char *id, int value)
{
  writeValue(
      id, [](VALUE &v, const void *a) { api()->ValueIntDataSet(&v, *static_cast<const int *>(a), T_INT, 0); }, &value);
}

void AppWindow::setValueReal(const char *id, float value)
{
  // The lambda reads a double through the untyped pointer, so the float has to be widened into a
  // real double first.
  const double wide = value;
  writeValue(
      id, [](VALUE &v, const void *a) { api()->ValueFloatDataSet(&v, *static_cast<const double *>(a), T_FLOAT, 0); },
      &wide);
}

void AppWindow::setValueBool(const char *id, bool value)
{
  // The lambda reads an int, so the bool is copied into one; T_BOOL then marks the stored 0 or 1
  // as a boolean.
  const int flag = value ? 1 : 0;
  writeValue(
      id, [](VALUE &v, const void *a) { api()->ValueIntDataSet(&v, *static_cast<const int *>(a), T_BOOL, 0); }, &flag);
}

void AppWindow::setValueStr(const char *id, const char *utf8)
{
  unicodeStr = ZeStr::utfToUnicode(utf8 ? utf8 : "");
  setValue(id, unicodeStr.c_str());
}

// The text must not be null and must end with a zero, which is where its length is taken.
void AppWindow::setValue(const char *id, const char16_t *text)
{
  writeValue(
      id,
      [](VALUE &v, const void *a)
      {
        const std::u16string s(static_cast<const char16_t *>(a));
        api()->ValueStringDataSet(&v, s.c_str(), uint32_t(s.size()), 0);
      },
      text);
}

int AppWindow::getValueInt(const char *id, int def)
{
  VALUE value;
  if (!readValue(id, value)) return def;
  int32_t data = def;
  // Makes def the answer for a value with no integer form, whatever the failed call left in data.
  if (api()->ValueIntData(&value, &data) != HV_OK) data = def;
  api()->ValueClear(&value);
  return data;
}

float AppWindow::getValueReal(const char *id, float def)
{
  VALUE value;
  if (!readValue(id, value)) return def;
  double data = def;
  if (api()->ValueFloatData(&value, &data) != HV_OK) data = def;
  api()->ValueClear(&value);
  return float(data);
}

bool AppWindow::getValueBool(const char *id, bool def)
{
  VALUE value;
  if (!readValue(id, value)) return def;
  int32_t data = 0;
  // Any non-zero integer is true, so 2 reads as true; def is used only when the value cannot be
  // read as an integer.
  const bool result = api()->ValueIntData(&value, &data) == HV_OK ? data != 0 : def;
  api()->ValueClear(&value);
  return result;
}

// The result points into retBuff and lasts until the next getValueStr or getValue, so copy it to
// keep it. For a missing element def itself is returned, which may be null; for a value that is
// not a string, def is copied into retBuff and null becomes an empty text.
const char *AppWindow::getValueStr(const char *id, const char *def)
{
  VALUE value;
  if (!readValue(id, value)) return def;
  const char16_t *chars = nullptr;
  uint32_t n = 0;
  if (api()->ValueStringData(&value, &chars, &n) == HV_OK && chars)
    retBuff = ZeStr::unicodeToUtf(std::u16string(chars, n));
  else
    retBuff = ZeStr::unicodeToUtf(ZeStr::utfToUnicode(def ? def : ""));
  api()->ValueClear(&value);
  return retBuff.c_str();
}

ElementValue AppWindow::getValue(const char *id)
{
  // Returned as constructed when the element is missing or its value has a type not handled below.
  ElementValue result;
  HELEMENT he = findElement(id);
  if (!he) return result;
  VALUE value;
  api()->ValueInit(&value);
  api()->SciterGetValue(he, &value);
  int32_t i = 0;
  double d = 0;
  switch (value.t)
  {
  case T_INT:
    result.kind = ElementValue::INTEGER;
    result.i = api()->ValueIntData(&value, &i) == HV_OK ? i : 0;
    break;
  case T_FLOAT:
    result.kind = ElementValue::FLOAT;
    result.f = api()->ValueFloatData(&value, &d) == HV_OK ? float(d) : 0.f;
    break;
  case T_BOOL:
    result.kind = ElementValue::BOOL;
    result.b = api()->ValueIntData(&value, &i) == HV_OK && i != 0;
    break;
  case T_STRING:
  {
    const char16_t *chars = nullptr;
    uint32_t n = 0;
    api()->ValueStringData(&value, &chars, &n);
    retBuff = chars ? ZeStr::unicodeToUtf(std::u16string(chars, n)) : std::string();
    uint32_t type = CTL_NO;
    api()->SciterControlGetType(he, &type);
    // A checkbox may carry its state as text, so "true" and "false" are reported as booleans for
    // it. Any other text, or the same text in another control, stays a string.
    if (type == CTL_CHECKBOX && (retBuff == "true" || retBuff == "false"))
    {
      result.kind = ElementValue::BOOL;
      result.b = retBuff == "true";
    }
    else
    {
      result.kind = ElementValue::STRING;
      // Points into retBuff, with the same short life as the result of getValueStr.
      result.s = retBuff.c_str();
    }
    break;
  }
  default:
    break;
  }
  api()->ValueClear(&value);
  return result;
}

void AppWindow::deleteElement(const char *id, bool updateParent)
{
  HELEMENT he = findElement(id);
  if (!he) return;
  HELEMENT parent = nullptr;
  // Must be asked for before the detach, after which the element has no parent to update.
  api()->SciterGetParentElement(he, &parent);
  domChanged();
  api()->SciterDetachElement(he);
  if (updateParent && parent) api()->SciterUpdateElement(parent, false);
}

// Hides each child that sticks out of the element's box, even by one pixel. It never makes a child
// visible again, so children hidden by an earlier call stay hidden.
void AppWindow::hidePartialOverflow(const char *id)
{
  HELEMENT he = findElement(id);
  if (!he) return;
  uint32_t count = 0;
  api()->SciterGetChildrenCount(he, &count);
  if (count == 0) return;
  // Brings the layout up to date first, so the rectangles measured below match the present
  // content.
  api()->SciterUpdateElement(he, false);
  RECT box{};
  api()->SciterGetElementLocation(he, &box, ROOT_RELATIVE);
  bool hidden = false;
  for (uint32_t i = 0; i < count; i++)
  {
    HELEMENT child = nullptr;
    if (api()->SciterGetNthChild(he, i, &child) != SCDOM_OK || !child) continue;
    RECT r{};
    api()->SciterGetElementLocation(child, &r, ROOT_RELATIVE);
    // Both rectangles are relative to the root, so they compare directly. With a box from 0 to
    // 100, a child from 80 to 120 is hidden and one ending at exactly 100 stays.
    if (r.left < box.left || r.top < box.top || r.right > box.right || r.bottom > box.bottom)
    {
      api()->SciterSetStyleAttribute(child, "visibility", u"hidden");
      hidden = true;
    }
  }
  if (hidden) api()->SciterUpdateElement(he, true);
}

namespace
{
// Null means that messages go to the GTK dialog.
message_box_t messageBox = nullptr;

// Whether a set box took the message; its answer goes to answer.
bool box_answered(MessageBoxKind kind, const char *text, const char *caption, bool &answer)
{
  if (!messageBox) return false;
  answer = messageBox(kind, text, caption);
  return true;
}
} // namespace

message_box_t set_message_box(message_box_t box)
{
  // Hands back the previous box, so a caller can put it back later.
  return std::exchange(messageBox, box);
}

void AppWindow::infoMessage(const char *text, const char *caption)
{
  bool answer = false;
  // The answer is required by the call but means nothing for a plain notice.
  if (box_answered(MessageBoxKind::Info, text, caption, answer)) return;
  runMessage(GTK_MESSAGE_INFO, GTK_BUTTONS_OK, text, caption);
}

void AppWindow::errorMessage(const char *text, const char *caption)
{
  bool answer = false;
  if (box_answered(MessageBoxKind::Error, text, caption, answer)) return;
  runMessage(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, text, caption);
}

bool AppWindow::questMessage(const char *text, const char *caption)
{
  bool answer = false;
  if (box_answered(MessageBoxKind::Question, text, caption, answer)) return answer;
  // Closing the dialog gives a response other than yes, so it counts as no.
  return runMessage(GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, text, caption) == GTK_RESPONSE_YES;
}

// Sends a made-up main-button release to a focused single-choice select; runMessage does this
// before its modal box takes over the input. Without a window, a focus or such a select it does
// nothing.
void AppWindow::freeFocusFromSelect()
{
  if (!appWnd) return;
  HELEMENT focus = nullptr;
  if (api()->SciterGetFocusElement(appWnd, &focus) != SCDOM_OK || !focus) return;
  uint32_t type = CTL_NO;
  api()->SciterControlGetType(focus, &type);
  if (type != CTL_SELECT_SINGLE) return;
  // Zeroed, so the fields not set below, the position among them, are zero.
  MOUSE_PARAMS up{};
  up.cmd = MOUSE_UP;
  up.target = focus;
  up.button_state = MAIN_MOUSE_BUTTON;
  bool processed = false;
  api()->SciterTraverseUIEvent(HANDLE_MOUSE, &up, &processed);
}
