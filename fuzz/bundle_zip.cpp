// User-data bundles as import and preview unpack them: the archive is
// written to a file in a sandbox and extracted into a staging directory
// beside it. Whatever the archive holds, nothing is made outside staging,
// and nothing inside it but directories and regular files. Each entry is
// also read on its own: never more bytes than the central directory
// records, and all of them when the read reaches the end.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>

#include "fuzz/support.hpp"
#include "sdk/user/bundle_extract.hpp"
#include "sdk/user/zip/zip_reader.hpp"

namespace fs = std::filesystem;
namespace bd = kivo::sdk::bundle;

namespace {

// An inflated entry of a 4 KiB archive stays far below this.
constexpr std::uint64_t kReadBudget = 8u << 20;

void read_entries(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  auto archive = kivo::zip::ZipArchive::open(fd);
  if (!archive) return;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    const auto& info = archive->entries()[i];
    auto entry = archive->entry(i);
    if (!entry) continue;
    std::uint64_t produced = 0;
    for (;;) {
      auto n = entry->read(buf);
      if (!n) break;
      if (*n == 0) {
        FUZZ_CHECK(produced == info.uncompressed_size);
        break;
      }
      produced += *n;
      FUZZ_CHECK(produced <= info.uncompressed_size);
      if (produced > kReadBudget) break;
    }
  }
}

// Everything under `dir` is a directory or a regular file.
void check_staging(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto status = e.symlink_status();
    FUZZ_CHECK(fs::is_directory(status) || fs::is_regular_file(status));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path sandbox = kivo::fuzz::scratch_dir() / "sandbox";
  const fs::path zip = kivo::fuzz::scratch_dir() / "bundle.zip";
  const fs::path staging = sandbox / "staging";
  fs::create_directories(staging);
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  read_entries(zip);
  (void)bd::extract_and_validate(zip, staging, bd::BundleLimits{1u << 20, 4u << 20});
  for (const auto& e : fs::directory_iterator(sandbox)) FUZZ_CHECK(e.path() == staging);
  check_staging(staging);
  fs::remove_all(sandbox);
  return 0;
}
