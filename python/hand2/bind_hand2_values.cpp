// The second hand's value resources at fixed paths, compiled apart from the
// hand's other bindings: their typed get and set took a third of that file's
// compile time.
#include <string>
#include <string_view>

#include "core/schema/records.hpp"
#include "python/device/value_resource.hpp"
#include "python/hand2/bind_hand2.hpp"

namespace kivo::python {
namespace {

namespace schema = core::schema;

struct Hand2IpTag : ValueTag<std::string, true> {
  static constexpr const char* kPath = "ip_address";
};
struct HwVersionTag : ValueTag<schema::HwVersion, false> {
  static constexpr const char* kPath = "hw_version";
};
struct CommDiagTag : ValueTag<schema::HandCommunicationDiagnostics, false> {
  static constexpr const char* kPath = "comm_diag/hand";
};
struct MitParamsTag : ValueTag<schema::MitParams, true> {
  static constexpr const char* kPath = "mit_params";
};
struct EffortLimitTag : ValueTag<schema::EffortLimitVec, true> {
  static constexpr const char* kPath = "effort_limit";
};

struct ValueClass {
  const char* name;
  RegisterFn reg;
};
constexpr ValueClass kValueClasses[] = {
    {"IpResource", &register_value_resource<Hand2IpTag>},
    {"HwVersionResource", &register_value_resource<HwVersionTag>},
    {"MitParamsResource", &register_value_resource<MitParamsTag>},
    {"EffortLimitResource", &register_value_resource<EffortLimitTag>},
    {"CommDiagResource", &register_value_resource<CommDiagTag>},
};

}  // namespace

py::object register_hand2_value_resource(py::module_& scope, const ClassEntry& entry) {
  const std::string_view name = entry.name;
  for (const auto& c : kValueClasses) {
    if (name == c.name) return c.reg(scope, entry);
  }
  return {};
}

py::object make_hand2_ip_resource(const KivoDeviceHandle& d) {
  return make_value_resource<Hand2IpTag>(d);
}
py::object make_hw_version_resource(const KivoDeviceHandle& d) {
  return make_value_resource<HwVersionTag>(d);
}
py::object make_comm_diag_resource(const KivoDeviceHandle& d) {
  return make_value_resource<CommDiagTag>(d);
}

}  // namespace kivo::python
