#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

/// Process-wide log facade: a record has a level, a target (the emitting
/// module, e.g. `kivo_client::transport::udp`) and a message. A record is
/// checked against the global maximum (one atomic load) before it is
/// formatted, then against the installed directive filter.
namespace kivo::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// "off", "error", "warn", "info", "debug", "trace".
std::string_view level_word(Level level);
/// "ERROR", "WARN", ... (records only).
std::string_view level_upper(Level level);
/// Parses a level word of a filter directive (ASCII case-insensitive,
/// "warning" as warn). Nothing for any other text.
std::optional<Level> parse_level(std::string_view word);

/// A directive filter such as "info,kivo_client=debug". A record passes when
/// its level is within the level of the directive whose target is the
/// longest plain text prefix of the record's target, else within the bare
/// level; with no bare level unmatched targets are dropped. Empty text
/// counts as "error". Invalid directives are ignored.
class Filter {
 public:
  Filter() = default;
  static Filter parse(std::string_view text);
  bool allows(std::string_view target, Level level) const;
  /// Highest level appearing in any directive.
  Level max_level() const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::optional<Level> bare_;
  std::vector<Directive> directives_;
};

/// One record as a sink receives it; the views live for the call only.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

/// Output of the installed logger. `write` may be called from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

/// Installs the process logger once; false (nothing changed) when one is
/// installed already. Sets the global maximum to the filter's maximum.
bool install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks);
bool installed();

/// Global maximum level, consulted before a record is formatted.
void set_max_level(Level level);
Level max_level();

namespace detail {
extern std::atomic<std::uint8_t> g_fast_level;
bool enabled_slow(Level level, std::string_view target);
}  // namespace detail

/// True when a record of this level and target would be written anywhere.
inline bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) >
      detail::g_fast_level.load(std::memory_order_relaxed)) {
    return false;
  }
  return detail::enabled_slow(level, target);
}

/// Sends one formatted record to every sink that accepts it.
void write(Level level, std::string_view target, std::string_view message);

/// A record captured by `ScopedCapture`.
struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
};

/// Test aid: while alive, records passing `filter` (default: everything)
/// are captured here too, whatever logger is installed.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view filter = "trace");
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  /// Records whose message contains `needle` (and whose target starts with
  /// `target` when given).
  std::vector<CapturedRecord> find(std::string_view needle, std::string_view target = {}) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kivo::log

#define KIVO_LOG(level, target, ...)                                     \
  do {                                                                   \
    if (::kivo::log::enabled((level), (target))) {                       \
      ::kivo::log::write((level), (target), ::fmt::format(__VA_ARGS__)); \
    }                                                                    \
  } while (false)
#define KIVO_ERROR(target, ...) KIVO_LOG(::kivo::log::Level::Error, target, __VA_ARGS__)
#define KIVO_WARN(target, ...) KIVO_LOG(::kivo::log::Level::Warn, target, __VA_ARGS__)
#define KIVO_INFO(target, ...) KIVO_LOG(::kivo::log::Level::Info, target, __VA_ARGS__)
#define KIVO_DEBUG(target, ...) KIVO_LOG(::kivo::log::Level::Debug, target, __VA_ARGS__)
#define KIVO_TRACE(target, ...) KIVO_LOG(::kivo::log::Level::Trace, target, __VA_ARGS__)
