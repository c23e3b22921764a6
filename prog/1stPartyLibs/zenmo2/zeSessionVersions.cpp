// The version and manifest requests and the basic user info: the local manifest's version, the remote version
// and its comparison, the manifest downloads through the manifest index, and the user snapshot.
#include <zenmo2/zeBencode.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeSessionActions.h>
#include <zenmo2/zeSessionResults.h>

namespace
{
// Carries out the version, manifest and user-info requests as session actions. A run() begins with
// beginAction() and then either finishes on the spot through done() and event.set(), or starts an
// HTTP request whose answer is turned into a done() call by a callback. Results are new objects
// passed as interface pointers, and the destructors here call releaseUntaken for that same
// interface. In the manifest downloads httpLock guards the fetch pointer, which starting, stopping
// and ending the fetch all touch.
typedef std::lock_guard<ZeCriticalSection> Guard;
} // namespace

// A file that can't be loaded or decoded gives an empty string, which callers treat as having no
// version.
std::string getZepVersion(const ZePath &path)
{
  std::vector<char> bytes;
  if (!ZeFs::loadFile(path, bytes)) return std::string();
  ZeBencode manifest;
  if (!manifest.decode(bytes)) return std::string();
  return manifest.root.at("zep").at("version").s();
}

ZeSession::GetZepVersionAction::~GetZepVersionAction()
{
  // The interface named here has to match the cast in run()'s done() call; change both together.
  releaseUntaken<IZenmo2Binary>(*this);
}

bool ZeSession::GetZepVersionAction::run(const ZePath &manifest)
{
  beginAction();
  std::string version = getZepVersion(manifest);
  // A missing file, a failed decoding and an empty version entry can't be told apart here, so all
  // three report ZENMO2_NOT_FOUND.
  if (version.empty())
    done(ZENMO2_NOT_FOUND, nullptr);
  else
    done(ZENMO2_OK, static_cast<IZenmo2Binary *>(new ZeBinary(version.data(), version.size())));
  // No HTTP callback follows, so run() signals the event itself, after done() has received the
  // result.
  event.set();
  return true;
}

Zenmo2Status ZeSession::CommonVersionAction::parseServerAnswer(const std::vector<char> &body, std::string &version)
{
  Zenmo2Status status;
  // When findServerPrefix() recognises the body, the status it filled in is the answer. Otherwise
  // the whole body is the version, byte for byte, including any line end.
  if (findServerPrefix(body, status)) return status;
  version.assign(body.begin(), body.end());
  return ZENMO2_OK;
}

ZeSession::GetVersionAction::~GetVersionAction()
{
  releaseUntaken<IZenmo2String>(*this);
}

bool ZeSession::GetVersionAction::run(const std::string &project, const std::string &tag, unsigned connectTimeout,
                                      unsigned timeout)
{
  beginAction();
  ZeHttp::Params params = {{"proj", project}};
  // An empty tag is left out of the query here, while CheckVersionAction sends it even when empty.
  if (!tag.empty()) params["tag"] = tag;
  return sendGet(endpoint(REMOTE_VERSION), params, connectTimeout, timeout);
}

void ZeSession::GetVersionAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  std::string version;
  Zenmo2Status result = parseServerAnswer(body, version);
  if (result != ZENMO2_OK) return done(result, nullptr);
  done(ZENMO2_OK, static_cast<IZenmo2String *>(new ZeSessionString(std::move(version))));
}

bool ZeSession::CheckVersionAction::run(const ZePath &manifest, const std::string &project, const std::string &tag)
{
  beginAction();
  // Stored before the request starts, because the callback reads the local manifest only when the
  // answer arrives.
  path = manifest;
  return sendGet(endpoint(REMOTE_VERSION), {{"proj", project}, {"tag", tag}});
}

Zenmo2Status ZeSession::CheckVersionAction::compareVersions(const std::vector<char> &body, const ZePath &manifest,
                                                            bool &newer)
{
  newer = false;
  std::string remote;
  Zenmo2Status result = parseServerAnswer(body, remote);
  // Any difference counts as newer, with no ordering of versions: remote "4" against local "5"
  // sets the flag. An unreadable local manifest gives empty text, so a non-empty remote version
  // counts as newer too.
  if (result == ZENMO2_OK) newer = remote != getZepVersion(manifest);
  return result;
}

