// HttpCallCb: a request whose answer text goes to a script function, and the base of the script API's other
// request receivers.
#pragma once

#include "scriptCb/scriptCb.h"

#include <zenmo2/zeHttp.h>

#include <string>
#include <vector>

// Made on the main thread; the HTTP client's thread reports to it and its end deletes it. Nothing reaches the
// script once scriptStoppedEvt is set.
class HttpCallCb : public IHttpCallback
{
public:
  // fn: the script function the answer goes to (any value; only a closure is called).
  explicit HttpCallCb(const Sqrat::Object &fn) : holder(fn) {}
  virtual ~HttpCallCb() = default;

  // False once the script is stopping.
  bool onHttpStart(const std::string &url) override;
  // Queues the body as one string for the function.
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  // An error reaches no script.
  void onHttpError(const std::string &, int) override {}
  void onHttpEnd(const std::string &) override { delete this; }
  void onHttpProgress(const std::string &, int) override {}

protected:
  // Hand the holder's closure to the queue once; an empty holder logs "Trying to call NULL script callback!".
  static void queueString(SqThreadHolder &h, eastl::string text);
  static void queueVoid(SqThreadHolder &h);

  SqThreadHolder holder;
};
