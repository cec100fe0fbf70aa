#include "base/async.hpp"
#include "client/stream/raw_publisher.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel/oneshot.hpp"
#include "base/runtime.hpp"
#include "client/stream/publisher.hpp"
#include "client/tests/fake_backend.hpp"

namespace kivo::client::stream {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

/// The network backend's put: records each put and the runtime it ran on;
/// fails with `fail` when set; with `stall` it waits until aborted.
class FakeNetwork final : public NetworkPut {
 public:
  struct Put {
    std::string device;
    std::string path;
    Bytes bytes;
    base::Runtime* ran_on = nullptr;
  };

  asio::awaitable<std::expected<void, ZenohProxyError>> put(std::string device, std::string path,
                                                            base::Bytes value) override {
    std::string failure;
    bool stall = false;
    {
      std::lock_guard lock(mutex_);
      puts_.push_back({std::move(device), std::move(path),
                       Bytes(value.span().begin(), value.span().end()), base::Runtime::current()});
      failure = fail_;
      stall = stall_;
      cv_.notify_all();
    }
    if (stall) co_await base::sleep_for(24h);
    if (!failure.empty()) co_return std::unexpected(ZenohProxyError::put_failed(failure));
    co_return std::expected<void, ZenohProxyError>{};
  }

  void fail(std::string text) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(text);
  }
  void stall() {
    std::lock_guard lock(mutex_);
    stall_ = true;
  }
  std::vector<Put> puts() const {
    std::lock_guard lock(mutex_);
    return puts_;
  }
  /// Waits (bounded) until `n` puts have started.
  bool wait_puts(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return puts_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Put> puts_;
  std::string fail_;
  bool stall_ = false;
};

/// Runs `f` on a task of `rt`, or on this thread when `rt` is null.
template <class F>
auto call_on(base::Runtime* rt, F f) -> decltype(f()) {
  using R = decltype(f());
  if (rt == nullptr) return f();
  auto [tx, rx] = base::oneshot::channel<R>();
  rt->spawn([](F fn, base::oneshot::Sender<R> out) -> asio::awaitable<void> {
    (void)out.send(fn());
    co_return;
  }(std::move(f), std::move(tx)));
  auto r = rx.recv_blocking(20s);
  if (!r) std::abort();
  return std::move(*r);
}

template <class T>
T await_on(base::Runtime& rt, asio::awaitable<T> a) {
  auto [tx, rx] = base::oneshot::channel<T>();
  rt.spawn([](asio::awaitable<T> task, base::oneshot::Sender<T> out) -> asio::awaitable<void> {
    (void)out.send(co_await std::move(task));
  }(std::move(a), std::move(tx)));
  auto r = rx.recv_blocking(20s);
  if (!r) std::abort();
  return std::move(*r);
}

class NetworkRouteTest : public ::testing::Test {
 protected:
  RawPublisher publisher() {
    return RawPublisher(NetworkRoute{net_rt, "left", network, "/joint/cmd"});
  }

  std::shared_ptr<base::Runtime> net_rt = base::Runtime::multi_thread("net-rt-test", 2);
  std::unique_ptr<base::Runtime> caller_multi = base::Runtime::multi_thread("caller-multi", 1);
  std::unique_ptr<base::Runtime> caller_single = base::Runtime::single_thread("caller-single");
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
};

TEST_F(NetworkRouteTest, BlockingPutsRunOnTheNetworkRuntime) {
  struct Caller {
    const char* name;
    base::Runtime* rt;
  };
  const Caller callers[] = {{"plain thread", nullptr},
                            {"multi-thread task", caller_multi.get()},
                            {"single-thread task", caller_single.get()},
                            {"network runtime task", net_rt.get()}};
  const Bytes value = {1, 2, 3};
  for (const char* failure : {"", "boom"}) {
    network->fail(failure);
    for (const auto& c : callers) {
      SCOPED_TRACE(std::string(c.name) + " / " + failure);
      const auto before = network->puts().size();
      auto pub = publisher();
      auto r = call_on(c.rt, [&] { return pub.publish(value); });
      if (*failure == '\0') {
        EXPECT_TRUE(r) << r.error().message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Protocol error: Zenoh put error: boom");
      }
      auto puts = network->puts();
      ASSERT_EQ(puts.size(), before + 1);
      EXPECT_EQ(puts.back().device, "left");
      EXPECT_EQ(puts.back().path, "/joint/cmd");
      EXPECT_EQ(puts.back().bytes, value);
      EXPECT_EQ(puts.back().ran_on, net_rt.get());
    }
  }
}

TEST_F(NetworkRouteTest, AsyncPutsRunOnTheCallersTask) {
  auto pub = publisher();
  const Bytes value = {4};
  EXPECT_TRUE(await_on(*caller_multi, pub.publish_async(value)));
  network->fail("boom");
  auto r = await_on(*caller_single, pub.publish_async(value));
  EXPECT_EQ(r.error().message(), "Protocol error: Zenoh put error: boom");
  auto puts = network->puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].ran_on, caller_multi.get());
  EXPECT_EQ(puts[1].ran_on, caller_single.get());
}

