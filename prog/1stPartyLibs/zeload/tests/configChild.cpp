// Prints the configuration folder the file database would use, so that tests can set its environment.
#include <zeload/zedStorage.h>

#include <cstdio>

int main()
{
  printf("%s\n", zed_config_folder().str().c_str());
  return 0;
}
