// The shop requests: item information, purchase counts, the item purchase, the store purchase notifications and
// the Tencent gold rate and purchase. None of them logs a token or a purchase.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeSessionActions.h>
#include <zenmo2/zeSessionResults.h>

#include <util/kor_gccBogusRestrict.h>

namespace
{
// Here the guard covers only the copying or storing of session fields. Sending and done come after
// its scope, so a callback is not entered with this guard held.
typedef std::lock_guard<ZeCriticalSection> Guard;

// "guids[0]", "guids[1]"... over the set in its order.
void putGuids(ZeHttp::Params &fields, const std::set<std::string> &guids)
{
  // The set {"a", "b"} becomes guids[0]=a and guids[1]=b; an empty set adds no field.
  unsigned index = 0;
  for (const std::string &guid : guids) fields["guids[" + std::to_string(index++) + "]"] = guid;
}

bool sameLowered(const std::string &a, const std::string &b)
{
  // Equal sizes are checked first because the loop indexes both strings by the length of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i])) return false;
  return true;
}

// The payment URLs have no default: without one nothing is sent and the request ends with 2 at once.
bool notAvailable(ZeSession::AsyncAction &action, const char *what)
{
  ZeDebug::out("%s URL is not set, not available", what);
  // No exchange will follow to set the event, so it is set by hand, after done, so that a woken
  // waiter finds the request ended. Returning true means the failure is reported through the
  // status and not through run's result.
  action.done(ZENMO2_WRONG_PARAM, nullptr);
  action.event.set();
  return true;
}
} // namespace

// Item information

ZeSession::ItemInfoAction::~ItemInfoAction()
{
  // The action still holds a result that nobody took. The interface named here must be the one
  // whose pointer was given to done.
  releaseUntaken<IZenmo2ItemInfo>(*this);
}

bool ZeSession::ItemInfoAction::run(const std::string &guid, const std::string &token)
{
  beginAction();
  ZeHttp::Params fields = {{"guid", guid}};
  // The token is optional here: without one the field is left out, whereas the request for several
  // guids sends it even when empty.
  if (!token.empty()) fields["token"] = token;
  return sendPost(endpoint(ITEM_INFO), fields);
}

// Gives ZENMO2_FAILED for an unreadable body, the server's own status when that is not OK, and
// otherwise a new object that the caller owns. It takes the first member of "items" without
// comparing its name to the requested guid.
Zenmo2Status ZeSession::ItemInfoAction::parseServerAnswer(const std::vector<char> &body, IZenmo2ItemInfo *&item)
{
  // onHttpResponse passes in an uninitialised pointer and hands it to done on every path, so it
  // must be cleared before the first return.
  item = nullptr;
  ZeJson answer;
  Zenmo2Status status;
  if (!readJsonAnswer(body, answer, status)) return ZENMO2_FAILED;
  if (status != ZENMO2_OK) return status;
  const ZeParserVal::Dict &items = answer.root.at("items").o();
  // An OK answer without items counts as a failure here, while the request for several guids ends
  // with OK and an empty list.
  if (items.empty()) return ZENMO2_FAILED;
  auto *info = new ZeItemInfo;
  info->assign(items.begin()->first, items.begin()->second);
  item = info;
  return ZENMO2_OK;
}

void ZeSession::ItemInfoAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  IZenmo2ItemInfo *item;
  Zenmo2Status status = parseServerAnswer(body, item);
  done(status, item);
}

ZeSession::MultiItemInfoAction::~MultiItemInfoAction()
{
  releaseUntaken<IZenmo2ItemsInfo>(*this);
}

bool ZeSession::MultiItemInfoAction::run(const std::set<std::string> &guidSet, const std::string &token)
{
  beginAction();
  // Kept in the action because the answer arrives after run has returned and is matched against
  // this set.
  guids = guidSet;
  ZeHttp::Params fields = {{"token", token}};
  putGuids(fields, guids);
  return sendPost(endpoint(ITEM_INFO), fields);
}

Zenmo2Status ZeSession::MultiItemInfoAction::parseServerAnswer(const std::vector<char> &body,
                                                               const std::set<std::string> &guidSet,
                                                               IZenmo2ItemsInfo *&items)
{
  items = nullptr;
  ZeJson answer;
  Zenmo2Status status;
  if (!readJsonAnswer(body, answer, status)) return ZENMO2_FAILED;
  if (status != ZENMO2_OK) return status;
  items = new ZeItemsInfo(answer, guidSet);
  return ZENMO2_OK;
}

