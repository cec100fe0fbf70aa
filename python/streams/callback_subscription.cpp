#include "python/streams/callback_subscription.hpp"

#include <cxxabi.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "python/util/released_wait.hpp"
#include "python/util/shutdown.hpp"

namespace kivo::python {
namespace {

constexpr const char* kCloseDoc =
    "close($self)\n--\n\n"
    "Stop the callback and close the subscription\n\n"
    "This method will:\n"
    "1. Stop the background receiving thread\n"
    "2. Wait for the current callback to complete\n"
    "3. Close the underlying subscription";

// Raised while `close` or `__exit__` of the object waits for its worker.
constexpr const char* kMutablyBorrowed = "Already mutably borrowed";
constexpr const char* kBorrowed = "Already borrowed";

std::atomic<int> g_fail_next_start{0};

// The state whose worker runs on this thread, if any.
thread_local const CallbackSubscriptionState* t_worker_of = nullptr;

void* thread_entry(void* arg) {
  std::unique_ptr<std::move_only_function<void()>> body(
      static_cast<std::move_only_function<void()>*>(arg));
  try {
    (*body)();
  } catch (abi::__forced_unwind&) {
    // A thread ended by the interpreter during finalisation unwinds through
    // here; swallowing it would abort the process.
    throw;
  } catch (...) {
    // A fault ends this thread only.
  }
  return nullptr;
}

// The exclusive use by `close`/`__exit__` while they wait.
class Closing {
 public:
  explicit Closing(CallbackSubscription& s) : s_(s) {
    if (s_.closing) throw std::runtime_error(kBorrowed);
    s_.closing = true;
  }
  ~Closing() { s_.closing = false; }
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;

 private:
  CallbackSubscription& s_;
};

const CallbackSubscription& shared(const CallbackSubscription& s) {
  if (s.closing) throw std::runtime_error(kMutablyBorrowed);
  return s;
}

void stop_and_join(CallbackSubscription& s) {
  // A forked child has no worker to join.
  enter_sdk();
  Closing closing(s);
  s.running->store(false, std::memory_order_release);
  s.state->signal_stop();
  // The worker may need the interpreter lock to finish its callback.
  run_unlocked([&] { s.state->join_worker(); });
}

}  // namespace

std::expected<WorkerThread, int> WorkerThread::start(std::move_only_function<void()> body) {
  if (const int forced = g_fail_next_start.exchange(0); forced != 0) return std::unexpected(forced);
  pthread_attr_t attr;
  if (const int e = pthread_attr_init(&attr); e != 0) return std::unexpected(e);
  int e = pthread_attr_setstacksize(&attr, kStackSize);
  auto* arg = new std::move_only_function<void()>(std::move(body));
  pthread_t id{};
  if (e == 0) e = pthread_create(&id, &attr, &thread_entry, arg);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    delete arg;
    return std::unexpected(e);
  }
  return WorkerThread(id);
}

WorkerThread::~WorkerThread() {
  if (joinable_) pthread_detach(id_);
}

void WorkerThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(id_, nullptr);
}

void CallbackSubscriptionState::set_worker(WorkerThread worker) {
  std::lock_guard lock(worker_mutex_);
  worker_.emplace(std::move(worker));
}

void CallbackSubscriptionState::signal_stop() {
  std::optional<StopSender> sender;
  {
    std::lock_guard lock(stop_mutex_);
    sender.swap(stop_);
  }
  // A worker that already ended has dropped its receiver: not an error.
  if (sender) (void)sender->send(StopSignal{});
}

void CallbackSubscriptionState::join_worker() {
  // The worker cannot join itself; a later join from elsewhere will.
  if (t_worker_of == this) return;
  std::optional<WorkerThread> worker = take_worker();
  if (worker) worker->join();
}

void CallbackSubscriptionState::let_worker_go() {
  // Detached as it goes: nobody is left to join it.
  (void)take_worker();
}

std::optional<WorkerThread> CallbackSubscriptionState::take_worker() {
  std::lock_guard lock(worker_mutex_);
  std::optional<WorkerThread> worker = std::move(worker_);
  worker_.reset();
  return worker;
}

void mark_worker_thread(const CallbackSubscriptionState* state) { t_worker_of = state; }

CallbackSubscription::CallbackSubscription(std::string dtype_text,
                                           std::shared_ptr<CallbackSubscriptionState> s)
    : dtype(std::move(dtype_text)),
      running(std::make_shared<std::atomic<bool>>(true)),
      state(std::move(s)),
      received_count(std::make_shared<std::atomic<std::uint64_t>>(0)),
      error_count(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

CallbackSubscription::~CallbackSubscription() {
  // Collected without close: stop, never wait.
  if (running) running->store(false, std::memory_order_release);
  if (state) state->signal_stop();
}

void cleanup_callback_subscriptions() {
  auto entries = listed_for_exit<CallbackSubscriptionState>();
  for (const auto& e : entries) {
    unlist_for_exit(e.get());
    e->signal_stop();
  }
  // Waits, without the interpreter lock, for the threads inside Python to
  // leave; none enters again.
  wait_for_threads_in_python();
  run_unlocked([&] {
    for (const auto& e : entries) e->join_worker();
  });
}

py::object register_callback_subscription(py::module_& scope, const ClassEntry& entry) {
  using T = CallbackSubscription;
  py::class_<T> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def("close", [](T& s) { stop_and_join(s); }, kCloseDoc);
  cls.def(
      "__enter__",
      [](py::object self) {
        (void)shared(self.cast<const T&>());
        return self;
      },
      "__enter__($self)\n--\n\n");
  cls.def(
      "__exit__", [](T& s, py::object, py::object, py::object) { stop_and_join(s); },
      py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
      "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n");
  cls.def_property_readonly(
      "is_active",
      [](const T& s) { return shared(s).running->load(std::memory_order_acquire); },
      "Whether the callback is still running");
  cls.def_property_readonly(
      "received_count", [](const T& s) { return shared(s).received_count->load(); },
      "Number of data frames received");
  cls.def_property_readonly(
      "error_count", [](const T& s) { return shared(s).error_count->load(); },
      "Number of errors occurred");
  cls.def_property_readonly(
      "dtype", [](const T& s) { return shared(s).dtype; }, "Data type name");
  cls.def("__repr__", [](const T& s) {
    const auto& v = shared(s);
    return fmt::format("CallbackSubscription(dtype='{}', active={}, received={}, errors={})",
                       v.dtype, v.running->load(std::memory_order_acquire), v.received_count->load(),
                       v.error_count->load());
  });
  return cls;
}

namespace testing {
void fail_next_thread_start(int error) { g_fail_next_start.store(error); }
}  // namespace testing

}  // namespace kivo::python
