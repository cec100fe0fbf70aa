// The worker thread of a callback subscription and its receive loop, one
// instance per record type of `CallbackTypes`.

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "python/async_bridge.hpp"
#include "python/callback_subscription.hpp"
#include "python/errors.hpp"
#include "python/sdk_start.hpp"
#include "python/subscription.hpp"
#include "python/typed_values.hpp"

namespace kivo::python {
namespace {

constexpr const char* kTarget = "kivo_sdk::callback_subscription";

/// What the worker thread owns besides the stop receiver.
template <class T>
struct ThreadContext {
  sdk::hub::TypedSubscription<T> subscription;
  std::shared_ptr<std::atomic<bool>> running;
  std::weak_ptr<CallbackSubscriptionState> shared;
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

// Not coroutines: pybind11's types stay out of coroutine frames.
// Interpreter lock held.
template <class T>
void call_back(ThreadContext<T>& ctx, T value) {
  py::object obj;
  try {
    obj = value_to_py(std::move(value));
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
template <class T>
std::optional<sdk::SdkError> deliver(ThreadContext<T>& ctx, StopReceiver& stop, T first) {
  PythonEntry entry;
  if (!entry) return std::nullopt;
  py::gil_scoped_acquire gil;
  drain_deferred_refs();
  ctx.received_count->fetch_add(1);
  call_back(ctx, std::move(first));
  for (;;) {
    if (stop_seen(stop) || shutting_down()) return std::nullopt;
    auto next = ctx.subscription.try_recv();
    if (!next) {
      if (next.error().kind() == sdk::SdkError::Kind::NoData) return std::nullopt;
      return std::move(next.error());
    }
    ctx.received_count->fetch_add(1);
    call_back(ctx, std::move(*next));
  }
}

template <class T>
void report(ThreadContext<T>& ctx, const std::string& text) {
  if (ctx.on_error.get().ptr() == nullptr) {
    KIVO_WARN(kTarget, "Subscription error (no handler): {}", text);
    return;
  }
  PythonEntry entry;
  if (!entry) return;
  py::gil_scoped_acquire gil;
  drain_deferred_refs();
  try {
    (void)ctx.on_error.get()(py::str(text));
  } catch (py::error_already_set&) {
    // What `on_error` raises goes nowhere.
  } catch (const std::exception&) {
  }
}

// The receive error `error`: reported; true when it ends the loop.
template <class T>
bool failed(ThreadContext<T>& ctx, const sdk::SdkError& error) {
  ctx.error_count->fetch_add(1);
  const auto kind = error.kind();
  if (!shutting_down()) report(ctx, error.message());
  return kind == sdk::SdkError::Kind::Disconnected || kind == sdk::SdkError::Kind::StreamClosed;
}

template <class T>
asio::awaitable<void> callback_loop(StopReceiver stop, std::shared_ptr<ThreadContext<T>> ctx) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // The stop is looked at first on every wake, so it wins over an item
    // that is ready at the same time.
    if (stop_seen(stop)) co_return;
    auto item = ctx->subscription.try_recv();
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

template <class T>
void callback_thread_main(StopReceiver stop, std::shared_ptr<ThreadContext<T>> ctx) {
  if (auto s = ctx->shared.lock()) mark_worker_thread(s.get());
  // The thread drives its own runtime: nothing else runs its work.
  std::unique_ptr<base::Runtime> runtime;
  try {
    runtime = base::Runtime::current_thread();
  } catch (const std::exception& e) {
    KIVO_ERROR(kTarget, "Failed to create the async runtime of a callback subscription: {}",
               e.what());
  }
  if (runtime) {
    // A failure escaping the loop is logged by the runtime; the thread ends
    // as on a normal end, so the handle reads inactive and the registry
    // lets go.
    (void)runtime->block_on(callback_loop<T>(std::move(stop), ctx));
    close_hub_subscription(ctx->subscription);
  }
  ctx->running->store(false, std::memory_order_release);
  if (auto s = ctx->shared.lock()) unregister_active(s);
  // The callables go without the interpreter lock: their decrements wait for
  // our next entry into Python.
}

template <class... T>
const void* spawn_table(TypeList<T...>) {
  static const auto table = std::tuple{&spawn_callback_thread<T>...};
  return &table;
}

}  // namespace

template <CallbackPayload T>
CallbackSubscription spawn_callback_thread(sdk::hub::TypedSubscription<T> sub, py::object callback,
                                           py::object on_error) {
  auto [stop_tx, stop_rx] = base::broadcast::channel<StopSignal>(1);
  auto state = std::make_shared<CallbackSubscriptionState>(std::move(stop_tx));
  CallbackSubscription handle(std::string(dtype_name<T>()), state);
  auto ctx = std::make_shared<ThreadContext<T>>(ThreadContext<T>{
      std::move(sub), handle.running, state, handle.received_count, DeferredRef(std::move(callback)),
      handle.error_count, on_error.is_none() ? DeferredRef() : DeferredRef(std::move(on_error))});
  // Registered before the thread exists, so the thread can always leave.
  register_active(state);
  auto worker = WorkerThread::start([stop = std::move(stop_rx), ctx = std::move(ctx)]() mutable {
    callback_thread_main<T>(std::move(stop), std::move(ctx));
  });
  if (!worker) {
    // No thread: nothing would ever unregister it.
    unregister_active(state);
    throw std::runtime_error(fmt::format("failed to spawn thread: {}", std::strerror(worker.error())));
  }
  state->set_worker(std::move(*worker));
  return handle;
}

const void* callback_instances() { return spawn_table(CallbackTypes{}); }

}  // namespace kivo::python
