// A fixture for the tests of the session's requests against the service stand-in: what each request sent, the
// answers, a logged-in stand-in user and the log of the run.
#pragma once

#include "sessionTestUtil.h"
#include "testUtil.h"

#include <zenmo2/zeSession.h>

#include <map>
#include <string>
#include <vector>

// One request the stand-in saw.
struct SentRequest
{
  std::string listener, method, path, query, body;
  std::map<std::string, std::string> headers, form, formHex;
};

class RequestTest : public ServiceTest
{
protected:
  explicit RequestTest(ZeSession *session) : ServiceTest(session) {}
  void SetUpSession() override
  {
    // The fields of the common login tables: the game, the id and the tag, without the meta flag.
    s->setOptionIntSync(ZENMO2_OPT_META, 0);
  }
  // No line of the log holds any of `secrets`.
  void TearDown() override;

  // Every request so far, in order.
  std::vector<SentRequest> sent();
  // The one request a call sent.
  SentRequest only();
  // The requests to one path.
  std::vector<SentRequest> sentTo(const std::string &path);
  // "127.0.0.N:port".
  std::string hostPort(int lastByte) const;
  // A user logged in with the given token and JWT.
  void logIn(const std::string &token = "tok-user-1", const std::string &jwt = "jwt-user-1");

  LogCapture log;
  std::vector<std::string> secrets;
};

// SHA-1 of the text as 40 lower-case hex digits, by sha1sum.
std::string sha1sum(const std::string &text);
// MD5 of the text as 32 lower-case hex digits, by md5sum.
std::string md5sum(const std::string &text);
