/*
 * Turns a model directory into a contact calibration, with or without network weights, and tells a
 * running handler when to load again. A directory from model_dir goes through model_files to the
 * shared load template, which compares the two files' times, runs a reader and picks between the
 * result and the defaults. The npz path runs from bytes through an in-memory archive to named
 * arrays, then to length and range checks in load_npz. The loaders keep no state; what a handler
 * last saw lives in its ModelWatch, which new_watch fills and poll_model_change updates.
 */
#include "sdk/algorithms/contact_baseline.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "sdk/algorithms/npy.hpp"
#include "sdk/params/param_store.hpp"
#include "sdk/user/paths.hpp"
#include "sdk/user/zip/zip_reader.hpp"

namespace kivo::sdk::algorithms::contact_baseline {
namespace {

SdkError internal(std::string text) { return SdkError::internal(std::move(text)); }

// Nanoseconds are kept so that two files written within the same second can still be put in order
// by load.
std::optional<FileTime> mtime(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The size cap goes to the reader itself, and its error text gains the path, since the caller's
// log line does not otherwise say which of the two files failed.
SdkResult<std::string> read_file(const fs::path& p) {
  auto bytes = base::read_regular_file(p, kMaxFileBytes);
  if (!bytes) return std::unexpected(internal(fmt::format("read {}: {}", p.string(), bytes.error())));
  return std::move(*bytes);
}

// A view without a copy: the string must outlive each use of the span.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The archive reader works on a file descriptor: the bytes go into an
// anonymous memory file.
zip::ZipResult<zip::ZipArchive> open_archive(std::span<const std::uint8_t> bytes) {
  const int fd = ::memfd_create("contact.npz", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(zip::ZipError{base::errno_text(errno)});
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop resumes at done; an interrupted call is
  // simply repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it before the text is made.
      const int e = errno;
      ::close(fd);
      return std::unexpected(zip::ZipError{base::errno_text(e)});
    }
    done += static_cast<std::size_t>(n);
  }
  return zip::ZipArchive::open(fd);
}

// One `<name>.npy` entry: none when absent; errors are the reader's text.
std::expected<std::optional<std::vector<std::uint8_t>>, FileFormatError> entry_bytes(
    const zip::ZipArchive& archive, std::string_view name) {
  const std::string file = fmt::format("{}.npy", name);
  const auto& entries = archive.entries();
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const zip::ZipEntryInfo& e) { return e.name == file; });
  if (it == entries.end()) return std::nullopt;
  // The recorded size is checked before it is used to allocate the output buffer.
  if (it->uncompressed_size > kMaxFileBytes) {
    return std::unexpected(FileFormatError(fmt::format("entry inflates to {} bytes, more than {}",
                                                       it->uncompressed_size, kMaxFileBytes)));
  }
  auto reader = archive.entry(static_cast<std::size_t>(it - entries.begin()));
  if (!reader) return std::unexpected(FileFormatError(reader.error().text));
  // The reader stops at the recorded size and checks the CRC.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(it->uncompressed_size));
  std::size_t have = 0;
  for (;;) {
    // Once the buffer is full, reading goes on into one spare byte. An empty span could not tell
    // the end of the entry from a lack of room; with the spare byte, 0 means the end and 1 means
    // the entry is longer than recorded. An entry of recorded size 0 uses the spare byte from the
    // start.
    std::uint8_t spill = 0;
    std::span<std::uint8_t> into =
        have < out.size() ? std::span(out).subspan(have) : std::span(&spill, 1);
    auto n = reader->read(into);
    if (!n) return std::unexpected(FileFormatError(n.error().text));
    if (*n == 0) break;
    if (have >= out.size()) {
      return std::unexpected(FileFormatError("entry longer than its recorded size"));
    }
    have += *n;
  }
  if (have != out.size()) {
    return std::unexpected(FileFormatError("entry shorter than its recorded size"));
  }
  return out;
}

// Opens field `name`: its parsed array, or none when absent.
struct Field {
  // Kept beside the array parsed from it, so the source buffer lives as long as the array does.
  std::vector<std::uint8_t> bytes;
  npy::Array array;
};
SdkResult<std::optional<Field>> open_field(const zip::ZipArchive& archive, std::string_view name) {
  auto bytes = entry_bytes(archive, name);
  if (!bytes) {
    return std::unexpected(internal(fmt::format("npz field {}: open: {}", name, bytes.error())));
  }
  if (!*bytes) return std::nullopt;
  Field f{std::move(**bytes), {}};
  // Parsing runs on the bytes already moved into f. Moving a vector hands over its buffer, so
  // addresses inside it stay valid when the Field is moved out to the caller.
  auto array = npy::parse(f.bytes);
  if (!array) {
    return std::unexpected(internal(fmt::format("npz field {}: open: {}", name, array.error())));
  }
  f.array = std::move(*array);
  return std::optional<Field>(std::move(f));
}

