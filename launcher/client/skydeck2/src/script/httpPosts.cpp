// JSON posts and news pages for the scripts: the body conversion, the request receivers and the root functions.
#include "httpPosts.h"

#include "httpCallCb.h"
#include "scriptApi.h"

#include <debug/kor_log.h>
#include <zenmo2/zeHttp.h>
#include <zenmo2/zeJson.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace
{
// A post whose answer is not wanted.
class HttpEasyCb : public IHttpCallback
{
public:
  virtual ~HttpEasyCb() = default;
  bool onHttpStart(const std::string &) override { return !scriptStoppedEvt.check(); }
  void onHttpResponse(const std::string &, const std::vector<char> &) override {}
  void onHttpError(const std::string &, int) override {}
  void onHttpEnd(const std::string &) override { delete this; }
  void onHttpProgress(const std::string &, int) override {}
};

// Sets an event of mustWaitEvents when its request ends; script shutdown waits for it before freeing the event.
class HttpEasyWaitableCb final : public HttpEasyCb
{
public:
  explicit HttpEasyWaitableCb(ZeEvent *done) : done(done) {}
  void onHttpEnd(const std::string &url) override
  {
    done->set();
    HttpEasyCb::onHttpEnd(url);
  }

private:
  ZeEvent *done;
};

class HttpCallWaitableCb final : public HttpCallCb
{
public:
  HttpCallWaitableCb(const Sqrat::Object &fn, ZeEvent *done) : HttpCallCb(fn), done(done) {}
  void onHttpEnd(const std::string &url) override
  {
    done->set();
    HttpCallCb::onHttpEnd(url);
  }

private:
  ZeEvent *done;
};

// Hands the page's news text to the script function.
class NewsDownloadCb final : public HttpCallCb
{
public:
  explicit NewsDownloadCb(const Sqrat::Object &fn) : HttpCallCb(fn) {}
  void onHttpResponse(const std::string &, const std::vector<char> &body) override
  {
    std::string text = news_text(body);
    if (scriptStoppedEvt.check()) return;
    queueString(holder, eastl::string(text.data(), text.size()));
  }
};

// The first position in [from, last] where tag starts, or npos.
size_t findTag(const std::vector<char> &page, size_t from, size_t last, const char *tag, size_t len)
{
  for (size_t i = from; i <= last; i++)
    if (memcmp(page.data() + i, tag, len) == 0) return i;
  return std::string::npos;
}

// Appends the script text of the value at the top of vm's stack to pool; false when the conversion fails (nothing
// appended). The machine's "(TYPE : 0xADDRESS)" form loses its address, which must not reach a remote server.
bool slotText(HSQUIRRELVM vm, std::string &pool)
{
  HSQOBJECT value;
  sq_getstackobj(vm, -1, &value);
  if (SQ_FAILED(sq_tostring(vm, -1))) return false;
  const char *s = nullptr;
  sq_getstring(vm, -1, &s);
  const size_t start = pool.size();
  pool += s ? s : "";
  sq_poptop(vm);
  if (!ISREFCOUNTED(sq_type(value)) || sq_type(value) == OT_STRING) return true;
  char suffix[40];
  const int n = snprintf(suffix, sizeof(suffix), " : 0x%p)", reinterpret_cast<void *>(uintptr_t(value._unVal.raw)));
  const size_t len = pool.size() - start;
  if (n > 0 && len > size_t(n) + 1 && pool[start] == '(' && pool.compare(pool.size() - n, n, suffix) == 0)
    pool.replace(pool.size() - n, n, ")");
  return true;
}

// A slot's name and text in the pool, with the name's first 8 bytes as a big-endian number for quick ordering.
struct Member
{
  uint64_t prefix;
  uint32_t name, nameLen, text, textLen, slot;
};
} // namespace

std::string news_text(const std::vector<char> &page)
{
  const size_t n = page.size();
  if (n <= 12) return std::string(page.begin(), page.end());
  const size_t last = n - 7;
  const size_t open = findTag(page, 0, last, "<body>", 6);
  const size_t close = open == std::string::npos ? open : findTag(page, open + 6, last, "</body>", 7);
  if (close == std::string::npos) return std::string(page.begin(), page.end());
  return std::string(page.data() + open + 6, page.data() + close);
}

