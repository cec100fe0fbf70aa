#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

#include "base/result.hpp"

namespace kivo::recording {

/// The recording's single error type; its text is the only form in which it
/// leaves the subsystem.
class RecordingError {
 public:
  using IsDisplayError = void;

  enum class Kind : std::uint8_t {
    InvalidConfig,
    ChannelNotFound,
    DuplicateChannel,
    UnsupportedSchema,
    AlreadyRecording,
    NotRecording,
    DiskFull,
    Io,
    McapWrite,
    McapFinish,
    Encode,
    ChannelRecorder,
    EncoderPanicked,
  };

  static RecordingError invalid_config(std::string t) { return {Kind::InvalidConfig, std::move(t)}; }
  static RecordingError channel_not_found(std::string t) { return {Kind::ChannelNotFound, std::move(t)}; }
  static RecordingError duplicate_channel(std::string topic) {
    return {Kind::DuplicateChannel, std::move(topic)};
  }
  static RecordingError unsupported_schema(std::uint16_t id) {
    RecordingError e{Kind::UnsupportedSchema, {}};
    e.schema_id_ = id;
    return e;
  }
  static RecordingError already_recording() { return {Kind::AlreadyRecording, {}}; }
  static RecordingError not_recording() { return {Kind::NotRecording, {}}; }
  /// `path` may hold any bytes; invalid UTF-8 prints as U+FFFD.
  static RecordingError disk_full(std::string path) { return {Kind::DiskFull, std::move(path)}; }
  static RecordingError io(std::error_code ec) { return {Kind::Io, ec.message()}; }
  static RecordingError mcap_write(std::string t) { return {Kind::McapWrite, std::move(t)}; }
  static RecordingError mcap_finish(std::string t) { return {Kind::McapFinish, std::move(t)}; }
  static RecordingError encode(std::string t) { return {Kind::Encode, std::move(t)}; }
  static RecordingError channel_recorder(std::string t) {
    return {Kind::ChannelRecorder, std::move(t)};
  }
  static RecordingError encoder_panicked(std::string t) {
    return {Kind::EncoderPanicked, std::move(t)};
  }

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  RecordingError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint16_t schema_id_ = 0;
};

template <class T>
using RecordingResult = std::expected<T, RecordingError>;

}  // namespace kivo::recording
