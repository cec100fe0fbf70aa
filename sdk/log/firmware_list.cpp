/*
 * Finds the firmware id for one version in a JSON list reply, and reports failures as distinct
 * ElfError kinds checked in a fixed order.
 */
#include <nlohmann/json.hpp>

#include "sdk/log/elf_manager.hpp"

// The firmware web service's list reply, read apart from the request so that
// nothing about reading it needs the network.
namespace kivo::sdk::log {

std::expected<std::string, ElfError> firmware_id_from_list(std::string_view body, long status,
                                                           const std::string& type,
                                                           const std::string& version) {
  // Parsing without exceptions marks bad input as discarded. It runs before the status check, so a
  // 404 with a non-JSON body is reported as Network, not NotAvailable.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) {
    return std::unexpected(ElfError{ElfError::Kind::Network, {}, {}, {}, {}, 0});
  }
  if (status < 200 || status > 299) {
    return std::unexpected(ElfError{ElfError::Kind::NotAvailable, type, version, {}, {}, status});
  }
  const nlohmann::json* chosen = nullptr;
  if (json.is_object()) {
    auto data = json.find("data");
    if (data != json.end() && data->is_array()) {
      for (const auto& element : *data) {
        if (!element.is_object()) continue;
        auto v = element.find("version");
        auto id = element.find("id");
        // Entries with a missing or non-string version or id are passed over, so a malformed
        // duplicate doesn't hide a usable match after it.
        if (v == element.end() || !v->is_string() || v->get<std::string>() != version) continue;
        if (id == element.end() || !id->is_string()) continue;
        chosen = &element;
        break;
      }
    }
  }
  if (!chosen) {
    return std::unexpected(
        ElfError{ElfError::Kind::NoPublishedFirmware, type, version, {}, {}, 0});
  }
  // A missing or non-boolean flag counts as no symbol file.
  auto has_elf = chosen->find("has_elf");
  if (has_elf == chosen->end() || !has_elf->is_boolean() || !has_elf->get<bool>()) {
    return std::unexpected(ElfError{ElfError::Kind::NoSymbolFile, type, version, {}, {}, 0});
  }
  return chosen->at("id").get<std::string>();
}

}  // namespace kivo::sdk::log