void ZeSession::CheckVersionAction::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  bool newer;
  Zenmo2Status result = compareVersions(body, path, newer);
  // ZENMO2_OK with a null result means the versions are equal. The flag's address only serves as a
  // non-null answer, so nothing is allocated.
  done(result, result == ZENMO2_OK && newer ? &newerFlag : nullptr);
}

ZeSession::ZepmasterAction::~ZepmasterAction()
{
  releaseUntaken<IZenmo2Binary>(*this);
}

void ZeSession::ZepmasterAction::stop()
{
  // The lock is held across the call because onHttpEnd() clears the pointer under it before the
  // fetch deletes itself; a non-null pointer therefore stays valid here.
  Guard guard(httpLock);
  if (zepmaster)
    zepmaster->stop();
  else if (httpAct)
    ZeHttp::self()->cancel(httpAct);
}

// The fallback settings are copied under the session lock: an option may change them meanwhile.
bool ZeSession::ZepmasterAction::getFromZepmaster(const std::string &url, const ZeHttp::Params &params)
{
  Fallback hosts = session.fallbackFor(id);
  auto *fetch = new ZepmasterGetFile(ZEPMASTER_RETRIES, hosts.hosts, hosts.address);
  {
    Guard guard(httpLock);
    // One fetch at a time: a second request drops its own unused object and leaves the running one
    // alone.
    if (fetching)
    {
      delete fetch;
      return false;
    }
    fetching = true;
    // Published before get(), so that stop() can reach the fetch from its start and an early
    // onHttpEnd() isn't overwritten by a late assignment.
    zepmaster = fetch;
  }
  // A fetch that started may end and delete itself before get() returns: nothing of it is used afterwards.
  if (fetch->get(url, params, this)) return true;
  {
    // The pointer is cleared under the lock before the delete, so stop() can't call a deleted
    // fetch.
    Guard guard(httpLock);
    zepmaster = nullptr;
    fetching = false;
  }
  delete fetch; // it never started, so it never calls back
  return false;
}

void ZeSession::ZepmasterAction::onHttpResponse(const std::string &url, const std::vector<char> &body)
{
  // onHttpBody() moves the bytes out of its argument, which a const body doesn't allow.
  std::vector<char> copy(body);
  onHttpBody(url, copy);
}

void ZeSession::ZepmasterAction::onHttpBody(const std::string &, std::vector<char> &body)
{
  Zenmo2Status result;
  if (findServerPrefix(body, result)) return done(result, nullptr);
  if (body.empty()) return done(ZENMO2_FAILED, nullptr);
  done(ZENMO2_OK, static_cast<IZenmo2Binary *>(new ZeBinary(std::move(body))));
}

// The fetch deletes itself right after this call: it is forgotten first.
void ZeSession::ZepmasterAction::onHttpEnd(const std::string &url)
{
  {
    Guard guard(httpLock);
    zepmaster = nullptr;
  }
  AsyncHttpAction::onHttpEnd(url);
}

bool ZeSession::GetZepAction::run(const std::string &project, const std::string &tag)
{
  beginAction();
  if (getFromZepmaster(endpoint(GET_ZEP), {{"proj", project}, {"tag", tag}, {"consist", "1"}})) return true;
  // A fetch that didn't start brings no callback, so the event is set here to keep a waiter from
  // hanging.
  event.set();
  return false;
}

bool ZeSession::CheckNewerZepAction::run(const ZePath &manifest, const std::string &project, const std::string &tag)
{
  beginAction();
  // Without a local manifest the request still goes out, with an empty "ver".
  std::string local = ZeFs::fileExists(manifest) ? getZepVersion(manifest) : std::string();
  if (getFromZepmaster(endpoint(CHECK_NEWER_ZEP), {{"proj", project}, {"tag", tag}, {"ver", local}})) return true;
  event.set();
  return false;
}

ZeSession::BasicUserinfoAction::~BasicUserinfoAction()
{
  releaseUntaken<IZenmo2UserInfo>(*this);
}

bool ZeSession::BasicUserinfoAction::run(const std::string &userId, const std::string &login, const std::string &nick,
                                         const std::string &token, const std::string &tags, const std::string &nickOrig,
                                         const std::string &nickSuffix, const Meta &meta)
{
  beginAction();
  auto *info = new ZeBasicUserInfo(userId, login, nick, token, tags, nickOrig, nickSuffix, meta);
  done(ZENMO2_OK, static_cast<IZenmo2UserInfo *>(info));
  event.set();
  return true;
}
