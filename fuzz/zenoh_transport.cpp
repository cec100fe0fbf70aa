// The receiving side of an open Zenoh unicast transport, over a link that
// replays the input: frames, fragments and their reassembly, Close and
// KeepAlive, in universal and lowlatency mode. The first byte sets the mode
// (bit 0), the patch level (bit 1) and how the rest is read (bit 2):
//  - batches as TCP carries them, each after a 2-byte little-endian length;
//  - one message as a chain of fragments: a head, then a body repeated
//    (second byte b: b % 16 times, or 2^(b - 0xF0) times from 0xF0 on) up to
//    a little over a TCP batch, cut into fragments with consecutive sequence
//    numbers.
// Every message handed on encodes and decodes again. A chain stays short, so
// that every input runs at the speed of the transport's decoder; reassembly's
// 16 MiB cap has a test of its own (zenoh/tests/transport_test.cpp).
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "base/async.hpp"
#include "fuzz/support.hpp"
#include "zenoh/unicast.hpp"

namespace {

// A chain's message: longer than one TCP batch can carry.
constexpr std::size_t kMaxChain = kz::kTcpMaxBatch + 1024;
// Fragment chunks: a dozen or more fragments to a long chain.
constexpr std::size_t kChunk = 4096;

// Hands out the batches, then fails as a closed link does; writes succeed.
class ReplayLink final : public kz::Link {
 public:
  explicit ReplayLink(std::deque<std::vector<std::uint8_t>> batches)
      : batches_(std::move(batches)) {}
  std::size_t max_batch() const override { return kz::kTcpMaxBatch; }
  asio::awaitable<kz::Result<void>> write(std::span<const std::uint8_t>) override {
    co_return kz::Result<void>{};
  }
  asio::awaitable<kz::Result<kivo::base::Bytes>> read() override {
    if (batches_.empty()) co_return kz::fail(kz::ErrorKind::Closed);
    auto batch = kivo::base::Bytes::copy_from(batches_.front());
    batches_.pop_front();
    co_return batch;
  }
  void close() override { batches_.clear(); }
  const std::string& describe() const override { return name_; }

 private:
  std::deque<std::vector<std::uint8_t>> batches_;
  std::string name_ = "replay";
};

std::deque<std::vector<std::uint8_t>> tcp_batches(std::span<const std::uint8_t> in) {
  std::deque<std::vector<std::uint8_t>> out;
  while (in.size() >= 2) {
    const std::size_t len = std::min<std::size_t>(in[0] | (in[1] << 8), in.size() - 2);
    out.emplace_back(in.begin() + 2, in.begin() + 2 + static_cast<long>(len));
    in = in.subspan(2 + len);
  }
  return out;
}

std::vector<std::uint8_t> chained_message(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return {};
  const std::size_t count = in[0] >= 0xF0 ? std::size_t{1} << (in[0] - 0xF0) : in[0] % 16;
  const std::size_t cut = std::min<std::size_t>(in[1], in.size() - 2);
  auto head = in.subspan(2, cut);
  auto body = in.subspan(2 + cut);
  std::vector<std::uint8_t> message(head.begin(), head.end());
  for (std::size_t i = 0; i < count && !body.empty() && message.size() < kMaxChain; ++i) {
    message.insert(message.end(), body.begin(), body.end());
  }
  message.resize(std::min(message.size(), kMaxChain));
  return message;
}

std::deque<std::vector<std::uint8_t>> fragments(std::span<const std::uint8_t> message) {
  std::deque<std::vector<std::uint8_t>> out;
  std::uint64_t sn = 0;
  for (std::size_t at = 0; at < message.size(); at += kChunk, ++sn) {
    const std::size_t n = std::min(kChunk, message.size() - at);
    std::vector<std::uint8_t> batch;
    kz::Writer w(batch);
    kz::encode_fragment_header(w, true, at + n < message.size(), sn, at == 0);
    w.bytes(message.subspan(at, n));
    out.push_back(std::move(batch));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  const bool chain = (data[0] & 4) != 0;
  std::vector<std::uint8_t> message;
  std::deque<std::vector<std::uint8_t>> batches;
  if (chain) {
    message = chained_message(in);
    batches = fragments(message);
  } else {
    batches = tcp_batches(in);
  }

  auto core = std::make_shared<kz::Core>();
  kz::TransportParams params;
  params.link = std::make_shared<ReplayLink>(std::move(batches));
  params.mode = (data[0] & 1) ? kz::TransportMode::LowLatency : kz::TransportMode::Universal;
  params.patch = (data[0] & 2) ? kz::kPatchCurrent : 0;
  params.our_lease_ms = params.remote_lease_ms = 60'000;
  auto transport = std::make_shared<kz::UnicastTransport>(core, std::move(params));
  transport->start([&](kz::NetworkMessage&& m) {
    std::vector<std::uint8_t> bytes;
    kz::Writer w(bytes);
    kz::encode_network(w, m);
    auto r = kz::Reader::of(bytes);
    auto again = kz::decode_network(r);
    FUZZ_CHECK(again && *again && **again == m);
  });
  core->work.reset();
  core->io.run();
  FUZZ_CHECK(!transport->is_open());
  return 0;
}
