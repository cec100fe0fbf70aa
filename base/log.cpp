/*
 * Routes log records to the sinks of the one installed logger and to the live `ScopedCapture`s.
 * Each side has its own maximum level, and the larger of the two is kept in `g_fast_level`, which
 * `enabled` reads before a message is formatted. Past that, `enabled_slow` asks the filters
 * whether anyone wants the record, and `write` asks them again to pick the receivers. Code that
 * changes either maximum must call `refresh_fast_level` afterwards, or the quick check goes on
 * using the old value.
 */
#include "base/log.hpp"

#include <algorithm>
#include <mutex>

namespace kivo::log {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Installed {
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Installed once and leaked: records may be written from threads that
// outlive static destruction.
std::atomic<const Installed*> g_installed{nullptr};
std::atomic<std::uint8_t> g_max_level{0};

// Guards the list `g_captures`; the records of each capture have their own mutex in `State`.
std::mutex g_capture_mutex;
// Made by the first capture and kept from then on, so null means that there has not been one yet.
std::vector<std::shared_ptr<ScopedCapture::State>>* g_captures = nullptr;
// Highest level among the live captures, 0 without any; it spares `write` and `enabled_slow` the
// mutex when no capture can want the record.
std::atomic<std::uint8_t> g_capture_level{0};

// With the logger at Error (1) and a capture at Trace (5) the result is 5: trace records then pass
// the quick check, and the logger's own level and filter still keep them from its sinks.
void refresh_fast_level() {
  auto level = std::max(g_max_level.load(), g_capture_level.load());
  detail::g_fast_level.store(level, std::memory_order_relaxed);
}

}  // namespace

// Shared by the `ScopedCapture` and the list. `filter` is set before the state is listed and not
// changed after, so it is read without `mutex`, which guards `records`.
struct ScopedCapture::State {
  Filter filter;
  mutable std::mutex mutex;
  std::vector<CapturedRecord> records;
};

namespace detail {
std::atomic<std::uint8_t> g_fast_level{0};

bool enabled_slow(Level level, std::string_view target) {
  auto lvl = static_cast<std::uint8_t>(level);
  if (lvl <= g_max_level.load(std::memory_order_relaxed)) {
    if (auto* inst = g_installed.load(std::memory_order_acquire);
        inst && inst->filter.allows(target, level)) {
      return true;
    }
  }
  if (lvl <= g_capture_level.load(std::memory_order_relaxed)) {
    std::lock_guard lock(g_capture_mutex);
    if (g_captures) {
      for (auto& c : *g_captures) {
        if (c->filter.allows(target, level)) return true;
      }
    }
  }
  return false;
}
}  // namespace detail

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Off: return "off";
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "off";
}

std::string_view level_upper(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, Level> kWords[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"warning", Level::Warn}, {"info", Level::Info},  {"debug", Level::Debug},
      {"trace", Level::Trace}};
  for (auto& [w, l] : kWords) {
    if (iequals(word, w)) return l;
  }
  return std::nullopt;
}

// Reads comma-separated items one by one: "info,kivo_client=debug" gives the bare level Info and
// one directive. Of several bare levels the last one counts. Text with nothing but commas is not
// empty, so it gets no bare level and the filter drops everything.
Filter Filter::parse(std::string_view text) {
  Filter f;
  if (trim(text).empty()) {
    f.bare_ = Level::Error;
    return f;
  }
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        f.bare_ = *level;
      } else {
        // A bare target name enables everything below it.
        f.directives_.push_back({std::string(item), Level::Trace});
      }
      continue;
    }
    auto target = trim(item.substr(0, eq));
    auto level = parse_level(trim(item.substr(eq + 1)));
    // Skips just this item, such as "=debug" or "net=loud"; the others still apply.
    if (target.empty() || !level) continue;
    // A later directive for the same target wins.
    auto it = std::find_if(f.directives_.begin(), f.directives_.end(),
                           [&](const Directive& d) { return d.target == target; });
    if (it != f.directives_.end()) {
      it->level = *level;
    } else {
      f.directives_.push_back({std::string(target), *level});
    }
  }
  return f;
}

