#include "sdk/user/user_operations.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>

#include "base/testing/support.hpp"
#include "sdk/params/tests/temp_home.hpp"
#include "sdk/user/paths.hpp"

namespace kivo::sdk {
namespace {

namespace fs = std::filesystem;
using user::create_user;

using kivo::testing::read_file;
using kivo::testing::write_file;

template <class T, class E>
std::string error_of(const std::expected<T, E>& r) {
  return r ? "ok" : r.error().message();
}

// What a family derives from a store: here only how often it was dropped.
struct Derived final : FamilyState {
  void invalidate() override { ++invalidations; }
  bool depends_on(std::string_view) const override { return false; }
  std::atomic<int> invalidations{0};
};

std::shared_ptr<FamilyState> make_derived() { return std::make_shared<Derived>(); }

int invalidations(const SdkParamStore& store) {
  return static_cast<Derived&>(*store.family_state(&make_derived)).invalidations.load();
}

class UserOperationsTest : public testing::TempHomeTest {
 protected:
  // A glove and a second hand, connected with the default user's files.
  void connect() {
    glove_ = SdkParamStore::load("GLV1", 1, "").value();
    hand_ = SdkParamStore::load("HND1", 2, "").value();
    stores_ = std::make_unique<ParamStoreList>(std::vector{glove_, hand_});
    for (const auto& store : {glove_, hand_}) (void)store->family_state(&make_derived);
  }
  UserInfo make(std::string_view name) { return create_user(name, std::nullopt, std::nullopt).value(); }

  std::shared_ptr<SdkParamStore> glove_;
  std::shared_ptr<SdkParamStore> hand_;
  std::unique_ptr<ParamStoreList> stores_;
};

TEST_F(UserOperationsTest, CreateTrimsAndKeepsNamesUnique) {
  auto ann = create_user("  Ann\u3000", "  notes ", "  ");
  ASSERT_TRUE(ann.has_value()) << ann.error().message();
  EXPECT_TRUE(std::regex_match(ann->user_id, std::regex("^u_[0-9a-f]{32}$"))) << ann->user_id;
  EXPECT_EQ(ann->display_name, "Ann");
  EXPECT_EQ(ann->description, "notes");
  EXPECT_EQ(ann->external_id, std::nullopt);
  EXPECT_FALSE(ann->is_default);
  EXPECT_EQ(ann->created_at, ann->updated_at);
  EXPECT_TRUE(fs::is_directory(user::user_dir(ann->user_id)));

  struct Case {
    std::string name;
    std::optional<std::string> external;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Ann", std::nullopt, "Internal error: SDK user display_name 'Ann' already exists"},
      {" Default ", std::nullopt, "Internal error: SDK user display_name 'Default' already exists"},
      {" \t", std::nullopt, "Internal error: user display_name must not be empty"},
      {"Bob", " ", "ok"},  // a second user without external id
      {"Cy", " ext-1 ", "ok"},
      {"Dee", "ext-1", "Internal error: external_id 'ext-1' is already bound to an SDK user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = create_user(c.name, std::nullopt, c.external);
    EXPECT_EQ(error_of(r), c.text);
  }
  auto users = user::list_users().value();
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[0].user_id, "");
  EXPECT_EQ(users[1], *ann);
  EXPECT_EQ(users[3].external_id, "ext-1");
  EXPECT_EQ(user::current_user().value().user_id, "");
}

TEST_F(UserOperationsTest, UpdateRules) {
  // Argument errors come first and bare; the default user is refused before
  // any file is touched.
  const std::vector<std::pair<UserUpdate, std::string>> early = {
      {{.external_id = "x", .clear_external_id = true},
       "external_id and clear_external_id cannot be used together"},
      {{.description = "x", .clear_description = true},
       "description and clear_description cannot be used together"},
      {{.display_name = "New"}, "Internal error: default SDK user cannot be modified"},
  };
  for (const auto& [update, text] : early) {
    auto r = user::update_user("", update);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), text);
  }
  EXPECT_TRUE(std::holds_alternative<UserArgumentError>(
      user::update_user("", {.external_id = "x", .clear_external_id = true}).error().error));
  EXPECT_FALSE(fs::exists(home_ / ".kivo"));

