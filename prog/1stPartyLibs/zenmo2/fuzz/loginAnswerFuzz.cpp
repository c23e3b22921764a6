// libFuzzer target: any bytes as a login answer, read by parseServerAnswer into a scratch session; whatever an OK
// answer stored is read back through the getters.
#include "fuzzUtil.h"

#include <zenmo2/zeSessionActions.h>

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  QuietSdkLog quiet;
  static ZeSession *session = new ZeSession("fuzz", "game", 1, "");
  ZeSession::CommonLoginAction login(*session, ZeSession::LOGIN, ZENMO2_MSG_LOGIN, nullptr, nullptr, false);
  login.tagsCheck = size % 2 == 1;
  session->setOptionIntSync(ZENMO2_OPT_META, size % 3 != 0);
  Zenmo2Status status = login.parseServerAnswer(std::vector<char>(data, data + size));
  if (status == ZENMO2_OK && !(session->getStateSync() & 1)) abort();
  std::string token;
  session->getUserTokenSync(token);
  (void)session->getUserTokenExpirationTime();
  return 0;
}
