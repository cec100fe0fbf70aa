#include "python/glove/glove_offline.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "core/frame/device_kind.hpp"
#include "python/util/convert.hpp"
#include "python/util/errors.hpp"
#include "python/util/thread_bound.hpp"
#include "python/values/typed_values.hpp"
#include "sdk/algorithms/hand_solver.hpp"
#include "sdk/algorithms/imu_fusion.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/glove/handlers/hand_model_source.hpp"
#include "sdk/families/glove/handlers/shared.hpp"
#include "sdk/families/glove/handlers/skeleton_tip_poses.hpp"
#include "sdk/families/glove/offline_pipeline.hpp"
#include "sdk/params/param_store.hpp"
#include "sdk/user/registry.hpp"

namespace kivo::python {
namespace {

namespace schema = core::schema;
namespace glove = sdk::families::glove;
using glove::offline_pipeline::OfflineHandIkCache;
using sdk::algorithms::imu_fusion::ImuComplementaryFilter;

constexpr std::string_view kSharedTarget = "kivo_sdk::devices::kivo_glove::handlers::shared";

constexpr const char* kFactoryDoc =
    "offline_pipeline(sn, hand_side, urdf_path=None)\n--\n\n"
    "Create an offline KivoGlove processing pipeline.";

enum class UrdfSource : std::uint8_t { Override, CalibrationFile, BuiltinDefault };

constexpr const char* source_text(UrdfSource s) {
  switch (s) {
    case UrdfSource::Override:
      return "override";
    case UrdfSource::CalibrationFile:
      return "calibration_file";
    case UrdfSource::BuiltinDefault:
      break;
  }
  return "builtin_default";
}

/// Everything a pipeline and its resource objects share.
struct OfflineState {
  OfflineState(std::string serial, bool is_right, UrdfSource kind,
               std::optional<std::string> path, std::string text,
               sdk::algorithms::hand_solver::HandSolver solver)
      : sn(std::move(serial)),
        right(is_right),
        source(kind),
        source_path(std::move(path)),
        urdf_text(std::move(text)),
        cache(std::move(solver)) {}

  std::mutex mutex;
  const std::string sn;
  const bool right;
  const UrdfSource source;
  const std::optional<std::string> source_path;
  const std::string urdf_text;
  /// The last solve and the records derived from it.
  OfflineHandIkCache cache;
  std::uint32_t tip_seq = 0;
  /// One per IMU: palm, thumb, index, middle, ring, pinky.
  std::array<ImuComplementaryFilter, 6> filters{};
};

using StateRef = std::shared_ptr<OfflineState>;

/// A Python object of the pipeline's family: the shared state, usable only on
/// the creating thread. `part` is the IMU of an IMU resource, unused elsewhere.
template <int Tag>
struct OfflineObject {
  ThreadBound<StateRef> bound;
  std::size_t part = 0;

