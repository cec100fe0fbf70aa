#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "core/payload/codec.hpp"

/// The item of every hub channel: one value, shared by every receiver.
namespace kivo::sdk::hub {

/// One address per type: tells typed values apart without RTTI.
template <class T>
struct TypeTag {
  static constexpr char id = 0;
};
template <class T>
constexpr const void* type_tag() {
  return &TypeTag<T>::id;
}

/// What a value made in the process publishes to subscribers. A handler's
/// value is either a record itself or carries one (`using Record = R;
/// const R& record() const;`) together with what only the handlers after it
/// read; `using Record = void` marks a value no subscriber sees.
template <class V>
struct ValueRecord {
  using type = V;
  static const V* of(const V& v) { return &v; }
};
/// A value that carries a record (`V::Record`): the record it holds, or
/// none when the record type is void.
template <class V>
  requires requires { typename V::Record; }
struct ValueRecord<V> {
  using type = typename V::Record;
  static const type* of(const V& v) {
    if constexpr (std::is_void_v<type>) {
      return nullptr;
    } else {
      return &v.record();
    }
  }
};

namespace detail {

/// A value made in the process: immutable once published; the postcard
/// bytes of its record are made on first ask, once, and shared.
class TypedValue {
 public:
  TypedValue(const void* value_tag, const void* record_tag)
      : value_tag_(value_tag), record_tag_(record_tag) {}
  virtual ~TypedValue() = default;
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;

  const void* value_tag() const { return value_tag_; }
  const void* value() const { return value_; }
  const void* record_tag() const { return record_tag_; }
  /// Null for a value no subscriber sees.
  const void* record() const { return record_; }

  const base::Bytes& bytes() const {
    std::call_once(encoded_, [this] { bytes_ = base::Bytes(encode()); });
    return bytes_;
  }

 protected:
  /// Where the value and its record sit, once the derived object holds them.
  void bind(const void* value, const void* record) {
    value_ = value;
    record_ = record;
  }

 private:
  virtual std::vector<std::uint8_t> encode() const = 0;

  const void* value_tag_;
  const void* value_ = nullptr;
  const void* record_tag_;
  const void* record_ = nullptr;
  mutable std::once_flag encoded_;
  mutable base::Bytes bytes_;
};

/// A typed value of V made in the process, owned by the frame that carries
/// it; encoded on first demand (any thread, once).
template <class V>
class TypedValueOf final : public TypedValue {
 public:
  using Record = typename ValueRecord<V>::type;

  explicit TypedValueOf(V value)
      : TypedValue(type_tag<V>(), type_tag<Record>()), value_(std::move(value)) {
    bind(&value_, ValueRecord<V>::of(value_));
  }

 private:
  std::vector<std::uint8_t> encode() const override {
    if constexpr (std::is_void_v<Record>) {
      return {};
    } else {
      return core::payload::postcard_encode(*ValueRecord<V>::of(value_));
    }
  }

  V value_;
};

}  // namespace detail

/// One value on its way through the hub: the bytes a device sent, or a value
/// a handler made in the process (typed, shared and immutable), whose
/// postcard bytes are made only when somebody asks for bytes. Copies share
/// the value. Safe to pass between threads.
class HubFrame {
 public:
  HubFrame() = default;
  /// A device's bytes.
  HubFrame(base::Bytes bytes) : bytes_(std::move(bytes)) {}  // NOLINT: a frame is its bytes
  explicit HubFrame(std::vector<std::uint8_t>&& bytes) : bytes_(std::move(bytes)) {}

  /// A value made in the process (one allocation, shared by every copy).
  template <class V>
  static HubFrame of(V value) {
    HubFrame f;
    f.typed_ = std::make_shared<const detail::TypedValueOf<V>>(std::move(value));
    return f;
  }

  /// Whether the frame holds a value made in the process.
  bool typed() const { return typed_ != nullptr; }
  /// A typed value no subscriber sees (only the handlers after it).
  bool internal() const { return typed_ && typed_->record() == nullptr; }

  /// The record of type T the frame carries; null for bytes and for
  /// another type.
  template <class T>
  const T* record() const {
    if (!typed_ || typed_->record_tag() != type_tag<T>()) return nullptr;
    return static_cast<const T*>(typed_->record());
  }
  /// The in-process value of type V; null for bytes and for another type.
  template <class V>
  const V* value() const {
    if (!typed_ || typed_->value_tag() != type_tag<V>()) return nullptr;
    return static_cast<const V*>(typed_->value());
  }
  /// The record of type T as a shared pointer that keeps the frame's value
  /// alive; null as `record`.
  template <class T>
  std::shared_ptr<const T> shared_record() const {
    const T* r = record<T>();
    if (r == nullptr) return nullptr;
    return std::shared_ptr<const T>(typed_, r);
  }

  /// The bytes: a device's own, or the postcard form of the record (made on
  /// the first call, once for every copy; empty for an internal value).
  const base::Bytes& bytes() const { return typed_ ? typed_->bytes() : bytes_; }
  std::span<const std::uint8_t> span() const { return bytes().span(); }
  operator std::span<const std::uint8_t>() const { return span(); }  // NOLINT
  const std::uint8_t* data() const { return bytes().data(); }
  std::size_t size() const { return bytes().size(); }
  bool empty() const { return bytes().empty(); }
  std::vector<std::uint8_t> to_vector() const { return bytes().to_vector(); }

  /// True when both hold one shared value or one byte buffer.
  bool shares_buffer_with(const HubFrame& other) const {
    if (typed_ || other.typed_) return typed_ == other.typed_;
    return bytes_.shares_buffer_with(other.bytes_);
  }

 private:
  base::Bytes bytes_;
  std::shared_ptr<const detail::TypedValue> typed_;
};

}  // namespace kivo::sdk::hub
