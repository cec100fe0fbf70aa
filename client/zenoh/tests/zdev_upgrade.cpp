#include "client/zenoh/tests/zdev_upgrade.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/async.hpp"
#include "base/sha256.hpp"

namespace zdev {
namespace {

using kivo::base::Bytes;

constexpr std::uint64_t kPrepare = 1;

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

/// Reads postcard fields; a short or overlong field ends in `failed`.
struct Reader {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  bool failed = false;

  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= in.size()) break;
      const std::uint8_t b = in[pos++];
      v |= std::uint64_t{b & 0x7FU} << shift;
      if ((b & 0x80) == 0) return v;
    }
    failed = true;
    return 0;
  }
  std::span<const std::uint8_t> take(std::uint64_t n) {
    if (n > in.size() - pos) {
      failed = true;
      return {};
    }
    auto out = in.subspan(pos, n);
    pos += n;
    return out;
  }
};

/// UpgradeStatusResponse: state, progress, optional error code.
Bytes encode_status(std::uint8_t state, std::uint8_t progress, std::optional<int> code) {
  std::vector<std::uint8_t> out;
  put_varint(out, state);
  out.push_back(progress);
  out.push_back(code ? 1 : 0);
  if (code) put_varint(out, static_cast<std::uint64_t>(*code));
  return Bytes(std::move(out));
}

asio::awaitable<void> run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  co_await kivo::base::sleep_for(delay);
  fn();
}

