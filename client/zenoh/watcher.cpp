#include "client/zenoh/watcher.hpp"

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/presence/keys.hpp"
#include "zenoh/session.hpp"

namespace kivo::client::watcher {
namespace {

constexpr std::string_view kTarget = "kivo_client::zenoh::watcher";

}  // namespace

asio::awaitable<std::expected<base::TaskHandle, ZenohError>> start_watcher(
    SessionHandle session, std::string sn, WatchCallback on_down, WatchCallback on_up) {
  base::Runtime* rt = base::Runtime::current();
  auto failed = [](std::string text) {
    return std::unexpected(ZenohError::of(ZenohError::Kind::WatchFailed, std::move(text)));
  };
  if (rt == nullptr) co_return failed("start_watcher: not on a runtime");
  if (!session) co_return failed("session closed");
  auto key = zenoh_key::alive_key(manager::sanitize_name(sn));
  auto sub = session->liveliness().declare_subscriber(key, /*history=*/true);
  if (!sub) co_return failed(sub.error().message());
  co_return rt->spawn(watch_task(std::move(*sub), std::move(on_down), std::move(on_up)));
}

asio::awaitable<void> watch_task(kz::Subscriber subscription, WatchCallback on_down,
                                 WatchCallback on_up) {
  for (;;) {
    auto event = co_await subscription.receiver().recv();
    if (!event) co_return;  // undeclared or session closed
    auto id = parse_alive_key(event->key);
    if (!id) continue;
    if (event->kind == kz::SampleKind::Delete) {
      KIVO_WARN(kTarget, "Bridge down: device {}", *id);  // asserted by tests
      if (on_down) on_down(std::move(*id));
    } else {
      KIVO_INFO(kTarget, "Bridge up: device {}", *id);  // asserted by tests
      if (on_up) on_up(std::move(*id));
    }
  }
}

}  // namespace kivo::client::watcher