  UserInfo ann = create_user("Ann", "desc", "ext-a").value();
  UserInfo bob = create_user("Bob", std::nullopt, "ext-b").value();
  struct Case {
    std::string id;
    UserUpdate update;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ann.user_id, {.display_name = " Ann "}, "ok"},
      {ann.user_id, {.display_name = "Bob"}, "Internal error: SDK user display_name 'Bob' already exists"},
      {ann.user_id, {.display_name = " "}, "Internal error: user display_name must not be empty"},
      {ann.user_id, {.external_id = "ext-b"}, "Internal error: external_id 'ext-b' is already bound to an SDK user"},
      {"u_missing", {}, "Internal error: SDK user 'u_missing' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(user::update_user(c.id, c.update)), c.text);
  }
  auto cleared = user::update_user(ann.user_id, {.description = "  ", .external_id = " ext-c "});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->description, std::nullopt);
  EXPECT_EQ(cleared->external_id, "ext-c");
  EXPECT_EQ(cleared->created_at, ann.created_at);
  auto unbound = user::update_user(bob.user_id, {.clear_external_id = true});
  ASSERT_TRUE(unbound.has_value());
  EXPECT_EQ(unbound->external_id, std::nullopt);
  EXPECT_EQ(UserRegistry::find_user(ann.user_id).value(), *cleared);
}

TEST_F(UserOperationsTest, SwitchInstallsTheUsersTablesInEveryStore) {
  UserInfo ann = make("Ann");
  write_file(user::user_dir(ann.user_id) / "params/GLV1.toml",
             "[algorithms.emf_poses]\nrate_divider = 3\n");
  write_file(user::user_dir(ann.user_id) / "params/HND1.toml", "k = 'ann'\n");
  connect();
  ASSERT_TRUE(glove_->set("hand_model_content", "<robot/>").has_value());
  ASSERT_TRUE(hand_->set("unsaved", 1).has_value());

  auto switched = user::switch_user(ann.user_id, *stores_);
  ASSERT_TRUE(switched.has_value()) << switched.error().message();
  EXPECT_EQ(*switched, ann);
  EXPECT_EQ(user::current_user().value().user_id, ann.user_id);
  EXPECT_EQ(glove_->current_user(), ann.user_id);
  EXPECT_EQ(glove_->get("algorithms.emf_poses.rate_divider"), ParamValue(3));
  EXPECT_FALSE(glove_->get("hand_model_content"));
  EXPECT_EQ(invalidations(*glove_), 1);
  EXPECT_EQ(hand_->get("k"), ParamValue("ann"));
  EXPECT_FALSE(hand_->get("unsaved"));
  EXPECT_FALSE(hand_->dirty());

  // Back to the default user, also when it is current already.
  for (int round = 0; round < 2; ++round) {
    auto def = user::switch_to_default_user(*stores_);
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(def->user_id, "");
    EXPECT_EQ(glove_->current_user(), "");
    EXPECT_FALSE(glove_->get("algorithms.emf_poses.rate_divider"));
    EXPECT_EQ(invalidations(*glove_), 2 + round);
  }
  EXPECT_EQ(user::switch_user("", *stores_).value(), user::switch_to_default_user(*stores_).value());
}

TEST_F(UserOperationsTest, SwitchToTheCurrentDefaultUserRewritesAndReloads) {
  connect();
  ASSERT_TRUE(hand_->set("unsaved", 1).has_value());
  ASSERT_FALSE(fs::exists(user::registry_path()));
  ASSERT_TRUE(user::switch_to_default_user(*stores_).has_value());
  EXPECT_TRUE(fs::exists(user::registry_path()));
  EXPECT_FALSE(hand_->get("unsaved"));
  EXPECT_EQ(invalidations(*glove_), 1);
  EXPECT_EQ(invalidations(*hand_), 1);
}

TEST_F(UserOperationsTest, FailedSwitchChangesNothing) {
  UserInfo ann = make("Ann");
  fs::path bad = user::user_dir(ann.user_id) / "params/HND1.toml";
  write_file(bad, "k = \n");
  connect();
  ASSERT_TRUE(hand_->set("unsaved", 1).has_value());
  std::string registry_before = read_file(user::registry_path());

  auto r = user::switch_user(ann.user_id, *stores_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Internal error: failed to parse param file " +
                                              bad.string()))
      << r.error().message();
  EXPECT_EQ(error_of(user::switch_user("u_gone", *stores_)),
            "Internal error: SDK user 'u_gone' not found");
  EXPECT_EQ(read_file(user::registry_path()), registry_before);
  EXPECT_EQ(hand_->current_user(), "");
  EXPECT_EQ(hand_->get("unsaved"), ParamValue(1));
  EXPECT_EQ(invalidations(*hand_), 0);
}

// Stands for another process that deletes the user while this one reads the
// parameter files, between the first lookup and the locked one.
class DeletingStores final : public ConnectedParamStores {
 public:
  DeletingStores(std::string victim, std::vector<std::shared_ptr<SdkParamStore>> stores)
      : victim_(std::move(victim)), stores_(std::move(stores)) {}
  std::vector<std::shared_ptr<SdkParamStore>> param_stores() const override {
    UserRegistryFile registry = UserRegistry::load().value();
    std::erase_if(registry.users, [&](const UserInfo& u) { return u.user_id == victim_; });
    EXPECT_TRUE(UserRegistry::save(registry).has_value());
    return stores_;
  }

