// Placeholder bodies of the session operations: none starts a request yet.
#include <zenmo2/zeSession.h>

Zenmo2Status ZeSession::loginSync(const char *, const char *, bool, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::loginAsync(const char *, const char *, bool, Zenmo2AsyncCall *, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::twoStepLoginSync(const char *, const char *, const char *, bool)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::twoStepLoginAsync(const char *, const char *, const char *, bool, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::psnLoginSync(const char *, const char *, int, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::psnLoginAsync(const char *, const char *, int, const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::steamLoginSync(bool, const void *, unsigned, int, const char *, const char *, bool)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::steamLoginAsync(bool, const void *, unsigned, int, const char *, const char *, bool,
                                        Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::dmmLoginSync(bool, const char *, const char *, const char *, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::dmmLoginAsync(bool, const char *, const char *, const char *, const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::xboxLoginSync(const char *, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::xboxLoginAsync(const char *, const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::nswitchLoginSync(const char *, const char *, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::nswitchLoginAsync(const char *, const char *, const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::epicLoginSync(const char *, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::epicLoginAsync(const char *, const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::appleLoginSync(const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::appleLoginAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::googlePlayLoginSync(const char *, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::googlePlayLoginAsync(const char *, Zenmo2AsyncCall *, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::facebookLoginSync(const char *, bool)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::facebookLoginAsync(const char *, bool, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::firebaseLoginSync(const char *, bool)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::firebaseLoginAsync(const char *, Zenmo2AsyncCall *, bool)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::guestLoginSync(const char *, const char *, bool)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::guestLoginAsync(const char *, Zenmo2AsyncCall *, const char *, bool)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::samsungLoginSync(const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::samsungLoginAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::externalLoginSync(const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::externalLoginAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::huaweiLoginSync(const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::huaweiLoginAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::tokenLoginSync(const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::tokenLoginAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::stokenLoginSync(const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::stokenLoginAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::ssoStokenLoginSync(const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::ssoStokenLoginAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getWebLoginSessionIdSync(IZenmo2String **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getWebLoginSessionIdSync(std::string &)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getWebLoginSessionIdAsync(Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::webLoginSync(const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::webLoginAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::kongZhongLoginSync(const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::kongZhongLoginAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::tencentLoginSync()
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::tencentLoginAsync(Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::wegameLoginSync(uint64_t, const char *, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::wegameLoginAsync(uint64_t, const char *, Zenmo2AsyncCall *, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getSteamLinkTokenSync(const void *, unsigned, int, IZenmo2String **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getSteamLinkTokenSync(const void *, unsigned, int, std::string &)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getSteamLinkTokenAsync(const void *, unsigned, int, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::linkXboxSync(const char *, const char *, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::linkXboxAsync(const char *, const char *, const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::renewUserTokenSync()
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::renewUserTokenAsync(Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::renewUserJwtSync()
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::renewUserJwtAsync(Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getTwoStepCodeAsync(Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getTwoStepCodeSync(IZenmo2String **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getTwoStepCodeSync(std::string &)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getLoggedUrlSync(const char *, IZenmo2String **, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getLoggedUrlSync(const char *, std::string &, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getLoggedUrlAsync(const char *, Zenmo2AsyncCall *, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getSsoLoggedUrlSync(const char *, IZenmo2String **, const char *, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getSsoLoggedUrlSync(const char *, std::string &, const char *, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getSsoLoggedUrlAsync(const char *, Zenmo2AsyncCall *, const char *, const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getKongZhongLoggedUrlSync(const char *, IZenmo2String **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getKongZhongLoggedUrlSync(const char *, std::string &)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getKongZhongLoggedUrlAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getSsoShortTokenSync(IZenmo2String **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getSsoShortTokenSync(std::string &)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getSsoShortTokenAsync(Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getUserStokenSync(IZenmo2String **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getUserStokenSync(std::string &)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getUserStokenAsync(Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getOpenIdJwtSync(IZenmo2String **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getOpenIdJwtSync(std::string &)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getOpenIdJwtAsync(Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getUserInfoSync(IZenmo2UserInfo **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getUserInfoAsync(Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getBasicUserInfoSync(IZenmo2UserInfo **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getBasicUserInfoAsync(Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::addUserTagSync(const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::addUserTagAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::addUserTagsSync(const char **, unsigned)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::addUserTagsAsync(const char **, unsigned, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getPurchasesCountSync(const char *, int *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getPurchasesCountAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getMultiPurchasesCountSync(const char **, unsigned, IZenmo2ItemPurchases **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getMultiPurchasesCountAsync(const char **, unsigned, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::buyItemSync(const char *, Zenmo2PaymentMethods)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::buyItemAsync(const char *, Zenmo2PaymentMethods, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getItemInfoSync(const char *, IZenmo2ItemInfo **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getItemInfoAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::openItemPageSync(const char *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::openItemPageAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getMultiItemsInfoSync(const char **, unsigned, IZenmo2ItemsInfo **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getMultiItemsInfoAsync(const char **, unsigned, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::checkVersionAsync(const char *, const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::checkVersionSync(const char *, const char *, bool *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::checkTagVersionAsync(const char *, const char *, const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::checkTagVersionSync(const char *, const char *, const char *, bool *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getLocalVersionAsync(const char *, const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getLocalVersionSync(const char *, const char *, IZenmo2Binary **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getCurrentZepAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getCurrentZepSync(const char *, IZenmo2Binary **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getTagCurrentZepAsync(const char *, const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getTagCurrentZepSync(const char *, const char *, IZenmo2Binary **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::checkNewerZepAsync(const char *, const char *, const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::checkNewerZepZepSync(const char *, const char *, const char *, IZenmo2Binary **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getRemoteVersionAsync(const char *, const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getRemoteVersionSync(const char *, const char *, IZenmo2String **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getRemoteVersionSync(const char *, const char *, std::string &)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::buyTencentGoldAsync(unsigned, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::buyTencentGoldSync(unsigned)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getTencentGoldRateAsync(Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::getTencentGoldRateSync(float *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::notifyGooglePlayPurchaseAsync(const char *, bool, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::notifyGooglePlayPurchaseSync(const char *, bool, IZenmo2GooglePurchaseInfo **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::notifyHuaweiPurchaseAsync(const char *, bool, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::notifyHuaweiPurchaseSync(const char *, bool, IZenmo2GooglePurchaseInfo **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::notifyApplePurchaseAsync(const char *, Zenmo2AsyncCall *)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::notifyApplePurchaseSync(const char *, IZenmo2String **)
{
  return ZENMO2_FAILED;
}
Zenmo2Status ZeSession::notifyApplePurchaseSync(const char *, std::string &)
{
  return ZENMO2_FAILED;
}
