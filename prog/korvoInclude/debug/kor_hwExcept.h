// Hardware-exception handling, which has no effect on this platform.
#pragma once

struct KorvoHwException
{
  struct ProductInfo;

  // Returns -1: no handler is installed here.
  static int setHandler(const char *thread_name);
  static void removeHandler(int id);
  static void cleanup();
  static void registerProductInfo(ProductInfo *pi);
  static void updateProductInfo(ProductInfo *pi);
};
