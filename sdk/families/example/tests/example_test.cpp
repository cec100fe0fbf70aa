/*
 * Checks the byte-count handler at two levels: the exact bytes of its encoded output, and its
 * behaviour when a real runner feeds it from a broadcast channel. The channel tests send frames
 * into a channel of four and read the answers with a ten second limit on each wait.
 */
#include "sdk/families/example/example.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "sdk/hub/runner.hpp"

namespace kivo::sdk::families::example {
namespace {

TEST(ExampleHandler, OutputEncoding) {
  struct Case {
    std::string message;
    std::uint8_t length_byte;
  };
  // The first byte is the length of the text: 28 characters give 0x1C and 25 give 0x19, so the
  // whole record is one byte longer than its text.
  for (const auto& c : {Case{"EXAMPLE: received 1000 bytes", 0x1C},
                        Case{"EXAMPLE: received 0 bytes", 0x19}}) {
    const auto bytes = encode_output({c.message});
    ASSERT_EQ(bytes.size(), c.message.size() + 1);
    EXPECT_EQ(bytes[0], c.length_byte);
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.end()), c.message);
    EXPECT_EQ(decode_output(bytes)->message, c.message);
  }
  // The length byte promises five characters but one follows, so the decoder runs out of input.
  const std::vector<std::uint8_t> truncated{0x05, 'a'};
  EXPECT_EQ(decode_output(truncated).error(),
            "Failed to deserialize kivo_core::schemas::handwrite::example_output::ExampleOutput: "
            "Hit the end of buffer, expected more data");
}

/// The handler wired as the hub wires it, on a runtime of its own: its
/// input's values reach it as they are sent; a receiver of its output.
struct Wired {
  Wired(hub::HubReceiver input, base::Runtime& rt) {
    auto handler = spawn(nullptr, {});
    EXPECT_TRUE(handler);
    auto [tx, rx] = base::broadcast::channel<hub::HubFrame>(hub::kHubChannelCapacity);
    output.emplace(std::move(rx));
    runner = hub::HandlerRunner::create(std::move(*handler), std::move(tx), hub::HandlerRun::Inline,
                                        nullptr);
    // The output receiver exists and the input is attached before the start, so no frame is
    // handled while either end is lacking.
    runner->attach(0, std::move(input));
    runner->start(rt);
  }
  ~Wired() { runner->stop(); }
  std::shared_ptr<hub::HandlerRunner> runner;
  std::optional<hub::HubReceiver> output;
};

TEST(ExampleHandler, CountsBytesLagsAndEndsWithItsInput) {
  ::kivo::log::ScopedCapture cap;
  auto rt = base::Runtime::multi_thread("example-test", 1);
  auto [in_tx, in_rx] = base::broadcast::channel<hub::HubFrame>(4);
  Wired wired(std::move(in_rx), *rt);
  auto& rx = *wired.output;

  ASSERT_TRUE(in_tx.send(hub::HubFrame(std::vector<std::uint8_t>(1000))));
  auto first = rx.recv_blocking(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_EQ(decode_output(*first)->message, "EXAMPLE: received 1000 bytes");

  ASSERT_TRUE(in_tx.send(hub::HubFrame()));
  auto empty = rx.recv_blocking(std::chrono::seconds(10));
  ASSERT_TRUE(empty);
  // 25 characters of text plus the length byte; an empty frame is still answered.
  EXPECT_EQ(empty->size(), 26U);

  {  // the input closes: the handler ends and its output closes after draining
    auto drop = std::move(in_tx);
  }
  auto end = rx.recv_blocking(std::chrono::seconds(10));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is_closed());
  // Each frame was answered before the next was sent, so the channel of four never overflowed and
  // no lag was logged.
  EXPECT_TRUE(cap.find("Example handler").empty());
}

TEST(ExampleHandler, ALagIsLoggedAndTheOldestHeldFrameComesNext) {
  ::kivo::log::ScopedCapture cap;
  auto rt = base::Runtime::multi_thread("example-test", 1);
  auto [in_tx, in_rx] = base::broadcast::channel<hub::HubFrame>(4);
  // Six frames enter a channel of four before the handler starts, so frames 1 and 2 are
  // overwritten and 3 to 6 remain, which makes the lag exactly 2.
  for (std::size_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(in_tx.send(hub::HubFrame(std::vector<std::uint8_t>(n))));
  }
  Wired wired(std::move(in_rx), *rt);
  for (std::size_t n = 3; n <= 6; ++n) {
    auto f = wired.output->recv_blocking(std::chrono::seconds(10));
    ASSERT_TRUE(f);
    EXPECT_EQ(decode_output(*f)->message, fmt::format("EXAMPLE: received {} bytes", n));
  }
  const auto lag = cap.find("Example handler: lagged", "kivo_sdk::devices::example");
  ASSERT_EQ(lag.size(), 1U);
  EXPECT_EQ(lag[0].message, "Example handler: lagged 2 messages");
  EXPECT_EQ(lag[0].level, ::kivo::log::Level::Warn);
}

}  // namespace
}  // namespace kivo::sdk::families::example
