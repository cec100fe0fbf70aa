#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::base {

/// Shared immutable byte buffer. Copies and slices share one allocation, so a
/// buffer handed to many receivers (broadcast items, hub frames) is never
/// copied per receiver. Safe to pass between threads.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = default;
  Bytes& operator=(const Bytes&) = default;
  /// A moved-from buffer is empty.
  Bytes(Bytes&& other) noexcept
      : owner_(std::move(other.owner_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  Bytes& operator=(Bytes&& other) noexcept {
    owner_ = std::move(other.owner_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  /// Takes ownership of `data` without copying.
  explicit Bytes(std::vector<std::uint8_t>&& data) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    data_ = owner->data();
    size_ = owner->size();
    owner_ = std::move(owner);
  }
  /// Copies `data` into a new buffer: one allocation for the bytes and
  /// their share count together.
  static Bytes copy_from(std::span<const std::uint8_t> data) {
    Bytes out;
    // Never empty, so even an empty copy has an owner to share.
    auto owner =
        std::make_shared_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(data.size(), 1));
    if (!data.empty()) std::memcpy(owner.get(), data.data(), data.size());
    out.data_ = owner.get();
    out.size_ = data.size();
    out.owner_ = std::move(owner);
    return out;
  }
  static Bytes copy_from(std::string_view text) {
    return copy_from(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }  // NOLINT
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(data()), size_}; }
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  /// Zero-copy view of `[offset, offset + len)`; clamped to the buffer.
  Bytes slice(std::size_t offset, std::size_t len = SIZE_MAX) const {
    Bytes out;
    if (offset > size_) offset = size_;
    if (len > size_ - offset) len = size_ - offset;
    out.owner_ = owner_;
    out.data_ = data_ + offset;
    out.size_ = len;
    return out;
  }

  /// True when both views share one allocation (used to prove zero copies).
  bool shares_buffer_with(const Bytes& other) const { return owner_ && owner_ == other.owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  /// Keeps the buffer alive: a vector taken over, or a copied array.
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kivo::base
