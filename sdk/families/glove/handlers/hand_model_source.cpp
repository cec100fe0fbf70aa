/*
 * Picks the URDF text a glove's solver is built from and keeps it cached per side. load_hand_model
 * asks the store's cache first; on a miss it lets resolve_hand_model_path look for a file and
 * takes the built-in model when that returns none. The text chosen on a miss is also written to
 * the store as hand_model_content. File problems end in a log line or a silent none, not in an
 * error for the caller.
 */
#include "sdk/families/glove/handlers/hand_model_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "sdk/families/glove/handlers/shared.hpp"
#include "sdk/families/glove/params.hpp"
#include "sdk/user/paths.hpp"

namespace kivo::sdk::families::glove::handlers::shared {
namespace {

namespace fs = std::filesystem;

std::string ascii_lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

// A path naming the other hand: "left" without "right" for a right hand,
// and the reverse.
bool names_opposite_hand(const fs::path& path, bool right) {
  // The whole path is searched, directories included, and a path holding both words or neither
  // passes for either hand: /left/right.urdf is accepted for a left hand too.
  const std::string lower = ascii_lower(path.string());
  const bool left_word = lower.find("left") != std::string::npos;
  const bool right_word = lower.find("right") != std::string::npos;
  return right ? left_word && !right_word : right_word && !left_word;
}

// The whole file as UTF-8 text, or the reason it is not.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(base::errno_text(errno));
  std::string text;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  // Saved before fclose, which may overwrite errno.
  const int error = std::ferror(f) != 0 ? errno : 0;
  std::fclose(f);
  if (error != 0) return std::unexpected(base::errno_text(error));
  // Checked on the whole text, because a multi-byte character may be split between two reads of
  // the buffer.
  if (!base::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

void publish_content(SdkParamStore& store, const std::string& text) {
  (void)store.set("hand_model_content", ParamValue(text));
}

}  // namespace

std::optional<HandModelFile> resolve_hand_model_path(SdkParamStore& store, bool right,
                                                     std::optional<std::string_view> label,
                                                     bool write_content) {
  const std::string_view l = label.value_or("online");
  auto user = store.current_user_id();
  if (!user) {
    KIVO_WARN(kTarget, "{} hand_model: SDK user unavailable (store unbound); using built-in default URDF",
              l);
    return std::nullopt;
  }
  if (user->empty()) {
    KIVO_INFO(kTarget, "{} hand_model: default SDK user uses built-in default URDF", l);
    return std::nullopt;
  }

  std::optional<std::string> custom;
  if (auto value = store.get_checked(kHandModelPathKey)) {
    // A value that is not a string, or is empty, counts as no custom path.
    if (const std::string* s = value->as_string(); s && !s->empty()) custom = *s;
  }
  std::string_view source;
  fs::path path;
  // When true, the custom path itself is not opened; the file of the side is looked up instead, so
  // a stored path to the left model makes a right hand look for its right model.
  bool managed = false;
  if (custom) {
    // A path into the user's own models directory means that directory's file of the side.
    if (auto again = store.current_user_id()) {
      managed = user::is_sdk_managed_hand_model(*again, *custom) ||
                user::is_staged_hand_model_file(*again, *custom);
    }
  }
  if (custom && !managed) {
    source = "custom hand_model_path";
    path = *custom;
  } else {
    auto own = user::hand_model_path(*user, right ? Handedness::Right : Handedness::Left);
    // With an error code, is_regular_file returns false instead of throwing, so a missing file
    // quietly means no user model.
    std::error_code ec;
    if (!own || !fs::is_regular_file(*own, ec)) return std::nullopt;
    source = "user hand model";
    path = std::move(*own);
  }

  // The user's own file goes through this check as well as a custom path.
  if (names_opposite_hand(path, right)) {
    KIVO_WARN(kTarget,
              "{} hand_model: hand_side={} but selected URDF path looks like opposite hand ({}), "
              "ignoring it",
              l, right ? "Right" : "Left", path.string());
    return std::nullopt;
  }
  KIVO_INFO(kTarget, "{} hand_model: loading {} from {}", l, source, path.string());
  auto text = read_text(path);
  if (!text) {
    KIVO_WARN(kTarget, "{} hand_model: failed to read {} ({}), trying fallback: {}", l, source,
              path.string(), text.error());
    return std::nullopt;
  }
  // Has to come before the return, which moves the text out.
  if (write_content) publish_content(store, *text);
  return HandModelFile{std::move(*text), std::move(path)};
}

std::shared_ptr<const HandModelText> load_hand_model(SdkParamStore& store, bool right) {
  const Handedness side = right ? Handedness::Right : Handedness::Left;
  HandModels& models = hand_models(store);
  // A hit returns at once, without reading a file or writing hand_model_content again.
  if (auto cached = models.cached(side)) return cached;
  // Read before resolving: a change meanwhile keeps this model out of the cache.
  const std::uint64_t generation = models.generation();
  std::shared_ptr<const HandModelText> model;
  if (auto file = resolve_hand_model_path(store, right, std::nullopt, true)) {
    model = std::make_shared<const HandModelText>(std::move(file->text));
  } else {
    KIVO_INFO(kTarget, "hand_model: using built-in {} hand URDF", right ? "RIGHT" : "LEFT");
    model = builtin_hand_model(right);
    publish_content(store, model->text);
  }
  return models.keep(side, std::move(model), generation);
}

}  // namespace kivo::sdk::families::glove::handlers::shared
