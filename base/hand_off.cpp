#include "base/hand_off.hpp"

#include "base/async.hpp"

namespace kivo::base::detail {
namespace {

asio::awaitable<void> on_background_blocking_thread(std::move_only_function<void()> job) {
  // Made apart from the co_await: see `Runtime::spawn_blocking`.
  auto waiting = Runtime::background().spawn_blocking(std::move(job));
  (void)co_await std::move(waiting);
}

}  // namespace

void start_handed_off(std::move_only_function<void()> job) {
  (void)Runtime::background().spawn(on_background_blocking_thread(std::move(job)));
}

}  // namespace kivo::base::detail