void ZeSession::MultiItemInfoAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  IZenmo2ItemsInfo *items;
  Zenmo2Status status = parseServerAnswer(body, guids, items);
  done(status, items);
}

// Purchase counts and the item purchase

bool ZeSession::PurchCountAction::run(const std::string &token, const std::string &itemGuid)
{
  beginAction();
  guid = itemGuid;
  std::string url;
  {
    // The URL is copied under the lock, so the request works on its own copy while the session's
    // may change.
    Guard guard(session.lock);
    url = session.purchaseCheckUrl;
  }
  return sendPost(url, {{"token", token}, {"guid", guid}});
}

// Writes count only when it returns ZENMO2_OK, so a caller must check the status before reading
// it.
Zenmo2Status ZeSession::PurchCountAction::parseServerAnswer(const std::vector<char> &body, const std::string &guid,
                                                            int &count)
{
  ZeJson answer;
  Zenmo2Status status;
  if (!readJsonAnswer(body, answer, status)) return ZENMO2_FAILED;
  if (status != ZENMO2_OK) return status;
  // A guid missing from an OK answer means no purchases, not an error.
  count = 0;
  for (const auto &member : answer.root.at("items").o())
    if (sameLowered(member.first, guid))
    {
      // The first member that matches wins. ZeItemPurchases, in contrast, lets a later match
      // overwrite an earlier one.
      count = int(member.second.i());
      break;
    }
  return ZENMO2_OK;
}

// The count lives in the session, so the pointer stays valid after the request is released; only this
// session's one running count request writes it.
void ZeSession::PurchCountAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  int count;
  Zenmo2Status status = parseServerAnswer(body, guid, count);
  {
    Guard guard(session.lock);
    // On any other status count was never set, and the session keeps its previous value.
    if (status == ZENMO2_OK) session.purchaseCount = count;
  }
  // The pointer is passed on failure too. It then shows the count of the last successful request,
  // so the status has to be read first.
  done(status, &session.purchaseCount);
}

ZeSession::MultiPurchCountAction::~MultiPurchCountAction()
{
  releaseUntaken<IZenmo2ItemPurchases>(*this);
}

bool ZeSession::MultiPurchCountAction::run(const std::string &token, const std::set<std::string> &guidSet)
{
  beginAction();
  guids = guidSet;
  ZeHttp::Params fields = {{"token", token}};
  putGuids(fields, guids);
  std::string url;
  {
    Guard guard(session.lock);
    url = session.purchaseCheckUrl;
  }
  return sendPost(url, fields);
}

Zenmo2Status ZeSession::MultiPurchCountAction::parseServerAnswer(const std::vector<char> &body,
                                                                 const std::set<std::string> &guidSet,
                                                                 IZenmo2ItemPurchases *&purchases)
{
  purchases = nullptr;
  ZeJson answer;
  Zenmo2Status status;
  if (!readJsonAnswer(body, answer, status)) return ZENMO2_FAILED;
  if (status != ZENMO2_OK) return status;
  // The result lists all the requested guids, with 0 for those the answer leaves out.
  purchases = new ZeItemPurchases(answer, guidSet);
  return ZENMO2_OK;
}

void ZeSession::MultiPurchCountAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  IZenmo2ItemPurchases *purchases;
  Zenmo2Status status = parseServerAnswer(body, guids, purchases);
  done(status, purchases);
}

// Expects exactly one method. A mask such as ZENMO2_PAY_QIWI | ZENMO2_PAY_YAM matches no case and
// gives null, and run then sends no "pay" field at all.
const char *ZeSession::PurchaseAction::payName(uint32_t method)
{
  switch (method)
  {
  case ZENMO2_PAY_QIWI:
    return "qiwi";
  case ZENMO2_PAY_YAM:
    return "yam";
  case ZENMO2_PAY_PAYPAL:
    return "pp";
  case ZENMO2_PAY_WEBMONEY:
    return "wm";
  case ZENMO2_PAY_AMAZON:
    return "amzn";
  case ZENMO2_PAY_OWN_CURRENCY:
    return "ovn";
  default:
    return nullptr;
  }
}

bool ZeSession::PurchaseAction::run(const std::string &token, const std::string &guid, Zenmo2PaymentMethods method)
{
  beginAction();
  ZeHttp::Params fields = {{"token", token}, {"guid", guid}};
  if (const char *pay = payName(method)) fields["pay"] = pay;
  return sendPost(endpoint(BUY_ITEM), fields);
}