// Turns absence into an error; open_field leaves that choice to the caller, which is how the
// optional fields get their defaults.
SdkResult<Field> required(const zip::ZipArchive& archive, std::string_view name) {
  auto f = open_field(archive, name);
  if (!f) return std::unexpected(std::move(f.error()));
  if (!*f) return std::unexpected(internal(fmt::format("npz field {}: missing", name)));
  return std::move(**f);
}

template <class T>
SdkResult<std::vector<T>> values(std::expected<std::vector<T>, FileFormatError> v,
                                 std::string_view name, std::string_view as) {
  // Puts the field and the attempted conversion before the reader's text, as in "npz field
  // valid_mask: as u8: ...".
  if (!v) return std::unexpected(internal(fmt::format("npz field {}: {}: {}", name, as, v.error())));
  return std::move(*v);
}

SdkResult<std::vector<double>> read_f64_field(const zip::ZipArchive& archive,
                                              std::string_view name) {
  auto f = required(archive, name);
  if (!f) return std::unexpected(std::move(f.error()));
  return values(npy::as_f64(f->array), name, "as f64");
}

// A z_threshold of 743 values gives "contact_baseline: z_threshold length 743 != 744".
SdkResult<void> check_len(std::string_view name, std::size_t actual, std::size_t expected) {
  if (actual == expected) return {};
  return std::unexpected(
      internal(fmt::format("contact_baseline: {} length {} != {}", name, actual, expected)));
}

// A float as the model tooling prints it: NaN, inf, -inf, 1.5.
std::string float_text(float v) {
  // fmt alone would print this in lower case, as "nan".
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

// Log texts asserted by tests.
struct LoaderTexts {
  std::string_view stale;            ///< "{}": the safetensors path
  // The log target of the incompatible text; the stale text is logged under kTarget instead.
  std::string_view incompatible_target;
  std::string_view incompatible;     ///< sn, error text, 744
};

// The placeholders are filled by position in load, through fmt::runtime, so their number and order
// must match the arguments there and in the binary texts below.
constexpr LoaderTexts kResidualTexts{
    "contact_baseline: npz newer than weights at {} (interrupted publish?); skipping load",
    "kivo_sdk::devices::kivo_glove::handlers::tactile_residual",
    "tactile_residual: contact model INCOMPATIBLE for sn={}: {}; expected {}-dim (24x31). "
    "Fail-closed: NOT publishing residual until a 744-dim contact model is provided (no "
    "all-zero 'no contact' output)."};
constexpr LoaderTexts kBinaryTexts{
    "contact_baseline: npz newer than weights at {} (interrupted publish?); skipping calibration "
    "load",
    "kivo_sdk::devices::kivo_glove::handlers::tactile_binary",
    "tactile_binary: contact calibration INCOMPATIBLE for sn={}: {}; expected {}-dim (24x31). "
    "Fail-closed: NOT publishing binary until a 744-dim contact model is provided (no all-zero "
    "'no contact' output)."};

// The load decision both loaders share; `read` does the reading and parsing
// of whatever that loader needs.
template <class T, class Read>
Loaded<T> load(const std::optional<fs::path>& dir, std::string_view sn, const LoaderTexts& texts,
               T fallback, Read&& read) {
  const auto files = model_files(dir);
  if (!files) return {std::move(fallback), false};
  const auto& [weights, npz] = *files;
  const auto weights_time = mtime(weights);
  const auto npz_time = mtime(npz);
  // A file without a readable time, such as a missing one, counts as having no model: the defaults
  // are returned and the handler is not told to stay silent.
  if (!weights_time || !npz_time) return {std::move(fallback), false};
  // The weights must be written last for a pair to be accepted. Equal times pass; with weights at
  // 100 s and the npz at 100 s plus 1 ns, the pair is taken for a half-finished publish and
  // skipped.
  if (*npz_time > *weights_time) {
    KIVO_WARN(kTarget, fmt::runtime(texts.stale), weights.string());
    return {std::move(fallback), false};
  }
  SdkResult<T> got = read(weights, npz);
  if (!got) {
    KIVO_ERROR(texts.incompatible_target, fmt::runtime(texts.incompatible), sn,
               got.error().message(), kTaxels);
    // Both files are present and in order but reading or parsing failed, so this is the one path
    // that sets fail_closed. The fallback is still returned to keep value well formed.
    return {std::move(fallback), true};
  }
  return {std::move(*got), false};
}

}  // namespace

