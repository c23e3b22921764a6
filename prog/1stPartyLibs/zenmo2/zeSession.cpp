// The session object: factories, release, the sweep of finished requests, stopping one kind, and the getters and
// setters of the stored user data.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeSession.h>
#include <zenmo2/zeSystem.h>

#include <memory/kor_memBase.h>

#include <openssl/crypto.h>

#include <ctime>
#include <limits>
#include <mutex>

namespace
{
// Creates and destroys sessions and guards the data that requests leave in them. Requests run on
// worker threads and report through the on... setters, while the application reads through the
// getters; both sides take the same lock, so a reader gets a whole value. Running requests sit in
// the `actions` slots, one per kind, and their event tells whether they are still busy. A slot is
// emptied once its request has ended and nobody holds it, which is why free() has to wait before
// it destroys the session.
typedef std::lock_guard<ZeCriticalSection> Guard;

// Now plus a life time, saturated at the ends of the 64-bit range: a server's "token_exp" may be anything.
int64_t expiryAfter(int64_t lifeTime)
{
  int64_t sum;
  // The builtin returns true on overflow. A life time of 3600 at time 1700000000 gives 1700003600.
  if (!__builtin_add_overflow(int64_t(time(nullptr)), lifeTime, &sum)) return sum;
  // A positive life time can overflow upwards and a negative one downwards, so its sign picks the
  // end of the range.
  return lifeTime > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
} // namespace

// Memory for this class comes from memalloc, so the matching operator delete must hand it to
// memfree_anywhere; change the two together. The same holds for the two pairs below.
void *ZeSession::operator new(size_t size)
{
  return memalloc(size);
}
void ZeSession::operator delete(void *p)
{
  memfree_anywhere(p);
}
// Request classes derived from AsyncAction inherit this pair, so `delete actions[i]` and the
// allocation use the same heap.
void *ZeSession::AsyncAction::operator new(size_t size)
{
  return memalloc(size);
}
void ZeSession::AsyncAction::operator delete(void *p)
{
  memfree_anywhere(p);
}
void *ZeSessionString::operator new(size_t size)
{
  return memalloc(size);
}
void ZeSessionString::operator delete(void *p)
{
  memfree_anywhere(p);
}

// The plain factories differ in which constructor arguments they fill; the order is application,
// game, application id, distribution, with null or 0 for what the caller did not give.
IZenmo2Session *zenmo2_create_session(const char *app)
{
  return new ZeSession(app, nullptr, 0, nullptr);
}

IZenmo2Session *zenmo2_create_app_session(const char *app, unsigned appId)
{
  return new ZeSession(app, nullptr, appId, nullptr);
}

IZenmo2Session *zenmo2_create_session_distr(const char *app, const char *distr)
{
  return new ZeSession(app, nullptr, 0, distr);
}

IZenmo2Session *zenmo2_create_app_session_distr(const char *app, unsigned appId, const char *distr)
{
  return new ZeSession(app, nullptr, appId, distr);
}

IZenmo2Session *zenmo2_create_app_game_session_distr(const char *app, const char *game, unsigned appId,
                                                     const char *distr)
{
  return new ZeSession(app, game, appId, distr);
}

IZenmo2Session *zenmo2_create_session_from_session(IZenmo2Session *session)
{
  // A null source gives a blank new session, not a null result.
  if (!session) return new ZeSession(nullptr, nullptr, 0, nullptr);
  // The cast is unchecked: the interface pointer must come from one of the factories here, which
  // create ZeSession objects.
  return static_cast<ZeSession *>(session)->createFromMe();
}

IZenmo2Session *zenmo2_create_session_from_session(IZenmo2Session *session, unsigned appId)
{
  // Without a source session the application id is still honoured.
  if (!session) return new ZeSession(nullptr, nullptr, appId, nullptr);
  return static_cast<ZeSession *>(session)->createFromMe(appId);
}

// The signing prefixes are secrets of the application: nothing of them stays in freed memory.
ZeSession::~ZeSession()
{
  wipeSecret(firebasePrefix);
  wipeSecret(guestPrefix);
}

void ZeSession::wipeSecret(std::string &text)
{
  // OPENSSL_cleanse is not removed by the optimiser as a plain fill before a release could be. The
  // capacity is used instead of the size so that the tail of an earlier, longer value in the same
  // buffer is overwritten too.
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

// Shuts down in two passes: first asks the running requests to stop, then polls until every slot
// is empty, and destroys the object. The session pointer, and the ones from user() and item(), are
// invalid after this call.
void ZeSession::free()
{
  {
    Guard guard(lock);
    for (int i = 0; i < ACTIONS_COUNT; i++)
    {
      // A set event means that the request is not running, so there is nothing to stop; the second
      // pass deletes it.
      if (!actions[i] || actions[i]->event.check()) continue;
      ZeDebug::out("Action %d is active, stop it", i);
      actions[i]->stop();
    }
  }
  for (;;)
  {
    bool running = false;
    {
      Guard guard(lock);
      for (int i = 0; i < ACTIONS_COUNT; i++)
      {
        if (!actions[i]) continue;
        // An ended request may still be held by stopAction on another thread, which will touch it
        // once more to lower `holders`. Deleting it earlier would leave that thread with a
        // dangling pointer.
        if (actions[i]->event.check() && actions[i]->holders == 0)
        {
          delete actions[i];
          actions[i] = nullptr;
          continue;
        }
        ZeDebug::out("Action %d is still active, waiting more", i);
        running = true;
      }
    }
    if (!running) break;
    // The sleep is outside the lock, so a worker that is storing its answer, for example through
    // onLogin, can finish.
    ZeSystem::sleep(100);
  }
  delete this;
}

// Destroys the finished requests and leaves the others in their slots for a later sweep.
void ZeSession::gcActions()
{
  Guard guard(lock);
  // A reference to the slot, so that the null below lands in the array and not in a copy.
  for (AsyncAction *&action : actions)
  {
    if (!action || !action->finished()) continue;
    delete action;
    action = nullptr;
  }
}

// The wait is made outside the lock: a request that stores into the session on completion takes the lock on its
// worker thread. Held meanwhile, the request stays in its slot and no sweep destroys it.
void ZeSession::stopAction(ActionId id)
{
  AsyncAction *action;
  {
    Guard guard(lock);
    action = actions[id];
    if (!action || action->event.check()) return;
    ZeDebug::out("Action %d is active, stop it and wait", int(id));
    // Raised before the lock is let go; from here the pointer stays valid through the wait.
    action->holders++;
    action->stop();
  }
  // The caller must not hold the session lock here, or the worker could not store its answer and
  // would not end.
  action->event.wait(-1);
  // `holders` is read under the lock by the loop in free(), so it is lowered under the lock as
  // well.
  Guard guard(lock);
  action->holders--;
}

// The session implements both part interfaces itself, so these pointers need no release of their
// own and live as long as the session.
IZenmo2UserProc *ZeSession::user()
{
  return this;
}
IZenmo2ItemProc *ZeSession::item()
{
  return this;
}

// Bit 0 is set by onLogin.
uint32_t ZeSession::getStateSync()
{
  Guard guard(lock);
  return state;
}

// Takes the member by reference and reads it after locking. A caller that copied the member first
// would read it unguarded. The new object is independent of later changes to the session.
IZenmo2String *ZeSession::copyText(const std::string &value)
{
  Guard guard(lock);
  return new ZeSessionString(value);
}

void ZeSession::copyText(const std::string &value, std::string &out)
{
  Guard guard(lock);
  out = value;
}

IZenmo2String *ZeSession::getUserTokenSync()
{
  return copyText(token);
}
void ZeSession::getUserTokenSync(std::string &out)
{
  copyText(token, out);
}
IZenmo2String *ZeSession::getUserJwtSync()
{
  return copyText(jwt);
}
void ZeSession::getUserJwtSync(std::string &out)
{
  copyText(jwt, out);
}
IZenmo2String *ZeSession::getCountryCodeSync()
{
  return copyText(country);
}
void ZeSession::getCountryCodeSync(std::string &out)
{
  copyText(country, out);
}
IZenmo2String *ZeSession::getTencentAppDataSync()
{
  return copyText(tencentAppData);
}
void ZeSession::getTencentAppDataSync(std::string &out)
{
  copyText(tencentAppData, out);
}
IZenmo2String *ZeSession::getXboxLoginUrlSync()
{
  return copyText(urls[XBOX_LOGIN]);
}
void ZeSession::getXboxLoginUrlSync(std::string &out)
{
  copyText(urls[XBOX_LOGIN], out);
}
IZenmo2String *ZeSession::getXboxLinkUrlSync()
{
  return copyText(urls[XBOX_LINK]);
}
void ZeSession::getXboxLinkUrlSync(std::string &out)
{
  copyText(urls[XBOX_LINK], out);
}
IZenmo2String *ZeSession::getNswitchEshopErrorMessageSync()
{
  return copyText(nswitchEshopErrorMessage);
}
void ZeSession::getNswitchEshopErrorMessageSync(std::string &out)
{
  copyText(nswitchEshopErrorMessage, out);
}
void ZeSession::getDistrSync(std::string &out)
{
  copyText(distr, out);
}
void ZeSession::getKongZhongMsgSync(std::string &out)
{
  copyText(kongZhongFailMessage, out);
}

void ZeSession::getKongZhongAccountIdSync(std::string &out)
{
  // Written out in full because the condition and the login must be read under one lock. When the
  // stored fcm is below 0, as after an answer without that field, `out` is left as the caller had
  // it.
  Guard guard(lock);
  if (kongZhongFcm >= 0) out = login;
}

// In seconds on the clock of time(), fixed when the token was stored; compare it with time() to
// see what is left.
int64_t ZeSession::getUserTokenExpirationTime()
{
  Guard guard(lock);
  return tokenExpirationTime;
}

// The life time as the server gave it; it does not count down.
int64_t ZeSession::getUserTokenLifeTime()
{
  Guard guard(lock);
  return tokenLifeTime;
}

unsigned ZeSession::getTencentZoneIdSync()
{
  Guard guard(lock);
  return tencentZoneId;
}

bool ZeSession::isHasTwoStepRequest()
{
  Guard guard(lock);
  // Both ids are needed, the same condition that GetTwoStepCodeAction checks before it asks for a
  // code.
  return !twoStepRequestId.empty() && !twoStepUserId.empty();
}

// This flag and the two below come from the last two-step answer; a new password login resets them
// to false before it sends.
bool ZeSession::isHasOrvantaPassTwoStepTypeSync()
{
  Guard guard(lock);
  return twoStepOrvantaPass;
}

bool ZeSession::isHasIVAssistantTwoStepTypeSync()
{
  Guard guard(lock);
  return twoStepIvAssistant;
}

bool ZeSession::isHasEmailTwoStepTypeSync()
{
  Guard guard(lock);
  return twoStepEmail;
}

int ZeSession::getNswitchEshopErrorCodeSync()
{
  Guard guard(lock);
  return nswitchEshopErrorCode;
}

bool ZeSession::getPsnPlusStatusSync()
{
  Guard guard(lock);
  return psnPlus;
}

bool ZeSession::getGamePassStatusSync()
{
  Guard guard(lock);
  return gamePass;
}

int ZeSession::getKongZhongFcmSync()
{
  Guard guard(lock);
  return kongZhongFcm;
}

// Stores a whole login under one lock, so a reader cannot meet the new token with the old user id.
// The texts come by value and are moved in.
void ZeSession::onLogin(std::string newLogin, std::string newNick, std::string newUserId, std::string newToken,
                        std::string newJwt, std::string newTags, std::string newLang, std::string newCountry,
                        int64_t lifeTime, std::string newNickOrig, std::string newNickSuffix, Meta newMeta)
{
  Guard guard(lock);
  // Sets bit 0 and keeps the other bits.
  state |= 1;
  login = std::move(newLogin);
  nick = std::move(newNick);
  userId = std::move(newUserId);
  token = std::move(newToken);
  jwt = std::move(newJwt);
  tags = std::move(newTags);
  lang = std::move(newLang);
  country = std::move(newCountry);
  nickOrig = std::move(newNickOrig);
  nickSuffix = std::move(newNickSuffix);
  tokenLifeTime = lifeTime;
  // Counted from the moment the answer is stored, by the local clock.
  tokenExpirationTime = expiryAfter(lifeTime);
  meta = std::move(newMeta);
}

// Replaces the five values together. LoginAction also calls it with empty texts and false flags to
// forget an earlier two-step answer.
void ZeSession::onTwoStepResponse(const std::string &requestId, const std::string &user, bool orvantaPass, bool email,
                                  bool ivAssistant)
{
  Guard guard(lock);
  twoStepRequestId = requestId;
  twoStepUserId = user;
  twoStepOrvantaPass = orvantaPass;
  twoStepEmail = email;
  twoStepIvAssistant = ivAssistant;
}

// Changes the token and its times; the JWT and the user data stay as they were.
void ZeSession::onNewToken(const std::string &newToken, int64_t lifeTime)
{
  Guard guard(lock);
  token = newToken;
  tokenLifeTime = lifeTime;
  tokenExpirationTime = expiryAfter(lifeTime);
}

void ZeSession::onNewJwt(const std::string &newJwt)
{
  Guard guard(lock);
  jwt = newJwt;
}

void ZeSession::onNewTags(const std::string &newTags)
{
  Guard guard(lock);
  tags = newTags;
}

void ZeSession::onTencentZoneId(unsigned zoneId)
{
  Guard guard(lock);
  tencentZoneId = zoneId;
}

void ZeSession::onTencentAppData(const char *data)
{
  Guard guard(lock);
  // A null text is stored as empty, since a std::string must not be assigned from null.
  tencentAppData = data ? data : "";
}

// A rate that is NaN or not above 0 is kept as unknown: the next request asks again.
void ZeSession::onTencentPaymentConf(float rate)
{
  Guard guard(lock);
  tencentGoldRate = rate > 0 ? rate : 0;
}

void ZeSession::onNswitchLogin(int code, const std::string &message)
{
  Guard guard(lock);
  nswitchEshopErrorCode = code;
  nswitchEshopErrorMessage = message;
}

void ZeSession::onPsnLogin(bool plus)
{
  Guard guard(lock);
  psnPlus = plus;
}

void ZeSession::onXboxLogin(bool pass)
{
  Guard guard(lock);
  gamePass = pass;
}

// -1 stands for an answer without the field and makes getKongZhongAccountIdSync leave its output
// alone.
void ZeSession::onKongZhongLogin(int fcm)
{
  Guard guard(lock);
  kongZhongFcm = fcm;
}

void ZeSession::onKongZhongLoginFail(const std::string &message)
{
  Guard guard(lock);
  kongZhongFailMessage = message;
}

// Kept for getKongZhongLoggedUrl, which passes it on together with the user id.
void ZeSession::onWegameLogin(uint64_t id)
{
  Guard guard(lock);
  wegameId = id;
}

ZeSession::AsyncAction::AsyncAction(ZeSession &session, ActionId id, Zenmo2Msg msg, IZenmo2Cb *cb)
    : session(session), id(id), msg(msg), cb(cb)
{
  // A request that has not begun counts as not running, so free() and stopAction do not wait for
  // it.
  event.set();
}

// Called first in the run methods: from the reset on, the request counts as busy.
void ZeSession::AsyncAction::beginAction()
{
  event.reset();
  begun = true;
}

void ZeSession::AsyncAction::done(Zenmo2Status result, const void *resultData)
{
  // The result is stored before the callback runs, so a callback that looks into the request finds
  // it there. Without a callback the stored result is the whole report.
  status = result;
  data = resultData;
  if (cb) cb->onMessage(msg, this, int(result), resultData);
}
