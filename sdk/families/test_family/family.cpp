#include "sdk/families/test_family/family.hpp"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "client/device/capability.hpp"
#include "core/payload/codec_impl.hpp"
#include "core/schema/records.hpp"
#include "sdk/families/rows.hpp"
#include "sdk/hub/handler.hpp"

namespace kivo::sdk::families::test_family {
namespace {

// Every frame of test_sub as a record of its bytes, numbered from 1.
class Frames final : public hub::Handler {
 public:
  void on_value(std::size_t /*input*/, const hub::HubFrame& value,
                hub::HandlerOutput& out) override {
    core::schema::FingertipSensorData record;
    record.header.seq = ++seq_;
    record.data = value.to_vector();
    out.publish(hub::HubFrame::of(std::move(record)));
  }
  void on_lagged(std::size_t /*input*/, std::uint64_t /*n*/) override {}

 private:
  std::uint32_t seq_ = 0;
};

SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> /*store*/,
                                               hub::DependencyValues /*values*/) {
  return std::make_unique<Frames>();
}

// Filled when made: the handler needs nothing installed.
hub::HandlerSlot slot{&spawn};

constexpr std::array<std::string_view, 1> kTestSub{"test_sub"};

constexpr std::array kParams{
    rows::known_param<std::string>(kLabelParam, "A label the SDK keeps for the device"),
};

constexpr auto kRows = rows::params_then(
    kParams, std::array{rows::stream<core::schema::FingertipSensorData>("frames", kTestSub, &slot,
                                                                        hub::HandlerRun::Inline)});

// What the row reads of the device: its bytes, whatever their type.
constexpr std::array<DeviceResourceRow, 1> kRowInputs{{
    {"test_sub", 0, client::access::kSubscribe},
}};

constexpr params::ParamRules kParamRules{kParams, {}, {}, nullptr};

}  // namespace

const Family kFamily{core::frame::DeviceKind::TestFamily, "test_family", kRows, nullptr,
                     &kParamRules, {}, kRowInputs};

}  // namespace kivo::sdk::families::test_family

namespace kivo::sdk::families {

// The registry takes the family from here (its generated list calls
// family_<folder>() of each family listed in sdk/families/CMakeLists.txt).
const Family& family_test_family() { return test_family::kFamily; }

}  // namespace kivo::sdk::families
