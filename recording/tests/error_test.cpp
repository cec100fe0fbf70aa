#include "recording/error.hpp"

#include <gtest/gtest.h>

#include "recording/mcap/writer.hpp"

namespace kivo::recording {
namespace {

TEST(RecordingError, Texts) {
  using E = RecordingError;
  const std::pair<E, const char*> cases[] = {
      {E::invalid_config("no channels configured"), "invalid config: no channels configured"},
      {E::channel_not_found("x"), "channel not found: x"},
      {E::duplicate_channel("/a"), "duplicate channel: /a"},
      {E::unsupported_schema(0x10a), "unsupported schema: 0x010A"},
      {E::unsupported_schema(0x9001), "unsupported schema: 0x9001"},
      {E::unsupported_schema(0), "unsupported schema: 0x0000"},
      {E::already_recording(), "already recording"},
      {E::not_recording(), "not recording"},
      {E::disk_full("/tmp/a\xffz"), "disk full: /tmp/a\xEF\xBF\xBDz"},
      {E::io({ENOENT, std::generic_category()}), "IO error: No such file or directory"},
      {E::mcap_write("boom"), "MCAP write error: boom"},
      {E::mcap_finish(E::mcap_write("boom").message()), "MCAP finish error: MCAP write error: boom"},
      {E::encode("Stream closed"), "encode error: Stream closed"},
      {E::channel_recorder("channel task 0 panicked: x"),
       "channel recorder error: channel task 0 panicked: x"},
      {E::encoder_panicked("x"), "encoder task panicked: x"},
  };
  for (auto& [e, text] : cases) {
    EXPECT_EQ(e.message(), text);
    EXPECT_EQ(fmt::format("{}", e), text);
  }
}

TEST(McapWriterError, Texts) {
  using W = mcap::WriterError;
  const std::pair<W, const char*> cases[] = {
      {W::closed(), "writer is closed"},
      {W::io("No space left on device"), "No space left on device"},
      {W::compression("zstd", "Destination buffer is too small"),
       "zstd: Destination buffer is too small"},
      {W::too_long("schema data", 4294967297), "schema data is 4294967297 bytes, more than a record can hold (4 GiB)"},
      {W::too_many("channels"), "too many channels"},
      {W::unknown_id("schema", 7), "unknown schema id 7"},
  };
  for (auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

}  // namespace
}  // namespace kivo::recording
