// Hand model sources: the built-in URDFs and how a glove picks its model.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/log.hpp"
#include "base/testing/support.hpp"
#include "core/frame/device_kind.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/glove/handlers/hand_model_source.hpp"
#include "sdk/families/glove/handlers/shared.hpp"
#include "sdk/families/glove/testing/handler_bed.hpp"
#include "sdk/hub/hub.hpp"
#include "telvar/algo/kinematic_tree.hpp"
#include "telvar/api/solve_ik.hpp"
#include "telvar/api/urdf_edit.hpp"
#include "telvar/urdf/urdf_document.hpp"

namespace kivo::sdk::families::glove {
namespace {

namespace fs = std::filesystem;
using handlers::shared::load_hand_model;
using handlers::shared::resolve_hand_model_path;
using log::Level;
using testing::HandlerBed;

constexpr std::string_view kShared = handlers::shared::kTarget;
constexpr std::uint8_t kGlove = kind_code(core::frame::DeviceKind::Glove);

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using kivo::testing::write_file;

// The two markers let a comparison with expected text fail readably when the parameter is missing
// or has another type.
std::string content(const SdkParamStore& store) {
  auto v = store.get("hand_model_content");
  if (!v) return "<unset>";
  return v->as_string() ? *v->as_string() : "<not text>";
}

// --- Built-in models -----------------------------------------------------------------

TEST(BuiltInHandModels, BothSidesMeetTheirDescription) {
  struct Side {
    bool right;
    const char* robot;
    // The opening of the mount's origin tag, left unclosed so that it matches whatever follows the
    // rpy attribute.
    const char* mount;
  };
  const std::vector<Side> sides{
      {false, "left_hand",
       R"(<origin xyz="0.0069324460 0.0510058192 -0.0567050507" rpy="-0.2602074252 -0.1474555056 -0.0815365304")"},
      {true, "right_hand",
       R"(<origin xyz="0.0019497655 -0.0480937577 -0.0545766063" rpy="0.3598447724 -0.2492104507 -0.0359838458")"},
  };
  for (const auto& side : sides) {
    SCOPED_TRACE(side.robot);
    const auto model = builtin_hand_model(side.right);
    // This compares the shared pointers, not the texts: two equal copies would fail.
    EXPECT_EQ(model, builtin_hand_model(side.right)) << "one text per process";
    const std::string& text = model->text;
    EXPECT_TRUE(text.starts_with("<?xml version='1.0' encoding='utf-8'?>\n<!--"));
    EXPECT_TRUE(text.ends_with("</robot>\n"));

    auto doc = telvar::urdf::parse(text);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->robot_name, side.robot);
    EXPECT_EQ(doc->links.size(), 48u);
    // One joint fewer than links, as a tree needs: each link except the root hangs from exactly
    // one joint.
    EXPECT_EQ(doc->joints.size(), 47u);
    std::size_t revolute = 0;
    for (const auto& j : doc->joints) revolute += j.type == "revolute" ? 1 : 0;
    EXPECT_EQ(revolute, 21u);
    // The same limit of plus or minus pi must occur as often as there are revolute joints. The
    // match is on the exact text, so a change in number format or spacing fails here too.
    EXPECT_EQ(count(text, R"(<limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />)"),
              21u);
    auto tree = telvar::algo::KinematicTree::build(*doc);
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(tree->root_link(), "wrist");

    // The block is a pair of start and end offsets into `text`, which the view below slices
    // without copying. `model` keeps that text alive.
    const auto block = telvar::api::find_xml_block(text, "joint", "emf_tx_base_fixed");
    ASSERT_TRUE(block);
    const std::string_view joint(text.data() + block->first, block->second - block->first);
    EXPECT_NE(joint.find(R"(<parent link="wrist" />)"), std::string_view::npos) << joint;
    EXPECT_NE(joint.find(R"(<child link="emf_tx_base" />)"), std::string_view::npos) << joint;
    EXPECT_NE(joint.find(side.mount), std::string_view::npos) << joint;

    // The side is detected from the URDF text alone, so it must agree with the side the model was
    // requested for.
    EXPECT_EQ(telvar::api::is_left_hand_urdf(text), !side.right);
    EXPECT_TRUE(telvar::api::IkApiSolver::from_urdf_str(text));
  }
}

// --- Sources ------------------------------------------------------------------------

/// A store of the bed's user (none: unbound) holding `params`, in the bed's HOME.
struct SourceBed {
  // No user and an empty user name are different things: std::nullopt leaves the store unbound,
  // while "" stands for the default SDK user. The table below covers both.
  explicit SourceBed(std::optional<std::string> user = std::string(HandlerBed::kUser),
                     ParamTable params = {})
      : store(std::make_shared<SdkParamStore>("GLV1-SRC-0001", kGlove, std::move(user),
                                              std::move(params))) {}
  HandlerBed bed;  // the temporary HOME and the log capture; made first
  // A setup may replace this store to change its user or its initial parameters, so read it again
  // after the setup has run.
  std::shared_ptr<SdkParamStore> store;
};

// Puts `value` at the path as the user's parameter file may hold it, past
// the rules a set meets (written before them, or by hand).
void hold_in_file(SourceBed& b, ParamValue value) {
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on to load with
  // the path unset.
  ASSERT_TRUE(b.store->adopt_saved_value(HandlerBed::kUser, "calibration.hand_model_path",
                                         std::move(value)));
}

struct SourceCase {
  const char* name;
  bool right;
  // Runs after the bed exists and before the load. It writes files, sets the path or swaps the
  // store.
  std::function<void(SourceBed&)> setup;
  /// The text expected: a file's, or empty for the built-in model.
  std::string file_text;
  /// A message the load logs under the `shared` target, with "{tmp}" and
  /// "{models}" standing for the bed's directories.
  Level level;
  std::string message;
};

// Each case checks three things together: which model is returned, that hand_model_content holds
// the same text, and which message explains the choice.
TEST(HandModelSources, WhichModelAGloveGets) {
  // Shared by the cases in which the user's own right-hand file must win. The lambdas that use it
  // capture by reference, so it has to outlive `cases`.
  const std::string own = "<robot name=\"own right\"/>";
  const std::vector<SourceCase> cases{
      {"default user: built-in, whatever the parameters say", true,
       [](SourceBed& b) {
         // The path is in the store from the start, so getting the built-in model shows that the
         // default user's path is not followed.
         ParamTable params{{"calibration", ParamTable{{"hand_model_path", "/etc/hostname"}}}};
         b.store = std::make_shared<SdkParamStore>("GLV1-SRC-0001", kGlove, "", std::move(params));
       },
       "", Level::Info, "online hand_model: default SDK user uses built-in default URDF"},
      {"no user bound", false, [](SourceBed& b) {
         b.store = std::make_shared<SdkParamStore>("GLV1-SRC-0001", kGlove, std::nullopt,
                                                   ParamTable{});
       },
       "", Level::Warn,
       "online hand_model: SDK user unavailable (store unbound); using built-in default URDF"},
      {"upper-case LEFT in a right glove's path", true,
       [](SourceBed& b) {
         // The file lies in the user's directory, one level above the managed models directory, so
         // it counts as a custom path. It exists and is readable, so only its name can be the
         // reason it is passed over.
         write_file(b.bed.models_dir().parent_path() / "MY_LEFT_HAND.urdf", "x");
         ASSERT_TRUE(b.store->set("calibration.hand_model_path",
                                  (b.bed.models_dir().parent_path() / "MY_LEFT_HAND.urdf").string()));
       },
       "", Level::Warn,
       "online hand_model: hand_side=Right but selected URDF path looks like opposite hand "
       "({user}/MY_LEFT_HAND.urdf), ignoring it"},
      {"a path with both words is taken", true,
       [](SourceBed& b) {
         // Finding "left" alone would reject this file for a right glove. With "right" also in the
         // name, the side is undecided and the path is used as given.
         write_file(b.bed.models_dir().parent_path() / "left_or_right.urdf", "both words");
         ASSERT_TRUE(b.store->set("calibration.hand_model_path",
                                  (b.bed.models_dir().parent_path() / "left_or_right.urdf").string()));
       },
       "both words", Level::Info,
       "online hand_model: loading custom hand_model_path from {user}/left_or_right.urdf"},
      {"a managed file named: the user's own file of the side", true,
       [&](SourceBed& b) {
         // The path names the left file for a right glove. Within the models directory a managed
         // name only means "my own file", and the side then picks right_hand.urdf, so neither the
         // left text nor an opposite-hand warning is expected.
         write_file(b.bed.models_dir() / "left_hand.urdf", "left file");
         write_file(b.bed.models_dir() / "right_hand.urdf", own);
         ASSERT_TRUE(b.store->set("calibration.hand_model_path",
                                  (b.bed.models_dir() / "left_hand.urdf").string()));
       },
       own, Level::Info, "online hand_model: loading user hand model from {models}/right_hand.urdf"},
      {"a staged file named: the user's own file of the side", true,
       [&](SourceBed& b) {
         // The two files differ in content, so a result of "staged" would show that the staged
         // file had been read directly.
         write_file(b.bed.models_dir() / "new_right_hand_v2.urdf", "staged");
         write_file(b.bed.models_dir() / "right_hand.urdf", own);
         ASSERT_TRUE(b.store->set("calibration.hand_model_path",
                                  (b.bed.models_dir() / "new_right_hand_v2.urdf").string()));
       },
       own, Level::Info, "online hand_model: loading user hand model from {models}/right_hand.urdf"},
      {"an empty path counts as unset", true,
       [&](SourceBed& b) {
         write_file(b.bed.models_dir() / "right_hand.urdf", own);
         // With the path treated as unset, the search moves on to the user's own file for the
         // side, which is why right_hand.urdf is written first.
         hold_in_file(b, ParamValue(""));
       },
       own, Level::Info, "online hand_model: loading user hand model from {models}/right_hand.urdf"},
      {"a path that is not text counts as unset", false,
       [](SourceBed& b) { hold_in_file(b, ParamValue(42)); }, "",
       Level::Info, "hand_model: using built-in LEFT hand URDF"},
      {"an unreadable file: built-in", false,
       [](SourceBed& b) {
         // The file is never created. The expected message ends with the system's own text for a
         // missing file.
         hold_in_file(b, ParamValue((b.bed.models_dir().parent_path() / "gone.urdf").string()));
       },
       "", Level::Warn,
       "online hand_model: failed to read custom hand_model_path ({user}/gone.urdf), trying "
       "fallback: No such file or directory"},
      {"a file that is not UTF-8: built-in", false,
       [](SourceBed& b) {
         // Neither 0xFF nor 0xFE can occur in UTF-8, so the file opens and reads but is refused as
         // text.
         write_file(b.bed.models_dir() / "left_hand.urdf", "\xff\xfe");
       },
       "", Level::Warn,
       "online hand_model: failed to read user hand model ({models}/left_hand.urdf), trying "
       "fallback: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bed for each case gives it its own store, directories and log, so files from one case
    // can't satisfy another.
    SourceBed b;
    c.setup(b);
    const auto model = load_hand_model(*b.store, c.right);
    const auto builtin = builtin_hand_model(c.right);
    if (c.file_text.empty()) {
      // Pointer equality: falling back must hand out the shared built-in model, not a copy of its
      // text.
      EXPECT_EQ(model, builtin);
    } else {
      EXPECT_EQ(model->text, c.file_text);
    }
    // This holds for the built-in model as well, so a reader of the parameter sees the model in
    // use whatever its source.
    EXPECT_EQ(content(*b.store), model->text) << "hand_model_content holds the text in use";
    std::string want = c.message;
    const std::string models = b.bed.models_dir().string();
    // Only the first occurrence of each key is replaced, so a message may contain each placeholder
    // once. {user} is the directory above {models}.
    for (auto [key, value] : {std::pair<std::string, std::string>{"{models}", models},
                              {"{user}", fs::path(models).parent_path().string()}}) {
      if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
    }
    // The message only has to be among those of its level; a load may log others as well.
    const auto said = b.bed.messages(c.level, kShared);
    EXPECT_NE(std::find(said.begin(), said.end(), want), said.end())
        << "wanted: " << want << "\nfirst: " << (said.empty() ? "" : said[0]);
  }
}

TEST(HandModelSources, OfflineResolutionLeavesTheContentAlone) {
  SourceBed b;
  write_file(b.bed.models_dir() / "right_hand.urdf", "mine");
  // The label becomes the prefix of the log message, and the final false keeps the call from
  // writing hand_model_content.
  auto offline = resolve_hand_model_path(*b.store, true, "offline", false);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->text, "mine");
  EXPECT_EQ(offline->path, b.bed.models_dir() / "right_hand.urdf");
  EXPECT_EQ(content(*b.store), "<unset>");
  auto said = b.bed.messages(Level::Info, kShared);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].starts_with("offline hand_model: loading user hand model from "));

  // Without a label the message says "online", and the final true stores the text in
  // hand_model_content.
  auto online = resolve_hand_model_path(*b.store, true, std::nullopt, true);
  ASSERT_TRUE(online);
  EXPECT_EQ(content(*b.store), "mine");
  said = b.bed.messages(Level::Info, kShared);
  // The log accumulates over the test, so the second call's message is at index 1.
  ASSERT_EQ(said.size(), 2u);
  EXPECT_TRUE(said[1].starts_with("online hand_model: loading user hand model from "));
}

