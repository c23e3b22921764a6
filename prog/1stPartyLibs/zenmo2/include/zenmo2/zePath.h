// ZePath: a file-system path as text with "/" as its only separator, normalised when built from outside text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class ZePath
{
public:
  ZePath() = default;
  // Copies the text and brings it into the normal form (see correctPath).
  ZePath(const std::string &text);
  // `base` unchanged, then `part` appended.
  ZePath(const ZePath &base, const ZePath &part);
  ZePath(const ZePath &) = default;
  ZePath(ZePath &&) = default;

  ZePath &operator=(const std::string &text);
  ZePath &operator=(const ZePath &) = default;
  ZePath &operator=(ZePath &&) = default;

  // Byte-wise, unsigned, a prefix before the longer text.
  bool operator==(const ZePath &other) const { return text == other.text; }
  bool operator<(const ZePath &other) const { return text < other.text; }

  const std::string &str() const { return text; }

  // Normal form: a leading "~" replaced by the home folder, "\" made "/", one trailing "/" dropped from a text
  // of two or more characters, then one leading "./" dropped from a text of three or more.
  void correctPath();
  // Whether the normal form leaves `text` as it is.
  static bool isNormal(std::string_view text);
  // Joins `part` with one "/" (none after an empty path or a trailing "/"), then normalises.
  ZePath &append(const std::string &part);
  ZePath &prepend(const std::string &head);
  static ZePath combine(const ZePath &base, const std::string &part);
  // `path` itself when it is absolute, else `base` with `path` appended.
  static ZePath makeFullPath(const ZePath &base, const ZePath &path);
  void popSlash();

  // The text after the last "/" (all of it without one).
  ZePath file() const;
  // The text before the last "/"; "/" for a path directly under the root; empty without a "/".
  ZePath base() const;
  // The text after the first "/"; empty without a "/".
  ZePath shift() const;
  ZePath root() const;
  // The extension of the last component, without its dot; a dot that starts the whole text starts none.
  std::string ext() const;
  ZePath noExt() const;
  // Replaces or adds the extension; "zep" and ".zep" give the same result.
  ZePath &setExt(const std::string &ext);

  // The whole text, or the part after the last "/", against a wildcard mask: "*" any run (across "/"),
  // "?" one character, everything else itself. A text mask is normalised first.
  bool match(const std::string &mask) const;
  bool match(const ZePath &mask) const;
  bool fileMatch(const std::string &mask) const;
  bool fileMatch(const ZePath &mask) const;

  // The components between "/"s; an absolute path's first component is empty.
  void splitPath(std::vector<std::string> &out) const;
  // Whether this path is a strict ancestor of `other`.
  bool isRootOf(const ZePath &other) const;
  std::string unify() const;
  void unify(std::string &out) const;
  bool full() const { return !text.empty() && text[0] == '/'; }
  bool isLong() const { return false; }
  const char *noLongPrefixPath() const { return text.c_str(); }

  // Drops "." components and resolves ".." against the components before them.
  ZePath &simplify();
  // Rewrites the path relative to `to`, climbing with ".." past their common leading components.
  ZePath &relative(const ZePath &to);
  static ZePath relative(const ZePath &path, const ZePath &to);
  // The ancestors of the path, outermost first, ending with the path itself.
  std::vector<ZePath> tree() const;

private:
  std::string text;
};
