#include "telvar/algo/hand_model_json.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/sha256.hpp"

namespace kivo::telvar::algo::hand_json {
namespace {

const std::string kDoc(kSecondSkeletonJson);

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("document lacks " + from);
  return text.replace(at, from.size(), to);
}

// The second document's index finger block, which the cases rewrite.
const std::string kIndex =
    "\"index\": {\n        \"metacarpal\": {\n          \"pos\": [29.434, -5.870, -91.917],\n"
    "          \"rpy\": [0.000, 0.000, 0.000]\n        },\n        \"bones\": {\n"
    "          \"proximal\": 44.100,\n          \"middle\": 22.800,\n          \"distal\": 26.000\n"
    "        },\n        \"coilOffset\": [0.000, -5.000, 15.000],\n"
    "        \"coilRPY\": [0.000, 0.000, 0.000]\n      }";

const std::string kIndexBones =
    "{\n          \"proximal\": 44.100,\n          \"middle\": 22.800,\n          \"distal\": "
    "26.000\n        }";

std::string with_index(const std::string& block) { return replaced(kDoc, kIndex, block); }

std::string without_meta() { return kDoc.substr(0, kDoc.find(",\n  \"meta\"")) + "\n}"; }

std::string with_thumb_extra(const std::string& extra) {
  return replaced(kDoc, "\"coilRPY\": [0.000, 0.000, -0.400]",
                  "\"coilRPY\": [0.000, 0.000, -0.400],\n" + extra);
}

TEST(HandModelJson, BuiltInDocumentsAreTheShippedBytes) {
  // The models were fitted against exactly these documents: any changed
  // byte, or one lost or added by the embedding, is a changed model.
  EXPECT_EQ(kFirstSkeletonJson.size(), 2040U);
  EXPECT_EQ(base::sha256_hex(kFirstSkeletonJson),
            "e6f44dc3afbe896103cee9b7dacaf6fd7d3cbb406fb03436fb9cacd986da8ed7");
  EXPECT_EQ(kSecondSkeletonJson.size(), 2040U);
  EXPECT_EQ(base::sha256_hex(kSecondSkeletonJson),
            "8c8ae25e717afc6f18451d63a8a769e1af79126a07a289e3e9a68c32fc863c48");
}

TEST(HandModelJson, BuiltInDocumentsConvert) {
  const struct {
    std::string_view text;
    Vec3 index_meta;
  } docs[] = {{kFirstSkeletonJson, {20.353, -3.360, -70.679}},
              {kSecondSkeletonJson, {29.434, -5.870, -91.917}}};
  for (const auto& d : docs) {
    auto doc = read_skeleton(d.text);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    const HandModel m = to_hand_model(*doc);
    EXPECT_EQ(m.emf_tx_pos, Vec3(0.0, 30.0, 45.0));
    EXPECT_EQ(m.emf_tx_rpy, Vec3::Zero());
    EXPECT_EQ(m.finger(1).meta_pos, d.index_meta);
    EXPECT_EQ(m.thumb.bones, Vec3(40.0, 34.0, 30.0));
    EXPECT_EQ(m.thumb.emf_rx_pos, Vec3(-2.0, -3.0, 15.0));
    EXPECT_EQ(m.thumb.emf_rx_rpy, Vec3(0.0, 0.0, -0.4));
    EXPECT_EQ(m.finger(4).bones, Vec3(33.0, 18.0, 26.0));
    EXPECT_EQ(m.finger(2).emf_rx_pos, Vec3(0.0, -5.0, 15.0));
    ASSERT_TRUE(doc->meta.has_value());
    EXPECT_EQ(doc->meta->hand, "right");
    EXPECT_EQ(doc->meta->data_dir, "data");
    EXPECT_TRUE(doc->has_metadata);
    EXPECT_FALSE(doc->overrides.fingers.thumb.coupling_k.has_value());
  }
}

TEST(HandModelJson, EmfBaseIsInverted) {
  const std::string doc = replaced(
      replaced(kDoc, "\"pos\": [0.000, -30.000, -45.000]", "\"pos\": [10, -30, -45]"),
      "\"rpy\": [0.000, 0.000, 0.000]\n    }", "\"rpy\": [0.1, -0.2, 0.3]\n    }");
  auto read = read_skeleton(doc);
  ASSERT_TRUE(read.has_value()) << read.error();
  const HandModel m = to_hand_model(*read);
  // emf_tx is the inverse transform: base pose o emf_tx = identity.
  const Rigid base = rigid_from_rpy({0.1, -0.2, 0.3}, {10.0, -30.0, -45.0});
  const Rigid both = base * emf_tx_transform(m);
  EXPECT_TRUE(both.rotation.isIdentity(1e-12));
  EXPECT_LT(both.translation.norm(), 1e-12);
  const auto pose = emf_base_pose(m);
  EXPECT_NEAR(pose[3], 0.1, 1e-12);
  EXPECT_NEAR(pose[4], -0.2, 1e-12);
  EXPECT_NEAR(pose[5], 0.3, 1e-12);
}

TEST(HandModelJson, ReadingRules) {
  const HandModel builtin = to_hand_model(*read_skeleton(kDoc));
  const struct {
    const char* name;
    std::string doc;
    std::string error;  // empty: reads
    Vec3 thumb_rx_rpy = Vec3(0.0, 0.0, -0.4);
  } cases[] = {
      {"coilRPY null means zero",
       replaced(kDoc, "\"coilRPY\": [0.000, 0.000, -0.400]", "\"coilRPY\": null"), "",
       Vec3::Zero()},
      {"coilRPY absent means zero",
       replaced(kDoc, ",\n        \"coilRPY\": [0.000, 0.000, -0.400]", ""), "", Vec3::Zero()},
      {"coilRpy is the same field",
       replaced(kDoc, "\"coilRPY\": [0.000, 0.000, -0.400]", "\"coilRpy\": [0, 0, -0.4]"), ""},
      {"coilRPY and coilRpy together",
       with_thumb_extra("        \"coilRpy\": [0.000, 0.000, -0.400]"),
       "duplicate field `coilRPY`"},
      {"no meta and no metadata", without_meta(), ""},
      {"unknown key holding an array",
       with_index(replaced(kIndex, "\"bones\"", "\"extra\": [1, [2], {}],\n        \"bones\"")),
       ""},
      {"duplicate keys inside metadata are any value",
       replaced(kDoc, "\"provenance\": {", "\"x\": 1, \"x\": 2, \"provenance\": {"), ""},
      {"couplingK without K_CROSS",
       with_thumb_extra("        \"couplingK\": {\"K_FLEX\": 1, \"K_ABD\": 2}"),
       "missing field `K_CROSS`"},
      {"couplingK and cmcRotOffset given", with_thumb_extra("        \"cmcRotOffset\": 0.2,\n"
                                                             "        \"couplingK\": [1, 2, 3]"),
       ""},
      {"pos with two numbers",
       replaced(kDoc, "\"pos\": [29.434, -5.870, -91.917]", "\"pos\": [29.434, -5.870]"),
       "invalid length 2, expected an array of length 3"},
      {"pos with four numbers",
       replaced(kDoc, "\"pos\": [29.434, -5.870, -91.917]", "\"pos\": [1, 2, 3, 4]"),
       "invalid length 4, expected an array of length 3"},
      {"a required key missing", replaced(kDoc, "\"distal\": 26.000", "\"far\": 26.000"),
       "missing field `distal`"},
      {"a key given twice",
       replaced(kDoc, "\"distal\": 26.000", "\"distal\": 26.000, \"distal\": 27.0"),
       "duplicate field `distal`"},
      {"a string for a number", replaced(kDoc, "\"proximal\": 44.100", "\"proximal\": \"44\""),
       "invalid type: string \"44\", expected f64"},
      {"a number for a record", with_index("\"index\": 5"),
       "invalid type: integer `5`, expected struct JsonFinger"},
      {"an object for an array",
       replaced(kDoc, "\"coilOffset\": [0.000, -5.000, 15.000]", "\"coilOffset\": {}"),
       "invalid type: map, expected an array of length 3"},
      {"a record as a full array",
       with_index("\"index\": [[[29.434, -5.870, -91.917], [0, 0, 0]], [44.1, 22.8, 26.0], "
                  "[0, -5, 15], [0, 0, 0]]"),
       ""},
      {"trailing optional values left out",
       with_index("\"index\": [{\"pos\": [29.434, -5.870, -91.917], \"rpy\": [0, 0, 0]}, "
                  "{\"proximal\": 44.1, \"middle\": 22.8, \"distal\": 26.0}, [0, -5, 15]]"),
       ""},
      {"a finger as a short array",
       with_index("\"index\": [[[29.434, -5.870, -91.917], [0, 0, 0]], [44.1, 22.8, 26.0]]"),
       "invalid length 2, expected struct JsonFinger with 4 elements"},
      {"bones as a short array", with_index(replaced(kIndex, kIndexBones, "[44.1, 22.8]")),
       "invalid length 2, expected struct JsonBones with 3 elements"},
      {"the document as an empty array", "[]",
       "invalid length 0, expected struct JsonSkeleton with 3 elements"},
      {"the document as a number", "7", "invalid type: integer `7`, expected struct JsonSkeleton"},
      {"malformed JSON", kDoc.substr(0, 40),
       "parse error at line 4, column 5: syntax error while parsing object key - unexpected end "
       "of input; expected string literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = read_skeleton(c.doc);
    if (!c.error.empty()) {
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error(), c.error);
      continue;
    }
    ASSERT_TRUE(doc.has_value()) << doc.error();
    HandModel want = builtin;
    want.thumb.emf_rx_rpy = c.thumb_rx_rpy;
    const HandModel m = to_hand_model(*doc);
    EXPECT_EQ(m.to_vec(), want.to_vec());
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(m.finger(k).meta_pos, want.finger(k).meta_pos);
  }
}

}  // namespace
}  // namespace kivo::telvar::algo::hand_json
