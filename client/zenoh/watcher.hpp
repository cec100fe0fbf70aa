#pragma once

#include <expected>
#include <functional>
#include <string>

#include "base/awaitable.hpp"
#include "base/task.hpp"
#include "client/zenoh/network_error.hpp"
#include "client/zenoh/network_session.hpp"

namespace kz {
class Subscriber;
}

/// Follows the alive token of one device that another process bridges.
namespace kivo::client::watcher {

/// Called with the device id taken from the token's key (the serial number
/// with "." as "_"). Runs on the watcher task, one call at a time in event
/// order, so a call that blocks holds back later events.
using WatchCallback = std::function<void(std::string)>;

/// Declares a liveliness subscription with history on the device's alive
/// key and starts `watch_task` on the calling runtime. A token already alive
/// counts as an appearance. `on_down` is required; `on_up` may be empty.
/// Fails with the pub-sub stack's text when the subscription is refused,
/// and starts nothing then. Must be awaited on a runtime.
[[nodiscard]] base::Awaitable<std::expected<base::TaskHandle, ZenohError>> start_watcher(
    SessionHandle session, std::string sn, WatchCallback on_down, WatchCallback on_up = {});

/// The watcher's body: logs "Bridge up: device {}" (info) or "Bridge down:
/// device {}" (warning) under `kivo_client::zenoh::watcher` and calls the
/// matching callback for every event whose key parses; others are skipped.
/// Ends when the subscription's queue closes (session closed). Keeps no
/// up/down state: every event is reported.
base::Awaitable<void> watch_task(kz::Subscriber subscription, WatchCallback on_down,
                                 WatchCallback on_up);

}  // namespace kivo::client::watcher
