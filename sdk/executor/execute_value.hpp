#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <utility>
#include <vector>

#include "core/schema/type_ids.hpp"

namespace kivo::sdk::executor {

/// One scalar value of an execute request or feedback record: its bytes in
/// the postcard encoding of its kind and the kind's scalar schema type id.
/// Kinds: u8 (1), u16 (2), u32 (3), f32 (9), bool (11), text (12).
struct ExecuteValue {
  /// The postcard encoding of the value.
  std::vector<std::uint8_t> data;
  core::schema::SchemaTypeId type_id = core::schema::type_id::kInvalid;

  static ExecuteValue from_u8(std::uint8_t value);
  static ExecuteValue from_u16(std::uint16_t value);
  static ExecuteValue from_u32(std::uint32_t value);
  static ExecuteValue from_f32(float value);
  static ExecuteValue from_bool(bool value);
  static ExecuteValue from_text(std::string value);

  /// Readers: the value when `type_id` is the reader's kind and `data`
  /// begins with a valid encoding of it (bytes after it are ignored);
  /// nothing otherwise. Text must be UTF-8; a bool byte 0 or 1.
  std::optional<std::uint16_t> as_u16() const;
  std::optional<std::uint32_t> as_u32() const;
  std::optional<float> as_f32() const;
  std::optional<bool> as_bool() const;
  std::optional<std::string> as_text() const;

  bool operator==(const ExecuteValue&) const = default;
};

/// The parameters of an execute request by name; names iterate in byte order,
/// which is the order error texts list them in.
using ExecuteValues = std::map<std::string, ExecuteValue>;

/// The fields of a feedback record in the order they were first written;
/// writing a name again replaces its value in place.
class ExecuteFields {
 public:
  using Entry = std::pair<std::string, ExecuteValue>;

  void insert_or_assign(std::string key, ExecuteValue value);
  /// The value of `key`, or null.
  const ExecuteValue* find(std::string_view key) const;
  /// The value of `key`; throws `std::out_of_range` when absent.
  const ExecuteValue& at(std::string_view key) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  bool operator==(const ExecuteFields&) const = default;

 private:
  std::vector<Entry> entries_;
};

/// One progress report of a long operation ("calibrate", "upgrade"): owned
/// whole by whoever holds it, built by chaining from the constructor:
/// `ExecuteFeedback("upgrade").with_u8("state", 3).with_u8("percent", 40)`.
/// Writing a name again replaces its value, whatever its kind.
class ExecuteFeedback {
 public:
  explicit ExecuteFeedback(std::string operation_name) : operation(std::move(operation_name)) {}

  ExecuteFeedback& with_u8(std::string key, std::uint8_t value) &;
  ExecuteFeedback& with_u32(std::string key, std::uint32_t value) &;
  ExecuteFeedback& with_f32(std::string key, float value) &;
  ExecuteFeedback& with_bool(std::string key, bool value) &;
  ExecuteFeedback& with_text(std::string key, std::string value) &;
  ExecuteFeedback with_u8(std::string key, std::uint8_t value) &&;
  ExecuteFeedback with_u32(std::string key, std::uint32_t value) &&;
  ExecuteFeedback with_f32(std::string key, float value) &&;
  ExecuteFeedback with_bool(std::string key, bool value) &&;
  ExecuteFeedback with_text(std::string key, std::string value) &&;

  /// The field's value read with the reader of the kind; nothing when the
  /// key is missing, holds another kind or does not decode.
  std::optional<std::uint32_t> get_u32(const std::string& key) const;
  std::optional<float> get_f32(const std::string& key) const;
  std::optional<bool> get_bool(const std::string& key) const;
  std::optional<std::string> get_text(const std::string& key) const;

  /// Name of the reporting operation.
  std::string operation;
  /// The named fields, in the order they were first written.
  ExecuteFields fields;

 private:
  void insert(std::string key, ExecuteValue value);
};

}  // namespace kivo::sdk::executor
