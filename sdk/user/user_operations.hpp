#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sdk/error/sdk_error.hpp"
#include "sdk/params/param_store.hpp"
#include "sdk/user/registry.hpp"

namespace kivo::sdk {

/// What the user operations need of the manager: the parameter stores of the
/// devices connected right now.
class ConnectedParamStores {
 public:
  virtual ~ConnectedParamStores() = default;
  virtual std::vector<std::shared_ptr<SdkParamStore>> param_stores() const = 0;
};

/// A fixed list of stores.
class ParamStoreList final : public ConnectedParamStores {
 public:
  explicit ParamStoreList(std::vector<std::shared_ptr<SdkParamStore>> stores)
      : stores_(std::move(stores)) {}
  std::vector<std::shared_ptr<SdkParamStore>> param_stores() const override { return stores_; }

 private:
  std::vector<std::shared_ptr<SdkParamStore>> stores_;
};

/// A wrong combination of arguments; applications see its bare text, not an
/// SDK error.
struct UserArgumentError {
  using IsDisplayError = void;
  std::string text;
  std::string message() const { return text; }
};

/// Failure of `update_user`: an argument error (checked first) or an SDK error.
struct UpdateUserError {
  using IsDisplayError = void;
  std::variant<UserArgumentError, SdkError> error;
  std::string message() const;
};

/// The changes `update_user` applies; absent fields stay as they are.
struct UserUpdate {
  std::optional<std::string> display_name = std::nullopt;  ///< trimmed; must not be blank
  std::optional<std::string> description = std::nullopt;   ///< trimmed; blank removes it
  std::optional<std::string> external_id = std::nullopt;   ///< trimmed; blank removes it
  bool clear_external_id = false;
  bool clear_description = false;
};

namespace user {

/// The tables every store in `stores` would hold for `user_id`, read before
/// anything changes; the first read or parse error is returned.
[[nodiscard]] SdkResult<ParamReloads> read_param_stores(
    std::string_view user_id, const std::vector<std::shared_ptr<SdkParamStore>>& stores);

/// All users in file order.
[[nodiscard]] SdkResult<std::vector<UserInfo>> list_users();
/// The current user.
[[nodiscard]] SdkResult<UserInfo> current_user();
/// Registers a new user with a fresh id and creates its directory.
[[nodiscard]] SdkResult<UserInfo> create_user(std::string_view display_name,
                                              std::optional<std::string_view> description,
                                              std::optional<std::string_view> external_id);
/// Changes a named user's fields.
[[nodiscard]] std::expected<UserInfo, UpdateUserError> update_user(std::string_view user_id,
                                                                   const UserUpdate& update);
/// Removes a named user with its directory; stores that used the user take
/// up the default user's parameters. `step` is called after each step that
/// changes the disk (for tests that stop it there).
[[nodiscard]] SdkResult<void> delete_user(std::string_view user_id,
                                          const ConnectedParamStores& stores,
                                          const std::function<void()>& step = {});
/// Saves `store` to the file of `user_id`, its current user, under the
/// registry's lock, so that a delete of the user runs wholly before or after
/// it: a registry that cannot be read now ("SDK user is not available: "
/// and why) or that no longer lists the user stops it before anything is
/// written.
[[nodiscard]] SdkResult<void> save_params_of_user(SdkParamStore& store, std::string_view user_id);
/// Makes `user_id` current, in the registry and in every connected store.
[[nodiscard]] SdkResult<UserInfo> switch_user(std::string_view user_id,
                                              const ConnectedParamStores& stores);
[[nodiscard]] SdkResult<UserInfo> switch_to_default_user(const ConnectedParamStores& stores);

/// The tactile paths as text, for applications; nothing is created.
[[nodiscard]] SdkResult<std::string> tactile_dir_text(std::string_view user_id,
                                                      std::string_view device_sn);
[[nodiscard]] SdkResult<std::string> tactile_run_dir_text(std::string_view user_id,
                                                          std::string_view device_sn);
/// Keys "dir", "safetensors" and "npz".
[[nodiscard]] SdkResult<std::map<std::string, std::string>> tactile_model_paths_map(
    std::string_view user_id, std::string_view device_sn);

/// Writes a user's hand model so that readers only ever see a whole file;
/// returns its path.
[[nodiscard]] SdkResult<std::filesystem::path> write_user_hand_model(std::string_view user_id,
                                                                     Handedness side,
                                                                     std::string_view content);

}  // namespace user
}  // namespace kivo::sdk
