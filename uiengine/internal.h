// Shared internals of the UI engine: element nodes, the view that owns a document, and the helpers between units.
#pragma once

#include "api.h"

#include <litehtml.h>
#include <el_style.h>

#include <cairo.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ui
{
class View;

// A handler attached to an element or a window, with the groups it asked for.
struct Handler
{
  ElementEventProc proc;
  void *tag;
  uint32_t subscription;
};

// The engine's timer of one (element, id).
struct Timer
{
  uintptr_t id;
  uint32_t period;
  uint32_t source; // GLib source id on the real clock, 0 on the manual clock
  int64_t dueMs;   // manual clock: when it fires next
  uint64_t serial; // tells a re-armed timer from the one a pending callback saw
};
} // namespace ui

// The handle behind HELEMENT. It outlives its page: once the page is unloaded `view` is null and every call on it
// does nothing.
struct UiNode
{
  litehtml::element::ptr el;
  ui::View *view = nullptr;
  uint32_t state = 0;
  // Style properties set through SciterSetStyleAttribute, in the order first set, over the markup's own style.
  std::vector<std::pair<std::string, std::string>> overlay;
  std::string markupStyle;
  bool markupStyleRead = false;
  VALUE value{};
  bool hasValue = false;
  std::string behavior;
  bool behaviorAsked = false;
  std::vector<ui::Handler> handlers;
  std::vector<ui::Timer> timers;
  // Controls: the chosen option of a select, the drop-down's open state, the edit's text.
  int selected = -1;
  bool dropDownOpen = false;
  std::u16string text;
  bool textSet = false;
};

namespace ui
{
class Container;

// A behaviour event raised by a control, delivered once the input event that caused it has been routed.
struct Posted
{
  UiNode *source;
  uint32_t cmd;
  UiNode *target;
};

// The open drop-down list of a select: where its rows stand, the rows shown when not all fit, and the row that
// the keys or the pointer mark.
struct DropDown
{
  UiNode *select = nullptr;
  int highlighted = -1;
  int firstRow = 0;         // the first row shown
  int shownRows = 0;        // as many whole rows as the room beside the select holds, from the last placement
  bool reveal = false;      // the next placement scrolls the highlighted row into the list
  litehtml::position frame; // the list's outline in view coordinates, empty until placed
};

// A key as the controls take it: a named key, or None for one that only types its text.
enum class Key
{
  None,
  Up,
  Down,
  Home,
  End,
  Enter,
  Space,
  Escape,
};

// A decoded image of the page, or a request still waiting for its bytes.
struct Image
{
  GdkPixbuf *pixbuf = nullptr;
  bool pending = false;
};

// One document with its drawing container; with a widget it is a window's view, without one it is window-less.
class View
{
public:
  explicit View(GtkWidget *area);
  ~View();

  GtkWidget *area;
  std::unique_ptr<Container> container;
  litehtml::context context;
  // The page's own style sheets in document order, for subtrees parsed elsewhere and moved in.
  litehtml::css pageCss;
  // Style sheet texts answered for this page, by URI.
  std::map<std::string, std::string> sheets;
  // For each sheet imported for this page, the sheet whose import brought it in last (empty: the page itself).
  std::map<std::string, std::string> importers;
  litehtml::document::ptr doc;
  std::unordered_map<const litehtml::element *, UiNode *> nodes;
  uint64_t generation = 0;
  int width = 0, height = 0;
  int laidOutWidth = -1;
  bool layoutDirty = false;
  unsigned layoutSource = 0; // the idle source of the batched layout pass
  bool drawPending = false;
  int64_t firstFrameUs = 0;
  SciterHostCallback callback = nullptr;
  void *callbackParam = nullptr;
  UiNode *focus = nullptr;
  std::map<std::string, Image> images;
  std::vector<Handler> windowHandlers;
  // Input state of the router.
  std::vector<UiNode *> hoverPath;
  UiNode *pressed = nullptr;
  uint32_t pressedButton = 0;
  DropDown dropDown;
  // The state bits whose pseudo-class some rule of the page names; other state changes restyle nothing.
  uint32_t styledStates = 0;
  // The last hit test, valid until the page or its layout changes.
  UiNode *hit = nullptr;
  int hitX = 0, hitY = 0;
  std::vector<Posted> posted;
  // Data answered with SciterDataReady during the load-data callback for this URI.
  const std::string *answering = nullptr;
  std::string answer;
  bool answered = false;

