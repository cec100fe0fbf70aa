#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/awaitable.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "client/error.hpp"

namespace kivo::client {

/// The network backend's put of one resource value: the key comes from the
/// device name and the resource path; the put does not wait for receivers.
/// Shared by every publisher of the device's session.
class NetworkPut {
 public:
  virtual ~NetworkPut() = default;

  /// Puts `value` under the key of `device` and `path`; a failure is
  /// `ZenohProxyError::put_failed`.
  virtual base::Awaitable<std::expected<void, ZenohProxyError>> put(std::string device,
                                                                    std::string path,
                                                                    base::Bytes value) = 0;

 protected:
  NetworkPut() = default;
  NetworkPut(const NetworkPut&) = default;
  NetworkPut& operator=(const NetworkPut&) = default;
};

}  // namespace kivo::client
