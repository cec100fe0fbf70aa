#include "telvar/algo/hand_model_json.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/num_text.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace kivo::telvar::algo::hand_json {

namespace {

// A parsed JSON value that keeps every member of an object in order,
// repeated keys included, so that the record reader can refuse them where a
// record forbids them and accept them where any value goes (`metadata`).
struct Member;
struct Node {
  enum class Kind { Null, Bool, Integer, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0.0;
  std::string text;  // String: the value; Integer: its digits
  std::vector<Node> elements;
  std::vector<Member> members;  // not pairs: a pair may not hold a type still being defined
};
struct Member {
  std::string key;
  Node value;
};

constexpr std::size_t kDepthLimit = 128;

class DomBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Node root;
  std::string error;

  bool null() override { return put(Node{}); }
  bool boolean(bool value) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = value;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t value) override {
    return put(integer(static_cast<double>(value), std::to_string(value)));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return put(integer(static_cast<double>(value), std::to_string(value)));
  }
  bool number_float(number_float_t value, const string_t&) override {
    Node n;
    n.kind = Node::Kind::Float;
    n.number = value;
    return put(std::move(n));
  }
  bool string(string_t& value) override {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(value);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Kind::Object); }
  bool key(string_t& value) override {
    pending_keys_.back() = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string what = ex.what();
    const std::size_t close_bracket = what.find("] ");
    error = close_bracket == std::string::npos ? what : what.substr(close_bracket + 2);
    return false;
  }

 private:
  static Node integer(double value, std::string digits) {
    Node n;
    n.kind = Node::Kind::Integer;
    n.number = value;
    n.text = std::move(digits);
    return n;
  }

  bool put(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
    } else if (stack_.back()->kind == Node::Kind::Array) {
      stack_.back()->elements.push_back(std::move(n));
    } else {
      stack_.back()->members.push_back(Member{std::move(pending_keys_.back()), std::move(n)});
    }
    return true;
  }

  bool open(Node::Kind kind) {
    if (stack_.size() >= kDepthLimit) {
      error = "recursion limit exceeded";
      return false;
    }
    Node n;
    n.kind = kind;
    put(std::move(n));
    Node* placed = stack_.empty() ? &root
                   : stack_.back()->kind == Node::Kind::Array
                       ? &stack_.back()->elements.back()
                       : &stack_.back()->members.back().value;
    stack_.push_back(placed);
    pending_keys_.emplace_back();
    return true;
  }

  bool close() {
    stack_.pop_back();
    pending_keys_.pop_back();
    return true;
  }

  std::vector<Node*> stack_;
  std::vector<std::string> pending_keys_;
};

