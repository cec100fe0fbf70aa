#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <pthread.h>
#include <pybind11/pybind11.h>

#include "base/channel/broadcast.hpp"
#include "python/streams/callback_payload.hpp"
#include "python/streams/subscription.hpp"
#include "python/util/class_entry.hpp"
#include "python/util/shutdown.hpp"
#include "python/values/py_types.hpp"
#include "sdk/hub/typed_subscription.hpp"

/// Callback subscriptions: a worker thread per subscription that receives a
/// typed stream and calls a Python callable for every record, the Python
/// handle that stops it, and the exit hook's stop and join of the workers
/// still listed for the exit.
namespace kivo::python {

namespace py = pybind11;

/// The stop signal carries no value; its channel's end is the signal too.
using StopSignal = std::monostate;
using StopSender = base::broadcast::Sender<StopSignal>;
using StopReceiver = base::broadcast::Receiver<StopSignal>;

/// An operating-system thread with a 2 MiB stack (glibc's default would be
/// the stack ulimit, often 8 MiB or more). Joined at most once; a thread
/// still joinable when its handle goes is detached.
class WorkerThread {
 public:
  static constexpr std::size_t kStackSize = std::size_t{2} << 20;

  /// Starts `body`; the system's error number when no thread can be made.
  /// `body` runs with every exception caught except the forced unwind of a
  /// thread exit, which must pass through.
  [[nodiscard]] static std::expected<WorkerThread, int> start(std::move_only_function<void()> body);

  WorkerThread(WorkerThread&& other) noexcept
      : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}
  WorkerThread& operator=(WorkerThread&&) = delete;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread();

  /// Waits until the thread has returned.
  void join();

 private:
  explicit WorkerThread(pthread_t id) : id_(id), joinable_(true) {}

  pthread_t id_{};
  bool joinable_ = false;
};

/// The shared control record of one callback subscription: held by the
/// Python handle and by the worker thread, which lists it for the exit while
/// it runs.
class CallbackSubscriptionState : public EndsAtExit {
 public:
  explicit CallbackSubscriptionState(StopSender stop) : stop_(std::move(stop)) {}

  /// Stores the worker's handle once it runs.
  void set_worker(WorkerThread worker);
  /// Sends the stop signal once; later calls do nothing.
  void signal_stop();
  /// Waits for the worker once; later calls return at once. Interpreter lock
  /// released. On the worker thread itself (a close from inside the
  /// callback) it leaves the handle for a later join from elsewhere.
  void join_worker();
  /// On the worker, as it ends by itself (unlisted for the exit): lets the
  /// thread go unjoined, as nothing waits for it any more.
  void let_worker_go();

 private:
  /// The worker's handle, taken out under its lock: a join waits outside it.
  std::optional<WorkerThread> take_worker();

  std::mutex worker_mutex_;
  std::optional<WorkerThread> worker_;
  std::mutex stop_mutex_;
  std::optional<StopSender> stop_;
};

/// Marks the calling thread as the worker of `state`.
void mark_worker_thread(const CallbackSubscriptionState* state);

/// The record behind a Python `CallbackSubscription`. Dropping it stops the
/// worker without waiting.
struct CallbackSubscription {
  std::string dtype;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<CallbackSubscriptionState> state;
  std::shared_ptr<std::atomic<std::uint64_t>> received_count;
  std::shared_ptr<std::atomic<std::uint64_t>> error_count;
  /// Set while `close` or `__exit__` runs (they wait without the interpreter
  /// lock); read and written under the interpreter lock only.
  bool closing = false;

  CallbackSubscription(std::string dtype_text, std::shared_ptr<CallbackSubscriptionState> s);
  CallbackSubscription(CallbackSubscription&&) noexcept = default;
  CallbackSubscription& operator=(CallbackSubscription&&) = delete;
  ~CallbackSubscription();
};

/// Registers a new callback subscription of `sub`, whose payload type is
/// that of `schema_id`, and starts its worker thread. `on_error` None counts
/// as absent. Interpreter lock held.
CallbackSubscription spawn_callback_subscription(sdk::hub::RawSubscription sub,
                                                 std::uint16_t schema_id, py::object callback,
                                                 py::object on_error);

/// `spawn_callback_subscription` of a typed subscription.
template <CallbackPayload T>
CallbackSubscription spawn_callback_thread(sdk::hub::TypedSubscription<T> sub, py::object callback,
                                           py::object on_error) {
  return spawn_callback_subscription(std::move(sub.raw()), core::schema::PayloadTraits<T>::id,
                                     std::move(callback), std::move(on_error));
}

/// `_cleanup_callback_subscriptions` once the module shut down
/// (`begin_shutdown`): takes every listed worker off the exit's list, stops
/// it, waits until no background thread is inside Python and joins the
/// workers, the interpreter lock released. Interpreter lock held.
void cleanup_callback_subscriptions();

py::object register_callback_subscription(py::module_& scope, const ClassEntry& entry);

namespace testing {
/// Makes the next thread start fail with `error` (an errno value).
void fail_next_thread_start(int error);
}  // namespace testing

}  // namespace kivo::python