// Store purchase notifications

ZeSession::StorePurchaseAction::~StorePurchaseAction()
{
  releaseUntaken<IZenmo2GooglePurchaseInfo>(*this);
}

// The purchase is decoded only to remember the product id and purchase token for the result; the
// server gets the original text unchanged. A text that doesn't decode is still sent, and the two
// members stay as they were. The member id selects the endpoint.
bool ZeSession::StorePurchaseAction::run(const std::string &token, const std::string &purchase, bool acknowledge)
{
  beginAction();
  ZeJson parsed;
  if (parsed.decode(std::vector<char>(purchase.begin(), purchase.end())))
  {
    productId = parsed.root.at("productId").s();
    purchaseToken = parsed.root.at("purchaseToken").s();
  }
  ZeHttp::Params fields = {{"token", token}, {"purch", purchase}, {"game", session.game}};
  KOR_GCC12_BOGUS_RESTRICT_BEGIN
  if (acknowledge) fields["acknowledge"] = "1";
  KOR_GCC12_BOGUS_RESTRICT_END
  return sendPost(endpoint(id), fields);
}

void ZeSession::StorePurchaseAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  ZeJson answer;
  Zenmo2Status status;
  if (!readJsonAnswer(body, answer, status)) return done(ZENMO2_FAILED, nullptr);
  if (status != ZENMO2_OK) return done(status, nullptr);
  // The result repeats what the sent purchase held; the answer contributes only its status. done
  // accepts pointers of unrelated types, so the cast fixes the interface that the destructor
  // releases.
  done(ZENMO2_OK, static_cast<IZenmo2GooglePurchaseInfo *>(new GooglePurchaseInfo(purchaseToken, productId)));
}

ZeSession::ApplePurchaseAction::~ApplePurchaseAction()
{
  releaseUntaken<IZenmo2String>(*this);
}

bool ZeSession::ApplePurchaseAction::run(const std::string &token, const std::string &purchase)
{
  beginAction();
  return sendPost(endpoint(APPLE_PURCHASE), {{"token", token}, {"purch", purchase}, {"game", session.game}});
}

void ZeSession::ApplePurchaseAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  ZeJson answer;
  Zenmo2Status status;
  if (!readJsonAnswer(body, answer, status)) return done(ZENMO2_FAILED, nullptr);
  if (status != ZENMO2_OK) return done(status, nullptr);
  // Here the text does come from the answer, and an empty id still ends with ZENMO2_OK.
  done(ZENMO2_OK, static_cast<IZenmo2String *>(new ZeSessionString(answer.root.at("apple_transaction_id").s())));
}

// Tencent payments

bool ZeSession::TencentPaymentConfAction::run()
{
  beginAction();
  bool known;
  std::string url;
  {
    Guard guard(session.lock);
    // A rate of 0 or below stands for not yet known and leads to a request.
    known = session.tencentGoldRate > 0;
    url = session.urls[TENCENT_PAYMENT_CONF];
  }
  // Once known, the rate is answered without a request; the callback runs inside the call.
  if (known)
  {
    // The result points into the session and not at an object of this action, so there is nothing
    // to release. As no exchange will end, the event is set here.
    done(ZENMO2_OK, &session.tencentGoldRate);
    event.set();
    return true;
  }
  if (url.empty()) return notAvailable(*this, "Tencent payment conf");
  return keepHandle(ZeHttp::self()->get(url, this));
}

void ZeSession::TencentPaymentConfAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  ZeJson answer;
  Zenmo2Status status;
  if (!readJsonAnswer(body, answer, status)) return done(ZENMO2_FAILED, nullptr);
  if (status != ZENMO2_OK) return done(status, nullptr);
  // Must precede done, whose result points at the session's rate and not at the value in this
  // answer.
  session.onTencentPaymentConf(answer.root.at("itc_crowns").f());
  done(ZENMO2_OK, &session.tencentGoldRate);
}

bool ZeSession::TencentBuyGoldAction::run(const std::string &token, unsigned gold)
{
  beginAction();
  std::string url = endpoint(TENCENT_BUY_GOLD);
  // A missing URL makes run return true all the same; the caller learns of it from the
  // ZENMO2_WRONG_PARAM status.
  if (url.empty()) return notAvailable(*this, "Tencent purchase gold");
  return sendPost(url, {{"token", token}, {"gold", std::to_string(gold)}});
}
