#pragma once

#include <string>
#include <string_view>

#include "zenoh/error.hpp"

/// Key expressions: '/'-separated chunks where `*` is one chunk, `**` any
/// number of chunks (also none), `$*` any run of characters inside a chunk,
/// and a chunk starting with '@' only matches itself.
namespace kz {

/// Refuses a key expression that is not canonical: an empty chunk (so also a
/// leading or trailing '/'), '#' or '?', '$' other than `$*`, `$*` as a whole
/// chunk or twice in a row, `**/**` or `**/*`.
[[nodiscard]] Result<void> check_keyexpr(std::string_view ke);

/// True when some key matches both (both canonical).
bool keyexpr_intersects(std::string_view a, std::string_view b);
/// True when every key matching `b` matches `a` (both canonical).
bool keyexpr_includes(std::string_view a, std::string_view b);

/// A key expression known to be canonical.
class KeyExpr {
 public:
  [[nodiscard]] static Result<KeyExpr> make(std::string text);
  const std::string& str() const { return text_; }
  bool intersects(const KeyExpr& other) const { return keyexpr_intersects(text_, other.text_); }
  bool includes(const KeyExpr& other) const { return keyexpr_includes(text_, other.text_); }
  friend bool operator==(const KeyExpr&, const KeyExpr&) = default;

 private:
  explicit KeyExpr(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace kz
