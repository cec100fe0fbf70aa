#include "base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <type_traits>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution/execute.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/blocking_scope.hpp"
#include "base/channel/park.hpp"
#include "base/channel/wait_list.hpp"
#include "base/fork_mark.hpp"
#include "base/log.hpp"
#include "base/race.hpp"
#include "base/thread_name.hpp"

namespace kivo::base {

namespace {
constexpr std::string_view kTarget = "kivo_base::runtime";
thread_local Runtime* t_current = nullptr;
}  // namespace

namespace detail {

namespace {
/// The core of the runtime running this thread, beside `t_current`.
thread_local const std::shared_ptr<RuntimeCore>* t_core = nullptr;
/// Set while a `Runtime` lets go of its core.
thread_local bool t_releasing_runtime = false;

/// Marks this thread as running `rt` (over `core`) for the scope.
class Entered {
 public:
  Entered(Runtime* rt, const std::shared_ptr<RuntimeCore>* core) noexcept
      : rt_(std::exchange(t_current, rt)), core_(std::exchange(t_core, core)) {}
  ~Entered() {
    t_current = rt_;
    t_core = core_;
  }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

 private:
  Runtime* rt_;
  const std::shared_ptr<RuntimeCore>* core_;
};
}  // namespace

/// Shared between a task's coroutine, its handles and its runtime.
struct TaskState : std::enable_shared_from_this<TaskState> {
  std::mutex mutex;
  std::condition_variable finished_cv;
  WaitList joiners;
  bool finished = false;
  bool abort_requested = false;
  /// Raised by `abort` at once; the executor shows it to the channels while
  /// the task's handlers run (see `AbortFlag`).
  std::shared_ptr<std::atomic<bool>> abort_flag = std::make_shared<std::atomic<bool>>(false);
  TaskOutcome outcome = TaskOutcome::Completed;
  /// Touched only on `executor` (the task's strand).
  asio::cancellation_signal signal;
  asio::any_io_executor executor;
  std::weak_ptr<RuntimeCore> core;
  /// Position in the runtime's task list, valid while registered.
  std::list<std::shared_ptr<TaskState>>::iterator pos;
  bool registered = false;

  /// Requests cancellation at the task's next suspension point.
  void abort();
  /// Records the end once; wakes every joiner and unregisters from the runtime.
  void finish(TaskOutcome how);
};

struct RuntimeCore {
  RuntimeFlavor flavor = RuntimeFlavor::MultiThread;
  bool own_threads = true;
  std::string thread_name;
  Runtime* owner = nullptr;
  /// The process whose threads run this core; in a child forked since,
  /// nothing is handed to them and no lock of theirs is taken.
  ForkMark process;

