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
/// again. Timeout once `timeout` passed and a last try, under the same lock,
/// still gives Empty.
template <class Take>
auto receive_blocking(std::mutex& mutex, WaitList& list, BlockingDriver* driver,
                      std::optional<std::chrono::milliseconds> timeout, Take take)
    -> decltype(take()) {
  auto deadline = deadline_after(timeout);
  std::unique_lock lock(mutex);
  bool timed_out = false;
  for (;;) {
    auto r = take();
    if (r || r.error().kind() != ChannelErrorKind::Empty) return r;
    if (timed_out) return std::unexpected(ChannelError::timeout());
    // An item sent before the deadline may still wait for its wake (a
    // sender that wakes once for many): a wait that timed out tries once more.
    timed_out = !(driver != nullptr ? drive(lock, list, deadline, *driver)
                                    : block(lock, list, deadline));
  }
}

}  // namespace kivo::base::detail
