// Hardware-exception handling, which has no effect on this platform.
#pragma once

struct KorvoException;

struct KorvoHwException
{
  struct ProductInfo;

  // Returns -1: no handler is installed here.
  static int setHandler(const char *thread_name);
  static void removeHandler(int id);
  static void cleanup();
  static void registerProductInfo(ProductInfo *pi);
  static void updateProductInfo(ProductInfo *pi);
  // Writes the exception's code and message to the debug console; with `terminate` ends the process with code 2.
  static void reportException(KorvoException &e, bool terminate, const char *add_message = nullptr);
};
