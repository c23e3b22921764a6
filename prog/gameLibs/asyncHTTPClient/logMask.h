// What the HTTP client's log may show of a request: secret header values and query-string values masked.
#pragma once

#include <string>
#include <string_view>

namespace httprequests
{
// Authorization, Proxy-Authorization, Cookie, Set-Cookie, and any name holding "token", "key" or "secret" (any
// case).
bool is_secret_header(std::string_view name);
// Each value of a query string ("?a=1&b=2" -> "?a=***&b=***"), up to the first blank or "#".
std::string mask_query(std::string_view text);
// Header text of one or more lines: the values of secret headers as "***", query values masked everywhere.
std::string mask_header_text(std::string_view text);
} // namespace httprequests
