// The statsd client: the process-wide connection, the two line forms, the send functions and the queue that
// holds lines while the server's name is being resolved.
#include <statsd/statsd.h>

#include <debug/kor_assert.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_sockets.h>
#include <osApiWrappers/kor_spinlock.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace statsd
{
// init_impl reads the text out of these wrappers and copies it. An environment whose text is null
// leaves the client in the prefixed form.
const Env Env::production{"production"};
const Env Env::test{"test"};
const Application Application::client{"client"};
const Application Application::dedicated{"dedicated"};
const MetricFormat MetricFormat::statsd{"statsd"};
const MetricFormat MetricFormat::influx{"influx"};
const MetricFormat MetricFormat::influx_test{"influx_test"};

namespace internal
{
// The fixed tags of the tagged form. init_impl fills them through set_tag, which stores strmem
// copies and frees the old copy on replacement. In format_tagged a null platform or hostcl is left
// out together with its key, while the other four always write their key.
const char *env = nullptr, *circuit = nullptr, *application = nullptr, *platform = nullptr, *project = nullptr,
           *hostcl = nullptr;
} // namespace internal

namespace
{
constexpr int QUEUE_SIZE = 64;
// One line of MAX_LINE bytes and its terminator. Every buffer given to LineWriter must be this
// large, because the writer takes no size.
constexpr int LINE_BUF = int(MAX_LINE) + 1;
constexpr int PREFIX_BUF = 256;
constexpr int WOULD_BLOCK = EAGAIN;

// The one UDP socket that all senders share. Connecting it fixes the peer, so the send calls carry
// no address. It tests false while closed, which have_connection and on_resolved rely on.
sockets::Socket stats_sock(OSAF_IPV4, OST_UDP, false);
bool sockets_initialized = false;
ILogger *logger = nullptr;
// A strmem copy owned here, each key in it followed by a dot. While it is null, statsd_send drops
// its metrics silently; the tagged form does not use it.
char *prefix = nullptr;
bool useNewMetricFormat = false;
// Relaxed access is enough, as the flag guards no other data. Besides enable, set_prefix clears it
// when the keys do not fit.
std::atomic<bool> sending_enabled{true};

// Senders on any thread fill the queue while the main-thread completion drains it, so the queue and the flag are
// guarded by one spin lock, held only to move a line in or out.
OSSpinlock queue_lock;
// The first `queued` entries are strmem copies owned by the queue until on_resolved takes them out
// and frees them.
char *g_send_queue[QUEUE_SIZE];
int queued = 0;
// Atomic so that senders can test it without the lock. A sender that sees it set must test it
// again under queue_lock before adding a line.
std::atomic<bool> g_async_resolve_in_progress{false};
// Which resolution the completion belongs to; a completion of an abandoned one is ignored.
unsigned resolve_generation = 0;

__attribute__((format(printf, 1, 2))) void logerr(const char *fmt, ...)
{
  // Without a logger, messages are dropped, so the client can be called before init.
  if (!logger) return;
  va_list args;
  va_start(args, fmt);
  logger->logerrImpl(fmt, args);
  va_end(args);
}

__attribute__((format(printf, 1, 2))) void debug(const char *fmt, ...)
{
  if (!logger) return;
  va_list args;
  va_start(args, fmt);
  logger->debugImpl(fmt, args);
  va_end(args);
}

const char *error_text(int code, char *buf, int size)
{
  return os_socket_error_str(code, buf, size);
}

// Bytes that would end a name, a tag or the value in the line protocol.
bool reserved_byte(unsigned char c)
{
  // The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 text, do not compare as
  // negative and count as control bytes.
  return c == ':' || c == '|' || c == ',' || c == '=' || c == ' ' || c < 0x20 || c == 0x7f;
}

// Builds a line part by part, as snprintf into the room left would: a part fits when it and a terminator do.
class LineWriter
{
public:
  explicit LineWriter(char *buffer) : buf(buffer) { buf[0] = 0; }

  // Marks where a part starts; end() takes back everything written since then, so a part may
  // consist of several raw and clean calls.
  void begin() { mark = len; }
  void raw(const char *s) { put(s, false); }
  // Replaces each reserved byte by one '_', so a caller's text can neither add a separator nor
  // change the length counted for it.
  void clean(const char *s) { put(s, true); }
  // Ends a part: true when it fitted; otherwise the part is taken back.
  bool end()
  {
    if (len < size_t(LINE_BUF)) return true;
    // The buffer is cut back to the last whole part and stays terminated, which lets send_internal
    // log what had fitted.
    len = mark;
    buf[len] = 0;
    return false;
  }
  int length() const { return int(len); }

private:
  void put(const char *s, bool sanitize)
  {
    // A null text adds nothing, as with an unset fixed tag.
    if (!s) return;
    const size_t n = strlen(s);
    // What fits is written (the terminator always does); the length counts everything, so end() sees an overflow.
    const size_t at = len < size_t(LINE_BUF) - 1 ? len : size_t(LINE_BUF) - 1;
    // With a MAX_LINE of 995, a 10-byte text at length 990 has 5 bytes copied while len grows to
    // 1000, so end() sees the overflow. Later puts of the same part then start at 995 and copy
    // nothing, which keeps every write inside the buffer.
    const size_t w = n < size_t(LINE_BUF) - 1 - at ? n : size_t(LINE_BUF) - 1 - at;
    if (sanitize)
      for (size_t i = 0; i < w; i++) buf[at + i] = reserved_byte((unsigned char)s[i]) ? '_' : s[i];
    else
      memcpy(buf + at, s, w);
    buf[at + w] = 0;
    len += n;
  }

  char *buf;
  size_t len = 0;
  size_t mark = 0;
};

// The decimal digits of v (what "%lu" writes), without the cost of the formatter.
void format_unsigned(char *out, unsigned long v)
{
  // A 64-bit value has at most 20 digits.
  char digits[24];
  int n = 0;
  // The digits come out lowest first and are copied back in reverse: 120 is stored as 0, 2, 1. The
  // loop runs at least once, so zero gives "0".
  do digits[n++] = char('0' + v % 10);
  while (v /= 10);
  while (n) *out++ = digits[--n];
  *out = 0;
}

// The value as "%ld" writes it, or as `floatFormat` writes the float.
void format_value(char *out, size_t size, long value, float fvalue, bool isFloat, const char *floatFormat)
{
  if (isFloat)
  {
    // The callers' 64 bytes hold even the largest float under "%f": 39 digits, the point, six
    // decimals and a sign.
    snprintf(out, size, floatFormat, double(fvalue));
    return;
  }
  if (value < 0) *out++ = '-';
  // Negating in unsigned arithmetic also works for the smallest long, whose positive value does
  // not fit in a long. For -5 it gives 5 after the minus sign written above.
  format_unsigned(out, value < 0 ? 0UL - (unsigned long)value : (unsigned long)value);
}

// Sends one line, or queues a copy while a resolution is in progress.
void deliver(const char *line, int len, const char *fn)
{
  if (g_async_resolve_in_progress.load(std::memory_order_acquire))
  {
    debug("%s: [STATSD] schedule message for send after resolve", fn);
    // The caller's line lives on its stack, so the queue needs its own copy. It is made before the
    // spin lock is taken, to keep the allocation out of the locked section.
    char *copy = str_dup(line, strmem);
    bool kept = false, waiting = false;
    queue_lock.lock();
    // The resolution may have ended since the first test. A line queued now could miss the flush
    // in on_resolved, so in that case the copy is freed and the line goes straight to the socket
    // below.
    if (g_async_resolve_in_progress.load(std::memory_order_relaxed))
    {
      waiting = true;
      if (queued < QUEUE_SIZE)
      {
        g_send_queue[queued++] = copy;
        kept = true;
      }
    }
    queue_lock.unlock();
    if (kept) return;
    strmem->free(copy);
    // Still waiting but not kept means that all QUEUE_SIZE entries are taken; the new line is
    // dropped and the older ones stay.
    if (waiting)
    {
      debug("%s: [STATSD] send queue is full, dropping message", fn);
      return;
    }
  }
  if (os_socket_send(stats_sock.getSocket(), line, len, 0) >= 0) return;
  int err = os_socket_last_error();
  // The socket is non-blocking: when its buffer is full the line is lost without a message, and
  // the sender is never held up.
  if (err == WOULD_BLOCK) return;
  char text[128];
  debug("%s: failed to send batch to statsd: %s", fn, error_text(err, text, sizeof text));
}

bool have_connection()
{
  // A running resolution counts as a connection, because deliver can queue the line meanwhile.
  return stats_sock || g_async_resolve_in_progress.load(std::memory_order_acquire);
}

void statsd_send(const char *metric, MetricType type, long value, float fvalue, bool isFloat)
{
  KOR_ASSERT(metric && *metric);
  // The name is tested again so that a bad one ends the call even where the assertion does not
  // stop it. A missing prefix or disabled sending returns before the connection test, hence
  // without an error message.
  if (!metric || !*metric || !prefix || !*prefix || !sending_enabled.load(std::memory_order_relaxed)) return;
  if (!have_connection())
  {
    logerr("%s: uninitialized socket, init_statsd isn't called yet?", "statsd_send");
    return;
  }
  char line[LINE_BUF];
  int len = internal::format_prefixed(line, prefix, metric, type, value, fvalue, isFloat);
  if (len < 0)
  {
    // Floats carry no sign text in the prefixed form, so the message shows an empty one, matching
    // format_prefixed.
    const char *sign = isFloat ? "" : metric_value_signs[int(type)], *letters = metric_type_letters[int(type)];
    if (isFloat)
      logerr("%s: failed to format string data for statsd (tag: '%s', metric: '%s', val_pref: '%s', value: %g, "
             "type: '%s'",
             "statsd_send", prefix, metric, sign, double(fvalue), letters);
    else
      logerr("%s: failed to format string data for statsd (tag: '%s', metric: '%s', val_pref: '%s', value: %ld, "
             "type: '%s'",
             "statsd_send", prefix, metric, sign, value, letters);
    return;
  }
  deliver(line, len, "statsd_send");
}

void send_internal(const char *metric, MetricType type, long value, float fvalue, bool isFloat,
                   kor::Span<const MetricTag> tags)
{
  KOR_ASSERT(metric && *metric);
  if (!metric || !*metric || !sending_enabled.load(std::memory_order_relaxed)) return;
  if (!have_connection())
  {
    logerr("%s: uninitialized socket, init_statsd isn't called yet?", "send_internal");
    return;
  }
  if (!useNewMetricFormat)
  {
    logerr("[STATSD] Tags array support only with new metric format, metric=%s", metric);
    return;
  }
  char line[LINE_BUF];
  int len = internal::format_tagged(line, metric, type, value, fvalue, isFloat, tags);
  // -1 means that the name and the four fixed tags alone do not fit, which is reported as an
  // assertion failure. Other negative results come from the optional tags or the value and are
  // only logged.
  if (len == -1)
  {
    if (kor_assert_failed(false, __FILE__, __LINE__, __FUNCTION__, "(size_t)bytesAdded < bytes_left",
                          "send_internal: should never happens, something went wrong"))
      kor_debug_trap();
    return;
  }
  if (len < 0)
  {
    // The line holds the parts that fitted before the overflow, so the message still identifies
    // the metric.
    logerr("%s: Metric too long for batch, skipping: %s", "send_internal", line);
    return;
  }
  deliver(line, len, "send_internal");
}

// The one-tag and list forms: a prefixed line, or a tagged one in the tagged form.
void send_either(const char *metric, MetricType type, long value, float fvalue, bool isFloat,
                 kor::Span<const MetricTag> tags)
{
  // In the prefixed form the tags are dropped silently. The span overloads bypass this choice and
  // call send_internal, which logs an error in that form.
  if (useNewMetricFormat)
    send_internal(metric, type, value, fvalue, isFloat, tags);
  else
    statsd_send(metric, type, value, fvalue, isFloat);
}

void free_prefix()
{
  strmem->free(prefix);
  prefix = nullptr;
}

// Replaces a fixed tag's value by a copy of `value` (an empty text leaves none; the same pointer is kept).
void set_tag(const char *&slot, const char *value)
{
  // Without this test, passing the slot's own pointer would free the text before copying it.
  if (slot == value) return;
  if (slot) strmem->free(const_cast<char *>(slot));
  slot = value && *value ? str_dup(value, strmem) : nullptr;
}

bool init_socket(ILogger *lg)
{
  // Set first so that the failures below reach the new logger.
  logger = lg;
  char text[128];
  stats_sock.reset();
  if (!stats_sock)
  {
    int err = stats_sock.getLastError();
    logerr("%s: failed to reinitialize statsd socket: %s (%d)", "init_socket", error_text(err, text, sizeof text), err);
    return false;
  }
  if (stats_sock.setopt(OSO_NONBLOCK, 1) != 0)
  {
    // The error is read before close(), which might replace it.
    int err = stats_sock.getLastError();
    logerr("%s: failed to set non-blocking mode for statsd socket: %s (%d)", "init_socket",
           error_text(err, text, sizeof text), err);
    stats_sock.close();
    return false;
  }
  return true;
}

// Shared by a failed init, a failed resolution and shutdown. The flag keeps os_sockets_shutdown
// paired with one successful os_sockets_init when this runs twice, and clearing it lets a later
// init start again.
void close_all()
{
  stats_sock.close();
  free_prefix();
  if (sockets_initialized) os_sockets_shutdown();
  sockets_initialized = false;
}

void on_resolved(sockets::SocketAddr<OSAF_IPV4> &addr, unsigned generation)
{
  // A completion can arrive after shutdown, or after a newer connect_async; it must then leave the
  // flag and the socket alone, since they may belong to the newer resolution.
  if (!stats_sock || generation != resolve_generation) return;
  queue_lock.lock();
  // Cleared under the lock, so a sender in deliver has either queued its line already or will find
  // the flag down and send directly.
  g_async_resolve_in_progress.store(false, std::memory_order_release);
  queue_lock.unlock();

  // An address family of zero is how a failed resolution shows here.
  if (addr.sa.sin_family == 0 || stats_sock.connect(addr) != 0)
  {
    char text[128];
    if (addr.sa.sin_family == 0)
      logerr("%s: bad statsd address", "on_resolved");
    else
      logerr("%s: connect() call failed: %s", "on_resolved", error_text(stats_sock.getLastError(), text, sizeof text));
    close_all();
    return;
  }

  // The flag is clear, so no sender adds to the queue any more.
  queue_lock.lock();
  // The pointers are moved out under the lock and sent after it is released, so other threads do
  // not spin during socket calls.
  char *lines[QUEUE_SIZE];
  int count = queued;
  memcpy(lines, g_send_queue, sizeof(char *) * size_t(count));
  queued = 0;
  queue_lock.unlock();

  debug("%s: [STATSD] flush message queue after resolve: %d", "on_resolved", count);
  for (int i = 0; i < count; i++)
  {
    // Queued lines go out in the order they were added, one datagram each. A failed one is not
    // retried; its copy is freed like the others.
    if (os_socket_send(stats_sock.getSocket(), lines[i], int(strlen(lines[i])), 0) < 0)
    {
      int err = os_socket_last_error();
      char text[128];
      if (err != WOULD_BLOCK)
        debug("%s: failed to send batch to statsd: %s", "on_resolved", error_text(err, text, sizeof text));
    }
    strmem->free(lines[i]);
  }
}

// True only means that the resolution has started; its outcome arrives in on_resolved.
bool connect_async(const char *host, int port)
{
  KOR_ASSERT(host && *host);
  if (!stats_sock)
  {
    logerr("%s: uninitialized socket", "connect_async");
    return false;
  }
  debug("%s: statsd server: %s:%d", "connect_async", host ? host : "", port);
  // The lambda keeps this number by value, so raising the counter again, here or in shutdown,
  // makes the completion stale.
  unsigned generation = ++resolve_generation;
  // Raised before the request: were it raised afterwards, a completion that had already run would
  // leave it set, and lines would queue with nothing to flush them.
  g_async_resolve_in_progress.store(true, std::memory_order_release);
  auto done = [generation](sockets::SocketAddr<OSAF_IPV4> &addr) { on_resolved(addr, generation); };
  if (!sockets::resolve_socket_addr_async(host ? host : "", uint16_t(port), done))
  {
    g_async_resolve_in_progress.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

bool init_impl(ILogger *lg, const char *const *keys, const char *host, int port, const Env &env, const Circuit &circuit,
               const Application &application, const Platform &platform, const Project &project, const Host &hostTag,
               bool async)
{
  // A repeated init succeeds without applying any of its arguments.
  if (sockets_initialized)
  {
    KOR_ASSERT(stats_sock);
    return true;
  }
  if (os_sockets_init() != 0)
  {
    logerr("%s: Fail to init sockets", "init_impl");
    return false;
  }
  if (!init_socket(lg))
  {
    // sockets_initialized is not set yet, so close_all would skip this call; it has to be made
    // directly.
    os_sockets_shutdown();
    return false;
  }
  sockets_initialized = true;
  set_prefix(keys);

  if (!(async ? connect_async(host, port) : connect(host, port)))
  {
    close_all();
    return false;
  }
  // Reached only once the connection is made or its resolution has started, so a failed init
  // changes no tags. Without an environment text the other tags are ignored as well.
  if (env.value)
  {
    set_tag(internal::env, env.value);
    set_tag(internal::circuit, circuit.value);
    set_tag(internal::application, application.value);
    set_tag(internal::platform, platform.value);
    set_tag(internal::project, project.value);
    set_tag(internal::hostcl, hostTag.value);
    // Set after the tags are filled; from here on send_either chooses the tagged form.
    useNewMetricFormat = true;
  }
  return true;
}
} // namespace

namespace internal
{
int format_prefixed(char *buf, const char *pfx, const char *metric, MetricType type, long value, float fvalue,
                    bool isFloat)
{
  char number[64];
  // The type's own sign text is written separately, so the number goes in as a magnitude: both 5
  // and -5 give "5".
  if (type == MetricType::GaugeDec && !isFloat)
    format_unsigned(number, value < 0 ? 0UL - (unsigned long)value : (unsigned long)value);
  else
    format_value(number, sizeof number, value, fvalue, isFloat, "%g");
  // The whole line is one part: it either fits or leaves an empty buffer and the result -1.
  LineWriter w(buf);
  w.begin();
  w.raw(pfx);
  w.clean(metric);
  w.raw(":");
  if (!isFloat) w.raw(metric_value_signs[int(type)]);
  w.raw(number);
  w.raw("|");
  w.raw(metric_type_letters[int(type)]);
  return w.end() ? w.length() : -1;
}

// Builds name,env=..,circuit=..,application=..,project=.. then the optional tags, then a colon,
// the value, a bar and the type letters. Returns the length, -1 when the name with the fixed tags
// is too long, or -2 when something later is.
int format_tagged(char *buf, const char *metric, MetricType type, long value, float fvalue, bool isFloat,
                  kor::Span<const MetricTag> tags)
{
  LineWriter w(buf);
  w.begin();
  w.clean(metric);
  const char *const fixed[][2] = {
      {",env=", env}, {",circuit=", circuit}, {",application=", application}, {",project=", project}};
  for (const auto &t : fixed)
  {
    w.raw(t[0]);
    w.raw(t[1]);
  }
  if (!w.end()) return -1;
  for (const auto &t : {std::pair{",platform=", platform}, std::pair{",host=", hostcl}})
  {
    if (!t.second) continue;
    w.begin();
    w.raw(t.first);
    w.raw(t.second);
    if (!w.end()) return -2;
  }
  for (const MetricTag &tag : tags)
  {
    // A tag lacking its key or value is skipped whole, so that no comma or equals sign is left
    // without text.
    if (!tag.key || !*tag.key || !tag.value || !*tag.value) continue;
    w.begin();
    w.raw(",");
    w.clean(tag.key);
    w.raw("=");
    w.clean(tag.value);
    // A tag that does not fit fails the whole line; the metric is not sent with fewer tags.
    if (!w.end()) return -2;
  }
  char number[64];
  // "%f" never writes an exponent: a million is 1000000.000000, where the "%g" of the prefixed
  // form gives 1e+06.
  format_value(number, sizeof number, value, fvalue, isFloat, "%f");
  w.begin();
  w.raw(":");
  w.raw(metric_value_signs[int(type)]);
  w.raw(number);
  w.raw("|");
  w.raw(metric_type_letters[int(type)]);
  return w.end() ? w.length() : -2;
}
} // namespace internal

bool init(ILogger *lg, const char *const *keys, const char *host, int port, Env env, Circuit circuit,
          Application application, Platform platform, Project project, Host hostTag)
{
  return init_impl(lg, keys, host, port, env, circuit, application, platform, project, hostTag, false);
}

// Unlike init, true does not mean connected: when the resolution fails later, on_resolved closes
// the client and further sends log an error.
bool init_async(ILogger *lg, const char *const *keys, const char *host, int port, Env env, Circuit circuit,
                Application application, Platform platform, Project project, Host hostTag)
{
  return init_impl(lg, keys, host, port, env, circuit, application, platform, project, hostTag, true);
}

// Joins a null-terminated array of keys, each followed by a dot: "a" and "b" give "a.b.". An empty
// array removes the prefix, which silences the prefixed form.
void set_prefix(const char *const *keys)
{
  KOR_ASSERT(keys);
  if (!keys) return;
  char buf[PREFIX_BUF];
  size_t len = 0;
  buf[0] = 0;
  for (const char *const *k = keys; *k; k++)
  {
    size_t n = strlen(*k);
    // Keeps room for the dot and the terminator. At length 250 a 4-byte key still fits, reaching
    // 255, while a 5-byte key is refused.
    if (len + n + 1 > PREFIX_BUF - 1)
    {
      KOR_ASSERTF(false, "%s: too long prefix '%s'", "set_prefix", buf);
      // This stops the tagged form too, until enable(true); the previous prefix stays in place.
      sending_enabled.store(false, std::memory_order_relaxed);
      return;
    }
    memcpy(buf + len, *k, n);
    buf[len + n] = '.';
    len += n + 1;
    buf[len] = 0;
  }
  if (prefix && *prefix && strcmp(prefix, buf) == 0) return;
  debug("%s: setting statsd prefix: '%s'", "set_prefix", buf);
  free_prefix();
  if (len) prefix = str_dup(buf, strmem);
}

bool connect(const char *addr, int port)
{
  KOR_ASSERT(addr && *addr);
  if (!stats_sock)
  {
    logerr("%s: uninitialized socket", "connect");
    return false;
  }
  const char *name = addr ? addr : "";
  debug("%s: statsd server: %s:%d", "connect", name, port);
  sockets::SocketAddr<OSAF_IPV4> server;
  // The tests run in order, so the port is written only into an address that was parsed. It is cut
  // to 16 bits.
  if (!*name || os_socket_addr_from_string(OSAF_IPV4, name, server.ptr(), server.SIZE) != 0 ||
      os_socket_addr_set_port(server.ptr(), server.SIZE, uint16_t(port)) != 0)
  {
    logerr("%s: bad statsd address: %s:%d", "connect", name, port);
    return false;
  }
  // For UDP this only records the peer, so success does not show that a server is listening.
  if (stats_sock.connect(server) != 0)
  {
    char text[128];
    logerr("%s: connect() call failed: %s", "connect", error_text(stats_sock.getLastError(), text, sizeof text));
    return false;
  }
  return true;
}

// Checked when a metric is sent, not when the queue is flushed: lines already queued still go out
// after sending is turned off.
void enable(bool on)
{
  sending_enabled.store(on, std::memory_order_relaxed);
}

void shutdown()
{
  // A resolution still running is abandoned: its completion finds another generation.
  resolve_generation++;
  queue_lock.lock();
  // Were the flag left up, have_connection would stay true after the close and senders would go on
  // queueing.
  g_async_resolve_in_progress.store(false, std::memory_order_release);
  queue_lock.unlock();
  close_all();
}

void report(void (*action)(const char *, long, const MetricTag &), long value, const char *fmt, ...)
{
  KOR_ASSERT(action);
  if (!action) return;
  char metric[128];
  va_list args;
  va_start(args, fmt);
  int written = vsnprintf(metric, sizeof metric, fmt, args);
  va_end(args);
  // A negative result turns into a huge size_t, so this one comparison catches formatting errors
  // as well as names over 127 bytes.
  KOR_ASSERT((size_t)written < sizeof(metric));
  // A name that does not fit is dropped, as a truncated one would count under another metric.
  if (written < 0 || size_t(written) >= sizeof metric) return;
  // The action has the shape of the one-tag senders, which work in both line forms.
  action(metric, value, MetricTag{});
}

// Each overload passes its value in the slot of its kind; the other slot is unused.
#define STATSD_SENDERS(NAME, TYPE, VALUE_T, LONG_V, FLOAT_V, IS_FLOAT)                                                 \
  void NAME(const char *metric, VALUE_T value, const MetricTag &tag)                                                   \
  {                                                                                                                    \
    send_either(metric, TYPE, LONG_V, FLOAT_V, IS_FLOAT, {&tag, 1});                                                   \
  }                                                                                                                    \
  void NAME(const char *metric, VALUE_T value, kor::Span<const MetricTag> tags)                                        \
  {                                                                                                                    \
    send_internal(metric, TYPE, LONG_V, FLOAT_V, IS_FLOAT, tags);                                                      \
  }                                                                                                                    \
  void NAME(const char *metric, VALUE_T value, std::initializer_list<MetricTag> tags)                                  \
  {                                                                                                                    \
    send_either(metric, TYPE, LONG_V, FLOAT_V, IS_FLOAT, {tags.begin(), tags.size()});                                 \
  }

// Counters and gauges take integers only; profile and histogram also have a float form, which
// passes 0 in the integer slot and sets the last argument.
STATSD_SENDERS(counter, MetricType::Counter, long, value, 0.f, false)
STATSD_SENDERS(gauge, MetricType::Gauge, long, value, 0.f, false)
STATSD_SENDERS(gauge_inc, MetricType::GaugeInc, long, value, 0.f, false)
STATSD_SENDERS(gauge_dec, MetricType::GaugeDec, long, value, 0.f, false)
STATSD_SENDERS(profile, MetricType::Profile, long, value, 0.f, false)
STATSD_SENDERS(profile, MetricType::Profile, float, 0L, value, true)
STATSD_SENDERS(histogram, MetricType::Histogram, long, value, 0.f, false)
STATSD_SENDERS(histogram, MetricType::Histogram, float, 0L, value, true)
#undef STATSD_SENDERS
} // namespace statsd
