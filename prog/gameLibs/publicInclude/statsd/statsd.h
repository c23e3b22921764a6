// statsd metrics over UDP: one process-wide connection, a name prefix or fixed tags, one datagram per metric.
#pragma once

#include <generic/kor_span.h>

#include <cstdarg>
#include <cstddef>
#include <initializer_list>

namespace statsd
{
// Receives the client's error and debug lines; no virtual destructor: the client never deletes it.
class ILogger
{
public:
  virtual void logerrImpl(const char *fmt, va_list args) = 0;
  virtual void debugImpl(const char *fmt, va_list args) = 0;
};

// A tag is written only when both texts are non-empty; the default one stands for no tag.
struct MetricTag
{
  const char *key = nullptr;
  const char *value = nullptr;
};

// The fixed tags of the tagged form, one C text each.
struct Env
{
  const char *value = nullptr;
  static const Env production, test;
};
struct Circuit
{
  const char *value = nullptr;
};
struct Application
{
  const char *value = nullptr;
  static const Application client, dedicated;
};
struct Platform
{
  const char *value = nullptr;
};
struct Project
{
  const char *value = nullptr;
};
struct Host
{
  const char *value = nullptr;
};
// Declared for callers; the client writes one line format whatever they choose.
struct MetricFormat
{
  const char *value = nullptr;
  static const MetricFormat statsd, influx, influx_test;
};

enum class MetricType
{
  Counter = 0,
  Profile = 1,
  Gauge = 2,
  Histogram = 3,
  GaugeInc = 4,
  GaugeDec = 5,
};
// Type letters and value signs, by MetricType.
inline constexpr const char *metric_type_letters[] = {"c", "ms", "g", "h", "g", "g"};
inline constexpr const char *metric_value_signs[] = {"", "", "", "", "+", "-"};

// Lines are at most this long.
constexpr size_t MAX_LINE = 995;

// Connects to host:port (resolved now) and sets the prefix from the null-terminated `keys`. A non-null `env`
// switches to the tagged form with the six fixed tags. A second call while initialised changes nothing.
bool init(ILogger *logger, const char *const *keys, const char *host, int port, Env env = {}, Circuit circuit = {},
          Application application = {}, Platform platform = {}, Project project = {}, Host hostTag = {});
// The same, with the host resolved on a background thread; up to 64 lines wait for the result, which is delivered
// on the main thread by the delayed actions.
bool init_async(ILogger *logger, const char *const *keys, const char *host, int port, Env env = {},
                Circuit circuit = {}, Application application = {}, Platform platform = {}, Project project = {},
                Host hostTag = {});
// Each key followed by "."; beyond 255 characters sending is switched off and the old prefix stays.
void set_prefix(const char *const *keys);
bool connect(const char *host, int port);
void enable(bool on);
// Closes the connection; the fixed tags and the line form stay for a later init.
void shutdown();

// Sends a metric whose name is formatted from `fmt` (at most 127 characters) through `action`, with no tag.
void report(void (*action)(const char *, long, const MetricTag &), long value, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Send functions: any thread once set up. The one-tag and list forms send a prefixed line (tags dropped) in the
// prefixed form; the span forms need the tagged form. Names and tag texts have ':', '|', ',', '=', blanks and
// control bytes replaced by '_'.
void counter(const char *metric, long value, const MetricTag &tag = {});
void counter(const char *metric, long value, kor::Span<const MetricTag> tags);
void counter(const char *metric, long value, std::initializer_list<MetricTag> tags);
void gauge(const char *metric, long value, const MetricTag &tag = {});
void gauge(const char *metric, long value, kor::Span<const MetricTag> tags);
void gauge(const char *metric, long value, std::initializer_list<MetricTag> tags);
void gauge_inc(const char *metric, long value, const MetricTag &tag = {});
void gauge_inc(const char *metric, long value, kor::Span<const MetricTag> tags);
void gauge_inc(const char *metric, long value, std::initializer_list<MetricTag> tags);
// The prefixed form writes the magnitude after "-"; the tagged form the value as given.
void gauge_dec(const char *metric, long value, const MetricTag &tag = {});
void gauge_dec(const char *metric, long value, kor::Span<const MetricTag> tags);
void gauge_dec(const char *metric, long value, std::initializer_list<MetricTag> tags);
void profile(const char *metric, long value, const MetricTag &tag = {});
void profile(const char *metric, long value, kor::Span<const MetricTag> tags);
void profile(const char *metric, long value, std::initializer_list<MetricTag> tags);
void profile(const char *metric, float value, const MetricTag &tag = {});
void profile(const char *metric, float value, kor::Span<const MetricTag> tags);
void profile(const char *metric, float value, std::initializer_list<MetricTag> tags);
void histogram(const char *metric, long value, const MetricTag &tag = {});
void histogram(const char *metric, long value, kor::Span<const MetricTag> tags);
void histogram(const char *metric, long value, std::initializer_list<MetricTag> tags);
void histogram(const char *metric, float value, const MetricTag &tag = {});
void histogram(const char *metric, float value, kor::Span<const MetricTag> tags);
void histogram(const char *metric, float value, std::initializer_list<MetricTag> tags);

namespace internal
{
// The fixed tags' values (owned copies, or null).
extern const char *env, *circuit, *application, *platform, *project, *hostcl;

// The line builders behind the send functions, into a buffer of MAX_LINE + 1 bytes; each returns the line's
// length, or -1 when it does not fit (nothing is logged). `fvalue` is used when `isFloat`.
int format_prefixed(char *buf, const char *prefix, const char *metric, MetricType type, long value, float fvalue,
                    bool isFloat);
int format_tagged(char *buf, const char *metric, MetricType type, long value, float fvalue, bool isFloat,
                  kor::Span<const MetricTag> tags);
} // namespace internal
} // namespace statsd
