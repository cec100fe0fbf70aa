/*
 * Drives DeviceStream without a device: parts() builds a broadcast channel for values and a queue
 * for cancel requests, and a stream is made from a receiver, a cancel sender and a stream number.
 * Tests push bytes in at one end and watch what the stream returns, logs and puts on the cancel
 * queue when it is destroyed. Single channel ends are destroyed on purpose to bring about the
 * disconnected and channel-closed cases. The last test gets its stream from FakeBackend instead.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/async.hpp"
#include "base/channel/oneshot.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "client/stream/device_stream.hpp"
#include "client/tests/fake_backend.hpp"

namespace kivo::client::stream {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "kivo_client::stream";

base::Bytes item(std::uint8_t v) { return base::Bytes::copy_from(std::span(&v, 1)); }

struct Parts {
  base::broadcast::Sender<base::Bytes> values;
  StreamReceiver receiver;
  CancelSender cancel;
  CancelReceiver cancelled;
};

// The default of 4 serves the tests that send no values; the lag test passes the real capacity
// because its counts depend on it.
Parts parts(std::size_t capacity = 4) {
  auto [vt, vr] = base::broadcast::channel<base::Bytes>(capacity);
  auto [ct, cr] = base::mpsc::channel<std::uint16_t>(kCancelQueueCapacity);
  return {std::move(vt), std::move(vr), std::move(ct), std::move(cr)};
}

TEST(DeviceStream, ReportsDataLagNoDataAndEnd) {
  log::ScopedCapture cap("debug");
  auto p = parts(kStreamChannelCapacity);
  DeviceStream s(std::move(p.receiver), p.cancel, 7);
  EXPECT_EQ(s.try_recv().error(), ClientError::no_data());
  // Six sends more than the channel holds push out values 0 to 5, so the receiver is told of a lag
  // of 6 before it gets a value.
  for (std::size_t i = 0; i < kStreamChannelCapacity + 6; ++i) {
    ASSERT_TRUE(p.values.send(item(static_cast<std::uint8_t>(i))));
  }
  EXPECT_EQ(s.try_recv().error(), ClientError::lagged(6));
  EXPECT_FALSE(cap.find("Stream receiver lagged by 6 messages", kTarget).empty());
  // The oldest value still held comes next.
  EXPECT_EQ(s.try_recv()->span()[0], 6);
  // Together with the read above this takes values 6 to capacity + 3, leaving capacity + 4 for
  // recv() and capacity + 5 for try_recv().
  for (std::size_t i = 1; i < kStreamChannelCapacity - 2; ++i) ASSERT_TRUE(s.try_recv());

  auto rt = base::Runtime::multi_thread("dev-stream-test", 1);
  auto [tx, rx] = base::oneshot::channel<Result<base::Bytes>>();
  // The stream is passed by reference, so this thread must wait for the result before it touches
  // or destroys s.
  rt->spawn([](DeviceStream& ds, base::oneshot::Sender<Result<base::Bytes>> out)
                -> asio::awaitable<void> { (void)out.send(co_await ds.recv()); }(s, std::move(tx)));
  EXPECT_EQ((*rx.recv_blocking(10s))->span()[0],
            static_cast<std::uint8_t>(kStreamChannelCapacity + 4));
  (void)s.try_recv();
  (void)s.try_recv();
  { auto gone = std::move(p.values); }
  // The sender is gone and the buffer was emptied first, so the end shows at once, and it is
  // repeated on later calls.
  EXPECT_EQ(s.try_recv().error(), ClientError::disconnected());
  EXPECT_EQ(s.try_recv().error(), ClientError::disconnected());
}

TEST(DeviceStream, DropQueuesOneCancelFromAnyThread) {
  auto rt = base::Runtime::multi_thread("dev-stream-test", 1);
  auto p = parts();
  {
    DeviceStream plain(p.values.subscribe(), p.cancel, 7);
    DeviceStream moved(std::move(plain));  // only one of the two cancels
  }
  EXPECT_EQ(p.cancelled.recv_blocking(10s), 7);
  {
    auto [tx, rx] = base::oneshot::channel<int>();
    rt->spawn([](DeviceStream ds, base::oneshot::Sender<int> done) -> asio::awaitable<void> {
      { auto dropped = std::move(ds); }
      (void)done.send(1);
      co_return;
    }(DeviceStream(p.values.subscribe(), p.cancel, 8), std::move(tx)));
    ASSERT_TRUE(rx.recv_blocking(10s));
  }
  // The queue keeps order, so a second cancel from the moved-from stream would turn up here as 7
  // instead of 8.
  EXPECT_EQ(p.cancelled.recv_blocking(10s), 8);
  EXPECT_FALSE(p.cancelled.try_recv());
}

TEST(DeviceStream, CancelAfterConsumerEndedIsOnlyLogged) {
  log::ScopedCapture cap("debug");
  auto rt = base::Runtime::multi_thread("dev-stream-test", 1);
  auto p = parts();
  { auto gone = std::move(p.cancelled); }
  { DeviceStream plain(p.values.subscribe(), p.cancel, 7); }
  EXPECT_FALSE(cap.find("Failed to send cancel for stream 7 (no async context): channel closed",
                        kTarget).empty());
  auto [tx, rx] = base::oneshot::channel<int>();
  rt->spawn([](DeviceStream ds, base::oneshot::Sender<int> done) -> asio::awaitable<void> {
    { auto dropped = std::move(ds); }
    (void)done.send(1);
    co_return;
  }(DeviceStream(p.values.subscribe(), p.cancel, 7), std::move(tx)));
  ASSERT_TRUE(rx.recv_blocking(10s));
  // The spawned cancel task logs on its own, later.
  (void)kivo::testing::eventually(
      [&] { return !cap.find("Failed to send cancel for stream 7: ", kTarget).empty(); });
  EXPECT_EQ(cap.find("Failed to send cancel for stream 7: channel closed", kTarget).size(), 1u);
}

TEST(DeviceStream, BackendStreamCancelsOnTheBackendsQueue) {
  testing::FakeBackend backend;
  const CapabilityEntry record{"joint/states", nullptr, 1, 1, 0, false, 0, 0, 0x04};
  {
    auto sub = backend.subscribe(ResourceRef{"/joint/states", record});
    ASSERT_TRUE(sub);
    // The moved-from stream inside sub dies in this block too, yet must add no cancel of its own.
    DeviceStream s = std::move(*sub);
    ASSERT_TRUE(backend.values.send(item(5)));
    EXPECT_EQ(s.try_recv()->span()[0], 5);
  }
  EXPECT_EQ(backend.cancelled->recv_blocking(10s), testing::FakeBackend::kStreamId);
  EXPECT_EQ(backend.calls(), (std::vector<testing::FakeBackend::Call>{
                                 {"subscribe", "/joint/states", {}}}));
}

}  // namespace
}  // namespace kivo::client::stream
