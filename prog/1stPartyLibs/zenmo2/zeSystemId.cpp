// The system id: 16 random bytes kept as text in a file whose path the SDK's user sets.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeSystem.h>

#include <openssl/rand.h>

#include <cstdio>

// Keeps a random id in a file and returns it behind the prefix "unknown_". setSystemIdPath()
// reuses a valid file or writes a new id, and remembers the path only if that worked.
// getSystemId() reads and checks the file on each call, and returns the bare prefix when there is
// no valid id.
ZePath ZeSystem::systemIdPath;

namespace
{
bool isSystemId(const char *text, size_t size)
{
  if (size != 36) return false;
  for (size_t i = 0; i < size; i++)
  {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Only uppercase hex passes, matching the %02X format used for writing.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}
} // namespace

std::string ZeSystem::getSystemId()
{
  std::string id = "unknown_";
  std::vector<char> data;
  if (!systemIdPath.str().empty() && ZeFs::loadFile(systemIdPath, data) && isSystemId(data.data(), data.size()))
    id.append(data.data(), data.size());
  return id;
}

bool ZeSystem::setSystemIdPath(const ZePath &path)
{
  std::vector<char> data;
  if (ZeFs::fileExists(path) && ZeFs::loadFile(path, data) && isSystemId(data.data(), data.size()))
  {
    systemIdPath = path;
    return true;
  }

  unsigned char b[16];
  if (RAND_bytes(b, sizeof(b)) != 1)
  {
    ZeDebug::out("Couldn't generate random System ID");
    return false;
  }
  // 32 digits, 4 dashes and the terminator. Only 36 characters are saved, since isSystemId()
  // rejects any other size.
  char text[37];
  snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
           b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  if (!ZeFs::saveFile(path, std::string(text, 36))) return false;
  systemIdPath = path;
  return true;
}