bool objectToJsonString(const Sqrat::Object &object, std::string &out)
{
  // The members as the SDK writer writes a tree of texts: sorted by name, the last of equal names kept, each name
  // and value quoted by the writer itself. Built flat, since a tree takes its members one insertion at a time.
  std::string pool;
  std::vector<Member> members;
  if (HSQUIRRELVM vm = object.GetVM())
  {
    const SQInteger top = sq_gettop(vm);
    sq_pushobj(vm, object.GetObject());
    sq_pushnull(vm);
    while (SQ_SUCCEEDED(sq_next(vm, -2)))
    {
      const char *key = nullptr;
      // Left open by the rules: slots whose keys are not strings are skipped.
      if (sq_gettype(vm, -2) == OT_STRING && SQ_SUCCEEDED(sq_getstring(vm, -2, &key)))
      {
        Member m;
        m.name = uint32_t(pool.size());
        pool += key;
        m.nameLen = uint32_t(pool.size() - m.name);
        m.text = uint32_t(pool.size());
        if (slotText(vm, pool))
        {
          m.textLen = uint32_t(pool.size() - m.text);
          m.slot = uint32_t(members.size());
          m.prefix = 0;
          for (uint32_t i = 0; i < 8; i++) m.prefix = m.prefix << 8 | (i < m.nameLen ? uint8_t(pool[m.name + i]) : 0);
          members.push_back(m);
        }
        else
          pool.resize(m.name);
      }
      sq_pop(vm, 2);
    }
    sq_settop(vm, top);
  }
  ZeJsoner json;
  if (members.empty())
  {
    // The writer's own answer to an empty tree: nothing written, "Value type incompatible with JSON" logged.
    json.save(out);
    return true;
  }
  auto name = [&](const Member &m) { return std::string_view(pool.data() + m.name, m.nameLen); };
  // By name, then by slot order, so that the last of equal names ends each run.
  std::sort(members.begin(), members.end(),
            [&](const Member &a, const Member &b)
            {
              if (a.prefix != b.prefix) return a.prefix < b.prefix;
              const int c = name(a).compare(name(b));
              return c != 0 ? c < 0 : a.slot < b.slot;
            });
  out.reserve(out.size() + pool.size() + 6 * members.size() + 2);
  std::vector<char> bytes;
  out += '{';
  bool first = true;
  for (size_t i = 0; i < members.size(); i++)
  {
    const Member &m = members[i];
    if (i + 1 < members.size() && name(members[i + 1]) == name(m)) continue;
    if (!first) out += ',';
    first = false;
    bytes.assign(pool.data() + m.name, pool.data() + m.name + m.nameLen);
    json.saveStr(out, bytes);
    out += ':';
    bytes.assign(pool.data() + m.text, pool.data() + m.text + m.textLen);
    json.saveStr(out, bytes);
  }
  out += '}';
  return true;
}

bool httpDoPostJson(const char *url, const Sqrat::Object &body, const Sqrat::Object &callback, bool async)
{
  if (!url || !*url) return false;
  std::string text;
  switch (body.GetType())
  {
  case OT_TABLE:
    objectToJsonString(body, text);
    break;
  case OT_ARRAY:
  {
    text = "[";
    const Sqrat::Array items(body);
    const SQInteger count = items.Length();
    std::string element;
    for (SQInteger i = 0; i < count; i++)
    {
      element.clear();
      objectToJsonString(items.GetSlot(i), element);
      // An element without slots is left out with its comma, so the body stays JSON.
      if (element.empty()) continue;
      if (text.size() > 1) text += ',';
      text += element;
    }
    text += ']';
    break;
  }
  case OT_STRING:
    text = body.GetVar<const char *>().value;
    break;
  default:
    logdbg("Unsupported JSON object type %d", int(body.GetType()));
    return false;
  }

  const ZeHttp::Params headers = {{"Content-Type", "application/json"}};
  ZeEvent *done = nullptr;
  if (!async)
  {
    mustWaitEvents.push_back(std::make_unique<ZeEvent>());
    done = mustWaitEvents.back().get();
    logdbg("Created waitable event #%u for %s", unsigned(mustWaitEvents.size() - 1), "JSON sender");
  }
  IHttpCallback *receiver;
  if (callback.GetType() == OT_CLOSURE)
    receiver = done ? new HttpCallWaitableCb(callback, done) : new HttpCallCb(callback);
  else
    receiver = done ? static_cast<IHttpCallback *>(new HttpEasyWaitableCb(done)) : new HttpEasyCb();
  return ZeHttp::self()->post(url, ZeHttp::Bytes(text.begin(), text.end()), headers, receiver) != nullptr;
}

namespace api
{
bool httpPostJson(const char *url, const Sqrat::Object &body, const Sqrat::Object &callback)
{
  return httpDoPostJson(url, body, callback, true);
}

bool httpPostJsonSync(const char *url, const Sqrat::Object &body, const Sqrat::Object &callback)
{
  return httpDoPostJson(url, body, callback, false);
}

void getGameNews(const char *url, const Sqrat::Object &callback)
{
  if (!url || callback.IsNull()) return;
  add_ca_url(url);
  ZeHttp::self()->get(url, new NewsDownloadCb(callback));
}
} // namespace api
