// The bencode decoder: integers, strings, lists and dictionaries into nodes on the C heap, nesting bounded.
#include <tarsel/zepfile_parse/bencode.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

namespace
{
// Elements nested deeper fail (a manifest of "llll..." would otherwise overflow the stack).
constexpr int kMaxDepth = 256;

struct Cursor
{
  const char *p;
  int64_t left;

  bool at(char c) const { return left > 0 && *p == c; }
  void skip(int64_t n)
  {
    p += n;
    left -= n;
  }
};

bool is_space(char c)
{
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// A base-10 number read as strtoll reads it (leading blanks and a sign accepted, held at the 64-bit limits), never
// past the end; without digits the value is 0 and the cursor does not move.
int64_t read_number(Cursor &c)
{
  Cursor q = c;
  while (q.left > 0 && is_space(*q.p)) q.skip(1);
  bool negative = false;
  if (q.left > 0 && (*q.p == '+' || *q.p == '-'))
  {
    negative = *q.p == '-';
    q.skip(1);
  }
  if (q.left <= 0 || *q.p < '0' || *q.p > '9') return 0;
  uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX), v = 0;
  for (; q.left > 0 && *q.p >= '0' && *q.p <= '9'; q.skip(1))
  {
    unsigned d = unsigned(*q.p - '0');
    v = v > (limit - d) / 10 ? limit : v * 10 + d;
  }
  c = q;
  return negative ? int64_t(0 - v) : int64_t(v);
}

be_node *new_node(be_type type)
{
  be_node *n = static_cast<be_node *>(calloc(1, sizeof(be_node)));
  if (n) n->type = type;
  return n;
}

// The string rule from the length on: bytes prefixed by their 64-bit length and followed by a zero byte. False for a
// malformed string (the cursor then stays after the length); out stays null.
bool read_string(Cursor &c, char *&out)
{
  int64_t len = read_number(c);
  if (len < 0 || !c.at(':') || len > c.left - 1) return false;
  c.skip(1);
  char *mem = static_cast<char *>(malloc(sizeof(int64_t) + size_t(len) + 1));
  if (!mem) return false;
  memcpy(mem, &len, sizeof(len));
  memcpy(mem + sizeof(len), c.p, size_t(len));
  mem[sizeof(len) + len] = 0;
  c.skip(len);
  out = mem + sizeof(len);
  return true;
}

void free_string(char *s)
{
  if (s) free(s - sizeof(int64_t));
}

// A list or dictionary node with its terminated, empty array.
be_node *new_container(be_type type)
{
  be_node *n = new_node(type);
  if (!n) return nullptr;
  void *array = type == BE_LIST ? calloc(1, sizeof(be_node *)) : calloc(1, sizeof(be_dict));
  if (!array)
  {
    free(n);
    return nullptr;
  }
  if (type == BE_LIST)
    n->val.l = static_cast<be_node **>(array);
  else
    n->val.d = static_cast<be_dict *>(array);
  return n;
}

// A terminated array being filled: count items, room for capacity slots (the terminator included).
template <class T> struct Filling
{
  T *array;
  size_t count = 0, capacity = 1;

  // Appends item and keeps the terminator after it; the room grows geometrically.
  bool append(const T &item)
  {
    if (count + 2 > capacity)
    {
      size_t grown = capacity * 2 < count + 2 ? count + 2 : capacity * 2;
      T *bigger = static_cast<T *>(realloc(array, grown * sizeof(T)));
      if (!bigger) return false;
      array = bigger;
      capacity = grown;
    }
    array[count++] = item;
    memset(&array[count], 0, sizeof(T));
    return true;
  }
};

be_node *decode(Cursor &c, int depth)
{
  if (c.left <= 0 || depth > kMaxDepth) return nullptr;
  char first = *c.p;
  if (first == 'i')
  {
    Cursor q = c;
    q.skip(1);
    int64_t v = read_number(q);
    // A failing integer leaves the cursor where the number ended, for the enclosing container to go on from.
    c = q;
    if (!c.at('e')) return nullptr;
    c.skip(1);
    be_node *n = new_node(BE_INT);
    if (n) n->val.i = v;
    return n;
  }
  if (first >= '0' && first <= '9')
  {
    be_node *n = new_node(BE_STR);
    if (n) read_string(c, n->val.s);
    return n;
  }
  if (first == 'l')
  {
    be_node *n = new_container(BE_LIST);
    if (!n) return nullptr;
    Filling<be_node *> items{n->val.l};
    c.skip(1);
    while (c.left > 0 && *c.p != 'e')
    {
      be_node *item = decode(c, depth + 1);
      if (!item) break;
      bool added = items.append(item);
      n->val.l = items.array;
      if (!added)
      {
        be_free(item);
        break;
      }
    }
    if (c.left > 0) c.skip(1);
    return n;
  }
  if (first == 'd')
  {
    be_node *n = new_container(BE_DICT);
    if (!n) return nullptr;
    Filling<be_dict> entries{n->val.d};
    c.skip(1);
    while (c.left > 0 && *c.p != 'e')
    {
      char *key = nullptr;
      if (!read_string(c, key)) break;
      be_node *value = decode(c, depth + 1);
      bool added = value && entries.append(be_dict{key, value});
      n->val.d = entries.array;
      if (!added)
      {
        free_string(key);
        if (value) be_free(value);
        break;
      }
    }
    if (c.left > 0) c.skip(1);
    return n;
  }
  return nullptr;
}
} // namespace

extern "C"
{
  be_node *be_decoden(const char *data, int64_t length)
  {
    if (!data || length <= 0) return nullptr;
    Cursor c{data, length};
    return decode(c, 1);
  }

  be_node *be_decode(const char *text)
  {
    return be_decoden(text, text ? int64_t(strlen(text)) : 0);
  }

  int64_t be_str_len(const be_node *node)
  {
    if (!node || node->type != BE_STR || !node->val.s) return 0;
    int64_t len;
    memcpy(&len, node->val.s - sizeof(len), sizeof(len));
    return len;
  }

  void be_free(be_node *node)
  {
    std::vector<be_node *> pending{node};
    while (!pending.empty())
    {
      be_node *n = pending.back();
      pending.pop_back();
      if (n->type == BE_STR)
        free_string(n->val.s);
      else if (n->type == BE_LIST)
      {
        for (be_node **item = n->val.l; item && *item; item++) pending.push_back(*item);
        free(n->val.l);
      }
      else if (n->type == BE_DICT)
      {
        for (be_dict *e = n->val.d; e && e->val; e++)
        {
          free_string(e->key);
          pending.push_back(e->val);
        }
        free(n->val.d);
      }
      free(n);
    }
  }
}
