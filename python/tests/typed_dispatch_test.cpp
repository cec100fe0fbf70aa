/*
 * Checks the conversion between Python values and device payloads that is chosen by schema id.
 * Each test fills a fake device's table, takes a handle and calls `get` or `set`, which resolve
 * the path and pass it to the dispatch with the id. Declared paths go to the fake backend, which
 * records calls and sent bytes, while undeclared dotted paths go to a parameter store. The tests
 * cover round trips, the order in which refusals are decided, and that a refused call leaves both
 * places untouched.
 */
#include "python/device/typed_dispatch.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"
#include "python/tests/py_test_util.hpp"
#include "sdk/device/tests/fake_backend.hpp"

namespace kivo::python {
namespace {

using sdk::device::testing::Bytes;
using sdk::device::testing::FakeBackend;
using testing::eval;
using testing::outcome;
using testing::repr_of;
namespace schema = core::schema;

// Access bits for the last column of a table row; they are combined with `|`.
constexpr std::uint8_t kGet = 0x01;
constexpr std::uint8_t kSet = 0x02;

// Gives the name of the object's exact class, so a bool is not mistaken for an int even though
// Python derives one from the other.
std::string type_name(py::handle obj) {
  return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

// A scripted device and a real parameter store (in memory; the binary's
// HOME is temporary).
struct Device {
  FakeBackend backend;
  std::shared_ptr<sdk::SdkParamStore> store =
      std::make_shared<sdk::SdkParamStore>("SN01", 0, std::string("alice"), sdk::ParamTable{});
  /// An SDK handle of a new device, with the table as it is now.
  sdk::Device handle() { return {"SN01", backend.device(), store, nullptr, false}; }
};

// The front ends' calls: the path resolved once, then the switch.
py::object get(const sdk::Device& device, std::string_view path, std::uint16_t id) {
  // `resolve` does not raise for a bad path here: the dispatch reports it later, after its own
  // checks of the id and, for a SET, of the value. The refusal tests rely on that order.
  return typed_get_dispatch(device, device.resolve(path), id);
}
void set(const sdk::Device& device, std::string_view path, std::uint16_t id, py::handle value) {
  typed_set_dispatch(device, device.resolve(path), id, value);
}

TEST(TypedDispatch, EveryScalarIdRoundTripsWithItsPythonType) {
  (void)py::module_::import("kivo_sdk");
  struct Case {
    std::uint16_t id;
    const char* value;
    const char* back;  // repr of the value read back
    const char* type;
  };
  // Integers are tried at the limits of their types. A 32-bit float keeps only what it can hold,
  // so 0.1 comes back as 0.10000000149011612 and 1e300 as inf, while the 64-bit id returns 1e300
  // unchanged. Tuples come back as lists, and each accepted form of a byte list comes back as
  // bytes.
  const Case cases[] = {
      {0x01, "255", "255", "int"},
      {0x01, "True", "1", "int"},
      {0x01, "np.int64(7)", "7", "int"},
      {0x02, "65535", "65535", "int"},
      {0x03, "4294967295", "4294967295", "int"},
      {0x04, "18446744073709551615", "18446744073709551615", "int"},
      {0x05, "-128", "-128", "int"},
      {0x06, "-32768", "-32768", "int"},
      {0x07, "-2147483648", "-2147483648", "int"},
      {0x08, "-9223372036854775808", "-9223372036854775808", "int"},
      {0x09, "0.1", "0.10000000149011612", "float"},
      {0x09, "1e300", "inf", "float"},
      {0x09, "3", "3.0", "float"},
      {0x0A, "1e300", "1e+300", "float"},
      {0x0B, "True", "True", "bool"},
      {0x0B, "np.False_", "False", "bool"},
      {0x0C, "'h\u00e9'", "'h\u00e9'", "str"},
      {0x11, "b'\\x01\\x02'", "b'\\x01\\x02'", "bytes"},
      {0x11, "bytearray(b'\\x01\\x02')", "b'\\x01\\x02'", "bytes"},
      {0x11, "[1, 2]", "b'\\x01\\x02'", "bytes"},
      {0x11, "b''", "b''", "bytes"},
      {0x12, "(0, 65535)", "[0, 65535]", "list"},
      {0x13, "[-1, 2]", "[-1, 2]", "list"},
      {0x14, "[0.5, 0.1]", "[0.5, 0.10000000149011612]", "list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Device d;
    d.backend.table = {{"r", c.id, 0, kGet | kSet}};
    // Taken after the table is filled, because a handle works with the table as it was when the
    // handle was made.
    auto t = d.handle();
    ASSERT_EQ(outcome([&] { set(t, "r", c.id, eval(c.value)); }), "ok");
    ASSERT_EQ(d.backend.sent.size(), 1U);
    // The bytes just written become the reply to the next GET, so the value passes through both
    // the encoder and the decoder.
    d.backend.replies.emplace("r", d.backend.sent.back());
    py::object got;
    ASSERT_EQ(outcome([&] { got = get(t, "r", c.id); }), "ok");
    EXPECT_EQ(repr_of(got), c.back);
    EXPECT_EQ(type_name(got), c.type);
  }
}

TEST(TypedDispatch, RecordsComeBackUnchanged) {
  (void)py::module_::import("kivo_sdk");
  schema::JointCommandFrame frame{};
  frame.seq = 9;
  // Each joint gets its own position, so a lost or reordered joint would change the encoded bytes.
  for (std::size_t i = 0; i < frame.joints.size(); ++i) {
    frame.joints[i] = {static_cast<float>(i), 0.5f, -1.0f};
  }
  schema::JointDiagnosticsEntry diag{};
  // Two bits are set, and the checks at the end read them back through the Python wrapper as
  // `ext_state` 1 and an active velocity limit.
  diag.status_word = 0x21;
  auto frame_bytes = core::payload::encode_typed_payload(frame, 0).value();

  Device d;
  d.backend.table = {{"frame", 0x13b, 0, kGet | kSet},
                     {"cmd", 0x13a, 0, kGet | kSet},
                     {"diag", 0x14b, 0, kGet}};
  d.backend.replies = {{"frame", frame_bytes},
                       {"diag", core::payload::encode_typed_payload(diag, 0).value()}};
  auto t = d.handle();

  auto got = get(t, "frame", 0x13b);
  EXPECT_EQ(type_name(got), "JointCommandFrame");
  EXPECT_EQ(py::len(got.attr("joints")), 20U);
  set(t, "frame", 0x13b, got);
  ASSERT_EQ(d.backend.sent.size(), 1U);
  // Comparing bytes rather than fields shows that decoding into Python and encoding again loses
  // nothing in the record.
  EXPECT_EQ(d.backend.sent[0], frame_bytes);

  set(t, "cmd", 0x13a, eval("kivo_sdk.JointCommand(1.5, 2.0, -3.0)"));
  d.backend.replies.emplace("cmd", d.backend.sent.back());
  EXPECT_EQ(repr_of(get(t, "cmd", 0x13a)), repr_of(eval("kivo_sdk.JointCommand(1.5, 2.0, -3.0)")));

  // The status word arrives as an object with named parts, not as a bare integer.
  auto entry = get(t, "diag", 0x14b);
  auto status = entry.attr("status_word");
  EXPECT_EQ(type_name(status), "StatusWord");
  EXPECT_EQ(status.attr("ext_state").cast<int>(), 1);
  EXPECT_TRUE(status.attr("velocity_limit_active").cast<bool>());
}

// Refusals: which Python error, and that nothing reached the device.
TEST(TypedDispatch, RefusalsSendNothing) {
  (void)py::module_::import("kivo_sdk");
  struct Case {
    const char* name;
    const char* path;
    std::uint16_t id;
    const char* value;  // null: a GET
    const char* error;
  };
  // Several cases break two rules at once, and the error shows which is checked first. The tuple
  // sent to "ro" fails on its class before access is looked at, and 'a' sent to "/x" fails on the
  // value before the path. Likewise -1 with the u64 id on "u8" fails on its range, although that
  // id also differs from the declared one; the GET with the same id shows that mismatch.
  const Case cases[] = {
      {"dict for a record", "cmd", 0x13a, "{'position': 1, 'velocity': 2, 'effort': 3}",
       "TypeError: 'dict' object cannot be cast as 'JointCommand'"},
      {"other record class", "cmd", 0x13a, "kivo_sdk.MitParam(1.0, 2.0)",
       "TypeError: 'MitParam' object cannot be cast as 'JointCommand'"},
      {"class checked before access", "ro", 0x13a, "(1, 2, 3)",
       "TypeError: 'tuple' object cannot be cast as 'JointCommand'"},
      {"value checked before path", "/x", 0x01, "'a'",
       "TypeError: 'str' object cannot be interpreted as an integer"},
      {"float for an integer", "u8", 0x01, "1.0",
       "TypeError: 'float' object cannot be interpreted as an integer"},
      {"u8 overflow", "u8", 0x01, "256", "OverflowError: integer out of range for u8"},
      {"u64 negative", "u8", 0x04, "-1", "OverflowError: integer out of range for u64"},
      {"u64 beyond", "u8", 0x04, "2**64", "OverflowError: integer out of range for u64"},
      {"int for bool", "u8", 0x0B, "1", "TypeError: 'int' object cannot be cast as 'bool'"},
      {"str for bytes", "u8", 0x11, "'ab'", "TypeError: Can't extract `str` to `Vec`"},
      {"byte out of range", "u8", 0x11, "[1, 256]", "OverflowError: integer out of range for u8"},
      {"not a sequence", "u8", 0x12, "5", "TypeError: 'int' object cannot be cast as 'Sequence'"},
      {"NumPy float for int", "u8", 0x01, "np.float64(1)",
       "TypeError: 'numpy.float64' object cannot be interpreted as an integer"},
      {"no GET access", "ro", 0x01, nullptr,
       "KivoException: Access denied for 'ro': resource does not support GET operation"},
      {"no SET access", "ro", 0x01, "1",
       "KivoException: Access denied for 'ro': resource does not support SET operation"},
      {"leading slash", "/u8", 0x01, nullptr,
       "KivoException: Invalid path format '/u8': param path must not start with '/'. Use '.' to "
       "separate node levels, e.g., 'sensor.gain' instead of '/sensor/gain'."},
      {"declared type differs", "u8", 0x04, nullptr,
       "KivoException: Schema mismatch at 'u8': expected 0x0004, got 0x0001"},
      {"u64 beyond the store's integers", "sdk.big", 0x04, "2**64 - 1",
       "KivoException: Internal error: SdkParamStore type conversion failed for 'sdk.big': "},
      {"nothing stored", "sdk.none", 0x01, nullptr, "KivoException: Path not found: sdk.none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    d.backend.table = {{"cmd", 0x13a, 0, kGet | kSet},
                       {"ro", 0, 0, 0},
                       {"u8", 0x01, 0, kGet | kSet}};
    auto t = d.handle();
    auto got = outcome([&] {
      if (c.value == nullptr) {
        (void)get(t, c.path, c.id);
      } else {
        set(t, c.path, c.id, eval(c.value));
      }
    });
    // Compares just the length of the expected text, because the store's conversion error
    // continues with further detail. The full text is printed on failure.
    EXPECT_EQ(got.substr(0, std::string(c.error).size()), c.error) << got;
    EXPECT_TRUE(d.backend.calls.empty());
    // The store must stay empty too: a value such as 2**64 - 1 is refused before anything is saved
    // under its path.
    EXPECT_FALSE(d.store->get(c.path).has_value());
  }
}

TEST(TypedDispatch, UnsupportedIdsForGetAndSet) {
  const std::uint16_t ids[] = {0x0000, 0x000D, 0x0010, 0x0015, 0x0103, 0x011D,
                               0x013C, 0x8001, 0x8005, 0x9001, 0xABCD};
  for (auto id : ids) {
    Device d;
    // The path declares the very id that is asked for and allows both kinds of access, so only the
    // id itself can cause the refusal.
    d.backend.table = {{"p", id, 0, kGet | kSet}};
    auto t = d.handle();
    auto hex = fmt::format("0x{:04X}", id);
    EXPECT_EQ(outcome([&] { (void)get(t, "p", id); }),
              "KivoException: Unsupported schema_id: " + hex + " for GET on path: p");
    // Neither the value nor the path is looked at.
    EXPECT_EQ(outcome([&] { set(t, "/bad", id, eval("object()")); }),
              "KivoException: Unsupported schema_id: " + hex + " for SET on path: /bad");
    EXPECT_TRUE(d.backend.calls.empty());
  }
}

TEST(TypedDispatch, ByteFormAndStoreFallback) {
  Device d;
  d.backend.table = {{"le", 0x13a, 2, kGet | kSet}};
  d.backend.replies = {{"le", Bytes{1, 2, 3}}};
  auto t = d.handle();
  // Asking for the byte-list id on a path declared with another id returns the payload raw. All
  // three bytes come back, so none was taken as a length prefix.
  EXPECT_EQ(repr_of(get(t, "le", 0x11)), "b'\\x01\\x02\\x03'");
  // The same three bytes asked for as a record do reach the decoder and fail there, which is why
  // this GET is still among the calls listed at the end.
  EXPECT_EQ(outcome([&] { (void)get(t, "le", 0x13a); }),
            "KivoException: Deserialization error: from client");
  set(t, "le", 0x11, eval("b'\\x09'"));
  // Raw in this direction too: the single byte is sent without a length in front.
  EXPECT_EQ(d.backend.sent, (std::vector<Bytes>{{9}}));

  // An undeclared dotted path lives in the store, never on the device.
  set(t, "sdk.gain", 0x06, eval("3"));
  // Written with a 16-bit integer id and read with the 64-bit float id: the store converts between
  // numbers, so 3 becomes 3.0. It refuses to turn that number into a bool.
  EXPECT_EQ(repr_of(get(t, "sdk.gain", 0x0A)), "3.0");
  EXPECT_EQ(outcome([&] { (void)get(t, "sdk.gain", 0x0B); })
                .starts_with("KivoException: Internal error: SdkParamStore type conversion failed "
                             "for 'sdk.gain': "),
            true);
  set(t, "sdk.neg", 0x05, eval("-1"));
  // Conversion is also checked for range: the stored -1 has no u8 value, so the read fails instead
  // of wrapping to 255.
  EXPECT_EQ(outcome([&] { (void)get(t, "sdk.neg", 0x01); })
                .starts_with("KivoException: Internal error: SdkParamStore type conversion failed "
                             "for 'sdk.neg': "),
            true);
  set(t, "sdk.cmd", 0x13a, eval("kivo_sdk.JointCommand(1.0, 2.0, 3.0)"));
  EXPECT_EQ(repr_of(get(t, "sdk.cmd", 0x13a)),
            repr_of(eval("kivo_sdk.JointCommand(1.0, 2.0, 3.0)")));
  // Not one `sdk.` path appears in the list, so those reads and writes were served by the store
  // alone.
  EXPECT_EQ(d.backend.calls, (std::vector<std::string>{"GET le", "GET le", "SET le"}));
}

}  // namespace
}  // namespace kivo::python
