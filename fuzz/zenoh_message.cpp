// Zenoh wire messages: transport batches, and single scouting, transport
// and network messages read from the same bytes. A transport message that
// decodes encodes again into something that decodes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "zenoh/codec.hpp"
#include "zenoh/network_msg.hpp"
#include "zenoh/scouting_msg.hpp"
#include "zenoh/transport_msg.hpp"

namespace z = kz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  (void)z::decode_batch(kivo::base::Bytes::copy_from(in));
  {
    auto r = z::Reader::of(in);
    (void)z::decode_scouting(r);
  }
  {
    auto r = z::Reader::of(in);
    (void)z::decode_network(r);
  }
  auto r = z::Reader::of(in);
  auto message = z::decode_transport(r);
  if (message && *message) {
    std::vector<std::uint8_t> out;
    z::Writer w(out);
    z::encode_transport(w, **message);
    auto again = z::Reader::of(out);
    if (!z::decode_transport(again)) std::abort();
  }
  return 0;
}
