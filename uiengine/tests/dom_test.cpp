// The UI engine's window, pages, DOM, values, states, sizes and pictures, through the table as the launcher calls it.
#include "uiHost.h"

#include "kor_testSupport.h"

#include <gtk/gtk.h>
#include <regex>
#include <string.h>

namespace
{
// The dump without its boxes, for checks of the tree's shape.
std::string shape(const std::string &dump)
{
  // Cuts out " box=" with its leading space and the digits, minus signs and commas after it, so "
  // box=0,55,120,70" leaves nothing behind. Trees can then be compared without fixing any layout
  // numbers in the expected text.
  return std::regex_replace(dump, std::regex(" box=[-0-9,]+"), "");
}

// Gives "left,top,width,height", although RECT holds edges: left 0, top 55, right 120, bottom 125
// become "0,55,120,70". The dump's box field uses the same form, and MinSizesFollowFixedBoxes
// relies on that.
std::string rectText(const RECT &r)
{
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right - r.left) + "," +
         std::to_string(r.bottom - r.top);
}

using UiDom = UiHost;

TEST_F(UiDom, WindowIsAGtkToplevelOfTheGivenSizeAndNotResizable)
{
  // wnd is the drawing area, as the last check shows, so the title-level properties have to be
  // read from the toplevel that holds it.
  GtkWidget *top = gtk_widget_get_toplevel(wnd);
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(top)));
  int w = 0, h = 0;
  gtk_window_get_default_size(GTK_WINDOW(top), &w, &h);
  EXPECT_EQ(w, 400);
  EXPECT_EQ(h, 300);
  EXPECT_TRUE(GTK_IS_DRAWING_AREA(wnd));
}

TEST_F(UiDom, SelectorsMatchInDocumentOrder)
{
  load("<html><body><div id='a_b-1' class='a'>x</div><div id='a'></div><p id='p1' class='a'></p>"
       "<div id='car'><div id='c1'></div><span id='s'><div id='c2'></div></span></div><div id='x'></div>"
       "<div id=\"it's\"></div><div id='q\"t'></div></body></html>");
  // Looked up before the table is built because one row stores this handle as the element to
  // search under.
  HELEMENT car = find("#car");
  ASSERT_NE(car, nullptr);
  struct Row
  {
    const char *selector;
    // Null searches the whole page; a handle limits the search to what lies below that element.
    HELEMENT under;
    std::vector<std::string> ids;
  };
  // The expected ids are ordered lists, so "#a, p" must give a before p1 as the page does. "div"
  // under car gives c1 and c2 but not car itself, although car is a div too. A quote inside a
  // quoted value belongs to the value. The last four rows, an empty selector and three malformed
  // ones, must simply match nothing.
  const Row rows[] = {
      {"[id='a_b-1']", nullptr, {"a_b-1"}},
      {"#a", nullptr, {"a"}},
      {".a", nullptr, {"a_b-1", "p1"}},
      {"p.a", nullptr, {"p1"}},
      {"#car div", nullptr, {"c1", "c2"}},
      {"[id=\"x\"]", nullptr, {"x"}},
      {"[class='a']", nullptr, {"a_b-1", "p1"}},
      {"div", car, {"c1", "c2"}},
      {"[id='it's']", nullptr, {"it's"}},
      {"[id='q\"t']", nullptr, {"q\"t"}},
      {"#a, p", nullptr, {"a", "p1"}},
      {"", nullptr, {}},
      {"[[[", nullptr, {}},
      {"#", nullptr, {}},
      {"div >", nullptr, {}},
  };
  // The selector is printed on failure because the id lists alone would not tell which row went
  // wrong.
  for (const Row &r : rows) EXPECT_EQ(ids(r.selector, r.under), r.ids) << r.selector;
}

