// A small bencode decoder with a C interface: one element decoded into a tree of nodes on the C heap.
#pragma once

#include <stdint.h>

extern "C"
{
  enum be_type : int32_t
  {
    BE_STR = 0,
    BE_INT = 1,
    BE_LIST = 2,
    BE_DICT = 3,
  };

  struct be_node;
  // A dictionary entry; the array of a dictionary ends with an entry whose val is null.
  struct be_dict
  {
    char *key;
    be_node *val;
  };

  struct be_node
  {
    be_type type;
    union
    {
      char *s;     // the bytes and a zero byte, after a 64-bit length; null for a malformed string
      int64_t i;   // the integer
      be_node **l; // the elements, then a null pointer
      be_dict *d;  // the entries, then one with a null val
    } val;
  };

  // Decodes the element at the start of data (length bytes; bytes after it are ignored); null when there is none.
  // Elements nested deeper than 256 levels fail like malformed input.
  be_node *be_decoden(const char *data, int64_t length);
  // be_decoden over a zero-terminated text.
  be_node *be_decode(const char *text);
  // The length of a string node's bytes; 0 when it has none.
  int64_t be_str_len(const be_node *node);
  // Frees a tree (not null) without recursing once per nesting level.
  void be_free(be_node *node);
}
