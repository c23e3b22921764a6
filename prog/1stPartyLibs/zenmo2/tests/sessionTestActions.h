// Test request classes over each request base: they post to a URL the test names, or complete at once.
#pragma once

#include <zenmo2/zeSessionActions.h>

#include <atomic>

// A plain HTTP request: the default answer handling.
class TestPostAction : public ZeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool run(const std::string &url, const ZeHttp::Params &params)
  {
    beginAction();
    return sendPost(url, params);
  }
  // With the two time-outs.
  bool run(const std::string &url, const ZeHttp::Params &params, unsigned connectTimeout, unsigned timeout)
  {
    beginAction();
    return sendPost(url, params, connectTimeout, timeout);
  }
};

// A request through a fallback chain.
class TestFallbackAction : public ZeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool run(const std::string &url, const ZeHttp::Params &params)
  {
    beginAction();
    return sendPost(url, params);
  }
  bool run(const std::string &url)
  {
    beginAction();
    return sendGet(url, {});
  }
};

// A login request: its answer goes through parseServerAnswer.
class TestLoginAction : public ZeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool run(const std::string &url, const ZeHttp::Params &params, const char *gameName = nullptr)
  {
    beginAction();
    ZeHttp::Params fields = params;
    setCommonLoginParams(fields, gameName);
    return sendPost(url, fields);
  }
  // A multipart form, as the Steam login sends.
  bool run(const std::string &url, ZeFormData form, const char *gameName)
  {
    beginAction();
    setCommonLoginParams(form, gameName);
    return sendPost(url, form);
  }
};

// A request whose transfer can't start.
class TestNoHandleAction : public ZeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  void *doPost(const std::string &, const ZeHttp::Params &) override { return nullptr; }
  bool run()
  {
    beginAction();
    return sendPost("http://127.0.0.1:1/", ZeHttp::Params());
  }
};

// Completes inside its start with status 0 and a pointer to its serial number.
class TestAtOnceAction : public ZeSession::AsyncAction
{
public:
  using AsyncAction::AsyncAction;
  void stop() override {}
  bool run(int number)
  {
    serial = number;
    beginAction();
    done(ZENMO2_OK, &serial);
    event.set();
    return true;
  }
  int serial = 0;
};
