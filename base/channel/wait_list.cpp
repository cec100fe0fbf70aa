#include "base/channel/wait_list.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace kivo::base::detail {

std::error_code operation_aborted() noexcept { return asio::error::operation_aborted; }

void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

}  // namespace kivo::base::detail