TEST_F(UiDom, FragmentsReplaceAppendAndReplaceTheElement)
{
  load("<html><body><div id='d'><b>old</b></div><ul id='u'><li id='l1'>a</li></ul>"
       "<table><tbody id='tb'><tr id='r1'><td>1</td></tr></tbody></table></body></html>");
  // Passes the markup as bytes with an explicit length. A failed ASSERT in here leaves the lambda
  // but not the test, so the checks after the call still run.
  auto html = [&](const char *sel, const std::string &markup, uint32_t where)
  {
    HELEMENT he = find(sel);
    ASSERT_NE(he, nullptr) << sel;
    EXPECT_EQ(
        api->SciterSetElementHtml(he, reinterpret_cast<const uint8_t *>(markup.data()), (uint32_t)markup.size(), where),
        SCDOM_OK);
  };
  html("#d", "<p id='n1'>one</p><p id='n2'>two</p>", SIH_REPLACE_CONTENT);
  EXPECT_EQ(shape(dump("#d")), "div#d\n  p#n1 text=\"one\"\n  p#n2 text=\"two\"\n");
  html("#u", "<li id='l2'>b</li>", SIH_APPEND_AFTER_LAST);
  EXPECT_EQ(shape(dump("#u")), "ul#u\n  li#l1 text=\"a\"\n  li#l2 text=\"b\"\n");
  // By the HTML parsing rules a tr outside a table context loses its tags. This fragment therefore
  // has to be parsed as content of the tbody, and the dump must show r2 directly below it with its
  // td intact.
  html("#tb", "<tr id='r2'><td>2</td></tr>", SIH_APPEND_AFTER_LAST);
  EXPECT_EQ(shape(dump("#tb")), "tbody#tb\n  tr#r1\n    td text=\"1\"\n  tr#r2\n    td text=\"2\"\n");
  html("#tb", "<tr id='r3'><td>3</td></tr>", SIH_REPLACE_CONTENT);
  EXPECT_EQ(shape(dump("#tb")), "tbody#tb\n  tr#r3\n    td text=\"3\"\n");
  // SOH_REPLACE swaps the element itself, not its content. Both ol elements take the place of #u
  // among the children of body, and #u can no longer be found. The "-" stands for the table, which
  // has no id.
  html("#u", "<ol id='o1'></ol><ol id='o2'></ol>", SOH_REPLACE);
  EXPECT_EQ(ids("body > *"), (std::vector<std::string>{"d", "o1", "o2", "-"}));
  EXPECT_EQ(find("#u"), nullptr);
  const std::string all = shape(dump());
  // Matches a dump line that begins, after its indentation, with html or body. Five fragments have
  // been parsed by now, and a wrapper left behind by one of them would raise the count above the
  // page's own two.
  const std::regex wrapper("(^|\n) *(html|body)\\b");
  const std::ptrdiff_t wrappers =
      std::distance(std::sregex_iterator(all.begin(), all.end(), wrapper), std::sregex_iterator());
  EXPECT_EQ(wrappers, 2) << "the page's own html and body only:\n" << all;

  // Text goes in escaped and reads back verbatim.
  const std::u16string text = u"a < b && \"c\" 'd' </div>";
  // The text contains "</div>", quotes and an ampersand. If it were parsed as markup, the element
  // would end early or gain children; instead the dump must show one text with the same
  // characters, its quotes printed without escapes.
  HELEMENT d = find("#d");
  ASSERT_EQ(api->SciterSetElementText(d, text.c_str(), (uint32_t)text.size()), SCDOM_OK);
  EXPECT_EQ(shape(dump("#d")), "div#d text=\"a < b && \"c\" 'd' </div>\"\n");
}

TEST_F(UiDom, FragmentStylesFollowWhereTheyLand)
{
  // The two rules tell apart where the fragment was styled. Below #car it matches the first rule
  // and gets 50 by 10. Matched as a direct child of a body it would be 1px wide with no height.
  load("<html><head><style>#car > div { width: 50px; height: 10px } body > div.w { width: 1px }</style></head>"
       "<body style='margin:0'><div id='car'></div></body></html>");
  const std::string markup = "<div id='f' class='w'></div>";
  ASSERT_EQ(api->SciterSetElementHtml(find("#car"), reinterpret_cast<const uint8_t *>(markup.data()),
                                      (uint32_t)markup.size(), SIH_REPLACE_CONTENT),
            SCDOM_OK);
  EXPECT_EQ(rectText(box(find("#f"))), "0,0,50,10");
}

