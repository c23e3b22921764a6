// The module system's file access over the engine's file layer: script names resolved against the requiring
// script, named mounts and base paths, and sources read from the mounted images and real files.
#pragma once

#include <sqmodules.h>

#include <cstdint>
#include <string>
#include <vector>

typedef uint32_t SqModulesConfigBits;

enum : SqModulesConfigBits
{
  // A name without the ".nut" ending may name a script as well as a native module.
  SQMODULES_SCRIPTS_WITHOUT_NUT = 1u,
};

class SqModulesKorvoFileAccess : public ISqModulesFileAccess
{
public:
  SqModulesKorvoFileAccess(bool self_owning, SqModulesConfigBits config_bits);
  ~SqModulesKorvoFileAccess() override = default;
  SqModulesKorvoFileAccess(const SqModulesKorvoFileAccess &) = delete;
  SqModulesKorvoFileAccess &operator=(const SqModulesKorvoFileAccess &) = delete;

  // Deletes the object when it owns itself.
  void destroy() override;
  // The name tried relative to the requiring script when it ends with ".nut" (or, with
  // SQMODULES_SCRIPTS_WITHOUT_NUT, when it names no folder), else the name itself; empty for an unset named mount.
  void resolveFileName(const char *requested, const char *from_script, std::string &resolved) override;
  // The file's bytes with one zero byte after them; false with "Script file %s (%s) not found" or "Failed to read
  // script file %s (%s)" in error.
  bool readFile(const std::string &resolved, const char *requested, std::vector<char> &bytes,
                std::string &error) override;
  void getSearchTargets(const char *name, bool &native, bool &script) override;

  // The folder of from_script, a '/', and requested, simplified.
  std::string makeRelativeFilename(const char *from_script, const char *requested);

  // When false, names are looked up and files opened in the mounted images only (shared with "korvo.fs").
  static bool tryOpenFilesFromRealFS;

  SqModulesConfigBits configBits;
  // Replaces each resolved name by its canonical absolute path where the system gives one.
  bool useRealPath = false;
  bool selfOwning;

private:
  // The folder part of a script name and the names built from it; reused by every call.
  std::vector<char> scratch;
  const char *simplified(const char *name);
};

// The program's instance: no configuration bits, not self-owning.
extern SqModulesKorvoFileAccess sq_modules_korvo_file_access;
