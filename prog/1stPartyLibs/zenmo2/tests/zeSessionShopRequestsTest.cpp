// The shop requests against the api and purchase-check stand-in with a logged-in user: item information, counts,
// the purchase, the store notifications, the Tencent rate and gold purchase; their result objects, the fallback
// rule and two sessions counting at once.
#include "sessionRequestTestUtil.h"

#include <zenmo2/zeSessionActions.h>
#include <zenmo2/zeSessionResults.h>

#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <thread>

namespace
{
typedef std::map<std::string, std::string> Fields;

ZeHttp::Bytes bytes(const std::string &text)
{
  return ZeHttp::Bytes(text.begin(), text.end());
}

class ZeSessionShopRequests : public RequestTest
{
protected:
  // The game name "shopgame" comes back as the game field of the store notifications. The two
  // texts in secrets are the user's token and the purchase token that the tests below send.
  ZeSessionShopRequests() : RequestTest(new ZeSession("shop", "shopgame", 0, ""))
  {
    secrets = {"tok-user-1", "purchase-S3cret"};
  }
  void SetUpSession() override
  {
    RequestTest::SetUpSession();
    logIn();
    // The URL is a plain field of the session, so it is changed under the session's lock.
    std::lock_guard<ZeCriticalSection> guard(s->lock);
    s->purchaseCheckUrl = services->url(2, "/check_purchase.php");
  }
};

TEST_F(ZeSessionShopRequests, ItemInfoAnswers)
{
  // B2 stands first in the text, yet A1 is the item expected below: which one is taken doesn't
  // follow the order of the text. The item id is a text here and is read as the number 42.
  const char *FULL = R"({"status": "OK", "items": {
      "B2": {"title": "second"},
      "A1": {"title": "T", "url": "https://shop.example/A1", "short_desc": "D", "shop_price": 0.005,
             "shop_price_curr": "EUR", "price_usd": 0.01, "discount_mul": 0.5, "item_id": "42", "multi_purch": 1,
             "can_be_bought": true}}})";
  IZenmo2ItemInfo *item = nullptr;
  ASSERT_EQ(ZeSession::ItemInfoAction::parseServerAnswer(bytes(FULL), item), ZENMO2_OK);
  EXPECT_STREQ(item->getGuid(), "A1");
  EXPECT_STREQ(item->getTitle(), "T");
  EXPECT_STREQ(item->getUrl(), "https://shop.example/A1");
  EXPECT_STREQ(item->getShortDesc(), "D");
  // A price this small counts as none: 0.005 here and 0.01 for the USD price both become 0, while
  // 0.02 in the rows below is kept.
  EXPECT_EQ(item->getPrice(), 0.0f);
  EXPECT_STREQ(item->getPriceCurr(), "EUR");
  EXPECT_EQ(item->getPriceUsd(), 0.0f);
  EXPECT_EQ(item->getDiscountMul(), 0.5f);
  EXPECT_EQ(item->getDiscountTill(), 0);
  EXPECT_EQ(item->getItemId(), 42);
  // The flags add up to 1 for multi_purch and 2 for can_be_bought.
  EXPECT_EQ(item->getFlags(), 3u);
  item->free();

  struct Row
  {
    const char *body;
    unsigned status;
    float price;
    uint32_t flags;
  };
  // The first two rows show how loosely values are read. The price may be a text, "3.5", and any
  // number but 0 sets can_be_bought, as 7 does. The text "1" doesn't set multi_purch, though the
  // number 1 does. In the others an OK without a usable item is a failure, and a NOITEM wins over
  // the item that comes with it.
  const Row rows[] = {
      {R"({"status": "OK", "items": {"x": {"shop_price": 0.02, "multi_purch": "1", "can_be_bought": 0}}})", 0, 0.02f,
       0},
      {R"({"status": "OK", "items": {"x": {"shop_price": "3.5", "multi_purch": false, "can_be_bought": 7}}})", 0, 3.5f,
       2},
      {R"({"status": "OK"})", 0xffff, 0, 0},
      {R"({"status": "OK", "items": {}})", 0xffff, 0, 0},
      {R"({"status": "OK", "items": ["x"]})", 0xffff, 0, 0},
      {R"({"status": "NOITEM", "items": {"x": {}}})", 5, 0, 0},
      {R"({"status": "WHAT"})", 0xffff, 0, 0},
      {"<html>", 0xffff, 0, 0},
  };
  for (const Row &r : rows)
  {
    services->server->reset();
    answer("/item_info.php", r.body);
    IZenmo2ItemInfo *got = nullptr;
    EXPECT_EQ(s->getItemInfoSync("wanted", &got), r.status) << r.body;
    // An object is handed out exactly when the status is 0, so a caller has nothing to free after
    // a failure.
    EXPECT_EQ(got != nullptr, r.status == 0) << r.body;
    if (got)
    {
      EXPECT_STREQ(got->getGuid(), "x");
      EXPECT_EQ(got->getPrice(), r.price) << r.body;
      EXPECT_EQ(got->getFlags(), r.flags) << r.body;
      got->free();
    }
    SentRequest req = only();
    EXPECT_EQ(req.listener, "127.0.0.4");
    EXPECT_EQ(req.form, (Fields{{"guid", "wanted"}, {"token", "tok-user-1"}}));
  }

  // Without a token none is sent; the asynchronous form hands the item to the callback.
  logIn("");
  services->server->reset();
  answer("/item_info.php", FULL);
  CbRecorder cb;
  Zenmo2AsyncCall call;
  call.cb = &cb;
  ASSERT_EQ(s->getItemInfoAsync("A1", &call), ZENMO2_OK);
  ASSERT_TRUE(cb.waitCalls(1));
  EXPECT_EQ(cb.all()[0].msg, ZENMO2_MSG_ITEM_INFO);
  // The callback receives the item as const data but owns it, so the const has to be cast away to
  // free it.
  static_cast<IZenmo2ItemInfo *>(const_cast<void *>(cb.all()[0].data))->free();
  // The callback comes before the event, so having seen the call doesn't mean that the request has
  // ended. The test waits for that before it goes on.
  ASSERT_TRUE(static_cast<ZeSession::AsyncAction *>(call.handle)->event.wait(30000));
  EXPECT_EQ(only().form, (Fields{{"guid", "A1"}}));
}

