// The script module "launcher.sciter", still without its DOM functions.
#include "launcherSciter.h"

#include <debug/kor_assert.h>
#include <sqmodules.h>
#include <sqrat.h>

void register_launcher_sciter_module(SqModules *modules)
{
  KOR_ASSERT(modules);
  if (!modules) return;
  modules->addNativeModule("launcher.sciter", Sqrat::Table(modules->sqvm), nullptr);
}