  OfflineState& state() { return *bound.get(); }
};

constexpr int kPipeline = 0, kJointAngles = 1, kTipPoses = 2, kSkeleton = 3, kImu = 4;
using Pipeline = OfflineObject<kPipeline>;

constexpr const char* kClassNames[] = {"KivoGloveOfflinePipeline", "OfflineHandJointAnglesResource",
                                       "OfflineTipPosesResource", "OfflineHandSkeletonResource",
                                       "OfflineImuDataResource"};

template <int Tag>
OfflineObject<Tag> object_of(StateRef state, std::size_t part = 0) {
  return OfflineObject<Tag>{
      ThreadBound<StateRef>(kClassNames[Tag], std::make_unique<StateRef>(std::move(state))), part};
}

struct ModelChoice {
  UrdfSource source;
  std::optional<std::string> path;
  std::string text;
};

// The URDF of the explicit path, the user's calibrated model, or the
// built-in one. Only a regular file is read: a FIFO or a device would freeze
// the interpreter or read without end.
ModelChoice choose_model(sdk::SdkParamStore& store, const std::string& sn, bool right,
                         const std::optional<std::string>& urdf_path) {
  if (urdf_path) {
    auto text = base::read_regular_file(*urdf_path);
    if (!text || !base::is_valid_utf8(*text)) {
      const std::string cause =
          text ? std::string("stream did not contain valid UTF-8") : text.error().message();
      throw_kivo_exception(sdk::SdkError::internal(
          fmt::format("failed to read explicit urdf_path ({}): {}", *urdf_path, cause)));
    }
    return {UrdfSource::Override, *urdf_path, std::move(*text)};
  }
  if (auto file = glove::handlers::shared::resolve_hand_model_path(store, right, "offline", false)) {
    return {UrdfSource::CalibrationFile, file->path.string(), std::move(file->text)};
  }
  KIVO_WARN(kSharedTarget, "offline hand_model: SN={} using built-in default URDF for {}", sn,
            right ? "Right" : "Left");
  return {UrdfSource::BuiltinDefault, std::nullopt, glove::builtin_hand_model(right)->text};
}

Pipeline make_pipeline(py::handle sn_obj, py::handle side_obj, py::handle path_obj) {
  std::string sn = text_arg(sn_obj, "sn");
  const std::string side = text_arg(side_obj, "hand_side");
  std::optional<std::string> urdf_path;
  if (!path_obj.is_none()) urdf_path = text_arg(path_obj, "urdf_path");
  if (side != "left" && side != "right") {
    throw py::value_error(fmt::format("hand_side must be 'left' or 'right', got '{}'", side));
  }
  const bool right = side == "right";
  const auto user = value_or_raise(sdk::UserRegistry::current_user_info());
  auto store = value_or_raise(sdk::SdkParamStore::load(
      sn, core::frame::kind_code(core::frame::DeviceKind::Glove), user.user_id));
  auto model = choose_model(*store, sn, right, urdf_path);
  auto solver = value_or_raise(sdk::algorithms::hand_solver::build(model.text, right));
  auto state = std::make_shared<OfflineState>(std::move(sn), right, model.source,
                                              std::move(model.path), std::move(model.text),
                                              std::move(solver));
  return object_of<kPipeline>(std::move(state));
}

/// The `input` record in the SDK's form.
template <class P>
auto input_record(py::handle input, const char* class_name) {
  auto record = records::to_schema(instance_arg<P>(input, "input", class_name));
  if (!record) throw_kivo_exception(sdk::SdkError::internal(std::move(record.error())));
  return std::move(*record);
}

// Solves `input` unless it is the last input solved; `build` reads the
// solve (and may fill the caches) under the pipeline's lock.
template <class Build>
py::object hand_compute(OfflineState& s, py::handle input, Build&& build) {
  const auto record = input_record<records::EmfPoseArray>(input, "EmfPoseArray");
  auto key = value_or_raise(glove::offline_pipeline::encode_input(record));
  std::lock_guard lock(s.mutex);
  auto solved = glove::offline_pipeline::solve_joint_angles(s.cache, record, std::move(key));
  if (!solved) throw_kivo_exception(solved.error());
  return value_to_py(build(s, *s.cache.output));
}

using Solve = sdk::algorithms::hand_ik_solver::HandSolveOutput;

std::string wrist_frame(const OfflineState& s) {
  return std::string(glove::handlers::shared::wrist_frame_of(s.right));
}

schema::HandJointAngles joint_angles_of(OfflineState&, const Solve& solve) { return solve.angles; }

schema::FingertipPoses tip_poses_of(OfflineState& s, const Solve& solve) {
  if (!s.cache.tip_poses) {
    ++s.tip_seq;  // wraps
    s.cache.tip_poses = glove::handlers::tip_poses_record(
        solve.tips, solve.finger_confidence,
        {s.tip_seq, solve.angles.header.timestamp_us, wrist_frame(s)});
  }
  return *s.cache.tip_poses;
}

schema::HandSkeleton skeleton_of(OfflineState& s, const Solve& solve) {
  if (!s.cache.skeleton) {
    s.cache.skeleton = glove::handlers::skeleton_record(
        solve.joints, solve.finger_confidence,
        {solve.angles.header.seq, solve.angles.header.timestamp_us, wrist_frame(s)});
  }
  return *s.cache.skeleton;
}

template <int Tag, auto Build>
py::object register_hand_resource(py::module_& scope, const ClassEntry& entry) {
  using R = OfflineObject<Tag>;
  py::class_<R> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "compute",
      [](R& r, py::object input) { return hand_compute(r.state(), input, Build); },
      py::arg("input"), "compute($self, input)\n--\n\n");
  return cls;
}

constexpr const char* kImuAccessors[] = {"imu_data_palm",   "imu_data_thumb", "imu_data_index",
                                         "imu_data_middle", "imu_data_ring",  "imu_data_pinky"};

}  // namespace

