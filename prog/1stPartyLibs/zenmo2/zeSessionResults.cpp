// The session's result objects: the basic user info with its derived id, tags and payment methods, shop items,
// purchase counts and store purchases.
#include <zenmo2/zeJson.h>
#include <zenmo2/zeSessionResults.h>
#include <zenmo2/zeStr.h>

#include <memory/kor_memBase.h>

#include <algorithm>
#include <cstdlib>

// Turns decoded JSON answers and login texts into the result objects a session hands to its
// caller. The list results use ZeGuidIndex to match the answer's member names to the requested
// guids without regard to letter case. They keep their guids in ascending order beside a parallel
// vector of items or counts, because the lookups by guid are binary searches over that order.
// Lookups, unlike the matching, are case-sensitive. The objects allocate with memalloc and must go
// back through memfree_anywhere, so the two operators of a class belong together.
void *ZeBinary::operator new(size_t size)
{
  return memalloc(size);
}
void ZeBinary::operator delete(void *p)
{
  memfree_anywhere(p);
}
void *ZeSessionStrings::operator new(size_t size)
{
  return memalloc(size);
}
void ZeSessionStrings::operator delete(void *p)
{
  memfree_anywhere(p);
}
void *ZeBasicUserInfo::operator new(size_t size)
{
  return memalloc(size);
}
void ZeBasicUserInfo::operator delete(void *p)
{
  memfree_anywhere(p);
}

// Both operators come from one macro so that allocation and release can't drift apart. The class
// must declare the pair itself, since these are out-of-class definitions.
#define ZE_RESULT_ALLOC(Class)                                                                                         \
  void *Class::operator new(size_t size)                                                                               \
  {                                                                                                                    \
    return memalloc(size);                                                                                             \
  }                                                                                                                    \
  void Class::operator delete(void *p)                                                                                 \
  {                                                                                                                    \
    memfree_anywhere(p);                                                                                               \
  }
ZE_RESULT_ALLOC(ZeItemInfo)
ZE_RESULT_ALLOC(ZeItemsInfo)
ZE_RESULT_ALLOC(ZeItemPurchases)
ZE_RESULT_ALLOC(GooglePurchaseInfo)
#undef ZE_RESULT_ALLOC

namespace
{
struct PayTag
{
  const char *tag;
  uint32_t bit;
};
// A tag without a row here sets no bit. The names sent when buying are separate, in
// PurchaseAction::payName.
const PayTag PAY_TAGS[] = {
    {"autopay_qiwi", ZENMO2_PAY_QIWI},   {"autopay_yam", ZENMO2_PAY_YAM},     {"autopay_pp", ZENMO2_PAY_PAYPAL},
    {"autopay_wm", ZENMO2_PAY_WEBMONEY}, {"autopay_amzn", ZENMO2_PAY_AMAZON},
};
} // namespace

// Members are initialised in the order the class declares them, not in the order of this list.
// paymentMethodsOf reads the member tags and metaAt reads the member meta, so each source must be
// declared before the member made from it.
ZeBasicUserInfo::ZeBasicUserInfo(const std::string &userId, const std::string &loginText, const std::string &nickText,
                                 const std::string &tokenText, const std::string &tagText,
                                 const std::string &nickOrigText, const std::string &nickSuffixText,
                                 const std::map<std::string, std::string> &metaMap)
    : id(parseId(userId)), login(loginText), nick(nickText), nickOrig(nickOrigText), nickSuffix(nickSuffixText),
      token(tokenText), tags(splitTags(tagText)), paymentMethods(paymentMethodsOf(tags)), meta(metaMap),
      metaAt(meta.end())
{
}

// Parsing stops at the first non-digit: "123abc" gives 123, an empty text gives 0, and a value out
// of range is clamped to the nearest int64 limit.
int64_t ZeBasicUserInfo::parseId(const std::string &text)
{
  return std::strtoll(text.c_str(), nullptr, 10);
}

std::set<std::string> ZeBasicUserInfo::splitTags(const std::string &text)
{
  return ZeStr::explodeSet(text, ',');
}

uint32_t ZeBasicUserInfo::paymentMethodsOf(const std::set<std::string> &tags)
{
  // The own currency needs no tag, so the mask is never 0 here: "autopay_pp,autopay_wm" adds just
  // the PayPal and WebMoney bits to it.
  uint32_t methods = ZENMO2_PAY_OWN_CURRENCY;
  for (const PayTag &row : PAY_TAGS)
    if (tags.count(row.tag)) methods |= row.bit;
  return methods;
}

bool ZeBasicUserInfo::getNextMeta(const char *&key, const char *&value)
{
  // The cursor is a member and moves only forward, so all readers of the object share one walk. At
  // the end key and value are left untouched.
  if (metaAt == meta.end()) return false;
  key = metaAt->first.c_str();
  value = metaAt->second.c_str();
  ++metaAt;
  return true;
}

