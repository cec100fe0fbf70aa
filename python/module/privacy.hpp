#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

/// The one-time privacy notice and the SDK storage file that remembers it.
namespace kivo::python {

/// `.kivo/sdk/storage.json` under `home`.
std::filesystem::path storage_file(const std::filesystem::path& home);

/// The notice's six lines, as printed; `styled` sets the title in bold
/// with terminal escape codes.
std::string privacy_notice_text(bool styled);

/// Prints the notice to `out` unless the storage file under `home` already
/// holds `privacy_notice_shown: true`, then records it there (other keys
/// stay). Never fails: an unreadable or unparsable file counts as empty and
/// write failures are ignored, so the notice shows again next time. An empty
/// `home` skips everything.
void show_privacy_notice_once(const std::filesystem::path& home, std::FILE* out);

}  // namespace kivo::python
