// File access of the module system over a list of folders, confined to them.
#include "sqmodules.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace
{
// Joins base (a folder, possibly empty) and name and folds "." and ".." segments; false when the name is
// absolute or climbs above the root.
bool normalize(const std::string &base, const char *name, std::string &out)
{
  if (name[0] == '/') return false;
  std::vector<std::string> parts;
  std::string joined = base.empty() ? std::string(name) : base + "/" + name;
  size_t start = 0;
  while (start <= joined.size())
  {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string seg = joined.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..")
    {
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  if (parts.empty()) return false;
  out.clear();
  for (size_t i = 0; i < parts.size(); i++) out += (i ? "/" : "") + parts[i];
  return true;
}

// Whether a resolved name stays inside the roots: relative, no "." or ".." segment, not empty.
bool confined(const std::string &name)
{
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size())
  {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string seg = name.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}
} // namespace

SqModulesFolderAccess::SqModulesFolderAccess(std::vector<std::string> roots) : roots(std::move(roots)) {}

void SqModulesFolderAccess::resolveFileName(const char *requestedFileName, const char *runningScriptFileName,
                                            std::string &resolvedFileName)
{
  std::string base;
  if (runningScriptFileName)
  {
    const char *slash = strrchr(runningScriptFileName, '/');
    if (slash) base.assign(runningScriptFileName, size_t(slash - runningScriptFileName));
  }
  // A refused name stays as requested, and readFile refuses it.
  if (!normalize(base, requestedFileName, resolvedFileName)) resolvedFileName = requestedFileName;
}

bool SqModulesFolderAccess::readFile(const std::string &resolvedFileName, const char *requestedFileName,
                                     std::vector<char> &bytes, std::string &errorMessage)
{
  if (!confined(resolvedFileName))
  {
    errorMessage = sqm::format_string("Module '%s' is outside the script folders", requestedFileName);
    return false;
  }
  for (const std::string &root : roots)
  {
    std::string path = root + "/" + resolvedFileName;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) continue;
    bytes.clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed)
    {
      errorMessage = sqm::format_string("Failed to read script file '%s'", resolvedFileName.c_str());
      return false;
    }
    return true;
  }
  errorMessage = sqm::format_string("Script file not found: %s / %s", requestedFileName, resolvedFileName.c_str());
  return false;
}
