// A device-link publisher used from a callback subscription's thread, which
// drives a single-thread runtime: the blocking send is refused there and
// close only tries. Against the simulated device over loopback UDP.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <pybind11/embed.h>

#include "base/testing/support.hpp"
#include "client/device/options.hpp"
#include "client/manager/device_entry.hpp"
#include "client/manager/device_manager.hpp"
#include "client/tests/sim_process.hpp"
#include "core/frame/device_kind.hpp"
#include "python/device/front_ends.hpp"
#include "python/tests/imu_stream.hpp"
#include "python/tests/py_test_util.hpp"

namespace kivo::python {
namespace {

namespace py = pybind11;

TEST(PublisherOnCallbackThread, BlockingSendIsRefusedAndCloseOnlyTries) {
  client::testing::SimProcess sim({"--fixture", KIVO_TYPED_SIM_FIXTURE});
  ASSERT_TRUE(sim.ok());
  client::DeviceManager manager;
  client::ConnectOptions options;
  options.auto_time_sync_interval = std::nullopt;
  auto entry = manager.connect_protocol(
      "typed", "fallback-sn",
      client::DiscoveredDevice{sim.address(), std::nullopt, std::nullopt,
                               client::TransportType::Udp, core::frame::DeviceKind::Unknown},
      options);
  ASSERT_TRUE(entry) << entry.error().message();
  auto ops = *entry;
  const std::string sn = ops->serial_number();
  auto store = std::make_shared<sdk::SdkParamStore>(
      sn, core::frame::kind_code(core::frame::DeviceKind::Example), "", sdk::ParamTable{});
  sdk::Device device(sn, ops, store, nullptr, true);
  testing::ImuStream imu("CBPUB1");
  {
    py::dict g;
    g["kivo_sdk"] = py::module_::import("kivo_sdk");
    g["p"] = py::cast(publish_path(device, "values/u16"));
    py::exec(R"PY(
import queue
out = queue.Queue()
def cb(v):
    got = []
    for call in (lambda: p.send(1), p.close):
        try:
            got.append(call())
        except Exception as e:
            got.append(f'{type(e).__name__}: {e}')
    out.put(got)
)PY",
             g);
    g["sub"] = imu.start(g["cb"]);
    imu.feed(1);
    EXPECT_EQ(testing::repr_of(py::eval("out.get(timeout=10)", g)),
              "['KivoException: Internal error: Sync API not supported in current-thread "
              "runtime. Please use async API instead.', None]");
    py::exec("sub.close()", g);
  }
  // Nothing was sent; the close's cancel reached the device.
  EXPECT_TRUE(kivo::testing::eventually([&] { return sim.requests(0x34) > 0; }));
  EXPECT_EQ(sim.requests(0x34), 1);
  EXPECT_EQ(sim.requests(0x50), 0);
  (void)manager.disconnect("typed");
}

}  // namespace
}  // namespace kivo::python