TEST_F(UiDom, TreeOperationsAndTagNames)
{
  // The upper-case tag and the bare text between the spans are there for the checks below: the tag
  // name reads back in lower case, and the text is not counted as a child.
  load("<html><body><DIV id='p'><span id='k1'></span>text<span id='k2'></span></DIV></body></html>");
  HELEMENT p = find("#p");
  uint32_t n = 0;
  ASSERT_EQ(api->SciterGetChildrenCount(p, &n), SCDOM_OK);
  EXPECT_EQ(n, 2u);
  HELEMENT second = nullptr;
  // Indexes start at 0 and skip text, so 1 is k2 and not the text node between the spans.
  ASSERT_EQ(api->SciterGetNthChild(p, 1, &second), SCDOM_OK);
  EXPECT_EQ(attr(second, "id"), "k2");
  HELEMENT parent = nullptr;
  ASSERT_EQ(api->SciterGetParentElement(second, &parent), SCDOM_OK);
  EXPECT_EQ(parent, p);
  // The name arrives through a callback as characters plus a length, so it is copied into the
  // string behind param during the call.
  std::string tag;
  api->SciterGetElementType(
      p, [](const char *s, uint32_t len, void *param) { static_cast<std::string *>(param)->assign(s, len); }, &tag);
  EXPECT_EQ(tag, "div");

  HELEMENT fresh = nullptr;
  // A created element has no place in the page until it is inserted. Position 0 puts it before k1,
  // which the id order sink, k1, k2 confirms.
  ASSERT_EQ(api->SciterCreateElement("input", nullptr, &fresh), SCDOM_OK);
  ASSERT_EQ(api->SciterInsertElement(fresh, p, 0), SCDOM_OK);
  api->SciterSetAttributeByName(fresh, "id", u"sink");
  EXPECT_EQ(ids("#p > *"), (std::vector<std::string>{"sink", "k1", "k2"}));
  ASSERT_EQ(api->SciterDetachElement(find("#k1")), SCDOM_OK);
  EXPECT_EQ(ids("#p > *"), (std::vector<std::string>{"sink", "k2"}));
  // The handle from SciterCreateElement still names the same element after it was inserted and a
  // sibling was detached. An attribute that does not exist reads as empty text.
  EXPECT_EQ(attr(fresh, "id"), "sink");
  EXPECT_EQ(attr(fresh, "missing"), "");
}

TEST_F(UiDom, ValuesReadBackAsSet)
{
  load("<html><body><div id='v'></div></body></html>");
  HELEMENT v = find("#v");
  VALUE got;
  // A VALUE is initialised before its first use and cleared after each round, since got is reused
  // for every row.
  api->ValueInit(&got);
  ASSERT_EQ(api->SciterGetValue(v, &got), SCDOM_OK);
  EXPECT_EQ(got.t, T_UNDEFINED);

  // The last character lies outside the 16-bit range and takes two char16_t units, so the text is
  // 7 units long though it shows 6 characters. Lengths passed to the value calls count units.
  const std::u16string wide = u"caf\u00e9 \U0001F3AE";
  struct Row
  {
    uint32_t type;
    int32_t i;
    double f;
    const char16_t *s;
  };
  // The rows run against one element, so each value must fully replace the one before, including
  // its type. An empty string has to stay a string, and the last row has to bring the element back
  // to undefined.
  const Row rows[] = {{T_BOOL, 1, 0, nullptr},       {T_BOOL, 0, 0, nullptr},        {T_INT, -123456, 0, nullptr},
                      {T_FLOAT, 0, 2.5e-3, nullptr}, {T_STRING, 0, 0, wide.c_str()}, {T_STRING, 0, 0, u""},
                      {T_UNDEFINED, 0, 0, nullptr}};
  for (const Row &r : rows)
  {
    VALUE in;
    api->ValueInit(&in);
    // A T_UNDEFINED row passes none of these branches and sends the VALUE just as ValueInit left
    // it.
    if (r.type == T_BOOL || r.type == T_INT)
      api->ValueIntDataSet(&in, r.i, r.type, 0);
    else if (r.type == T_FLOAT)
      api->ValueFloatDataSet(&in, r.f, T_FLOAT, 0);
    else if (r.type == T_STRING)
      api->ValueStringDataSet(&in, r.s, (uint32_t)std::u16string(r.s).size(), 0);
    ASSERT_EQ(api->SciterSetValue(v, &in), SCDOM_OK);
    // Cleared before the value is read back, so the element has to hold its own content and cannot
    // lean on the caller's VALUE.
    api->ValueClear(&in);
    ASSERT_EQ(api->SciterGetValue(v, &got), SCDOM_OK);
    ASSERT_EQ(got.t, r.type);
    // No row expects 7, so a getter that reports success without writing its result fails the
    // comparison.
    int32_t i = 7;
    double f = 0;
    const char16_t *chars = nullptr;
    uint32_t len = 0;
    if (r.type == T_BOOL || r.type == T_INT)
    {
      ASSERT_EQ(api->ValueIntData(&got, &i), HV_OK);
      EXPECT_EQ(i, r.i);
    }
    else if (r.type == T_FLOAT)
    {
      ASSERT_EQ(api->ValueFloatData(&got, &f), HV_OK);
      // Compared exactly on purpose: 2.5e-3 has no exact binary form, so a detour through a 32-bit
      // float would change it and fail here.
      EXPECT_EQ(f, r.f);
    }
    else if (r.type == T_STRING)
    {
      ASSERT_EQ(api->ValueStringData(&got, &chars, &len), HV_OK);
      EXPECT_EQ(std::u16string(chars, len), std::u16string(r.s));
    }
    else
    {
      // The getters do not convert: a value without a type refuses both a number and a string.
      EXPECT_EQ(api->ValueIntData(&got, &i), HV_INCOMPATIBLE_TYPE);
      EXPECT_EQ(api->ValueStringData(&got, &chars, &len), HV_INCOMPATIBLE_TYPE);
    }
    api->ValueClear(&got);
  }
}

