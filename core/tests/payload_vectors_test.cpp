/*
 * Checks the real payload types against a file of vectors and some hand-written cases. Each row
 * names a type and a kind; the type is found by walking the registered ids through visit_type_id
 * or in a list of sub-records, and check_row then reaches the codecs through Ops, so both sorts of
 * type share the same checks. The kind sets the direction: accepted rows are compared as encoded
 * bytes, refused rows by their exact error message. Further tests cover the type table, the typed
 * entries and parameter trees.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "core/payload/codec.hpp"
#include "core/payload/json_reader.hpp"
#include "core/payload/json_writer.hpp"
#include "core/payload/param_toml.hpp"
#include "core/payload/param_tree.hpp"
#include "core/payload/postcard.hpp"
#include "core/schema/records.hpp"
#include "core/schema/type_ids.hpp"
#include "core/schema/visit_type_id.hpp"
#include "core/tests/payload_test_util.hpp"
#include "core/tests/payload_vectors.hpp"

namespace kivo::core::payload::test {
namespace {

using namespace kivo::core::schema;
using Bytes = std::vector<std::uint8_t>;

// Sub-records have no id and so no codec instance; their rows run the
// generic codecs directly.
using SubRecords = std::tuple<FrameHeader, Pose, Vector3, MagnetometerData, FrameTransform,
                              FingerJointAngles, SkeletonJoint, PointField>;

// Gives registered types and sub-records one interface. The branch not chosen by kSub is discarded
// at compile time, so a sub-record does not instantiate codec calls that have no instance for it.
template <class T, bool kSub>
struct Ops {
  static Bytes encode(const T& v) {
    if constexpr (kSub) {
      Bytes out;
      VecWriter w(out);
      (void)postcard_write(w, v);
      return out;
    } else {
      return postcard_encode(v);
    }
  }
  static std::expected<T, PostcardError> decode(const Bytes& in) {
    if constexpr (kSub) {
      PostcardReader r(in);
      T v{};
      if (auto res = postcard_read(r, v); !res) return std::unexpected(res.error());
      return v;
    } else {
      return postcard_decode<T>(in);
    }
  }
  static std::string to_json(const T& v) {
    if constexpr (kSub) {
      std::string out;
      json_write(out, v);
      return out;
    } else {
      return json_encode(v);
    }
  }
  static std::expected<T, JsonError> from_json(std::string_view text) {
    if constexpr (kSub) {
      return json_decode<T>(text);
    } else {
      return decode_json_payload<T>(text);
    }
  }
};

// Runs one row. An "ok" row goes from bytes to a value and back, then through JSON to the same
// bytes again. A "json-in" row only needs its text to yield the given bytes, so the text may
// differ from what the writer would produce. A failed ASSERT leaves this function only, and the
// caller goes on with the next row.
template <class T, bool kSub>
void check_row(const Row& row) {
  using O = Ops<T, kSub>;
  SCOPED_TRACE(testing::Message() << "line " << row.line << ": " << row.type);
  if (row.kind == "ok") {
    auto v = O::decode(from_hex(row.hex));
    ASSERT_TRUE(v.has_value()) << v.error().message();
    // Both sides pass through to_hex, so spacing and letter case in the file do not matter and a
    // mismatch prints as hex.
    EXPECT_EQ(to_hex(O::encode(*v)), to_hex(from_hex(row.hex)));
    std::string json = O::to_json(*v);
    // An empty JSON column skips only this comparison; the round trip through JSON below still
    // runs.
    if (!row.json.empty()) {
      EXPECT_EQ(json, row.json);
    }
    auto back = O::from_json(json);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(to_hex(O::encode(*back)), to_hex(from_hex(row.hex)));
  } else if (row.kind == "json-in") {
    auto v = O::from_json(row.json);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(to_hex(O::encode(*v)), to_hex(from_hex(row.hex)));
  } else if (row.kind == "bad-postcard") {
    auto v = O::decode(from_hex(row.hex));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), row.error);
  } else if (row.kind == "bad-json") {
    auto v = O::from_json(row.json);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), row.error);
  } else {
    ADD_FAILURE() << "unknown row kind " << row.kind;
  }
}

TEST(PayloadVectors, EveryRowThroughTheIdVisitor) {
  auto rows = load_rows(KIVO_PAYLOAD_VECTORS);
  // Without this check a missing file would give no rows, and the loop would pass having tested
  // nothing.
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    bool found = false;
    for (SchemaTypeId id : ALL_SCHEMA_TYPE_IDS) {
      if (schemas::type_name_of(id) != row.type) continue;
      // With a callback that returns nothing, visit_type_id tells whether the id is known, so
      // found is set even when check_row reports failures.
      found = visit_type_id(id, [&]<class T>(std::type_identity<T>) { check_row<T, false>(row); });
    }
    // The default-constructed tuple only supplies the types. The fold compares each sub-record's
    // name with the row, and the comma operator sets found after check_row, which returns void.
    std::apply(
        [&](auto... sub) {
          ((RecordTraits<decltype(sub)>::name == row.type
                ? (check_row<decltype(sub), true>(row), found = true)
                : false),
           ...);
        },
        SubRecords{});
    EXPECT_TRUE(found) << "line " << row.line << ": no type " << row.type;
  }
}

TEST(PayloadVectors, NamesAndGroupsAgreeWithTheTypeTable) {
  for (SchemaTypeId id : ALL_SCHEMA_TYPE_IDS) {
    visit_type_id(id, [&]<class T>(std::type_identity<T>) {
      EXPECT_EQ(type_name<T>(), PayloadTraits<T>::display_name) << id;
      EXPECT_EQ(codec_group<T>(), PayloadTraits<T>::group) << id;
    });
  }
}

TEST(PayloadVectors, TypedEntriesOfTheRealTypes) {
  auto frame = decode_typed_payload<TactileFrame>({}, 0);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message(),
            "Failed to deserialize kivo_core::schemas::generated::tactile_frame::TactileFrame: Hit "
            "the end of buffer, expected more data");
  auto le = encode_typed_payload(JointCommand{}, 2);
  ASSERT_FALSE(le.has_value());
  EXPECT_EQ(le.error().cause,
            "kivo_core::schemas::generated::joint_command::JointCommand does not support le_bytes "
            "serialization");
  auto u8 = decode_typed_payload<std::uint8_t>(Bytes{1}, 2);
  ASSERT_FALSE(u8.has_value());
  EXPECT_EQ(u8.error().message(),
            "Failed to deserialize u8 from LE bytes: u8 does not support le_bytes deserialization");
  auto imu = decode_typed_payload<ImuData>(Bytes{1}, 3);
  ASSERT_FALSE(imu.has_value());
  EXPECT_EQ(imu.error().cause,
            "kivo_core::schemas::generated::imu_data::ImuData does not support le_bytes "
            "deserialization");
  // Two length bytes plus 4094 data bytes fill 4096 exactly; one more element is refused.
  EXPECT_EQ(encode_typed_payload(Bytes(4094, 1), 0)->size(), 4096u);
  EXPECT_FALSE(encode_typed_payload(Bytes(4095, 1), 0).has_value());
}

TEST(PayloadVectors, ParameterTreesOfTheRealTypes) {
  // value() throws if the text does not parse, which ends the test here.
  auto doc = parse_toml_table(R"(
    [imu.header]
    seq = -1
    timestamp_us = 0
    frame_id = ""
    [seven]
    v = [1, 2, 3, 4, 5, 6, 7]
    [nine]
    v = [1, 2, 3, 4, 5, 6, 7, 8, 9]
  )", "test.toml").value();
  auto imu = from_param_value<ImuData>(doc.at("imu"));
  ASSERT_FALSE(imu.has_value());
  // The path starts at the node passed in, so it reads header.seq and not imu.header.seq.
  EXPECT_EQ(imu.error().message(), "invalid value: integer `-1`, expected u32\nin `header.seq`\n");
  auto seven = from_param_value<JointEntry>(doc.at("seven").as_table()->at("v"));
  ASSERT_FALSE(seven.has_value());
  // JointEntry has 8 fields. Too few elements name the expected shape, while too many, as with
  // nine below, give a different message.
  EXPECT_EQ(seven.error().message(), "invalid length 7, expected struct JointEntry with 8 elements\n");
  auto nine = from_param_value<JointEntry>(doc.at("nine").as_table()->at("v"));
  ASSERT_FALSE(nine.has_value());
  EXPECT_EQ(nine.error().message(), "invalid length 9, expected fewer elements in array\n");

  MitParam mp{};
  mp.kp = 0.1f;
  auto node = to_param_value(mp);
  ASSERT_TRUE(node.has_value());
  // The float 0.1f is widened to double, so the tree holds 0.10000000149011612; a comparison with
  // 0.1 would fail. Narrowing back restores the same float.
  EXPECT_EQ(node->as_table()->at("kp"), ParamValue(0.10000000149011612));
  EXPECT_EQ(from_param_value<MitParam>(*node), mp);
}

}  // namespace
}  // namespace kivo::core::payload::test
