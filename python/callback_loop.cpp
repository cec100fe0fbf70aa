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

// Not coroutines: pybind11's types stay out of coroutine frames.
template <class T>
void deliver(ThreadContext<T>& ctx, T value) {
  PythonEntry entry;
  if (!entry) return;
  py::gil_scoped_acquire gil;
  drain_deferred_refs();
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

/// True once the stop signal arrived or its sender is gone.
bool stop_seen(base::oneshot::Receiver<StopSignal>& stop) {
  auto r = stop.try_recv();
  return r || r.error().kind() != base::ChannelErrorKind::Empty;
}

template <class T>
asio::awaitable<void> callback_loop(base::oneshot::Receiver<StopSignal> stop,
                                    std::shared_ptr<ThreadContext<T>> ctx) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // The stop is looked at first on every wake, so it wins over an item
    // that is ready at the same time.
    if (stop_seen(stop)) co_return;
    auto woke = co_await (stop.recv() || ctx->subscription.recv());
    if (woke.index() == 0 || stop_seen(stop)) co_return;
    auto item = std::get<1>(std::move(woke));
    if (item) {
      // After the exit hook ran nothing enters Python any more.
      if (shutting_down()) co_return;
      ctx->received_count->fetch_add(1);
      deliver(*ctx, std::move(*item));
      continue;
    }
    ctx->error_count->fetch_add(1);
    const auto kind = item.error().kind();
    if (!shutting_down()) report(*ctx, item.error().message());
    if (kind == sdk::SdkError::Kind::Disconnected || kind == sdk::SdkError::Kind::StreamClosed) {
      co_return;
    }
  }
}

template <class T>
void callback_thread_main(base::oneshot::Receiver<StopSignal> stop,
                          std::shared_ptr<ThreadContext<T>> ctx) {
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
  auto [stop_tx, stop_rx] = base::oneshot::channel<StopSignal>();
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