TEST_F(UiDom, CurrentStateAppliesItsRuleAndFocusMoves)
{
  load("<html><head><style>body{margin:0} .c{width:100px;height:20px;background:#00f} "
       ".c:current{width:200px;background:#f00}</style></head>"
       "<body><div id='c' class='c'></div><input id='i1'><input id='i2'></body></html>");
  HELEMENT c = find("#c");
  TempDir dir;
  ASSERT_TRUE(hook->png(wnd, dir.file("before.png").c_str()));
  EXPECT_EQ(rectText(box(c)), "0,0,100,20");
  ASSERT_EQ(api->SciterSetElementState(c, STATE_CURRENT, 0, true), SCDOM_OK);
  // The state change asks for an update, and the window has to settle before the new box is read
  // and drawn.
  ASSERT_TRUE(idle());
  EXPECT_EQ(rectText(box(c)), "0,0,200,20");
  EXPECT_NE(dump("#c").find("state=0x20"), std::string::npos);
  ASSERT_TRUE(hook->png(wnd, dir.file("after.png").c_str()));
  // The box grows from 100x20 blue to 200x20 red. The old 2000 pixels change colour and another
  // 2000 turn from page background to red, so at least 4000 pixels must differ.
  EXPECT_GE(differingPixels(dir.file("before.png"), dir.file("after.png")), 100 * 20 + 100 * 20);
  uint32_t bits = 0;
  api->SciterGetElementState(c, &bits);
  EXPECT_EQ(bits, (uint32_t)STATE_CURRENT);

  HELEMENT i1 = find("#i1"), i2 = find("#i2"), focus = nullptr;
  // One element at a time holds the focus: giving it to i2 must also clear STATE_FOCUS on i1, not
  // just change what SciterGetFocusElement reports.
  api->SciterSetElementState(i1, STATE_FOCUS, 0, false);
  api->SciterGetFocusElement(wnd, &focus);
  EXPECT_EQ(focus, i1);
  api->SciterSetElementState(i2, STATE_FOCUS, 0, false);
  api->SciterGetFocusElement(wnd, &focus);
  EXPECT_EQ(focus, i2);
  api->SciterGetElementState(i1, &bits);
  EXPECT_EQ(bits & STATE_FOCUS, 0u);

  // Every state bit is kept.
  api->SciterSetElementState(c, 0xFFFFFFFF & ~(uint32_t)STATE_FOCUS, 0, false);
  // The third argument holds the bits to set and the fourth the bits to clear. Nothing is set
  // here, so the other bits from the call before must survive. STATE_FOCUS was left out there
  // because setting it moves the focus.
  api->SciterSetElementState(c, 0, STATE_BUSY | STATE_POPUP, false);
  api->SciterGetElementState(c, &bits);
  EXPECT_EQ(bits, 0xFFFFFFFF & ~(uint32_t)(STATE_FOCUS | STATE_BUSY | STATE_POPUP));
}

