// Result objects of the session's requests: bytes, lists of texts and the basic user info. Each belongs to its
// receiver, who releases it with free().
#pragma once

#include <zenmo2/zenmo2Session.h>
#include <zenmo2/zeSessionStrings.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// Bytes without a terminating zero.
class ZeBinary final : public IZenmo2Binary
{
public:
  ZeBinary(const char *bytes, size_t size) : bytes(bytes, bytes + size) {}
  void free() override { delete this; }
  unsigned size() override { return unsigned(bytes.size()); }
  // Null when empty.
  const char *data() override { return bytes.empty() ? nullptr : bytes.data(); }

  static void *operator new(size_t size);
  static void operator delete(void *p);

  std::vector<char> bytes;

private:
  ~ZeBinary() = default;
};

// A snapshot of the stored user data, with the id, tags and payment methods derived from the texts.
class ZeBasicUserInfo final : public IZenmo2UserInfo
{
public:
  ZeBasicUserInfo(const std::string &userId, const std::string &login, const std::string &nick,
                  const std::string &token, const std::string &tags, const std::string &nickOrig,
                  const std::string &nickSuffix, const std::map<std::string, std::string> &meta);

  int64_t getId() override { return id; }
  const char *getNick() override { return nick.c_str(); }
  void free() override { delete this; }
  const char *getToken() override { return token.c_str(); }
  IZenmo2Strings *getTags() override { return new ZeSessionStrings(tags); }
  uint32_t getPaymentMethods() override { return paymentMethods; }
  const char *getOriginalNick() override { return nickOrig.c_str(); }
  const char *getNickSuffix() override { return nickSuffix.c_str(); }
  const char *getLogin() override { return login.c_str(); }
  void resetMetaIterator() override { metaAt = meta.begin(); }
  bool getNextMeta(const char *&key, const char *&value) override;

  // Decimal: leading white space and one sign, up to the first other character, saturated; 0 without digits.
  static int64_t parseId(const std::string &text);
  // The pieces between commas, each once: none for an empty text, no empty last piece after a trailing comma.
  static std::set<std::string> splitTags(const std::string &text);
  // 32, plus the bit of each payment tag the set holds exactly.
  static uint32_t paymentMethodsOf(const std::set<std::string> &tags);

  static void *operator new(size_t size);
  static void operator delete(void *p);

  int64_t id;
  std::string login;
  std::string nick;
  std::string nickOrig;
  std::string nickSuffix;
  std::string token;
  std::set<std::string> tags;
  uint32_t paymentMethods;
  std::map<std::string, std::string> meta;
  // At the end until the first reset: a walk before it finds nothing.
  std::map<std::string, std::string>::const_iterator metaAt;

private:
  ~ZeBasicUserInfo() = default;
};
