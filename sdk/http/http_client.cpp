/*
 * Sends one blocking GET or POST through libcurl and returns the HTTP status, passing the response
 * body to the caller's sink as it arrives. Both public calls end in `perform`, which first checks
 * the address, then sets up a handle of its own, so requests share nothing but libcurl's one-time
 * global setup. A `Transfer` on the stack of `perform` links libcurl's callbacks to the sink, the
 * size limit and the cancellation token. `accepts_address` applies the same address check without
 * sending anything.
 */
#include "sdk/http/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <mutex>
#include <optional>

#include <fmt/core.h>

namespace kivo::sdk::http {

namespace {

struct Address {
  bool https = false;
  bool loopback = false;
  std::string host;
};

// Scheme and host of an http(s) address without credentials.
std::optional<Address> parse_address(std::string_view url) {
  Address address;
  if (url.starts_with("https://")) {
    address.https = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  // The authority ends at the first '/', '?' or '#'; an '@' inside it means credentials, which are
  // refused, while an '@' later in the path is fine.
  auto authority = url.substr(0, url.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  // An IPv6 literal stands in brackets because it contains colons itself: "[::1]:8080" has its ']'
  // at index 4, so the three characters from index 1 give "::1".
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address.host = std::string(authority.substr(1, close - 1));
  } else {
    address.host = std::string(authority.substr(0, authority.find(':')));
  }
  if (address.host.empty()) return std::nullopt;
  return address;
}

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The address when the client accepts it: https, or http to a loopback host.
std::optional<Address> accepted_address(std::string_view url) {
  auto address = parse_address(url);
  if (!address) return std::nullopt;
  address->loopback = is_loopback(address->host);
  if (!address->https && !address->loopback) return std::nullopt;
  return address;
}

// Requests may start on several threads at once, so `call_once` makes the later ones wait until
// the global setup is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  BodySink* sink;
  std::size_t received = 0;
  std::size_t limit = 0;
  const base::CancellationToken* cancel;
};

// Returning a count other than `n` makes libcurl abort the transfer, which `perform` reports as
// Transport. The limit is checked before the sink sees the piece: with a limit of 100 and 90
// received, a piece of 20 is dropped whole. Pieces delivered earlier stay in the sink, so its
// content is only complete when the request succeeds.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->received + n > t->limit) return 0;
  t->received += n;
  if (t->sink != nullptr && !t->sink->write(data, n)) return 0;
  return n;
}

// A nonzero return aborts the transfer; this is how a cancelled token ends a blocking request.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel->is_cancelled() ? 1 : 0;
}

// Owns the handle and its header list through every return of `perform`. libcurl doesn't copy the
// list, so it has to live until the transfer is over.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

struct Body {
  std::string_view content_type;
  std::string_view data;
};

std::expected<long, HttpError> perform(const std::string& url, const std::optional<Body>& body,
                                       BodySink* sink, const HttpOptions& options,
                                       const base::CancellationToken& cancel) {
  auto address = accepted_address(url);
  if (!address) return std::unexpected(HttpError{HttpError::Kind::Refused, {}});
  global_init();
  CurlHandle h;
  if (!h.curl) return std::unexpected(HttpError{HttpError::Kind::Transport, "out of memory"});
  Transfer transfer{sink, 0, options.max_body_bytes, &cancel};
  curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx response comes back as a plain status; following it could lead to an address that was
  // never checked.
  curl_easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for time-outs, which would affect the whole multi-threaded
  // process.
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, options.total_timeout_ms);
  // Certificates are checked against the system's CA store (libcurl's default).
  curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h.curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  // Stops early when the server declares too large a size; `on_write` counts the bytes for
  // responses that declare none.
  curl_easy_setopt(h.curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options.max_body_bytes));
  // Loopback requests bypass any proxy, including one set in the environment.
  if (address->loopback) curl_easy_setopt(h.curl, CURLOPT_NOPROXY, "*");
  if (body) {
    std::string header = fmt::format("Content-Type: {}", body->content_type);
    h.headers = curl_slist_append(h.headers, header.c_str());
    // No "Expect: 100-continue" round trip before larger bodies.
    h.headers = curl_slist_append(h.headers, "Expect:");
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(h.curl, CURLOPT_POST, 1L);
    // Never null: libcurl would read the body from standard input then.
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, body->data.empty() ? "" : body->data.data());
    // The view need not end in a zero byte, so the size is given explicitly. libcurl keeps only
    // the pointer, hence the caller's body must stay valid until the transfer ends.
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body->data.size()));
  }
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h.curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h.curl, CURLOPT_XFERINFODATA, &transfer);
  // Without this libcurl never calls `on_progress`, and cancellation would go unnoticed.
  curl_easy_setopt(h.curl, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(h.curl);
  if (rc != CURLE_OK) {
    return std::unexpected(HttpError{HttpError::Kind::Transport, curl_easy_strerror(rc)});
  }
  // Any status counts as success here, 404 and 500 included; callers judge it themselves.
  long status = 0;
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

std::string HttpError::message() const {
  switch (kind) {
    case Kind::Refused:
      return "address refused (https, or http to a loopback host only)";
    case Kind::Transport:
      return fmt::format("request failed: {}", detail);
  }
  return {};
}

bool accepts_address(std::string_view url) { return accepted_address(url).has_value(); }

std::expected<long, HttpError> get(const std::string& url, BodySink* sink,
                                   const HttpOptions& options,
                                   const base::CancellationToken& cancel) {
  return perform(url, std::nullopt, sink, options, cancel);
}

std::expected<long, HttpError> post(const std::string& url, std::string_view content_type,
                                    std::string_view body, BodySink* sink,
                                    const HttpOptions& options,
                                    const base::CancellationToken& cancel) {
  return perform(url, Body{content_type, body}, sink, options, cancel);
}

}  // namespace kivo::sdk::http
