// ZePath: normal form, joining, parts, extensions, wildcard masks, "." and ".." and relative paths.
#include <zenmo2/zeFs.h>
#include <zenmo2/zePath.h>
#include <zenmo2/zeStr.h>

#include <util/kor_gccBogusRestrict.h>

namespace
{
// "*" matches any run, "?" one character, anything else itself; anchored at both ends.
bool maskMatch(const char *mask, const char *text)
{
  const char *star = nullptr; // the last "*" seen, where to retry from
  const char *retry = nullptr;
  while (*text)
  {
    // Tested before the plain comparison, so that a '*' in the text can't use up the one in the
    // mask as an ordinary character.
    if (*mask == '*')
    {
      while (*mask == '*') mask++;
      // Nothing follows the star, so it takes all the text that is left.
      if (!*mask) return true;
      star = mask;
      retry = text;
    }
    else if (*mask == '?' || *mask == *text)
    {
      mask++;
      text++;
    }
    else if (star)
    {
      // The star swallows one more character and the rest of the mask starts over. For "*ab" on
      // "aab", the 'b' fails at the second 'a', the retry starts there, and "ab" then matches.
      mask = star;
      text = ++retry;
    }
    else
      return false;
  }
  while (*mask == '*') mask++;
  // The text is used up, so the mask matches only if nothing but stars was left in it.
  return !*mask;
}
} // namespace

ZePath::ZePath(const std::string &t) : text(t)
{
  correctPath();
}

ZePath::ZePath(const ZePath &base, const ZePath &part) : text(base.text)
{
  append(part.text);
}

ZePath &ZePath::operator=(const std::string &t)
{
  text = t;
  correctPath();
  return *this;
}

void ZePath::correctPath()
{
  if (text.empty()) return;
  if (text[0] == '~')
  {
    // "~/docs" is the folder docs in the home folder: its own "/" is the one that joins them.
    text = combine(ZeFs::getHomeDir(), text.substr(text.size() > 1 && text[1] == '/' ? 2 : 1)).text;
    if (text.empty()) return;
  }
  for (char &c : text)
    if (c == '\\') c = '/';
  // The length test keeps "/" itself, which is the root. Since the slash goes before the next
  // step, "./" ends as "." and not as an empty path.
  if (text.size() >= 2 && text.back() == '/') text.pop_back();
  if (text.size() >= 3 && text[0] == '.' && text[1] == '/') text.erase(0, 2);
}

bool ZePath::isNormal(std::string_view text)
{
  // Each test mirrors a step of correctPath, so the two must change together. True means that
  // correctPath would leave the text as it is.
  if (text.empty()) return true;
  if (text[0] == '~' || text.find('\\') != std::string_view::npos) return false;
  if (text.size() >= 2 && text.back() == '/') return false;
  return !(text.size() >= 3 && text[0] == '.' && text[1] == '/');
}

ZePath &ZePath::append(const std::string &part)
{
  if (part.empty()) return *this;
  // An empty path gets no slash, as that would turn a relative part into an absolute one.
  if (!text.empty() && text.back() != '/') text += '/';
  text += part;
  correctPath();
  return *this;
}

ZePath &ZePath::prepend(const std::string &head)
{
  ZePath joined(head);
  joined.append(text);
  text = std::move(joined.text);
  return *this;
}

ZePath ZePath::combine(const ZePath &base, const std::string &part)
{
  ZePath joined(base);
  joined.append(part);
  return joined;
}

ZePath ZePath::makeFullPath(const ZePath &base, const ZePath &path)
{
  // An absolute path ignores the base.
  if (path.full()) return path;
  return combine(base, path.text);
}

void ZePath::popSlash()
{
  if (!text.empty() && text.back() == '/') text.pop_back();
}

ZePath ZePath::file() const
{
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? ZePath(text) : ZePath(text.substr(slash + 1));
}

ZePath ZePath::base() const
{
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) return ZePath();
  // The parent of "/a" is "/", which a plain cut at the slash would turn into an empty path.
  return slash == 0 ? ZePath(std::string("/")) : ZePath(text.substr(0, slash));
}

ZePath ZePath::shift() const
{
  // Cuts through the first slash: "a/b/c" gives "b/c", and "/a/b" gives "a/b". Without a slash
  // nothing is left.
  size_t slash = text.find('/');
  return slash == std::string::npos ? ZePath() : ZePath(text.substr(slash + 1));
}

ZePath ZePath::root() const
{
  return ZePath(std::string("/"));
}

