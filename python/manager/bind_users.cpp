#include "python/manager/bind_users.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "python/seams/manager_seam.hpp"
#include "python/util/convert.hpp"
#include "python/util/errors.hpp"
#include "sdk/user/user_operations.hpp"

namespace kivo::python {
namespace {

py::object optional_str(const std::optional<std::string>& text) {
  return text ? py::object(py::str(*text)) : py::object(py::none());
}

// None is absent; anything else must be a `str`.
std::optional<std::string> optional_text_arg(py::handle obj, std::string_view name) {
  if (obj.is_none()) return std::nullopt;
  return text_arg(obj, name);
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The user operations need the process-wide manager to exist first.
sdk::SdkManager& manager() { return sdk_manager_global(); }

constexpr const char* kListDoc =
    "list_users($self)\n--\n\nList SDK users, in registry order; the default user has an empty "
    "string ID.";
constexpr const char* kCurrentDoc = "current_user($self)\n--\n\nReturn the current SDK user.";
constexpr const char* kCreateDoc =
    "create_user($self, display_name, *, description=None, external_id=None)\n--\n\n"
    "Create an SDK user.\n\n"
    "Args:\n"
    "    display_name: Display name shown by the application.\n"
    "    description: Optional note describing the user or calibration context.\n"
    "    external_id: Optional application-defined stable user ID.";
constexpr const char* kUpdateDoc =
    "update_user($self, user_id, *, display_name=None, description=None, external_id=None, "
    "clear_external_id=False, clear_description=False)\n--\n\n"
    "Update an SDK user's display name, description or external ID.\n\n"
    "The default user (empty string ID) cannot be modified.";
constexpr const char* kDeleteDoc =
    "delete_user($self, user_id)\n--\n\n"
    "Delete an SDK user and its data.\n\n"
    "Deleting the current user switches back to the default user.";
constexpr const char* kSwitchDoc =
    "switch_user($self, user_id)\n--\n\n"
    "Switch current SDK user.\n\n"
    "The default user has an empty string ID. Connected devices reload their SDK parameter "
    "store from the selected user's parameter file immediately.";
constexpr const char* kSwitchDefaultDoc =
    "switch_to_default_user($self)\n--\n\n"
    "Switch to the default SDK user.\n\n"
    "The default user keeps the legacy SDK parameter and calibration paths.";
constexpr const char* kTactileDirDoc =
    "tactile_dir($self, user_id, device_sn)\n--\n\n"
    "Return the SDK-owned tactile directory for a user/device pair.";
constexpr const char* kTactileRunDirDoc =
    "tactile_run_dir($self, user_id, device_sn)\n--\n\n"
    "Return the SDK-owned tactile run directory for a user/device pair.";
constexpr const char* kTactileModelDoc =
    "tactile_model_paths($self, user_id, device_sn)\n--\n\n"
    "Return SDK-owned tactile model file paths for a user/device pair.";

}  // namespace

py::dict user_info_to_dict(const sdk::UserInfo& user) {
  py::dict d;
  d["user_id"] = user.user_id;
  d["display_name"] = user.display_name;
  d["description"] = optional_str(user.description);
  d["is_default"] = user.is_default;
  d["created_at"] = user.created_at;
  d["updated_at"] = user.updated_at;
  d["external_id"] = optional_str(user.external_id);
  return d;
}

namespace {

// The tactile folders and model files of a user's device.
void bind_tactile_paths(py::class_<SdkManagerHandle>& cls) {
  cls.def(
      "tactile_dir",
      [](const SdkManagerHandle&, py::object user_id, py::object device_sn) {
        const std::string id = text_arg(user_id, "user_id");
        const std::string sn = text_arg(device_sn, "device_sn");
        manager();
        return lossy_text(value_or_raise(sdk::user::tactile_dir_text(id, sn)));
      },
      py::arg("user_id"), py::arg("device_sn"), kTactileDirDoc);
  cls.def(
      "tactile_run_dir",
      [](const SdkManagerHandle&, py::object user_id, py::object device_sn) {
        const std::string id = text_arg(user_id, "user_id");
        const std::string sn = text_arg(device_sn, "device_sn");
        manager();
        return lossy_text(value_or_raise(sdk::user::tactile_run_dir_text(id, sn)));
      },
      py::arg("user_id"), py::arg("device_sn"), kTactileRunDirDoc);
  cls.def(
      "tactile_model_paths",
      [](const SdkManagerHandle&, py::object user_id, py::object device_sn) {
        const std::string id = text_arg(user_id, "user_id");
        const std::string sn = text_arg(device_sn, "device_sn");
        manager();
        auto paths = value_or_raise(sdk::user::tactile_model_paths_map(id, sn));
        py::dict d;
        for (const char* key : {"dir", "safetensors", "npz"}) d[key] = lossy_text(paths.at(key));
        return d;
      },
      py::arg("user_id"), py::arg("device_sn"), kTactileModelDoc);
}

}  // namespace

void bind_user_methods(py::class_<SdkManagerHandle>& cls) {
  cls.def(
      "list_users",
      [](const SdkManagerHandle&) {
        manager();
        py::list out;
        for (const auto& u : value_or_raise(sdk::user::list_users())) {
          out.append(user_info_to_dict(u));
        }
        return out;
      },
      kListDoc);
  cls.def(
      "current_user",
      [](const SdkManagerHandle&) {
        manager();
        return user_info_to_dict(value_or_raise(sdk::user::current_user()));
      },
      kCurrentDoc);
  cls.def(
      "create_user",
      [](const SdkManagerHandle&, py::object display_name, py::object description,
         py::object external_id) {
        const std::string name = text_arg(display_name, "display_name");
        const auto desc = optional_text_arg(description, "description");
        const auto ext = optional_text_arg(external_id, "external_id");
        manager();
        return user_info_to_dict(
            value_or_raise(sdk::user::create_user(name, view_of(desc), view_of(ext))));
      },
      py::arg("display_name"), py::kw_only(), py::arg("description") = py::none(),
      py::arg("external_id") = py::none(), kCreateDoc);
  cls.def(
      "update_user",
      [](const SdkManagerHandle&, py::object user_id, py::object display_name,
         py::object description, py::object external_id, py::object clear_external_id,
         py::object clear_description) {
        const std::string id = text_arg(user_id, "user_id");
        sdk::UserUpdate update;
        update.display_name = optional_text_arg(display_name, "display_name");
        update.description = optional_text_arg(description, "description");
        update.external_id = optional_text_arg(external_id, "external_id");
        update.clear_external_id = bool_arg(clear_external_id, "clear_external_id");
        update.clear_description = bool_arg(clear_description, "clear_description");
        manager();
        return user_info_to_dict(value_or_raise(sdk::user::update_user(id, update)));
      },
      py::arg("user_id"), py::kw_only(), py::arg("display_name") = py::none(),
      py::arg("description") = py::none(), py::arg("external_id") = py::none(),
      py::arg("clear_external_id") = false, py::arg("clear_description") = false, kUpdateDoc);
  cls.def(
      "delete_user",
      [](const SdkManagerHandle&, py::object user_id) {
        const std::string id = text_arg(user_id, "user_id");
        auto done = sdk::user::delete_user(id, manager());
        if (!done) throw_kivo_exception(done.error());
      },
      py::arg("user_id"), kDeleteDoc);
  cls.def(
      "switch_user",
      [](const SdkManagerHandle&, py::object user_id) {
        const std::string id = text_arg(user_id, "user_id");
        return user_info_to_dict(value_or_raise(sdk::user::switch_user(id, manager())));
      },
      py::arg("user_id"), kSwitchDoc);
  cls.def(
      "switch_to_default_user",
      [](const SdkManagerHandle&) {
        return user_info_to_dict(value_or_raise(sdk::user::switch_to_default_user(manager())));
      },
      kSwitchDefaultDoc);
  bind_tactile_paths(cls);
}

}  // namespace kivo::python