TEST(HandModelSources, TheCacheHoldsUntilTheSourceChanges) {
  SourceBed b;
  write_file(b.bed.models_dir() / "right_hand.urdf", "first");
  const auto first = load_hand_model(*b.store, true);
  EXPECT_EQ(first->text, "first");
  write_file(b.bed.models_dir() / "right_hand.urdf", "second");
  // The same pointer comes back although the file now says "second": the cache doesn't watch file
  // contents.
  EXPECT_EQ(load_hand_model(*b.store, true), first) << "edited in place: not seen";
  const auto generation = hand_models(*b.store).generation();
  // Naming the user's own file is a change of source, though it reads the same file.
  ASSERT_TRUE(b.store->set("calibration.hand_model_path",
                           (b.bed.models_dir() / "right_hand.urdf").string()));
  // Setting the path raises the generation by one, which makes the model kept for the old source
  // stale.
  EXPECT_EQ(hand_models(*b.store).generation(), generation + 1);
  // The new source resolves to the same file, which is now read again and gives "second".
  EXPECT_EQ(load_hand_model(*b.store, true)->text, "second");
  // The right side's model must not be served for the left. No left file exists, so the left slot
  // gets its built-in model.
  EXPECT_EQ(load_hand_model(*b.store, false), builtin_hand_model(false)) << "slots are per side";
}

