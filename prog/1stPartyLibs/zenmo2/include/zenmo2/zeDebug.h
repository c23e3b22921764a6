// The SDK debug log: formatted lines, raw text and masked JSON handed to the sinks the host installs.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

class ZeDebug
{
public:
  // A sink receives one zero-terminated piece of output.
  typedef void (*DebugFn)(const char *text);

  // A JSON member whose value never reaches the log.
  struct JsonFilter
  {
    const char *name;     // member name; null or empty entries are skipped
    int32_t divisor;      // 0 or 1: the value is replaced by its length; 2 or more: each of its characters by '*'
    bool anyCase = false; // the name matches ignoring ASCII case
  };

  // Whether the redirect and the external sink get a line end after each line.
  static std::atomic<bool> appendNewLine;
  static std::atomic<bool> appendNewLineExternal;
  // Whether formatted lines begin with the calling thread's number.
  static std::atomic<bool> debugThreads;

  static void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
  static void outVaList(const char *fmt, va_list list) __attribute__((format(printf, 1, 0)));
  // Raw text, control bytes and bytes of 0x80 and above written as spaces, cut to 1024 bytes.
  static void outTab(const char *text, unsigned length);
  // JSON text as outTab writes it, with the values of the members named by `filters` hidden.
  static void outFilteredJson(const char *text, unsigned length, const JsonFilter *filters, unsigned count);

  // The members whose values SDK output never shows: "jwt" and "login" by their length, "token" starred.
  static const JsonFilter secretMembers[3];
  // The secretMembers entry named exactly `name`, or null.
  static const JsonFilter *findSecret(const char *name, size_t length);
  // How a hidden value of `length` bytes is written: "[N bytes]" for a divisor below 2, else a '*' per byte.
  static std::string maskedValue(const JsonFilter &filter, size_t length);

  // Install a sink (or null) and return the one it replaces.
  static DebugFn setExternalDebug(DebugFn fn);
  static DebugFn redirectDebug(DebugFn fn);
};
