#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "recording/recorder.hpp"
#include "recording/tests/scripted_source.hpp"

namespace kivo::recording::testing {

/// Hands a start the sources the test prepared, by subscribed path; a path
/// without one is refused as an unsupported schema, as the dispatch refuses
/// an id it has no type for. Records every open.
class FakeOpener final : public SourceOpener {
 public:
  /// Serial numbers the start is told about, in this order.
  std::vector<std::string> devices;
  /// Opens, as "device SN/ID/PATH" or "global ID/PATH".
  std::vector<std::string> opened;

  /// A scripted source for `path`; its probe and step sender stay here.
  Scripted& add(const std::string& path, std::vector<Step> script = {}, Hand hand = Hand::Ready) {
    auto& s = scripted_.try_emplace(path, std::move(script), hand).first->second;
    return s;
  }
  Scripted& at(const std::string& path) { return scripted_.at(path); }

  std::vector<std::string> device_serials() const override { return devices; }
  bool has_device(std::string_view sn) const override {
    for (const auto& d : devices) {
      if (d == sn) return true;
    }
    return false;
  }
  RecordingResult<std::unique_ptr<RecordingSource>> open_device(std::string_view sn,
                                                                std::uint16_t schema_id,
                                                                std::string_view path) override {
    opened.push_back(fmt::format("device {}/{}/{}", sn, schema_id, path));
    return take(schema_id, path);
  }
  RecordingResult<std::unique_ptr<RecordingSource>> open_global(
      std::uint16_t schema_id, std::string_view resource) override {
    opened.push_back(fmt::format("global {}/{}", schema_id, resource));
    return take(schema_id, resource);
  }

 private:
  RecordingResult<std::unique_ptr<RecordingSource>> take(std::uint16_t schema_id,
                                                         std::string_view path) {
    auto it = scripted_.find(std::string(path));
    if (it == scripted_.end() || !it->second.source) {
      return std::unexpected(RecordingError::unsupported_schema(schema_id));
    }
    return std::move(it->second.source);
  }

  std::map<std::string, Scripted> scripted_;
};

}  // namespace kivo::recording::testing
