// The module system's file access over the engine's file layer: name resolution and whole script sources.
#include <bindTarselEx/sqModulesKorvoFileAccess.h>

#include <debug/kor_log.h>
#include <osApiWrappers/kor_direct.h>
#include <osApiWrappers/kor_files.h>
#include <osApiWrappers/kor_namedMounts.h>
#include <osApiWrappers/kor_vromfs.h>

#include <climits>
#include <cstdlib>
#include <cstring>

// Turns the module names that scripts request into file names and loads the script text behind
// them. getSearchTargets decides whether a name can mean a native module, a script or both;
// resolveFileName produces the path, and readFile takes that path and returns the bytes. The
// static flag here decides for lookup and reading alike whether real files count or only mounted
// images. The name helpers share one scratch buffer per object, so an object must not resolve
// names on two threads at once.
bool SqModulesKorvoFileAccess::tryOpenFilesFromRealFS = true;

// Built with self_owning false, so destroy() leaves this static object alone.
SqModulesKorvoFileAccess sq_modules_korvo_file_access(false, 0);

namespace
{
// The match is case-sensitive, and the bare name ".nut" counts too.
bool ends_with_nut(const char *name)
{
  const size_t len = strlen(name);
  return len >= 4 && memcmp(name + len - 4, ".nut", 4) == 0;
}

// Whether the file is there: anywhere, or only in the mounted images when real files are not looked at.
bool file_found(const char *name)
{
  if (SqModulesKorvoFileAccess::tryOpenFilesFromRealFS) return kd_file_exist(name);
  VirtualRomFsData *fs = nullptr;
  if (!vromfs_get_file_data(name, &fs).data()) return false;
  // Releases the read lock that goes with a successful lookup; the not-found return above skips
  // it.
  VromReadHandle::lock.unlockRead();
  return true;
}

// The name as the file layer finds it, or the name itself.
std::string absolute_name(const char *name)
{
  const char *abs = kf_get_abs_fname(name);
  return abs ? abs : name;
}
} // namespace

SqModulesKorvoFileAccess::SqModulesKorvoFileAccess(bool self_owning, SqModulesConfigBits config_bits)
    : configBits(config_bits), selfOwning(self_owning)
{
}

void SqModulesKorvoFileAccess::destroy()
{
  // A self-owning object must come from new, and nothing may touch it after this call.
  if (selfOwning) delete this;
}

void SqModulesKorvoFileAccess::getSearchTargets(const char *name, bool &native, bool &script)
{
  if (configBits & SQMODULES_SCRIPTS_WITHOUT_NUT)
  {
    native = script = true;
    return;
  }
  script = ends_with_nut(name);
  native = !script;
}

// The result points into scratch and holds only until the next call that uses the buffer.
const char *SqModulesKorvoFileAccess::simplified(const char *name)
{
  const size_t len = strlen(name);
  scratch.resize(len + 1);
  memcpy(scratch.data(), name, len + 1);
  kd_simplify_fname_c(scratch.data());
  return scratch.data();
}

// For "a/b.nut" and "c.nut" the buffer gets 7 + 1 + 5 + 1 = 14 bytes, and the result is "a/c.nut".
std::string SqModulesKorvoFileAccess::makeRelativeFilename(const char *from_script, const char *requested)
{
  const size_t fromLen = strlen(from_script), requestedLen = strlen(requested);
  // The script's name, a '/' and the requested name; the folder part is cut in place, so no length is limited.
  scratch.resize(fromLen + 1 + requestedLen + 1);
  char *buf = scratch.data();
  memcpy(buf, from_script, fromLen + 1);
  kd_get_fname_location(buf, buf);
  kd_append_slash_c(buf);
  strcat(buf, requested);
  kd_simplify_fname_c(buf);
  return buf;
}

// Tries the name beside the requesting script first, then the name as given. An empty result means
// that no candidate passed the mount check.
void SqModulesKorvoFileAccess::resolveFileName(const char *requested, const char *from_script, std::string &resolved)
{
  resolved.clear();
  const bool nut = ends_with_nut(requested);
  if (from_script && requested[0] != '%' && (nut || (configBits & SQMODULES_SCRIPTS_WITHOUT_NUT)))
  {
    // Without the extension a request can also match a folder, which must not be taken for a
    // script.
    const bool refuseFolders = !nut;
    const std::string candidate = makeRelativeFilename(from_script, requested);
    const char *name = candidate.c_str();
    if (kd_check_named_mount_in_path_valid(name) && file_found(name) && !(refuseFolders && kd_dir_exist(name)))
      resolved = absolute_name(name);
  }
  // This fallback is not checked for existence; a missing file shows up when readFile opens it.
  if (resolved.empty() && kd_check_named_mount_in_path_valid(requested))
    resolved = absolute_name(simplified(requested));
  if (!useRealPath || resolved.empty()) return;
  // When realpath fails, the name found so far is kept.
  if (char *real = realpath(resolved.c_str(), nullptr))
  {
    resolved = real;
    free(real);
  }
}

bool SqModulesKorvoFileAccess::readFile(const std::string &resolved, const char *requested, std::vector<char> &bytes,
                                        std::string &error)
{
  const int flags = KF_READ | KF_QUIET_MISSING | (tryOpenFilesFromRealFS ? 0 : KF_IMAGES_ONLY);
  file_ptr_t fp = kf_open(resolved.c_str(), flags);
  if (!fp)
  {
    error = sqm::format_string("Script file %s (%s) not found", requested, resolved.c_str());
    return false;
  }
  const int64_t length = kf_length(fp);
  // Stopping below INT_MAX keeps both the length and the length plus the terminator within an int.
  bool ok = length >= 0 && length < INT_MAX;
  if (ok)
  {
    // The extra zero byte terminates the text, so an empty file succeeds with one byte.
    bytes.assign(size_t(length) + 1, 0);
    ok = kf_read(fp, bytes.data(), int(length)) == int(length);
  }
  kf_close(fp);
  if (ok) return true;
  logerr("Failed to read script file %s (%s)", requested, resolved.c_str());
  error = sqm::format_string("Failed to read script file %s (%s)", requested, resolved.c_str());
  return false;
}
