// The argument table: owned copies of main's arguments and environment, option lookup and the process title.
#include <startup/kor_argv.h>

#include "argvLookup.h"

#include <debug/kor_assert.h>
#include <generic/kor_bitarray.h>
#include <generic/kor_vector.h>
#include <memory/kor_memBase.h>
#include <util/kor_simpleString.h>

#include <string.h>
#include <type_traits>
#include <unistd.h>

// kgs_argv and environ point straight at the owners' elements.
static_assert(sizeof(SimpleString) == sizeof(char *) && std::is_standard_layout_v<SimpleString>);

char **kgs_argv = nullptr;
int kgs_argc = 0;

static IMemAlloc *role_mem(IMemAlloc *const &role)
{
  korvo_force_init_memmgr();
  return role;
}

static kor::Vector<SimpleString> argv_storage{kor::MemPtrAllocator(role_mem(strmem))};
static kor::Vector<SimpleString> env_storage{kor::MemPtrAllocator(role_mem(strmem))};
static Bitarray arg_used{role_mem(tmpmem)};
static char *ps_title = nullptr;
static size_t ps_title_size = 0;
static size_t ps_title_len = 0;

namespace
{
// Declared after the owners, so it runs before they free the copies.
struct ReleaseAtExit
{
  ~ReleaseAtExit()
  {
    kgs_argv = nullptr;
    kgs_argc = 0;
    if (env_storage.size()) environ = nullptr;
  }
} release_at_exit;
} // namespace

void kgs_init_argv(int argc, char **argv)
{
  if (kgs_argv) return;
  if (argc < 0 || !argv) argc = 0;

  // The system passes the argument texts, then the environment, back to back; that block is the title area.
  char *eob = nullptr;
  argv_storage.resize(size_t(argc) + 1);
  for (int j = 0; j < argc; j++)
  {
    const char *arg = argv[j] ? argv[j] : "";
    argv_storage[j] = arg;
    if (j == 0 && argv[0])
      eob = argv[0] + strlen(argv[0]);
    else if (eob && argv[j] == eob + 1)
      eob = argv[j] + strlen(argv[j]);
  }
  KOR_ASSERT(eob);
  kgs_argc = argc;
  kgs_argv = reinterpret_cast<char **>(argv_storage.data());

  int envCount = 0;
  for (char **e = environ; e && e[envCount]; envCount++)
    if (eob && e[envCount] == eob + 1) eob = e[envCount] + strlen(e[envCount]);
  env_storage.resize(size_t(envCount) + 1);
  for (int j = 0; j < envCount; j++) env_storage[j] = environ[j];
  environ = reinterpret_cast<char **>(env_storage.data());

  if (eob)
  {
    ps_title = argv[0];
    ps_title_size = ps_title_len = size_t(eob - argv[0]);
    for (int j = 1; j < argc; j++) argv[j] = eob;
  }
  arg_used.resize(argc);
}

// The option text after the leading "-", "--" or "/", or null when the argument is no option.
static const char *option_text(const char *arg)
{
  if (arg[0] == '-')
  {
    const char *text = arg[1] == '-' ? arg + 2 : arg + 1;
    return *text ? text : nullptr;
  }
  if (arg[0] != '/' || !arg[1]) return nullptr;

  // A path: another '/' before the first ':' or '=', or anywhere when there is neither.
  const char *text = arg + 1;
  const char *slash = strchr(text, '/');
  if (slash && slash < text + strcspn(text, ":=")) return nullptr;
  return text;
}

const char *argv_find_option(char *const *args, int count, Bitarray &used, const char *name, int &iterator,
                             const char *def)
{
  size_t nameLen = name ? strlen(name) : 0;
  for (int i = iterator < 0 ? 0 : iterator; name && i < count; i++)
  {
    const char *text = option_text(args[i]);
    if (!text || strncmp(text, name, nameLen) != 0) continue;
    char next = text[nameLen];
    if (next && next != ':' && next != '=') continue;

    if (i > 0 && i < used.size()) used.set(i);
    const char *sep = text + strcspn(text, ":=");
    if (*sep)
    {
      iterator = i + 1;
      return sep + 1;
    }
    if (i + 1 < count && !option_text(args[i + 1]))
    {
      iterator = i + 2;
      return args[i + 1];
    }
    // The next argument is another option (or there is none): the next lookup starts there.
    iterator = i + 1;
    return "";
  }
  iterator = count;
  return def;
}

const char *kgs_get_argv(const char *name, int &iterator, const char *def)
{
  return argv_find_option(kgs_argv, kgs_argc, arg_used, name, iterator, def);
}

bool kgs_is_arg_used(int index)
{
  if (index == 0) return true;
  return index > 0 && index < arg_used.size() && arg_used.get(index);
}

void kgs_set_arg_used(int index, bool used)
{
  if (index <= 0 || index >= arg_used.size()) return;
  if (used)
    arg_used.set(index);
  else
    arg_used.reset(index);
}

void kgs_setproctitle(const char *title)
{
  KOR_ASSERT(ps_title && ps_title_size);
  if (!ps_title || !ps_title_size) return;

  if (!title) title = "";
  size_t len = strnlen(title, ps_title_size - 1);
  memmove(ps_title, title, len); // the title may come from the area itself
  ps_title[len] = 0;
  if (len < ps_title_len) memset(ps_title + len, 0, ps_title_len - len);
  ps_title_len = len;
}

const char *kgs_getproctitle()
{
  return ps_title;
}
