// libcurl loaded on first use from its path fixed at build time, and its functions looked up into one table.
#include <asyncHTTPClient/curlApi.h>

#include <debug/kor_log.h>

#include <dlfcn.h>

namespace httprequests
{
namespace
{
// Looks `name` up in `lib` into `slot`; false, with the loader's reason logged, when it is missing.
template <typename F> bool lookup(void *lib, const char *name, F &slot)
{
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (slot) return true;
  logerr("HTTP: can't load %s: %s", KOR_CURL_LIBRARY, dlerror());
  return false;
}

// The filled table, or null with the reason logged.
const CurlApi *load()
{
  static CurlApi api;
  void *lib = dlopen(KOR_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!lib)
  {
    logerr("HTTP: can't load %s: %s", KOR_CURL_LIBRARY, dlerror());
    return nullptr;
  }
  bool ok = true;
#define KOR_CURL_LOOKUP(name) ok = ok && lookup(lib, "curl_" #name, api.name);
  KOR_CURL_FUNCTIONS(KOR_CURL_LOOKUP)
#undef KOR_CURL_LOOKUP
  if (ok) return &api;
  dlclose(lib);
  return nullptr;
}
} // namespace

const CurlApi *curl_api()
{
  static const CurlApi *const api = load();
  return api;
}
} // namespace httprequests