TEST_F(ZeSessionShopRequests, SeveralItems)
{
  struct Row
  {
    std::vector<const char *> guids;
    const char *body;
    std::map<std::string, std::string> titles; // requested guid -> title found
  };
  // Guids match whatever their case, but only as a whole: "AB" is no match for "A". An exact match
  // isn't preferred, since in the second row "abc" wins over "ABC" for the requested "ABC". One
  // item can serve two requested guids, as "Abc" does, and an item nobody asked for is dropped. An
  // answer without items gives an empty collection, where the single item request reports a
  // failure.
  const Row rows[] = {
      {{"ABC"}, R"({"status": "OK", "items": {"abc": {"title": "lower"}}})", {{"ABC", "lower"}}},
      {{"ABC"},
       R"({"status": "OK", "items": {"abc": {"title": "lower"}, "ABC": {"title": "upper"}}})",
       {{"ABC", "lower"}}},
      {{"ABC", "abc"},
       R"({"status": "OK", "items": {"Abc": {"title": "mixed"}}})",
       {{"ABC", "mixed"}, {"abc", "mixed"}}},
      {{"A", "B", "C"},
       R"({"status": "OK", "items": {"b": {"title": "bee"}, "AB": {"title": "no"}, "Z": {}}})",
       {{"B", "bee"}}},
      {{"A"}, R"({"status": "OK"})", {}},
  };
  for (const Row &r : rows)
  {
    answer("/item_info.php", r.body);
    IZenmo2ItemsInfo *items = nullptr;
    ASSERT_EQ(s->getMultiItemsInfoSync(const_cast<const char **>(r.guids.data()), unsigned(r.guids.size()), &items),
              ZENMO2_OK)
        << r.body;
    ASSERT_EQ(items->getGuidsCount(), r.titles.size()) << r.body;
    unsigned index = 0;
    for (const auto &[guid, title] : r.titles)
    {
      // The guids come sorted, which is why they can be compared in step with the std::map of
      // titles.
      EXPECT_STREQ(items->getGuid(index++), guid.c_str());
      IZenmo2ItemInfoBase *item = items->itemInfo(guid.c_str());
      ASSERT_NE(item, nullptr) << guid;
      // The item carries the guid as it was requested, not as the answer spelled it: "ABC" even if
      // the server sent "abc".
      EXPECT_STREQ(item->getGuid(), guid.c_str());
      EXPECT_STREQ(item->getTitle(), title.c_str());
    }
    // After the loop index equals the count, so this asks for the first position past the end.
    EXPECT_EQ(items->getGuid(index), nullptr);
    EXPECT_EQ(items->itemInfo(nullptr), nullptr);
    if (r.titles.count("ABC") && !r.titles.count("abc"))
    {
      // Only the matching with the answer ignores case; a lookup in the finished collection needs
      // the requested spelling. The third row is left out because it requests both spellings.
      EXPECT_EQ(items->itemInfo("abc"), nullptr);
    }
    items->free();
  }

  // The request: the set of the guids and always a token; no fallback.
  const char *guids[] = {"b", "a", "b"};
  logIn("");
  services->server->reset();
  answer("/item_info.php", R"({"status": "EXPIRED"})");
  IZenmo2ItemsInfo *none = nullptr;
  EXPECT_EQ(s->getMultiItemsInfoSync(guids, 3, &none), 9u);
  EXPECT_EQ(none, nullptr);
  // The three guids become a sorted set, so "b", "a", "b" is sent as a and b. The token field is
  // there even when empty, whereas the single item request leaves it out.
  EXPECT_EQ(only().form, (Fields{{"token", ""}, {"guids[0]", "a"}, {"guids[1]", "b"}}));
  // One empty guid is enough to refuse the whole call, and so is a count of 0.
  const char *withEmpty[] = {"a", ""};
  EXPECT_EQ(s->getMultiItemsInfoSync(withEmpty, 2, &none), ZENMO2_WRONG_PARAM);
  EXPECT_EQ(s->getMultiItemsInfoSync(guids, 0, &none), ZENMO2_WRONG_PARAM);

  // The items live until the collection is freed.
  std::set<std::string> wanted = {"K1", "K2"};
  IZenmo2ItemsInfo *kept = nullptr;
  ASSERT_EQ(ZeSession::MultiItemInfoAction::parseServerAnswer(
                bytes(R"({"status": "OK", "items": {"k1": {"title": "one"}, "K2": {"title": "two"}}})"), wanted, kept),
            ZENMO2_OK);
  // The item belongs to the collection and isn't freed on its own; its pointer stays valid until
  // kept is freed.
  IZenmo2ItemInfoBase *first = kept->itemInfo("K1");
  // Emptying the caller's set must not change the result, so the collection has to hold guids of
  // its own.
  wanted.clear();
  EXPECT_STREQ(kept->itemInfo("K2")->getTitle(), "two");
  EXPECT_STREQ(first->getTitle(), "one");
  EXPECT_STREQ(kept->getGuid(0), "K1");
  kept->free();
}

