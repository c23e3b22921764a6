// Built-in controls: button, checkbox, radio, single select with its drop-down and caption, single-line edit.
#include "internal.h"

#include <functional>

namespace ui
{
namespace
{
bool alive(View &v, UiNode *n)
{
  return n && liveView(n) == &v && v.inDocument(n);
}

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
  return tagOf(n) == "select" && liveView(n) && n->el->get_attr("editable");
}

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

void showChoice(UiNode *select)
{
  UiNode *cap = captionOf(select);
  std::vector<UiNode *> opts = options(select);
  if (!cap) return;
  std::string label = select->selected >= 0 && select->selected < (int)opts.size() ? text(opts[select->selected]) : "";
  showText(cap, label);
  cap->text = toUtf16(label);
  cap->textSet = true;
}

void setDropDown(View &v, UiNode *select, bool open)
{
  select->dropDownOpen = open;
  v.openSelect = open ? select : nullptr;
  setState(select, open ? STATE_OWNS_POPUP : 0, open ? 0 : STATE_OWNS_POPUP, true);
}

// The edit's text, from its value attribute until input or a value changes it.
std::u16string &editText(UiNode *n)
{
  if (!n->textSet)
  {
    n->text = toUtf16(attrOf(n, "value"));
    n->textSet = true;
  }
  return n->text;
}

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
        if (k != radio && controlType(k) == CTL_RADIO && (k->state & STATE_CHECKED))
          setState(k, 0, STATE_CHECKED, true);
      }
      walk(c);
    }
  };
  walk(v.doc->root());
}
} // namespace

void setupSelect(View &v, UiNode *select)
{
  if (captionOf(select)) return;
  std::vector<UiNode *> opts = options(select);
  for (size_t i = 0; i < opts.size() && select->selected < 0; ++i)
    if (opts[i]->el->get_attr("selected")) select->selected = (int)i;
  if (select->selected < 0 && !opts.empty()) select->selected = 0;
  UiNode *cap = nullptr;
  if (!createElement(v, "caption", nullptr, cap) || !insertElement(cap, select, 0)) return;
  showChoice(select);
}

bool controlMouse(View &v, UiNode *n, UiNode *target, uint32_t cmd, uint32_t buttons)
{
  const uint32_t type = controlType(n);
  if (type == CTL_NO || type == CTL_HYPERLINK || type == CTL_TEXTAREA) return false;
  if (isDisabled(n) || isHidden(n) || isHidden(target)) return false;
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
      post(v, n, BUTTON_STATE_CHANGED, n);
    }
    return true;
  case CTL_RADIO:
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
    if (editableSelect(n) && cap && inside(target, cap))
    {
      if (cmd == MOUSE_DOWN) setState(cap, STATE_FOCUS, 0, true);
      return false;
    }
    if (cmd == MOUSE_DOWN) setState(n, STATE_FOCUS, 0, true);
    if (cmd != MOUSE_CLICK) return true;
    if (!n->dropDownOpen)
    {
      setDropDown(v, n, true);
      return true;
    }
    std::vector<UiNode *> opts = options(n);
    for (size_t i = 0; i < opts.size(); ++i)
      if (inside(target, opts[i])) return controlChoose(v, n, (int)i);
    setDropDown(v, n, false);
    return true;
  }
  }
  return false;
}

bool controlKey(View &v, const std::u16string &input)
{
  UiNode *f = v.focus;
  if (!alive(v, f) || isDisabled(f)) return false;
  const bool caption = tagOf(f) == "caption" && editableSelect(parentOf(f));
  if (!caption && controlType(f) != CTL_EDIT) return false;
  std::u16string &t = editText(f);
  t += input;
  showText(f, toUtf8(t.c_str(), t.size()));
  post(v, f, EDIT_VALUE_CHANGED, f);
  flushPosted(v);
  return true;
}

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

void closeDropDown(View &v)
{
  if (alive(v, v.openSelect)) setDropDown(v, v.openSelect, false);
  v.openSelect = nullptr;
}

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
