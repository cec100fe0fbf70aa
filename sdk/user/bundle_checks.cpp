#include "sdk/user/bundle_checks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/core.h>

#include "base/regular_file.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/user/bundle_io.hpp"

namespace kivo::sdk {

namespace user {

SdkResult<void> validate_path_segment(std::string_view segment) {
  auto refuse = [&] {
    return std::unexpected(
        SdkError::InvalidData{"unsafe path segment: " + base::debug_quote(segment)});
  };
  if (segment.empty() || segment == "." || segment == "..") return refuse();
  for (std::string_view rest = segment; !rest.empty();) {
    auto ch = base::decode_utf8(rest);
    if (!ch) return refuse();
    char32_t c = ch->code_point;
    if (c <= 0x1F || c == '/' || c == '\\' || (c >= 0x7F && c <= 0x9F)) return refuse();
    rest.remove_prefix(ch->length);
  }
  return {};
}

}  // namespace user

namespace bundle {

namespace {

SdkError invalid(std::string text) { return SdkError::InvalidData{std::move(text)}; }
namespace ie = internal_error;

std::string_view side_word(Handedness side) { return side == Handedness::Left ? "left" : "right"; }

/// Whether `path` exists, following links, as a plain existence test sees it.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

user::UserDataError bag_error(std::string text) {
  return user::UserDataError::bag_contract(std::move(text));
}

/// Little-endian reader over a bag file; checks each length before it reads.
class BagReader {
 public:
  explicit BagReader(std::span<const std::uint8_t> in) : in_(in) {}