// Finds the longest matching directive first and compares levels after. With
// "kivo=warn,kivo_client=debug" the target "kivo_client::transport::udp" matches both, and the
// longer one decides: Debug (4) passes, Trace (5) does not, and the bare level is not consulted.
bool Filter::allows(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (auto& d : directives_) {
    if (target.starts_with(d.target) && (!best || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  Level limit;
  if (best) {
    limit = best->level;
  } else if (bare_) {
    limit = *bare_;
  } else {
    return false;
  }
  // Off is 0 and would be within every limit, so it is refused by name. A limit of Off admits
  // nothing, since Error is already 1.
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(limit);
}

// An upper bound for what `allows` can accept, which makes it fit for the quick check; Off for a
// filter without any directive.
Level Filter::max_level() const {
  Level max = bare_.value_or(Level::Off);
  for (auto& d : directives_) max = std::max(max, d.level);
  return max;
}

bool install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks) {
  auto* inst = new Installed{std::move(filter), std::move(sinks)};
  const Installed* expected = nullptr;
  // Of two threads installing at once, one wins; the loser's object was never visible to others
  // and can be deleted. The release half pairs with the acquire loads, so a reader that gets the
  // pointer sees a complete filter and sinks.
  if (!g_installed.compare_exchange_strong(expected, inst, std::memory_order_acq_rel)) {
    delete inst;
    return false;
  }
  g_max_level.store(static_cast<std::uint8_t>(inst->filter.max_level()));
  refresh_fast_level();
  return true;
}

bool installed() { return g_installed.load(std::memory_order_acquire) != nullptr; }

// The installed filter stays in force: a higher level here lets nothing through that the filter
// refuses, while a lower one cuts off records it would accept.
void set_max_level(Level level) {
  g_max_level.store(static_cast<std::uint8_t>(level));
  refresh_fast_level();
}

Level max_level() { return static_cast<Level>(g_max_level.load()); }

void write(Level level, std::string_view target, std::string_view message) {
  Record record{level, target, message};
  auto lvl = static_cast<std::uint8_t>(level);
  if (lvl <= g_max_level.load(std::memory_order_relaxed)) {
    if (auto* inst = g_installed.load(std::memory_order_acquire);
        inst && inst->filter.allows(target, level)) {
      for (auto& sink : inst->sinks) sink->write(record);
    }
  }
  if (lvl <= g_capture_level.load(std::memory_order_relaxed)) {
    std::lock_guard lock(g_capture_mutex);
    if (g_captures) {
      for (auto& c : *g_captures) {
        if (!c->filter.allows(target, level)) continue;
        // Taken inside `g_capture_mutex`. Code holding a capture's mutex must not go on to take
        // the list's, or the two orders could deadlock.
        std::lock_guard rlock(c->mutex);
        // Copies the text, because the views are good only during the call.
        c->records.push_back({level, std::string(target), std::string(message)});
      }
    }
  }
}

ScopedCapture::ScopedCapture(std::string_view filter) : state_(std::make_shared<State>()) {
  state_->filter = Filter::parse(filter);
  std::lock_guard lock(g_capture_mutex);
  if (!g_captures) g_captures = new std::vector<std::shared_ptr<State>>();
  g_captures->push_back(state_);
  // Worked out over the whole list, since other captures may be alive with a higher level.
  std::uint8_t level = 0;
  for (auto& c : *g_captures) {
    level = std::max(level, static_cast<std::uint8_t>(c->filter.max_level()));
  }
  g_capture_level.store(level);
  refresh_fast_level();
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(g_capture_mutex);
  // Compares pointers, so another capture with the same filter stays listed.
  std::erase(*g_captures, state_);
  // The capture that ends may have been the most verbose: with Trace and Warn alive, the end of
  // the first lowers the level from 5 to 2, and the end of the second to 0.
  std::uint8_t level = 0;
  for (auto& c : *g_captures) {
    level = std::max(level, static_cast<std::uint8_t>(c->filter.max_level()));
  }
  g_capture_level.store(level);
  refresh_fast_level();
}

// Returns a copy made under the lock, so the caller can go through it while other threads still
// log.
std::vector<CapturedRecord> ScopedCapture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<CapturedRecord> ScopedCapture::find(std::string_view needle,
                                                std::string_view target) const {
  std::vector<CapturedRecord> out;
  std::lock_guard lock(state_->mutex);
  for (auto& r : state_->records) {
    // Both tests are case-sensitive; an empty `needle` or `target` matches every record.
    if (r.message.find(needle) != std::string::npos && r.target.starts_with(target)) {
      out.push_back(r);
    }
  }
  return out;
}

void ScopedCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace kivo::log