namespace
{
// The position of the dot that starts the extension, or npos.
size_t extDot(const std::string &text)
{
  size_t dot = text.rfind('.');
  // A dot at the very start begins a name such as ".profile", not an extension.
  if (dot == std::string::npos || dot == 0) return std::string::npos;
  size_t slash = text.rfind('/');
  // The last dot may belong to a folder: "v1.2/readme" has no extension.
  if (slash != std::string::npos && dot < slash) return std::string::npos;
  return dot;
}
} // namespace

std::string ZePath::ext() const
{
  size_t dot = extDot(text);
  return dot == std::string::npos ? std::string() : text.substr(dot + 1);
}

ZePath ZePath::noExt() const
{
  size_t dot = extDot(text);
  return dot == std::string::npos ? ZePath(text) : ZePath(text.substr(0, dot));
}

ZePath &ZePath::setExt(const std::string &e)
{
  text = noExt().text;
  // The dot is optional in the argument: "a.txt" becomes "a.md" with either "md" or ".md".
  if (e.empty() || e[0] != '.') text += '.';
  text += e;
  return *this;
}

bool ZePath::match(const std::string &mask) const
{
  return match(ZePath(mask));
}

bool ZePath::match(const ZePath &mask) const
{
  // A star runs across slashes here, so "a*c" matches "a/b/c"; fileMatch looks at the last part
  // alone.
  return maskMatch(mask.text.c_str(), text.c_str());
}

bool ZePath::fileMatch(const std::string &mask) const
{
  return fileMatch(ZePath(mask));
}

bool ZePath::fileMatch(const ZePath &mask) const
{
  size_t slash = text.rfind('/');
  const char *name = text.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  return maskMatch(mask.text.c_str(), name);
}

void ZePath::splitPath(std::vector<std::string> &out) const
{
  out = ZeStr::explode(text, '/');
}

bool ZePath::isRootOf(const ZePath &other) const
{
  size_t n = text.size();
  // Requiring a slash right after the prefix keeps "/home/ab" from counting as inside "/home/a".
  // The length test also means that a path is not its own root.
  if (n >= other.text.size() || other.text[n] != '/') return false;
  return ZePath(other.text.substr(0, n)) == *this;
}

std::string ZePath::unify() const
{
  std::string out;
  unify(out);
  return out;
}

void ZePath::unify(std::string &out) const
{
  out = ZeStr::replace(text, '\\', '/');
}

ZePath &ZePath::simplify()
{
  if (text.empty()) return *this;
  // Noted before the text is rebuilt, since it decides both the leading slash and what happens to
  // a ".." with nothing to remove.
  bool absolute = full();
  std::vector<std::string> kept;
  for (std::string &c : ZeStr::explode(text, '/'))
  {
    if (c == ".") continue;
    // A ".." removes the part kept before it: "a/./b/../c" becomes "a/c". When no part is left to
    // remove, an absolute path drops the "..", because nothing lies above the root.
    if (c != "..")
      kept.push_back(std::move(c));
    else if (!kept.empty() && kept.back() != "..")
      kept.pop_back();
    else if (!absolute)
      kept.push_back(std::move(c)); // a relative path may climb above its start
  }
  KOR_GCC12_BOGUS_RESTRICT_BEGIN
  text = (absolute ? "/" : "") + ZeStr::implode(kept, '/');
  KOR_GCC12_BOGUS_RESTRICT_END
  return *this;
}

ZePath &ZePath::relative(const ZePath &to)
{
  std::vector<std::string> p = ZeStr::explode(text, '/');
  std::vector<std::string> t = ZeStr::explode(to.text, '/');
  size_t common = 0;
  while (common < p.size() && common < t.size() && p[common] == t[common]) common++;
  ZePath result;
  // One ".." for each part of the target beyond the shared start, then the rest of this path:
  // "a/b/c" relative to "a/d/e" gives "../../b/c". Equal paths give an empty one.
  for (size_t i = common; i < t.size(); i++) result.append("..");
  for (size_t i = common; i < p.size(); i++)
    if (!p[i].empty()) result.append(p[i]);
  text = std::move(result.text);
  return *this;
}

ZePath ZePath::relative(const ZePath &path, const ZePath &to)
{
  ZePath result(path);
  result.relative(to);
  return result;
}

std::vector<ZePath> ZePath::tree() const
{
  std::vector<std::string> parts = ZeStr::explode(text, '/');
  if (parts.empty()) return {*this};
  std::vector<ZePath> out;
  ZePath running;
  // The parts carry no slash, so the leading one is put back first; append sees it and adds no
  // second.
  if (full()) running.text = "/";
  for (const std::string &c : parts)
  {
    running.append(c);
    // Each pass stores a longer prefix: "a/b/c" gives "a", "a/b" and "a/b/c", parents before
    // children.
    out.push_back(running);
  }
  return out;
}