// The vectors have the lengths load_npz insists on, so code that indexes by taxel or state works
// the same on defaults and on loaded data.
ContactCalibration default_calibration() {
  ContactCalibration c;
  c.z_threshold.assign(kTaxels, std::numeric_limits<float>::infinity());
  c.valid_mask.assign(kTaxels, 0);
  c.state_mean.assign(kStateDim, 0.0);
  c.state_std.assign(kStateDim, 1.0);
  c.bias_offset.assign(kTaxels, 0.0F);
  c.thr_scale_user = 1.0F;
  return c;
}

ContactModel default_model() { return {default_calibration(), baseline_mlp_fast::zero_weights()}; }

// None is not an error: passed on to the loaders it leads to the defaults with fail_closed unset.
std::optional<fs::path> model_dir(const SdkParamStore& store) {
  auto user = store.current_user_id();
  if (!user) return std::nullopt;
  auto paths = user::tactile_model_paths(*user, store.device_sn());
  if (!paths) return std::nullopt;
  return std::move(paths->dir);
}

std::optional<std::pair<fs::path, fs::path>> model_files(const std::optional<fs::path>& dir) {
  // The empty test must come before front(), which is undefined on an empty string. Nothing here
  // checks that the files exist; load finds that out when it asks for their times.
  if (!dir || dir->empty() || dir->native().front() != '/') return std::nullopt;
  return std::pair{*dir / "contact.safetensors", *dir / "contact.npz"};
}