  std::mutex mutex;
  std::condition_variable tasks_cv;
  // Declared before the context: destroying the context destroys the frames
  // of tasks that never ended, and those look here (through a weak pointer).
  std::list<std::shared_ptr<TaskState>> tasks;
  std::vector<std::thread> threads;
  std::size_t blocked = 0;
  std::size_t spares = 0;
  bool stopping = false;
  // Set by shutdown once its wait for the tasks ends, under the same lock:
  // a task spawned after that would never run, and its joiners never wake.
  bool closed = false;
  bool stopped = false;
  // Serialises callers driving a current-thread runtime.
  std::mutex driver;
  std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>();

  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // A hint of 1 would let a worker queue wakes privately, where a stand-in
  // cannot see them while that worker blocks; multi-thread runtimes keep
  // Asio's default. The loop's descriptors are made here, not by the first
  // task to wait on a timer or socket: with none left, making it fails.
  explicit RuntimeCore(int hint) : context(hint) { asio::steady_timer{context}; }
  // Tasks that outlived the grace hold their strands, which must go while
  // the context's services still exist; those whose frames the context
  // still holds go with the context.
  ~RuntimeCore() { tasks.clear(); }
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;
};

std::error_code operation_aborted() noexcept { return asio::error::operation_aborted; }

void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

std::shared_ptr<void> hold_runtime_of(const asio::execution_context& context) noexcept {
  if (t_core == nullptr) return nullptr;
  const asio::execution_context& own = (*t_core)->context;
  return &own == &context ? *t_core : nullptr;
}

namespace {

/// Destroys a core once nothing holds it. Destroying its context destroys
/// the frames of tasks that never ended, and so runs their destructors: a
/// runtime letting go of its core does that in place, as it always did;
/// any other last holder (a parked coroutine woken under its channel's
/// lock, blocking work ending, a detached worker leaving) hands it to the
/// background runtime, so that it happens on a thread holding no lock.
void release_core(RuntimeCore* core) {
  if (t_releasing_runtime) {
    delete core;
    return;
  }
  // Mostly made long before (a connect makes it); one that cannot be made
  // even now leaves the core undestroyed rather than the process ended.
  auto background = try_make([] { return &Runtime::background(); });
  if (!background) {
    KIVO_WARN(kTarget, "runtime left undestroyed: {}", background.error().text);
    return;
  }
  // In a child forked since, the background runtime's threads are gone and
  // the core's may hold locks: left as the fork found it.
  if ((*background)->inherited()) return;
  asio::post((*background)->executor(), [core] { delete core; });
}

std::shared_ptr<RuntimeCore> new_core(int concurrency_hint) {
  return std::shared_ptr<RuntimeCore>(new RuntimeCore(concurrency_hint), release_core);
}

void run_worker(const std::shared_ptr<RuntimeCore>& core) {
  set_current_thread_name(core->thread_name);
  Entered entered(core->owner, &core);
  for (;;) {
    try {
      core->context.run();
      break;
    } catch (const std::exception& e) {
      KIVO_ERROR(kTarget, "handler failed: {}", e.what());
    } catch (...) {
      KIVO_ERROR(kTarget, "handler failed: unknown exception");
    }
  }
}

// Caller holds core->mutex.
void start_thread_locked(const std::shared_ptr<RuntimeCore>& core) {
  core->threads.emplace_back([core] { run_worker(core); });
}

}  // namespace

/// While a multi-thread runtime's worker blocks, the runtime keeps at least
/// as many stand-in threads as it has blocked workers, so every task it
/// runs still finds a free thread. Stand-ins stay until shutdown.
class BlockingSection {
 public:
  BlockingSection() {
    Runtime* rt = t_current;
    if (!rt || !rt->is_multi_thread()) return;
    core_ = rt->core_;
    std::lock_guard lock(core_->mutex);
    ++core_->blocked;
    if (!core_->stopping && core_->spares < core_->blocked) {
      ++core_->spares;
      start_thread_locked(core_);
    }
  }
  ~BlockingSection() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    --core_->blocked;
  }
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;

 private:
  std::shared_ptr<RuntimeCore> core_;
};

}  // namespace detail

BlockingScope::BlockingScope() {
  // Only a multi-thread runtime's worker has a runtime to keep going.
  if (Runtime* rt = t_current; rt && rt->is_multi_thread()) {
    section_ = std::make_unique<detail::BlockingSection>();
  }
}

BlockingScope::~BlockingScope() = default;

namespace detail {

namespace {

/// What every copy of a task's executor shares: the task's abort flag and,
/// on a multi-thread runtime, its strand.
struct TaskCore {
  AbortFlag flag;
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
};

/// A task's executor: its strand (on a multi-thread runtime; the context's
/// own executor where one thread runs everything), running each handler
/// with the task's abort flag marked as the thread's running task. Channels consult the
/// flag, because the cancellation that `abort` posts to the strand may
/// queue behind the task's own next step, which could otherwise still take
/// an item or a lock. Properties are kept on the context's executor and
/// applied to the strand when a handler is executed: an executor and one
/// shared pointer fit the type-erased executor's inline storage, so the
/// property changes every asynchronous operation makes (work tracking,
/// blocking) allocate nothing, where a strand and a flag would not fit.
template <class Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, std::shared_ptr<const TaskCore> core) noexcept
      : inner_(std::move(inner)), core_(std::move(core)) {}

