#include "python/streams/streaming_members.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "base/async.hpp"
#include "python/util/async_bridge.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"
#include "python/util/shutdown.hpp"
#include "python/util/value_convert.hpp"
#include "sdk/error/client_errors.hpp"

namespace kivo::python {
namespace {

constexpr const char* kRecvDoc =
    "recv($self)\n--\n\nReceive data (never waits: None when nothing is queued)";
constexpr const char* kSubCloseDoc =
    "close($self)\n--\n\n"
    "Close the subscription stream\n\n"
    "Releases device-side resources. After closing, subsequent recv calls will return an "
    "error.\n"
    "If this method is not called, resources are released automatically when the object is "
    "garbage collected.";
constexpr const char* kRecvAsyncDoc = "recv_async($self)\n--\n\nReceive data (asynchronous)";
constexpr const char* kSendAsyncDoc =
    "send_async($self, data)\n--\n\n"
    "Send data (asynchronous)\n\n"
    "Data is serialized before sending, large data is automatically chunked. Supports Python "
    "async/await syntax.";
constexpr const char* kSendDoc =
    "send($self, data)\n--\n\n"
    "Send data (synchronous)\n\n"
    "Considered successful once transport sends the data, does not wait for response.";
constexpr const char* kPubCloseDoc =
    "close($self)\n--\n\n"
    "Close publisher and release device-side resources\n\n"
    "After closing, subsequent send calls will fail.\n"
    "If not called, resources are released when the object is garbage collected.";

constexpr const char* kSubscriptionBusy = "Subscription is busy (concurrent access)";
constexpr const char* kPublisherBusy = "Publisher is busy (concurrent access)";

[[noreturn]] void raise_kivo_text(const std::string& text) {
  raise_text(kivo_exception().ptr(), text);
}

/// The next JSON item of a raw stream, or None when none is waiting.
py::object json_try_recv(client::stream::DeviceStream& stream) {
  auto item = stream.try_recv();
  if (!item) {
    if (item.error().kind() == client::ClientError::Kind::NoData) return py::none();
    // "Disconnected", "Subscription lagged by {} messages": the client's texts.
    throw_kivo_exception(item.error());
  }
  const auto bytes = item->span();
  return json_text_to_py(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

/// The next value of a typed subscription, or None when none is waiting.
/// Decoded under the interpreter lock: nothing is waited for.
py::object typed_try_recv(TypedReceiver& state) {
  auto frame = state.raw.try_recv();
  if (!frame) {
    if (frame.error().kind() == sdk::SdkError::Kind::NoData) return py::none();
    throw_kivo_exception(frame.error());
  }
  auto value = state.ops->decode(*frame, state.raw.payload_format());
  if (!value) throw_kivo_exception(value.error());
  return std::move(*value).to_py();
}

py::object subscription_recv(const Subscription& s) {
  // In a forked child nothing would ever arrive.
  enter_sdk();
  auto guard = s.inner->mutex.try_lock();
  if (!guard) raise_kivo_text(kSubscriptionBusy);
  if (auto& returned = s.inner->returned; !returned.empty()) {
    Deliver value = std::move(returned.front());
    returned.pop_front();
    return py::reinterpret_steal<py::object>(value());
  }
  auto& state = s.inner->state;
  if (auto* typed = std::get_if<TypedReceiver>(&state)) return typed_try_recv(*typed);
  if (auto* json = std::get_if<client::stream::DeviceStream>(&state)) return json_try_recv(*json);
  // A JSON subscription whose stream was dropped by `close`.
  throw_kivo_exception(sdk::SdkError(sdk::SdkError::StreamClosed{}));
}

void subscription_close(const Subscription& s) {
  enter_sdk();
  auto guard = s.inner->mutex.try_lock();
  if (!guard) raise_kivo_text(kSubscriptionBusy);
  s.inner->returned.clear();
  auto& state = s.inner->state;
  if (std::holds_alternative<client::stream::DeviceStream>(state)) {
    // Dropping the raw stream cancels it on the device; the docstring
    // promises the release, and later receives fail as closed.
    state.emplace<std::monostate>();
    return;
  }
  if (auto* typed = std::get_if<TypedReceiver>(&state)) close_hub_subscription(typed->raw);
}

void publisher_send(const Publisher& p, py::handle data) {
  auto guard = p.inner->mutex.try_lock();
  if (!guard) raise_kivo_text(kPublisherBusy);
  // The send holds the state's lock until it ends, also when it ends in the
  // background after an interrupt.
  using Raw = std::unique_ptr<sdk::device::RawPublisherOps>;
  if (auto* raw = std::get_if<Raw>(&p.inner->stream)) {
    std::string text = py_to_json(data);
    // A closed JSON publisher has dropped its raw publisher.
    if (!*raw) throw_kivo_exception(sdk::SdkError(sdk::SdkError::Disconnected{}));
    auto sent = run_released([inner = p.inner, held = std::move(*guard), text = std::move(text)]() {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
      return std::get<Raw>(inner->stream)->publish(std::span(bytes, text.size()));
    });
    if (!sent) throw_kivo_exception(sdk::from_client_error(std::move(sent.error())));
    return;
  }
  // Taken out of Python here; encoded and sent without the interpreter lock.
  PayloadValue value = std::get<TypedSender>(p.inner->stream).ops->from_py(data);
  auto sent = run_released([inner = p.inner, held = std::move(*guard), value = std::move(value)]() {
    return std::get<TypedSender>(inner->stream).publisher.send_blocking(value.erased());
  });
  if (!sent) throw_kivo_exception(sent.error());
}

void publisher_close(const Publisher& p) {
  enter_sdk();
  auto guard = p.inner->mutex.try_lock();
  if (!guard) raise_kivo_text(kPublisherBusy);
  if (auto* typed = std::get_if<TypedSender>(&p.inner->stream)) {
    auto closed = typed->publisher.close();
    if (!closed) throw_kivo_exception(closed.error());
    return;
  }
  std::get<std::unique_ptr<sdk::device::RawPublisherOps>>(p.inner->stream).reset();
}

/// The arms of the asynchronous receive; `state` lives in the subscription
/// state that the calling task keeps alive.
asio::awaitable<Deliver> recv_arm(std::monostate&) {
  co_return deliver_error(sdk::SdkError(sdk::SdkError::StreamClosed{}).message());
}

asio::awaitable<Deliver> recv_arm(client::stream::DeviceStream& state) {
  auto item = co_await state.recv();
  if (!item) co_return deliver_error(item.error().message());
  co_return [bytes = std::move(*item)]() -> PyObject* {
    const auto span = bytes.span();
    return json_text_to_py(
               std::string_view(reinterpret_cast<const char*>(span.data()), span.size()))
        .release()
        .ptr();
  };
}

/// Decoded here, off the interpreter lock; only the Python object is made
/// under it.
asio::awaitable<Deliver> recv_arm(TypedReceiver& state) {
  auto frame = co_await state.raw.recv();
  if (!frame) co_return deliver_error(frame.error().message());
  auto value = state.ops->decode(*frame, state.raw.payload_format());
  if (!value) co_return deliver_error(value.error().message());
  co_return [v = std::move(*value)]() mutable -> PyObject* {
    return std::move(v).to_py().release().ptr();
  };
}

/// A received value that keeps the subscription's permit until the future
/// took it: one its future could not take goes back to the front, before
/// any later receive looks.
Outcome held_value(std::shared_ptr<SubscriptionInner> inner, base::AsyncMutex::Guard permit,
                   Deliver value) {
  return Outcome(std::move(value),
                 [inner = std::move(inner), permit = std::move(permit)](Deliver back) mutable {
                   inner->returned.push_front(std::move(back));
                 });
}

/// Waits for the state (FIFO), then takes a value given back or the next
/// item; the conversion runs later under the interpreter lock.
asio::awaitable<Outcome> recv_task(std::shared_ptr<SubscriptionInner> inner) {
  auto permit = co_await inner->mutex.lock();
  if (!inner->returned.empty()) {
    Deliver value = std::move(inner->returned.front());
    inner->returned.pop_front();
    co_return held_value(std::move(inner), std::move(permit), std::move(value));
  }
  auto arm = std::visit([](auto& state) { return recv_arm(state); }, inner->state);
  Deliver value = co_await std::move(arm);
  co_return held_value(std::move(inner), std::move(permit), std::move(value));
}

/// A value converted for the publisher's variant, ready to send.
using PublishItem = std::move_only_function<asio::awaitable<sdk::SdkResult<void>>()>;

asio::awaitable<Deliver> send_task(std::shared_ptr<PublisherInner> inner, PublishItem item) {
  auto guard = co_await inner->mutex.lock();
  auto sending = item();
  auto sent = co_await std::move(sending);
  guard.unlock();
  if (!sent) co_return deliver_error(sent.error().message());
  co_return []() -> PyObject* { return py::none().release().ptr(); };
}

py::object publisher_send_async(const Publisher& p, py::handle data) {
  PublishItem item;
  {
    auto guard = p.inner->mutex.try_lock();
    if (!guard) raise_kivo_text(kPublisherBusy);
    using Raw = std::unique_ptr<sdk::device::RawPublisherOps>;
    if (std::holds_alternative<Raw>(p.inner->stream)) {
      // The raw publisher is looked up when the send runs: a close in
      // between makes the send fail as closed.
      item = [inner = p.inner, text = py_to_json(data)]() -> asio::awaitable<sdk::SdkResult<void>> {
        auto& raw = std::get<Raw>(inner->stream);
        if (!raw) co_return std::unexpected(sdk::SdkError(sdk::SdkError::Disconnected{}));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        auto sent = raw->publish(std::span(bytes, text.size()));
        if (!sent) co_return std::unexpected(sdk::from_client_error(std::move(sent.error())));
        co_return sdk::SdkResult<void>{};
      };
    } else {
      // Runs once, under the state's lock, which the task holds; the value
      // stays in the item, which the task keeps until the send ended.
      item = [inner = p.inner, value = std::get<TypedSender>(p.inner->stream).ops->from_py(data)]()
          -> asio::awaitable<sdk::SdkResult<void>> {
        return std::get<TypedSender>(inner->stream).publisher.send(value.erased());
      };
    }
  }
  return bridge_future(send_task(p.inner, std::move(item)));
}

}  // namespace

void bind_subscription_members(py::class_<Subscription>& cls) {
  cls.def("recv", &subscription_recv, kRecvDoc);
  cls.def(
      "recv_async", [](const Subscription& s) { return bridge_future(recv_task(s.inner)); },
      kRecvAsyncDoc);
  cls.def("close", &subscription_close, kSubCloseDoc);
}

void bind_publisher_members(py::class_<Publisher>& cls) {
  cls.def("send", &publisher_send, py::arg("data"), kSendDoc);
  cls.def("send_async", &publisher_send_async, py::arg("data"), kSendAsyncDoc);
  cls.def("close", &publisher_close, kPubCloseDoc);
}

}  // namespace kivo::python
