// Request encoding: form-encoded values and parameters, header lookups, multipart bodies, the simple receivers
// and the masked logging of answers.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeHttp.h>

#include "zeRandom.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <strings.h>

namespace
{
const char LOWER_HEX[] = "0123456789abcdef";

bool isAlnum(unsigned char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters and digits pass through, a space becomes '+', and every other byte becomes '%' and two
// lowercase hex digits: "a b/c" gives "a+b%2fc". Text in UTF-8 is escaped byte by byte, and '-',
// '.' and '_' are escaped too.
void appendEncoded(ZeHttp::Bytes &out, const std::string &text, bool keepBrackets)
{
  for (char ch : text)
  {
    // Bytes from 0x80 up may be negative as plain char, and the shift below would then index
    // before the start of the digit table.
    unsigned char c = (unsigned char)ch;
    if (isAlnum(c) || (keepBrackets && (c == '[' || c == ']')))
      out.push_back(ch);
    else if (c == ' ')
      out.push_back('+');
    else
    {
      out.push_back('%');
      out.push_back(LOWER_HEX[c >> 4]);
      out.push_back(LOWER_HEX[c & 15]);
    }
  }
}

bool sameName(const std::string &a, const std::string &b)
{
  // The size check comes first, so the comparison never runs past the shorter name.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void append(std::vector<char> &out, std::string_view text)
{
  out.insert(out.end(), text.begin(), text.end());
}

// A quote, CR or LF would end the quoted name and let a part forge header lines of its own.
std::string quotedField(const std::string &text)
{
  std::string out;
  out.reserve(text.size());
  // The std::string in the last branch makes the whole conditional a std::string, so the literals
  // convert to it. Other bytes, '%' included, stay as they are.
  for (char c : text) out += c == '"' ? "%22" : c == '\r' ? "%0D" : c == '\n' ? "%0A" : std::string(1, c);
  return out;
}

std::string drawBoundary()
{
  uint32_t words[3];
  // When the first source reports failure, all three words are drawn again from the standard
  // library's device.
  if (!ze_random_bytes(words, sizeof(words)))
  {
    std::random_device device;
    for (uint32_t &w : words) w = device();
  }
  // Three words of eight zero-padded digits make 24 characters, plus the terminating NUL.
  char text[25];
  snprintf(text, sizeof(text), "%08X%08X%08X", words[0], words[1], words[2]);
  return text;
}

bool occursIn(const std::map<std::string, ZeFormData::Chunk> &chunks, const std::string &boundary)
{
  for (const auto &part : chunks)
  {
    // The view carries the length, so NUL bytes in binary data don't end the search early.
    std::string_view data(part.second.data.data(), part.second.data.size());
    if (data.find(boundary) != std::string_view::npos) return true;
  }
  return false;
}

// JSON by its media type, ASCII case and parameters after ';' ignored.
bool isJsonType(const char *contentType)
{
  if (!contentType) return false;
  std::string_view type(contentType);
  // Without a ';' find() gives npos and the whole text stays; "application/json; charset=utf-8" is
  // cut to "application/json".
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  static const char JSON[] = "application/json";
  return type.size() == sizeof(JSON) - 1 && strncasecmp(type.data(), JSON, type.size()) == 0;
}

// Members whose values never reach the log, matched whatever their case and the white space around the colon.
const ZeDebug::JsonFilter ANSWER_SECRETS[] = {
    {"jwt", 0, true},    {"login", 0, true},       {"token", 0, true},         {"password", 0, true},
    {"secret", 0, true}, {"session", 0, true},     {"refresh_token", 0, true}, {"access_token", 0, true},
    {"stoken", 0, true}, {"short_token", 0, true}, {"id_token", 0, true},
};
} // namespace

// Clearing done here and setting it in onHttpEnd() keeps a reused receiver from showing the end of
// an earlier request.
bool ZeHttpSimpleCb::onHttpStart(const std::string &)
{
  done.reset();
  return true;
}

// The body is copied into the caller's vector, so result must point to a live one before an answer
// arrives.
void ZeHttpSimpleCb::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  *result = body;
  success = true;
}

void ZeHttpSimpleCb::onHttpError(const std::string &, int code)
{
  errorCode = code;
  success = false;
}

void ZeHttpSimpleCb::onHttpEnd(const std::string &)
{
  done.set();
}

bool ZeHttpSimpleCbString::onHttpStart(const std::string &)
{
  done.reset();
  return true;
}

void ZeHttpSimpleCbString::onHttpResponse(const std::string &, const std::vector<char> &body)
{
  result->assign(body.begin(), body.end());
  success = true;
}

void ZeHttpSimpleCbString::onHttpError(const std::string &, int)
{
  // The error code is dropped here, and result keeps what it held before.
  success = false;
}

void ZeHttpSimpleCbString::onHttpEnd(const std::string &)
{
  done.set();
}

ZeFormData::Proxy &ZeFormData::Proxy::operator=(const std::string &text)
{
  // encode() takes a part with a file name for a file, so a chunk that held one must lose its name
  // to become a plain field.
  chunk.filename.clear();
  chunk.data.assign(text.begin(), text.end());
  return *this;
}

ZeFormData::Proxy &ZeFormData::Proxy::operator=(const ZePath &path)
{
  std::vector<char> data;
  // The file is read into a local buffer first, so a failed read leaves the chunk's old data and
  // name in place.
  if (!ZeFs::loadFile(path, data)) return *this;
  chunk.data.swap(data);
  chunk.filename = path.file().str();
  return *this;
}

void ZeFormData::encode(std::vector<char> &body, std::string &boundary) const
{
  // With no parts, body and boundary are left untouched rather than cleared.
  if (chunks.empty()) return;
  body.clear();
  // A boundary found inside a part would cut that part short.
  do boundary = drawBoundary();
  while (occursIn(chunks, boundary));

  for (const auto &part : chunks)
  {
    const Chunk &chunk = part.second;
    std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quotedField(part.first) + "\"";
    if (chunk.filename.empty())
      head += "\r\n\r\n";
    else
      head += "; filename=\"" + quotedField(chunk.filename) +
              "\"\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n";
    append(body, head);
    body.insert(body.end(), chunk.data.begin(), chunk.data.end());
    // This line break belongs to the delimiter that follows, not to the data, so binary content
    // arrives without extra bytes.
    append(body, "\r\n");
  }
  append(body, "--" + boundary + "--\r\n");
}

ZeHttp::Bytes ZeHttp::HttpReq::urlEncode(const std::string &value)
{
  Bytes out;
  // An escape takes three bytes at most, so the buffer doesn't grow while encoding.
  out.reserve(value.size() * 4);
  appendEncoded(out, value, false);
  return out;
}

ZeHttp::Bytes ZeHttp::HttpReq::combineUri() const
{
  Bytes out;
  for (const auto &param : params)
  {
    // Each parameter writes at least its '=', so a non-empty buffer means one came before, even
    // with an empty key and value: "a[0]" with "x y" and "b" with "" give "a[0]=x+y&b=".
    if (!out.empty()) out.push_back('&');
    // A raw '&' or '=' in a key would split it into parameters of the caller's choosing.
    appendEncoded(out, param.first, true);
    out.push_back('=');
    appendEncoded(out, param.second, false);
  }
  return out;
}

// The set yields its values sorted and without duplicates, so the indexes follow that order: "id"
// with {"b", "a"} gives id[0]=a and id[1]=b. An entry already under such a key is overwritten, and
// an empty set adds nothing.
void ZeHttp::addArrayToUri(Params &params, const std::string &name, const std::set<std::string> &values)
{
  unsigned index = 0;
  for (const std::string &value : values) params[name + "[" + std::to_string(index++) + "]"] = value;
}

bool ZeHttp::HttpReq::headerPresented(const std::string &name) const
{
  return std::any_of(headers.begin(), headers.end(), [&](const auto &h) { return sameName(h.first, name); });
}

void ZeHttp::HttpReq::removeHeader(const std::string &name)
{
  // Erasing invalidates the iterator, so the loop goes on from the one erase() returns. It doesn't
  // stop at the first match, which also removes names that differ only in case.
  for (auto it = headers.begin(); it != headers.end();)
    it = sameName(it->first, name) ? headers.erase(it) : std::next(it);
}

std::string ZeHttp::shownUrl(const std::string &url)
{
  return url.substr(0, url.find_first_of("?#"));
}

void ZeHttp::HttpReq::debugAnswer(const char *data, unsigned size, const char *contentType, bool curlDebug)
{
  bool json = isJsonType(contentType);
  // Other content can't be searched for secrets: it is shown only to whoever switched transport debugging on.
  if (!json && !curlDebug) return;
  ZeDebug::out("=======");
  if (json)
    ZeDebug::outFilteredJson(data, size, ANSWER_SECRETS, sizeof(ANSWER_SECRETS) / sizeof(ANSWER_SECRETS[0]));
  else
    ZeDebug::outTab(data, size);
  ZeDebug::out("=======");
}