  // The node of an element of this document, made on first use.
  UiNode *node(const litehtml::element::ptr &el);
  // Replaces the document with one parsed from the markup; every node of the old one turns stale.
  bool load(const char *html, size_t size);
  // True when the element is part of the current document tree.
  bool inDocument(const UiNode *n) const;
  // Marks the layout as needed and schedules one pass before the next frame.
  void changed();
  // Runs a pending restyle and layout at once.
  void layoutNow();
  // Content width and height of the page laid out at width w.
  int layoutAt(int w);
  void draw(cairo_t *cr);
  // Asks the host for a resource; the bytes when they came during the call, and whether the host discarded it.
  bool request(const std::string &uri, std::string &bytes, bool &discarded);
  void imageArrived(const std::string &uri, const std::string &bytes);

private:
  void unload();
};

// Drawing callbacks for litehtml: pango fonts, cairo drawing, gdk-pixbuf images.
class Container : public litehtml::document_container
{
public:
  explicit Container(View &view);
  ~Container();

  litehtml::uint_ptr create_font(const char *faceName, int size, int weight, litehtml::font_style italic,
                                 unsigned int decoration, litehtml::font_metrics *fm) override;
  void delete_font(litehtml::uint_ptr hFont) override;
  int text_width(const char *text, litehtml::uint_ptr hFont) override;
  void draw_text(litehtml::uint_ptr hdc, const char *text, litehtml::uint_ptr hFont, litehtml::web_color color,
                 const litehtml::position &pos) override;
  int pt_to_px(int pt) const override;
  int get_default_font_size() const override;
  const char *get_default_font_name() const override;
  void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker &marker) override;
  void load_image(const char *src, const char *baseurl, bool redraw_on_ready) override;
  void get_image_size(const char *src, const char *baseurl, litehtml::size &sz) override;
  void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint &bg) override;
  void draw_borders(litehtml::uint_ptr hdc, const litehtml::borders &borders, const litehtml::position &draw_pos,
                    bool root) override;
  void set_caption(const char *caption) override;
  void set_base_url(const char *base_url) override;
  void link(const std::shared_ptr<litehtml::document> &doc, const litehtml::element::ptr &el) override;
  void on_anchor_click(const char *url, const litehtml::element::ptr &el) override;
  void set_cursor(const char *cursor) override;
  void transform_text(litehtml::tstring &text, litehtml::text_transform tt) override;
  void import_css(litehtml::tstring &text, const litehtml::tstring &url, litehtml::tstring &baseurl) override;
  void set_clip(const litehtml::position &pos, const litehtml::border_radiuses &bdr_radius, bool valid_x,
                bool valid_y) override;
  void del_clip() override;
  void get_client_rect(litehtml::position &client) const override;
  std::shared_ptr<litehtml::element> create_element(const char *tag_name, const litehtml::string_map &attributes,
                                                    const std::shared_ptr<litehtml::document> &doc) override;
  void get_media_features(litehtml::media_features &media) const override;
  void get_language(litehtml::tstring &language, litehtml::tstring &culture) const override;

private:
  void clip(cairo_t *cr);

  View &view;
  PangoContext *pango;
  std::vector<litehtml::position> clips;
};

// A <style> element that keeps its text, which litehtml hides once parsed.
class StyleElement : public litehtml::el_style
{
public:
  using litehtml::el_style::el_style;
  bool appendChild(const litehtml::element::ptr &el) override;
  std::string text;
};

// The page's root element. It is laid out as a block or a table (or not at all), never as a table part or inline,
// as the CSS display rules have it for a root: litehtml's table fix-up wraps a table part into its parent, and a root
// has none.
class RootElement : public litehtml::html_tag
{
public:
  using litehtml::html_tag::html_tag;
  void parse_styles(bool is_reparse = false) override;
};

// The user-agent style sheet.
extern const char *const uaCss;

// True on the thread that first called SciterAPI; otherwise logs the refused call and returns false.
bool onMainThread(const char *call);
// Writes one line to the UISTAND_TRACE file when one is open.
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
bool tracing();
// "#id", the tag, or "stale" for the trace and the dump.
std::string nodeName(const UiNode *n);
void logLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string toUtf8(const char16_t *s, size_t n = (size_t)-1);
std::u16string toUtf16(const std::string &s);
// Markup text with &, <, > and quotes escaped.
std::string escapeHtml(const std::string &s);

// The node's live view and element, or null when the handle is null or stale.
View *liveView(const UiNode *n);
// SciterDataReady: from the main thread the data is used at once, from another it is queued for the main context.
bool dataReady(HWINDOW hwnd, const char16_t *uri, const uint8_t *data, uint32_t size);
// The view of a window, for the test hook and DataReady.
View *viewOf(HWINDOW hwnd);
// The most recently made window's view that holds a document (where new elements are made).
View *newestView();

