#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/result.hpp"

/// The SDK's one HTTP client (libcurl): GET and POST with certificates
/// checked against the system's store, time-outs, no `.netrc`, no
/// redirects, and plain http only to loopback hosts. Blocking: never call
/// it on a runtime thread.
namespace kivo::sdk::http {

/// Why a request gave no status.
struct HttpError {
  using IsDisplayError = void;
  enum class Kind : std::uint8_t {
    /// The address is not https, or http to a loopback host, without credentials.
    Refused,
    /// No response: connection, TLS, time-out, cancellation, body too large.
    Transport,
  };
  Kind kind = Kind::Transport;
  /// Transport: libcurl's text.
  std::string detail;

  std::string message() const;
};

/// Transfer settings.
struct HttpOptions {
  /// Milliseconds allowed for connecting.
  long connect_timeout_ms = 10'000;
  /// Milliseconds allowed for the whole request.
  long total_timeout_ms = 60'000;
  /// A larger response body fails the request (Transport).
  std::size_t max_body_bytes = 64u << 20;
};

/// Receives a response body piece by piece; returning false ends the
/// transfer, which then fails (Transport).
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool write(const char* data, std::size_t size) = 0;
};

/// Keeps the body in memory.
class StringSink final : public BodySink {
 public:
  bool write(const char* data, std::size_t size) override {
    body.append(data, size);
    return true;
  }
  std::string body;
};

/// True when `url` is an address the client accepts (see `HttpError::Kind::Refused`).
bool accepts_address(std::string_view url);

/// GET `url`; the HTTP status of the response. A null `sink` drops the body.
[[nodiscard]] std::expected<long, HttpError> get(const std::string& url, BodySink* sink,
                                                 const HttpOptions& options = {},
                                                 const base::CancellationToken& cancel = {});

/// POST `body` to `url` with the given Content-Type; the HTTP status of the
/// response. A null `sink` drops the response body.
[[nodiscard]] std::expected<long, HttpError> post(const std::string& url,
                                                  std::string_view content_type,
                                                  std::string_view body, BodySink* sink,
                                                  const HttpOptions& options = {},
                                                  const base::CancellationToken& cancel = {});

}  // namespace kivo::sdk::http
