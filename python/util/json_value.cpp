#include "python/util/json_value.hpp"

#include <algorithm>
#include <cmath>

#include "base/num_text.hpp"
#include "base/result.hpp"
#include "core/payload/json_reader.hpp"
#include "core/payload/json_writer.hpp"

namespace kivo::python {

namespace {

using core::payload::JsonError;
using core::payload::JsonReader;
template <class T>
using Parsed = std::expected<T, JsonError>;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// One value at the reader's cursor. The reader bounds the nesting, so the
// recursion is bounded too.
Parsed<JsonValue> read_value(JsonReader& r) {
  switch (r.peek()) {
    case -1:
      return std::unexpected(r.error("EOF while parsing a value"));
    case 'n':
      KIVO_TRY(r.read_null());
      return JsonValue::null();
    case 't':
    case 'f': {
      bool b = false;
      KIVO_TRY(r.read_bool(b));
      return JsonValue::from_bool(b);
    }
    case '"': {
      std::string text;
      KIVO_TRY(r.read_string(text));
      return JsonValue::string(std::move(text));
    }
    case '[': {
      KIVO_TRY(r.begin_array("a sequence"));
      std::vector<JsonValue> items;
      for (bool first = true; KIVO_TRY(r.array_next(first)); first = false) {
        items.push_back(KIVO_TRY(read_value(r)));
      }
      return JsonValue::array(std::move(items));
    }
    case '{': {
      KIVO_TRY(r.begin_object("a map"));
      JsonValue object = JsonValue::object();
      std::string scratch;
      for (bool first = true;; first = false) {
        auto key = KIVO_TRY(r.object_next_key(first, scratch));
        if (!key) return object;
        std::string name(*key);
        KIVO_TRY(r.object_colon());
        object.set_member(std::move(name), KIVO_TRY(read_value(r)));
      }
    }
    default:
      break;
  }
  const int c = r.peek();
  if (c != '-' && !is_digit(c)) return std::unexpected(r.error("expected value"));
  return JsonValue::number(std::string(KIVO_TRY(r.read_number_text())));
}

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
    members.insert(it, Member{std::move(key), std::move(value)});
  }
}

std::expected<JsonValue, JsonError> parse_json(std::string_view text) {
  JsonReader r(text, kJsonMaxDepth);
  JsonValue value = KIVO_TRY(read_value(r));
  KIVO_TRY(r.finish());
  return value;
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
