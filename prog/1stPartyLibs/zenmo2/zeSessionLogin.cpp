// What the logins share: the common fields of their forms, and the login answer with its user data, tokens and
// the brute-force and PSN-restriction cases.
#include <zenmo2/zeSessionActions.h>
#include <zenmo2/zeStr.h>

#include <cstdio>

namespace
{
// The common fields in their order; `put` writes one, replacing a field of that name.
template <typename Put> void commonLoginFields(const ZeSession &session, const char *gameName, Put put)
{
  // A null or empty name falls back to the session's own game.
  put("game", gameName && *gameName ? std::string(gameName) : session.game);
  // The ids 0 and 0xFFFFFFFF count as "no application id", so no field is sent for them.
  if (session.appId != 0 && session.appId != 0xFFFFFFFFu)
  {
    char id[16];
    snprintf(id, sizeof(id), "%u", session.appId);
    put("gapp_id", id);
  }
  if (!session.distr.empty()) put("distr", session.distr);
  bool meta;
  {
    // The flag is copied under the lock, and the lock is released before `put` runs.
    std::lock_guard<const ZeCriticalSection> guard(session.lock);
    meta = session.metaEnabled;
  }
  if (meta) put("meta", "1");
}
} // namespace

void ZeSession::AsyncHttpAction::setCommonLoginParams(ZeHttp::Params &params, const char *gameName) const
{
  commonLoginFields(session, gameName, [&](const char *name, const std::string &value) { params[name] = value; });
}

void ZeSession::AsyncHttpAction::setCommonLoginParams(ZeFormData &form, const char *gameName) const
{
  commonLoginFields(session, gameName, [&](const char *name, const std::string &value) { form[name] = value; });
}

bool ZeSession::CommonLoginAction::postLogin(ZeHttp::Params &fields, const char *gameName)
{
  return postLogin(endpoint(id), fields, gameName);
}

bool ZeSession::CommonLoginAction::postLogin(const std::string &url, ZeHttp::Params &fields, const char *gameName)
{
  // Added after the request's own fields, so on an equal name, such as "game", the common value
  // wins.
  setCommonLoginParams(fields, gameName);
  const ZeHttp::Params *headers = getRequestHeaders();
  return headers ? sendPost(url, fields, *headers) : sendPost(url, fields);
}

void ZeSession::CommonLoginAction::storeFailMessage(const ZeJson &answer)
{
  // An answer without "msg" keeps the earlier message; one whose "msg" is not a text clears it.
  if (!answer.root.in("msg")) return;
  const ZeParserVal &msg = answer.root.at("msg");
  session.onKongZhongLoginFail(msg.isString() ? msg.s() : std::string());
}

void ZeSession::CommonLoginAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  done(parseServerAnswer(body), nullptr);
}

// Checks the answer step by step and stores the login last, so a failed or restricted answer
// leaves the stored login untouched.
Zenmo2Status ZeSession::CommonLoginAction::parseServerAnswer(const std::vector<char> &body)
{
  ZeJson answer;
  if (!answer.decode(body)) return ZENMO2_FAILED;
  const ZeParserVal &root = answer.root;
  Zenmo2Status result = checkJsonAnswer(root.at("status").s(), ZENMO2_FAILED);
  if (result != ZENMO2_OK) return onErrorStatus(answer, result);
  std::string tagText = root.at("tags").s();
  // Matches a whole entry of the list: "a,psnrestricted" is refused, "psnrestricted2" is not.
  if (tagsCheck && ZeStr::explodeSet(tagText, ',').count("psnrestricted")) return ZENMO2_PSN_RESTRICTED;
  bool readMeta;
  {
    std::lock_guard<ZeCriticalSection> guard(session.lock);
    // The member texts are copied from the answer just when the session wants them.
    readMeta = session.metaEnabled;
  }
  Meta metaMap;
  if (readMeta)
    for (const auto &member : root.at("meta").o()) metaMap.emplace_hint(metaMap.end(), member.first, member.second.s());
  session.onLogin(root.at("login").s(), root.at("nick").s(), root.at("user_id").s(), root.at("token").s(),
                  root.at("jwt").s(), std::move(tagText), root.at("lang").s(), root.at("country").s(),
                  root.at("token_exp").i(), root.at("nickorig").s(), root.at("nicksfx").s(), std::move(metaMap));
  // The hook runs after onLogin, so what a platform adds is stored on top of the new login.
  onOkStatus(answer);
  return ZENMO2_OK;
}

Zenmo2Status ZeSession::CommonLoginAction::onErrorStatus(const ZeJson &answer, Zenmo2Status result)
{
  // A frozen account is reported separately when the server's error text names brute force; other
  // results pass through.
  if (result == ZENMO2_FROZEN && answer.root.at("error").s().find("Account bruteforce") != std::string::npos)
    return ZENMO2_BRUTEFORCE;
  return result;
}

// For logins that have nothing to store beyond the common data.
void ZeSession::CommonLoginAction::onOkStatus(const ZeJson &) {}
