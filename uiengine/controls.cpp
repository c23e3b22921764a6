// Built-in controls: button, checkbox, radio, single select with its drop-down and caption, single-line edit.
#include "internal.h"

#include <algorithm>
#include <functional>

namespace ui
{
namespace
{
// The outline of an open list, drawn around its rows.
constexpr int frameWidth = 1;
// Where the rows scrolled out of an open list stand: far outside any window, so that they neither show nor take
// the pointer.
constexpr int hiddenRowY = -(1 << 20);

// Makes buttons, checkboxes, radios, selects and edits react to mouse and keys, and places and
// frames a select's open list. controlMouse and controlKey turn input into state bits, a chosen
// index or text, and post an event when the host should learn of it. Row clicks and keys both
// choose through controlChoose, which updates the caption and closes the list. A view has at most
// one open list, recorded in v.dropDown, which setDropDown starts and clears. placeDropDown needs
// the select's position from a finished page layout, and drawDropDownFrame needs the frame that
// placeDropDown computes.
bool alive(View &v, UiNode *n)
{
  return n && liveView(n) == &v && v.inDocument(n);
}

// Only direct children count. `selected`, `highlighted` and `firstRow` are indexes into this list,
// which is gathered anew on each call and so follows changes to the children.
std::vector<UiNode *> options(UiNode *select)
{
  std::vector<UiNode *> out;
  for (UiNode *c : childrenOf(select))
    if (tagOf(c) == "option") out.push_back(c);
  return out;
}

UiNode *captionOf(UiNode *select)
{
  for (UiNode *c : childrenOf(select))
    if (tagOf(c) == "caption") return c;
  return nullptr;
}

bool editableSelect(UiNode *n)
{
  // The attribute's presence decides, whatever its value.
  return tagOf(n) == "select" && liveView(n) && n->el->get_attr("editable");
}

// An element counts as inside itself; null is inside nothing.
bool inside(UiNode *n, UiNode *ancestor)
{
  for (; n; n = parentOf(n))
    if (n == ancestor) return true;
  return false;
}

void showText(UiNode *n, const std::string &s)
{
  const std::u16string w = toUtf16(s);
  setText(n, w.c_str(), (uint32_t)w.size());
}

// Shows the chosen option's text in the caption, or an empty text when `selected` is out of range,
// as with -1.
void showChoice(UiNode *select)
{
  UiNode *cap = captionOf(select);
  std::vector<UiNode *> opts = options(select);
  if (!cap) return;
  std::string label = select->selected >= 0 && select->selected < (int)opts.size() ? text(opts[select->selected]) : "";
  showText(cap, label);
  // An editable caption is typed into like an edit, so editText must go on from the label shown
  // here and not read a value attribute.
  cap->text = toUtf16(label);
  cap->textSet = true;
}

// Marks a row of the open list with the current state; the next placement scrolls it into the list.
void highlight(View &v, int row)
{
  DropDown &d = v.dropDown;
  std::vector<UiNode *> opts = options(d.select);
  // A row out of range leaves the highlight alone, so a select with nothing chosen opens without a
  // marked row.
  if (row < 0 || row >= (int)opts.size()) return;
  if (d.highlighted != row && d.highlighted >= 0 && d.highlighted < (int)opts.size())
    setState(opts[d.highlighted], 0, STATE_CURRENT, true);
  d.highlighted = row;
  d.reveal = true;
  setState(opts[row], STATE_CURRENT, 0, true);
  v.changed();
}

// Opens or closes the list of one select, keeping the view's record, the select's flag and its
// state bit in step.
void setDropDown(View &v, UiNode *select, bool open)
{
  if (!open && v.dropDown.select == select)
  {
    std::vector<UiNode *> opts = options(select);
    if (v.dropDown.highlighted >= 0 && v.dropDown.highlighted < (int)opts.size())
      setState(opts[v.dropDown.highlighted], 0, STATE_CURRENT, true);
    // Cleared only after the marked row has lost its state, since the record holds that row's
    // index.
    v.dropDown = DropDown();
  }
  // This calls back into setDropDown with `open` false, which clears the old list's record before
  // the new one is written below.
  if (open && v.dropDown.select && v.dropDown.select != select) closeDropDown(v);
  select->dropDownOpen = open;
  setState(select, open ? STATE_OWNS_POPUP : 0, open ? 0 : STATE_OWNS_POPUP, true);
  if (!open) return;
  v.dropDown = DropDown();
  v.dropDown.select = select;
  highlight(v, select->selected);
}

// The keys of a single select: while closed, Up, Down, Home and End change the choice and Enter or Space open the
// list; while open, they move the highlight, Enter or Space choose the highlighted row, and Escape closes the list
// leaving the choice as it was.
bool selectKey(View &v, UiNode *select, Key key)
{
  const int rows = (int)options(select).size();
  const bool open = select->dropDownOpen;
  // The same moves serve the highlight of an open list and the choice of a closed one. With
  // nothing marked this is -1, and both Up and Down lead to row 0.
  const int at = open ? v.dropDown.highlighted : select->selected;
  int to = -1;
  switch (key)
  {
  case Key::Up:
    to = std::max(at - 1, 0);
    break;
  case Key::Down:
    to = std::min(at + 1, rows - 1);
    break;
  case Key::Home:
    to = 0;
    break;
  case Key::End:
    to = rows - 1;
    break;
  case Key::Enter:
  case Key::Space:
    // controlChoose closes the list itself. When it refuses, as with no row highlighted, the list
    // is closed here and the choice stays.
    if (!open)
      setDropDown(v, select, true);
    else if (!controlChoose(v, select, at))
      setDropDown(v, select, false);
    return true;
  case Key::Escape:
    if (!open) return false;
    setDropDown(v, select, false);
    return true;
  case Key::None:
    return false;
  }
  // With no rows, Up and Home give 0 and Down and End give -1, both out of range; the key still
  // counts as used.
  if (to < 0 || to >= rows) return true;
  if (open)
    highlight(v, to);
  else
    controlChoose(v, select, to);
  return true;
}

// The edit's text, from its value attribute until input or a value changes it.
std::u16string &editText(UiNode *n)
{
  // The flag, not an empty text, tells whether the attribute has been read, so a text that was
  // emptied doesn't fall back to it.
  if (!n->textSet)
  {
    n->text = toUtf16(attrOf(n, "value"));
    n->textSet = true;
  }
  return n->text;
}

// Unchecks the other radios of the same name in the whole document, posting no event for them. A
// radio without a name belongs to no group.
void clearRadioGroup(View &v, UiNode *radio)
{
  const std::string name = attrOf(radio, "name");
  if (name.empty()) return;
  std::function<void(const litehtml::element::ptr &)> walk = [&](const litehtml::element::ptr &el)
  {
    for (size_t i = 0; i < el->get_children_count(); ++i)
    {
      auto c = el->get_child((int)i);
      const char *n = c->get_attr("name");
      if (n && name == n)
      {
        UiNode *k = v.node(c);
        // Other elements may carry the same name, so the control type is checked as well.
        if (k != radio && controlType(k) == CTL_RADIO && (k->state & STATE_CHECKED))
          setState(k, 0, STATE_CHECKED, true);
      }
      walk(c);
    }
  };
  walk(v.doc->root());
}
} // namespace

// Settles the first choice and adds the caption. A select that already has a caption is left
// alone, so calling this again changes nothing.
void setupSelect(View &v, UiNode *select)
{
  if (captionOf(select)) return;
  std::vector<UiNode *> opts = options(select);
  // An index already set wins, then the first option marked selected, then the first option;
  // without options the index stays negative.
  for (size_t i = 0; i < opts.size() && select->selected < 0; ++i)
    if (opts[i]->el->get_attr("selected")) select->selected = (int)i;
  if (select->selected < 0 && !opts.empty()) select->selected = 0;
  UiNode *cap = nullptr;
  // The caption goes in front of the options without shifting their indexes, because options()
  // skips other tags.
  if (!createElement(v, "caption", nullptr, cap) || !insertElement(cap, select, 0)) return;
  showChoice(select);
}

// `n` is the control and `target` the element hit; true means that the control used the event.
bool controlMouse(View &v, UiNode *n, UiNode *target, uint32_t cmd, uint32_t buttons)
{
  const uint32_t type = controlType(n);
  if (type == CTL_NO || type == CTL_HYPERLINK || type == CTL_TEXTAREA) return false;
  if (isDisabled(n) || isHidden(n) || isHidden(target)) return false;
  // This stands before the button test because a plain move carries no button. Moves within the
  // highlighted row change nothing.
  if (type == CTL_SELECT_SINGLE && cmd == MOUSE_MOVE && n->dropDownOpen)
  {
    std::vector<UiNode *> opts = options(n);
    for (size_t i = 0; i < opts.size(); ++i)
      if (inside(target, opts[i]) && (int)i != v.dropDown.highlighted) highlight(v, (int)i);
    return false;
  }
  // The main button must be pressed alone: together with the second one the bits make 3, which is
  // refused.
  if (buttons != MAIN_MOUSE_BUTTON || (cmd != MOUSE_DOWN && cmd != MOUSE_UP && cmd != MOUSE_CLICK)) return false;
  const bool checked = (n->state & STATE_CHECKED) != 0;
  switch (type)
  {
  case CTL_BUTTON:
    if (cmd == MOUSE_CLICK) post(v, n, BUTTON_CLICK, n);
    return true;
  case CTL_CHECKBOX:
    if (cmd == MOUSE_CLICK)
    {
      setState(n, checked ? 0 : STATE_CHECKED, checked ? STATE_CHECKED : 0, true);
      // Posted after the state is set, so whoever reads the control's value then gets the new one.
      post(v, n, BUTTON_STATE_CHANGED, n);
    }
    return true;
  case CTL_RADIO:
    // Clicking a checked radio changes nothing and posts nothing; it is unchecked through another
    // radio of its group.
    if (cmd == MOUSE_CLICK && !checked)
    {
      clearRadioGroup(v, n);
      setState(n, STATE_CHECKED, 0, true);
      post(v, n, BUTTON_STATE_CHANGED, n);
    }
    return true;
  case CTL_EDIT:
    if (cmd == MOUSE_DOWN) setState(n, STATE_FOCUS, 0, true);
    return false;
  case CTL_SELECT_SINGLE:
  {
    UiNode *cap = captionOf(n);
    // The caption of an editable select acts as a text field: pressing it gives it the focus and
    // leaves the list as it is.
    if (editableSelect(n) && cap && inside(target, cap))
    {
      if (cmd == MOUSE_DOWN) setState(cap, STATE_FOCUS, 0, true);
      return false;
    }
    if (cmd == MOUSE_DOWN) setState(n, STATE_FOCUS, 0, true);
    // The list opens on the click, not the press; otherwise the click ending the same gesture
    // would find it open and close it.
    if (cmd != MOUSE_CLICK) return true;
    if (!n->dropDownOpen)
    {
      setDropDown(v, n, true);
      return true;
    }
    std::vector<UiNode *> opts = options(n);
    // A click in a row chooses it; one elsewhere on the select falls through and closes the list.
    for (size_t i = 0; i < opts.size(); ++i)
      if (inside(target, opts[i])) return controlChoose(v, n, (int)i);
    setDropDown(v, n, false);
    return true;
  }
  }
  return false;
}

// Selects act on `key`, while edits and editable captions append `input` to the end of their text.
// Without a live, enabled focus element nothing is used.
bool controlKey(View &v, Key key, const std::u16string &input)
{
  UiNode *f = v.focus;
  if (!alive(v, f) || isDisabled(f)) return false;
  if (controlType(f) == CTL_SELECT_SINGLE)
  {
    const bool took = selectKey(v, f, key);
    // Comes last, when the choice and the list are settled; the select isn't touched after it.
    flushPosted(v);
    return took;
  }
  const bool caption = tagOf(f) == "caption" && editableSelect(parentOf(f));
  if ((!caption && controlType(f) != CTL_EDIT) || input.empty()) return false;
  std::u16string &t = editText(f);
  t += input;
  showText(f, toUtf8(t.c_str(), t.size()));
  post(v, f, EDIT_VALUE_CHANGED, f);
  flushPosted(v);
  return true;
}

// Refuses, changing nothing, when the select is disabled or out of the document or the index is
// out of range. Choosing the present row again refreshes the caption and closes the list, but
// posts no event.
bool controlChoose(View &v, UiNode *select, int index)
{
  std::vector<UiNode *> opts = options(select);
  if (!alive(v, select) || index < 0 || index >= (int)opts.size() || isDisabled(select)) return false;
  const bool changed = index != select->selected;
  select->selected = index;
  showChoice(select);
  if (select->dropDownOpen) setDropDown(v, select, false);
  if (changed) post(v, select, SELECT_SELECTION_CHANGED, select);
  return true;
}

// The record is reset even when the select no longer belongs to this view and setDropDown is
// skipped.
void closeDropDown(View &v)
{
  if (liveView(v.dropDown.select) == &v) setDropDown(v, v.dropDown.select, false);
  v.dropDown = DropDown();
}

bool controlWheel(View &v, int x, int y, int steps)
{
  DropDown &d = v.dropDown;
  if (!alive(v, d.select) || !d.frame.is_point_inside(x, y)) return false;
  const int rows = (int)options(d.select).size();
  // Steps are whole rows. With 20 rows and 8 shown, the first row stays within 0 to 12; a list
  // shown whole can't move.
  d.firstRow = std::clamp(d.firstRow + steps, 0, std::max(rows - d.shownRows, 0));
  v.changed();
  return true;
}

void placeDropDown(View &v)
{
  DropDown &d = v.dropDown;
  // Emptied first, so that after an early return there is no area that takes the wheel or gets an
  // outline.
  d.frame = litehtml::position();
  if (!alive(v, d.select) || isHidden(d.select)) return;
  std::vector<UiNode *> opts = options(d.select);
  if (opts.empty()) return;
  const litehtml::element::ptr &sel = d.select->el;
  // The select's border box and the rows' origin: each row's position is relative to the select's content box.
  const litehtml::position content = sel->get_placement();
  // From the content box out to the border box: content at 110 with padding 8 and border 2 gives
  // 100.
  const int left = content.x - sel->padding_left() - sel->border_left();
  const int top = content.y - sel->padding_top() - sel->border_top();
  const int bottom = content.bottom() + sel->padding_bottom() + sel->border_bottom();
  const int width =
      content.width + sel->padding_left() + sel->padding_right() + sel->border_left() + sel->border_right();
  // As wide as the select or its widest row, within the window.
  int listWidth = width;
  for (UiNode *o : opts)
  {
    // This first pass only measures, with the window's whole width on offer.
    o->el->render(0, 0, std::max(v.width, 1));
    listWidth = std::max(listWidth, o->el->width() + 2 * frameWidth);
  }
  // The lower bound keeps a row at least one pixel wide in a tiny window.
  listWidth = std::min(listWidth, std::max(v.width, 2 * frameWidth + 1));
  const int rowWidth = listWidth - 2 * frameWidth;
  std::vector<int> heights;
  int total = 0;
  for (UiNode *o : opts)
  {
    // Laid out again at the final width, because wrapping, and with it the height, depends on it.
    o->el->render(0, 0, rowWidth);
    // Stretches the row to the list's width, less its own margins, borders and padding, so a short
    // row still fills its line.
    o->el->get_position().width = std::max(rowWidth - o->el->content_margins_width(), 0);
    heights.push_back(o->el->height());
    total += heights.back();
  }
  const int below = v.height - bottom - 2 * frameWidth, above = top - 2 * frameWidth;
  // Below is preferred. With 100 below and 300 above, rows of 80 open down and rows of 200 open
  // up; rows of 400 fit on neither side and take the larger one, again up.
  const bool up = total > below && (total <= above || above > below);
  const int room = std::max(up ? above : below, 0);
  // The rows from `first` that fit in the room, at least one.
  const auto fitting = [&](int first)
  {
    int n = 0;
    for (int used = 0; first + n < (int)opts.size() && (n == 0 || used + heights[first + n] <= room); ++n)
      used += heights[first + n];
    return n;
  };
  // Finds the first row at which the end of the list just fits, so scrolling leaves no gap after
  // the last row. Five rows of 20 in a room of 60: it goes from 4 down to 2, since from row 1 only
  // three of the four remaining rows fit.
  int lastFirst = (int)opts.size() - 1;
  while (lastFirst > 0 && fitting(lastFirst - 1) == (int)opts.size() - lastFirst + 1) --lastFirst;
  if (d.reveal && d.highlighted >= 0 && d.highlighted < (int)opts.size())
  {
    // Scrolls just far enough to show the highlighted row, up or down. The loop ends because at
    // least one row always fits, so the row itself is shown once it comes first.
    if (d.highlighted < d.firstRow) d.firstRow = d.highlighted;
    while (d.firstRow + fitting(d.firstRow) <= d.highlighted) ++d.firstRow;
  }
  // Used up here, so the wheel can later scroll the highlighted row out of sight.
  d.reveal = false;
  d.firstRow = std::clamp(d.firstRow, 0, lastFirst);
  d.shownRows = fitting(d.firstRow);
  int shownHeight = 0;
  for (int i = d.firstRow; i < d.firstRow + d.shownRows; ++i) shownHeight += heights[i];
  // Moves the list left when it would pass the window's right edge, but not beyond 0: left 250 and
  // width 100 in a window of 300 give 200.
  const int frameLeft = std::max(std::min(left, v.width - listWidth), 0);
  const int frameTop = up ? top - shownHeight - 2 * frameWidth : bottom;
  int y = frameTop + frameWidth;
  for (int i = 0; i < (int)opts.size(); ++i)
  {
    const bool shown = i >= d.firstRow && i < d.firstRow + d.shownRows;
    litehtml::position &p = opts[i]->el->get_position();
    // Adding keeps the offset the row got from its own layout; subtracting the content origin
    // turns window coordinates into ones relative to the select.
    p.x += frameLeft + frameWidth - content.x;
    p.y += (shown ? y : hiddenRowY) - content.y;
    if (shown) y += heights[i];
  }
  d.frame = litehtml::position(frameLeft, frameTop, listWidth, shownHeight + 2 * frameWidth);
}

void drawDropDownFrame(View &v, cairo_t *cr)
{
  const litehtml::position &f = v.dropDown.frame;
  if (f.width <= 0 || !alive(v, v.dropDown.select)) return;
  const litehtml::web_color c = litehtml::web_color::from_string(
      v.dropDown.select->el->get_style_property("border-top-color", false, "#888888"), v.container.get());
  cairo_save(cr);
  cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
  cairo_set_line_width(cr, frameWidth);
  // The half pixel centres the stroke on pixels just inside the frame: x 10 and width 50 give
  // lines at 10.5 and 59.5, filling columns 10 and 59.
  cairo_rectangle(cr, f.x + frameWidth / 2.0, f.y + frameWidth / 2.0, f.width - frameWidth, f.height - frameWidth);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// Returns false, leaving `out` untouched, for a control without a value and for a select with
// nothing chosen.
bool controlValue(UiNode *n, VALUE *out)
{
  switch (controlType(n))
  {
  case CTL_CHECKBOX:
  case CTL_RADIO:
    valueIntDataSet(out, (n->state & STATE_CHECKED) != 0, T_BOOL, 0);
    return true;
  case CTL_SELECT_SINGLE:
  {
    std::vector<UiNode *> opts = options(n);
    if (n->selected < 0 || n->selected >= (int)opts.size()) return false;
    const char *value = opts[n->selected]->el->get_attr("value");
    // An option without a value attribute stands for its text; an empty attribute still counts as
    // a value.
    const std::u16string w = toUtf16(value ? value : text(opts[n->selected]));
    valueStringDataSet(out, w.c_str(), (uint32_t)w.size(), 0);
    return true;
  }
  case CTL_EDIT:
  {
    const std::u16string &t = editText(n);
    valueStringDataSet(out, t.c_str(), (uint32_t)t.size(), 0);
    return true;
  }
  }
  return false;
}

// Takes the value as a string and posts no event, unlike the same change made by input.
bool setControlValue(UiNode *n, const VALUE *v)
{
  const char16_t *chars = nullptr;
  uint32_t len = 0;
  if (valueStringData(v, &chars, &len) != HV_OK) return false;
  const std::string s = toUtf8(chars, len);
  switch (controlType(n))
  {
  case CTL_EDIT:
    editText(n) = std::u16string(chars, len);
    showText(n, s);
    return true;
  case CTL_SELECT_SINGLE:
  {
    std::vector<UiNode *> opts = options(n);
    for (size_t i = 0; i < opts.size(); ++i)
    {
      const char *value = opts[i]->el->get_attr("value");
      // The same rule as in controlValue, so a value read there selects its option again. Among
      // equal values the first option wins, and without a match the choice stays.
      if ((value ? std::string(value) : text(opts[i])) == s)
      {
        n->selected = (int)i;
        showChoice(n);
        return true;
      }
    }
    return false;
  }
  }
  return false;
}
} // namespace ui
