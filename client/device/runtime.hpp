#pragma once

#include <memory>
#include <utility>

#include "base/awaitable.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "client/error.hpp"

namespace kivo::client {

/// The runtimes a device's work runs on: the caller's when the device was
/// made inside a runtime (borrowed), a multi-thread runtime of its own when
/// made outside any, or the SDK's shared ones. A borrowed runtime may shut
/// down before the device (its work then fails with "Runtime not available
/// in non-async context"), but the runtime object must outlive the device:
/// task handles refer to its executor.
///
/// Two roles: the runtime of blocking work and of the tasks others start
/// for the device (`get`), and the one its link's own tasks run on (`io`:
/// the actor that reads the link, heartbeat, time sync, stream worker),
/// which never block. Borrowed and owned runtimes play both.
class DeviceRuntime {
 public:
  /// Worker threads of a device's own runtime.
  static constexpr std::size_t kOwnedWorkers = 2;

  /// The calling thread's runtime when there is one, else a new owned one.
  /// `Internal` with the system's text when it cannot be created.
  [[nodiscard]] static Result<DeviceRuntime> choose();
  /// Borrows `runtime`.
  static DeviceRuntime borrow(base::Runtime& runtime);
  /// The SDK's runtimes, shared by every device its manager connects:
  /// `base::Runtime::background()` for blocking work and tasks, the
  /// single-thread `base::Runtime::io()` for the links. Starts no thread
  /// once both exist; never shut down. `Internal` with the system's text
  /// while one cannot be created (no descriptor or thread left).
  [[nodiscard]] static Result<DeviceRuntime> shared();

  DeviceRuntime(DeviceRuntime&&) noexcept;
  DeviceRuntime& operator=(DeviceRuntime&&) noexcept;
  DeviceRuntime(const DeviceRuntime&) = delete;
  DeviceRuntime& operator=(const DeviceRuntime&) = delete;
  /// Joins an owned runtime; from one of its own threads the join is left
  /// to a thread of its own, as a runtime cannot join itself.
  ~DeviceRuntime();

  /// The runtime, or null once a borrowed one has shut down.
  base::Runtime* get() const;
  /// The runtime of the link's own tasks; null as `get`.
  base::Runtime* io() const { return io_ != nullptr ? io_ : get(); }
  bool owns() const { return owned_ != nullptr; }

  /// Runs `task` to completion for a blocking caller: in place on the
  /// caller's multi-thread runtime, `CurrentThreadRuntimeNotSupported` on a
  /// single-thread one, else on this runtime; `Internal` "Runtime not
  /// available in non-async context" when that is gone.
  template <class T>
  Result<T> run_blocking(base::Awaitable<Result<T>> task) const {
    base::Runtime* on = base::Runtime::current();
    if (on == nullptr) on = get();
    if (on == nullptr) return std::unexpected(runtime_gone());
    auto done = on->block_on(std::move(task));
    if (!done) return std::unexpected(block_error(done.error()));
    return std::move(*done);
  }

  /// Starts `task` on this runtime; an empty handle when it is gone.
  template <class T>
  base::TaskHandle spawn(base::Awaitable<T> task) const {
    base::Runtime* rt = get();
    return rt ? rt->spawn(std::move(task)) : base::TaskHandle();
  }
  /// Starts one of the link's own tasks, which never block, on `io()`.
  template <class T>
  base::TaskHandle spawn_io(base::Awaitable<T> task) const {
    base::Runtime* rt = io();
    return rt ? rt->spawn(std::move(task)) : base::TaskHandle();
  }

  static ClientError runtime_gone();

 private:
  DeviceRuntime(base::Runtime* runtime, std::unique_ptr<base::Runtime> owned,
                base::Runtime* io = nullptr);
  static ClientError block_error(base::BlockOnError e);
  /// The failure to create a runtime, as the connect reports it.
  static ClientError not_created(const base::MakeError& e);

  base::Runtime* runtime_ = nullptr;
  /// The shared I/O runtime; null when `runtime_` plays both roles.
  base::Runtime* io_ = nullptr;
  std::unique_ptr<base::Runtime> owned_;
  /// A task parked on a borrowed runtime: it ends when that runtime shuts
  /// down, which tells us not to touch it any more.
  base::TaskHandle sentinel_;
};

}  // namespace kivo::client
