// Base of the engine's exceptions: a code, a fixed message and the call stack of the throw.
#pragma once

#include <osApiWrappers/kor_stackHlp.h>

#include <cstdint>

// Thrown by value, caught by reference; catch KorvoException& to catch every engine failure.
class KorvoException
{
public:
  static constexpr int STACK_DEPTH = 32;

  int32_t code;
  const char *message; // a static text, never freed
  void *stack[STACK_DEPTH];

  KorvoException(int32_t code, const char *message) : code(code), message(message)
  {
    stackhlp_fill_stack(stack, STACK_DEPTH, 0);
  }
  virtual ~KorvoException() {}
};
