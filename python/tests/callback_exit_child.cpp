// An embedding program that ends its interpreter while three callback
// subscriptions still have values queued and callbacks sleeping: the exit
// hook must stop and join them so that finalisation never meets a worker.
// Run by callback_exit_test; exits 0 when all went well.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <pybind11/embed.h>

#include "python/module/module_init.hpp"
#include "python/tests/imu_stream.hpp"

namespace py = pybind11;

int main() {
  const auto home =
      std::filesystem::temp_directory_path() / ("kivo_cb_child_" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KIVO_TELEMETRY_DISABLE", "1", 1);
  PyImport_AppendInittab("kivo_sdk", &PyInit_kivo_sdk);
  py::initialize_interpreter();

  std::atomic<bool> feeding{true};
  std::thread feeder;
  {
    kivo::python::testing::ImuStream dev("CHILD1");
    {
      py::dict g = py::globals();
      // The manager's first use registers the exit hook.
      py::exec(R"PY(
import time, kivo_sdk
kivo_sdk.SdkManager.instance()
def slow(v):
    time.sleep(0.05)
)PY",
               g);
      g["subs"] = py::make_tuple(dev.start(g["slow"]), dev.start(g["slow"]), dev.start(g["slow"]));
    }
    feeder = std::thread([&] {
      for (std::uint32_t i = 0; feeding.load(); ++i) {
        dev.feed(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // Values pile up behind the sleeping callbacks.
    py::exec("time.sleep(0.3)");
    py::finalize_interpreter();
    feeding.store(false);
    feeder.join();
  }
  std::filesystem::remove_all(home);
  return 0;
}