  template <class Property>
  auto query(const Property& p) const
      noexcept(asio::is_nothrow_query<const Inner&, Property>::value)
          -> std::enable_if_t<asio::can_query<const Inner&, Property>::value,
                              typename asio::query_result<const Inner&, Property>::type> {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const -> std::enable_if_t<
      asio::can_require<const Inner&, Property>::value,
      TaskExecutor<std::decay_t<typename asio::require_result<const Inner&, Property>::type>>> {
    return {asio::require(inner_, p), core_};
  }

  template <class Property>
  auto prefer(const Property& p) const -> std::enable_if_t<
      asio::can_prefer<const Inner&, Property>::value,
      TaskExecutor<std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>>> {
    return {asio::prefer(inner_, p), core_};
  }

  template <class Function>
  void execute(Function&& f) const {
    auto run = [f = std::decay_t<Function>(std::forward<Function>(f)), core = core_]() mutable {
      RunningTaskScope scope(&core->flag);
      f();
    };
    if (core_->strand) {
      asio::execution::execute(on_strand(*core_->strand), std::move(run));
    } else {
      asio::execution::execute(inner_, std::move(run));
    }
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.core_ == b.core_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  // The task's strand with this executor's properties: work tracking is
  // part of the executor's type, blocking and relationship are not.
  template <class Strand>
  auto on_strand(const Strand& plain) const {
    namespace ex = asio::execution;
    auto s = [&] {
      constexpr bool kTracked = std::is_same_v<
          Inner, std::decay_t<decltype(asio::require(std::declval<const Inner&>(),
                                                     ex::outstanding_work.tracked))>>;
      if constexpr (kTracked) {
        return asio::require(plain, ex::outstanding_work.tracked);
      } else {
        return plain;
      }
    }();
    static_assert(std::is_same_v<typename decltype(s)::inner_executor_type, Inner>);
    s = asio::query(inner_, ex::blocking) == ex::blocking.never
            ? asio::require(s, ex::blocking.never)
            : asio::require(s, ex::blocking.possibly);
    s = asio::query(inner_, ex::relationship) == ex::relationship.continuation
            ? asio::require(s, ex::relationship.continuation)
            : asio::require(s, ex::relationship.fork);
    return s;
  }

  Inner inner_;
  std::shared_ptr<const TaskCore> core_;
};

// The type-erased executor's inline storage (asio's any_executor keeps an
// executor this small in place instead of on the heap).
static_assert(sizeof(TaskExecutor<asio::io_context::executor_type>) <=
              sizeof(std::shared_ptr<void>) + sizeof(void*));

/// Marks the task ended when the spawn machinery is destroyed without
/// running it (the context went away first); a no-op after a normal end.
class TaskRef {
 public:
  explicit TaskRef(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  TaskRef(TaskRef&&) = default;
  TaskRef& operator=(TaskRef&&) = default;
  ~TaskRef() {
    if (state_) state_->finish(TaskOutcome::Aborted);
  }
  const std::shared_ptr<TaskState>& state() const { return state_; }

 private:
  std::shared_ptr<TaskState> state_;
};

// Rethrows the first cause of a failure of several parallel branches.
asio::awaitable<void> unwrap_races(asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const asio::multiple_exceptions&) {
    std::rethrow_exception(first_cause(std::current_exception()));
  }
}

asio::awaitable<void> run_task(asio::awaitable<void> task, std::shared_ptr<TaskState> state) {
  TaskOutcome outcome = TaskOutcome::Completed;
  try {
    // Branches of an aborted task all end aborted: that is an abort too.
    co_await unwrap_races(std::move(task));
  } catch (const asio::system_error& e) {
    bool aborted = false;
    {
      std::lock_guard lock(state->mutex);
      aborted = state->abort_requested;
    }
    if (aborted && e.code() == asio::error::operation_aborted) {
      outcome = TaskOutcome::Aborted;
    } else {
      outcome = TaskOutcome::Failed;
      KIVO_ERROR(kTarget, "task failed: {}", e.what());
    }
  } catch (const std::exception& e) {
    outcome = TaskOutcome::Failed;
    KIVO_ERROR(kTarget, "task failed: {}", e.what());
  } catch (...) {
    outcome = TaskOutcome::Failed;
    KIVO_ERROR(kTarget, "task failed: unknown exception");
  }
  state->finish(outcome);
}

}  // namespace

void TaskState::abort() {
  std::shared_ptr<RuntimeCore> keep;  // released after the lock: may be the last owner
  {
    std::lock_guard lock(mutex);
    if (finished || abort_requested) return;
    abort_requested = true;
    abort_flag->store(true, std::memory_order_release);
    keep = core.lock();
    if (!keep) return;
    // The signal belongs to the task's strand; emit it there.
    asio::post(executor, [self = shared_from_this()] {
      self->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

void TaskState::finish(TaskOutcome how) {
  std::shared_ptr<RuntimeCore> keep;
  {
    std::lock_guard lock(mutex);
    if (finished) return;
    finished = true;
    outcome = how;
    finished_cv.notify_all();
    joiners.wake_all();
    keep = core.lock();
  }
  if (!keep) return;
  std::lock_guard lock(keep->mutex);
  if (registered) {
    registered = false;
    keep->tasks.erase(pos);  // `this` survives: the caller holds a reference
  }
  keep->tasks_cv.notify_all();
}

}  // namespace detail

// ---- TaskHandle ----

void TaskHandle::abort() const {
  if (state_) state_->abort();
}

bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

std::optional<TaskOutcome> TaskHandle::outcome() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (!state_->finished) return std::nullopt;
  return state_->outcome;
}

std::expected<void, JoinError> TaskHandle::join(
    std::optional<std::chrono::milliseconds> timeout) const {
  if (!state_ || is_finished()) return {};
  detail::BlockingSection section;
  std::unique_lock lock(state_->mutex);
  auto done = [&] { return state_->finished; };
  if (!timeout) {
    state_->finished_cv.wait(lock, done);
  } else if (!state_->finished_cv.wait_for(lock, *timeout, done)) {
    return std::unexpected(JoinError::Timeout);
  }
  return {};
}

asio::awaitable<void> TaskHandle::wait() const {
  if (!state_) co_return;
  auto state = state_;
  co_await detail::park(state, &state->mutex, &state->joiners,
                        [s = state.get()] { return s->finished; });
}

// ---- Runtime ----

Runtime::Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {
  core_->owner = this;
}

// The runtime alone holds its core until its threads start: a runtime whose
// thread cannot be started ends in place, never through `release_core`.
std::unique_ptr<Runtime> Runtime::multi_thread(std::string_view thread_name,
                                               std::size_t workers) {
  if (workers == 0) workers = std::max(1U, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> rt(new Runtime(detail::new_core(ASIO_CONCURRENCY_HINT_DEFAULT)));
  const auto& core = rt->core_;
  core->flavor = RuntimeFlavor::MultiThread;
  core->thread_name = cut_thread_name(thread_name);
  core->work.emplace(core->context.get_executor());
  std::lock_guard lock(core->mutex);
  for (std::size_t i = 0; i < workers; ++i) detail::start_thread_locked(core);
  return rt;
}

std::unique_ptr<Runtime> Runtime::single_thread(std::string_view thread_name) {
  std::unique_ptr<Runtime> rt(new Runtime(detail::new_core(1)));
  const auto& core = rt->core_;
  core->flavor = RuntimeFlavor::SingleThread;
  core->thread_name = cut_thread_name(thread_name);
  core->work.emplace(core->context.get_executor());
  std::lock_guard lock(core->mutex);
  detail::start_thread_locked(core);
  return rt;
}

std::unique_ptr<Runtime> Runtime::current_thread() {
  std::unique_ptr<Runtime> rt(new Runtime(detail::new_core(1)));
  rt->core_->flavor = RuntimeFlavor::SingleThread;
  rt->core_->own_threads = false;
  return rt;
}

Runtime* Runtime::current() { return t_current; }

bool on_single_thread_runtime() {
  const Runtime* rt = t_current;
  return rt != nullptr && !rt->is_multi_thread();
}

void destroy_elsewhere(std::unique_ptr<Runtime> runtime) noexcept {
  Runtime* rt = runtime.release();
  (void)try_make([rt] { std::thread([rt] { delete rt; }).detach(); });
}

namespace {
// Leaked on purpose: blocking callers may run during static destruction.
constinit SharedRuntime g_background([] {
  return Runtime::multi_thread("kivo-background",
                               std::clamp(std::thread::hardware_concurrency(), 2U, 4U));
});
// Leaked on purpose, as the background runtime.
constinit SharedRuntime g_io([] { return Runtime::single_thread("kivo-io"); });
}  // namespace

Runtime& Runtime::background() { return g_background.get(); }

Runtime& Runtime::io() { return g_io.get(); }

Runtime& SharedRuntime::get() {
  if (Runtime* rt = made()) return *rt;
  std::lock_guard lock(mutex_);
  if (Runtime* rt = made()) return *rt;
  Runtime* rt = make_().release();
  runtime_.store(rt, std::memory_order_release);
  return *rt;
}

Runtime::~Runtime() {
  if (inherited()) {
    // Its threads, and whatever they held, are in the parent: tearing the
    // core down here would join threads and take locks that are not ours.
    (void)new std::shared_ptr<detail::RuntimeCore>(std::move(core_));
    return;
  }
  shutdown();
  if (t_current == this) t_current = nullptr;
  if (detail::t_core == &core_) detail::t_core = nullptr;
  const bool outer = std::exchange(detail::t_releasing_runtime, true);
  core_.reset();
  detail::t_releasing_runtime = outer;
}

RuntimeFlavor Runtime::flavor() const { return core_->flavor; }

bool Runtime::inherited() const { return core_->process.inherited(); }

asio::io_context& Runtime::context() { return core_->context; }

asio::any_io_executor Runtime::executor() { return core_->context.get_executor(); }

void Runtime::post(std::move_only_function<void()> job) {
  if (inherited()) return;
  asio::post(core_->context.get_executor(), std::move(job));
}

TaskHandle Runtime::spawn_void(asio::awaitable<void> task) {
  auto state = std::make_shared<detail::TaskState>();
  auto task_core = std::make_shared<detail::TaskCore>();
  task_core->flag = state->abort_flag;
  // One thread runs every handler anyway: no strand is needed there.
  if (core_->flavor != RuntimeFlavor::SingleThread) {
    task_core->strand.emplace(asio::make_strand(core_->context.get_executor()));
  }
  state->executor = detail::TaskExecutor(core_->context.get_executor(),
                                         std::shared_ptr<const detail::TaskCore>(std::move(task_core)));
  state->core = core_;
  bool stopping = false;
  if (inherited()) {
    state->finished = true;
    state->outcome = TaskOutcome::Aborted;
    return TaskHandle(state);
  }
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopped || core_->closed) {
      state->finished = true;
      state->outcome = TaskOutcome::Aborted;
      return TaskHandle(state);
    }
    stopping = core_->stopping;
    state->pos = core_->tasks.insert(core_->tasks.end(), state);
    state->registered = true;
  }
  // Started on the task's own executor: the spawn runs the coroutine's first
  // steps where it is called and they read its cancellation state, which an
  // abort writes on that executor. A start dropped unrun ends the task aborted.
  // An abort between registering and starting is only flagged; the start
  // signals it.
  auto start = [task = std::move(task), ref = detail::TaskRef(state)]() mutable {
    const std::shared_ptr<detail::TaskState> started = ref.state();
    auto& slot_signal = started->signal;
    asio::co_spawn(started->executor, detail::run_task(std::move(task), started),
                   asio::bind_cancellation_slot(
                       slot_signal.slot(), [keep = std::move(ref)](std::exception_ptr) mutable {
                         // Keep the state (and the signal the spawn machinery
                         // still refers to) until this handler has unwound.
                         auto ex = keep.state()->executor;
                         asio::post(ex, [r = std::move(keep)] {});
                       }));
    // An abort that came before the start signalled nobody: signal it now.
    bool missed = false;
    {
      std::lock_guard lock(started->mutex);
      missed = started->abort_requested && !started->finished;
    }
    if (missed) started->signal.emit(asio::cancellation_type::terminal);
  };
  asio::dispatch(state->executor, std::move(start));
  if (stopping) state->abort();
  return TaskHandle(state);
}

std::expected<void, BlockOnError> Runtime::block_on_void(asio::awaitable<void> task) {
  if (on_single_thread_runtime()) return std::unexpected(BlockOnError::CurrentThreadRuntime);
  if (inherited()) return std::unexpected(BlockOnError::Inherited);
  TaskHandle handle;
  if (core_->own_threads) {
    handle = spawn_void(std::move(task));
    (void)handle.join();
  } else {
    detail::BlockingSection section;
    std::lock_guard driver(core_->driver);
    detail::Entered entered(this, &core_);
    handle = spawn_void(std::move(task));
    core_->context.restart();
    while (!handle.is_finished()) {
      try {
        if (core_->context.run_one() == 0) break;  // stopped by shutdown
      } catch (const std::exception& e) {
        KIVO_ERROR(kTarget, "handler failed: {}", e.what());
      }
    }
  }
  switch (handle.outcome().value_or(TaskOutcome::Aborted)) {
    case TaskOutcome::Completed:
      return {};
    case TaskOutcome::Aborted:
      return std::unexpected(BlockOnError::Aborted);
    case TaskOutcome::Failed:
      return std::unexpected(BlockOnError::Failed);
  }
  return std::unexpected(BlockOnError::Failed);
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
  if (inherited()) return;
  auto core = core_;
  std::vector<std::shared_ptr<detail::TaskState>> tasks;
  {
    std::lock_guard lock(core->mutex);
    if (core->stopped) return;
    core->stopping = true;
    tasks.assign(core->tasks.begin(), core->tasks.end());
  }
  for (auto& t : tasks) t->abort();
  tasks.clear();

  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (t_current == this) {
    // On our own thread: joining ourselves would deadlock.
    std::lock_guard lock(core->mutex);
    core->stopped = true;
    core->work.reset();
    core->context.stop();
    for (auto& th : core->threads) th.detach();
    core->threads.clear();
    detail::stop_blocking_pool(*core->blocking, std::chrono::steady_clock::now());
    return;
  }

  if (core->own_threads) {
    std::unique_lock lock(core->mutex);
    if (!core->tasks_cv.wait_until(lock, deadline, [&] { return core->tasks.empty(); })) {
      KIVO_WARN(kTarget, "{} tasks still running at shutdown", core->tasks.size());
    }
    core->closed = true;
  } else {
    std::lock_guard driver(core->driver);
    detail::Entered entered(this, &core);
    core->context.restart();
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(core->mutex);
        if (core->tasks.empty() || now >= deadline) {
          core->closed = true;
          break;
        }
      }
      try {
        if (core->context.run_one_for(deadline - now) == 0 && core->context.stopped()) {
          std::lock_guard lock(core->mutex);
          core->closed = true;
          break;
        }
      } catch (const std::exception& e) {
        KIVO_ERROR(kTarget, "handler failed: {}", e.what());
      }
    }
  }

  std::vector<std::thread> threads;
  {
    std::lock_guard lock(core->mutex);
    core->stopped = true;
    core->work.reset();
    core->context.stop();
    threads.swap(core->threads);
  }
  for (auto& th : threads) th.join();
  detail::stop_blocking_pool(*core->blocking, deadline);
}

void Runtime::submit_blocking(std::move_only_function<void()> job) {
  if (inherited()) return;  // dropped: its waiter hears the work is gone
  const std::string name = core_->thread_name.empty() ? "kivo-blocking" : core_->thread_name;
  detail::submit_blocking_job(core_->blocking, detail::BlockingJob{core_, std::move(job)}, name);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::exception_ptr first_cause(std::exception_ptr error) {
  for (;;) {
    try {
      std::rethrow_exception(error);
    } catch (const asio::multiple_exceptions& e) {
      if (!e.first_exception()) return error;
      error = e.first_exception();
    } catch (...) {
      return error;
    }
  }
}

}  // namespace kivo::base
