#include "sdk/log/elf_manager.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/home.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "sdk/http/http_client.hpp"

#ifndef KIVO_FIRMWARE_API_BASE_DEFAULT
#define KIVO_FIRMWARE_API_BASE_DEFAULT ""
#endif

namespace kivo::sdk::log {

namespace {

constexpr const char* kTarget = "kivo_sdk::log::elf_manager";

ElfError network_error() { return ElfError{ElfError::Kind::Network, {}, {}, {}, {}, 0}; }

ElfError io_error(const std::filesystem::path& path, const std::error_code& ec) {
  return ElfError{ElfError::Kind::Io, {}, {}, path.string(), ec.message(), 0};
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                      (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

// Writes the body straight into the cache's temporary file.
struct FileSink final : http::BodySink {
  std::FILE* file = nullptr;
  bool write(const char* data, std::size_t size) override {
    return std::fwrite(data, 1, size, file) == size;
  }
};

http::HttpOptions http_options(const ElfManagerOptions& options) {
  return {options.connect_timeout_ms, options.total_timeout_ms, options.max_body_bytes};
}

// One GET; the HTTP status, or nothing for a failed request or body read.
std::optional<long> http_get(const std::string& url, const ElfManagerOptions& options,
                             http::BodySink& sink, const base::CancellationToken& cancel) {
  auto status = http::get(url, &sink, http_options(options), cancel);
  if (!status) {
    KIVO_DEBUG(kTarget, "Request {} failed: {}", url, status.error());
    return std::nullopt;
  }
  return *status;
}

}  // namespace

std::string ElfError::message() const {
  switch (kind) {
    case Kind::Network:
      return "network error";
    case Kind::NotAvailable:
      return fmt::format("ELF not available for {} v{} (HTTP {})", type, version, status);
    case Kind::DownloadFailed:
      return fmt::format("ELF download failed for firmware {} (HTTP {})", subject, status);
    case Kind::Io:
      return fmt::format("IO error at {}: {}", subject, detail);
    case Kind::NoPublishedFirmware:
      return fmt::format("no published firmware found for {} v{}", type, version);
    case Kind::NoSymbolFile:
      return fmt::format("firmware {} v{} does not have an ELF file", type, version);
    case Kind::UnsafeName:
      return fmt::format("invalid firmware type or version: {:?} v{:?}", type, version);
    case Kind::NoAddress:
      return "no firmware web address set";
  }
  return {};
}

bool is_safe_segment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

ElfManagerOptions default_elf_manager_options() {
  ElfManagerOptions options;
  auto home = base::home_dir();
  if (home.empty()) home = ".";
  options.cache_dir = home / ".kivo" / "elf";
  const char* env = std::getenv("KIVO_FIRMWARE_API_BASE");
  options.base_url = env ? env : KIVO_FIRMWARE_API_BASE_DEFAULT;
  return options;
}

ElfManager::ElfManager(ElfManagerOptions options) : options_(std::move(options)) {
  std::error_code ec;
  base::create_private_directories(options_.cache_dir, ec);
}

std::expected<std::filesystem::path, ElfError> ElfManager::get_elf(
    const std::string& type, const std::string& version, const base::CancellationToken& cancel) {
  // Both come from the device: they must not steer the path or the request.
  if (!is_safe_segment(type) || !is_safe_segment(version)) {
    return std::unexpected(ElfError{ElfError::Kind::UnsafeName, type, version, {}, {}, 0});
  }
  std::error_code ec;
  auto dir = options_.cache_dir / type;
  base::create_private_directories(dir, ec);
  std::string file_name = fmt::format("zedere-{}-v{}.elf", type, version);
  auto path = dir / file_name;
  if (std::filesystem::exists(path, ec)) return path;

  if (options_.base_url.empty()) {
    KIVO_DEBUG(kTarget, "Firmware API address not set; not downloading ELF for {} v{}", type,
               version);
    return std::unexpected(ElfError{ElfError::Kind::NoAddress, type, version, {}, {}, 0});
  }
  if (!http::accepts_address(options_.base_url)) {
    KIVO_DEBUG(kTarget, "Firmware API address refused (https, or http to a loopback host only)");
    return std::unexpected(network_error());
  }
  std::string root = options_.base_url;
  while (!root.empty() && root.back() == '/') root.pop_back();

  KIVO_INFO(kTarget, "Downloading ELF for {} v{}...", type, version);
  http::StringSink list;
  auto status = http_get(fmt::format("{}/v1/firmwares?sn={}", root, percent_encode(type)),
                         options_, list, cancel);
  if (!status) return std::unexpected(network_error());
  std::string id = KIVO_TRY(firmware_id_from_list(list.body, *status, type, version));

  // The body goes to a hidden file first, so an interrupted or concurrent
  // download never leaves a broken file under the cache name.
  std::string temp_template = (dir / ("." + file_name + ".XXXXXX")).string();
  int fd = mkstemp(temp_template.data());
  std::filesystem::path temp = temp_template;
  if (fd < 0) {
    return std::unexpected(io_error(temp, std::error_code(errno, std::system_category())));
  }
  FileSink file;
  file.file = fdopen(fd, "wb");
  if (!file.file) {
    auto err = std::error_code(errno, std::system_category());
    ::close(fd);
    std::filesystem::remove(temp, ec);
    return std::unexpected(io_error(temp, err));
  }
  status = http_get(fmt::format("{}/v1/firmwares/{}/elf", root, percent_encode(id)), options_,
                    file, cancel);
  bool closed = std::fclose(file.file) == 0;
  auto close_error = std::error_code(errno, std::system_category());
  if (!status || *status < 200 || *status > 299 || !closed) {
    std::filesystem::remove(temp, ec);
    if (!status) return std::unexpected(network_error());
    if (*status < 200 || *status > 299) {
      return std::unexpected(ElfError{ElfError::Kind::DownloadFailed, type, version, id, {},
                                      *status});
    }
    return std::unexpected(io_error(temp, close_error));
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    auto err = ec;
    std::filesystem::remove(temp, ec);
    return std::unexpected(io_error(path, err));
  }
  KIVO_INFO(kTarget, "ELF downloaded to {}", path.string());
  return path;
}

}  // namespace kivo::sdk::log
