// The crash-report binder: the records a crash report carries, the crash handler's set-up, dumps on demand, and the
// hand-off of every minidump to the crash-sender program.
#pragma once

#include <generic/kor_vector.h>
#include <util/kor_string.h>

#include <cstdint>

namespace google_breakpad
{
class MinidumpDescriptor;
}

namespace breakpad
{
// One crash or dump on demand; all zeros means nothing is known. The texts are borrowed until the report is done.
struct CrashInfo
{
  int32_t type;          // 1 is a hang
  const char *crashType; // overrides the configuration's crash type
  const char *message;   // set to "Exception" by the filter when null
  const char *file;
  int32_t line;
  bool onDemand;
  bool dumpSucceeded;
  const char *productName; // replaces the product name
};

// The running product. `Product(false)` leaves every field empty.
struct Product
{
  String version;
  String name;
  String buildId;     // build date and time run together: 2025Dec23120608
  String startupTime; // seconds since the Unix epoch, decimal
  String releaseChannel;
  String comments;
  kor::Vector<String> commandLine; // the executable, then the arguments (those with a blank in \" quotes)

  explicit Product(bool fill = true);
};

typedef void (*CrashCallback)(const CrashInfo &crash);
typedef void (*PreprocessCallback)(CrashInfo &crash);

// How reports are made and delivered.
struct Configuration
{
  bool silent = false;
  kor::Vector<String> urls;
  String userAgent;
  String dumpFolder; // must not be empty
  String logPath;
  kor::Vector<String> files;
  String senderPath; // absolute; empty: no sender
  String systemId;
  uint64_t userId = 0;
  String crashType;
  String locale;
  String environment;
  String productTitle;
  String d3dDriver;
  String gpuVendor;
  CrashCallback cleanupCb = nullptr;         // after the hand-off, always
  CrashCallback notifyCb = nullptr;          // after the hand-off unless silent, before cleanupCb
  PreprocessCallback preprocessCb = nullptr; // before the dump is written

  // The executable's folder + "bpreport"; empty with the option disable_breakpad, or when the folder is unknown.
  static String getSenderPath();
};

// The binder state: configuration, product and the crash at hand.
struct Context
{
  Configuration configuration;
  Product product{false};
  CrashInfo crash{};
};

// Takes over both records (they are left empty), adds the add_file_to_report options' files and installs the crash
// handler for dumpFolder. A relative senderPath is refused (no sender is started). Launcher arguments whose option
// name holds token, password, passwd, secret, auth, cookie, session or key, and URL query values, are kept as "***".
void init(Product &&product, Configuration &&configuration);
// Copies the non-empty text fields of the product (not its command line).
void configure(const Product &product);
void shutdown();
bool is_enabled();
// Writes a minidump now: the message after the last path separator before its first comma becomes the assertion
// expression, the file its file and the line its line.
void dump(const CrashInfo &crash);

void add_file_to_report(const char *path);
// Removes every equal entry.
void remove_file_from_report(const char *path);
void set_user_id(uint64_t id);
void set_locale(const char *locale);
void set_environment(const char *environment);
void set_product_title(const char *title);
void set_d3d_driver_data(const char *driver, const char *vendor);
// The binder state, or null before init.
Context *get_configuration();
void reload_args();
void reset_args();

typedef bool (*FilterCb)(void *context);
typedef bool (*UploadCb)(const google_breakpad::MinidumpDescriptor &descriptor, void *context, bool succeeded);
FilterCb get_filter_cb();
UploadCb get_upload_cb();

// The crash handler's callbacks: the filter marks the process as in its fatal path, sets a null message to
// "Exception", runs preprocessCb and always lets the dump be written; upload starts the sender in a child process
// (no heap between fork and exec), runs the callbacks and clears the crash record.
bool filter(void *context);
bool upload(const google_breakpad::MinidumpDescriptor &descriptor, void *context, bool succeeded);
void preprocess(Context *context);
void postprocess(Context *context);
} // namespace breakpad
