// Hardware-exception handling: nothing to install on this platform.
#include <debug/kor_hwExcept.h>

int KorvoHwException::setHandler(const char *)
{
  return -1;
}
void KorvoHwException::removeHandler(int) {}
void KorvoHwException::cleanup() {}
void KorvoHwException::registerProductInfo(ProductInfo *) {}
void KorvoHwException::updateProductInfo(ProductInfo *) {}
