#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/awaitable.hpp"
#include "base/channel/wait_list.hpp"

namespace kivo::base {

/// A cancellation flag shared by copies, with children: cancelling a token
/// cancels every token derived from it with `child()`, never its parent.
/// Thread-safe. Coroutines wait on it with `co_await token.cancelled()`,
/// typically raced against their work with `||`.
class CancellationToken {
 public:
  /// A new root token, not cancelled.
  CancellationToken();

  /// A token cancelled together with this one (at once if this one already
  /// is), which can also be cancelled on its own.
  CancellationToken child() const;

  /// Cancels this token and all its descendants; idempotent.
  void cancel() const;

  bool is_cancelled() const;

  /// Completes once the token is cancelled (at once if it is). The wait
  /// itself is cancellable like any other. Defined in "base/async.hpp".
  inline Awaitable<void> cancelled() const;

 private:
  struct Node {
    std::mutex mutex;
    bool cancelled = false;
    std::vector<std::weak_ptr<Node>> children;
    // Keeps the chain up to the root alive while this token lives, so an
    // intermediate token that was dropped still passes a cancel down.
    std::shared_ptr<Node> parent;
    detail::WaitList waiters;
  };
  static void cancel_node(const std::shared_ptr<Node>& node);

  std::shared_ptr<Node> node_;
};

}  // namespace kivo::base
