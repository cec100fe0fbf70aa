#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "telvar/algo/hand_model.hpp"

/// The JSON hand model document: the EMF base pose and, per finger, its base
/// pose, bone lengths and receiver coil placement (mm, rad). Only read; the
/// library carries two such documents for a right hand.
namespace kivo::telvar::algo::hand_json {

struct JsonEmfBase {
  Vec3 pos = Vec3::Zero();
  Vec3 rpy = Vec3::Zero();
};

struct JsonMetacarpal {
  Vec3 pos = Vec3::Zero();
  Vec3 rpy = Vec3::Zero();
};

struct JsonBones {
  double proximal = 0.0;
  double middle = 0.0;
  double distal = 0.0;
};

struct JsonFinger {
  JsonMetacarpal metacarpal;
  JsonBones bones;
  Vec3 coil_offset = Vec3::Zero();
  /// `coilRPY` (also read as `coilRpy`); nothing when absent or null.
  std::optional<Vec3> coil_rpy;
};

struct JsonCouplingK {
  double k_flex = 0.0;
  double k_abd = 0.0;
  double k_cross = 0.0;
};

struct JsonThumbFinger : JsonFinger {
  std::optional<double> cmc_rot_offset;
  std::optional<JsonCouplingK> coupling_k;
};

struct JsonFingerSet {
  JsonThumbFinger thumb;
  JsonFinger index;
  JsonFinger middle;
  JsonFinger ring;
  JsonFinger pinky;
};

struct JsonOverrides {
  JsonEmfBase emf_base;
  JsonFingerSet fingers;
};

struct JsonMeta {
  std::string hand;
  std::optional<std::string> data_dir;
};

struct JsonSkeleton {
  JsonOverrides overrides;
  std::optional<JsonMeta> meta;
  /// `metadata` may hold any JSON value; only its presence is kept.
  bool has_metadata = false;
};

/// Reads a document. Keys match exactly; unknown keys are skipped with their
/// value; a key given twice in one record, a missing required key, a short
/// array or a value of the wrong type is an error ("duplicate field `k`",
/// "missing field `k`", "invalid length 2, expected struct JsonBones with 3
/// elements", "invalid length 2, expected an array of length 3",
/// "invalid type: string \"x\", expected f64", or the JSON syntax error with
/// its line and column). A record may also be written as an array of its
/// values in key order, trailing optional values left out.
[[nodiscard]] std::expected<JsonSkeleton, std::string> read_skeleton(std::string_view text);

/// The model the document describes: `emf_tx` is the inverse of the EMF base
/// pose; each finger's base position, bones and coil placement as written.
HandModel to_hand_model(const JsonSkeleton& skeleton);

/// The two built-in documents (right hand), telvar/algo/models/*.json
/// embedded by the build; they differ only in the five metacarpal positions.
extern const std::string_view kFirstSkeletonJson;
extern const std::string_view kSecondSkeletonJson;

}  // namespace kivo::telvar::algo::hand_json