TEST_F(ZeSessionShopRequests, Counts)
{
  struct Row
  {
    const char *body;
    unsigned status;
    int count;
  };
  // Counts are read as loosely as prices: the text "7" is 7, and 2.9 is cut to 2. Here the exact
  // "ABC" does win over "abc". A guid missing from an OK answer means 0 purchases, not an error.
  // With NOITEM the 4 is ignored and count keeps its -1.
  const Row rows[] = {
      {R"({"status": "OK", "items": {"abc": 3}})", 0, 3},
      {R"({"status": "OK", "items": {"ABC": "7", "abc": 1}})", 0, 7},
      {R"({"status": "OK", "items": {"ABC": 2.9}})", 0, 2},
      {R"({"status": "OK", "items": {"ABCD": 4}})", 0, 0},
      {R"({"status": "OK"})", 0, 0},
      {R"({"status": "NOITEM", "items": {"ABC": 4}})", 5, -1},
      {"nope", 0xffff, -1},
  };
  for (const Row &r : rows)
  {
    services->server->reset();
    answer("/check_purchase.php", r.body);
    int count = -1;
    EXPECT_EQ(s->getPurchasesCountSync("ABC", &count), r.status) << r.body;
    EXPECT_EQ(count, r.count) << r.body;
    SentRequest req = only();
    EXPECT_EQ(req.listener, "127.0.0.2");
    EXPECT_EQ(req.form, (Fields{{"token", "tok-user-1"}, {"guid", "ABC"}}));
  }

  services->server->reset();
  answer("/check_purchase.php", R"({"status": "OK", "items": {"b": 2, "x": 9}})");
  const char *guids[] = {"B", "A", "B"};
  IZenmo2ItemPurchases *purchases = nullptr;
  ASSERT_EQ(s->getMultiPurchasesCountSync(guids, 3, &purchases), ZENMO2_OK);
  // Each requested guid is listed, even "A", which the answer lacks and which counts 0. That
  // differs from the item collection, which lists only what was found.
  EXPECT_EQ(purchases->getGuidsCount(), 2u);
  EXPECT_STREQ(purchases->getGuid(0), "A");
  EXPECT_STREQ(purchases->getGuid(1), "B");
  EXPECT_EQ(purchases->getGuid(2), nullptr);
  EXPECT_EQ(purchases->purchaseCount("A"), 0);
  EXPECT_EQ(purchases->purchaseCount("B"), 2);
  // As with items, "b" in the answer counts for the requested "B", but the lookup itself is
  // case-sensitive. The 9 for x can't be reached, because x wasn't requested.
  EXPECT_EQ(purchases->purchaseCount("b"), 0);
  EXPECT_EQ(purchases->purchaseCount("x"), 0);
  EXPECT_EQ(purchases->purchaseCount(nullptr), 0);
  purchases->free();
  // The repeated "B" is sent once, and the fields are numbered in sorted order.
  EXPECT_EQ(only().form, (Fields{{"token", "tok-user-1"}, {"guids[0]", "A"}, {"guids[1]", "B"}}));
  answer("/check_purchase.php", R"({"status": "PAYLIMIT"})");
  purchases = nullptr;
  EXPECT_EQ(s->getMultiPurchasesCountSync(guids, 3, &purchases), 28u);
  EXPECT_EQ(purchases, nullptr);

  // A later member replaces an earlier match; a null value counts 0.
  std::set<std::string> set = {"AB"};
  IZenmo2ItemPurchases *direct = nullptr;
  ASSERT_EQ(ZeSession::MultiPurchCountAction::parseServerAnswer(
                bytes(R"({"status": "OK", "items": {"AB": 5, "ab": null}})"), set, direct),
            ZENMO2_OK);
  EXPECT_EQ(direct->purchaseCount("AB"), 0);
  direct->free();
}

