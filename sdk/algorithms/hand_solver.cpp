#include "sdk/algorithms/hand_solver.hpp"

#include "sdk/algorithms/hand_solver_state.hpp"

#include <fmt/core.h>

#include "telvar/urdf/urdf_document.hpp"

namespace kivo::sdk::algorithms::hand_solver {
namespace {

struct Chains {
  telvar::algo::KinematicTree tree;
  std::array<std::vector<std::size_t>, 5> tips;
  std::array<std::vector<FingerJoint>, 5> joints;
};

// The kinematic side of the model: the tree, the tip chains and their movable joints.
SdkResult<Chains> read_chains(std::string_view text) {
  auto doc = telvar::urdf::parse(text);
  if (!doc) return std::unexpected(SdkError::internal(fmt::format("Failed to parse URDF string: {}", doc.error())));
  auto tree = telvar::algo::KinematicTree::build(*doc);
  if (!tree) {
    return std::unexpected(SdkError::internal(fmt::format("Failed to parse URDF string: {}", tree.error())));
  }
  Chains out{std::move(*tree), {}, {}};
  for (std::size_t f = 0; f < kTipJoints.size(); ++f) {
    auto tip = out.tree.find(kTipJoints[f]);
    if (!tip) {
      std::string names;
      for (std::size_t i = 0; i < out.tree.size(); ++i) {
        names += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", out.tree.node(i).name);
      }
      return std::unexpected(SdkError::internal(
          fmt::format("URDF missing expected joint '{}'; available: [{}]", kTipJoints[f], names)));
    }
    out.tips[f] = out.tree.serial_chain(*tip);
    for (std::size_t node : out.tips[f]) {
      const auto& n = out.tree.node(node);
      if (n.kind == telvar::algo::JointKind::Fixed) continue;
      FingerJoint joint{n.name, node, std::nullopt};
      const auto* urdf_joint = doc->find_joint(n.name);
      if (urdf_joint && urdf_joint->limit && urdf_joint->type != "continuous") {
        joint.limits = std::pair{urdf_joint->limit->lower, urdf_joint->limit->upper};
      }
      out.joints[f].push_back(std::move(joint));
    }
  }
  return out;
}

}  // namespace

HandSolver::HandSolver(std::unique_ptr<HandSolverState> state) : state_(std::move(state)) {}
HandSolver::HandSolver(HandSolver&&) noexcept = default;
HandSolver& HandSolver::operator=(HandSolver&&) noexcept = default;
HandSolver::~HandSolver() = default;

SdkResult<HandSolver> build(std::string_view urdf_text, bool right, Clock clock) {
  // A number that is not finite would turn every pose into NaN; the IK
  // would refuse such a model too, but under a text that does not say where.
  if (auto bad = telvar::urdf::non_finite_number(urdf_text)) {
    return std::unexpected(SdkError::internal(fmt::format("Failed to parse URDF string: {}", *bad)));
  }
  auto chains = read_chains(urdf_text);
  // A finger with more joints than its five angles is refused before anything is
  // started: the IK would refuse it too, but under a text that does not say why.
  if (chains) {
    for (std::size_t f = 0; f < 5; ++f) {
      if (chains->joints[f].size() > kMaxFingerJoints) {
        return std::unexpected(SdkError::internal(
            fmt::format("hand_solver: finger {} tip chain has {} movable joints, at most 5 supported",
                        f, chains->joints[f].size())));
      }
    }
  }
  auto ik = telvar::api::IkApiSolver::from_urdf_str(urdf_text);
  if (!ik) {
    return std::unexpected(
        SdkError::internal(fmt::format("hand_solver: IK construction failed: {}", ik.error().message())));
  }
  if (auto parallel = ik->set_parallel(true); !parallel) {
    return std::unexpected(SdkError::internal(
        fmt::format("hand_solver: failed to set parallel execution: {}", parallel.error().message())));
  }
  if (!chains) return std::unexpected(std::move(chains.error()));
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return HandSolver(std::make_unique<HandSolverState>(HandSolverState{
      std::move(*ik), std::move(chains->tree), std::move(chains->tips), std::move(chains->joints),
      {}, right, std::move(clock)}));
}

}  // namespace kivo::sdk::algorithms::hand_solver
