#include "python/bind_glove.hpp"

#include <cstdint>
#include <string>

#include "python/value_resource.hpp"

namespace kivo::python {
namespace {

struct IpTag : ValueTag<std::string, true> {
  static constexpr const char* kPath = "ip_address";
};
struct PortTag : ValueTag<std::uint16_t, true> {
  static constexpr const char* kPath = "data_port";
};
struct SnTag : ValueTag<std::string, false> {
  static constexpr const char* kPath = "serial_number";
};
struct VersionTag : ValueTag<std::string, false> {
  static constexpr const char* kPath = "firmware_version";
};
struct HandSideTag : ValueTag<std::string, false> {
  static constexpr const char* kPath = "hand_side";
};
struct RateDividerTag : ValueTag<std::int64_t, true> {
  static constexpr const char* kPath = "algorithms.emf_poses.rate_divider";
};

}  // namespace

py::object register_glove_ip_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<IpTag>(s, e);
}
py::object register_port_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<PortTag>(s, e);
}
py::object register_sn_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<SnTag>(s, e);
}
py::object register_version_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<VersionTag>(s, e);
}
py::object register_hand_side_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<HandSideTag>(s, e);
}
py::object register_emf_poses_rate_divider_resource(py::module_& s, const ClassEntry& e) {
  return register_value_resource<RateDividerTag>(s, e);
}

py::object make_glove_ip_resource(const KivoDeviceHandle& d) {
  return make_value_resource<IpTag>(d);
}
py::object make_port_resource(const KivoDeviceHandle& d) { return make_value_resource<PortTag>(d); }
py::object make_sn_resource(const KivoDeviceHandle& d) { return make_value_resource<SnTag>(d); }
py::object make_version_resource(const KivoDeviceHandle& d) {
  return make_value_resource<VersionTag>(d);
}
py::object make_hand_side_resource(const KivoDeviceHandle& d) {
  return make_value_resource<HandSideTag>(d);
}
py::object make_emf_poses_rate_divider_resource(const KivoDeviceHandle& d) {
  return make_value_resource<RateDividerTag>(d);
}

}  // namespace kivo::python
