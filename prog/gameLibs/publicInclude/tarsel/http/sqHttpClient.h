// The script module "korvo.http": asynchronous requests with callbacks and events, file downloads, per-VM host
// whitelists and the blocking waits, over the asynchronous HTTP client.
#pragma once

#include <squirrel.h>

#include <string>
#include <vector>

class SqModules;

namespace bindtarsel
{
// Builds the module table in the VM of modules and registers it as "korvo.http".
void bind_http_client(SqModules *modules);
// Detaches vm: callbacks and contexts of its requests are released (the requests complete without a call) and its
// whitelist is removed. Call it before the VM is closed.
void http_client_on_vm_shutdown(HSQUIRRELVM vm);
// Polls the client every 10 ms while a waitable request is active, at most timeout_ms (0: no limit). Returns at
// once when called from inside a poll (a callback).
void http_client_wait_active_requests(int timeout_ms);
// With the mode on, httpRequest returns only when no waitable request is active any more.
void http_set_blocking_wait_mode(bool on);
// Gives vm a whitelist holding exactly hosts (case-sensitive); an empty list forbids every host.
void http_set_domains_whitelist(HSQUIRRELVM vm, const std::vector<std::string> &hosts);
// 0 when vm may send a request to url; otherwise raises the reason as a script error in vm and returns its result.
SQRESULT is_url_allowed(HSQUIRRELVM vm, const char *url);
} // namespace bindtarsel
