// The modal message box through FLTK, or standard error when there is no display to show it on. FLTK and X11 live
// in a module loaded on the first box (from beside the executable when it lies there, else from the build when no
// other user can have changed it), so programs that never show one never load them.
#include <osApiWrappers/kor_messageBox.h>

#include "messageBoxFltk.h"

#include <debug/kor_log.h>

#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Buttons in fl_choice argument order and the result of each. Closing the dialog counts as the first.
struct MessageBoxButtons
{
  const char *label[3];
  int result[3];
};

static const MessageBoxButtons *buttons_for(int type)
{
  static const MessageBoxButtons ok = {{"OK", nullptr, nullptr}, {1, 1, 1}};
  static const MessageBoxButtons sets[] = {
      {{"Cancel", "OK", nullptr}, {2, 1, 2}},     // 1
      {{"No", "Yes", nullptr}, {2, 1, 2}},        // 2
      {{"Cancel", "Retry", nullptr}, {2, 1, 2}},  // 3
      {{"Retry", "Abort", "Ignore"}, {2, 1, 3}},  // 4
      {{"No", "Yes", "Cancel"}, {2, 1, 3}},       // 5
      {{"Try", "Cancel", "Continue"}, {2, 1, 3}}, // 6
  };
  type &= 0xF;
  if (type >= 1 && type <= 6) return &sets[type - 1];
  return &ok;
}

// Whether the path and every folder above it, as written, are owned by this user or the superuser and writable by
// nobody else (a sticky folder such as /tmp excepted: there only an entry's owner may replace it). A link counts by
// its owner, as its own bits mean nothing.
static bool path_chain_trusted(std::string part)
{
  const uid_t self = geteuid();
  for (;;)
  {
    struct stat st;
    if (lstat(part.c_str(), &st) != 0) return false;
    if (st.st_uid != 0 && st.st_uid != self) return false;
    const bool openToOthers = !S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (openToOthers && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))) return false;
    if (part == "/") return true;
    const size_t slash = part.rfind('/');
    part = slash == 0 ? std::string("/") : part.substr(0, slash);
  }
}

bool kor_module_path_trusted(const char *path)
{
  if (!path || path[0] != '/') return false;
  char real[PATH_MAX];
  // Both the path as written (its links) and the file it leads to (the folders dlopen really walks).
  return path_chain_trusted(path) && realpath(path, real) && path_chain_trusted(real);
}

// The module's file: the one beside the executable, as an installed program carries it, else the one the build
// made, when nobody but this user and the superuser can have put it there.
static std::string fltk_module_path()
{
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n > 0)
  {
    std::string beside(exe, size_t(n));
    beside = beside.substr(0, beside.rfind('/') + 1) + KOR_MESSAGE_BOX_MODULE_NAME;
    if (access(beside.c_str(), R_OK) == 0) return beside;
  }
  if (kor_module_path_trusted(KOR_MESSAGE_BOX_MODULE)) return KOR_MESSAGE_BOX_MODULE;
  logerr("%s: %s is not loaded: it, or a folder above it, may be changed by other users", "os_message_box",
         KOR_MESSAGE_BOX_MODULE);
  return std::string();
}

// The module's entry point, loaded on the first call (with the caller's lock held); null, with the loader's
// reason logged once, when the module can't be loaded.
static kor_fltk_message_box_t fltk_entry()
{
  static bool tried = false;
  static kor_fltk_message_box_t entry = nullptr;
  if (tried) return entry;
  tried = true;
  const std::string path = fltk_module_path();
  if (path.empty()) return nullptr;
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module) entry = (kor_fltk_message_box_t)dlsym(module, KOR_FLTK_MESSAGE_BOX_ENTRY);
  if (entry) return entry;
  const char *why = dlerror();
  logerr("%s: can't load %s: %s", "os_message_box", path.c_str(), why ? why : "no entry point");
  if (module) dlclose(module);
  return nullptr;
}

int os_message_box(const char *text, const char *caption, int type)
{
  logdbg("%s(%s, %s, %d)", "os_message_box", text, caption, type);
  if (!text || !caption)
  {
    logdbg("%s no text or caption", "os_message_box");
    return -1;
  }

  const MessageBoxButtons *b = buttons_for(type);
  // FLTK keeps global state: one dialog at a time.
  static std::mutex fltk_lock;
  std::lock_guard<std::mutex> guard(fltk_lock);
  kor_fltk_message_box_t show = fltk_entry();
  int pressed = show ? show(text, caption, b->label) : -1;
  // Without a display, or without the module that draws the dialog, the text goes to standard error.
  if (pressed < 0)
  {
    fprintf(stderr, "%s: %s\n", caption, text);
    return b->result[0];
  }
  return b->result[pressed];
}
