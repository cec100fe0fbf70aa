#include "sdk/log/elf_manager.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/fd_write.hpp"
#include "base/file_lease.hpp"
#include "base/home.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"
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
  int fd = -1;
  bool write(const char* data, std::size_t size) override {
    return base::write_all(fd, std::string_view(data, size)).has_value();
  }
};

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

// ".<file name>.<uuid>.tmp": a download in progress, held by its process.
bool is_download_temp(std::string_view name) { return base::is_hidden_temp_name(name, "tmp"); }

// ".zedere-<type>-v<version>.elf.XXXXXX": what earlier versions downloaded
// into, unheld, so only their age tells that no download still writes it.
bool is_unheld_download_temp(std::string_view name) {
  constexpr std::size_t kRandom = 6;
  if (!name.starts_with(".zedere-") || name.size() < 8 + 4 + 1 + kRandom) return false;
  std::string_view random = name.substr(name.size() - kRandom);
  return name.substr(0, name.size() - kRandom).ends_with(".elf.") &&
         std::all_of(random.begin(), random.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// A download cut by its process's end leaves its temporary file: removed here
// once no live process holds it (or, for an older version's, once it is
// older than any download may take).
void remove_dead_downloads(const std::filesystem::path& cache_dir,
                           std::chrono::milliseconds longest_download) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cache_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    const auto dir = it->path();
    base::remove_abandoned_in(dir, [&](std::string_view name) {
      if (is_download_temp(name)) return true;
      if (!is_unheld_download_temp(name)) return false;
      std::error_code age_ec;
      auto modified = std::filesystem::last_write_time(dir / name, age_ec);
      return !age_ec && std::filesystem::file_time_type::clock::now() - modified > longest_download;
    });
  }
}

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
  remove_dead_downloads(options_.cache_dir, std::chrono::milliseconds(options_.total_timeout_ms));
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
  // download never leaves a broken file under the cache name. It is held
  // while it exists: one whose process ended is removed by the next start.
  std::filesystem::path temp;
  auto held = base::create_leased_fresh(
      temp, [&] { return dir / fmt::format(".{}.{}.tmp", file_name, base::uuid_v4_hex()); },
      base::LeasedKind::File);
  if (!held) {
    return std::unexpected(io_error(temp, std::error_code(held.error(), std::system_category())));
  }
  FileSink file;
  file.fd = held->fd();
  status = http_get(fmt::format("{}/v1/firmwares/{}/elf", root, percent_encode(id)), options_,
                    file, cancel);
  // Whatever ends it here, the temporary file goes with it.
  auto failed = [&](ElfError error) {
    (void)::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (!status) return failed(network_error());
  if (*status < 200 || *status > 299) {
    return failed(ElfError{ElfError::Kind::DownloadFailed, type, version, id, {}, *status});
  }
  if (::fsync(file.fd) != 0) return failed(io_error(temp, last_os_error()));
  // Renamed while still held: the name never stands unheld before it is the cache's.
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed(io_error(path, last_os_error()));
  held->release();
  base::sync_directory(dir);
  KIVO_INFO(kTarget, "ELF downloaded to {}", path.string());
  return path;
}

}  // namespace kivo::sdk::log
