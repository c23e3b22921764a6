// libFuzzer target: any bytes as the answer of one of the session's requests (the first byte picks which of twenty),
// read by that request's own parser into a scratch session. A result is handed out exactly when the answer is accepted,
// a refused answer leaves the stored token as it was, and a version, when one is given, is the body byte for byte.
#include "fuzzUtil.h"

#include <zenmo2/zeSessionActions.h>

#include <stdlib.h>

namespace
{
using S = ZeSession;
constexpr const char *KEPT_TOKEN = "kept-token";

// A text result is there exactly with OK, is never empty and is terminated after its length; it is freed here.
void expect_text(Zenmo2Status status, IZenmo2String *text)
{
  if ((status == ZENMO2_OK) != (text != nullptr)) abort();
  if (!text) return;
  if (text->length() == 0 || text->string()[text->length()] != 0) abort();
  text->free();
}

template <typename T> void expect_object(Zenmo2Status status, T *object)
{
  if (object && status != ZENMO2_OK) abort();
  if (object) object->free();
}

// Runs the request's answer handling; the result, if any, is released with the request.
template <typename Action, typename... Args> void respond(S &session, const std::vector<char> &body, Args... args)
{
  Action action(session, S::LOGIN, ZENMO2_MSG_LOGIN, nullptr, args...);
  action.onHttpResponse("https://fuzz.invalid/", body);
}

void parse(S &session, uint8_t which, const std::vector<char> &body)
{
  const std::set<std::string> guids = {"0b8a-item", "FF00-ITEM"};
  const std::string *address = nullptr;
  switch (which % 20)
  {
  case 0:
  {
    S::RenewTokenAction a(session, S::RENEW_TOKEN, ZENMO2_MSG_LOGIN, nullptr, address, false);
    if (a.parseServerAnswer(body) != ZENMO2_OK)
    {
      std::string token;
      session.getUserTokenSync(token);
      if (token != KEPT_TOKEN) abort();
    }
    return;
  }
  case 1:
  {
    S::RenewJwtAction a(session, S::RENEW_TOKEN, ZENMO2_MSG_LOGIN, nullptr, address, false);
    (void)a.parseServerAnswer(body);
    return;
  }
  case 2:
  {
    S::TagUserAction a(session, S::TAG_USER, ZENMO2_MSG_LOGIN, nullptr, address, false);
    (void)a.parseServerAnswer(body);
    return;
  }
  case 3:
  {
    IZenmo2String *out;
    Zenmo2Status status = S::GetOpenIdJwtAction::parseServerAnswer(body, out);
    return expect_text(status, out);
  }
  case 4:
  case 5:
  {
    S::ShortTokenAction a(session, S::GET_STOKEN, ZENMO2_MSG_LOGIN, nullptr,
                          which % 20 == 4 ? "stoken" : "short_token");
    IZenmo2String *out;
    Zenmo2Status status = a.parseServerAnswer(body, out);
    return expect_text(status, out);
  }
  case 6:
  {
    IZenmo2String *out;
    Zenmo2Status status = S::WebLoginSessionIdAction::parseServerAnswer(body, out);
    return expect_text(status, out);
  }
  case 7:
  {
    IZenmo2String *out;
    Zenmo2Status status = S::SteamLinkTokenAction::parseServerAnswer(body, out);
    return expect_text(status, out);
  }
  case 8:
  {
    IZenmo2ItemInfo *item;
    Zenmo2Status status = S::ItemInfoAction::parseServerAnswer(body, item);
    if ((status == ZENMO2_OK) != (item != nullptr)) abort();
    return expect_object(status, item);
  }
  case 9:
  {
    IZenmo2ItemsInfo *items;
    Zenmo2Status status = S::MultiItemInfoAction::parseServerAnswer(body, guids, items);
    if (items)
      for (unsigned i = 0; i < items->getGuidsCount(); i++) (void)items->itemInfo(items->getGuid(i));
    return expect_object(status, items);
  }
  case 10:
  {
    int count = -1;
    Zenmo2Status status = S::PurchCountAction::parseServerAnswer(body, "0B8A-ITEM", count);
    if (status == ZENMO2_OK && count == -1) abort();
    return;
  }
  case 11:
  {
    IZenmo2ItemPurchases *purchases = nullptr;
    Zenmo2Status status = S::MultiPurchCountAction::parseServerAnswer(body, guids, purchases);
    if (purchases)
      for (unsigned i = 0; i < purchases->getGuidsCount(); i++) (void)purchases->purchaseCount(purchases->getGuid(i));
    return expect_object(status, purchases);
  }
  case 12:
  {
    std::string version = "unset";
    Zenmo2Status status = S::CommonVersionAction::parseServerAnswer(body, version);
    // A status prefix ("DONE" among them) gives no version; any other body is the version.
    if (version != "unset" && (status != ZENMO2_OK || version != std::string(body.begin(), body.end()))) abort();
    return;
  }
  case 13:
    return respond<S::GetTwoStepCodeAction>(session, body);
  case 14:
    return respond<S::StorePurchaseAction>(session, body, address, false);
  case 15:
    return respond<S::ApplePurchaseAction>(session, body, address, false);
  case 16:
    return respond<S::TencentPaymentConfAction>(session, body, address, false);
  case 17:
  {
    S::LoginAction a(session, S::LOGIN, ZENMO2_MSG_LOGIN, nullptr, address, false);
    if (a.parseServerAnswer(body) == ZENMO2_OK && !(session.getStateSync() & 1)) abort();
    return;
  }
  case 18:
    return respond<S::AsyncHttpAction>(session, body);
  case 19:
  {
    bool newer = true;
    Zenmo2Status status =
        S::CheckVersionAction::compareVersions(body, ZePath(std::string("/nonexistent/game.zep")), newer);
    if (status != ZENMO2_OK && newer) abort();
    return;
  }
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1) return 0;
  QuietSdkLog quiet;
  static ZeSession *session = new ZeSession("fuzz", "game", 1, "");
  session->onNewToken(KEPT_TOKEN, 3600);
  parse(*session, data[0], std::vector<char>(data + 1, data + size));
  return 0;
}