TEST_F(ZeSessionShopRequests, Purchase)
{
  struct Method
  {
    uint32_t method;
    const char *pay;
  };
  // The method is a bit value, and a pay field is sent only if it equals a single known one. The
  // combinations 3 (1 + 2) and 33 (32 + 1) send none, nor do 0 and the unknown 64; the purchase
  // goes through without the field.
  const Method methods[] = {{0, nullptr}, {1, "qiwi"},  {2, "yam"},  {3, nullptr},  {4, "pp"},
                            {8, "wm"},    {16, "amzn"}, {32, "ovn"}, {33, nullptr}, {64, nullptr}};
  for (const Method &m : methods)
  {
    services->server->reset();
    EXPECT_EQ(s->buyItemSync("G1", Zenmo2PaymentMethods(m.method)), ZENMO2_OK);
    Fields expected = {{"token", "tok-user-1"}, {"guid", "G1"}};
    if (m.pay) expected["pay"] = m.pay;
    SentRequest req = only();
    EXPECT_EQ(req.path, "/item_purchase.php");
    EXPECT_EQ(req.form, expected) << m.method;
  }
  struct Word
  {
    const char *body;
    unsigned status;
  };
  // An unknown word such as SOLDOUT and an empty body both end as 0xffff, so a purchase is never
  // taken as made unless the server says OK.
  const Word words[] = {{R"({"status": "NOITEM"})", 5},       {R"({"status": "NOMONEY"})", 10},
                        {R"({"status": "BADPAYMENT"})", 19},  {R"({"status": "PAYLIMIT"})", 28},
                        {R"({"status": "SOLDOUT"})", 0xffff}, {"", 0xffff}};
  for (const Word &w : words)
  {
    answer("/item_purchase.php", w.body);
    EXPECT_EQ(s->buyItemSync("G1", ZENMO2_PAY_OWN_CURRENCY), w.status) << w.body;
  }
  // This session has never logged in. The calls are refused and count keeps its 5.
  ZeSession *out = new ZeSession("shop", "", 0, "");
  EXPECT_EQ(out->buyItemSync("G1", ZENMO2_PAY_OWN_CURRENCY), ZENMO2_NOT_LOGGED_IN);
  int count = 5;
  EXPECT_EQ(out->getPurchasesCountSync("G1", &count), ZENMO2_NOT_LOGGED_IN);
  EXPECT_EQ(count, 5);
  const char *guids[] = {"G1"};
  IZenmo2ItemPurchases *purchases = nullptr;
  EXPECT_EQ(out->getMultiPurchasesCountSync(guids, 1, &purchases), ZENMO2_NOT_LOGGED_IN);
  IZenmo2GooglePurchaseInfo *info = nullptr;
  EXPECT_EQ(out->notifyGooglePlayPurchaseSync("{}", false, &info), ZENMO2_NOT_LOGGED_IN);
  // The amount is checked before the login: 0 is a wrong parameter even here, while 1 gets as far
  // as the missing login.
  EXPECT_EQ(out->buyTencentGoldSync(0), ZENMO2_WRONG_PARAM);
  EXPECT_EQ(out->buyTencentGoldSync(1), ZENMO2_NOT_LOGGED_IN);
  out->free();
}