bool parse_int(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

void after(kivo::base::Runtime& rt, std::chrono::milliseconds delay, std::function<void()> fn) {
  (void)rt.spawn(run_after(delay, std::move(fn)));
}

// ---------------------------------------------------------------- Upgrade

std::string Upgrade::set(std::string_view path, const Bytes& value) {
  std::lock_guard lock(mutex_);
  return path == "upgrade_control" ? control(value) : data(value);
}

Bytes Upgrade::status() const {
  std::lock_guard lock(mutex_);
  return encode_status(state_, progress_, code_);
}

void Upgrade::announce() {
  std::lock_guard lock(mutex_);
  hooks_.publish_status(encode_status(state_, progress_, code_));
}

void Upgrade::set_status(State state, std::uint8_t progress, std::optional<int> code) {
  state_ = state;
  progress_ = progress;
  code_ = code;
  hooks_.publish_status(encode_status(state, progress, code));
}

void Upgrade::later(int ms, std::function<void()> fn) {
  after(timers_, std::chrono::milliseconds(std::max(0, ms)),
        [this, generation = generation_, fn = std::move(fn)] {
          std::lock_guard lock(mutex_);
          if (generation == generation_) fn();
        });
}

void Upgrade::cancel_timers() {
  // Callbacks scheduled before see another generation and do nothing.
  ++generation_;
}

std::string Upgrade::control(const Bytes& value) {
  Reader r{value.span()};
  const std::uint64_t action = r.varint();
  const std::uint64_t total = r.varint();
  if (r.failed) return "deserialize failed";
  cancel_timers();
  if (action != kPrepare) {
    set_status(Idle, 0);
    return {};
  }
  ++prepares_;
  total_ = static_cast<std::uint32_t>(total);
  image_.clear();
  next_offset_ = 0;
  last_offset_.reset();
  processing_ = false;
  set_status(Erasing, 0);
  const int steps = std::max(1, knobs_.erase_steps);
  for (int i = 1; i < steps; ++i) {
    const auto progress = static_cast<std::uint8_t>(100 * i / steps);
    later(knobs_.erase_ms * i / steps, [this, progress] { set_status(Erasing, progress); });
  }
  if (knobs_.fail_erase) {
    later(knobs_.erase_ms, [this, code = *knobs_.fail_erase] { set_status(Failed, 0, code); });
  } else {
    later(knobs_.erase_ms, [this] { set_status(Ready, 100); });
  }
  return {};
}

std::string Upgrade::data(const Bytes& value) {
  Reader r{value.span()};
  const auto total = static_cast<std::uint32_t>(r.varint());
  const auto offset = static_cast<std::uint32_t>(r.varint());
  const auto chunk = r.take(r.varint());
  const auto last_byte = r.take(1);
  if (r.failed) return "deserialize failed";
  const bool is_last = last_byte[0] == 1;
  ++chunks_;
  if (state_ == Idle && offset == 0 && total > 0) {
    // A device reset to Idle takes a first chunk as a fresh start.
    total_ = total;
    image_.clear();
    next_offset_ = 0;
    last_offset_.reset();
    processing_ = false;
  } else if (state_ != Ready && state_ != Receiving) {
    return "invalid device state for upgrade data";
  }
  if (offset == next_offset_) {
    last_offset_ = offset;
    next_offset_ = offset + static_cast<std::uint32_t>(chunk.size());
  } else if (offset != last_offset_) {
    set_status(Failed, 0, 4);  // invalid offset
    return "invalid offset";
  }
  if (image_.size() < offset + chunk.size()) image_.resize(offset + chunk.size());
  std::copy(chunk.begin(), chunk.end(), image_.begin() + offset);
  const std::uint64_t done = total_ ? 100ULL * next_offset_ / total_ : 100;
  set_status(Receiving, static_cast<std::uint8_t>(std::min<std::uint64_t>(done, 100)));
  if (is_last && !processing_) process();
  return {};
}

void Upgrade::process() {
  processing_ = true;
  cancel_timers();
  set_status(Receiving, 100);
  const int ms = knobs_.process_ms;
  later(ms / 3, [this] { set_status(Upgrading, 0); });
  later(2 * ms / 3, [this] { set_status(Upgrading, 50); });
  later(ms, [this] { finish(); });
}

void Upgrade::finish() {
  if (knobs_.end == "complete") {
    set_status(Completed, 100);
  } else if (knobs_.end == "fail") {
    set_status(Failed, 0, knobs_.fail_code);
  } else if (knobs_.end == "idle") {
    set_status(Idle, 0);
  } else {
    set_status(Rebooting, 100);
    later(knobs_.reboot_delay_ms, [this] { reboot(); });
  }
}

void Upgrade::reboot() {
  ++reboots_;
  cancel_timers();
  // Back with the status it boots into, before anyone can ask.
  state_ = Idle;
  progress_ = 0;
  code_.reset();
  hooks_.note("reboot");
  // Off the lock: going down waits for the threads that serve requests,
  // which may be waiting for it.
  after(timers_, std::chrono::milliseconds(0),
        [this, down = knobs_.down_ms] { hooks_.reboot(std::chrono::milliseconds(down)); });
}

std::string Upgrade::configure(const std::vector<std::string>& words) {
  static constexpr std::pair<std::string_view, int Knobs::*> kNumbers[] = {
      {"erase_ms", &Knobs::erase_ms},     {"erase_steps", &Knobs::erase_steps},
      {"process_ms", &Knobs::process_ms}, {"reboot_delay_ms", &Knobs::reboot_delay_ms},
      {"down_ms", &Knobs::down_ms},       {"fail_code", &Knobs::fail_code}};
  std::lock_guard lock(mutex_);
  for (const auto& word : words) {
    const auto eq = word.find('=');
    const std::string name = word.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    int number = 0;
    const bool is_number = parse_int(value, number) && number >= 0;
    const auto* field = std::ranges::find(kNumbers, name, [](const auto& k) { return k.first; });
    if (name == "end" &&
        (value == "reboot" || value == "complete" || value == "fail" || value == "idle")) {
      knobs_.end = value;
    } else if (name == "fail_erase" && (value == "-" || is_number)) {
      knobs_.fail_erase = value == "-" ? std::nullopt : std::optional<int>(number);
    } else if (field != std::end(kNumbers) && is_number) {
      knobs_.*(field->second) = number;
    } else {
      return "bad upgrade knob " + word;
    }
  }
  return {};
}

std::string Upgrade::report() const {
  std::lock_guard lock(mutex_);
  return "state=" + std::to_string(state_) + " progress=" + std::to_string(progress_) +
         " code=" + (code_ ? std::to_string(*code_) : std::string("-")) +
         " prepares=" + std::to_string(prepares_) + " chunks=" + std::to_string(chunks_) +
         " reboots=" + std::to_string(reboots_) + " image_size=" + std::to_string(image_.size()) +
         " image_sha256=" + kivo::base::sha256_hex(std::span<const std::uint8_t>(image_));
}

}  // namespace zdev