// What an unexpected value is, in the reader's error texts.
std::string unexpected_of(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Node::Kind::Integer:
      return fmt::format("integer `{}`", n.text);
    case Node::Kind::Float: {
      std::string text = base::num::plain(n.number);
      if (text.find_first_of(".eEnN") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Node::Kind::String:
      return fmt::format("string {}", base::debug_quote(n.text));
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return {};
}

using Result = std::expected<void, std::string>;

std::unexpected<std::string> invalid_type(const Node& n, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", unexpected_of(n), expected));
}

bool is_number(const Node& n) {
  return n.kind == Node::Kind::Integer || n.kind == Node::Kind::Float;
}

Result read_number(const Node& n, double& out) {
  if (!is_number(n)) return invalid_type(n, "f64");
  out = n.number;
  return {};
}

Result read_string(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
  out = n.text;
  return {};
}

Result read_vec3(const Node& n, Vec3& out) {
  if (n.kind != Node::Kind::Array) return invalid_type(n, "an array of length 3");
  if (n.elements.size() != 3) {
    return std::unexpected(
        fmt::format("invalid length {}, expected an array of length 3", n.elements.size()));
  }
  for (int i = 0; i < 3; ++i) {
    KIVO_TRY(read_number(n.elements[static_cast<std::size_t>(i)], out[i]));
  }
  return {};
}

struct Field {
  const char* key;
  const char* alias;  // a second accepted spelling, or nullptr
  bool required;
};

// The values of a record's fields in field order (nullptr: not given),
// from an object or from an array of values in field order.
std::expected<std::vector<const Node*>, std::string> record_fields(
    const Node& n, const char* record, std::initializer_list<Field> fields) {
  const std::string expected =
      fmt::format("struct {} with {} elements", record, fields.size());
  std::vector<const Node*> out(fields.size(), nullptr);
  if (n.kind == Node::Kind::Array) {
    std::size_t needed = 0;
    std::size_t i = 0;
    for (const Field& f : fields) {
      ++i;
      if (f.required) needed = i;
    }
    if (n.elements.size() < needed || n.elements.size() > fields.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {}", n.elements.size(), expected));
    }
    for (std::size_t k = 0; k < n.elements.size(); ++k) {
      const Field& f = *(fields.begin() + k);
      if (!f.required && n.elements[k].kind == Node::Kind::Null) continue;
      out[k] = &n.elements[k];
    }
    return out;
  }
  if (n.kind != Node::Kind::Object) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct {}", unexpected_of(n), record));
  }
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : n.members) {
    std::size_t k = 0;
    for (const Field& f : fields) {
      if (key == f.key || (f.alias != nullptr && key == f.alias)) break;
      ++k;
    }
    if (k == fields.size()) continue;  // not ours: skipped whatever it holds
    const Field& f = *(fields.begin() + k);
    if (seen[k]) return std::unexpected(fmt::format("duplicate field `{}`", f.key));
    seen[k] = true;
    if (!f.required && value.kind == Node::Kind::Null) continue;
    out[k] = &value;
  }
  std::size_t k = 0;
  for (const Field& f : fields) {
    if (f.required && !seen[k]) return std::unexpected(fmt::format("missing field `{}`", f.key));
    ++k;
  }
  return out;
}

Result read_pose(const Node& n, const char* record, Vec3& pos, Vec3& rpy) {
  auto f = KIVO_TRY(record_fields(n, record, {{"pos", nullptr, true}, {"rpy", nullptr, true}}));
  KIVO_TRY(read_vec3(*f[0], pos));
  return read_vec3(*f[1], rpy);
}

Result read_bones(const Node& n, JsonBones& out) {
  auto f = KIVO_TRY(record_fields(n, "JsonBones", {{"proximal", nullptr, true},
                                                  {"middle", nullptr, true},
                                                  {"distal", nullptr, true}}));
  KIVO_TRY(read_number(*f[0], out.proximal));
  KIVO_TRY(read_number(*f[1], out.middle));
  return read_number(*f[2], out.distal);
}

Result read_coupling(const Node& n, JsonCouplingK& out) {
  auto f = KIVO_TRY(record_fields(n, "JsonCouplingK", {{"K_FLEX", nullptr, true},
                                                      {"K_ABD", nullptr, true},
                                                      {"K_CROSS", nullptr, true}}));
  KIVO_TRY(read_number(*f[0], out.k_flex));
  KIVO_TRY(read_number(*f[1], out.k_abd));
  return read_number(*f[2], out.k_cross);
}

// The four fields every finger has, from the first four field values.
Result read_finger_fields(const std::vector<const Node*>& f, JsonFinger& out) {
  KIVO_TRY(read_pose(*f[0], "JsonMetacarpal", out.metacarpal.pos, out.metacarpal.rpy));
  KIVO_TRY(read_bones(*f[1], out.bones));
  KIVO_TRY(read_vec3(*f[2], out.coil_offset));
  if (f[3] != nullptr) {
    Vec3 rpy;
    KIVO_TRY(read_vec3(*f[3], rpy));
    out.coil_rpy = rpy;
  }
  return {};
}

constexpr Field kMetacarpal{"metacarpal", nullptr, true};
constexpr Field kBones{"bones", nullptr, true};
constexpr Field kCoilOffset{"coilOffset", nullptr, true};
constexpr Field kCoilRpy{"coilRPY", "coilRpy", false};

Result read_finger(const Node& n, JsonFinger& out) {
  auto f = KIVO_TRY(record_fields(n, "JsonFinger", {kMetacarpal, kBones, kCoilOffset, kCoilRpy}));
  return read_finger_fields(f, out);
}

