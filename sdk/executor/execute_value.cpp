/*
 * Turns scalars into postcard bytes tagged with a type id, reads them back, and builds feedback
 * records out of them. The `from_` functions go through `encode` and the `as_` readers through
 * `decode`, so tag and byte format are each handled in one place. The `with_` methods wrap a value
 * and store it through `insert` in the ordered field list; the `get_` methods find a field and
 * pass it to the reader of their kind. A wrong kind, bad bytes or a missing name reads as nothing
 * there, whereas `ExecuteFields::at` throws for a missing name.
 */
#include "sdk/executor/execute_value.hpp"

#include <span>
#include <stdexcept>

#include "core/payload/postcard.hpp"

namespace kivo::sdk::executor {

namespace {

namespace ids = core::schema::type_id;

template <class T>
ExecuteValue encode(core::schema::SchemaTypeId type_id, const T& value) {
  ExecuteValue out{{}, type_id};
  core::payload::VecWriter writer(out.data);
  // A growing vector takes every value; an encoding that failed anyway
  // leaves no bytes, which every reader reports absent.
  if (!core::payload::postcard_write(writer, value)) out.data.clear();
  return out;
}

template <class T>
std::optional<T> decode(const ExecuteValue& value, core::schema::SchemaTypeId type_id) {
  // Kinds are compared before the bytes are read, because the bytes alone cannot tell them apart:
  // 300 is AC 02 both as a u16 and as a u32.
  if (value.type_id != type_id) return std::nullopt;
  core::payload::PostcardReader reader{std::span<const std::uint8_t>(value.data)};
  T out{};
  if (!core::payload::postcard_read(reader, out)) return std::nullopt;
  return out;
}

}  // namespace

ExecuteValue ExecuteValue::from_u8(std::uint8_t value) { return encode(ids::kU8, value); }
ExecuteValue ExecuteValue::from_u16(std::uint16_t value) { return encode(ids::kU16, value); }
ExecuteValue ExecuteValue::from_u32(std::uint32_t value) { return encode(ids::kU32, value); }
ExecuteValue ExecuteValue::from_f32(float value) { return encode(ids::kF32, value); }
ExecuteValue ExecuteValue::from_bool(bool value) { return encode(ids::kBool, value); }
ExecuteValue ExecuteValue::from_text(std::string value) { return encode(ids::kString, value); }

std::optional<std::uint16_t> ExecuteValue::as_u16() const {
  return decode<std::uint16_t>(*this, ids::kU16);
}
std::optional<std::uint32_t> ExecuteValue::as_u32() const {
  return decode<std::uint32_t>(*this, ids::kU32);
}
std::optional<float> ExecuteValue::as_f32() const { return decode<float>(*this, ids::kF32); }
std::optional<bool> ExecuteValue::as_bool() const { return decode<bool>(*this, ids::kBool); }
std::optional<std::string> ExecuteValue::as_text() const {
  return decode<std::string>(*this, ids::kString);
}

void ExecuteFields::insert_or_assign(std::string key, ExecuteValue value) {
  // An existing entry keeps its place and takes the new value.
  for (auto& [name, v] : entries_) {
    if (name == key) {
      v = std::move(value);
      return;
    }
  }
  // Growing the vector can move its entries, so a pointer from `find` or a reference from `at`
  // must not be kept across the insertion of a new name.
  entries_.emplace_back(std::move(key), std::move(value));
}

const ExecuteValue* ExecuteFields::find(std::string_view key) const {
  for (const auto& [name, v] : entries_) {
    if (name == key) return &v;
  }
  return nullptr;
}

const ExecuteValue& ExecuteFields::at(std::string_view key) const {
  const auto* v = find(key);
  if (!v) throw std::out_of_range("no feedback field " + std::string(key));
  return *v;
}

void ExecuteFeedback::insert(std::string key, ExecuteValue value) {
  fields.insert_or_assign(std::move(key), std::move(value));
}

// Called on a named record, the chaining forms return that same record, so the next call in the
// chain writes to it too.
ExecuteFeedback& ExecuteFeedback::with_u8(std::string key, std::uint8_t value) & {
  insert(std::move(key), ExecuteValue::from_u8(value));
  return *this;
}
ExecuteFeedback& ExecuteFeedback::with_u32(std::string key, std::uint32_t value) & {
  insert(std::move(key), ExecuteValue::from_u32(value));
  return *this;
}
ExecuteFeedback& ExecuteFeedback::with_f32(std::string key, float value) & {
  insert(std::move(key), ExecuteValue::from_f32(value));
  return *this;
}
ExecuteFeedback& ExecuteFeedback::with_bool(std::string key, bool value) & {
  insert(std::move(key), ExecuteValue::from_bool(value));
  return *this;
}
ExecuteFeedback& ExecuteFeedback::with_text(std::string key, std::string value) & {
  insert(std::move(key), ExecuteValue::from_text(std::move(value)));
  return *this;
}
// Called on a temporary, the record is moved out by value, so the result outlives the full
// expression. The inner call does not recurse: `*this` is an lvalue here, which selects the `&`
// form.
ExecuteFeedback ExecuteFeedback::with_u8(std::string key, std::uint8_t value) && {
  return std::move(with_u8(std::move(key), value));
}
ExecuteFeedback ExecuteFeedback::with_u32(std::string key, std::uint32_t value) && {
  return std::move(with_u32(std::move(key), value));
}
ExecuteFeedback ExecuteFeedback::with_f32(std::string key, float value) && {
  return std::move(with_f32(std::move(key), value));
}
ExecuteFeedback ExecuteFeedback::with_bool(std::string key, bool value) && {
  return std::move(with_bool(std::move(key), value));
}
ExecuteFeedback ExecuteFeedback::with_text(std::string key, std::string value) && {
  return std::move(with_text(std::move(key), std::move(value)));
}

// Nothing comes back for two reasons that the caller cannot tell apart: no such field, or `as_u32`
// refusing what is stored. A `percent` written by `with_u8` therefore reads as nothing here.
std::optional<std::uint32_t> ExecuteFeedback::get_u32(const std::string& key) const {
  const auto* v = fields.find(key);
  return v ? v->as_u32() : std::nullopt;
}
std::optional<float> ExecuteFeedback::get_f32(const std::string& key) const {
  const auto* v = fields.find(key);
  return v ? v->as_f32() : std::nullopt;
}
std::optional<bool> ExecuteFeedback::get_bool(const std::string& key) const {
  const auto* v = fields.find(key);
  return v ? v->as_bool() : std::nullopt;
}
std::optional<std::string> ExecuteFeedback::get_text(const std::string& key) const {
  const auto* v = fields.find(key);
  return v ? v->as_text() : std::nullopt;
}

}  // namespace kivo::sdk::executor