TEST_F(NetworkRouteTest, ClosedPublisherSendsNothing) {
  auto pub = publisher();
  pub.close();
  pub.close();
  const Bytes value = {1};
  EXPECT_EQ(pub.publish(value).error(), ClientError::disconnected());
  EXPECT_EQ(await_on(*caller_multi, pub.publish_async(value)).error(), ClientError::disconnected());
  EXPECT_TRUE(network->puts().empty());
}

// A network runtime that discards the put never leaves the caller waiting.
TEST_F(NetworkRouteTest, DroppedJobEndsTheWaitWithAnError) {
  const std::string dropped = "Protocol error: RawPublisher runtime dropped unexpectedly";
  const Bytes value = {1};
  network->stall();
  auto pub = publisher();
  Result<void> from_plain;
  std::thread plain([&] { from_plain = pub.publish(value); });
  auto [tx, rx] = base::oneshot::channel<Result<void>>();
  caller_multi->spawn([](const RawPublisher& p, const Bytes& v,
                         base::oneshot::Sender<Result<void>> out) -> asio::awaitable<void> {
    (void)out.send(p.publish(v));
    co_return;
  }(pub, value, std::move(tx)));
  ASSERT_TRUE(network->wait_puts(2));
  net_rt->shutdown();
  plain.join();
  ASSERT_FALSE(from_plain);
  EXPECT_EQ(from_plain.error().message(), dropped);
  auto from_task = rx.recv_blocking(20s);
  ASSERT_TRUE(from_task);
  ASSERT_FALSE(*from_task);
  EXPECT_EQ(from_task->error().message(), dropped);

  // Once stopped, the job is discarded before it starts.
  for (base::Runtime* rt : {static_cast<base::Runtime*>(nullptr), caller_single.get()}) {
    auto r = call_on(rt, [&] { return pub.publish(value); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), dropped);
  }
  EXPECT_EQ(network->puts().size(), 2u);
}

TEST(NetworkRouteOwnThread, SingleThreadNetworkRuntimeRefusesItsOwnThread) {
  std::shared_ptr<base::Runtime> net = base::Runtime::single_thread("net-single");
  auto network = std::make_shared<FakeNetwork>();
  RawPublisher pub(NetworkRoute{net, "left", network, "/joint/cmd"});
  const Bytes value = {1};
  auto r = call_on(net.get(), [&] { return pub.publish(value); });
  EXPECT_EQ(r.error(), ClientError::current_thread_runtime_not_supported());
  EXPECT_TRUE(pub.publish(value));  // from a plain thread it runs there
}

TEST(BackendRoute, PublishGoesToTheBackendUnchanged) {
  auto backend = std::make_shared<testing::FakeBackend>();
  RawPublisher pub(BackendRoute{"/joint/cmd", backend});
  auto rt = base::Runtime::multi_thread("backend-pub", 1);
  const Bytes value = {7, 8};
  EXPECT_TRUE(pub.publish(value));
  EXPECT_TRUE(await_on(*rt, pub.publish_async(value)));
  backend->fail_with(ClientError::path_not_found("/joint/cmd"));
  EXPECT_EQ(pub.publish(value).error(), ClientError::path_not_found("/joint/cmd"));
  EXPECT_EQ(await_on(*rt, pub.publish_async(value)).error(),
            ClientError::path_not_found("/joint/cmd"));
  pub.close();
  EXPECT_EQ(pub.publish(value).error(), ClientError::disconnected());
  EXPECT_EQ(await_on(*rt, pub.publish_async(value)).error(), ClientError::disconnected());
  const testing::FakeBackend::Call call{"publish", "/joint/cmd", value};
  EXPECT_EQ(backend->calls(), std::vector<testing::FakeBackend::Call>(4, call));
}

TEST(TypedPublisherRawRoute, EncodesSendsAndClosesTheRawPublisher) {
  auto backend = std::make_shared<testing::FakeBackend>();
  auto rt = base::Runtime::multi_thread("typed-raw", 1);
  TypedPublisher<std::uint32_t> pub(RawPublisher(BackendRoute{"rate", backend}), 0);
  ASSERT_TRUE(pub.publish(300));
  ASSERT_TRUE(await_on(*rt, pub.publish_async(1)));
  TypedPublisher<std::uint32_t> le(RawPublisher(BackendRoute{"rate", backend}), 2);
  EXPECT_EQ(le.publish(1).error(), ClientError::serialize_error());
  EXPECT_TRUE(pub.close());
  EXPECT_TRUE(pub.close());
  EXPECT_EQ(pub.publish(2).error(), ClientError::disconnected());
  EXPECT_EQ(await_on(*rt, pub.publish_async(2)).error(), ClientError::disconnected());
  auto moved = std::move(le);
  // A moved-from publisher refuses to send.
  EXPECT_EQ(le.publish(1).error(), ClientError::disconnected());
  const std::vector<testing::FakeBackend::Call> want = {{"publish", "rate", {0xAC, 0x02}},
                                                        {"publish", "rate", {0x01}}};
  EXPECT_EQ(backend->calls(), want);
  // The raw route has no stream to cancel.
  EXPECT_FALSE(backend->cancelled->try_recv());
}

}  // namespace
}  // namespace kivo::client::stream
