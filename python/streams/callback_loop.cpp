// The worker thread of a callback subscription and its receive loop, one
// for every record type: the type's part is its payload functions.

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "python/streams/callback_subscription.hpp"
#include "python/streams/payload_ops.hpp"
#include "python/streams/subscription.hpp"
#include "python/util/async_bridge.hpp"
#include "python/util/errors.hpp"
#include "python/util/shutdown.hpp"

namespace kivo::python {
namespace {

constexpr const char* kTarget = "kivo_sdk::callback_subscription";

/// What the worker thread owns besides the stop receiver.
struct ThreadContext {
  sdk::hub::RawSubscription subscription;
  const PayloadOps* ops;
  std::shared_ptr<std::atomic<bool>> running;
  /// Held while the worker runs: what it is listed for the exit by.
  std::shared_ptr<CallbackSubscriptionState> shared;
  std::shared_ptr<std::atomic<std::uint64_t>> received_count;
  DeferredRef callback;
  std::shared_ptr<std::atomic<std::uint64_t>> error_count;
  DeferredRef on_error;  ///< empty when absent
};

/// True once the stop signal arrived or its sender is gone.
bool stop_seen(StopReceiver& stop) {
  auto r = stop.try_recv();
  return r || r.error().kind() != base::ChannelErrorKind::Empty;
}

/// The next value of the subscription, decoded; `NoData` when none is queued.
sdk::SdkResult<PayloadValue> try_next(ThreadContext& ctx) {
  auto frame = ctx.subscription.try_recv();
  if (!frame) return std::unexpected(std::move(frame.error()));
  return ctx.ops->decode(*frame, ctx.subscription.payload_format());
}

// Not coroutines: pybind11's types stay out of coroutine frames.
// Interpreter lock held.
void call_back(ThreadContext& ctx, PayloadValue value) {
  py::object obj;
  try {
    obj = std::move(value).to_py();
  } catch (py::error_already_set& e) {
    KIVO_WARN(kTarget, "Failed to convert data: {}", describe_error(e));
    return;
  } catch (const std::exception& e) {
    KIVO_WARN(kTarget, "Failed to convert data: {}", e.what());
    return;
  }
  try {
    (void)ctx.callback.get()(obj);
  } catch (py::error_already_set& e) {
    KIVO_WARN(kTarget, "Callback raised exception: {}", describe_error(e));
  } catch (const std::exception& e) {
    KIVO_WARN(kTarget, "Callback raised exception: {}", e.what());
  }
}

// Hands the callback `first` and whatever else the subscription holds now,
// in one entry into Python: values that came together cost one wake-up and
// one lock. Stops before the next value once the stop arrived (it wins over
// a value that is ready too) or the exit hook ran. Returns the receive error
// that ended the batch, if any.
std::optional<sdk::SdkError> deliver(ThreadContext& ctx, StopReceiver& stop, PayloadValue first) {
  HeldInterpreter held;
  if (!held) return std::nullopt;
  ctx.received_count->fetch_add(1);
  call_back(ctx, std::move(first));
  for (;;) {
    if (stop_seen(stop) || shutting_down()) return std::nullopt;
    auto next = try_next(ctx);
    if (!next) {
      if (next.error().kind() == sdk::SdkError::Kind::NoData) return std::nullopt;
      return std::move(next.error());
    }
    ctx.received_count->fetch_add(1);
    call_back(ctx, std::move(*next));
  }
}

void report(ThreadContext& ctx, const std::string& text) {
  if (ctx.on_error.get().ptr() == nullptr) {
    KIVO_WARN(kTarget, "Subscription error (no handler): {}", text);
    return;
  }
  HeldInterpreter held;
  if (!held) return;
  try {
    (void)ctx.on_error.get()(py::str(text));
  } catch (py::error_already_set&) {
    // What `on_error` raises goes nowhere.
  } catch (const std::exception&) {
  }
}

// The receive error `error`: reported; true when it ends the loop.
bool failed(ThreadContext& ctx, const sdk::SdkError& error) {
  ctx.error_count->fetch_add(1);
  const auto kind = error.kind();
  if (!shutting_down()) report(ctx, error.message());
  return kind == sdk::SdkError::Kind::Disconnected || kind == sdk::SdkError::Kind::StreamClosed;
}

asio::awaitable<void> callback_loop(StopReceiver stop, std::shared_ptr<ThreadContext> ctx) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // The stop is looked at first on every wake, so it wins over an item
    // that is ready at the same time.
    if (stop_seen(stop)) co_return;
    auto item = try_next(*ctx);
    if (!item && item.error().kind() == sdk::SdkError::Kind::NoData) {
      // Readiness only, nothing taken: the wait that loses just returns.
      co_await (stop.ready() || ctx->subscription.ready());
      continue;
    }
    if (item) {
      // After the exit hook ran nothing enters Python any more.
      if (shutting_down()) co_return;
      auto error = deliver(*ctx, stop, std::move(*item));
      if (!error) continue;
      if (failed(*ctx, *error)) co_return;
      continue;
    }
    if (failed(*ctx, item.error())) co_return;
  }
}

void callback_thread_main(std::unique_ptr<base::Runtime> runtime, StopReceiver stop,
                          std::shared_ptr<ThreadContext> ctx) {
  mark_worker_thread(ctx->shared.get());
  // A failure escaping the loop is logged by the runtime; the thread ends
  // as on a normal end, so the handle reads inactive and the registry lets
  // go.
  (void)runtime->block_on(callback_loop(std::move(stop), ctx));
  close_hub_subscription(ctx->subscription);
  ctx->running->store(false, std::memory_order_release);
  unlist_for_exit(ctx->shared.get());
  ctx->shared->let_worker_go();
  // The callables go without the interpreter lock: their decrements wait for
  // our next entry into Python.
}

}  // namespace

CallbackSubscription spawn_callback_subscription(sdk::hub::RawSubscription sub,
                                                 std::uint16_t schema_id, py::object callback,
                                                 py::object on_error) {
  const PayloadOps* ops = payload_ops(schema_id);
  if (ops == nullptr) throw std::logic_error("no payload functions for a subscribed type");
  // The thread drives a runtime of its own, made here: one the system
  // refuses is this call's error, not a thread that ends at once.
  std::unique_ptr<base::Runtime> runtime = base::Runtime::current_thread();
  auto [stop_tx, stop_rx] = base::broadcast::channel<StopSignal>(1);
  auto state = std::make_shared<CallbackSubscriptionState>(std::move(stop_tx));
  CallbackSubscription handle(std::string(ops->dtype), state);
  auto ctx = std::make_shared<ThreadContext>(
      ThreadContext{std::move(sub), ops, handle.running, state, handle.received_count,
                    DeferredRef(std::move(callback)), handle.error_count,
                    on_error.is_none() ? DeferredRef() : DeferredRef(std::move(on_error))});
  // Listed before the thread exists, so the thread can always leave.
  list_for_exit(state);
  auto worker = WorkerThread::start(
      [runtime = std::move(runtime), stop = std::move(stop_rx), ctx = std::move(ctx)]() mutable {
        callback_thread_main(std::move(runtime), std::move(stop), std::move(ctx));
      });
  if (!worker) {
    // No thread: nothing would ever take it off the list.
    unlist_for_exit(state.get());
    throw std::runtime_error(
        fmt::format("failed to spawn thread: {}", std::strerror(worker.error())));
  }
  state->set_worker(std::move(*worker));
  return handle;
}

}  // namespace kivo::python
