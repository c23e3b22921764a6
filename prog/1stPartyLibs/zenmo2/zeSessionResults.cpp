// The session's result objects: the basic user info with its derived id, tags and payment methods.
#include <zenmo2/zeSessionResults.h>
#include <zenmo2/zeStr.h>

#include <memory/kor_memBase.h>

#include <cstdlib>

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

namespace
{
struct PayTag
{
  const char *tag;
  uint32_t bit;
};
const PayTag PAY_TAGS[] = {
    {"autopay_qiwi", ZENMO2_PAY_QIWI},   {"autopay_yam", ZENMO2_PAY_YAM},     {"autopay_pp", ZENMO2_PAY_PAYPAL},
    {"autopay_wm", ZENMO2_PAY_WEBMONEY}, {"autopay_amzn", ZENMO2_PAY_AMAZON},
};
} // namespace

ZeBasicUserInfo::ZeBasicUserInfo(const std::string &userId, const std::string &loginText, const std::string &nickText,
                                 const std::string &tokenText, const std::string &tagText,
                                 const std::string &nickOrigText, const std::string &nickSuffixText,
                                 const std::map<std::string, std::string> &metaMap)
    : id(parseId(userId)), login(loginText), nick(nickText), nickOrig(nickOrigText), nickSuffix(nickSuffixText),
      token(tokenText), tags(splitTags(tagText)), paymentMethods(paymentMethodsOf(tags)), meta(metaMap),
      metaAt(meta.end())
{
}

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
  uint32_t methods = ZENMO2_PAY_OWN_CURRENCY;
  for (const PayTag &row : PAY_TAGS)
    if (tags.count(row.tag)) methods |= row.bit;
  return methods;
}

bool ZeBasicUserInfo::getNextMeta(const char *&key, const char *&value)
{
  if (metaAt == meta.end()) return false;
  key = metaAt->first.c_str();
  value = metaAt->second.c_str();
  ++metaAt;
  return true;
}
