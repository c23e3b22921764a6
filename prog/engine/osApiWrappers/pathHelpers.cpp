// Path helpers: case tables and comparisons, the in-place path normaliser, and the path splitters.
#include <osApiWrappers/kor_direct.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace
{
// Folds case through two 256-entry tables and rewrites paths in place into one normal form. The
// comparisons and the substring search fold both sides to upper case through the same tables.
// kd_simplify_fname_c applies its rules in a fixed order, each relying on the ones before it. Path
// equality, the folder part and the bare file name are computed on text that went through it
// first, while kd_get_fname and kd_get_fname_ext look at the path as given.
struct CaseTables
{
  unsigned char lw[256];
  unsigned char up[256];

  // The "C" locale's tables, so that lookups made during static initialisation are already right.
  constexpr CaseTables() : lw(), up()
  {
    for (int c = 0; c < 256; c++)
    {
      lw[c] = (unsigned char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
      up[c] = (unsigned char)(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
  }
};

// constinit demands compile-time initialisation, yet the object stays writable, so
// kd_init_local_conv can refill it in place and the two exported pointers remain valid.
constinit CaseTables tables;
} // namespace

const unsigned char *kd_local_cmp_lwtab = tables.lw;
const unsigned char *kd_local_cmp_uptab = tables.up;

// Refills the ASCII half from the current C locale. Bytes from 128 up map to themselves, so the
// bytes of multi-byte UTF-8 characters are never altered.
void kd_init_local_conv()
{
  tables.lw[0] = tables.up[0] = 0;
  for (int c = 1; c < 128; c++)
  {
    tables.lw[c] = (unsigned char)tolower(c);
    tables.up[c] = (unsigned char)toupper(c);
  }
  for (int c = 128; c < 256; c++) tables.lw[c] = tables.up[c] = (unsigned char)c;
}

int kd_charupr(int c)
{
  // The mask keeps the index in range for a negative char: -1 becomes 255.
  return tables.up[c & 0xFF];
}
int kd_charlwr(int c)
{
  return tables.lw[c & 0xFF];
}

char *kd_strupr(char *s)
{
  if (!s) return s;
  for (unsigned char *p = (unsigned char *)s; *p; p++) *p = tables.up[*p];
  return s;
}

char *kd_strlwr(char *s)
{
  if (!s) return s;
  for (unsigned char *p = (unsigned char *)s; *p; p++) *p = tables.lw[*p];
  return s;
}

int kd_stricmp(const char *a, const char *b)
{
  const unsigned char *pa = (const unsigned char *)a, *pb = (const unsigned char *)b;
  for (;; pa++, pb++)
  {
    int ca = tables.up[*pa], cb = tables.up[*pb];
    // Equal characters that are both zero end the loop with 0, and a shorter string meets its
    // terminator as a difference. "a" against "B" gives 65 - 66 = -1.
    if (ca != cb || !ca) return ca - cb;
  }
}

int kd_strnicmp(const char *a, const char *b, int n)
{
  const unsigned char *pa = (const unsigned char *)a, *pb = (const unsigned char *)b;
  for (; n > 0; n--, pa++, pb++)
  {
    int ca = tables.up[*pa], cb = tables.up[*pb];
    if (ca != cb || !ca) return ca - cb;
  }
  return 0;
}

// Unlike kd_strnicmp, a zero byte doesn't end the comparison, so both blocks must hold n bytes.
int kd_memicmp(const void *a, const void *b, int n)
{
  const unsigned char *pa = (const unsigned char *)a, *pb = (const unsigned char *)b;
  for (; n > 0; n--, pa++, pb++)
  {
    int ca = tables.up[*pa], cb = tables.up[*pb];
    if (ca != cb) return ca - cb;
  }
  return 0;
}

const char *kd_stristr(const char *text, const char *sub)
{
  if (!text || !sub || !*sub) return text;
  int first = tables.up[(unsigned char)*sub];
  int rest = int(strlen(sub + 1));
  // Comparing the tail can't run past the text, because kd_strnicmp stops at the first difference,
  // including the text's terminator.
  for (const char *p = text; *p; p++)
    if (tables.up[(unsigned char)*p] == first && kd_strnicmp(p + 1, sub + 1, rest) == 0) return p;
  return nullptr;
}

// Removes `n` characters at `p`, shifting the rest (with its terminator) left.
static void cut(char *p, size_t n)
{
  memmove(p, p + n, strlen(p + n) + 1);
}

static bool is_blank(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Drops outer blanks and pairs of double quotes until nothing changes; false when the text became empty.
static bool strip_blanks_and_quotes(char *s)
{
  for (;;)
  {
    bool changed = false;
    size_t lead = strspn(s, " \t\r\n");
    if (lead)
    {
      cut(s, lead);
      changed = true;
    }
    size_t n = strlen(s);
    if (!n) return false;
    // Text made only of blanks was already emptied by the leading cut, so this loop stops at a
    // non-blank character.
    while (n && is_blank(s[n - 1]))
    {
      s[--n] = 0;
      changed = true;
    }
    char *q1 = strchr(s, '"');
    char *q2 = q1 ? strchr(q1 + 1, '"') : nullptr;
    if (q2)
    {
      // The second quote goes first, since cutting the first one would shift it. The loop then
      // starts over because blanks may now be exposed: a quoted " a " ends as "a". An unpaired
      // quote stays.
      cut(q2, 1);
      cut(q1, 1);
      continue;
    }
    if (!changed) return true;
  }
}

// True when no rule would change the text, which is the common case: no blank at either end, no quote or
// backslash, no doubled slash and no dot right after a slash or a colon (nor at the start).
static bool is_simple(const char *s)
{
  if (is_blank(s[0]) || s[0] == '.') return false;
  char prev = 0;
  for (const char *p = s; *p; prev = *p++)
  {
    char c = *p;
    if (c == '\\' || c == '"' || (c == '/' && prev == '/') || (c == '.' && (prev == '/' || prev == ':'))) return false;
  }
  // prev now holds the last character, or 0 for an empty text, which therefore counts as simple.
  return !is_blank(prev);
}

// Removes "name/.." parts whose name is neither empty nor "..".
static void drop_parent_parts(char *s)
{
  if (!s[0] || !s[1]) return;
  // p is where a ".." would start, right after a slash. In "a/b/../c" it is found at p = 4 with
  // the name at start = 2, so 4 + 2 - 2 + 1 = 5 characters are cut and "a/c" remains.
  for (size_t p = 2; s[p - 1];)
  {
    if (!(s[p - 1] == '/' && s[p] == '.' && s[p + 1] == '.' && (s[p + 2] == '/' || !s[p + 2])))
    {
      p++;
      continue;
    }
    size_t end = p - 1, start = end;
    while (start && s[start - 1] != '/' && s[start - 1] != ':') start--;
    size_t len = end - start;
    // A ".." with no name before it, or after another "..", is kept: "../../a" stays as it is.
    if (!len || (len == 2 && s[start] == '.' && s[start + 1] == '.'))
    {
      p++;
      continue;
    }
    cut(s + start, p + 2 - start + (s[p + 2] == '/' ? 1 : 0));
    // Scanning resumes at the cut, so that chains collapse: "a/b/../../c" becomes "a/../c" and
    // then "c".
    p = start > 1 ? start : 1;
  }
}

void kd_simplify_fname_c(char *path)
{
  if (!path) return;
  char *s = path;

  size_t n = strlen(s);
  for (size_t i = 0; i < n && i < 8; i++)
    if (s[i] == ':' && s[i + 1] == '/' && s[i + 2] == '/' && s[i + 3])
    {
      s += i + 3;
      break;
    }
  // Only the text after the mount name is normalised, so ".." can't swallow the mount: "%m/a/../b"
  // becomes "%m/b", but "%m/../b" is unchanged.
  if (*s == '%')
  {
    s = strchr(s, '/');
    if (!s) return;
    s++;
  }

  if (is_simple(s) || !strip_blanks_and_quotes(s)) return;

  n = strlen(s);
  if (n < 2) return;
  for (size_t i = 1; i < n; i++)
    if (s[i] == '\\') s[i] = '/';

  size_t w = 1;
  // r reads and w writes. Comparing with the last character kept collapses runs of any length, so
  // "a///b" becomes "a/b".
  for (size_t r = 1; r < n; r++)
    if (!(s[r] == '/' && s[w - 1] == '/')) s[w++] = s[r];
  s[w] = 0;
  if (w == 1) return;

  while (s[0] == '.' && s[1] == '/')
  {
    cut(s, 2);
    if (!s[0] || !s[1]) return;
  }

  // The index stays put after a cut, so "a/././b" loses both "./" parts. A final dot goes but its
  // slash stays: "a/." becomes "a/".
  for (size_t i = 1; s[i];)
  {
    if (s[i] == '.' && (s[i - 1] == '/' || s[i - 1] == ':'))
    {
      if (s[i + 1] == '/')
      {
        cut(s + i, 2);
        continue;
      }
      if (!s[i + 1])
      {
        s[i] = 0;
        break;
      }
    }
    i++;
  }

  // Runs last, as it needs forward slashes and no "." parts: in "a/./../b" it would otherwise pair
  // ".." with "." instead of "a".
  drop_parent_parts(s);
}

bool kd_fname_equal(const char *a, const char *b)
{
  if (!a || !b) return a == b;
  // The normaliser works in place, so both names are copied, each cut to KD_MAX_PATH - 1
  // characters.
  char ba[KD_MAX_PATH], bb[KD_MAX_PATH];
  snprintf(ba, sizeof(ba), "%s", a);
  snprintf(bb, sizeof(bb), "%s", b);
  kd_simplify_fname_c(ba);
  kd_simplify_fname_c(bb);
  return kd_stricmp(ba, bb) == 0;
}

// The buffer needs room for one more character. An empty path stays empty, since a lone slash
// would mean the root.
void kd_append_slash_c(char *path)
{
  if (!path || !*path) return;
  size_t n = strlen(path);
  if (path[n - 1] == '/' || path[n - 1] == '\\') return;
  path[n] = '/';
  path[n + 1] = 0;
}

const char *kd_get_fname(const char *path)
{
  if (!path) return path;
  if (const char *p = strrchr(path, '\\')) path = p + 1;
  // Searches only what follows the last backslash, so mixed separators work: "a\b/c" gives "b/c"
  // and then "c".
  if (const char *p = strrchr(path, '/')) path = p + 1;
  return path;
}

// The last '.' after the last separator, or null.
static char *find_ext(const char *path)
{
  const char *dot = strrchr(path, '.');
  if (!dot) return nullptr;
  const char *slash = strrchr(path, '/');
  const char *bslash = strrchr(path, '\\');
  // A dot in a folder name is no extension: "dir.v1/file" has none.
  if ((slash && slash > dot) || (bslash && bslash > dot)) return nullptr;
  return const_cast<char *>(dot);
}

const char *kd_get_fname_ext(const char *path)
{
  if (!path || !*path) return nullptr;
  return find_ext(path);
}

char *kd_get_fname_location(char *buf, const char *path)
{
  // Inline content has no folder, and Base64 text may itself contain '/', which would be taken for
  // a separator.
  if (strncmp(path, "b64://", 6) == 0)
  {
    buf[0] = 0;
    return buf;
  }
  // buf must hold KD_MAX_PATH bytes and may be path itself, in which case the copy is skipped.
  if (buf != path) snprintf(buf, KD_MAX_PATH, "%s", path);
  kd_simplify_fname_c(buf);
  if (char *slash = strrchr(buf, '/'))
    slash[1] = 0;
  else if (char *colon = strchr(buf, ':'))
    colon[1] = 0;
  else
    buf[0] = 0;
  return buf;
}

// The result points into buf, past any folder, so it lives as long as buf. For an empty or null
// path, or no room, path itself is returned and buf isn't written. Only the last extension is cut:
// "a/b.tar.gz" gives "b.tar".
const char *kd_get_fname_without_path_and_ext(char *buf, int size, const char *path)
{
  if (!path || !*path || size < 1) return path;
  snprintf(buf, size_t(size), "%s", path);
  kd_simplify_fname_c(buf);
  if (char *ext = find_ext(buf)) *ext = 0;
  if (const char *slash = strrchr(buf, '/')) return slash + 1;
  if (const char *bslash = strrchr(buf, '\\')) return bslash + 1;
  return buf;
}
