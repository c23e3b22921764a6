// Include names: the process's resolver, the built-in root resolver, the default rule and the folder confinement.
#include "blkParser.h"

namespace
{
GenericRootIncludeFileResolver root_resolver;
DataBlock::IIncludeFileResolver *current_resolver = nullptr;

bool is_separator(char c)
{
  return c == '/' || c == '\\';
}

// A name that stays inside its starting folder: relative, no mount name, and no ".." above where it starts.
bool stays_inside(const char *name)
{
  if (is_separator(name[0]) || name[0] == '%') return false;
  int depth = 0;
  for (const char *p = name; *p;)
  {
    const char *end = p;
    while (*end && !is_separator(*end)) end++;
    const size_t len = size_t(end - p);
    if (len == 2 && p[0] == '.' && p[1] == '.')
    {
      if (--depth < 0) return false;
    }
    else if (len && !(len == 1 && p[0] == '.'))
      depth++;
    p = *end ? end + 1 : end;
  }
  return true;
}

// Length of the folder part of a file name, up to and including its last /, \ or :.
size_t folder_length(const char *fileName)
{
  size_t n = 0;
  for (size_t i = 0; fileName[i]; i++)
    if (is_separator(fileName[i]) || fileName[i] == ':') n = i + 1;
  return n;
}
} // namespace

bool GenericRootIncludeFileResolver::resolveIncludeFile(String &name)
{
  const char *s = name.str();
  if (s[0] == '#')
  {
    String full(name.allocator());
    full.printf(0, "%s/%s", root.str(), s + 1);
    name = static_cast<String &&>(full);
    return true;
  }
  return s[0] == '%';
}

void DataBlock::setIncludeResolver(IIncludeFileResolver *resolver)
{
  current_resolver = resolver;
}

void DataBlock::setRootIncludeResolver(const char *root)
{
  root_resolver.root = root && *root ? root : ".";
  current_resolver = &root_resolver;
}

bool DataBlock::resolveIncludePath(String &path)
{
  return current_resolver && current_resolver->resolveIncludeFile(path);
}

bool blk_resolve_include_name(String &name, const char *includingFile)
{
  const bool confined = !DataBlock::allowIncludesOutsideRoot;
  if (current_resolver == &root_resolver)
  {
    // "#" names start in the root folder and "%" names are mount names.
    const char first = name.str()[0];
    if (first == '%') return !confined;
    if (first == '#')
    {
      if (confined && !stays_inside(name.str() + 1)) return false;
      return root_resolver.resolveIncludeFile(name);
    }
  }
  else if (current_resolver && current_resolver->resolveIncludeFile(name))
    return true; // the program's own resolver answers for its names

  const char *s = name.str();
  if (s[0] == ':' && s[1] == '/' && s[2])
  {
    // From the working folder.
    if (confined && !stays_inside(s + 2)) return false;
    String rest(s + 2, name.allocator());
    name = static_cast<String &&>(rest);
    return true;
  }
  if (confined && !stays_inside(s)) return false;
  if (!s[0] || s[0] == '%' || is_separator(s[0])) return true;
  const size_t folder = includingFile ? folder_length(includingFile) : 0;
  if (folder) name.insert(0, includingFile, int(folder));
  return true;
}
