#include "sdk/algorithms/safetensors.hpp"

#include <exception>
#include <stdexcept>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace kivo::sdk::algorithms::safetensors {
namespace {

using Err = std::unexpected<FileFormatError>;
using nlohmann::json;

// The header is a flat object of small objects; deeper nesting is refused
// before it can cost stack or memory.
constexpr int kMaxDepth = 8;

std::expected<std::uint64_t, FileFormatError> unsigned_of(const json& v, std::string_view what) {
  if (!v.is_number_unsigned()) return Err(fmt::format("{} is not a non-negative integer", what));
  return v.get<std::uint64_t>();
}

}  // namespace

std::expected<File, FileFormatError> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return Err("file shorter than its 8-byte header length");
  std::uint64_t n = 0;
  for (std::size_t i = 8; i-- > 0;) n = (n << 8) | bytes[i];
  if (n > bytes.size() - 8) {
    return Err(fmt::format("header length {} beyond the file's {} bytes", n, bytes.size() - 8));
  }
  const auto* text = reinterpret_cast<const char*>(bytes.data() + 8);
  const std::span<const std::uint8_t> data = bytes.subspan(8 + n);
  json header;
  try {
    header = json::parse(text, text + n, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxDepth) throw std::runtime_error("header nested too deeply");
      return true;
    });
  } catch (const std::exception& e) {
    return Err(fmt::format("header JSON: {}", e.what()));
  }
  if (!header.is_object()) return Err("header is not a JSON object");
  File file;
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    if (!entry.is_object()) return Err(fmt::format("tensor '{}' is not an object", name));
    const auto dtype = entry.find("dtype");
    const auto shape = entry.find("shape");
    const auto offsets = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string()) {
      return Err(fmt::format("tensor '{}' has no dtype", name));
    }
    if (shape == entry.end() || !shape->is_array()) {
      return Err(fmt::format("tensor '{}' has no shape", name));
    }
    if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
      return Err(fmt::format("tensor '{}' has no data_offsets pair", name));
    }
    Tensor t;
    t.dtype = dtype->get<std::string>();
    for (const auto& d : *shape) {
      auto v = unsigned_of(d, "a shape entry");
      if (!v) return Err(fmt::format("tensor '{}': {}", name, v.error()));
      t.shape.push_back(*v);
    }
    auto begin = unsigned_of((*offsets)[0], "data_offsets[0]");
    auto end = unsigned_of((*offsets)[1], "data_offsets[1]");
    if (!begin || !end) {
      return Err(fmt::format("tensor '{}': {}", name, !begin ? begin.error() : end.error()));
    }
    if (*begin > *end || *end > data.size()) {
      return Err(fmt::format("tensor '{}': data_offsets [{}, {}] outside the {} data bytes", name,
                             *begin, *end, data.size()));
    }
    t.bytes = data.subspan(*begin, *end - *begin);
    file.tensors.insert_or_assign(name, std::move(t));
  }
  return file;
}

}  // namespace kivo::sdk::algorithms::safetensors