TEST(HandModelSources, AUsersNewHandModelDropsTheModelsOfThatUsersStoresAlone) {
  ::kivo::log::ScopedCapture cap;
  auto hub = hub::SubscriptionHub::create();
  std::vector<std::shared_ptr<SdkParamStore>> stores;
  const std::vector<std::pair<std::string, std::optional<std::string>>> users{
      {"A", "alice"}, {"B", "alice"}, {"C", "bob"}, {"D", std::nullopt}};
  for (const auto& [sn, user] : users) {
    stores.push_back(std::make_shared<SdkParamStore>(sn, kGlove, user, ParamTable{}));
    // Each store gets a cached model up front, so an empty slot later can only come from the
    // invalidation.
    hand_models(*stores.back()).keep(Handedness::Right, builtin_hand_model(true), 0);
    // The update is given only a hub and a user name, so it reaches the stores through their
    // registration.
    hub->register_device(sn, kGlove, stores.back());
  }
  mark_user_hand_urdf_updated(*hub, "alice", Handedness::Right);
  for (std::size_t i = 0; i < stores.size(); ++i) {
    SCOPED_TRACE(users[i].first);
    const bool alice = i < 2;
    // Alice's two stores, A and B, go from generation 0 to 1 and lose their model. Bob's store and
    // the unbound one keep both.
    EXPECT_EQ(hand_models(*stores[i]).generation(), alice ? 1U : 0U);
    EXPECT_EQ(hand_models(*stores[i]).cached(Handedness::Right) == nullptr, alice);
  }
  EXPECT_EQ(cap.find("invalidated hand URDF cache (user='alice', sn='A', slot=Right)").size(), 1U);
  // Cleared so that the check below sees only what the call for an unknown user logs.
  cap.clear();
  mark_user_hand_urdf_updated(*hub, "nobody", Handedness::Left);
  EXPECT_TRUE(cap.find("mark_user_hand_urdf_updated").empty());
}

TEST(HandModelSources, ConcurrentFirstLoadsShareOneModel) {
  // Whether the two loads overlap depends on scheduling, so the race is repeated to make a
  // collision likelier.
  for (int round = 0; round < 20; ++round) {
    // A new store each round makes both loads first loads; reusing one would just hit the cache.
    SourceBed b;
    write_file(b.bed.models_dir() / "left_hand.urdf", "left");
    std::shared_ptr<const HandModelText> got[2];
    // Each thread writes its own element of `got`, and the join comes before either is read, so
    // the test adds no race of its own.
    std::thread t([&] { got[0] = load_hand_model(*b.store, false); });
    got[1] = load_hand_model(*b.store, false);
    t.join();
    // Equal text isn't enough: both callers must receive the same object, even if both began
    // before a model was cached.
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[0]->text, "left");
  }
}

}  // namespace
}  // namespace kivo::sdk::families::glove
