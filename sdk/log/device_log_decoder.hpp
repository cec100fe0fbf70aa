#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

/// Decoding of device log frames: the stream frame, its rzCOBS framing, then
/// deferred-format (defmt) frames whose strings live in the firmware ELF's
/// `.defmt` symbols.
namespace kivo::sdk::log {

/// One frame of the device's `log` stream, all little-endian:
///   0  u64 timestamp
///   8  u16 data length N
///   10 N   data (one rzCOBS-encoded deferred-format frame)
/// Bytes after 10 + N are ignored.
struct LogFrame {
  std::uint64_t timestamp = 0;
  /// Borrows the frame's bytes.
  std::span<const std::uint8_t> data;
};

/// Nothing when the frame is shorter than 10 or than 10 + N bytes.
[[nodiscard]] std::optional<LogFrame> parse_log_frame(std::span<const std::uint8_t> frame);

/// The raw file record of a frame: its first 10 + N bytes unchanged.
std::vector<std::uint8_t> log_record(const LogFrame& frame);

/// Failure of building a decoder or of decoding one frame.
struct DecoderError {
  using IsDisplayError = void;
  enum class Kind : std::uint8_t { Read, Parse, NoTable, FrameEncoding, FrameContent, Lock };
  Kind kind = Kind::Parse;
  /// Read: the file's path.
  std::string path;
  /// Read: the OS error text; Parse: the table reader's text; FrameContent:
  /// the reason ("unexpected end of data" or "malformed frame").
  std::string detail;

  std::string message() const;
};

/// Undoes rzCOBS (read from the last byte towards the first). The result may
/// end in zero padding. Nothing on a 0x00 byte or when input runs out.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> rzcobs_decode(
    std::span<const std::uint8_t> data);

/// One decoded frame: level text ("Trace" .. "Error", empty for println)
/// and the message with its arguments formatted.
struct DecodedFrame {
  std::string level;
  std::string message;
};

/// The string table of one firmware ELF. Immutable after construction, so
/// one decoder may be shared by threads.
class DeviceLogDecoder {
 public:
  /// Reads the file and its `.defmt` table. Untrusted input: nothing in it
  /// runs and every offset is checked.
  [[nodiscard]] static std::expected<DeviceLogDecoder, DecoderError> from_elf_file(
      const std::filesystem::path& path);
  [[nodiscard]] static std::expected<DeviceLogDecoder, DecoderError> from_elf_bytes(
      std::vector<std::uint8_t> bytes);

  /// Decodes the data bytes of one device log frame (rzCOBS encoded).
  [[nodiscard]] std::expected<DecodedFrame, DecoderError> decode(
      std::span<const std::uint8_t> data) const;

  struct Entry {
    /// "defmt_info", "defmt_println", "defmt_fmt", ... without the level mapping.
    std::string tag;
    std::string format;
  };

 private:
  DeviceLogDecoder() = default;

  std::map<std::uint16_t, Entry> entries_;
  std::optional<std::string> timestamp_format_;

  friend class FrameReader;
};

}  // namespace kivo::sdk::log
