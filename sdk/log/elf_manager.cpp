#include "sdk/log/elf_manager.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/home.hpp"
#include "base/log.hpp"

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

// Scheme and host of the base address; nullopt when it is not a plain
// http(s) address without credentials.
struct BaseAddress {
  bool https = false;
  std::string host;
};

std::optional<BaseAddress> parse_base(std::string_view url) {
  BaseAddress base;
  if (url.starts_with("https://")) {
    base.https = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  auto authority = url.substr(0, url.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    base.host = std::string(authority.substr(1, close - 1));
  } else {
    base.host = std::string(authority.substr(0, authority.find(':')));
  }
  if (base.host.empty()) return std::nullopt;
  return base;
}

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Receives the body; returning false aborts the transfer.
struct Sink {
  virtual ~Sink() = default;
  virtual bool write(const char* data, std::size_t size) = 0;
};

struct StringSink final : Sink {
  std::string body;
  std::size_t limit = 0;
  bool write(const char* data, std::size_t size) override {
    if (body.size() + size > limit) return false;
    body.append(data, size);
    return true;
  }
};

struct FileSink final : Sink {
  std::FILE* file = nullptr;
  std::size_t written = 0;
  std::size_t limit = 0;
  bool write(const char* data, std::size_t size) override {
    if (written + size > limit) return false;
    written += size;
    return std::fwrite(data, 1, size, file) == size;
  }
};

struct Transfer {
  Sink* sink;
  const base::CancellationToken* cancel;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->sink->write(data, size * count) ? size * count : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel->is_cancelled() ? 1 : 0;
}

struct CurlHandle {
  CURL* curl = curl_easy_init();
  ~CurlHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// One GET; the HTTP status, or nothing for a failed request or body read.
std::optional<long> http_get(const std::string& url, const ElfManagerOptions& options,
                             bool loopback, Sink& sink, const base::CancellationToken& cancel) {
  global_init();
  CurlHandle h;
  if (!h.curl) return std::nullopt;
  Transfer transfer{&sink, &cancel};
  curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, options.total_timeout_ms);
  // Certificates are checked against the system's CA store (libcurl's default).
  curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h.curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(h.curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options.max_body_bytes));
  if (loopback) curl_easy_setopt(h.curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h.curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h.curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h.curl, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(h.curl);
  if (rc != CURLE_OK) {
    KIVO_DEBUG(kTarget, "Request {} failed: {}", url, curl_easy_strerror(rc));
    return std::nullopt;
  }
  long status = 0;
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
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
  std::filesystem::create_directories(options_.cache_dir, ec);
}

std::expected<std::filesystem::path, ElfError> ElfManager::get_elf(
    const std::string& type, const std::string& version, const base::CancellationToken& cancel) {
  // Both come from the device: they must not steer the path or the request.
  if (!is_safe_segment(type) || !is_safe_segment(version)) {
    return std::unexpected(ElfError{ElfError::Kind::UnsafeName, type, version, {}, {}, 0});
  }
  std::error_code ec;
  auto dir = options_.cache_dir / type;
  std::filesystem::create_directories(dir, ec);
  std::string file_name = fmt::format("zedere-{}-v{}.elf", type, version);
  auto path = dir / file_name;
  if (std::filesystem::exists(path, ec)) return path;

  if (options_.base_url.empty()) {
    KIVO_DEBUG(kTarget, "Firmware API address not set; not downloading ELF for {} v{}", type,
               version);
    return std::unexpected(network_error());
  }
  auto base = parse_base(options_.base_url);
  bool loopback = base && is_loopback(base->host);
  if (!base || (!base->https && !loopback)) {
    KIVO_DEBUG(kTarget, "Firmware API address refused (https, or http to a loopback host only)");
    return std::unexpected(network_error());
  }
  std::string root = options_.base_url;
  while (!root.empty() && root.back() == '/') root.pop_back();

  KIVO_INFO(kTarget, "Downloading ELF for {} v{}...", type, version);
  StringSink list;
  list.limit = options_.max_body_bytes;
  auto status = http_get(fmt::format("{}/v1/firmwares?sn={}", root, percent_encode(type)),
                         options_, loopback, list, cancel);
  if (!status) return std::unexpected(network_error());
  auto json = nlohmann::json::parse(list.body, nullptr, false);
  if (json.is_discarded()) return std::unexpected(network_error());
  if (*status < 200 || *status > 299) {
    return std::unexpected(ElfError{ElfError::Kind::NotAvailable, type, version, {}, {}, *status});
  }
  const nlohmann::json* chosen = nullptr;
  if (json.is_object()) {
    auto data = json.find("data");
    if (data != json.end() && data->is_array()) {
      for (const auto& element : *data) {
        if (!element.is_object()) continue;
        auto v = element.find("version");
        auto id = element.find("id");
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
  auto has_elf = chosen->find("has_elf");
  if (has_elf == chosen->end() || !has_elf->is_boolean() || !has_elf->get<bool>()) {
    return std::unexpected(ElfError{ElfError::Kind::NoSymbolFile, type, version, {}, {}, 0});
  }
  std::string id = chosen->at("id").get<std::string>();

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
  file.limit = options_.max_body_bytes;
  if (!file.file) {
    auto err = std::error_code(errno, std::system_category());
    ::close(fd);
    std::filesystem::remove(temp, ec);
    return std::unexpected(io_error(temp, err));
  }
  status = http_get(fmt::format("{}/v1/firmwares/{}/elf", root, percent_encode(id)), options_,
                    loopback, file, cancel);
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
