// libcurl's functions as a table filled from the library loaded on first use, so that programs that make no HTTP
// request never load libcurl and its TLS stack.
#pragma once

#include <curl/curl.h>

namespace httprequests
{
// The libcurl functions this client and the script module call, each named without its "curl_" prefix.
#define KOR_CURL_FUNCTIONS(X)                                                                                          \
  X(easy_init)                                                                                                         \
  X(easy_setopt)                                                                                                       \
  X(easy_getinfo)                                                                                                      \
  X(easy_cleanup)                                                                                                      \
  X(easy_strerror)                                                                                                     \
  X(slist_append)                                                                                                      \
  X(slist_free_all)                                                                                                    \
  X(multi_init)                                                                                                        \
  X(multi_setopt)                                                                                                      \
  X(multi_add_handle)                                                                                                  \
  X(multi_remove_handle)                                                                                               \
  X(multi_poll)                                                                                                        \
  X(multi_perform)                                                                                                     \
  X(multi_info_read)                                                                                                   \
  X(multi_wakeup)                                                                                                      \
  X(multi_cleanup)                                                                                                     \
  X(share_init)                                                                                                        \
  X(share_setopt)                                                                                                      \
  X(share_cleanup)                                                                                                     \
  X(url)                                                                                                               \
  X(url_set)                                                                                                           \
  X(url_get)                                                                                                           \
  X(url_cleanup)                                                                                                       \
  X(free)

struct CurlApi
{
#define KOR_CURL_MEMBER(name) decltype(&::curl_##name) name;
  KOR_CURL_FUNCTIONS(KOR_CURL_MEMBER)
#undef KOR_CURL_MEMBER
};

// The table, with libcurl loaded on the first call (once, whichever thread calls first); null, with the loader's
// reason logged as an error, when the library or one of its functions can't be found.
const CurlApi *curl_api();
} // namespace httprequests
