#include <gtest/gtest.h>

#include "client/tests/fake_backend.hpp"
#include "sdk/device/tests/table_row.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/manager/ports.hpp"

namespace kivo::sdk::testing {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

TEST(ManagerHubPort, UnregisterTakesOnlyWhatTheGivenConnectionMade) {
  // The process-wide hub behind the manager's port, under a serial number
  // no other test uses.
  const std::string sn = "PORT-0001";
  const TableRow table[] = {{"t", 0, 0, 4, false}};
  auto connection = [&](std::shared_ptr<client::testing::FakeBackend> backend) {
    return std::make_shared<client::DeviceEntry>("dev", sn, client::DiscoveredDevice{}, backend,
                                                 catalogue_of(table));
  };
  auto later_backend = std::make_shared<client::testing::FakeBackend>();
  auto registered = connection(std::make_shared<client::testing::FakeBackend>());
  auto later = connection(later_backend);
  auto port = manager::global_hub();
  port->register_client(sn, 0, std::make_shared<SdkParamStore>(sn, 0, "", ParamTable{}),
                        registered);
  // A later connection of the device subscribed before the earlier one's
  // cleanup reached the hub.
  auto s = hub::SubscriptionHub::global()->subscribe(sn, "t", *later);
  ASSERT_TRUE(s) << s.error().message();

  port->unregister_device(sn, registered.get());
  EXPECT_FALSE(hub::SubscriptionHub::global()->kind_code(sn));
  ASSERT_TRUE(later_backend->values.send(base::Bytes(std::vector<std::uint8_t>(3))));
  auto value = s->receiver.recv_blocking(kWait);
  ASSERT_TRUE(value) << "the later connection's subscription is closed";
  EXPECT_EQ(value->size(), 3U);
  port->unregister_device(sn, later.get());
  EXPECT_TRUE(s->receiver.recv_blocking(kWait).error().is_closed());
}

}  // namespace
}  // namespace kivo::sdk::testing
