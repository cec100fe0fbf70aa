/*
 * Checks how a channel for a single value ends: by delivery, by loss of the sender or by loss of
 * the receiver. Each end is dropped by moving it into a local that dies at once. The error kinds
 * matter, since empty and timeout leave the channel usable while closed is final.
 */
#include "base/async.hpp"
#include "base/channel/oneshot.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/runtime.hpp"

namespace kivo::base::oneshot {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DroppedSenderReadsAsDisconnected) {
  enum class Mode { Try, Blocking, Async, AsyncWaitingFirst };
  auto rt = Runtime::multi_thread("oneshot", 1);
  for (Mode mode : {Mode::Try, Mode::Blocking, Mode::Async, Mode::AsyncWaitingFirst}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto [tx, rx] = channel<int>();
    // Starting from the empty error means a mode that never assigns a result fails the closed
    // check.
    std::expected<int, ChannelError> r = std::unexpected(ChannelError::empty());
    if (mode == Mode::AsyncWaitingFirst) {
      // The receiver is already parked when the sender goes.
      std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
      r = rt->block_on(rx.recv()).value();
      dropper.join();
    } else {
      { auto gone = std::move(tx); }
      // The sender is already gone here, so a blocking receive without a time limit must return
      // instead of waiting forever.
      switch (mode) {
        case Mode::Try:
          r = rx.try_recv();
          break;
        case Mode::Blocking:
          r = rx.recv_blocking();
          break;
        default:
          r = rt->block_on(rx.recv()).value();
          break;
      }
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ChannelError::closed());
    EXPECT_EQ(r.error().message(), "channel closed");
  }
}

TEST(Oneshot, DeliversOnceAcrossThreads) {
  auto [tx, rx] = channel<std::string>();
  EXPECT_EQ(rx.try_recv().error(), ChannelError::empty());
  // Giving up after the timeout must not use up the receiver, which gets the answer below.
  EXPECT_EQ(rx.recv_blocking(1ms).error(), ChannelError::timeout());
  std::thread sender([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send("answer").has_value()); });
  EXPECT_EQ(rx.recv_blocking().value_or(""), "answer");
  sender.join();
  // The value was taken once, so the channel now reads as closed, not empty.
  EXPECT_EQ(rx.try_recv().error(), ChannelError::closed());
}

TEST(Oneshot, SendToGoneReceiverHandsValueBack) {
  auto [tx, rx] = channel<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send("late");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error, ChannelError::closed());
  EXPECT_EQ(r.error().value, "late");
}

}  // namespace
}  // namespace kivo::base::oneshot
