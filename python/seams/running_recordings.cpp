#include "python/seams/running_recordings.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/async.hpp"
#include "base/channel/async.hpp"
#include "python/util/async_bridge.hpp"
#include "python/util/released_wait.hpp"

namespace kivo::python {
namespace {

/// The stops under way.
struct Stops {
  std::mutex mutex;
  std::condition_variable ended;
  int under_way = 0;
};

// Leaked: stops may end after static destructors ran.
Stops& stops() {
  static Stops* s = new Stops();
  return *s;
}

/// Counts one stop while it lives.
class StopTicket {
 public:
  StopTicket() {
    auto& s = stops();
    std::lock_guard lock(s.mutex);
    ++s.under_way;
  }
  StopTicket(StopTicket&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  StopTicket& operator=(StopTicket&&) = delete;
  StopTicket(const StopTicket&) = delete;
  StopTicket& operator=(const StopTicket&) = delete;
  ~StopTicket() {
    if (!counted_) return;
    auto& s = stops();
    std::lock_guard lock(s.mutex);
    if (--s.under_way == 0) s.ended.notify_all();
  }

 private:
  bool counted_ = true;
};

asio::awaitable<void> run_stop(recording::RecordingHandle handle,
                               base::oneshot::Sender<StopResult> reply, StopTicket) {
  auto result = co_await std::move(handle).stop();
  (void)reply.send(std::move(result));
}

asio::awaitable<void> take_and_stop(std::shared_ptr<RecordingSlot> slot, StopTicket) {
  auto guard = co_await slot->mutex.lock();
  if (!slot->handle) co_return;
  slot->finished = spawn_stop(std::move(*slot->handle));
  slot->handle.reset();
}

}  // namespace

RecordingSlot::~RecordingSlot() {
  if (handle) (void)spawn_stop(std::move(*handle));
}

base::oneshot::Receiver<StopResult> spawn_stop(recording::RecordingHandle handle) {
  auto [tx, rx] = base::oneshot::channel<StopResult>();
  (void)bridge_runtime().spawn(run_stop(std::move(handle), std::move(tx), StopTicket()));
  return std::move(rx);
}

void finish_recordings(std::chrono::milliseconds bound) {
  for (auto& slot : listed_for_exit<RecordingSlot>()) {
    (void)bridge_runtime().spawn(take_and_stop(std::move(slot), StopTicket()));
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto& s = stops();
  run_unlocked([&] {
    std::unique_lock lock(s.mutex);
    s.ended.wait_until(lock, deadline, [&] { return s.under_way == 0; });
  });
}

}  // namespace kivo::python
