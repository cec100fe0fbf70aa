#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/telemetry/capture_event.hpp"
#include "sdk/telemetry/store.hpp"

namespace kivo::sdk::telemetry::testing {

namespace fs = std::filesystem;

/// What queue_file_check.py (Python's gzip and struct) reads in each file.
inline std::vector<nlohmann::json> python_read(const std::vector<fs::path>& files) {
  std::string command = std::string("/usr/bin/python3 ") + KIVO_QUEUE_FILE_CHECK;
  for (const auto& f : files) command += " '" + f.string() + "'";
  std::vector<nlohmann::json> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    out.push_back(nlohmann::json::parse(line));
    line.clear();
  }
  ::pclose(pipe);
  return out;
}

/// The four fields of each event, as the Python reader lists them.
inline nlohmann::json as_records(const std::vector<CaptureEvent>& events) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : events) out.push_back({e.event, e.distinct_id, e.properties, e.timestamp});
  return out;
}

/// `n` distinct events named "e<first>", "e<first+1>", ...
inline std::vector<CaptureEvent> numbered_events(int n, int first = 0) {
  std::vector<CaptureEvent> out;
  for (int i = first; i < first + n; ++i) {
    out.push_back({"e" + std::to_string(i), "id", R"({"k":1})", "2026-07-21T08:30:15+00:00"});
  }
  return out;
}

/// Names of the entries in `dir`, sorted, hidden ones included.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

/// Every event in the queue files of `dir`, oldest file first.
inline std::vector<CaptureEvent> queued_events(const fs::path& dir) {
  std::vector<CaptureEvent> out;
  auto files = store::list_queue_files(dir);
  if (!files) return out;
  for (const auto& f : *files) {
    auto events = store::read_queue_file(f);
    if (events) out.insert(out.end(), events->begin(), events->end());
  }
  return out;
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace kivo::sdk::telemetry::testing
