#include "native/intake.hpp"

#include <cstring>

#include "native/bridge.hpp"

namespace kivo::native {

void TactileIntake::push(std::uint8_t handedness, std::uint32_t sequence,
                         std::uint32_t timestamp_ms, const float* pressure) {
  std::lock_guard lock(mutex_);
  if (count_ == kCapacity) {
    // Full: the newest frames matter, the oldest one goes.
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }
  NativeTactileFrame& slot = slots_[(head_ + count_) % kCapacity];
  std::memcpy(slot.pressure.data(), pressure, sizeof(slot.pressure));
  slot.sequence = sequence;
  slot.timestamp_ms = timestamp_ms;
  slot.handedness = handedness;
  ++count_;
}

std::optional<NativeTactileFrame> TactileIntake::try_recv() {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return std::nullopt;
  std::optional<NativeTactileFrame> frame(slots_[head_]);
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return frame;
}

std::size_t TactileIntake::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace kivo::native

extern "C" void kivo_hand_native_push_tactile_frame(std::uintptr_t context,
                                                    std::uint8_t handedness,
                                                    std::uint32_t sequence,
                                                    std::uint32_t timestamp_ms,
                                                    const float* pressure) noexcept {
  if (context == 0 || pressure == nullptr) return;
  reinterpret_cast<kivo::native::TactileIntake*>(context)->push(handedness, sequence, timestamp_ms,
                                                                pressure);
}
