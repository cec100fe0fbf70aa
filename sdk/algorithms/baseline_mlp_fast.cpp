#include "sdk/algorithms/baseline_mlp_fast.hpp"

#include <array>
#include <cmath>
#include <stdexcept>

#include <Eigen/Core>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kivo::sdk::algorithms::baseline_mlp_fast {
namespace {

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

SdkError tensor_error(std::string_view name, std::string_view why) {
  return SdkError::internal(fmt::format("baseline_mlp_fast: tensor {}: {}", name, why));
}

// out = w * in + b over a [rows][cols] row-major matrix.
void affine(const std::vector<float>& w, const std::vector<float>& b, std::span<const float> in,
            std::vector<float>& out) {
  const auto rows = static_cast<Eigen::Index>(b.size());
  const auto cols = static_cast<Eigen::Index>(in.size());
  Eigen::Map<const RowMajor> m(w.data(), rows, cols);
  Eigen::Map<const Eigen::VectorXf> x(in.data(), cols);
  Eigen::Map<const Eigen::VectorXf> bias(b.data(), rows);
  Eigen::Map<Eigen::VectorXf> y(out.data(), rows);
  y.noalias() = m * x;
  y += bias;
}

// max(u, 0) ignoring NaN, as the float max the network was trained with.
void relu(std::vector<float>& v) {
  for (float& x : v) x = std::fmax(x, 0.0F);
}

}  // namespace

std::shared_ptr<const BaselineMlpWeights> zero_weights() {
  auto w = std::make_shared<BaselineMlpWeights>();
  w->fc1_weight.assign(kHidden * kInDim, 0.0F);
  w->fc1_bias.assign(kHidden, 0.0F);
  w->fc2_weight.assign(kHidden * kHidden, 0.0F);
  w->fc2_bias.assign(kHidden, 0.0F);
  w->mu_head_weight.assign(kOutDim * kHidden, 0.0F);
  w->mu_head_bias.assign(kOutDim, 0.0F);
  w->log_sigma_head_weight.assign(kOutDim * kHidden, 0.0F);
  w->log_sigma_head_bias.assign(kOutDim, 0.0F);
  return w;
}

SdkResult<std::vector<float>> tensor_f32(const safetensors::File& file, std::string_view name,
                                         std::span<const std::uint64_t> shape) {
  auto it = file.tensors.find(name);
  if (it == file.tensors.end()) return std::unexpected(tensor_error(name, "tensor not found"));
  const safetensors::Tensor& t = it->second;
  if (!std::equal(t.shape.begin(), t.shape.end(), shape.begin(), shape.end())) {
    return std::unexpected(SdkError::internal(
        fmt::format("baseline_mlp_fast: tensor {} shape {} != expected {}", name, t.shape, shape)));
  }
  if (t.dtype != "F32") {
    return std::unexpected(SdkError::internal(
        fmt::format("baseline_mlp_fast: tensor {} dtype {} != F32", name, t.dtype)));
  }
  if (t.bytes.size() % 4 != 0) {
    return std::unexpected(SdkError::internal(fmt::format(
        "baseline_mlp_fast: tensor {} byte length {} not divisible by 4", name, t.bytes.size())));
  }
  std::uint64_t count = 1;
  for (std::uint64_t d : shape) count *= d;  // the expected shapes are small
  if (t.bytes.size() / 4 != count) {
    return std::unexpected(tensor_error(
        name, fmt::format("{} data bytes for {} elements of 4 bytes", t.bytes.size(), count)));
  }
  std::vector<float> out(count);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* p = t.bytes.data() + 4 * i;
    const std::uint32_t bits = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                               (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

SdkResult<std::shared_ptr<const BaselineMlpWeights>> load_weights(
    std::span<const std::uint8_t> bytes) {
  auto file = safetensors::parse(bytes);
  if (!file) {
    return std::unexpected(SdkError::internal(
        fmt::format("baseline_mlp_fast: parse safetensors: {}", file.error())));
  }
  auto w = std::make_shared<BaselineMlpWeights>();
  struct Row {
    std::string_view name;
    std::array<std::uint64_t, 2> shape;
    std::size_t rank;
    std::vector<float> BaselineMlpWeights::*field;
  };
  const std::array<Row, 8> rows{{
      {"fc1.weight", {kHidden, kInDim}, 2, &BaselineMlpWeights::fc1_weight},
      {"fc1.bias", {kHidden, 0}, 1, &BaselineMlpWeights::fc1_bias},
      {"fc2.weight", {kHidden, kHidden}, 2, &BaselineMlpWeights::fc2_weight},
      {"fc2.bias", {kHidden, 0}, 1, &BaselineMlpWeights::fc2_bias},
      {"mu_head.weight", {kOutDim, kHidden}, 2, &BaselineMlpWeights::mu_head_weight},
      {"mu_head.bias", {kOutDim, 0}, 1, &BaselineMlpWeights::mu_head_bias},
      {"log_sigma_head.weight", {kOutDim, kHidden}, 2, &BaselineMlpWeights::log_sigma_head_weight},
      {"log_sigma_head.bias", {kOutDim, 0}, 1, &BaselineMlpWeights::log_sigma_head_bias},
  }};
  for (const Row& row : rows) {
    auto values = tensor_f32(*file, row.name, std::span(row.shape.data(), row.rank));
    if (!values) return std::unexpected(std::move(values.error()));
    (*w).*row.field = std::move(*values);
  }
  return std::shared_ptr<const BaselineMlpWeights>(std::move(w));
}

void forward_into(const BaselineMlpWeights& w, std::span<const float> input, MlpScratch& out) {
  if (input.size() != w.in_dim) {
    throw std::logic_error(
        fmt::format("forward_into: input.len()={} != in_dim={}", input.size(), w.in_dim));
  }
  affine(w.fc1_weight, w.fc1_bias, input, out.h1);
  relu(out.h1);
  affine(w.fc2_weight, w.fc2_bias, out.h1, out.h2);
  relu(out.h2);
  affine(w.mu_head_weight, w.mu_head_bias, out.h2, out.mu);
  affine(w.log_sigma_head_weight, w.log_sigma_head_bias, out.h2, out.log_sigma);
  for (std::size_t i = 0; i < out.sigma.size(); ++i) {
    const float s = out.log_sigma[i];
    out.sigma[i] = std::fmax(s, 0.0F) + std::log1p(std::exp(-std::fabs(s))) + w.sigma_floor;
  }
}

}  // namespace kivo::sdk::algorithms::baseline_mlp_fast
