// The argument table: owned copies of main's arguments behind kgs_argv.
#include <startup/kor_argv.h>

#include <eastl/vector.h>
#include <util/kor_simpleString.h>

char **kgs_argv = nullptr;
int kgs_argc = 0;

namespace
{
struct ArgvTable
{
  eastl::vector<SimpleString> copies;
  eastl::vector<char *> pointers;

  ~ArgvTable()
  {
    kgs_argv = nullptr;
    kgs_argc = 0;
  }
};

ArgvTable table;
} // namespace

void kgs_init_argv(int argc, char **argv)
{
  if (kgs_argv) return;
  if (argc < 0 || !argv) argc = 0;
  table.copies.reserve(argc);
  table.pointers.reserve(argc + 1);
  for (int i = 0; i < argc; i++)
  {
    table.copies.emplace_back(argv[i] ? argv[i] : "");
    table.pointers.push_back(const_cast<char *>(table.copies.back().str()));
  }
  table.pointers.push_back(nullptr);
  kgs_argc = argc;
  kgs_argv = table.pointers.data();
}
