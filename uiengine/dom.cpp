// Element nodes over litehtml: the tree, selectors, fragments, attributes, style overlays, states and focus.
#include "internal.h"

#include <algorithm>
#include <functional>
#include <string.h>

namespace ui
{
namespace
{
// Reaches litehtml's protected members through pointers to members formed in a derived class.
struct TagAccess : litehtml::html_tag
{
  // The reference is to the live list, so callers insert, erase and clear in place. Doing so
  // leaves the child's parent link alone; insertAt and removeFromParent change both sides
  // together.
  static litehtml::elements_vector &children(litehtml::element &e) { return e.*(&TagAccess::m_children); }
  // Forgets the rules matched so far in the whole subtree. Text runs are no html_tag, so the cast
  // gives null for them and only the recursion runs.
  static void clearUsedStyles(litehtml::element &e)
  {
    if (auto *t = dynamic_cast<litehtml::html_tag *>(&e)) (t->*(&TagAccess::m_used_styles)).clear();
    for (auto &c : e.*(&TagAccess::m_children)) clearUsedStyles(*c);
  }
};

// The pseudo-class each state bit the page can style is named after.
const std::pair<uint32_t, const char *> statePseudo[] = {
    {STATE_LINK, "link"},
    {STATE_HOVER, "hover"},
    {STATE_ACTIVE, "active"},
    {STATE_FOCUS, "focus"},
    {STATE_VISITED, "visited"},
    {STATE_CURRENT, "current"},
    {STATE_CHECKED, "checked"},
    {STATE_DISABLED, "disabled"},
    {STATE_READONLY, "read-only"},
    {STATE_EXPANDED, "expanded"},
    {STATE_COLLAPSED, "collapsed"},
    {STATE_INCOMPLETE, "incomplete"},
    {STATE_ANIMATING, "animating"},
    {STATE_FOCUSABLE, "focusable"},
    {STATE_ANCHOR, "anchor"},
    {STATE_SYNTHETIC, "synthetic"},
    {STATE_OWNS_POPUP, "owns-popup"},
    {STATE_TABFOCUS, "tab-focus"},
    {STATE_EMPTY, "empty"},
    {STATE_BUSY, "busy"},
    {STATE_PRESSED, "pressed"},
    {STATE_POPUP, "popup"},
};

// Only ASCII letters change, so the bytes of UTF-8 sequences pass through as they are.
std::string lower(std::string s)
{
  for (char &c : s) c = (char)g_ascii_tolower(c);
  return s;
}

// Visits the descendants of el, not el itself, each parent before its children. The results of
// select() come out in this document order. A true result from fn ends the loop over the current
// siblings.
void preorder(const litehtml::element::ptr &el, const std::function<bool(const litehtml::element::ptr &)> &fn)
{
  for (size_t i = 0; i < el->get_children_count(); ++i)
  {
    auto c = el->get_child((int)i);
    if (fn(c)) return;
    preorder(c, fn);
  }
}

// Splits a selector list at top-level commas.
std::vector<std::string> splitGroups(const std::string &s)
{
  // Pieces keep their spaces, and select() trims them. For example "a, b:not(c,d)" gives "a" and "
  // b:not(c,d)", because the second comma sits at depth 1.
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  int depth = 0;
  for (char c : s)
  {
    // Inside quotes, commas and brackets are plain text until the same quote character returns, so
    // [title="a,b"] stays in one piece.
    if (quote)
    {
      if (c == quote) quote = 0;
    }
    else if (c == '"' || c == '\'')
    {
      quote = c;
    }
    else if (c == '(' || c == '[')
    {
      ++depth;
    }
    else if (c == ')' || c == ']')
    {
      --depth;
    }
    else if (c == ',' && depth == 0)
    {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  // The last piece is added even when empty: "a," gives "a" and "", and an empty input gives one
  // empty piece. select() reports such an empty piece as a failed parse.
  out.push_back(cur);
  return out;
}

// litehtml matches no single-quoted value: quotes outside double-quoted text become double quotes.
std::string doubleQuoted(const std::string &s)
{
  // Each quote is swapped for one character, so the length stays the same. [name='x'] becomes
  // [name="x"], while the apostrophe in [title="it's"] is inside double quotes and stays.
  std::string out = s;
  bool inDouble = false;
  for (char &c : out)
  {
    if (c == '"')
      inDouble = !inDouble;
    else if (c == '\'' && !inDouble)
      c = '"';
  }
  return out;
}

// The value of the exact form [id='...'], or false.
bool exactIdForm(const std::string &s, std::string &id)
{
  // The opening [id=' takes 5 characters and the closing '] takes 2, so n - 7 remain for the
  // value. [id='ab'] has 9 characters and yields the 2 of "ab"; [id=''] has exactly 7 and yields
  // an empty id.
  const size_t n = s.size();
  if (n < 7 || s.compare(0, 5, "[id='") != 0 || s.compare(n - 2, 2, "']") != 0) return false;
  id = s.substr(5, n - 7);
  return true;
}

std::string trimmed(const std::string &s)
{
  // For empty or blank input both searches give npos, and substr would throw on that start, hence
  // the separate empty result.
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The style text of the markup's own style with the overlay's properties after it.
std::string styleText(UiNode *n)
{
  // In CSS a later declaration wins over an earlier one of equal importance, so the order lets the
  // overlay override the markup. With markup "color:red" and an overlay width of 10px the result
  // is "color:red;width:10px"; the semicolon is added only where the text lacks one.
  std::string s = n->markupStyle;
  for (auto &[k, v] : n->overlay)
  {
    if (!s.empty() && s.back() != ';') s += ';';
    s += k + ":" + v;
  }
  return s;
}

// The styles are refreshed before they are parsed, since parsing reads the refreshed set, and the
// view is told last.
void restyle(View &v, const litehtml::element::ptr &el)
{
  el->refresh_styles();
  el->parse_styles(true);
  v.changed();
}

// Styles a subtree that was parsed in another place: the selectors are matched again where it now stands.
void styleMoved(View &v, const litehtml::element::ptr &el)
{
  // The old matches must go first, or rules that matched inside the scratch tree would stay on the
  // element. The master sheet is applied before the page's, so that page rules come later in the
  // cascade.
  TagAccess::clearUsedStyles(*el);
  el->apply_stylesheet(v.context.master_css());
  el->apply_stylesheet(v.pageCss);
  el->refresh_styles();
  el->parse_styles();
}

// Parses the markup as a fragment for parent's kind and returns its top-level elements, detached.
litehtml::elements_vector parseFragment(View &v, const litehtml::element::ptr &parent, const std::string &html)
{
  // An HTML parser drops rows and cells that stand outside a table, so markup meant for a table
  // part is wrapped in the tags it needs. depth is the number of steps from the body down to the
  // element whose children are the wanted fragment.
  const std::string tag = lower(parent->get_tagName());
  std::string wrapped = html;
  int depth = 0;
  if (tag == "table")
  {
    wrapped = "<table>" + html + "</table>";
    depth = 1;
  }
  else if (tag == "tbody" || tag == "thead" || tag == "tfoot")
  {
    wrapped = "<table><" + tag + ">" + html + "</" + tag + "></table>";
    depth = 2;
  }
  else if (tag == "tr")
  {
    // The tbody is written out because the parser would add one around the row anyway; the three
    // steps are table, tbody, tr.
    wrapped = "<table><tbody><tr>" + html + "</tr></tbody></table>";
    depth = 3;
  }
  litehtml::string_map attrs;
  // The scratch element has no parent, so the page's tree is untouched while the markup is parsed.
  auto scratch = v.doc->create_element("div", attrs);
  v.doc->append_children_from_utf8(*scratch, wrapped.c_str());
  // scratch > html > body > [table > tbody > tr]
  litehtml::element::ptr at;
  for (size_t i = 0; i < scratch->get_children_count() && !at; ++i)
  {
    auto html = scratch->get_child((int)i);
    for (size_t j = 0; j < html->get_children_count(); ++j)
      if (html->get_child((int)j)->is_body()) at = html->get_child((int)j);
  }
  // Each step goes to the first child that is an element, passing over text runs, whose tag name
  // is empty. If a level has none, at becomes null, the loop ends and the caller gets an empty
  // list.
  for (int d = 0; at && d < depth; ++d)
  {
    litehtml::element::ptr next;
    for (size_t i = 0; i < at->get_children_count() && !next; ++i)
    {
      auto c = at->get_child((int)i);
      if (c->get_tagName()[0]) next = c;
    }
    at = next;
  }
  litehtml::elements_vector out;
  if (!at) return out;
  // The shared pointers are copied before the list is cleared, which keeps the elements alive once
  // the scratch tree goes away at return. insertAt gives them their new parent.
  out = TagAccess::children(*at);
  TagAccess::children(*at).clear();
  return out;
}

void insertAt(const litehtml::element::ptr &parent, const litehtml::element::ptr &child, size_t index)
{
  // The index counts raw children, text runs included, and one past the end appends. The child's
  // former parent is not updated here, so insertElement calls removeFromParent first.
  auto &kids = TagAccess::children(*parent);
  child->parent(parent);
  kids.insert(kids.begin() + (ptrdiff_t)std::min(index, kids.size()), child);
}

void removeFromParent(const litehtml::element::ptr &el)
{
  // An element without a parent is left as it is. Pass a pointer held outside the parent's list,
  // as the callers do with n->el: erasing shifts the entries, and a reference into the list would
  // change during the search.
  auto p = el->parent();
  if (!p) return;
  auto &kids = TagAccess::children(*p);
  kids.erase(std::remove(kids.begin(), kids.end(), el), kids.end());
  el->parent(nullptr);
}
} // namespace

// A handle counts as live while it has both a view and an element. Most functions here begin with
// this check and treat null as a stale handle.
View *liveView(const UiNode *n)
{
  if (!n || !n->view || !n->el) return nullptr;
  return n->view;
}

std::string tagOf(const UiNode *n)
{
  return liveView(n) ? lower(n->el->get_tagName()) : std::string();
}

// A stale node, a missing attribute and an empty one all give the empty string.
std::string attrOf(const UiNode *n, const char *name)
{
  const char *a = liveView(n) ? n->el->get_attr(name) : nullptr;
  return a ? a : "";
}

// Null at the root is what ends the upward walks in event routing and hover tracking.
UiNode *parentOf(const UiNode *n)
{
  View *v = liveView(n);
  if (!v) return nullptr;
  auto p = n->el->parent();
  return p ? v->node(p) : nullptr;
}

std::vector<UiNode *> childrenOf(const UiNode *n)
{
  std::vector<UiNode *> out;
  View *v = liveView(n);
  if (!v) return out;
  for (size_t i = 0; i < n->el->get_children_count(); ++i)
  {
    auto c = n->el->get_child((int)i);
    if (c->get_tagName()[0]) // text runs are not elements
      out.push_back(v->node(c));
  }
  return out;
}

// The label used in traces: "#" and the id when there is one that is not empty, otherwise the tag.
std::string nodeName(const UiNode *n)
{
  if (!n) return "null";
  if (!liveView(n)) return "stale";
  const char *id = n->el->get_attr("id");
  return id && *id ? std::string("#") + id : tagOf(n);
}

// Searches the descendants of under, not under itself. parsed turns false only for a selector that
// cannot be parsed; a stale node or a null selector gives an empty result with parsed still true.
std::vector<UiNode *> select(UiNode *under, const char *selector, bool &parsed)
{
  std::vector<UiNode *> out;
  parsed = true;
  View *v = liveView(under);
  if (!v || !selector) return out;
  const std::string text = trimmed(selector);
  std::string id;
  if (exactIdForm(text, id))
  {
    // The id is compared as plain text and never reaches the selector parser, so characters with a
    // meaning in CSS, as in [id='a:b'], need no escaping.
    preorder(under->el,
             [&](const litehtml::element::ptr &e)
             {
               const char *a = e->get_attr("id");
               if (a && id == a) out.push_back(v->node(e));
               return false;
             });
    return out;
  }
  std::vector<litehtml::css_selector> sels;
  for (const std::string &g : splitGroups(text))
  {
    litehtml::css_selector sel(nullptr, "");
    const std::string one = trimmed(g);
    // One bad group rejects the whole list. Matching starts only after every group has parsed, so
    // a failure returns no partial result.
    if (one.empty() || !sel.parse(doubleQuoted(one)))
    {
      parsed = false;
      return out;
    }
    sels.push_back(sel);
  }
  preorder(under->el,
           [&](const litehtml::element::ptr &e)
           {
             // The break lists an element once even when several groups match it, as "a, .x" does
             // for a link of class x.
             if (e->get_tagName()[0])
               for (auto &s : sels)
                 if (e->select(s) != litehtml::select_no_match)
                 {
                   out.push_back(v->node(e));
                   break;
                 }
             return false;
           });
  return out;
}

// Reads only what setStyle stored; a value from the markup or a stylesheet is not found here and
// gives the empty string.
std::string overlayValue(const UiNode *n, const char *name)
{
  for (auto &[k, val] : n->overlay)
    if (k == name) return val;
  return "";
}

// The node must be live, because its view and element are used without a check.
void setStyle(UiNode *n, const std::string &name, const std::string &value)
{
  View *v = liveView(n);
  // The markup's style is saved before the first overlay write, since the attribute is then
  // overwritten with the combined text. Read any later, it would contain overlay values as if they
  // were markup.
  if (!n->markupStyleRead)
  {
    n->markupStyle = attrOf(n, "style");
    n->markupStyleRead = true;
  }
  // A name already present keeps its place and takes the new value, so setting width to 10px and
  // then 20px leaves one entry.
  auto it = std::find_if(n->overlay.begin(), n->overlay.end(), [&](auto &p) { return p.first == name; });
  if (it != n->overlay.end())
    it->second = value;
  else
    n->overlay.emplace_back(name, value);
  n->el->set_attr("style", styleText(n).c_str());
  restyle(*v, n->el);
}

void setState(UiNode *n, uint32_t set, uint32_t clear, bool update)
{
  View *v = liveView(n);
  if (!v) return;
  const uint32_t before = n->state;
  // clear is applied after set, so a bit given in both ends up off.
  n->state = (n->state | set) & ~clear;
  // One node per view holds the focus. v->focus moves to the new node before the old one is
  // cleared, so the nested setState finds that the focus is no longer its own and does not reset
  // it to null. The old node's bit is already off when its FOCUS_LOST handlers run.
  if (set & STATE_FOCUS && v->focus != n)
  {
    UiNode *old = v->focus;
    v->focus = n;
    if (liveView(old) && old != n)
    {
      // A list closes with its select's focus.
      if (v->dropDown.select == old) closeDropDown(*v);
      setState(old, 0, STATE_FOCUS, update);
      routeFocus(*v, old, FOCUS_LOST);
    }
  }
  if (clear & STATE_FOCUS && v->focus == n && !(n->state & STATE_FOCUS)) v->focus = nullptr;
  // The exclusive or keeps the bits that really changed: from LINK to LINK|HOVER only HOVER is
  // left. The mask then drops those not in styledStates, and with nothing left the costly
  // restyling is skipped.
  const uint32_t diff = (before ^ n->state) & v->styledStates;
  if (!diff) return;
  for (auto &[bit, name] : statePseudo)
    if (diff & bit) n->el->set_pseudo_class(name, (n->state & bit) != 0);
  // A state can restyle the element, its descendants and its later siblings: the parent's subtree holds them all.
  litehtml::position::vector boxes;
  litehtml::element::ptr scope = n->el->parent() ? n->el->parent() : n->el;
  if (scope->find_styles_changes(boxes, 0, 0)) v->changed();
  (void)update; // every change is drawn at the next frame
}

// A plain text search that may report too much: ":focusable" also contains ":focus" and sets both
// bits. An extra bit costs only an additional style check in setState.
uint32_t statesStyledBy(const std::string &css)
{
  uint32_t bits = 0;
  for (auto &[bit, name] : statePseudo)
    if (css.find(std::string(":") + name) != std::string::npos) bits |= bit;
  return bits;
}

bool contentBox(UiNode *n, RECT &r)
{
  View *v = liveView(n);
  if (!v || !v->inDocument(n)) return false;
  // Layout runs first so that the placement reflects the current tree and styles. Right and bottom
  // are one past the box: x 10 with width 5 gives left 10 and right 15. On false, r is not
  // written.
  v->layoutNow();
  litehtml::position p = n->el->get_placement();
  r = RECT{p.x, p.y, p.x + p.width, p.y + p.height};
  return true;
}

bool setHtml(UiNode *n, const char *html, size_t size, uint32_t where)
{
  View *v = liveView(n);
  if (!v || where > SOH_REPLACE) return false;
  litehtml::element::ptr parent = n->el;
  size_t index = 0;
  // Replacing the node itself works on its parent, so an element without one is refused. The
  // position is taken now, while the node is still in the list.
  if (where == SOH_REPLACE)
  {
    parent = n->el->parent();
    if (!parent) return false;
    auto &kids = TagAccess::children(*parent);
    index = (size_t)(std::find(kids.begin(), kids.end(), n->el) - kids.begin());
  }
  // The markup is parsed for the element that will hold it, before anything old is removed. Null
  // markup counts as empty whatever the size says.
  auto fresh = parseFragment(*v, parent, std::string(html ? html : "", html ? size : 0));
  if (where == SIH_REPLACE_CONTENT)
  {
    // release finds handlers and timers by walking the tree, so it must run before the children
    // are unlinked.
    for (UiNode *c : childrenOf(n)) release(*v, c);
    TagAccess::children(*n->el).clear();
  }
  else if (where == SOH_REPLACE)
  {
    release(*v, n);
    removeFromParent(n->el);
  }
  // Computed after the removal, so appending into emptied content starts at 0. Replacing the child
  // at index 2 with two new ones puts them at 2 and 3.
  size_t at = where == SIH_INSERT_AT_START ? 0 : where == SOH_REPLACE ? index : TagAccess::children(*parent).size();
  for (auto &c : fresh)
  {
    insertAt(parent, c, at++);
    styleMoved(*v, c);
  }
  // Behaviours are attached in a second pass, when the whole fragment is in place and styled.
  // Attaching calls the host, which can change the tree, so each element is checked to be still
  // under this parent.
  for (auto &c : fresh)
    if (c->get_tagName()[0] && c->parent() == parent) attachBehaviors(*v, v->node(c));
  v->changed();
  return true;
}

bool insertElement(UiNode *n, UiNode *parent, uint32_t index)
{
  View *v = liveView(parent);
  if (!v || liveView(n) != v) return false;
  // Taken out before the index is counted, so the index refers to the remaining children. Moving a
  // to index 1 in a, b, c counts over b, c and gives b, a, c.
  if (n->el->parent()) removeFromParent(n->el);
  // The index counts elements, as the children's handles do.
  auto &kids = TagAccess::children(*parent->el);
  // Translates the element index into a raw position; seen advances only on elements. With text,
  // A, text, B the index 1 gives raw 3, and an index past the last element appends.
  size_t raw = kids.size(), seen = 0;
  for (size_t i = 0; i < kids.size(); ++i)
    if (kids[i]->get_tagName()[0] && seen++ == index)
    {
      raw = i;
      break;
    }
  insertAt(parent->el, n->el, raw);
  styleMoved(*v, n->el);
  attachBehaviors(*v, n);
  v->changed();
  return true;
}

bool detachElement(UiNode *n)
{
  View *v = liveView(n);
  if (!v || !n->el->parent()) return false;
  // Handlers and timers go while the subtree is still linked. The handle keeps its element, so
  // insertElement can put it back later.
  release(*v, n);
  removeFromParent(n->el);
  v->changed();
  return true;
}

// The new element has no parent, so its behaviours are not attached yet; insertElement does that
// for its whole subtree. out is written only once the element exists.
bool createElement(View &v, const char *tag, const char16_t *text, UiNode *&out)
{
  if (!v.doc || !tag || !*tag) return false;
  litehtml::string_map attrs;
  auto el = v.doc->create_element(lower(tag).c_str(), attrs);
  if (!el) return false;
  out = v.node(el);
  if (text && *text)
    setHtml(out, escapeHtml(toUtf8(text)).c_str(), strlen(escapeHtml(toUtf8(text)).c_str()), SIH_REPLACE_CONTENT);
  return true;
}

bool setText(UiNode *n, const char16_t *text, uint32_t len)
{
  // Escaping keeps characters such as < as text when setHtml parses the string. A null text
  // empties the node, whatever len is.
  const std::string html = escapeHtml(toUtf8(text ? text : u"", text ? len : 0));
  return setHtml(n, html.c_str(), html.size(), SIH_REPLACE_CONTENT);
}

void setAttribute(UiNode *n, const char *name, const char16_t *value)
{
  View *v = liveView(n);
  const std::string val = toUtf8(value ? value : u"");
  // Only the markup part is replaced. The overlay is appended again, so values from setStyle still
  // win over the new attribute.
  if (!strcmp(name, "style"))
  {
    n->markupStyle = val;
    n->markupStyleRead = true;
    n->el->set_attr("style", styleText(n).c_str());
  }
  else
  {
    n->el->set_attr(name, val.c_str());
    // Selectors match on class and id, so these are parsed again before restyle runs.
    if (!strcmp(name, "class") || !strcmp(name, "id")) n->el->parse_attributes();
  }
  restyle(*v, n->el);
}

std::string text(UiNode *n)
{
  std::string s;
  if (liveView(n)) n->el->get_text(s);
  return s;
}

std::string behaviorOf(UiNode *n)
{
  if (!liveView(n)) return "";
  // The attribute takes precedence over the stylesheet's property, the same order as in
  // attachBehaviors.
  std::string b = attrOf(n, "behavior");
  if (b.empty())
  {
    const char *css = n->el->get_style_property("behavior", false, nullptr);
    if (css) b = css;
  }
  return trimmed(b);
}

uint32_t controlType(const UiNode *n)
{
  const std::string tag = tagOf(n);
  if (tag.empty()) return CTL_NO;
  std::string b = behaviorOf(const_cast<UiNode *>(n));
  const std::string type = lower(attrOf(n, "type"));
  // The first match wins, so the order matters: checkbox, radio and button inputs are picked out
  // before the edit line takes each remaining input. Type "submit" gives a button, while
  // "password" or no type gives an edit. A behaviour counts like a tag, so a div with behaviour
  // "button" is a button.
  if (b == "checkbox" || (tag == "input" && type == "checkbox")) return CTL_CHECKBOX;
  if (b == "radio" || (tag == "input" && type == "radio")) return CTL_RADIO;
  if (b == "button" || tag == "button" || (tag == "input" && (type == "button" || type == "submit"))) return CTL_BUTTON;
  if (b == "select" || tag == "select") return CTL_SELECT_SINGLE;
  if (b == "edit" || tag == "input") return CTL_EDIT;
  if (tag == "textarea") return CTL_TEXTAREA;
  if (tag == "a") return CTL_HYPERLINK;
  return CTL_NO;
}
} // namespace ui
