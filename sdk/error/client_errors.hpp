#pragma once

#include <string_view>

#include "client/error.hpp"
#include "sdk/error/sdk_error.hpp"

namespace kivo::sdk {

/// The one conversion of a device-client failure into the SDK's error; total,
/// and without side effects.
[[nodiscard]] SdkError from_client_error(client::ClientError e);
/// The same for a failure past the resolution of `path`: a path the device
/// does not know is named as the caller wrote it.
[[nodiscard]] SdkError from_client_error_at(client::ClientError e, std::string_view path);

/// Carries a client result over into SDK terms.
template <class T>
[[nodiscard]] SdkResult<T> map_client_result(client::Result<T> r) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
  return std::unexpected(from_client_error(std::move(r.error())));
}

/// A retargeting failure, given by its display text.
[[nodiscard]] SdkError from_retargeting(std::string_view text);

}  // namespace kivo::sdk
