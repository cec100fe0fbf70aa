#include "python/seams/running_recordings.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <unistd.h>

#include "base/async.hpp"
#include "base/channel/async.hpp"
#include "python/util/async_bridge.hpp"
#include "python/util/released_wait.hpp"

namespace kivo::python {
namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable ended;
  /// Stops under way.
  int stopping = 0;
  std::vector<std::weak_ptr<RecordingSlot>> running;
  /// The process the listed recordings run in: a forked child has none.
  pid_t owner = ::getpid();
};

// Leaked: stops may end after static destructors ran.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

/// Counts one stop while it lives.
class StopTicket {
 public:
  StopTicket() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    ++r.stopping;
  }
  StopTicket(StopTicket&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  StopTicket& operator=(StopTicket&&) = delete;
  StopTicket(const StopTicket&) = delete;
  StopTicket& operator=(const StopTicket&) = delete;
  ~StopTicket() {
    if (!counted_) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (--r.stopping == 0) r.ended.notify_all();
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

void add_running(const std::shared_ptr<RecordingSlot>& slot) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.running, [](const auto& w) { return w.expired(); });
  r.running.push_back(slot);
}

base::oneshot::Receiver<StopResult> spawn_stop(recording::RecordingHandle handle) {
  auto [tx, rx] = base::oneshot::channel<StopResult>();
  (void)bridge_runtime().spawn(run_stop(std::move(handle), std::move(tx), StopTicket()));
  return std::move(rx);
}

void finish_recordings(std::chrono::milliseconds bound) {
  auto& r = registry();
  std::vector<std::shared_ptr<RecordingSlot>> live;
  {
    std::lock_guard lock(r.mutex);
    if (r.owner != ::getpid()) return;
    for (const auto& w : r.running) {
      if (auto slot = w.lock()) live.push_back(std::move(slot));
    }
  }
  for (auto& slot : live) {
    (void)bridge_runtime().spawn(take_and_stop(std::move(slot), StopTicket()));
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  run_unlocked([&] {
    std::unique_lock lock(r.mutex);
    r.ended.wait_until(lock, deadline, [&] { return r.stopping == 0; });
  });
}

}  // namespace kivo::python
