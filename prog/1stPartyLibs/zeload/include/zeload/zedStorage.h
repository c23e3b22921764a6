// The cross-project file database: copies of a project's files in other registered folders; a shell for now.
#pragma once

#include <zenmo2/zePath.h>

#include <cstdint>
#include <string>

class ZedStorage
{
public:
  // Would remember that `folder` holds a project of `name`: nothing yet.
  void registerFolder(const ZePath &, const std::string &) {}
  // Would index the folders registered under `name`: nothing yet.
  void loadProject(const std::string &) {}
  // An identical copy of the file in another folder than `leaveOut`: none yet (empty).
  ZePath findFile(const std::string &, const ZePath &, uint64_t) { return ZePath(); }
  // Would end the loader thread: nothing yet.
  void shutdown() {}
};
