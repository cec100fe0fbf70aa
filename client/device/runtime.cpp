#include "client/device/runtime.hpp"

#include <chrono>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async.hpp"

namespace kivo::client {
namespace {

// Parks until aborted; the runtime aborts it when it shuts down.
asio::awaitable<void> park() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

DeviceRuntime::DeviceRuntime(base::Runtime* runtime, std::unique_ptr<base::Runtime> owned,
                             base::Runtime* io)
    : runtime_(runtime), io_(io), owned_(std::move(owned)) {
  // The shared runtimes never shut down: nothing to watch there.
  if (!owned_ && runtime_ && io_ == nullptr) sentinel_ = runtime_->spawn(park());
}

DeviceRuntime::DeviceRuntime(DeviceRuntime&&) noexcept = default;

DeviceRuntime& DeviceRuntime::operator=(DeviceRuntime&&) noexcept = default;

DeviceRuntime::~DeviceRuntime() {
  sentinel_.abort();
  if (!owned_) return;
  if (base::Runtime::current() == owned_.get()) {
    // A runtime cannot join its own threads; let another thread do it.
    base::destroy_elsewhere(std::move(owned_));
    return;
  }
  owned_.reset();
}

Result<DeviceRuntime> DeviceRuntime::choose() {
  if (base::Runtime* current = base::Runtime::current()) return borrow(*current);
  auto owned =
      base::try_make([] { return base::Runtime::multi_thread("kivo-device", kOwnedWorkers); });
  if (!owned) return std::unexpected(not_created(owned.error()));
  base::Runtime* rt = owned->get();
  return DeviceRuntime(rt, std::move(*owned));
}

DeviceRuntime DeviceRuntime::borrow(base::Runtime& runtime) { return DeviceRuntime(&runtime, nullptr); }

Result<DeviceRuntime> DeviceRuntime::shared() {
  // Made on first use: a later call tries again.
  auto made = base::try_make([] {
    return std::pair{&base::Runtime::background(), &base::Runtime::io()};
  });
  if (!made) return std::unexpected(not_created(made.error()));
  return DeviceRuntime(made->first, nullptr, made->second);
}

ClientError DeviceRuntime::not_created(const base::MakeError& e) {
  return ClientError::internal(e.text);
}

base::Runtime* DeviceRuntime::get() const {
  if (owned_) return owned_.get();
  // The shared runtimes never shut down and are not watched.
  if (io_ == nullptr && sentinel_.is_finished()) return nullptr;
  return runtime_;
}

ClientError DeviceRuntime::runtime_gone() {
  return ClientError::internal("Runtime not available in non-async context");
}

ClientError DeviceRuntime::block_error(base::BlockOnError e) {
  switch (e) {
    case base::BlockOnError::CurrentThreadRuntime:
      return ClientError::current_thread_runtime_not_supported();
    case base::BlockOnError::Aborted: return runtime_gone();
    case base::BlockOnError::Failed:
    case base::BlockOnError::Inherited: return ClientError::internal(base::block_on_error_text(e));
  }
  return runtime_gone();
}

}  // namespace kivo::client
