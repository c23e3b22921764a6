// Test fixture of the module-system tests: a temporary tree of script files, a VM with the standard error
// handlers and a module system over the tree's "app" folder.
#pragma once

#include <sqmodules.h>
#include <sqstdaux.h>

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{
std::string out, errs;

void print_out(HSQUIRRELVM, const SQChar *fmt, ...)
{
  char buf[2048];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  out += buf;
}
void print_err(HSQUIRRELVM, const SQChar *fmt, ...)
{
  char buf[2048];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  errs += buf;
}

// A temporary folder with script files, a VM with the standard error handlers and a module system over it.
struct ModuleTree : ::testing::Test
{
  ModuleTree()
  {
    out.clear();
    errs.clear();
    char tmpl[] = "/tmp/sqmodulesXXXXXX";
    root = mkdtemp(tmpl);
    mkdir((root + "/lib").c_str(), 0700);
    mkdir((root + "/app").c_str(), 0700);
    v = sq_open(1024);
    sq_setprintfunc(v, print_out, print_err);
    sqstd_seterrorhandlers(v);
    access = new SqModulesFolderAccess({root + "/app"});
    modules = new SqModules(v, access);
  }
  ~ModuleTree() override
  {
    delete modules;
    delete access;
    sq_close(v);
    for (const std::string &f : files) unlink((root + "/" + f).c_str());
    rmdir((root + "/lib").c_str());
    rmdir((root + "/app/sub").c_str());
    rmdir((root + "/app").c_str());
    rmdir(root.c_str());
  }
  void write(const std::string &name, const std::string &text)
  {
    if (name.rfind("app/sub/", 0) == 0) mkdir((root + "/app/sub").c_str(), 0700);
    FILE *f = fopen((root + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    files.push_back(name);
  }
  // Runs app/NAME as the main module; false with the error text in err.
  bool runMain(const char *name)
  {
    SQInteger top = sq_gettop(v);
    Sqrat::Object exports;
    bool ok = modules->requireModule(name, true, SqModules::__main__, exports, err);
    EXPECT_EQ(sq_gettop(v), top);
    EXPECT_TRUE(modules->runningScripts.empty());
    EXPECT_TRUE(modules->runningClosures.empty());
    return ok;
  }

  std::string root, err;
  std::vector<std::string> files;
  HSQUIRRELVM v;
  SqModulesFolderAccess *access;
  SqModules *modules;
};
} // namespace
