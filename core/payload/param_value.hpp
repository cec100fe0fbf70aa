#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

/// Parameter values: the trees that parameter files hold, as our own small
/// type, so that only the code that reads or writes TOML text sees the TOML
/// library. The kinds are TOML's.
namespace kivo::core::payload {

/// A local date.
struct ParamDate {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  friend bool operator==(const ParamDate&, const ParamDate&) = default;
};

/// A local time of day.
struct ParamTime {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  friend bool operator==(const ParamTime&, const ParamTime&) = default;
};

/// A date and time, with its offset from UTC in minutes when it has one.
struct ParamDateTime {
  ParamDate date;
  ParamTime time;
  std::optional<std::int16_t> offset_minutes;
  friend bool operator==(const ParamDateTime&, const ParamDateTime&) = default;
};

/// TOML's texts of the date and time kinds: "1979-05-27", "07:32:00.5",
/// "1979-05-27T07:32:00Z", "...-07:00".
std::string date_text(const ParamDate& d);
std::string time_text(const ParamTime& t);
std::string date_time_text(const ParamDateTime& dt);

class ParamValue;
/// An array; its elements may be of different kinds.
using ParamArray = std::vector<ParamValue>;
/// A table; iterates in byte-wise key order.
using ParamTable = std::map<std::string, ParamValue, std::less<>>;

/// The kinds, in the order of `ParamValue`'s alternatives.
enum class ParamType : std::uint8_t { String, Integer, Float, Boolean, Date, Time, DateTime, Array, Table };

/// A parameter value of any kind, with value semantics: copies are deep.
/// Equality is by kind and content; floats compare numerically (a NaN never
/// equals itself), tables by their keys and values, arrays element by element.
class ParamValue {
 public:
  ParamValue(std::string v) : v_(std::move(v)) {}
  ParamValue(std::string_view v) : v_(std::string(v)) {}
  ParamValue(const char* v) : v_(std::string(v)) {}
  ParamValue(bool v) : v_(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  ParamValue(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <std::floating_point T>
  ParamValue(T v) : v_(static_cast<double>(v)) {}
  ParamValue(ParamDate v) : v_(v) {}
  ParamValue(ParamTime v) : v_(v) {}
  ParamValue(ParamDateTime v) : v_(v) {}
  ParamValue(ParamArray v) : v_(std::move(v)) {}
  ParamValue(ParamTable v) : v_(std::move(v)) {}

  ParamType type() const { return static_cast<ParamType>(v_.index()); }
  bool is_string() const { return type() == ParamType::String; }
  bool is_boolean() const { return type() == ParamType::Boolean; }
  bool is_array() const { return type() == ParamType::Array; }
  bool is_table() const { return type() == ParamType::Table; }

  /// The value when it is of that kind, else null. Borrowed from this value.
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_floating_point() const { return std::get_if<double>(&v_); }
  const bool* as_boolean() const { return std::get_if<bool>(&v_); }
  const ParamDate* as_date() const { return std::get_if<ParamDate>(&v_); }
  const ParamTime* as_time() const { return std::get_if<ParamTime>(&v_); }
  const ParamDateTime* as_date_time() const { return std::get_if<ParamDateTime>(&v_); }
  const ParamArray* as_array() const { return std::get_if<ParamArray>(&v_); }
  ParamArray* as_array() { return std::get_if<ParamArray>(&v_); }
  const ParamTable* as_table() const { return std::get_if<ParamTable>(&v_); }
  ParamTable* as_table() { return std::get_if<ParamTable>(&v_); }

  friend bool operator==(const ParamValue&, const ParamValue&) = default;

 private:
  // Alternatives in `ParamType`'s order.
  std::variant<std::string, std::int64_t, double, bool, ParamDate, ParamTime, ParamDateTime,
               ParamArray, ParamTable>
      v_;
};

/// The value under `key`, or null. Borrowed from `table`.
inline const ParamValue* find_key(const ParamTable& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}
inline ParamValue* find_key(ParamTable& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace kivo::core::payload