TEST_F(UiDom, StyleOverlaysReadBackAndLayOut)
{
  load("<html><body style='margin:0'><div id='a' style='height:10px;color:red'></div><div id='b' "
       "style='height:10px'></div></body></html>");
  HELEMENT a = find("#a"), b = find("#b");
  // Nothing in the page sets visibility, so this is the style's default value and not text read
  // from the attribute.
  EXPECT_EQ(style(a, "visibility"), "visible");
  EXPECT_EQ(api->SciterSetStyleAttribute(a, "visibility", u"hidden"), SCDOM_OK);
  EXPECT_EQ(style(a, "visibility"), "hidden");
  EXPECT_EQ(api->SciterSetStyleAttribute(a, "display", u"none"), SCDOM_OK);
  EXPECT_EQ(style(a, "display"), "none");
  // The new display value shows in the layout after this update. With #a gone, #b moves from 10 to
  // 0; the block value below brings it back to 10.
  api->SciterUpdateElement(a, true);
  EXPECT_EQ(box(b).top, 0) << "a display:none takes no room";
  EXPECT_EQ(api->SciterSetStyleAttribute(a, "display", u"block"), SCDOM_OK);
  api->SciterUpdateElement(a, true);
  EXPECT_EQ(box(b).top, 10);
  // The dump's style field lists just what was set through the API, without the page's own height
  // and color. Setting display a second time replaced "none" in place and added no second entry.
  EXPECT_NE(dump("#a").find("style=\"visibility:hidden;display:block\""), std::string::npos);
  // A value that would end the declaration is refused.
  EXPECT_EQ(api->SciterSetStyleAttribute(a, "color", u"red;width:1px"), SCDOM_INVALID_PARAMETER);
}

TEST_F(UiDom, ResourcesGoThroughTheHostAsWritten)
{
  // These maps are the test host's answers by address. gone.png is put in the discard set instead,
  // so the page has to cope with an image it will not receive.
  files["css/main.css"] = "#t { width: 123px; height: 7px }";
  files["img/a.png"] = solidPng(10, 6, 1, 0, 0);
  files["img/bg.png"] = solidPng(4, 4, 0, 1, 0);
  discard.insert("img/gone.png");
  load("<html><head><link rel='stylesheet' href='css/main.css'></head><body style='margin:0'><div id='t'></div>"
       "<img id='a' src='img/a.png'><img id='g' src='img/gone.png'><img id='s' src='sciter:icon.png'>"
       "<div style=\"background-image: url('img/bg.png'); height: 4px\"></div></body></html>");
  // Compared as a set because the order of the requests and any repeats do not matter here. What
  // matters is that the addresses arrive as the page writes them, relative ones unresolved and the
  // sciter: one included.
  std::set<std::string> asked(requested.begin(), requested.end());
  EXPECT_EQ(asked,
            (std::set<std::string>{"css/main.css", "img/a.png", "img/gone.png", "sciter:icon.png", "img/bg.png"}));
  EXPECT_EQ(rectText(box(find("#t"))), "0,0,123,7");
  // The image takes its width from the 10x6 picture, while the discarded one must take no width at
  // all.
  EXPECT_EQ(box(find("#a")).right - box(find("#a")).left, 10);
  EXPECT_EQ(box(find("#g")).right - box(find("#g")).left, 0);
}

TEST_F(UiDom, StyleSheetNotAnsweredDuringTheCallbackIsLeftOut)
{
  load("<html><head><link rel='stylesheet' href='late.css'></head><body style='margin:0'><div id='t' "
       "style='height:3px'></div></body></html>");
  // An exact list, so the sheet is asked for once and not retried. The page is laid out without
  // it, with the inline height still in force.
  EXPECT_EQ(requested, (std::vector<std::string>{"late.css"}));
  EXPECT_EQ(box(find("#t")).bottom, 3);
}

TEST_F(UiDom, ImportCyclesEnd)
{
  // A sheet importing itself, and two importing each other: the page loads, and their own rules apply.
  files["self.css"] = "@import url('self.css'); #t { width: 5px }";
  // The width of #u stands in a.css and its height in b.css. Breaking the cycle by dropping either
  // sheet would lose one of the two.
  files["a.css"] = "@import url('b.css'); #u { width: 7px }";
  files["b.css"] = "@import url('a.css'); #u { height: 2px }";
  load("<html><head><link rel='stylesheet' href='self.css'><link rel='stylesheet' href='a.css'></head>"
       "<body style='margin:0'><div id='t' style='height:3px'></div><div id='u'></div></body></html>");
  EXPECT_EQ(rectText(box(find("#t"))), "0,0,5,3");
  // Top 3 comes from the height of #t above it; 7 and 2 come from the two sheets that import each
  // other.
  EXPECT_EQ(rectText(box(find("#u"))), "0,3,7,2");
}

