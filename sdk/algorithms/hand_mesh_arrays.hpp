#pragma once

#include <cstdint>
#include <string_view>

/// The built-in hand mesh and taxel map arrays, written at build time by
/// gen_hand_mesh.py into the build tree. Little-endian, 16-byte aligned.
namespace kivo::sdk::algorithms::mesh_data::generated {

// One set for both sides.
alignas(16) extern const std::uint16_t kJoints[2187 * 4];
alignas(16) extern const float kWeights[2187 * 4];
alignas(16) extern const float kMeshBindMatrix[16];
extern const std::string_view kBoneNames;

// Per side.
alignas(16) extern const float kLeftPositions[2187 * 3];
alignas(16) extern const float kRightPositions[2187 * 3];
alignas(16) extern const float kLeftInverseBind[25 * 16];
alignas(16) extern const float kRightInverseBind[25 * 16];
alignas(16) extern const std::uint16_t kLeftIndices[12954];
alignas(16) extern const std::uint16_t kRightIndices[12954];
alignas(16) extern const float kLeftBindTranslations[25 * 3];
alignas(16) extern const float kRightBindTranslations[25 * 3];
alignas(16) extern const float kLeftBindRotations[25 * 4];
alignas(16) extern const float kRightBindRotations[25 * 4];

// The taxel map, in taxel order.
alignas(16) extern const std::uint16_t kTaxelVertices[526];
alignas(16) extern const std::uint16_t kTaxelZoneIndices[526];
alignas(16) extern const std::uint8_t kTaxelZones[526];

}  // namespace kivo::sdk::algorithms::mesh_data::generated
