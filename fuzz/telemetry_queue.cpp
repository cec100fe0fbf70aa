// Telemetry queue files, which any process of the user may have written:
// a gzip member, then the record count and each event's four texts. The
// first byte picks the whole file or bare content. Events that decode are
// exactly the content's leading bytes once encoded again, and survive a
// trip through the queue file's gzip form.
#include <cstdint>
#include <string_view>

#include "fuzz/support.hpp"
#include "sdk/telemetry/store.hpp"

namespace st = kivo::sdk::telemetry::store;

namespace {

void check_content(std::string_view content) {
  auto events = st::decode_content(content);
  if (!events) return;
  const std::string again = st::encode_content(*events);
  FUZZ_CHECK(content.starts_with(again));
  auto file = st::gzip(again);
  FUZZ_CHECK(file.has_value());
  auto unpacked = st::gunzip(*file);
  FUZZ_CHECK(unpacked && *unpacked == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    if (auto content = st::gunzip(in)) check_content(*content);
  } else {
    check_content(in);
  }
  return 0;
}