TEST_F(UiDom, RootIsNeverATablePartOrInline)
{
  // A table part wraps into its parent, and the root has none: it is laid out as a block, like an inline root.
  for (const char *display : {"table-cell", "table-row", "table-row-group", "table-caption", "inline"})
  {
    // Only the display of html changes from round to round, and the box of #t must come out the
    // same each time.
    load(std::string("<html><head><style>html { display: ") + display +
         " }</style></head><body style='margin:0'><div id='t' style='width:5px;height:3px'></div></body></html>");
    EXPECT_EQ(rectText(box(find("#t"))), "0,0,5,3") << display;
  }
}

TEST_F(UiDom, MinSizesFollowFixedBoxes)
{
  load("<html><body style='margin:0'><div id='a' style='width:300px;height:50px'></div>"
       "<div id='b' style='width:120px;height:70px;margin-top:5px'></div></body></html>");
  // The widest fixed box, #a, sets the minimum width of 300. The height at that width is 50 for #a
  // plus the 5 margin plus 70 for #b, together 125.
  EXPECT_EQ(api->SciterGetMinWidth(wnd), 300u);
  EXPECT_EQ(api->SciterGetMinHeight(wnd, 300), 125u);
  RECT b = box(find("#b"));
  EXPECT_EQ(rectText(b), "0,55,120,70");
  EXPECT_NE(dump("#b").find("box=" + rectText(b)), std::string::npos);
}

TEST_F(UiDom, HandlesOfAnUnloadedPageDoNothing)
{
  load("<html><body><div id='old' class='k'><span id='kid'></span></div></body></html>");
  // The handles are taken while their page is loaded. The load that follows unloads it, leaving an
  // element, its child and the old root to be tried below.
  HELEMENT old = find("#old"), kid = find("#kid"), oldRoot = root();
  load("<html><body><div id='new'></div></body></html>");
  // Taken before the calls, so a call that reports failure but still changes the new page is
  // caught at the end.
  const std::string before = dump();
  VALUE v;
  api->ValueInit(&v);
  // A proper integer, so that SciterSetValue has no reason to refuse other than the handle.
  api->ValueIntDataSet(&v, 5, T_INT, 0);
  HELEMENT out = nullptr;
  uint32_t n = 0;
  RECT r;
  const std::string html = "<p>x</p>";
  for (HELEMENT he : {old, kid, oldRoot})
  {
    EXPECT_EQ(api->SciterSelectElements(
                  he, "*", [](HELEMENT, void *) { return false; }, nullptr),
              SCDOM_PASSIVE_HANDLE);
    EXPECT_NE(api->SciterGetParentElement(he, &out), SCDOM_OK);
    EXPECT_NE(api->SciterGetChildrenCount(he, &n), SCDOM_OK);
    EXPECT_NE(api->SciterGetNthChild(he, 0, &out), SCDOM_OK);
    // A stale handle is refused both as the element to insert and as the parent to insert into;
    // the live element on the other side must stay untouched.
    EXPECT_NE(api->SciterInsertElement(he, root(), 0), SCDOM_OK);
    EXPECT_NE(api->SciterInsertElement(find("#new"), he, 0), SCDOM_OK);
    EXPECT_NE(api->SciterDetachElement(he), SCDOM_OK);
    EXPECT_NE(api->SciterSetElementHtml(he, (const uint8_t *)html.data(), (uint32_t)html.size(), 0), SCDOM_OK);
    EXPECT_NE(api->SciterSetElementText(he, u"x", 1), SCDOM_OK);
    EXPECT_NE(api->SciterSetAttributeByName(he, "id", u"x"), SCDOM_OK);
    EXPECT_EQ(attr(he, "id"), "");
    EXPECT_NE(api->SciterSetStyleAttribute(he, "display", u"none"), SCDOM_OK);
    EXPECT_EQ(style(he, "display"), "");
    EXPECT_NE(api->SciterUpdateElement(he, true), SCDOM_OK);
    EXPECT_NE(api->SciterGetElementLocation(he, &r, ROOT_RELATIVE), SCDOM_OK);
    EXPECT_NE(api->SciterGetElementState(he, &n), SCDOM_OK);
    EXPECT_NE(api->SciterSetElementState(he, STATE_FOCUS, 0, true), SCDOM_OK);
    EXPECT_NE(api->SciterControlGetType(he, &n), SCDOM_OK);
    EXPECT_NE(api->SciterGetValue(he, &v), SCDOM_OK);
    EXPECT_NE(api->SciterSetValue(he, &v), SCDOM_OK);
  }
  // The focus request in the loop must not have left a stale element as the focus.
  api->SciterGetFocusElement(wnd, &out);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(dump(), before);
  api->ValueClear(&v);
}