TEST_F(ZeSessionShopRequests, StoreNotifications)
{
  const std::string purchase = R"({"productId": "p1", "purchaseToken": "purchase-S3cret", "orderId": "o"})";
  struct Row
  {
    const char *path;
    std::function<Zenmo2Status(ZeSession *, const char *, bool, IZenmo2GooglePurchaseInfo **)> call;
  };
  // Both stores have the same interface and the same rules, so the calls are wrapped in lambdas
  // and share one set of checks. Only the path differs.
  const Row rows[] = {
      {"/google_purchase.php", [](ZeSession *x, const char *p, bool a, IZenmo2GooglePurchaseInfo **o)
       { return x->notifyGooglePlayPurchaseSync(p, a, o); }},
      {"/huawei_purchase.php", [](ZeSession *x, const char *p, bool a, IZenmo2GooglePurchaseInfo **o)
       { return x->notifyHuaweiPurchaseSync(p, a, o); }},
  };
  for (const Row &r : rows)
  {
    services->server->reset();
    IZenmo2GooglePurchaseInfo *info = nullptr;
    ASSERT_EQ(r.call(s, purchase.c_str(), true, &info), ZENMO2_OK) << r.path;
    // Both texts are taken from the purchase the caller passed in, which itself is sent on
    // unchanged in the purch field.
    EXPECT_STREQ(info->getPurchaseToken(), "purchase-S3cret");
    EXPECT_STREQ(info->getItemId(), "p1");
    info->free();
    EXPECT_EQ(only().form,
              (Fields{{"token", "tok-user-1"}, {"purch", purchase}, {"game", "shopgame"}, {"acknowledge", "1"}}));
    EXPECT_EQ(only().path, r.path);

    // Not JSON: sent all the same, confirmed with empty texts; acknowledge false sends no field.
    services->server->reset();
    ASSERT_EQ(r.call(s, "purchase-S3cret plain", false, &info), ZENMO2_OK);
    EXPECT_STREQ(info->getPurchaseToken(), "");
    EXPECT_STREQ(info->getItemId(), "");
    info->free();
    EXPECT_EQ(only().form, (Fields{{"token", "tok-user-1"}, {"purch", "purchase-S3cret plain"}, {"game", "shopgame"}}));

    answer(r.path, R"({"status": "BADPAYMENT"})");
    // The pointer still holds the address of the info freed above. Without clearing it, the check
    // for null after the refusal would fail.
    info = nullptr;
    EXPECT_EQ(r.call(s, purchase.c_str(), true, &info), 19u);
    EXPECT_EQ(info, nullptr);
    // Puts the good answer back, so the refusal doesn't outlast its row.
    answer(r.path, R"({"status": "OK"})");
  }

  // The server sends the transaction id as a number, and the caller gets it as text.
  answer("/apple_purchase.php", R"({"status": "OK", "apple_transaction_id": 1000000123})");
  std::string tx = "untouched";
  EXPECT_EQ(s->notifyApplePurchaseSync("purchase-S3cret", tx), ZENMO2_OK);
  EXPECT_EQ(tx, "1000000123");
  // Several requests reach this path during the test, so the latest one is read and only can't be
  // used.
  EXPECT_EQ(sentTo("/apple_purchase.php").back().form,
            (Fields{{"token", "tok-user-1"}, {"purch", "purchase-S3cret"}, {"game", "shopgame"}}));
  answer("/apple_purchase.php", R"({"status": "OK"})");
  IZenmo2String *text = nullptr;
  // An OK without an id still hands out a string object, an empty one, which the caller has to
  // free. A refusal, further down, leaves the caller's text alone.
  EXPECT_EQ(s->notifyApplePurchaseSync("purchase-S3cret", &text), ZENMO2_OK);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text->string(), "");
  text->free();
  answer("/apple_purchase.php", R"({"status": "NOTOWNER"})");
  tx = "untouched";
  EXPECT_EQ(s->notifyApplePurchaseSync("purchase-S3cret", tx), 13u);
  EXPECT_EQ(tx, "untouched");

  // The asynchronous form hands the info to the callback, which frees it.
  CbRecorder cb;
  Zenmo2AsyncCall call;
  call.cb = &cb;
  ASSERT_EQ(s->notifyGooglePlayPurchaseAsync(purchase.c_str(), false, &call), ZENMO2_OK);
  ASSERT_TRUE(cb.waitCalls(1));
  EXPECT_EQ(cb.all()[0].msg, ZENMO2_MSG_GOOGLE_PURCHASE);
  static_cast<IZenmo2GooglePurchaseInfo *>(const_cast<void *>(cb.all()[0].data))->free();
  ASSERT_TRUE(static_cast<ZeSession::AsyncAction *>(call.handle)->event.wait(30000));
}

