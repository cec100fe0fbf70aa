#include <gtest/gtest.h>

#include <vector>

#include "base/log.hpp"
#include "client/stream/typed_payload.hpp"
#include "core/schema/records.hpp"

namespace kivo::client::stream {
namespace {

constexpr std::string_view kTarget = "kivo_client::stream";

TEST(TypedPayload, PostcardLimitAndLittleEndianBytes) {
  EXPECT_EQ(encode_typed_payload(std::vector<float>(1023), 0)->size(), 4094u);
  EXPECT_EQ(encode_typed_payload(std::vector<float>(1024), 0).error(),
            ClientError::serialize_error());
  const std::vector<std::uint8_t> raw = {1, 2, 3};
  for (std::uint8_t format : {2, 3, 255}) EXPECT_EQ(*encode_typed_payload(raw, format), raw);
  EXPECT_EQ(*encode_typed_payload(std::vector<std::uint8_t>{}, 0), std::vector<std::uint8_t>{0});
  EXPECT_EQ(*encode_typed_payload(std::vector<std::uint8_t>{}, 1),
            (std::vector<std::uint8_t>{'[', ']'}));
}

TEST(TypedPayload, RefusedFormatIsLoggedAndOpaque) {
  log::ScopedCapture cap("debug");
  auto r = encode_typed_payload(core::schema::ImuData{}, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Serialize error");
  EXPECT_FALSE(cap.find("LE bytes serialize error: kivo_core::schemas::generated::imu_data::"
                        "ImuData does not support le_bytes serialization",
                        kTarget)
                   .empty());
  auto bytes = encode_typed_payload(core::schema::ImuData{}, 0);
  ASSERT_TRUE(bytes);
  auto back = decode_typed_payload<core::schema::ImuData>(*bytes, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(decode_typed_payload<core::schema::ImuData>(std::vector<std::uint8_t>{1}, 0).error(),
            ClientError::deserialize_error());
}

}  // namespace
}  // namespace kivo::client::stream
