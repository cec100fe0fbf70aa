#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kivo::base {

/// Shared immutable byte buffer. Copies and slices share one allocation, so a
/// buffer handed to many receivers (broadcast items, hub frames) is never
/// copied per receiver. Safe to pass between threads.
class Bytes {
 public:
  Bytes() = default;
  /// Takes ownership of `data` without copying.
  explicit Bytes(std::vector<std::uint8_t>&& data)
      : owner_(std::make_shared<const std::vector<std::uint8_t>>(std::move(data))),
        offset_(0),
        size_(owner_->size()) {}
  /// Copies `data` into a new buffer.
  static Bytes copy_from(std::span<const std::uint8_t> data) {
    return Bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
  }
  static Bytes copy_from(std::string_view text) {
    auto p = reinterpret_cast<const std::uint8_t*>(text.data());
    return Bytes(std::vector<std::uint8_t>(p, p + text.size()));
  }

  const std::uint8_t* data() const { return owner_ ? owner_->data() + offset_ : nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }  // NOLINT
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(data()), size_};
  }
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  /// Zero-copy view of `[offset, offset + len)`; clamped to the buffer.
  Bytes slice(std::size_t offset, std::size_t len = SIZE_MAX) const {
    Bytes out;
    if (offset > size_) offset = size_;
    if (len > size_ - offset) len = size_ - offset;
    out.owner_ = owner_;
    out.offset_ = offset_ + offset;
    out.size_ = len;
    return out;
  }

  /// True when both views share one allocation (used to prove zero copies).
  bool shares_buffer_with(const Bytes& other) const { return owner_ && owner_ == other.owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> owner_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kivo::base
