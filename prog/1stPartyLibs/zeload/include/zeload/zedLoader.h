// The downloader object: for now only the cross-project file database that the download actions take.
#pragma once

#include <zeload/zedStorage.h>

class ZedLoader
{
public:
  ZedLoader() = default;
  ~ZedLoader() = default;
  ZedLoader(const ZedLoader &) = delete;
  ZedLoader &operator=(const ZedLoader &) = delete;

  ZedStorage storage;
};
