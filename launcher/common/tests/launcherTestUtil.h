// Helpers of the launcher support tests: captured log lines, the build's test signing key, zip fixtures.
#pragma once

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>

#include <kor_testSupport.h>

#include <mutex>
#include <string>
#include <vector>

// Collects every log line (formatted) while alive; lines are kept out of the log.
class LogCapture
{
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<std::string> lines() const;
  // Whether some line equals `text`; `count` lines that contain it.
  bool has(const std::string &text) const;
  size_t count(const std::string &part) const;
  std::string all() const;

private:
  log_callback_t prev;
};

// The private key whose public half is built in (made by openssl in the build folder); empty when the build was
// given a key of its own.
std::string test_private_key();
// The built-in public key as a PEM file in `dir`.
std::string write_public_key(const TempDir &dir);
// A python3 script body that defines sign(data) -> signature bytes, made with `openssl dgst -sha256 -sign`.
std::string python_signer();
// Makes a zip archive with python3's zipfile from (name, content) pairs (stored unless `deflate`).
std::vector<char> make_zip(const std::vector<std::pair<std::string, std::string>> &files, bool deflate = false,
                           const std::string &comment = "");
// The archive with "zipsign:" + base64 of an openssl signature as its comment, replacing any comment it had.
std::vector<char> sign_zip(const std::vector<char> &zip);
