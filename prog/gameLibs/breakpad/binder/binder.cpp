// The crash-report binder: the process-wide report records, the crash handler's callbacks, and the crash sender's
// command line, built in a forked child without heap.
#include <breakpad/binder.h>

#include "binderInternal.h"

#include <breakpad/exceptionHandler.h>
#include <debug/kor_assert.h>
#include <debug/kor_buildStamp.h>
#include <debug/kor_fatal.h>
#include <debug/kor_log.h>
#include <folders/folders.h>
#include <osApiWrappers/kor_unicode.h>
#include <startup/kor_argv.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace breakpad
{
namespace
{
// Connects the crash handler to a separate sender process through one heap-allocated Context.
// init() moves the product and configuration into it and passes it to the handler, which hands it
// back to filter() before a dump is written and to upload() after. upload() forks, and the child
// turns the Context into an argument vector and executes the sender, while the parent goes on to
// the notify and cleanup callbacks. The setters edit the same Context, so they have no effect
// before init() or after shutdown(), and their last values are the ones a report carries.
constexpr int MAX_CLI_ARGUMENTS = 255; // entries of the sender's vector, the closing null included
constexpr int EXE_PATH_BUF = 516;

Context *context = nullptr;
google_breakpad::ExceptionHandler *handler = nullptr;
// Holds borrowed pointers into the Context, the dump path and user_id_text, so it is valid only
// while those live and until the next build.
const char *sender_args[MAX_CLI_ARGUMENTS];
// Large enough for the 20 digits of the greatest 64-bit number and the closing zero.
char user_id_text[32];

const char *const SECRET_WORDS[] = {"token", "password", "passwd", "secret", "auth", "cookie", "session", "key"};
const char MASK[] = "***";

// A word counts anywhere in the name and in any case: "authToken" matches, and so does "keyboard"
// through "key". The length bounds the search, because the name is usually followed by its value
// in the same text.
bool has_secret_word(const char *name, size_t len)
{
  for (const char *word : SECRET_WORDS)
  {
    size_t w = strlen(word);
    for (size_t i = 0; i + w <= len; i++)
      if (strncasecmp(name + i, word, w) == 0) return true;
  }
  return false;
}

// A URL's query values become "***".
void mask_query_values(String &arg)
{
  const char *scheme = strstr(arg.str(), "://");
  const char *query = scheme ? strchr(scheme, '?') : nullptr;
  if (!query) return;
  String out(arg.allocator());
  out.append(arg.str(), int(query - arg.str()));
  for (const char *p = query; *p;)
  {
    size_t field = strcspn(p + 1, "&#") + 1; // the separator and the key=value pair after it
    const char *eq = (const char *)memchr(p, '=', field);
    // The fragment is copied whole and ends the loop, even if it holds '=' or '&'.
    if (*p == '#')
    {
      out.append(p, int(strlen(p)));
      break;
    }
    if (eq)
    {
      out.append(p, int(eq + 1 - p));
      out.append(MASK, 3);
    }
    else
      out.append(p, int(field));
    p += field;
  }
  arg = out;
}

// Masks secret option values in place: "-name value" (the next entry) and "-name=value"/"-name:value". Entries
// wrapped in \" quotes (they hold a blank) are looked at inside the quotes.
void mask_secrets(kor::Vector<String> &args)
{
  // Entry 0 is the path of the executable, not an option.
  for (uint32_t i = 1; i < args.size(); i++)
  {
    String &a = args[i];
    // Each wrapper is two characters, so at least four are needed before both ends can be present.
    bool quoted = a.length() >= 4 && a.prefix("\\\"") && a.suffix("\\\"");
    const char *text = a.str() + (quoted ? 2 : 0);
    size_t len = size_t(a.length()) - (quoted ? 4 : 0);
    if (text[0] == '-')
    {
      const char *name = text;
      while (*name == '-') name++;
      size_t nameLen = strcspn(name, "=:");
      // In a quoted entry the scan may run into the closing wrapper. The count is then not below
      // the inner length, which correctly reads as no separator.
      if (nameLen < len - size_t(name - text))
      {
        if (has_secret_word(name, nameLen))
        {
          // Built in a second string, because name points into the text of a. The separator is
          // kept: "-token=abc" becomes "-token=***".
          String masked(a.allocator());
          masked.append(a.str(), int(name + nameLen + 1 - a.str()));
          masked.append(MASK, 3);
          if (quoted) masked.append("\\\"", 2);
          a = masked;
        }
        continue;
      }
      // A next entry that starts with '-' is another option, not this one's value. The increment
      // steps over the value just masked.
      if (has_secret_word(name, len - size_t(name - text)) && i + 1 < args.size() && args[i + 1].str()[0] != '-')
        args[++i] = MASK;
      continue;
    }
    mask_query_values(a);
  }
}

bool is_absolute(const String &path)
{
  return path.str()[0] == '/';
}

// Writes the digits backwards from end and returns the first one, so the caller's buffer must have
// 21 bytes before end. The do loop makes 0 come out as "0".
char *format_u64(char *end, uint64_t v)
{
  *--end = 0;
  do *--end = char('0' + v % 10);
  while (v /= 10);
  return end;
}

// The sender's command line, built in static storage: no heap, no locks. Option values point into the state.
void build_sender_args(const Context &c, const char *dumpPath)
{
  const Configuration &cfg = c.configuration;
  const Product &p = c.product;
  const CrashInfo &crash = c.crash;
  int n = 0;
  auto add = [&n](const char *arg)
  {
    // Entries past 254 are dropped, which keeps the last slot free for the closing null.
    if (n < MAX_CLI_ARGUMENTS - 1) sender_args[n++] = arg;
  };
  auto pair = [&add](const char *option, const char *value)
  {
    add(option);
    add(value);
  };

  add(cfg.senderPath.str());
  pair("--Version", p.version.str());
  // Values set for this crash take precedence over the configured ones, here and for --crashtype.
  pair("--ProductName", crash.productName ? crash.productName : p.name.str());
  pair("--D3DDriver", cfg.d3dDriver.str());
  pair("--GPUVendor", cfg.gpuVendor.str());
  pair("--BuildID", p.buildId.str());
  pair("--StartupTime", p.startupTime.str());
  pair("--ReleaseChannel", p.releaseChannel.str());
  if (!p.comments.empty()) pair("--Comments", p.comments.str());
  pair("--Hang", crash.type == 1 ? "1" : "0");
  pair("--lang", cfg.locale.str());
  pair("--log", cfg.logPath.str());
  pair("--silent", cfg.silent ? "1" : "0");
  pair("--dump_path", dumpPath);
  for (const String &url : cfg.urls) pair("--url", url.str());
  pair("--useragent", cfg.userAgent.str());
  pair("--crashtype", crash.crashType ? crash.crashType : cfg.crashType.str());
  if (!cfg.systemId.empty()) pair("--systemid", cfg.systemId.str());
  if (!cfg.environment.empty()) pair("--env", cfg.environment.str());
  pair("--uid", format_u64(user_id_text + sizeof user_id_text, cfg.userId));

  // What does not fit: --file entries from the end first, then the end of the launcher's command line.
  int room = MAX_CLI_ARGUMENTS - 1 - n;
  // Counts the "--" separator as well as the launcher's arguments.
  int tail = p.commandLine.empty() ? 0 : 1 + int(p.commandLine.size());
  int files = int(cfg.files.size());
  // With room 20, tail 11 and 6 files, 12 + 11 is too much, so files becomes (20 - 11) / 2 = 4 and
  // 8 + 11 fits.
  if (2 * files + tail > room) files = room - tail > 0 ? (room - tail) / 2 : 0;
  // Reached with a tail longer than the room: room 20 and tail 31 leave no files and a tail of 20,
  // "--" and 19 arguments. Below two entries the separator would stand alone, so it goes too.
  if (2 * files + tail > room) tail = room - 2 * files >= 2 ? room - 2 * files : 0;
  for (int i = 0; i < files; i++) pair("--file", cfg.files[i].str());
  if (tail)
  {
    add("--");
    for (int i = 0; i < tail - 1; i++) add(p.commandLine[i].str());
  }
  sender_args[n] = nullptr;
}

// The child's whole life: the command line, then exec; never returns.
[[noreturn]] void run_sender(const Context &c, const char *dumpPath)
{
  build_sender_args(c, dumpPath);
  errno = 0;
  // Returns only on failure; all that follows is the error report.
  execv(c.configuration.senderPath.str(), (char *const *)sender_args);
  int err = errno;
  // One write, so that the text does not interleave with the crashing process's output.
  static char text[1024];
  size_t n = 0;
  auto add = [&n](const char *part)
  {
    for (; *part && n < sizeof text; part++) text[n++] = *part;
  };
  char code[24];
  // Gives the untranslated description, or null for an unknown number. strerror could go through
  // locale data and allocate.
  const char *desc = strerrordesc_np(err);
  add(c.product.name.str());
  add(": Could not execute ");
  add(c.configuration.senderPath.str());
  add(": (");
  if (err < 0) add("-");
  add(format_u64(code + sizeof code, uint64_t(err < 0 ? -int64_t(err) : err)));
  add(") ");
  add(desc ? desc : "");
  syscall(SYS_write, 2, text, n);
  // Not exit(): the exit handlers and unflushed stdio buffers in this copy of memory belong to the
  // crashed process.
  _exit(1);
}
} // namespace

namespace internal
{
bool fill_assertion(const CrashInfo &crash, MDRawAssertionInfo &info)
{
  memset(&info, 0, sizeof info);
  if (const char *msg = crash.message)
  {
    const char *start = msg;
    // Cuts the folders off a leading source path: "src/game/a.cpp,12: boom" becomes "a.cpp,12:
    // boom". Without a comma the whole message is kept.
    if (const char *comma = strchr(msg, ','))
      for (const char *p = comma; p > msg + 1;)
        if (*--p == '/' || *p == '\\')
        {
          start = p + 1;
          break;
        }
    utf8_to_utf16(start, int(strlen(start)), info.expression, 128);
  }
  if (crash.file) utf8_to_utf16(crash.file, int(strlen(crash.file)), info.file, 128);
  info.line = uint32_t(crash.line);
  // Tests the pointers, not the texts: an empty message still makes a record.
  return crash.message || crash.file;
}

// Each call overwrites the vector returned by the one before.
const char *const *sender_command_line(const Context &c, const char *dumpPath)
{
  build_sender_args(c, dumpPath);
  return sender_args;
}

void mask_secret_arguments(kor::Vector<String> &args)
{
  mask_secrets(args);
}
} // namespace internal

// With false the fields stay as default-constructed; init() uses that to reset its argument
// cheaply.
Product::Product(bool fill)
{
  if (!fill) return;
  version = "0.0.0.0";
  name = "Unknown";
  releaseChannel = "dev";
  char month[6] = {}, day[6] = {}, year[6] = {}, hours[6] = {}, minutes[6] = {}, seconds[6] = {};
  // The widths leave room for the closing zero, and a field that does not parse stays empty. "Mar
  // 7 2031" and "12:34:56" give the id "2031Mar7123456".
  sscanf(korvo_exe_build_date, "%5s %5s %5s", month, day, year);
  sscanf(korvo_exe_build_time, "%2s:%2s:%2s", hours, minutes, seconds);
  char text[64];
  snprintf(text, sizeof text, "%s%s%s%s%s%s", year, month, day, hours, minutes, seconds);
  buildId = text;
  snprintf(text, sizeof text, "%llu", (unsigned long long)time(nullptr));
  startupTime = text;

  if (!kgs_argv || !kgs_argv[0]) return;
  char exe[EXE_PATH_BUF] = {};
  // readlink adds no closing zero. The cleared buffer and the limit one below its size supply it.
  ssize_t len = readlink("/proc/self/exe", exe, EXE_PATH_BUF - 1);
  commandLine.push_back(String(len >= 1 && len <= EXE_PATH_BUF - 1 ? exe : kgs_argv[0]));
  for (int i = 1; i < kgs_argc; i++)
  {
    String arg(kgs_argv[i]);
    // mask_secrets() recognises this wrapping, so both must change together.
    if (strchr(kgs_argv[i], ' ')) arg.printf(0, "\\\"%s\\\"", kgs_argv[i]);
    commandLine.push_back(std::move(arg));
  }
}

// An empty result means that no sender is started; dumps can still be written.
String Configuration::getSenderPath()
{
  int it = 1;
  if (kgs_argv && kgs_get_argv("disable_breakpad", it, nullptr)) return String();
  String fullpath = folders::get_exe_dir();
  KOR_ASSERT(!fullpath.empty());
  // The sender is started by an absolute path only: without the folder there is none.
  if (fullpath.empty()) return String();
  // No separator is added, so the folder must already end with one.
  fullpath.append("bpreport", 8);
  return fullpath;
}

void init(Product &&product, Configuration &&configuration)
{
  KOR_ASSERT(!context && !handler);
  if (context || handler) return;
  context = new Context{std::move(configuration), std::move(product), {}};
  // Leaves the caller's moved-from objects in a defined, empty state.
  configuration = Configuration();
  product = Product(false);

  // Runs after the Context exists, since add_file_to_report() ignores calls without one.
  for (int it = 1; kgs_argv && it < kgs_argc;)
    if (const char *file = kgs_get_argv("add_file_to_report", it, nullptr)) add_file_to_report(file);

  Configuration &cfg = context->configuration;
  // execv resolves a relative path against the working folder, which -rootdir moves.
  if (!cfg.senderPath.empty() && !is_absolute(cfg.senderPath))
  {
    logerr("breakpad: the crash sender path '%s' is not absolute; no sender will be started", cfg.senderPath.str());
    cfg.senderPath = "";
  }
  // The launcher's command line goes into the report: no secrets in it.
  mask_secrets(context->product.commandLine);

  KOR_ASSERT(!cfg.dumpFolder.empty());
  // The Context stays without a handler: the setters work, but is_enabled() is false and dump()
  // does nothing.
  if (cfg.dumpFolder.empty()) return;
  handler = new google_breakpad::ExceptionHandler(google_breakpad::MinidumpDescriptor(cfg.dumpFolder.str()), filter,
                                                  upload, context, true, -1);
  KOR_ASSERT(handler);
}

// Empty fields leave the current value, so this cannot clear one. The command line is not taken
// over.
void configure(const Product &p)
{
  if (!context) return;
  Product &own = context->product;
  for (auto field : {&Product::version, &Product::name, &Product::buildId, &Product::startupTime,
                     &Product::releaseChannel, &Product::comments})
    if (!(p.*field).empty()) own.*field = p.*field;
}

void shutdown()
{
  // The handler goes first: its callbacks use the Context, and its destructor puts the previous
  // signal handlers back.
  delete handler;
  handler = nullptr;
  delete context;
  context = nullptr;
}

bool is_enabled()
{
  return context && handler;
}

void dump(const CrashInfo &crash)
{
  if (!context || !handler) return;
  context->crash = crash;
  context->crash.onDemand = true;
  MDRawAssertionInfo info;
  // Taken before the handler runs preprocess(), so the record holds the caller's message and not
  // the default "Exception".
  bool withRecord = internal::fill_assertion(context->crash, info);
  handler->writeMinidump(withRecord ? &info : nullptr);
}

void add_file_to_report(const char *path)
{
  if (!context || !path || !*path) return;
  context->configuration.files.push_back(String(path));
}

void remove_file_from_report(const char *path)
{
  if (!context || !path || !*path) return;
  kor::Vector<String> &files = context->configuration.files;
  // Goes backwards, so that an erase does not shift entries still to be visited. Duplicates are
  // all removed.
  for (uint32_t i = files.size(); i-- > 0;)
    if (strcmp(files[i].str(), path) == 0) files.erase(files.begin() + i);
}

void set_user_id(uint64_t id)
{
  if (!context) return;
  context->configuration.userId = id;
  reset_args();
}

void set_locale(const char *locale)
{
  if (context) context->configuration.locale = locale;
}

void set_environment(const char *environment)
{
  if (context) context->configuration.environment = environment;
}

void set_product_title(const char *title)
{
  if (context) context->configuration.productTitle = title;
}

void set_d3d_driver_data(const char *driver, const char *vendor)
{
  if (!context) return;
  context->configuration.d3dDriver = driver;
  context->configuration.gpuVendor = vendor;
}

Context *get_configuration()
{
  return context;
}

// Nothing to refresh: the command line is built anew from the Context for each report.
void reload_args() {}
void reset_args() {}

FilterCb get_filter_cb()
{
  return filter;
}

UploadCb get_upload_cb()
{
  return upload;
}

void preprocess(Context *c)
{
  if (!c) return;
  if (!c->crash.message) c->crash.message = "Exception";
  if (c->configuration.preprocessCb) c->configuration.preprocessCb(c->crash);
}

void postprocess(Context *c)
{
  if (!c) return;
  if (c->configuration.notifyCb && !c->configuration.silent) c->configuration.notifyCb(c->crash);
  if (c->configuration.cleanupCb) c->configuration.cleanupCb(c->crash);
  // Clears the crash data so that the next report does not inherit this one's texts or on-demand
  // mark.
  memset((void *)&c->crash, 0, sizeof c->crash);
}

// Returning true lets the handler go on; on false it would write no dump and not call upload().
bool filter(void *ctx)
{
  g_debug_is_in_fatal.exchange(1);
  preprocess((Context *)ctx);
  return true;
}

// Not instrumented by AddressSanitizer: before the sender's no-return call it would look up the stack of the forked
// child's thread, which runs on the crash handler's alternate stack, and stop the child there.
__attribute__((no_sanitize("address"))) bool upload(const google_breakpad::MinidumpDescriptor &descriptor, void *ctx,
                                                    bool succeeded)
{
  Context *c = (Context *)ctx;
  if (!c) return succeeded;
  // Does not depend on succeeded: the sender is started with the path that was tried even if the
  // dump failed.
  if (!c->configuration.senderPath.empty())
  {
    // The raw system call: the crashed process runs no fork handlers. The parent does not wait.
    if (syscall(SYS_fork) == 0) run_sender(*c, descriptor.path());
  }
  // Set after the fork, so the callbacks in the parent see it but the child's copy does not.
  c->crash.dumpSucceeded = succeeded;
  postprocess(c);
  return succeeded;
}
} // namespace breakpad
