// The script HTTP receiver's deliveries.
#include "httpCallCb.h"

#include "scriptApi.h"

#include <debug/kor_log.h>

bool HttpCallCb::onHttpStart(const std::string &)
{
  return !scriptStoppedEvt.check();
}

void HttpCallCb::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  // Checked again because the stop event may be set while a request that onHttpStart let through
  // is still running.
  if (scriptStoppedEvt.check()) return;
  // Pointer and length are both given, so the body needs no terminator and zero bytes inside it
  // stay in the string.
  queueString(holder, eastl::string(body.data(), body.size()));
}

void HttpCallCb::queueString(SqThreadHolder &h, eastl::string text)
{
  if (!h.get())
  {
    logdbg("Trying to call NULL script callback!");
    return;
  }
  (new ScriptCbOwnerString(h.ptr(), std::move(text)))->queue();
}

void HttpCallCb::queueVoid(SqThreadHolder &h)
{
  if (!h.get())
  {
    logdbg("Trying to call NULL script callback!");
    return;
  }
  (new ScriptCbOwnerVoid(h.ptr()))->queue();
}
