#pragma once

// Support of the bundle tests: the Python fixture script and small file helpers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/support.hpp"
#include "sdk/handedness.hpp"
#include "sdk/user/bundle_manifest.hpp"
#include "sdk/user/zip/zip_writer.hpp"

namespace kivo::sdk::bundle::testing {

namespace fs = std::filesystem;

struct CommandResult {
  int status = -1;
  std::string out;
};

/// Runs `bundle_fixtures.py` with `args`; its exit status and standard output.
inline CommandResult run_fixture(const std::vector<std::string>& args) {
  std::string command = std::string("/usr/bin/python3 '") + KIVO_BUNDLE_FIXTURES + "'";
  for (const auto& a : args) {
    command += " '";
    for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  CommandResult r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) r.out.append(buf, n);
  int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

using kivo::testing::read_file;
using kivo::testing::write_file;

/// A bag file from the fixture script; `options` such as {"--frames", "3"}.
inline void write_bag(const fs::path& path, std::vector<std::string> options = {}) {
  fs::create_directories(path.parent_path());
  options.insert(options.begin(), {"bag", path.string()});
  ASSERT_EQ(run_fixture(options).status, 0) << path;
}

/// Four good bags of run "run_1" (step1_a.bag .. step4_a.bag), two frames each,
/// made once by the fixture script.
inline const std::vector<std::pair<std::string, std::string>>& good_bags() {
  static const auto bags = [] {
    std::vector<std::pair<std::string, std::string>> out;
    const kivo::testing::TempDir tmp("kivo-bags");
    const fs::path& dir = tmp.path();
    for (int step = 1; step <= 4; ++step) {
      std::string name = "step" + std::to_string(step) + "_a.bag";
      run_fixture({"bag", (dir / name).string(), "--frames", "2"});
      out.emplace_back(name, read_file(dir / name));
    }
    return out;
  }();
  return bags;
}

/// A bundle to craft: a manifest and the entries beside it, written as a zip
/// by our writer. `valid()` is a complete version 3 bundle of one glove.
struct BundleBuilder {
  BundleManifest manifest;
  std::vector<std::pair<std::string, std::string>> entries;  ///< after manifest.json
  std::optional<std::string> manifest_text;                   ///< replaces the written manifest

  static BundleBuilder valid(std::string sn = "KG1A") {
    BundleBuilder b;
    b.manifest.created_at = "2026-01-02T03:04:05+00:00";
    b.manifest.owner = {"u_owner0001", "Alice", false};
    b.manifest.user = UserMeta{};
    b.add_hand_model(Handedness::Left, "<robot name=\"left\"/>");
    b.manifest.user->hand_models.right = {ComponentState::Missing, ComponentReason::FileMissing,
                                          "user/hand-models/right_hand.urdf", std::nullopt};
    b.add_device(sn, true, 1.5, true);
    return b;
  }

  void add_hand_model(Handedness side, std::string content) {
    std::string entry = side == Handedness::Left ? "user/hand-models/left_hand.urdf"
                                                 : "user/hand-models/right_hand.urdf";
    auto& meta = side == Handedness::Left ? manifest.user->hand_models.left
                                          : manifest.user->hand_models.right;
    meta = {ComponentState::Present, std::nullopt, entry, base::sha256_hex(content)};
    entries.emplace_back(entry, std::move(content));
  }

  DeviceManifest& add_device(const std::string& sn, bool model, std::optional<double> sensitivity,
                             bool run) {
    DeviceManifest d;
    d.device_sn = sn;
    if (model) {
      std::string st = "safetensors of " + sn, npz = "npz of " + sn;
      d.tactile.model = {ComponentState::Present, std::nullopt, base::sha256_hex(st),
                         base::sha256_hex(npz)};
      entries.emplace_back("devices/" + sn + "/tactile/contact.safetensors", st);
      entries.emplace_back("devices/" + sn + "/tactile/contact.npz", npz);
    } else {
      d.tactile.model = {ComponentState::Missing, ComponentReason::IncompletePair, std::nullopt,
                         std::nullopt};
    }
    d.tactile.params.sensitivity = sensitivity;
    if (run) {
      d.tactile.runs.push_back({ComponentState::Present, std::nullopt, "run_1", "u_owner0001"});
      for (const auto& [name, bytes] : good_bags()) {
        std::string entry = "devices/" + sn + "/tactile-runs/run_1/" + name;
        d.bags.push_back({entry, base::sha256_hex(bytes), 2});
        entries.emplace_back(entry, bytes);
      }
    }
    manifest.devices.push_back(std::move(d));
    return manifest.devices.back();
  }

  void write(const fs::path& path) const {
    zip::ZipWriter w(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(w.start_entry("manifest.json"));
    ASSERT_TRUE(w.write(manifest_text ? *manifest_text : write_manifest(manifest)));
    for (const auto& [name, bytes] : entries) {
      ASSERT_TRUE(w.start_entry(name));
      ASSERT_TRUE(w.write(std::string_view(bytes)));
    }
    ASSERT_TRUE(w.finish());
    ASSERT_TRUE(w.close());
  }
};

}  // namespace kivo::sdk::bundle::testing