 private:
  std::string victim_;
  std::vector<std::shared_ptr<SdkParamStore>> stores_;
};

TEST_F(UserOperationsTest, SwitchToAUserDeletedMeanwhileChangesNoStore) {
  UserInfo ann = make("Ann");
  write_file(user::user_dir(ann.user_id) / "params/HND1.toml", "k = 1\n");
  connect();
  DeletingStores racing(ann.user_id, {glove_, hand_});
  EXPECT_EQ(error_of(user::switch_user(ann.user_id, racing)),
            "Internal error: SDK user '" + ann.user_id + "' not found");
  EXPECT_EQ(hand_->current_user(), "");
  EXPECT_FALSE(hand_->get("k"));
  EXPECT_EQ(invalidations(*hand_), 0);
  EXPECT_EQ(user::current_user().value().user_id, "");
}

TEST_F(UserOperationsTest, DeleteOfTheCurrentUserFallsBackToDefault) {
  write_file(user::sdk_root_dir() / "params/GLV1.toml", "[algorithms.emf_poses]\nrate_divider = 5\n");
  UserInfo ann = make("Ann");
  UserInfo bob = make("Bob");
  write_file(user::user_dir(ann.user_id) / "models/left_hand.urdf", "<robot/>");
  connect();
  ASSERT_TRUE(user::switch_user(ann.user_id, *stores_).has_value());
  ASSERT_TRUE(glove_->set("algorithms.emf_poses.rate_divider", 9).has_value());

  // Deleting another user leaves the current one and the stores alone.
  ASSERT_TRUE(user::delete_user(bob.user_id, *stores_).has_value());
  EXPECT_EQ(glove_->current_user(), ann.user_id);
  EXPECT_EQ(glove_->get("algorithms.emf_poses.rate_divider"), ParamValue(9));

  ASSERT_TRUE(user::delete_user(ann.user_id, *stores_).has_value());
  EXPECT_FALSE(fs::exists(user::user_dir(ann.user_id)));
  EXPECT_EQ(user::current_user().value().user_id, "");
  EXPECT_EQ(user::list_users().value().size(), 1u);
  for (const auto& store : {glove_, hand_}) {
    EXPECT_EQ(store->current_user(), "");
  }
  EXPECT_EQ(glove_->get("algorithms.emf_poses.rate_divider"), ParamValue(5));
  EXPECT_FALSE(glove_->dirty());

  std::string registry_before = read_file(user::registry_path());
  EXPECT_EQ(error_of(user::delete_user(ann.user_id, *stores_)),
            "Internal error: SDK user '" + ann.user_id + "' not found");
  EXPECT_EQ(error_of(user::delete_user("", *stores_)),
            "Internal error: default SDK user cannot be deleted");
  EXPECT_EQ(read_file(user::registry_path()), registry_before);
}

// Another process made someone else current; this process's stores still
// hold the deleted user and must not keep writing into its directory.
TEST_F(UserOperationsTest, DeleteAlsoMovesStoresStillHoldingTheUser) {
  UserInfo ann = make("Ann");
  connect();
  ASSERT_TRUE(user::switch_user(ann.user_id, *stores_).has_value());
  UserRegistryFile registry = UserRegistry::load().value();
  registry.current_user_id = "";
  ASSERT_TRUE(UserRegistry::save(registry).has_value());

  ASSERT_TRUE(hand_->set("x", 1).has_value());
  ASSERT_TRUE(user::delete_user(ann.user_id, *stores_).has_value());
  EXPECT_EQ(hand_->current_user(), "");
  EXPECT_FALSE(hand_->get("x"));
  ASSERT_TRUE(hand_->set("y", 2).has_value());
  ASSERT_TRUE(hand_->save("").has_value());
  EXPECT_FALSE(fs::exists(user::user_dir(ann.user_id)));
}

TEST_F(UserOperationsTest, DeleteOfAnUnsafeRegistryIdTouchesNoDirectory) {
  UserInfo ann = make("Ann");
  write_file(user::user_dir(ann.user_id) / "params/GLV1.toml", "x = 1\n");
  write_file(user::sdk_root_dir() / "params/GLV1.toml", "x = 1\n");
  UserRegistryFile registry = UserRegistry::load().value();
  registry.users.push_back(UserInfo{"..", "Evil", std::nullopt, false, "t", "t", std::nullopt});
  ASSERT_TRUE(UserRegistry::save(registry).has_value());
  connect();

  EXPECT_EQ(error_of(user::delete_user("..", *stores_)),
            "Internal error: invalid SDK user id for storage: \"..\"");
  EXPECT_TRUE(fs::exists(user::user_dir(ann.user_id) / "params/GLV1.toml"));
  EXPECT_TRUE(fs::exists(user::sdk_root_dir() / "params/GLV1.toml"));
  EXPECT_EQ(UserRegistry::load().value(), registry);
  EXPECT_FALSE(fs::exists(user::users_dir() / "registry.lock"));
}

