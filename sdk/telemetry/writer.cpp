#include "sdk/telemetry/writer.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "sdk/telemetry/store.hpp"

namespace kivo::sdk::telemetry::queue {

namespace {
constexpr std::string_view kTarget = "kivo_sdk::telemetry::queue";
}  // namespace

void flush_pending(const std::filesystem::path& dir, std::vector<CaptureEvent>& pending,
                   std::chrono::system_clock::time_point now) {
  if (pending.empty()) return;
  auto written = store::write_queue_file(dir, pending, now);
  if (written) {
    pending.clear();
    return;
  }
  KIVO_DEBUG(kTarget, "Telemetry: failed to write events to disk: {}", written.error());
  if (pending.size() > kFailedCap) {
    pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(kFailedKeep));
  }
}

asio::awaitable<void> writer_loop(base::mpsc::Receiver<CaptureEvent> receiver,
                                  std::filesystem::path dir, std::chrono::milliseconds interval,
                                  Clock now) {
  using namespace asio::experimental::awaitable_operators;
  using std::chrono::steady_clock;
  std::vector<CaptureEvent> pending;
  pending.reserve(kFlushThreshold);
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next_tick = steady_clock::now() + interval;
  auto take = [&](CaptureEvent event) {
    pending.push_back(std::move(event));
    if (pending.size() >= kFlushThreshold) flush_pending(dir, pending, now());
  };
  for (;;) {
    ticker.expires_at(next_tick);
    auto woke = co_await (receiver.recv() || ticker.async_wait(asio::use_awaitable));
    if (woke.index() == 1) {
      flush_pending(dir, pending, now());
      // A stalled thread catches up with one flush, not a burst of them.
      next_tick += interval;
      if (auto t = steady_clock::now(); next_tick < t) next_tick = t + interval;
      continue;
    }
    auto event = std::get<0>(std::move(woke));
    if (!event) {
      flush_pending(dir, pending, now());
      co_return;
    }
    take(std::move(*event));
    // Whatever else is queued already joins this batch.
    while (auto more = receiver.try_recv()) take(std::move(*more));
  }
}

}  // namespace kivo::sdk::telemetry::queue