// DOM internals used by the router and the controls.
std::string tagOf(const UiNode *n);
std::string attrOf(const UiNode *n, const char *name);
UiNode *parentOf(const UiNode *n);
std::vector<UiNode *> childrenOf(const UiNode *n);
void setState(UiNode *n, uint32_t set, uint32_t clear, bool update);
uint32_t statesStyledBy(const std::string &css);
std::string overlayValue(const UiNode *n, const char *name);
bool contentBox(UiNode *n, RECT &r);
bool setHtml(UiNode *n, const char *html, size_t size, uint32_t where);
std::vector<UiNode *> select(UiNode *under, const char *selector, bool &parsed);
std::string behaviorOf(UiNode *n);
bool insertElement(UiNode *n, UiNode *parent, uint32_t index);
bool detachElement(UiNode *n);
bool createElement(View &v, const char *tag, const char16_t *text, UiNode *&out);
bool setText(UiNode *n, const char16_t *text, uint32_t len);
void setAttribute(UiNode *n, const char *name, const char16_t *value);
void setStyle(UiNode *n, const std::string &name, const std::string &value);
std::string text(UiNode *n);
uint32_t controlType(const UiNode *n);

// Values.
uint32_t valueInit(VALUE *v);
uint32_t valueClear(VALUE *v);
uint32_t valueIntData(const VALUE *v, int32_t *out);
uint32_t valueIntDataSet(VALUE *v, int32_t data, uint32_t type, uint32_t units);
uint32_t valueFloatData(const VALUE *v, double *out);
uint32_t valueFloatDataSet(VALUE *v, double data, uint32_t type, uint32_t units);
uint32_t valueStringData(const VALUE *v, const char16_t **chars, uint32_t *num);
uint32_t valueStringDataSet(VALUE *v, const char16_t *chars, uint32_t num, uint32_t units);
void valueCopy(VALUE &to, const VALUE &from);
std::string valueText(const VALUE &v);
int elementValue(UiNode *n, VALUE *out);
int setElementValue(UiNode *n, const VALUE *v);

// Event routing (events.cpp).
// Gives the built-in controls and the host's behaviours to the elements of the subtree that ask for them.
void attachBehaviors(View &v, UiNode *under);
// Detaches the handlers of the subtree and stops its timers: its elements leave the document.
void release(View &v, UiNode *n);
int attachWindowHandler(View &v, ElementEventProc proc, void *tag, uint32_t subscription);
int detachWindowHandler(View &v, ElementEventProc proc, void *tag);
// Pointer input at view coordinates, real or from the test hook: hover, press, release and click.
void routeMouse(View &v, uint32_t cmd, int x, int y, uint32_t buttons);
// A mouse event made by the host (SciterTraverseUIEvent).
bool routeSynthetic(View &v, MOUSE_PARAMS &p);
bool routeBehavior(View &v, UiNode *source, uint32_t cmd, UiNode *target);
void routeFocus(View &v, UiNode *target, uint32_t cmd);
void post(View &v, UiNode *source, uint32_t cmd, UiNode *target);
void flushPosted(View &v);
// Delivers a timer to the element's handlers; true when one of them keeps it.
bool deliverTimer(UiNode *n, uintptr_t id);

// Built-in controls (controls.cpp).
void setupSelect(View &v, UiNode *select);
// The control n's part in a mouse event whose target is target; true when it handles it.
bool controlMouse(View &v, UiNode *n, UiNode *target, uint32_t cmd, uint32_t buttons);
// A key pressed with the text it types (empty for none) for the focused control; true when the control takes it.
bool controlKey(View &v, Key key, const std::u16string &text);
bool controlChoose(View &v, UiNode *select, int index);
void closeDropDown(View &v);
// Wheel steps (positive: towards the last row) at view coordinates; true when they fall on the open list.
bool controlWheel(View &v, int x, int y, int steps);
// Places the open list's rows after a layout pass: below the select, above it when only there it fits, else on the
// side with more room with the rows that fit.
void placeDropDown(View &v);
// Draws the open list's outline over the page.
void drawDropDownFrame(View &v, cairo_t *cr);
bool controlValue(UiNode *n, VALUE *out);
bool setControlValue(UiNode *n, const VALUE *v);
UiNode *hitTest(View &v, int x, int y);
bool isDisabled(const UiNode *n);
bool isHidden(const UiNode *n);

// Listens on the UISTAND_CONTROL socket for the window when the variable is set.
void startControlSocket(HWINDOW hwnd);

// Timers (timers.cpp).
int setTimer(UiNode *n, uint32_t ms, uintptr_t id);
void stopTimers(UiNode *n);
bool manualClock();
void advanceClock(int64_t ms);
} // namespace ui