Result read_thumb(const Node& n, JsonThumbFinger& out) {
  auto f = KIVO_TRY(record_fields(n, "JsonThumbFinger",
                                 {kMetacarpal, kBones, kCoilOffset, kCoilRpy,
                                  {"cmcRotOffset", nullptr, false},
                                  {"couplingK", nullptr, false}}));
  KIVO_TRY(read_finger_fields(f, out));
  if (f[4] != nullptr) {
    double value = 0.0;
    KIVO_TRY(read_number(*f[4], value));
    out.cmc_rot_offset = value;
  }
  if (f[5] != nullptr) {
    JsonCouplingK k;
    KIVO_TRY(read_coupling(*f[5], k));
    out.coupling_k = k;
  }
  return {};
}

Result read_finger_set(const Node& n, JsonFingerSet& out) {
  auto f = KIVO_TRY(record_fields(n, "JsonFingerSet",
                                 {{"thumb", nullptr, true},
                                  {"index", nullptr, true},
                                  {"middle", nullptr, true},
                                  {"ring", nullptr, true},
                                  {"pinky", nullptr, true}}));
  KIVO_TRY(read_thumb(*f[0], out.thumb));
  KIVO_TRY(read_finger(*f[1], out.index));
  KIVO_TRY(read_finger(*f[2], out.middle));
  KIVO_TRY(read_finger(*f[3], out.ring));
  return read_finger(*f[4], out.pinky);
}

Result read_meta(const Node& n, JsonMeta& out) {
  auto f = KIVO_TRY(record_fields(n, "JsonMeta", {{"hand", nullptr, true}, {"data_dir", nullptr, false}}));
  KIVO_TRY(read_string(*f[0], out.hand));
  if (f[1] != nullptr) {
    std::string dir;
    KIVO_TRY(read_string(*f[1], dir));
    out.data_dir = std::move(dir);
  }
  return {};
}

Result read_document(const Node& n, JsonSkeleton& out) {
  auto f = KIVO_TRY(record_fields(n, "JsonSkeleton", {{"overrides", nullptr, true},
                                                     {"meta", nullptr, false},
                                                     {"metadata", nullptr, false}}));
  auto o = KIVO_TRY(record_fields(*f[0], "JsonOverrides",
                                 {{"emfBase", nullptr, true}, {"fingers", nullptr, true}}));
  KIVO_TRY(read_pose(*o[0], "JsonEmfBase", out.overrides.emf_base.pos,
                          out.overrides.emf_base.rpy));
  KIVO_TRY(read_finger_set(*o[1], out.overrides.fingers));
  if (f[1] != nullptr) {
    JsonMeta meta;
    KIVO_TRY(read_meta(*f[1], meta));
    out.meta = std::move(meta);
  }
  out.has_metadata = f[2] != nullptr;
  return {};
}

FingerParams finger_params(const JsonFinger& f) {
  FingerParams p;
  p.meta_pos = f.metacarpal.pos;
  p.bones = {f.bones.proximal, f.bones.middle, f.bones.distal};
  p.emf_rx_pos = f.coil_offset;
  p.emf_rx_rpy = f.coil_rpy.value_or(Vec3::Zero());
  return p;
}

}  // namespace

std::expected<JsonSkeleton, std::string> read_skeleton(std::string_view text) {
  DomBuilder dom;
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &dom,
                                                nlohmann::json::input_format_t::json, true);
  if (!parsed) return std::unexpected(dom.error.empty() ? std::string("invalid JSON") : dom.error);
  JsonSkeleton out;
  KIVO_TRY(read_document(dom.root, out));
  return out;
}

HandModel to_hand_model(const JsonSkeleton& skeleton) {
  const JsonEmfBase& base = skeleton.overrides.emf_base;
  const Mat3 rt = rpy_to_matrix(base.rpy).transpose();
  HandModel model;
  model.emf_tx_pos = -(rt * base.pos);
  model.emf_tx_rpy = matrix_to_rpy(rt);
  const JsonFingerSet& f = skeleton.overrides.fingers;
  model.thumb = finger_params(f.thumb);
  model.fingers = {finger_params(f.index), finger_params(f.middle), finger_params(f.ring),
                   finger_params(f.pinky)};
  return model;
}

}  // namespace kivo::telvar::algo::hand_json
