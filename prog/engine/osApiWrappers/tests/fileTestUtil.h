// Helpers of the file-layer tests: the shared test helpers and base paths emptied around a test.
#pragma once

#include <osApiWrappers/kor_basePath.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

// Base paths set for one test: the list is emptied before and after.
struct BasePaths
{
  BasePaths() { kd_clear_base_paths(); }
  ~BasePaths() { kd_clear_base_paths(); }
};
