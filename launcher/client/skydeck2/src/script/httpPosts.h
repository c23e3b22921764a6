// JSON posts and news pages for the scripts, over the SDK HTTP client.
//
// The root functions run on the main thread; their request receivers report on the client's threads and reach
// scripts only through the script callback queue, never once scriptStoppedEvt is set.
#pragma once

#include <sqrat.h>

#include <string>
#include <vector>

// Appends the flat JSON object of a table's string-keyed slots to out: every value as its script text, members in
// byte order of their names. A slot whose text conversion fails is skipped; a value without its own text form is
// written as "(TYPE)". Nothing is appended for a value without slots (which the SDK writer logs). Returns true.
bool objectToJsonString(const Sqrat::Object &object, std::string &out);
// Posts body (a table, an array of tables or a string) to url as JSON; a closure callback gets the answer's body.
// Sync posts add an event to mustWaitEvents that the request's end sets. False for an empty url or another body
// type (nothing sent).
bool httpDoPostJson(const char *url, const Sqrat::Object &body, const Sqrat::Object &callback, bool async);
// The text between the first "<body>" and the "</body>" after it; the whole page when either is missing or the
// page has 12 bytes or fewer.
std::string news_text(const std::vector<char> &page);

namespace api
{
bool httpPostJson(const char *url, const Sqrat::Object &body, const Sqrat::Object &callback);
bool httpPostJsonSync(const char *url, const Sqrat::Object &body, const Sqrat::Object &callback);
// Fetches the page at url (registering the CA bundle for an https host) and hands its news text to callback.
void getGameNews(const char *url, const Sqrat::Object &callback);
} // namespace api
