#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace kivo::sdk {

/// Deep copy of a TOML node of any kind.
std::unique_ptr<toml::node> clone_node(const toml::node& node);

/// Equality of TOML values as parameters see it: same kind and same content;
/// floats compare numerically (a NaN never equals itself, unlike toml++'s own
/// operator), tables by their keys and values, arrays element by element.
bool values_equal(const toml::node& a, const toml::node& b);

/// An owned TOML value of any kind (string, integer, float, boolean,
/// datetime, array or table) with value semantics: copies are deep.
class TomlValue {
 public:
  TomlValue(std::string v) : node_(std::make_unique<toml::value<std::string>>(std::move(v))) {}
  TomlValue(std::string_view v) : TomlValue(std::string(v)) {}
  TomlValue(const char* v) : TomlValue(std::string(v)) {}
  TomlValue(bool v) : node_(std::make_unique<toml::value<bool>>(v)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  TomlValue(T v) : node_(std::make_unique<toml::value<std::int64_t>>(static_cast<std::int64_t>(v))) {}
  template <std::floating_point T>
  TomlValue(T v) : node_(std::make_unique<toml::value<double>>(static_cast<double>(v))) {}
  TomlValue(toml::date v) : node_(std::make_unique<toml::value<toml::date>>(v)) {}
  TomlValue(toml::time v) : node_(std::make_unique<toml::value<toml::time>>(v)) {}
  TomlValue(toml::date_time v) : node_(std::make_unique<toml::value<toml::date_time>>(v)) {}
  TomlValue(toml::array v) : node_(std::make_unique<toml::array>(std::move(v))) {}
  TomlValue(toml::table v) : node_(std::make_unique<toml::table>(std::move(v))) {}
  /// Deep copy of `node`.
  explicit TomlValue(const toml::node& node) : node_(clone_node(node)) {}

  TomlValue(const TomlValue& other) : node_(clone_node(*other.node_)) {}
  TomlValue& operator=(const TomlValue& other) {
    if (this != &other) node_ = clone_node(*other.node_);
    return *this;
  }
  TomlValue(TomlValue&&) noexcept = default;
  TomlValue& operator=(TomlValue&&) noexcept = default;
  ~TomlValue() = default;

  /// The value; not to be used on a moved-from object.
  const toml::node& node() const { return *node_; }
  toml::node& node() { return *node_; }

  friend bool operator==(const TomlValue& a, const TomlValue& b) {
    return values_equal(*a.node_, *b.node_);
  }

 private:
  std::unique_ptr<toml::node> node_;
};

}  // namespace kivo::sdk
