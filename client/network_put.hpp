#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace kivo::client {

/// Error of an operation of the network backend on the pub-sub network.
class ZenohProxyError {
 public:
  using IsDisplayError = void;

  /// In declaration order.
  enum class Kind : std::uint8_t { QueryFailed, NoReply, PutFailed, SubscribeFailed };

  static ZenohProxyError query_failed(std::string text) {
    return ZenohProxyError(Kind::QueryFailed, std::move(text));
  }
  static ZenohProxyError no_reply() { return ZenohProxyError(Kind::NoReply, {}); }
  static ZenohProxyError put_failed(std::string text) {
    return ZenohProxyError(Kind::PutFailed, std::move(text));
  }
  static ZenohProxyError subscribe_failed(std::string text) {
    return ZenohProxyError(Kind::SubscribeFailed, std::move(text));
  }

  Kind kind() const { return kind_; }
  /// The pub-sub stack's error text; empty for `NoReply`.
  const std::string& text() const { return text_; }
  std::string message() const;

  friend bool operator==(const ZenohProxyError&, const ZenohProxyError&) = default;

 private:
  ZenohProxyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

/// The network backend's put of one resource value: the key comes from the
/// device name and the resource path; the put does not wait for receivers.
/// Shared by every publisher of the device's session.
class NetworkPut {
 public:
  virtual ~NetworkPut() = default;

  /// Puts `value` under the key of `device` and `path`; a failure is
  /// `ZenohProxyError::put_failed`.
  virtual asio::awaitable<std::expected<void, ZenohProxyError>> put(std::string device,
                                                                    std::string path,
                                                                    base::Bytes value) = 0;

 protected:
  NetworkPut() = default;
  NetworkPut(const NetworkPut&) = default;
  NetworkPut& operator=(const NetworkPut&) = default;
};

}  // namespace kivo::client