TEST_F(UiDom, ControlTypesByKind)
{
  load("<html><body><input id='cb' type='checkbox'><select id='sel'></select><input id='ed'><button "
       "id='bt'></button><input id='ra' type='radio'><div id='pl'></div></body></html>");
  struct Row
  {
    const char *sel;
    uint32_t type;
  };
  // An input without a type counts as an edit, and an element that is no control answers CTL_NO
  // with a successful call.
  for (const Row &r : {Row{"#cb", CTL_CHECKBOX}, Row{"#sel", CTL_SELECT_SINGLE}, Row{"#ed", CTL_EDIT},
                       Row{"#bt", CTL_BUTTON}, Row{"#ra", CTL_RADIO}, Row{"#pl", CTL_NO}})
  {
    uint32_t t = 99;
    ASSERT_EQ(api->SciterControlGetType(find(r.sel), &t), SCDOM_OK);
    EXPECT_EQ(t, r.type) << r.sel;
  }
}

TEST_F(UiDom, TraceLogsTableCalls)
{
  load("<html><body><input id='sink'></body></html>");
  api->SciterSetElementState(find("#sink"), STATE_FOCUS, 0, false);
  const std::string trace = read_file(getenv("UISTAND_TRACE"));
  // The trace names the element by its id and gives the bits to set, the bits to clear and the
  // update flag of the call above.
  EXPECT_NE(trace.find("SetElementState(#sink,0x8,0x0,update=0)\n"), std::string::npos) << trace;
}

// The four fixture pages drawn by the hook match their expected pictures.
TEST_F(UiDom, PicturesMatchExpected)
{
  // The image page uses this one tile three ways: at its own 40x30, stretched to 80x60, and as the
  // background of a 100x50 box, which by the CSS default repeats it.
  files["img/tile.png"] = solidPng(40, 30, 0.9, 0.2, 0.1);
  const std::pair<const char *, const char *> pages[] = {
      {"text", "<html><body><h1>Title</h1><p>Some <b>bold</b> and <i>italic</i> text wraps across the width of the "
               "window when the line is long enough to need it.</p><ul><li>one</li><li>two</li></ul></body></html>"},
      {"floats", "<html><body><div style='float:left;width:120px;height:80px;background:#c33'></div><div "
                 "style='float:right;width:80px;height:120px;background:#33c'></div><p>Text beside the floats, then "
                 "<span style='color:#080'>green</span>.</p><div style='clear:both;height:20px;border:2px solid "
                 "#000'></div></body></html>"},
      {"table", "<html><body><table style='border:1px solid #000'><tr><th>Name</th><th>Size</th></tr><tr><td>alpha</td>"
                "<td style='background:#ddd'>10</td></tr><tr><td>beta</td><td>200</td></tr></table></body></html>"},
      {"image",
       "<html><body style='background:#eee'><img src='img/tile.png'> <img src='img/tile.png' "
       "style='width:80px;height:60px'><div style='width:100px;height:50px;background-image:url(img/tile.png)'>"
       "</div></body></html>"},
  };
  TempDir dir;
  for (auto &[name, html] : pages)
  {
    load(html);
    const std::string actual = dir.file(std::string(name) + ".png");
    ASSERT_TRUE(hook->png(wnd, actual.c_str()));
    const std::string expected = std::string(UIENGINE_PICTURES) + "/" + name + ".png";
    // With UISTAND_UPDATE_PICTURES set, the picture just drawn becomes the expected one, so the
    // comparison below then checks a file against its own copy.
    if (getenv("UISTAND_UPDATE_PICTURES")) write_file(expected, read_bytes(actual));
    const long diff = differingPixels(actual, expected);
    // A negative count means the comparison itself failed and would pass the upper limit, so it is
    // checked on its own. Up to 200 differing pixels are accepted.
    EXPECT_GE(diff, 0) << name << ": compare could not run";
    EXPECT_LE(diff, 200) << name;
  }
}
} // namespace