// A delete killed after each step it takes: whoever looks next, a new
// process listing the users or the next delete, finds the user listed with
// its whole folder, or neither the user nor its folder.
TEST_F(UserOperationsTest, AKillAtAnyStepOfADeleteLeavesTheUserWholeOrGone) {
  UserInfo ann = make("Ann");
  UserInfo bob = make("Bob");
  const fs::path dir = user::user_dir(ann.user_id);
  write_file(dir / "models/right_hand.urdf", "<robot/>");
  write_file(dir / "params/GLV1.toml", "x = 1\n");
  const fs::path before = home_ / "before";
  fs::copy(user::sdk_root_dir(), before, fs::copy_options::recursive);
  auto listed = [](const std::string& id) {
    auto registry = UserRegistry::load().value();
    return std::any_of(registry.users.begin(), registry.users.end(),
                       [&](const UserInfo& u) { return u.user_id == id; });
  };
  // What the next process does first.
  const std::vector<std::pair<const char*, std::function<void()>>> next = {
      {"list", [] { ASSERT_TRUE(user::list_users()); }},
      {"delete", [&] { ASSERT_TRUE(user::delete_user(bob.user_id, ParamStoreList({}))); }},
  };
  for (const auto& [what, look] : next) {
    for (int kill_at = 1;; ++kill_at) {
      SCOPED_TRACE(std::string(what) + " after a kill at step " + std::to_string(kill_at));
      fs::remove_all(user::sdk_root_dir());
      fs::copy(before, user::sdk_root_dir(), fs::copy_options::recursive);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int steps = 0;
        (void)user::delete_user(ann.user_id, ParamStoreList({}), [&] {
          if (++steps == kill_at) ::raise(SIGKILL);
        });
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // What a delete killed while writing its journal leaves besides.
      write_file(user::users_dir() /
                     "..delete.0123456789abcdef0123456789abcdef.journal."
                     "fedcba9876543210fedcba9876543210.tmp",
                 "{");
      look();
      if (listed(ann.user_id)) {
        EXPECT_EQ(read_file(dir / "models/right_hand.urdf"), "<robot/>");
        EXPECT_EQ(read_file(dir / "params/GLV1.toml"), "x = 1\n");
      } else {
        EXPECT_FALSE(fs::exists(dir));
      }
      // A dead holder's lock file stays until the next lock taker takes it over.
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(user::users_dir())) {
        const std::string name = e.path().filename().string();
        if (name != "registry.toml" && name != "registry.lock" && !name.starts_with("u_")) {
          left.push_back(name);
        }
      }
      EXPECT_EQ(left, std::vector<std::string>{});
      if (!WIFSIGNALED(status)) {
        EXPECT_FALSE(listed(ann.user_id));
        break;
      }
    }
  }
}

TEST_F(UserOperationsTest, HandModelsAreWrittenWhole) {
  auto right = user::write_user_hand_model("", Handedness::Right, "<robot name=\"r\"/>");
  ASSERT_TRUE(right.has_value()) << right.error().message();
  EXPECT_EQ(*right, home_ / ".kivo/sdk/models/right_hand.urdf");
  EXPECT_EQ(read_file(*right), "<robot name=\"r\"/>");

  UserInfo ann = make("Ann");
  auto left = user::write_user_hand_model(ann.user_id, Handedness::Left, "L");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, user::user_dir(ann.user_id) / "models/left_hand.urdf");

  EXPECT_EQ(error_of(user::write_user_hand_model("a/b", Handedness::Left, "x")),
            "Internal error: invalid SDK user id for storage: \"a/b\"");
  EXPECT_FALSE(fs::exists(user::users_dir() / "a"));

  fs::path target = user::user_dir(ann.user_id) / "models/right_hand.urdf";
  fs::create_directories(target / "busy");
  std::string text = error_of(user::write_user_hand_model(ann.user_id, Handedness::Right, "R"));
  std::string dir = target.parent_path().string();
  std::regex pattern("^Internal error: failed to publish hand model " + dir +
                     R"(/\.right_hand\.urdf\.[0-9a-f]{32}\.tmp -> )" + target.string() + ": .+$");
  EXPECT_TRUE(std::regex_match(text, pattern)) << text;
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

}  // namespace
}  // namespace kivo::sdk
