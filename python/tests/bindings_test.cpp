#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "python/module_init.hpp"
#include "python/telemetry_seam.hpp"
#include "python/values.hpp"

namespace py = pybind11;
namespace kp = kivo::python;

namespace {

// One interpreter for the whole binary, with a temporary HOME and the module
// registered as a built-in before start-up.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("kivo_py_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("KIVO_TELEMETRY_DISABLE", "TRUE", 1);
    PyImport_AppendInittab("kivo_sdk", &PyInit_kivo_sdk);
    guard_ = new py::scoped_interpreter();
  }
  // The interpreter is left running: SDK threads may outlive it otherwise.
  void TearDown() override { std::filesystem::remove_all(home_); }

 private:
  std::filesystem::path home_;
  py::scoped_interpreter* guard_ = nullptr;
};

[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Interpreter);

TEST(ModuleInit, ImportSharesTheProcessCells) {
  auto m = py::module_::import("kivo_sdk");
  EXPECT_EQ(m.attr("__version__").cast<std::string>(), "2026.7.21");
  // The module attribute is the cell the conversions raise.
  EXPECT_TRUE(m.attr("KivoException").is(kp::kivo_exception()));
  auto start = kp::recorded_telemetry_start();
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(*start, (kp::TelemetryStart{"", "", "sdk", "production"}));
}

TEST(TelemetrySwitch, OnlyOneOrTrueTurnsItOff) {
  struct Case {
    const char* value;
    bool off;
  };
  const Case cases[] = {{"1", true},  {"true", true},  {"TRUE", true},   {"True", true},
                        {"0", false}, {"yes", false},  {" 1", false},    {"", false},
                        {"true ", false}, {"\xff", false}, {nullptr, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(kp::telemetry_disabled(c.value), c.off) << (c.value ? c.value : "(unset)");
  }
  EXPECT_EQ(kp::telemetry_start_values(true).key, "");
  EXPECT_EQ(kp::telemetry_start_values(true).address, "");
  EXPECT_EQ(kp::telemetry_start_values(false).source, "sdk");
  EXPECT_EQ(kp::telemetry_start_values(false).environment, "production");
}

TEST(StatusWord, CodecKeepsOnlyThePublicBits) {
  struct Case {
    std::uint32_t raw;
    std::uint8_t ext_state;
    bool pos, vel, cur;
    std::uint32_t encoded;
    const char* name;
  };
  const Case cases[] = {
      {0xFFFFFFFFu, 3, true, true, true, 115, "Stopped"},
      {12, 0, false, false, false, 0, "Init"},
      {0x10000, 0, false, false, false, 0, "Init"},
      {0x52, 2, true, false, true, 0x52, "Enabled"},
      {0x21, 1, false, true, false, 0x21, "Ready"},
  };
  for (const auto& c : cases) {
    auto sw = kp::StatusWordValue::from_raw(c.raw);
    EXPECT_EQ(sw.ext_state, c.ext_state) << c.raw;
    EXPECT_EQ(sw.position_limit_active, c.pos) << c.raw;
    EXPECT_EQ(sw.velocity_limit_active, c.vel) << c.raw;
    EXPECT_EQ(sw.current_limit_active, c.cur) << c.raw;
    EXPECT_EQ(sw.to_raw(), c.encoded) << c.raw;
    EXPECT_EQ(sw.ext_state_name(), c.name) << c.raw;
  }
  EXPECT_EQ(kp::StatusWordValue{7, false, false, false}.ext_state_name(), "Unknown");
}

}  // namespace
