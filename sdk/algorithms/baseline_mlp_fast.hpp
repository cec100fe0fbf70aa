#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "sdk/algorithms/safetensors.hpp"
#include "sdk/error/sdk_error.hpp"

/// The no-contact baseline network of the tactile grid: 40 pose inputs, two
/// hidden layers of 256, and per taxel a mean and a spread (744 each), all
/// in single precision.
namespace kivo::sdk::algorithms::baseline_mlp_fast {

inline constexpr std::size_t kInDim = 40;
inline constexpr std::size_t kHidden = 256;
inline constexpr std::size_t kOutDim = 744;

/// Weight matrices are [output][input], row-major. Immutable once loaded and
/// shared by reference count.
struct BaselineMlpWeights {
  std::vector<float> fc1_weight;             ///< 256 x 40
  std::vector<float> fc1_bias;               ///< 256
  std::vector<float> fc2_weight;             ///< 256 x 256
  std::vector<float> fc2_bias;               ///< 256
  std::vector<float> mu_head_weight;         ///< 744 x 256
  std::vector<float> mu_head_bias;           ///< 744
  std::vector<float> log_sigma_head_weight;  ///< 744 x 256
  std::vector<float> log_sigma_head_bias;    ///< 744
  std::uint64_t in_dim = kInDim;
  std::uint64_t out_dim = kOutDim;
  float sigma_floor = 0.1F;
};

/// All eight tensors zero: mu 0 and sigma softplus(0) + 0.1 everywhere.
std::shared_ptr<const BaselineMlpWeights> zero_weights();

/// One tensor's values. Errors (Internal), first failing check wins:
/// "baseline_mlp_fast: tensor {}: {}" (missing, or bytes that do not match
/// the shape), "... shape {} != expected {}", "... dtype {} != F32",
/// "... byte length {} not divisible by 4".
[[nodiscard]] SdkResult<std::vector<float>> tensor_f32(const safetensors::File& file,
                                                       std::string_view name,
                                                       std::span<const std::uint64_t> shape);

/// Parses a safetensors file and fetches the eight tensors in order; a parse
/// failure is "baseline_mlp_fast: parse safetensors: {}".
[[nodiscard]] SdkResult<std::shared_ptr<const BaselineMlpWeights>> load_weights(
    std::span<const std::uint8_t> bytes);

/// The scratch one forward pass fills; allocated once per handler.
struct MlpScratch {
  std::vector<float> h1 = std::vector<float>(kHidden);
  std::vector<float> h2 = std::vector<float>(kHidden);
  std::vector<float> mu = std::vector<float>(kOutDim);
  std::vector<float> log_sigma = std::vector<float>(kOutDim);
  std::vector<float> sigma = std::vector<float>(kOutDim);
};

/// h1 = relu(fc1 x + b1), h2 = relu(fc2 h1 + b2), mu = mu_head h2 + b,
/// sigma = softplus(log_sigma_head h2 + b) + sigma_floor. Throws
/// `std::logic_error` when `input` is not `in_dim` long (loaded weights
/// always match).
void forward_into(const BaselineMlpWeights& w, std::span<const float> input, MlpScratch& out);

}  // namespace kivo::sdk::algorithms::baseline_mlp_fast
