// Result objects of the session's requests: bytes, lists of texts, the basic user info, shop items, purchase
// counts and store purchases. Each belongs to its
// receiver, who releases it with free().
#pragma once

#include <zenmo2/zenmo2Session.h>
#include <zenmo2/zeSessionStrings.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Bytes without a terminating zero.
class ZeBinary final : public IZenmo2Binary
{
public:
  ZeBinary(const char *bytes, size_t size) : bytes(bytes, bytes + size) {}
  explicit ZeBinary(std::vector<char> &&bytes) : bytes(std::move(bytes)) {}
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

class ZeJson;
class ZeParserVal;

// The requested guids (a set, so ascending and distinct) by their lower-cased text: the guids that a key of the
// answer matches when both are compared with every byte lower-cased, found without comparing every pair.
class ZeGuidIndex
{
public:
  explicit ZeGuidIndex(const std::set<std::string> &guids);
  // Calls `fn(position)` for each requested guid that matches `key`, in ascending order of the guids.
  template <typename Fn> void forEachMatch(const std::string &key, Fn fn) const
  {
    auto found = chains.find(lowered(key));
    if (found == chains.end()) return;
    for (uint32_t at = found->second.first; at != END; at = next[at]) fn(at);
  }
  static std::string lowered(const std::string &text);

  std::vector<const std::string *> guids; // by position
private:
  static constexpr uint32_t END = 0xFFFFFFFFu;
  std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> chains; // first and last position
  std::vector<uint32_t> next;
};

// One item of the item service's answer.
class ZeItemInfo final : public IZenmo2ItemInfo
{
public:
  ZeItemInfo() = default;
  // Fills every field from one member of "items"; prices not above 0.01 become 0.
  bool assign(const std::string &guid, const ZeParserVal &value);

  const char *getGuid() override { return guid.c_str(); }
  int64_t getItemId() override { return itemId; }
  const char *getTitle() override { return title.c_str(); }
  const char *getUrl() override { return url.c_str(); }
  const char *getShortDesc() override { return shortDesc.c_str(); }
  float getPrice() override { return price; }
  float getPriceUsd() override { return priceUsd; }
  const char *getPriceCurr() override { return priceCurr.c_str(); }
  float getDiscountMul() override { return discountMul; }
  int64_t getDiscountTill() override { return discountTill; }
  uint32_t getFlags() override { return flags; }
  void free() override { delete this; }

  static void *operator new(size_t size);
  static void operator delete(void *p);

  std::string guid;
  std::string title;
  std::string url;
  std::string shortDesc;
  float price = 0;
  std::string priceCurr;
  float priceUsd = 0;
  float discountMul = 0;
  int64_t discountTill = 0;
  uint32_t flags = 0;
  int64_t itemId = 0;

private:
  ~ZeItemInfo() = default;
};

// The items of an answer stored under the requested guids they match; a later member replaces an earlier one.
class ZeItemsInfo final : public IZenmo2ItemsInfo
{
public:
  ZeItemsInfo(const ZeJson &answer, const std::set<std::string> &guids);
  void free() override { delete this; }
  IZenmo2ItemInfoBase *itemInfo(const char *guid) override;
  uint32_t getGuidsCount() override { return uint32_t(guids.size()); }
  const char *getGuid(unsigned index) override;

  static void *operator new(size_t size);
  static void operator delete(void *p);

  std::vector<std::string> guids;  // ascending, the guids found
  std::vector<ZeItemInfo *> items; // owned, in the order of `guids`

private:
  ~ZeItemsInfo();
};

// The purchase count of every requested guid (0 without a matching member).
class ZeItemPurchases final : public IZenmo2ItemPurchases
{
public:
  ZeItemPurchases(const ZeJson &answer, const std::set<std::string> &guids);
  void free() override { delete this; }
  int32_t purchaseCount(const char *guid) override;
  uint32_t getGuidsCount() override { return uint32_t(guids.size()); }
  const char *getGuid(unsigned index) override;

  static void *operator new(size_t size);
  static void operator delete(void *p);

  std::vector<std::string> guids; // ascending, every requested guid
  std::vector<int32_t> counts;    // in the order of `guids`

private:
  ~ZeItemPurchases() = default;
};

// What a Google Play or Huawei notification confirmed.
class GooglePurchaseInfo final : public IZenmo2GooglePurchaseInfo
{
public:
  GooglePurchaseInfo(std::string purchaseToken, std::string itemId)
      : purchaseToken(std::move(purchaseToken)), itemId(std::move(itemId))
  {
  }
  void free() override { delete this; }
  const char *getPurchaseToken() override { return purchaseToken.c_str(); }
  const char *getItemId() override { return itemId.c_str(); }

  static void *operator new(size_t size);
  static void operator delete(void *p);

  std::string purchaseToken;
  std::string itemId;

private:
  ~GooglePurchaseInfo() = default;
};
