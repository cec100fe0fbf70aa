/*
 * Checks the registry of schema type ids and the compile-time traits reached through it. Several
 * tests walk ALL_SCHEMA_TYPE_IDS and hand each id to visit_type_id, which calls a template lambda
 * with the matching C++ type; the traits of that type are then compared with type_name_of or with
 * tables written out here. Other tests read the traits of records and enums directly and check
 * default values. Because the expected ids, order and groups are spelled out by hand, a change to
 * the registry usually has to be repeated here.
 */
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/schema/records.hpp"
#include "core/schema/type_ids.hpp"
#include "core/schema/visit_type_id.hpp"

namespace {

using namespace kivo::core::schema;
using kivo::core::schemas::type_name_of;

// Id 0 has a name of its own, "INVALID", whereas an unassigned id gives "Unknown"; callers that
// look for unassigned ids by name have to treat the two separately.
TEST(SchemaTypeIds, NameTable) {
  struct Case {
    SchemaTypeId id;
    std::string_view name;
  };
  const Case cases[] = {
      {0x0000, "INVALID"},
      {0x0001, "u8"},
      {0x000C, "String"},
      {0x0011, "Vec<u8>"},
      {0x0015, "Vec<f64>"},
      {0x0107, "UpgradeDataRequest"},
      {0x010B, "DeviceLog"},
      {0x011A, "HandCommunicationDiagnostics"},
      {0x0126, "FbDiagL2_0Entry"},
      {0x0151, "FingertipInfoChunk"},
      {0x0222, "TactileGloveDeviceInfo"},
      {0x8007, "PointCloud"},
      {0x8102, "TactileResidual"},
      {0x9001, "ExampleOutput"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(type_name_of(c.id), c.name) << std::hex << c.id;
  }
  // These ids lie in gaps, many of them right beside a registered one: 0x000D follows 0x000C,
  // 0x0010 precedes 0x0011 and 0x8008 follows 0x8007.
  for (SchemaTypeId id : {0x000D, 0x000E, 0x000F, 0x0010, 0x0016, 0x010C, 0x0111, 0x011D, 0x0213,
                          0x8000, 0x8008, 0x8100, 0x9000, 0xFFFF}) {
    EXPECT_EQ(type_name_of(id), "Unknown") << std::hex << id;
  }
}

TEST(SchemaTypeIds, EveryIdIsNamedExactlyWhenRegistered) {
  // The set drops repeats, so finding 105 entries in both the set and the array shows that each id
  // is listed once.
  const std::set<SchemaTypeId> registered(ALL_SCHEMA_TYPE_IDS.begin(), ALL_SCHEMA_TYPE_IDS.end());
  EXPECT_EQ(registered.size(), 105U);  // no duplicate
  EXPECT_EQ(ALL_SCHEMA_TYPE_IDS.size(), 105U);
  EXPECT_FALSE(registered.contains(0));
  // The counter is 32 bits wide so that it can pass 0xFFFF and end the loop; a 16-bit one would
  // wrap to 0 and run forever.
  for (std::uint32_t v = 0; v <= 0xFFFF; ++v) {
    const auto id = static_cast<SchemaTypeId>(v);
    const auto name = type_name_of(id);
    // Zero is named but not registered, so the equality below would fail for it. For the other ids
    // that equality works both ways: a registered id without a name fails, and so does a name
    // without registration.
    if (id == 0) continue;
    EXPECT_EQ(name != "Unknown", registered.contains(id)) << std::hex << v;
    EXPECT_NE(name, "INVALID") << std::hex << v;
  }
}

// The order of the array is itself checked, and it is not ascending: 0x0107 to 0x0109 stand after
// 0x0222.
TEST(SchemaTypeIds, FixedOrder) {
  std::vector<SchemaTypeId> expected;
  auto range = [&](SchemaTypeId lo, SchemaTypeId hi) {
    // hi is included, so it must stay below the largest value of SchemaTypeId or the condition
    // would never turn false.
    for (auto id = lo; id <= hi; ++id) expected.push_back(id);
  };
  range(0x0001, 0x000C);
  range(0x0011, 0x0015);
  range(0x0100, 0x0106);
  expected.insert(expected.end(), {0x010A, 0x010B});
  // Membership in this span comes from type_name_of, so only position and order are checked here.
  // The other blocks list 45 ids by hand; to reach the 105 registered, 60 of the 66 ids in this
  // span must have names.
  for (auto id = 0x0110; id <= 0x0151; ++id) {
    if (type_name_of(static_cast<SchemaTypeId>(id)) != "Unknown") {
      expected.push_back(static_cast<SchemaTypeId>(id));
    }
  }
  expected.insert(expected.end(),
                  {0x0211, 0x0212, 0x0215, 0x0220, 0x0221, 0x0222, 0x0107, 0x0108, 0x0109});
  range(0x8001, 0x8007);
  expected.insert(expected.end(), {0x8101, 0x8102, 0x9001});
  EXPECT_EQ(std::vector<SchemaTypeId>(ALL_SCHEMA_TYPE_IDS.begin(), ALL_SCHEMA_TYPE_IDS.end()),
            expected);
}

TEST(SchemaTypeIds, VisitSelectsTheRegisteredType) {
  for (SchemaTypeId id : ALL_SCHEMA_TYPE_IDS) {
    // Name and id are both read from the traits of the selected type, so a visitor that picks the
    // wrong type is caught; id 0x0001 has to give "u8/1".
    const auto seen = visit_type_id(id, []<class T>(std::type_identity<T>) {
      return std::string(PayloadTraits<T>::name) + "/" + std::to_string(PayloadTraits<T>::id);
    });
    ASSERT_TRUE(seen.has_value()) << std::hex << id;
    EXPECT_EQ(*seen, std::string(type_name_of(id)) + "/" + std::to_string(id));
  }
  // An unknown id is reported in two ways: as an empty result when the callback returns a value,
  // and as false when it returns nothing.
  for (SchemaTypeId id : {0x0000, 0x0111, 0x8008, 0xFFFF}) {
    EXPECT_FALSE(visit_type_id(id, [](auto) { return 1; }).has_value());
    EXPECT_FALSE(visit_type_id(id, [](auto) {}));
  }
  EXPECT_TRUE(visit_type_id(type_id::kImuData, [](auto) {}));
  // The visitor also has to work in a constant expression; if it found no type, value() would stop
  // the build.
  static_assert(visit_type_id(type_id::kVecU8, []<class T>(std::type_identity<T>) {
                  return std::is_same_v<T, std::vector<std::uint8_t>>;
                }).value());
}

TEST(SchemaTypeIds, TypePathsAndDisplayNames) {
  struct Case {
    SchemaTypeId id;
    std::string_view display;
  };
  // The module part of a path cannot be derived by one simple rule at digits: 0Entry becomes
  // 0entry with no underscore, while Enc1Calib becomes enc1_calib with one.
  const Case cases[] = {
      {0x0001, "u8"},
      {0x000B, "bool"},
      {0x000C, "std::string"},
      {0x0012, "std::vector<u16>"},
      {0x0126, "kivo_core::schemas::generated::fb_diag_l2_0entry::FbDiagL2_0Entry"},
      {0x012B, "kivo_core::schemas::generated::fb_diag_l2_2frame::FbDiagL2_2Frame"},
      {0x0133, "kivo_core::schemas::generated::fb_diag_l3_2frame::FbDiagL3_2Frame"},
      {0x0107, "kivo_core::schemas::handwrite::upgrade::UpgradeDataRequest"},
      {0x0108, "kivo_core::schemas::handwrite::upgrade::UpgradeStatusResponse"},
      {0x0109, "kivo_core::schemas::handwrite::upgrade::UpgradeControlRequest"},
      {0x9001, "kivo_core::schemas::handwrite::example_output::ExampleOutput"},
      {0x0222, "kivo_core::schemas::generated::tactile_glove_device_info::TactileGloveDeviceInfo"},
      {0x0114, "kivo_core::schemas::generated::enc1_calib_result::Enc1CalibResult"},
      {0x0135, "kivo_core::schemas::generated::vofa_frame10::VofaFrame10"},
  };
  for (const auto& c : cases) {
    const auto display = visit_type_id(
        c.id, []<class T>(std::type_identity<T>) { return PayloadTraits<T>::display_name; });
    // display is the visitor's optional result; for an unknown id it would be empty and compare
    // unequal, so it needs no separate check.
    EXPECT_EQ(display, c.display) << std::hex << c.id;
  }
  EXPECT_EQ(RecordTraits<Vector3F64>::type_path,
            "kivo_core::schemas::generated::vector3_f64::Vector3F64");
  EXPECT_EQ(RecordTraits<FrameHeader>::type_path,
            "kivo_core::schemas::generated::frame_header::FrameHeader");
  EXPECT_EQ(EnumTraits<UpgradeStateInner>::type_path,
            "kivo_core::schemas::handwrite::upgrade::UpgradeStateInner");
}

TEST(SchemaTypeIds, CodecGroupsAndLittleEndianForm) {
  // The typed get/set/publish types (group A) and the host-computed ones (B).
  const std::set<SchemaTypeId> a = {
      0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0009, 0x000A,
      0x000B, 0x000C, 0x0011, 0x0012, 0x0013, 0x0014, 0x0100, 0x0101, 0x0102, 0x0105,
      0x0110, 0x0114, 0x0115, 0x0116, 0x0117, 0x0118, 0x011A, 0x011B, 0x011C, 0x011F,
      0x013A, 0x013B, 0x0144, 0x0145, 0x0146, 0x0147, 0x0148, 0x0149, 0x014A, 0x014B,
      0x014C, 0x014E, 0x014F, 0x0211, 0x0212, 0x0215, 0x0220, 0x0221, 0x0222};
  const std::set<SchemaTypeId> b = {0x8001, 0x8003, 0x8004, 0x8005, 0x8006, 0x8007, 0x8101, 0x8102};
  const std::set<SchemaTypeId> none = {0x0107, 0x0108, 0x0109, 0x9001};
  // Guards the list above against a repeated id, which would leave the set smaller than 49.
  ASSERT_EQ(a.size(), 49U);
  for (SchemaTypeId id : ALL_SCHEMA_TYPE_IDS) {
    // The dereference needs a result that holds a value, which holds for ids taken from the
    // registered list.
    const auto [group, le] = *visit_type_id(id, []<class T>(std::type_identity<T>) {
      return std::pair{PayloadTraits<T>::group, PayloadTraits<T>::le_bytes};
    });
    // An id in none of the three sets must be in group C, so a newly registered type of another
    // group fails here until it is added to its set.
    const CodecGroup want = a.contains(id)      ? CodecGroup::A
                            : b.contains(id)    ? CodecGroup::B
                            : none.contains(id) ? CodecGroup::None
                                                : CodecGroup::C;
    EXPECT_EQ(group, want) << std::hex << id;
    EXPECT_EQ(le, id == type_id::kVecU8) << std::hex << id;
  }
}

TEST(SchemaRecords, DescriptorTexts) {
  // The text follows the count: one field gives "element", 25 give "elements".
  EXPECT_EQ(RecordTraits<HandCommunicationDiagnostics>::struct_len_text,
            "struct HandCommunicationDiagnostics with 1 element");
  EXPECT_EQ(RecordTraits<FbDiagL3_0Entry>::struct_len_text,
            "struct FbDiagL3_0Entry with 25 elements");
  EXPECT_EQ(RecordTraits<FbDiagL3_0Entry>::json_name, "struct FbDiagL3_0Entry");
  EXPECT_EQ(field_count<FbDiagL3_0Entry>, 25U);
  // The name used for JSON and the length text leave out the element type, so both Quaternion
  // instances share them; schema_name is what tells the two apart.
  EXPECT_EQ(RecordTraits<Quaternion<float>>::json_name, "struct Quaternion");
  EXPECT_EQ(RecordTraits<Quaternion<double>>::json_name, "struct Quaternion");
  EXPECT_EQ(RecordTraits<Quaternion<double>>::struct_len_text, "struct Quaternion with 4 elements");
  EXPECT_EQ(RecordTraits<Quaternion<float>>::schema_name, "Quaternion_for_float");
  EXPECT_EQ(RecordTraits<Quaternion<double>>::schema_name, "Quaternion_for_double");
  EXPECT_EQ(RecordTraits<Quaternion<float>>::doc, RecordTraits<Quaternion<double>>::doc);
  // A record without a type id of its own reports 0, the id named "INVALID".
  EXPECT_EQ(RecordTraits<FrameHeader>::id, 0);
  EXPECT_EQ(RecordTraits<ImuData>::id, type_id::kImuData);
  static_assert(std::is_same_v<Quaternion<>, Quaternion<double>>);

  // Only total_size of UpgradeDataRequest has a default.
  std::vector<std::string> defaults;
  // A field without a default has an empty default_json, so its entry ends at the equals sign.
  // Comparing whole vectors also pins the order in which fields are visited.
  for_each_field<UpgradeDataRequest>([&](const auto& f) {
    defaults.push_back(std::string(f.name) + "=" + std::string(f.default_json));
  });
  EXPECT_EQ(defaults, (std::vector<std::string>{"total_size=0", "offset=", "data=", "is_last="}));

  // variants pairs each value with its name, and variant_docs runs parallel to it, so index 7
  // means Completed in both.
  constexpr auto& variants = EnumTraits<UpgradeStateInner>::variants;
  static_assert(variants.size() == 8 && variants[7].first == UpgradeStateInner::Completed);
  EXPECT_EQ(variants[7].second, "Completed");
  EXPECT_EQ(EnumTraits<UpgradeStateInner>::variant_docs[7],
            "Upgrade completed without reboot (e.g. all targets version-matched)");
  EXPECT_EQ(static_cast<int>(UpgradeAction::Cancel), 2);
}

TEST(SchemaRecords, ZeroInitialisedValuesAndIdentityPose) {
  // Declared without braces, so the zeros must come from the type's own initialisers; otherwise
  // plain number fields would hold indeterminate values.
  ImuData imu;
  EXPECT_EQ(imu, ImuData{});
  EXPECT_EQ(imu.orientation.w, 0.0);
  EXPECT_EQ(imu.orientation_covariance[8], 0.0);
  imu.linear_acceleration.z = 1.0;
  EXPECT_NE(imu, ImuData{});

  UpgradeStatusResponse status;
  EXPECT_EQ(status.state, UpgradeStateInner::Idle);
  EXPECT_FALSE(status.error_code.has_value());

  // A default quaternion has w at 0 and is no rotation, so identity() has to set the fourth
  // component to 1 itself.
  const Pose identity = Pose::identity();
  EXPECT_EQ(identity.position, (std::array<float, 3>{0.0F, 0.0F, 0.0F}));
  EXPECT_EQ(identity.orientation, (Quaternion<float>{0.0F, 0.0F, 0.0F, 1.0F}));
}

}  // namespace
