// A resolver that knows a few names and fails the rest, standing in for the platform's while it is installed.
#pragma once

#include "../socketsInternal.h"

#include <atomic>

// "game.example" is 10.1.2.3 and "v6.example" is fd00::5; every other name is EAI_NONAME.
class FakeResolver
{
public:
  FakeResolver();
  ~FakeResolver();
  FakeResolver(const FakeResolver &) = delete;
  FakeResolver &operator=(const FakeResolver &) = delete;

  // Names asked for since installation.
  static int calls();

private:
  SocketResolver prev;
};
