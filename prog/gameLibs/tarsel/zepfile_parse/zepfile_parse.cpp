// The script module "zepfile_parse" and its path reader over the bencode decoder.
#include <tarsel/zepfile_parse/zepfile_parse.h>

#include <osApiWrappers/kor_files.h>
#include <sqmodules.h>
#include <sqrat.h>

#include <limits.h>
#include <string.h>

be_node *zep_load(const char *file_name)
{
  // 0x10: no missing-file notification.
  file_ptr_t fp = kf_open(file_name, 1 | 0x10);
  if (!fp) return nullptr;
  be_node *tree = nullptr;
  int length = 0;
  // A file too large for the 32-bit mapping length gives null rather than a cut-off read.
  if (kf_length(fp) <= INT_MAX)
    if (const void *data = kf_mmap(fp, &length))
    {
      tree = be_decoden(static_cast<const char *>(data), length);
      kf_unmap(data, length);
    }
  kf_close(fp);
  return tree;
}

be_node *zep_get(be_node *tree, const char *path)
{
  char buffer[512];
  size_t n = path ? strlen(path) : 0;
  // A path that does not fit the buffer gives null.
  if (!tree || tree->type != BE_DICT || n >= sizeof(buffer)) return nullptr;
  memcpy(buffer, path, n + 1);
  be_node *node = tree;
  char *save = nullptr;
  for (char *piece = strtok_r(buffer, "/", &save); piece; piece = strtok_r(nullptr, "/", &save))
  {
    if (node->type != BE_DICT) return nullptr;
    be_node *found = nullptr;
    for (be_dict *e = node->val.d; e->val && !found; e++)
      if (strcmp(e->key, piece) == 0) found = e->val;
    if (!found) return nullptr;
    node = found;
  }
  return node;
}

const char *zep_get_str(be_node *tree, const char *path)
{
  be_node *node = zep_get(tree, path);
  return node && node->type == BE_STR ? node->val.s : nullptr;
}

const int64_t *zep_get_int(be_node *tree, const char *path)
{
  be_node *node = zep_get(tree, path);
  return node && node->type == BE_INT ? &node->val.i : nullptr;
}

void zep_free(be_node *tree)
{
  if (tree) be_free(tree);
}

namespace
{
// getStr / getInt (file, keyPath): the value at the path, or null.
template <bool Text> SQInteger get_value(HSQUIRRELVM vm)
{
  const SQChar *file = nullptr, *path = nullptr;
  KOR_VERIFY(SQ_SUCCEEDED(sq_getstring(vm, 2, &file)) && SQ_SUCCEEDED(sq_getstring(vm, 3, &path)));
  be_node *tree = zep_load(file);
  if constexpr (Text)
  {
    const char *s = zep_get_str(tree, path);
    if (s)
      sq_pushstring(vm, s, -1);
    else
      sq_pushnull(vm);
  }
  else
  {
    const int64_t *v = zep_get_int(tree, path);
    if (v)
      sq_pushinteger(vm, *v);
    else
      sq_pushnull(vm);
  }
  zep_free(tree);
  return 1;
}
} // namespace

namespace bindtarsel
{
void register_zepfile_module(SqModules *modules)
{
  Sqrat::Table exports(modules->sqvm);
  exports.SquirrelFunc("getStr", &get_value<true>, 3, ".ss").SquirrelFunc("getInt", &get_value<false>, 3, ".ss");
  modules->addNativeModule("zepfile_parse", exports, nullptr);
}
} // namespace bindtarsel