TEST_F(ZeSessionShopRequests, TencentPayments)
{
  // Without the URLs nothing is sent: 2, one line each, and the callback receives 2.
  float rate = -1;
  EXPECT_EQ(s->getTencentGoldRateSync(&rate), ZENMO2_WRONG_PARAM);
  EXPECT_EQ(rate, -1);
  EXPECT_EQ(s->buyTencentGoldSync(100), ZENMO2_WRONG_PARAM);
  CbRecorder cb;
  Zenmo2AsyncCall call;
  call.cb = &cb;
  // The asynchronous form returns OK even though the rate isn't available; the failure goes to the
  // callback alone. It has been called by the time the function returns, so the next line needs no
  // waitCalls.
  EXPECT_EQ(s->getTencentGoldRateAsync(&call), ZENMO2_OK);
  ASSERT_EQ(cb.all().size(), 1u);
  EXPECT_EQ(cb.all()[0].status, 2);
  EXPECT_EQ(cb.all()[0].msg, ZENMO2_MSG_TENCENT_GOLD_RATE);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(log.contains("Tencent payment conf URL is not set, not available"));
  EXPECT_TRUE(log.contains("Tencent purchase gold URL is not set, not available"));

  s->setOptionStringSync(ZENMO2_OPT_TENCENT_PAYMENT_CONF_URL, services->url(2, "/pay_conf.php").c_str());
  s->setOptionStringSync(ZENMO2_OPT_TENCENT_BUY_GOLD_URL, services->url(2, "/buy_gold.php").c_str());
  struct Row
  {
    const char *body;
    unsigned status;
    float rate;
  };
  // The order matters: a rate above 0 is kept by the session and ends the asking, so 2.5 must come
  // last. A missing, unreadable or negative rate gives 0 with status OK and isn't kept, so the
  // next row asks again. With EXPIRED the 9 is ignored and rate stays at -1.
  const Row rows[] = {
      {R"({"status": "OK"})", 0, 0},
      {R"({"status": "OK", "itc_crowns": "nan"})", 0, 0},
      {R"({"status": "OK", "itc_crowns": -3})", 0, 0},
      {R"({"status": "EXPIRED", "itc_crowns": 9})", 9, -1},
      {R"({"status": "OK", "itc_crowns": 2.5})", 0, 2.5f},
  };
  size_t asked = 0;
  for (const Row &r : rows)
  {
    answer("/pay_conf.php", r.body);
    rate = -1;
    EXPECT_EQ(s->getTencentGoldRateSync(&rate), r.status) << r.body;
    EXPECT_EQ(rate, r.rate) << r.body;
    std::vector<SentRequest> conf = sentTo("/pay_conf.php");
    // Each row must add exactly one request, which proves that no earlier answer was kept.
    ASSERT_EQ(conf.size(), ++asked) << r.body;
    EXPECT_EQ(conf.back().method, "GET");
  }
  // Learned: answered from the session, inside the call.
  rate = -1;
  EXPECT_EQ(s->getTencentGoldRateSync(&rate), ZENMO2_OK);
  EXPECT_EQ(rate, 2.5f);
  CbRecorder known;
  call.cb = &known;
  EXPECT_EQ(s->getTencentGoldRateAsync(&call), ZENMO2_OK);
  ASSERT_EQ(known.all().size(), 1u);
  EXPECT_EQ(*static_cast<const float *>(known.all()[0].data), 2.5f);
  // The number of requests hasn't moved, so neither the direct nor the asynchronous call went to
  // the server.
  EXPECT_EQ(sentTo("/pay_conf.php").size(), asked);

  EXPECT_EQ(s->buyTencentGoldSync(100), ZENMO2_OK);
  EXPECT_EQ(sentTo("/buy_gold.php").back().form, (Fields{{"token", "tok-user-1"}, {"gold", "100"}}));
  answer("/buy_gold.php", R"({"status": "NOMONEY"})");
  // The largest unsigned value must arrive with all its digits; a signed conversion on the way
  // would send -1.
  EXPECT_EQ(s->buyTencentGoldSync(4294967295u), 10u);
  EXPECT_EQ(sentTo("/buy_gold.php").back().form["gold"], "4294967295");
}

