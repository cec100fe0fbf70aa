#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel/error.hpp"
#include "base/channel/wait_list.hpp"

namespace kivo::base::detail {

/// The blocking receive every channel shares (its coroutine form,
/// `receive`, is in "base/channel/async.hpp"): takes, under `mutex`, what
/// `take()` gives, an item or any error but Empty; while it gives Empty,
/// blocks in `list` (through `driver` when not null) until woken and tries
/// again. Timeout once `timeout` passed.
template <class Take>
auto receive_blocking(std::mutex& mutex, WaitList& list, BlockingDriver* driver,
                      std::optional<std::chrono::milliseconds> timeout, Take take)
    -> decltype(take()) {
  auto deadline = deadline_after(timeout);
  std::unique_lock lock(mutex);
  for (;;) {
    auto r = take();
    if (r || r.error().kind() != ChannelErrorKind::Empty) return r;
    const bool woken =
        driver != nullptr ? drive(lock, list, deadline, *driver) : block(lock, list, deadline);
    if (!woken) return std::unexpected(ChannelError::timeout());
  }
}

}  // namespace kivo::base::detail
