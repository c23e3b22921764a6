// libFuzzer target: the bencode decoder over fuzzed bytes, then path lookups. The input is a key path up to the first
// NUL byte, then the bencoded data; fixed paths are looked up as well. Every string node's length must match its
// bytes' terminator position or be longer (a string may hold zero bytes).
#include <tarsel/zepfile_parse/zepfile_parse.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const char *bytes = reinterpret_cast<const char *>(data);
  const char *nul = static_cast<const char *>(memchr(bytes, 0, size));
  std::string path = nul ? std::string(bytes, nul) : std::string();
  const char *body = nul ? nul + 1 : bytes;
  size_t bodySize = size - size_t(body - bytes);
  be_node *tree = be_decoden(body, int64_t(bodySize));
  for (const char *p : {path.c_str(), "a", "a/b", "info/name", "/", ""})
  {
    if (const char *s = zep_get_str(tree, p))
    {
      be_node *node = zep_get(tree, p);
      if (strlen(s) > size_t(be_str_len(node))) abort();
    }
    zep_get_int(tree, p);
  }
  zep_free(tree);
  return 0;
}