// With switch 20 on and the primary closed, the item info, the purchase and the store notifications retry once on
// the api fallback address; the several-items and count requests never do.
TEST_F(ZeSessionShopRequests, Fallback)
{
  s->setOptionIntSync(ZENMO2_OPT_SHOP_FALLBACK, 1);
  s->setOptionStringSync(ZENMO2_OPT_SHOP_FALLBACK_IP, "127.0.0.3");
  s->setOptionStringSync(ZENMO2_OPT_API_HOST, "127.0.0.7");
  {
    std::lock_guard<ZeCriticalSection> guard(s->lock);
    s->purchaseCheckUrl = "https://" + hostPort(7) + "/check_purchase.php";
  }
  answer("/item_info.php", R"({"status": "OK", "items": {"G": {}}})");
  const char *guids[] = {"G"};
  struct Row
  {
    const char *name;
    // Only the status is of interest here, so the lambdas free the result objects themselves.
    std::function<Zenmo2Status(ZeSession *)> call;
    bool fallback;
  };
  const Row rows[] = {
      {"item info",
       [](ZeSession *x)
       {
         IZenmo2ItemInfo *item = nullptr;
         Zenmo2Status st = x->getItemInfoSync("G", &item);
         if (item) item->free();
         return st;
       },
       true},
      {"purchase", [](ZeSession *x) { return x->buyItemSync("G", ZENMO2_PAY_QIWI); }, true},
      {"Google",
       [](ZeSession *x)
       {
         IZenmo2GooglePurchaseInfo *info = nullptr;
         Zenmo2Status st = x->notifyGooglePlayPurchaseSync("{}", false, &info);
         if (info) info->free();
         return st;
       },
       true},
      {"Huawei",
       [](ZeSession *x)
       {
         IZenmo2GooglePurchaseInfo *info = nullptr;
         Zenmo2Status st = x->notifyHuaweiPurchaseSync("{}", false, &info);
         if (info) info->free();
         return st;
       },
       true},
      {"Apple",
       [](ZeSession *x)
       {
         std::string tx;
         return x->notifyApplePurchaseSync("p", tx);
       },
       true},
      {"several items",
       [&](ZeSession *x)
       {
         IZenmo2ItemsInfo *items = nullptr;
         return x->getMultiItemsInfoSync(guids, 1, &items);
       },
       false},
      {"count",
       [](ZeSession *x)
       {
         int count = 0;
         return x->getPurchasesCountSync("G", &count);
       },
       false},
      {"several counts",
       [&](ZeSession *x)
       {
         IZenmo2ItemPurchases *purchases = nullptr;
         return x->getMultiPurchasesCountSync(guids, 1, &purchases);
       },
       false},
  };
  for (const Row &r : rows)
  {
    services->server->reset();
    // Registered again after each reset, because item info succeeds only with an item in the
    // answer.
    answer("/item_info.php", R"({"status": "OK", "items": {"G": {}}})");
    EXPECT_EQ(r.call(s), r.fallback ? 0u : 0xffffu) << r.name;
    std::vector<SentRequest> all = sent();
    // An attempt at the closed address never reaches the log. One entry is therefore the retry
    // itself, and none means that there was no retry.
    ASSERT_EQ(all.size(), r.fallback ? 1u : 0u) << r.name;
    if (r.fallback)
    {
      EXPECT_EQ(all[0].listener, "127.0.0.3") << r.name;
    }
  }
}