  std::expected<std::uint64_t, user::UserDataError> fixed(std::size_t width) {
    if (in_.size() - pos_ < width) {
      return std::unexpected(
          bag_error(fmt::format("unexpected end of input at byte {}", in_.size())));
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{in_[pos_ + i]} << (8 * i);
    pos_ += width;
    return v;
  }

  std::expected<std::string_view, user::UserDataError> text() {
    std::size_t at = pos_;
    std::uint64_t len = KIVO_TRY(fixed(8));
    if (len > in_.size() - pos_) {
      return std::unexpected(
          bag_error(fmt::format("text length {} at byte {} overruns the input", len, at)));
    }
    std::string_view s(reinterpret_cast<const char*>(in_.data() + pos_),
                       static_cast<std::size_t>(len));
    if (!base::is_valid_utf8(s)) {
      return std::unexpected(bag_error(fmt::format("text at byte {} is not valid UTF-8", at)));
    }
    pos_ += static_cast<std::size_t>(len);
    return s;
  }

  /// Skips a sequence of `width`-byte elements and returns its length. The
  /// count is compared by division, so no count can wrap past the check.
  std::expected<std::uint64_t, user::UserDataError> sequence(std::size_t width) {
    std::size_t at = pos_;
    std::uint64_t count = KIVO_TRY(fixed(8));
    if (count > (in_.size() - pos_) / width) {
      return std::unexpected(bag_error(
          fmt::format("sequence of {} elements at byte {} overruns the input", count, at)));
    }
    pos_ += static_cast<std::size_t>(count) * width;
    return count;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

struct BagRecord {
  std::string_view schema;
  std::uint32_t frames = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint64_t t_len = 0;
  std::uint64_t qpos_len = 0;
  std::uint64_t pressure_len = 0;
};

std::expected<BagRecord, user::UserDataError> decode_bag(std::span<const std::uint8_t> bytes) {
  BagReader r(bytes);
  BagRecord bag;
  bag.schema = KIVO_TRY(r.text());
  for (int i = 0; i < 3; ++i) KIVO_TRY(r.text());  // not checked, but must decode
  bag.frames = static_cast<std::uint32_t>(KIVO_TRY(r.fixed(4)));
  bag.rows = static_cast<std::uint16_t>(KIVO_TRY(r.fixed(2)));
  bag.cols = static_cast<std::uint16_t>(KIVO_TRY(r.fixed(2)));
  bag.t_len = KIVO_TRY(r.sequence(8));
  bag.qpos_len = KIVO_TRY(r.sequence(8));
  bag.pressure_len = KIVO_TRY(r.sequence(4));
  return bag;  // bytes after the record are ignored
}

}  // namespace

SdkResult<fs::path> safe_entry_path(std::string_view name) {
  auto refuse = [&] { return std::unexpected(invalid(fmt::format("unsafe zip entry: {}", name))); };
  // A NUL would cut the path short in every system call.
  if (name.starts_with('/') || name.find('\0') != std::string_view::npos) return refuse();
  fs::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = std::min(name.find('/', start), name.size());
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return refuse();
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

std::string hand_model_component_name(Handedness side) {
  return fmt::format("hand_model.{}", side_word(side));
}

std::string hand_model_entry_name(Handedness side) {
  return fmt::format("{}/{}/{}", "user", "hand-models",
                     side == Handedness::Left ? "left_hand.urdf" : "right_hand.urdf");
}

std::string device_entry_name(std::string_view device_sn, std::string_view relative) {
  return fmt::format("devices/{}/{}", device_sn, relative);
}

SdkResult<fs::path> check_hand_model_entry(Handedness side, std::string_view manifest_path) {
  fs::path normalised = KIVO_TRY(safe_entry_path(manifest_path));
  std::string expected = hand_model_entry_name(side);
  if (normalised != fs::path(expected)) {
    return std::unexpected(invalid(fmt::format("hand model path {} does not match expected {}",
                                               base::debug_quote(manifest_path), expected)));
  }
  return normalised;
}

SdkResult<std::string> sha256_file_hex(const fs::path& path) {
  base::Sha256 hash;
  auto read = base::read_file_chunks(path, [&](std::string_view chunk) {
    hash.update(chunk);
    return true;
  });
  if (!read) {
    return std::unexpected(ie::read_failed(path.string(), base::errno_text(read.error())));
  }
  return hash.hex_digest();
}

SdkResult<void> verify_sha256(const fs::path& path, std::string_view expected,
                              std::string_view component, std::vector<std::uint8_t>* contents) {
  if (!path_exists(path)) {
    return std::unexpected(invalid(fmt::format("bundle missing {}: {}", component, path.string())));
  }
  std::string actual;
  if (contents != nullptr) {
    auto bytes = io::read_file(path);
    if (!bytes) {
      return std::unexpected(ie::read_failed(path.string(), bytes.error().message()));
    }
    *contents = std::move(*bytes);
    actual = base::sha256_hex(std::span<const std::uint8_t>(*contents));
  } else {
    actual = KIVO_TRY(sha256_file_hex(path));
  }
  if (actual != expected) {
    return std::unexpected(
        invalid(fmt::format("{} sha256 mismatch: {} != {}", component, actual, expected)));
  }
  return {};
}

SdkResult<std::vector<RunBag>> collect_run_bags(const DeviceManifest& device,
                                                const fs::path& staging,
                                                std::string_view run_name) {
  std::vector<RunBag> bags;
  for (const BagMeta& bag : device.bags) {
    fs::path normalised = KIVO_TRY(safe_entry_path(bag.path));
    std::vector<std::string> parts;
    for (const auto& part : normalised) parts.push_back(part.string());
    auto part = [&](std::size_t i) -> std::string_view {
      return i < parts.size() ? std::string_view(parts[i]) : std::string_view();
    };
    if (part(0) != "devices") {
      return std::unexpected(ie::bag_outside_devices(bag.path));
    }
    if (part(1) != device.device_sn) {
      return std::unexpected(ie::bag_of_other_glove(device.device_sn, bag.path));
    }
    if (part(2) != "tactile-runs") {
      return std::unexpected(ie::bag_outside("tactile-runs", bag.path));
    }
    // Normalised parts are plain names; only a missing one can fail here.
    if (parts.size() < 4) {
      return std::unexpected(
          invalid(fmt::format("bag path does not belong to run {}: {}", run_name, bag.path)));
    }
    if (part(3) != run_name) continue;  // another run's bag
    if (parts.size() < 5) {
      return std::unexpected(invalid(fmt::format("bag path has no filename: {}", bag.path)));
    }
    if (parts.size() > 5) {
      return std::unexpected(invalid(fmt::format("bag path is too deep: {}", bag.path)));
    }
    bags.push_back(RunBag{staging / normalised, parts[4]});
  }
  if (bags.empty()) {
    return std::unexpected(ie::run_without_bags(run_name));
  }
  std::set<std::string_view> names;
  for (const RunBag& bag : bags) {
    if (!names.insert(bag.file_name).second) {
      return std::unexpected(ie::duplicate_bag(run_name, bag.file_name));
    }
  }
  std::vector<std::string> paths;
  for (const RunBag& bag : bags) paths.push_back(bag.source.string());
  if (!is_complete_run(run_name, paths)) {
    return std::unexpected(ie::run_incomplete(run_name, kMotionSteps));
  }
  return bags;
}

bool is_complete_run(std::string_view run_name, std::span<const std::string> bag_paths) {
  if (!run_name.starts_with("run_") || run_name.ends_with(".partial")) return false;
  for (int step = 1; step <= kMotionSteps; ++step) {
    std::string prefix = fmt::format("step{}_", step);
    bool found = std::any_of(bag_paths.begin(), bag_paths.end(), [&](const std::string& path) {
      std::string_view name(path);
      if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
      }
      return name.starts_with(prefix) && name.ends_with(".bag");
    });
    if (!found) return false;
  }
  return true;
}

std::expected<std::uint32_t, user::UserDataError> check_bag_contract(
    std::span<const std::uint8_t> bytes) {
  auto decoded = decode_bag(bytes);
  if (!decoded) {
    return std::unexpected(bag_error(fmt::format("bag decode failed: {}", decoded.error())));
  }
  const BagRecord& bag = *decoded;
  if (bag.schema != kBagSchema) {
    return std::unexpected(
        bag_error(fmt::format("bag schema {} != {}", base::debug_quote(bag.schema), kBagSchema)));
  }
  if (bag.rows != kTactileRows || bag.cols != kTactileCols) {
    return std::unexpected(bag_error(fmt::format("bag tactile dims {}x{} != expected {}x{}",
                                                 bag.rows, bag.cols, kTactileRows, kTactileCols)));
  }
  if (bag.t_len != bag.frames) {
    return std::unexpected(
        bag_error(fmt::format("bag t len {} != frames {}", bag.t_len, bag.frames)));
  }
  std::uint64_t qpos = std::uint64_t{bag.frames} * kJointPositions;
  if (bag.qpos_len != qpos) {
    return std::unexpected(bag_error(
        fmt::format("bag qpos len {} != frames*{} = {}", bag.qpos_len, kJointPositions, qpos)));
  }
  std::uint64_t pressure = std::uint64_t{bag.frames} * kTactilePixels;
  if (bag.pressure_len != pressure) {
    return std::unexpected(bag_error(fmt::format("bag pressure len {} != frames*{} = {}",
                                                 bag.pressure_len, kTactilePixels, pressure)));
  }
  return bag.frames;
}

}  // namespace bundle
}  // namespace kivo::sdk
