#pragma once

// The one poll-with-a-deadline of the tests, free of GoogleTest so that the
// helper programs tests start can use it too.

#include <chrono>
#include <thread>

namespace kivo::testing {

/// Polls `done` until it holds or `limit` passes; returns whether it held.
/// Use it where the thing waited for runs on other threads and offers no event.
template <class Pred>
[[nodiscard]] bool eventually(Pred&& done,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kivo::testing