// Two sessions count at once: each reads the count of its own answer.
TEST_F(ZeSessionShopRequests, TwoSessionsCount)
{
  s->setOptionIntSync(ZENMO2_OPT_HTTP_VERBOSE, 0);
  // The second session has its own token and its own path for the check. The answers differ, 1 and
  // 2, so a result that ends up with the wrong session shows as a wrong value.
  ZeSession *other = new ZeSession("shop", "", 0, "");
  services->point(other);
  other->onLogin("o", "", "7", "tok-other", "", "", "", "", 60, "", "", {});
  {
    std::lock_guard<ZeCriticalSection> guard(other->lock);
    other->purchaseCheckUrl = services->url(2, "/check_other.php");
  }
  // The delay keeps each request open for a moment, which makes it likelier that those of the two
  // sessions overlap.
  answer("/check_purchase.php", R"({"status": "OK", "items": {"g": 1}})", "", "\"delayMs\": 5");
  answer("/check_other.php", R"({"status": "OK", "items": {"g": 2}})", "", "\"delayMs\": 5");
  // Both threads add to this counter. It is compared only after both have been joined.
  std::atomic<int> wrong{0};
  auto count = [&](ZeSession *session, int expected)
  {
    for (int i = 0; i < 20; i++)
    {
      int value = -1;
      if (session->getPurchasesCountSync("G", &value) != ZENMO2_OK || value != expected) wrong++;
    }
  };
  std::thread a(count, s, 1), b(count, other, 2);
  // Both threads must have ended before the other session is freed, because one of them is still
  // using it.
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  other->free();
}
} // namespace
