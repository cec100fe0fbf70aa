// Fragment reassembly: a sequence of fragment payloads (each a header and
// its data, split by a length byte) never yields a value longer than its
// announced total, and the reassembler stays bounded.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/stream_frame/fragment.hpp"
#include "client/stream_frame/reassembler.hpp"

namespace st = kivo::client::stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  st::Reassembler reassembler;
  auto now = st::Reassembler::Clock::time_point{};
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    const std::size_t len = std::min<std::size_t>(in[0], in.size() - 1);
    auto payload = in.subspan(1, len);
    in = in.subspan(1 + len);
    std::size_t consumed = 0;
    auto header = st::FragmentHeader::decode(payload, consumed);
    if (!header) continue;
    if (consumed > payload.size()) std::abort();
    auto value = reassembler.accept(*header, payload.subspan(consumed), now);
    if (value && value->data.size() > header->total_len) std::abort();
    now += std::chrono::milliseconds(700);
    reassembler.expire(now);
  }
  (void)st::decode_stream_data(std::span<const std::uint8_t>(data, size));
  return 0;
}
