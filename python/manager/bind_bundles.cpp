#include "python/manager/bind_bundles.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "python/seams/manager_seam.hpp"
#include "python/util/convert.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"
#include "python/util/shutdown.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/user/bundle_export.hpp"
#include "sdk/user/bundle_import.hpp"

namespace kivo::python {
namespace {

py::list components_to_list(const std::vector<sdk::bundle::ComponentReport>& reports) {
  py::list out;
  for (const auto& r : reports) {
    py::dict d;
    d["device_sn"] = r.device_sn ? py::object(py::str(*r.device_sn)) : py::object(py::none());
    d["name"] = r.name;
    d["state"] = py::str(std::string(sdk::bundle::state_word(r.state)));
    d["reason"] = r.reason ? py::object(py::str(std::string(sdk::bundle::reason_word(*r.reason))))
                           : py::object(py::none());
    d["path"] = r.path ? py::object(lossy_text(*r.path)) : py::object(py::none());
    out.append(std::move(d));
  }
  return out;
}

py::list text_list(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& s : items) out.append(py::str(s));
  return out;
}

// The bundle's owner and devices, as every bundle call tells them.
template <class Summary>
void add_owner(py::dict& d, const Summary& summary) {
  d["owner_user_id"] = summary.owner_user_id;
  d["owner_display_name"] = summary.owner_display_name;
  d["device_sns"] = text_list(summary.device_sns);
}

// Runs `work` without the interpreter lock, which is taken back before the
// result or its error reaches Python; refused in a process forked after the
// SDK started.
template <class F>
auto released(F&& work) {
  enter_sdk();
  return value_or_raise(run_unlocked(std::forward<F>(work)));
}

constexpr const char* kExportDoc =
    "export_user_data($self, user_id, out_path)\n--\n\n"
    "Export IK/tactile calibration data into a bundle zip.\n\n"
    "The default user has an empty string ID. `out_path` must end in \".zip\"; an existing\n"
    "bundle there is replaced only once the new one is complete.";
constexpr const char* kImportDoc =
    "import_user_data($self, zip_path)\n--\n\n"
    "Import a user data bundle, restoring/creating the owner SDK user as needed.";
constexpr const char* kPreviewDoc =
    "preview_user_data($self, zip_path)\n--\n\n"
    "Preview a user data bundle without importing it.";

}  // namespace

void bind_bundle_methods(py::class_<SdkManagerHandle>& cls) {
  cls.def(
      "export_user_data",
      [](const SdkManagerHandle&, py::object user_id, py::object out_path) {
        const std::string id = text_arg(user_id, "user_id");
        const std::string out = text_arg(out_path, "out_path");
        sdk_manager_global();
        auto summary = released([&] { return sdk::bundle::export_user_data(id, out); });
        py::dict d;
        d["out_path"] = out_path;
        add_owner(d, summary);
        d["components"] = components_to_list(summary.components);
        return d;
      },
      py::arg("user_id"), py::arg("out_path"), kExportDoc);
  cls.def(
      "import_user_data",
      [](const SdkManagerHandle&, py::object zip_path) {
        const std::string zip = text_arg(zip_path, "zip_path");
        sdk::SdkManager& manager = sdk_manager_global();
        auto summary = released([&] {
          sdk::bundle::ImportListeners listeners{
              .stores = &manager,
              .hand_model_written =
                  [](std::string_view user, sdk::Handedness side) {
                    sdk::families::glove::mark_user_hand_urdf_updated(
                        *sdk::hub::SubscriptionHub::global(), user, side);
                  },
              .step = {}};
          return sdk::bundle::import_user_data(zip, listeners);
        });
        py::dict d;
        add_owner(d, summary);
        d["imported_at"] = summary.imported_at;
        d["components"] = components_to_list(summary.components);
        return d;
      },
      py::arg("zip_path"), kImportDoc);
  cls.def(
      "preview_user_data",
      [](const SdkManagerHandle&, py::object zip_path) {
        const std::string zip = text_arg(zip_path, "zip_path");
        sdk_manager_global();
        auto preview = released([&] { return sdk::bundle::preview_user_data(zip); });
        py::dict d;
        add_owner(d, preview);
        d["created_at"] = preview.created_at;
        d["components"] = components_to_list(preview.components);
        return d;
      },
      py::arg("zip_path"), kPreviewDoc);
}

}  // namespace kivo::python
