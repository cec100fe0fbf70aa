#include "python/json_value.hpp"

#include <algorithm>
#include <cmath>

#include "base/num_text.hpp"
#include "base/text.hpp"
#include "core/payload/json_writer.hpp"
#include "core/payload/utf8.hpp"

namespace kivo::python {

namespace {

using base::append_utf8;
using core::payload::hex_value;
using core::payload::JsonError;
template <class T>
using Parsed = std::expected<T, JsonError>;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Recursive descent over one text; depth is bounded, so the stack is too.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Parsed<JsonValue> document() {
    auto v = value(0);
    if (!v) return v;
    if (peek() != -1) return std::unexpected(error("trailing characters"));
    return v;
  }

 private:
  int peek() {
    while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
    return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
  }
  int at() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }

  JsonError error(std::string msg) const { return error_at(pos_, std::move(msg)); }
  JsonError error_at(std::size_t index, std::string msg) const {
    std::size_t end = std::min(index, in_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (in_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    // The faulty byte counts; at the end of the input, the bytes of the last line.
    std::size_t column = index < in_.size() ? index - line_start + 1 : in_.size() - line_start;
    return JsonError{std::move(msg), line, column};
  }

  Parsed<JsonValue> value(int depth) {
    switch (peek()) {
      case -1:
        return std::unexpected(error("EOF while parsing a value"));
      case 'n':
        if (auto r = ident("null"); !r) return std::unexpected(r.error());
        return JsonValue::null();
      case 't':
        if (auto r = ident("true"); !r) return std::unexpected(r.error());
        return JsonValue::from_bool(true);
      case 'f':
        if (auto r = ident("false"); !r) return std::unexpected(r.error());
        return JsonValue::from_bool(false);
      case '"': {
        std::string s;
        if (auto r = string(s); !r) return std::unexpected(r.error());
        return JsonValue::string(std::move(s));
      }
      case '[':
        return array(depth + 1);
      case '{':
        return object(depth + 1);
      default:
        if (at() == '-' || is_digit(at())) return number();
        return std::unexpected(error("expected value"));
    }
  }

  Parsed<void> ident(std::string_view word) {
    for (char c : word) {
      if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a value"));
      if (in_[pos_] != c) return std::unexpected(error("expected ident"));
      ++pos_;
    }
    return {};
  }

  Parsed<JsonValue> number() {
    std::size_t start = pos_;
    if (at() == '-') ++pos_;
    if (at() == '0') {
      ++pos_;
      if (is_digit(at())) return std::unexpected(error("invalid number"));
    } else if (is_digit(at())) {
      while (is_digit(at())) ++pos_;
    } else {
      return std::unexpected(error("invalid number"));
    }
    if (at() == '.') {
      ++pos_;
      if (!is_digit(at())) return std::unexpected(error("invalid number"));
      while (is_digit(at())) ++pos_;
    }
    if (at() == 'e' || at() == 'E') {
      ++pos_;
      if (at() == '+' || at() == '-') ++pos_;
      if (!is_digit(at())) return std::unexpected(error("invalid number"));
      while (is_digit(at())) ++pos_;
    }
    return JsonValue::number(std::string(in_.substr(start, pos_ - start)));
  }

  Parsed<void> hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
      int h = hex_value(in_[pos_]);
      if (h < 0) return std::unexpected(error("invalid escape"));
      out = (out << 4) | static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return {};
  }

  // At the opening quote.
  Parsed<void> string(std::string& out) {
    ++pos_;
    std::size_t run = pos_;
    auto flush = [&](std::size_t to) -> Parsed<void> {
      std::string_view part = in_.substr(run, to - run);
      if (!base::is_valid_utf8(part)) {
        return std::unexpected(error_at(to, "invalid unicode code point"));
      }
      out.append(part);
      return {};
    };
    while (true) {
      if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        if (auto r = flush(pos_); !r) return r;
        ++pos_;
        return {};
      }
      if (c < 0x20) {
        return std::unexpected(
            error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (auto r = flush(pos_); !r) return r;
      ++pos_;
      if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
      char e = in_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (auto r = hex4(cp); !r) return r;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::unexpected(error_at(pos_ - 1, "lone leading surrogate in hex escape"));
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
              if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
              return std::unexpected(error("unexpected end of hex escape"));
            }
            pos_ += 2;
            std::uint32_t lo = 0;
            if (auto r = hex4(lo); !r) return r;
            if (lo < 0xDC00 || lo > 0xDFFF) {
              return std::unexpected(error_at(pos_ - 1, "lone leading surrogate in hex escape"));
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return std::unexpected(error_at(pos_ - 1, "invalid escape"));
      }
      run = pos_;
    }
  }

  Parsed<JsonValue> array(int depth) {
    if (depth > kJsonMaxDepth) return std::unexpected(error("recursion limit exceeded"));
    ++pos_;
    std::vector<JsonValue> items;
    if (peek() == ']') {
      ++pos_;
      return JsonValue::array(std::move(items));
    }
    while (true) {
      auto v = value(depth);
      if (!v) return v;
      items.push_back(std::move(*v));
      int c = peek();
      if (c == ',') {
        ++pos_;
        if (peek() == ']') return std::unexpected(error("trailing comma"));
        continue;
      }
      if (c == ']') {
        ++pos_;
        return JsonValue::array(std::move(items));
      }
      if (c == -1) return std::unexpected(error("EOF while parsing a list"));
      return std::unexpected(error("expected `,` or `]`"));
    }
  }

  Parsed<JsonValue> object(int depth) {
    if (depth > kJsonMaxDepth) return std::unexpected(error("recursion limit exceeded"));
    ++pos_;
    JsonValue obj = JsonValue::object();
    if (peek() == '}') {
      ++pos_;
      return obj;
    }
    while (true) {
      int c = peek();
      if (c == -1) return std::unexpected(error("EOF while parsing an object"));
      if (c != '"') return std::unexpected(error("key must be a string"));
      std::string key;
      if (auto r = string(key); !r) return std::unexpected(r.error());
      c = peek();
      if (c == -1) return std::unexpected(error("EOF while parsing an object"));
      if (c != ':') return std::unexpected(error("expected `:`"));
      ++pos_;
      auto v = value(depth);
      if (!v) return v;
      obj.set_member(std::move(key), std::move(*v));
      c = peek();
      if (c == ',') {
        ++pos_;
        if (peek() == '}') return std::unexpected(error("trailing comma"));
        continue;
      }
      if (c == '}') {
        ++pos_;
        return obj;
      }
      if (c == -1) return std::unexpected(error("EOF while parsing an object"));
      return std::unexpected(error("expected `,` or `}`"));
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

void write(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null:
      out += "null";
      return;
    case JsonValue::Kind::Bool:
      out += v.boolean ? "true" : "false";
      return;
    case JsonValue::Kind::Number:
      out += v.text;
      return;
    case JsonValue::Kind::String:
      core::payload::append_json_string(out, v.text);
      return;
    case JsonValue::Kind::Array: {
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i != 0) out += ',';
        write(out, v.items[i]);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i != 0) out += ',';
        core::payload::append_json_string(out, v.members[i].first);
        out += ':';
        write(out, v.members[i].second);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

JsonValue JsonValue::from_bool(bool b) {
  JsonValue v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

JsonValue JsonValue::number(std::string text) {
  JsonValue v;
  v.kind = Kind::Number;
  v.text = std::move(text);
  return v;
}

JsonValue JsonValue::string(std::string text) {
  JsonValue v;
  v.kind = Kind::String;
  v.text = std::move(text);
  return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}

JsonValue JsonValue::object() {
  JsonValue v;
  v.kind = Kind::Object;
  return v;
}

void JsonValue::set_member(std::string key, JsonValue value) {
  // std::string orders by unsigned bytes, which is UTF-8 code point order.
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members.emplace(it, std::move(key), std::move(value));
  }
}

std::expected<JsonValue, JsonError> parse_json(std::string_view text) {
  return Parser(text).document();
}

std::string write_json(const JsonValue& value) {
  std::string out;
  out.reserve(128);
  write(out, value);
  return out;
}

std::string json_double_text(double value) {
  if (value != 0) {
    int exponent = base::num::shortest_digits(value).exponent;
    if (exponent < -5 || exponent > 15) return base::num::exp_shortest(value);
  }
  return base::num::json_float(value);
}

}  // namespace kivo::python