void bind_offline_pipeline_factory(py::class_<KivoGloveHandle>& cls) {
  cls.def_static(
      "offline_pipeline",
      [](py::object sn, py::object hand_side, py::object urdf_path) {
        return make_pipeline(sn, hand_side, urdf_path);
      },
      py::arg("sn"), py::arg("hand_side"), py::arg("urdf_path") = py::none(), kFactoryDoc);
}

py::object register_offline_pipeline(py::module_& scope, const ClassEntry& entry) {
  py::class_<Pipeline> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def_property_readonly(
      "sn",
      [](Pipeline& p) {
        auto& s = p.state();
        std::lock_guard lock(s.mutex);
        return s.sn;
      },
      "str: the glove serial number the pipeline was made for");
  cls.def_property_readonly(
      "hand_side",
      [](Pipeline& p) {
        auto& s = p.state();
        std::lock_guard lock(s.mutex);
        return s.right ? "right" : "left";
      },
      "str: \"left\" or \"right\", the side whose hand model it solves with");
  cls.def_property_readonly(
      "urdf_source",
      [](Pipeline& p) {
        auto& s = p.state();
        std::lock_guard lock(s.mutex);
        return source_text(s.source);
      },
      "str: where the hand model came from: \"override\" (the urdf_path given), "
      "\"calibration_file\" (the user's calibrated model) or \"builtin_default\"");
  cls.def_property_readonly(
      "urdf_source_path",
      [](Pipeline& p) -> py::object {
        auto& s = p.state();
        std::lock_guard lock(s.mutex);
        if (!s.source_path) return py::none();
        return lossy_text(*s.source_path);
      },
      "str or None: the hand model file it was read from; None for the built-in model");
  cls.def(
      "hand_joint_angles",
      [](Pipeline& p) { return object_of<kJointAngles>(p.bound.get()); },
      "hand_joint_angles($self)\n--\n\n");
  cls.def(
      "tip_poses",
      [](Pipeline& p) { return object_of<kTipPoses>(p.bound.get()); },
      "tip_poses($self)\n--\n\n");
  cls.def(
      "hand_skeleton",
      [](Pipeline& p) { return object_of<kSkeleton>(p.bound.get()); },
      "hand_skeleton($self)\n--\n\n");
  static auto* docs = new std::array<std::string, 6>();  // pybind11 keeps the pointers
  for (std::size_t part = 0; part < 6; ++part) {
    (*docs)[part] = std::string(kImuAccessors[part]) + "($self)\n--\n\n";
    cls.def(
        kImuAccessors[part],
        [part](Pipeline& p) { return object_of<kImu>(p.bound.get(), part); },
        (*docs)[part].c_str());
  }
  return cls;
}

py::object register_offline_hand_joint_angles(py::module_& scope, const ClassEntry& entry) {
  return register_hand_resource<kJointAngles, &joint_angles_of>(scope, entry);
}

py::object register_offline_tip_poses(py::module_& scope, const ClassEntry& entry) {
  return register_hand_resource<kTipPoses, &tip_poses_of>(scope, entry);
}

py::object register_offline_hand_skeleton(py::module_& scope, const ClassEntry& entry) {
  return register_hand_resource<kSkeleton, &skeleton_of>(scope, entry);
}

py::object register_offline_imu_data(py::module_& scope, const ClassEntry& entry) {
  using R = OfflineObject<kImu>;
  py::class_<R> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "compute",
      [](R& r, py::object input) {
        auto& s = r.state();
        const auto sample = input_record<records::ImuData>(input, "ImuData");
        std::lock_guard lock(s.mutex);
        return value_to_py(s.filters[r.part].update(sample));
      },
      py::arg("input"), "compute($self, input)\n--\n\n");
  return cls;
}

}  // namespace kivo::python
