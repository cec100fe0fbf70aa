#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kivo::native {

/// One tactile frame as the device library delivered it.
struct NativeTactileFrame {
  /// 24 rows of 32 pressure values, bit for bit as delivered.
  std::array<std::array<float, 32>, 24> pressure{};
  /// The library's 16-bit counter, widened, not extended.
  std::uint32_t sequence = 0;
  std::uint32_t timestamp_ms = 0;
  /// 0 left, 1 right.
  std::uint8_t handedness = 0;
};

/// The 4-frame queue between the device library's streaming thread (through
/// `kivo_hand_native_push_tactile_frame`) and the drain. When full, a push
/// discards the oldest frame. A push allocates nothing and waits only for a
/// short lock. Thread-safe for several producers and consumers.
class TactileIntake {
 public:
  static constexpr std::size_t kCapacity = 4;

  TactileIntake() = default;
  TactileIntake(const TactileIntake&) = delete;
  TactileIntake& operator=(const TactileIntake&) = delete;

  /// Queues a copy of one frame (`pressure`: 768 values, row after row),
  /// dropping the oldest queued frame when full.
  void push(std::uint8_t handedness, std::uint32_t sequence, std::uint32_t timestamp_ms,
            const float* pressure);
  /// The oldest queued frame, without waiting; nothing when empty.
  std::optional<NativeTactileFrame> try_recv();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::array<NativeTactileFrame, kCapacity> slots_{};
  std::size_t head_ = 0;  // oldest frame
  std::size_t count_ = 0;
};

}  // namespace kivo::native