// Stops at the first error. Fields are read in a fixed order and lengths are compared only
// afterwards, so a missing state_std is reported ahead of a z_threshold of the wrong length.
SdkResult<ContactCalibration> load_npz(std::span<const std::uint8_t> bytes) {
  auto archive = open_archive(bytes);
  if (!archive) {
    return std::unexpected(internal(fmt::format("contact_baseline: open NPZ: {}", archive.error().text)));
  }
  ContactCalibration c;
  {
    auto f = required(*archive, "z_threshold");
    if (!f) return std::unexpected(std::move(f.error()));
    auto v = values(npy::as_f32(f->array), "z_threshold", "as f32");
    if (!v) return std::unexpected(std::move(v.error()));
    c.z_threshold = std::move(*v);
  }
  {
    auto f = required(*archive, "valid_mask");
    if (!f) return std::unexpected(std::move(f.error()));
    auto v = values(npy::as_u8(f->array), "valid_mask", "as u8");
    if (!v) return std::unexpected(std::move(v.error()));
    c.valid_mask = std::move(*v);
  }
  // Pointers to members let one loop body fill both double vectors.
  for (auto [name, field] : {std::pair{"state_mean", &ContactCalibration::state_mean},
                             std::pair{"state_std", &ContactCalibration::state_std}}) {
    auto v = read_f64_field(*archive, name);
    if (!v) return std::unexpected(std::move(v.error()));
    c.*field = std::move(*v);
  }
  {
    // Optional: an absent field means a scale of 1, but a field that is present and malformed
    // fails the whole load.
    auto f = open_field(*archive, "thr_scale_user");
    if (!f) return std::unexpected(std::move(f.error()));
    c.thr_scale_user = 1.0F;
    if (*f) {
      auto v = values(npy::as_f32((*f)->array), "thr_scale_user", "as f32 scalar");
      if (!v) return std::unexpected(std::move(v.error()));
      // Must precede the [0] accesses below, since an empty array would have no first element.
      if (v->size() != 1) {
        return std::unexpected(internal(fmt::format(
            "npz field thr_scale_user: expected scalar (len 1), got len {}", v->size())));
      }
      // The clamp at the end cannot stand in for this test: NaN compares false with both bounds
      // and would pass through, and infinity would quietly become 2.0.
      if (!std::isfinite((*v)[0])) {
        return std::unexpected(internal(fmt::format(
            "npz field thr_scale_user: non-finite scalar {}", float_text((*v)[0]))));
      }
      c.thr_scale_user = (*v)[0];
    }
  }
  {
    auto f = open_field(*archive, "bias_offset");
    if (!f) return std::unexpected(std::move(f.error()));
    if (*f) {
      auto v = values(npy::as_f32((*f)->array), "bias_offset", "as f32");
      if (!v) return std::unexpected(std::move(v.error()));
      c.bias_offset = std::move(*v);
    } else {
      // An absent offset becomes 744 zeros, so it passes the length check below like a stored one.
      c.bias_offset.assign(kTaxels, 0.0F);
    }
  }
  for (auto [name, actual, expected] :
       {std::tuple{"z_threshold", c.z_threshold.size(), kTaxels},
        std::tuple{"valid_mask", c.valid_mask.size(), kTaxels},
        std::tuple{"state_mean", c.state_mean.size(), kStateDim},
        std::tuple{"state_std", c.state_std.size(), kStateDim},
        std::tuple{"bias_offset", c.bias_offset.size(), kTaxels}}) {
    if (auto ok = check_len(name, actual, expected); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Out-of-range scales are pulled in rather than refused: 0.1 becomes 0.3 and 5 becomes 2.0.
  c.thr_scale_user = std::clamp(c.thr_scale_user, 0.3F, 2.0F);
  return c;
}

Loaded<ContactModel> load_safetensors(const std::optional<fs::path>& dir, std::string_view sn) {
  auto loaded = load<ContactModel>(
      dir, sn, kResidualTexts, default_model(),
      [](const fs::path& weights, const fs::path& npz) -> SdkResult<ContactModel> {
        auto weight_bytes = read_file(weights);
        if (!weight_bytes) return std::unexpected(std::move(weight_bytes.error()));
        auto npz_bytes = read_file(npz);
        if (!npz_bytes) return std::unexpected(std::move(npz_bytes.error()));
        // The calibration is parsed before the weights, so when both are bad the logged error is
        // the calibration's.
        auto calibration = load_npz(as_bytes(*npz_bytes));
        if (!calibration) return std::unexpected(std::move(calibration.error()));
        auto w = baseline_mlp_fast::load_weights(as_bytes(*weight_bytes));
        if (!w) return std::unexpected(std::move(w.error()));
        KIVO_INFO(kTarget, "contact_baseline: loaded trained model from {}", weights.string());
        return ContactModel{std::move(*calibration), std::move(*w)};
      });
  return loaded;
}

Loaded<ContactCalibration> load_calibration(const std::optional<fs::path>& dir,
                                            std::string_view sn) {
  // The weights are not opened here, yet load still needs the file's time, so an npz on its own
  // yields the defaults.
  return load<ContactCalibration>(
      dir, sn, kBinaryTexts, default_calibration(),
      [](const fs::path& /*weights*/, const fs::path& npz) -> SdkResult<ContactCalibration> {
        auto npz_bytes = read_file(npz);
        if (!npz_bytes) return std::unexpected(std::move(npz_bytes.error()));
        return load_npz(as_bytes(*npz_bytes));
      });
}

ModelWatch new_watch(const std::optional<fs::path>& dir) {
  ModelWatch w;
  w.dir = dir;
  // Stays none when there is no usable directory or the file is missing, so the file's later
  // appearance counts as a change.
  if (auto files = model_files(dir)) w.weights_time = mtime(files->first);
  return w;
}

std::optional<ModelChange> poll_model_change(ModelWatch& watch, const SdkParamStore& store) {
  // Calls 1 to 29 return here; the 30th resets the counter and touches the file system.
  if (++watch.calls <= 29) return std::nullopt;
  watch.calls = 0;
  ModelWatch fresh = new_watch(model_dir(store));
  // Any difference in time counts, an older one included. The npz is not watched, so replacing it
  // alone triggers nothing.
  if (fresh.dir == watch.dir && fresh.weights_time == watch.weights_time) return std::nullopt;
  // Stored before returning, so a change is reported once: if the load that follows fails, it is
  // not tried again until the directory or the weights time changes. The directory is copied here
  // because fresh.dir is moved from below.
  watch.dir = fresh.dir;
  watch.weights_time = fresh.weights_time;
  return ModelChange{std::move(fresh.dir)};
}

std::string debug_dir(const std::optional<fs::path>& dir) {
  if (!dir) return "None";
  std::string out = "Some(\"";
  for (char c : dir->native()) {
    // Quotes and backslashes are escaped, so /a"b prints as Some("/a\"b"); other bytes pass
    // unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace kivo::sdk::algorithms::contact_baseline