namespace
{
// True, or an integer other than 0; a text never counts.
bool flagSet(const ZeParserVal &value)
{
  if (value.isBool()) return value.b();
  return value.isInt() && value.i() != 0;
}

// Prices are compared in double precision.
float priceOf(const ZeParserVal &value)
{
  float price = value.f();
  // 0.01 has no exact float: it widens to slightly less than 0.01, so a price of one hundredth
  // becomes 0, as do negative ones, while 0.02 is kept.
  return double(price) <= 0.01 ? 0 : price;
}

const char *guidAt(const std::vector<std::string> &guids, unsigned index)
{
  return index < guids.size() ? guids[index].c_str() : nullptr;
}

// The position of exactly this guid in an ascending list, or -1.
ptrdiff_t positionOf(const std::vector<std::string> &guids, const char *guid)
{
  if (!guid) return -1;
  auto found = std::lower_bound(guids.begin(), guids.end(), guid,
                                [](const std::string &a, const char *b) { return a.compare(b) < 0; });
  // lower_bound gives the first guid not less than the wanted one, so equality must still be
  // checked: "b" in {"a", "c"} lands on "c" and yields -1.
  return found != guids.end() && *found == guid ? found - guids.begin() : -1;
}
} // namespace

std::string ZeGuidIndex::lowered(const std::string &text)
{
  std::string out = text;
  // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
  for (char &c : out) c = char(tolower((unsigned char)c));
  return out;
}

// Guids equal but for case form a chain: chains holds its first and last position, next links the
// rest. {"AB", "Ab", "cd"} gives "ab" the pair (0, 1) with next[0] = 1 and next[1] = END. The
// index stores pointers into the set, which must outlive it.
ZeGuidIndex::ZeGuidIndex(const std::set<std::string> &set)
{
  guids.reserve(set.size());
  next.assign(set.size(), END);
  chains.reserve(set.size());
  for (const std::string &guid : set)
  {
    uint32_t at = uint32_t(guids.size());
    guids.push_back(&guid);
    auto [chain, added] = chains.try_emplace(lowered(guid), at, at);
    if (added) continue;
    next[chain->second.second] = at;
    chain->second.second = at;
  }
}

bool ZeItemInfo::assign(const std::string &itemGuid, const ZeParserVal &value)
{
  guid = itemGuid;
  flags = 0;
  itemId = value.at("item_id").i();
  price = priceOf(value.at("shop_price"));
  priceUsd = priceOf(value.at("price_usd"));
  discountMul = value.at("discount_mul").f();
  discountTill = value.at("discount_till").i();
  title = value.at("title").s();
  url = value.at("url").s();
  shortDesc = value.at("short_desc").s();
  priceCurr = value.at("shop_price_curr").s();
  if (flagSet(value.at("multi_purch"))) flags |= 1;
  if (flagSet(value.at("can_be_bought"))) flags |= 2;
  return true;
}

// Each member against the guids of its lower-cased key: the same result as every member against every guid.
ZeItemsInfo::ZeItemsInfo(const ZeJson &answer, const std::set<std::string> &set)
{
  ZeGuidIndex index(set);
  std::vector<ZeItemInfo *> found(set.size(), nullptr);
  for (const auto &member : answer.root.at("items").o())
    index.forEachMatch(member.first,
                       [&](uint32_t at)
                       {
                         // Members differing only in case can hit the same guid. The object is
                         // then reused and the member visited later overwrites it.
                         if (!found[at]) found[at] = new ZeItemInfo;
                         found[at]->assign(*index.guids[at], member.second);
                       });
  // Guids without an answer are dropped, and walking by position keeps the rest ascending for
  // positionOf. Both vectors grow together, so one index serves both.
  for (uint32_t at = 0; at < found.size(); at++)
  {
    if (!found[at]) continue;
    guids.push_back(*index.guids[at]);
    items.push_back(found[at]);
  }
}

ZeItemsInfo::~ZeItemsInfo()
{
  for (ZeItemInfo *item : items) item->free();
}

// The returned item is borrowed: this object frees it in its destructor.
IZenmo2ItemInfoBase *ZeItemsInfo::itemInfo(const char *guid)
{
  ptrdiff_t at = positionOf(guids, guid);
  return at < 0 ? nullptr : items[size_t(at)];
}

const char *ZeItemsInfo::getGuid(unsigned index)
{
  return guidAt(guids, index);
}

// Every requested guid stays in the list with a count of 0 until the answer names it. The guids
// are copied in set order, so positions from ZeGuidIndex index counts directly.
ZeItemPurchases::ZeItemPurchases(const ZeJson &answer, const std::set<std::string> &set)
    : guids(set.begin(), set.end()), counts(set.size(), 0)
{
  ZeGuidIndex index(set);
  for (const auto &member : answer.root.at("items").o())
    index.forEachMatch(member.first, [&](uint32_t at) { counts[at] = int32_t(member.second.i()); });
}

// A guid that was not requested gives 0 too, the same as one with no purchases.
int32_t ZeItemPurchases::purchaseCount(const char *guid)
{
  ptrdiff_t at = positionOf(guids, guid);
  return at < 0 ? 0 : counts[size_t(at)];
}

const char *ZeItemPurchases::getGuid(unsigned index)
{
  return guidAt(guids, index);
}
