// Hardware-exception handling: nothing to install on this platform.
#include <debug/kor_except.h>
#include <debug/kor_hwExcept.h>
#include <debug/kor_log.h>
#include <perfMon/kor_time.h>

// Setting, removing and product-info calls have no effect here, and setHandler answers -1;
// reportException writes to the debug console instead of the log and ends the process only when
// asked.
int KorvoHwException::setHandler(const char *)
{
  return -1;
}
void KorvoHwException::removeHandler(int) {}
void KorvoHwException::cleanup() {}
void KorvoHwException::registerProductInfo(ProductInfo *) {}
void KorvoHwException::updateProductInfo(ProductInfo *) {}

void KorvoHwException::reportException(KorvoException &e, bool terminate, const char *)
{
  out_debug_str_fmt("reportException: code=%d", e.code);
  out_debug_str(e.message ? e.message : "");
  if (terminate)
    terminate_process(2);
}
