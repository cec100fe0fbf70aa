#include "python/util/value_convert.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/schema/visit_type_id.hpp"
#include "python/streams/payload_ops.hpp"
#include "python/tests/py_test_util.hpp"
#include "python/values/typed_values.hpp"
#include "sdk/hub/frame.hpp"

namespace kivo::python {
namespace {

using testing::eval;
using testing::outcome;
using testing::repr_of;

TEST(JsonTextToPy, NumbersKeepTheirTextUntilPythonDecides) {
  struct Case {
    const char* text;
    const char* repr;
  };
  const Case cases[] = {
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9.223372036854776e+18"},
      {"-0", "0"},
      {"1.0", "1.0"},
      {"1e3", "1000.0"},
      {"1e400", "None"},
      {"-1e400", "None"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {" [1, \"x\", null, true, false, {}] ", "[1, 'x', None, True, False, {}]"},
      {R"({"b": 1, "a": {"d": 2, "c": 3}})", "{'a': {'c': 3, 'd': 2}, 'b': 1}"},
      {R"({"a": 1, "a": [2]})", "{'a': [2]}"},
      {R"("\ud83d\ude00 \u00e9\n")", "'\U0001f600 \u00e9\\n'"},
  };
  for (const auto& c : cases) {
    py::object got;
    EXPECT_EQ(outcome([&] { got = json_text_to_py(c.text); }), "ok") << c.text;
    if (got) {
      EXPECT_EQ(repr_of(got), c.repr) << c.text;
    }
  }
}

TEST(JsonTextToPy, RefusalsNameLineAndColumn) {
  std::string deep_ok(kJsonMaxDepth, '[');
  deep_ok += std::string(kJsonMaxDepth, ']');
  std::string too_deep(kJsonMaxDepth + 1, '[');
  too_deep += std::string(kJsonMaxDepth + 1, ']');
  EXPECT_EQ(outcome([&] { (void)json_text_to_py(deep_ok); }), "ok");

  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {too_deep, "recursion limit exceeded at line 1 column 129"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[ ,1]", "expected value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"-01", "invalid number at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\t\n [ \n 1 , \n ]", "trailing comma at line 4 column 2"},
      {"{\"a\": [1, {\"b\": nul}]}", "expected ident at line 1 column 20"},
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"\"ok\" \"\xff\"", "trailing characters at line 1 column 6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { (void)json_text_to_py(c.text); }),
              std::string("KivoException: JSON parse error: ") + c.error)
        << c.text;
  }
}

TEST(PyToJson, CompactSortedTextAndShortestFloats) {
  struct Case {
    const char* expr;
    const char* json;
  };
  const Case cases[] = {
      {R"({"b": 1, "a": [1.5, True, None, 'q"\\\x01']})",
       R"({"a":[1.5,true,null,"q\"\\\u0001"],"b":1})"},
      {"True", "true"},
      {"-(2**63)", "-9223372036854775808"},
      {"float('nan')", "null"},
      {"float('-inf')", "null"},
      {"1.0", "1.0"},
      {"0.1", "0.1"},
      {"1e300", "1e300"},
      {"-2.5e-7", "-2.5e-7"},
      {"1e16", "1e16"},
      {"123456789012345.0", "123456789012345.0"},
      {"0.00001", "0.00001"},
      {"np.float64(0.25)", "0.25"},
      {"collections.OrderedDict([('z', 1), ('y', 2)])", R"({"y":2,"z":1})"},
      {"'\u00e9'", "\"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string got;
    EXPECT_EQ(outcome([&] { got = py_to_json(eval(c.expr)); }), "ok") << c.expr;
    EXPECT_EQ(got, c.json) << c.expr;
  }
}

TEST(PyToJson, RefusedValuesRaiseThePythonErrors) {
  struct Case {
    const char* expr;
    const char* error;
  };
  const Case cases[] = {
      {"2**63", "OverflowError: int too big to convert"},
      {"(1, 2)", "TypeError: Cannot convert tuple to JSON value"},
      {"b'x'", "TypeError: Cannot convert bytes to JSON value"},
      {"{1}", "TypeError: Cannot convert set to JSON value"},
      {"np.int64(3)", "TypeError: Cannot convert int64 to JSON value"},
      {"np.True_", "TypeError: Cannot convert bool_ to JSON value"},
      {"kivo_sdk.MitParam(1.0, 2.0)", "TypeError: Cannot convert MitParam to JSON value"},
      {"{'a': 1, 2: 3}", "TypeError: 'int' object cannot be cast as 'str'"},
      {"['\\ud800']", "UnicodeEncodeError: "},
  };
  for (const auto& c : cases) {
    auto got = outcome([&] { (void)py_to_json(eval(c.expr)); });
    EXPECT_EQ(got.substr(0, std::string(c.error).size()), c.error) << c.expr << " -> " << got;
  }
}

TEST(PyWalks, ASelfContainingValueRaisesRecursionError) {
  py::dict scope;
  py::exec("l = [1]\nl.append(l)\nd = {}\nd['d'] = d\n", scope);
  for (const char* name : {"l", "d"}) {
    auto got = outcome([&] { (void)py_to_json(scope[name]); });
    EXPECT_EQ(got.substr(0, 16), "RecursionError: ") << name << ": " << got;
  }
  auto got = outcome([&] { (void)py_to_param_value(scope["l"]); });
  EXPECT_EQ(got.substr(0, 16), "RecursionError: ") << got;
}

TEST(ParamValues, PythonToTomlAndBack) {
  struct Case {
    const char* expr;
    const char* back;  // repr after the round trip, or the error
  };
  const Case cases[] = {
      {"True", "True"},
      {"-3", "-3"},
      {"2.5", "2.5"},
      {"float('inf')", "inf"},
      {"'text'", "'text'"},
      {"[1, 2.5, 'x', [False]]", "[1, 2.5, 'x', [False]]"},
      {"2**63", "OverflowError: int too big to convert"},
      {"None", "TypeError: Cannot convert NoneType to TOML value"},
      {"{'a': 1}", "TypeError: Cannot convert dict to TOML value"},
      {"(1,)", "TypeError: Cannot convert tuple to TOML value"},
      {"[1, None]", "TypeError: Cannot convert NoneType to TOML value"},
  };
  for (const auto& c : cases) {
    std::string got;
    auto result = outcome([&] {
      auto value = py_to_param_value(eval(c.expr));
      got = repr_of(param_value_to_py(value));
    });
    EXPECT_EQ(result == "ok" ? got : result, c.back) << c.expr;
  }

  using namespace core::payload;
  ParamTable table;
  table.emplace("b", 1);
  table.emplace("a", ParamDateTime{ParamDate{2024, 1, 2}, ParamTime{3, 4, 5, 0}, std::nullopt});
  table.emplace("c", ParamArray{ParamDate{2024, 1, 2}});
  EXPECT_EQ(repr_of(param_value_to_py(table)), "{'a': None, 'b': 1, 'c': [None]}");
}

// A value as a subscription receives it: through its type's functions, from
// the postcard bytes of a sent type or as the record a handler made.
template <class T>
PayloadValue boxed(const T& value) {
  const PayloadOps* ops = payload_ops(core::schema::PayloadTraits<T>::id);
  if (ops == nullptr) throw std::logic_error("no payload functions");
  auto decoded = [&] {
    if (ops->encode == nullptr) return ops->decode(sdk::hub::HubFrame::of(value), 0);
    auto bytes = ops->encode(&value, 0);
    if (!bytes) throw std::logic_error("encode failed");
    return ops->decode(sdk::hub::HubFrame(std::move(*bytes)), 0);
  }();
  if (!decoded) throw std::logic_error(decoded.error().message());
  return std::move(*decoded);
}

TEST(ReceivedValues, EachKindGivesItsPythonType) {
  (void)py::module_::import("kivo_sdk");
  namespace schema = core::schema;
  schema::JointDiagnosticsEntry diag{};
  diag.nid = 4;
  diag.status_word = 0x52;
  schema::TactileBinary binary{};
  binary.data = {0.5f};
  struct Case {
    const char* name;
    PayloadValue value;
    const char* repr;
    const char* type;
  };
  std::vector<Case> cases;
  auto add = [&]<class T>(const char* n, const T& v, const char* r, const char* t) {
    cases.push_back(Case{n, boxed(v), r, t});
  };
  add("u64 max", std::uint64_t{18446744073709551615u}, "18446744073709551615", "int");
  add("i8", std::int8_t{-1}, "-1", "int");
  add("u8", std::uint8_t{255}, "255", "int");
  add("i64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808", "int");
  add("f32", 0.1f, "0.10000000149011612", "float");
  add("f32 nan", std::numeric_limits<float>::quiet_NaN(), "nan", "float");
  add("f32 inf", -std::numeric_limits<float>::infinity(), "-inf", "float");
  add("bool", true, "True", "bool");
  add("text", std::string("h\xc3\xa9"), "'h\xc3\xa9'", "str");
  add("bytes", std::vector<std::uint8_t>{}, "b''", "bytes");
  add("bytes 2", std::vector<std::uint8_t>{1, 255}, "b'\\x01\\xff'", "bytes");
  add("u16 list", std::vector<std::uint16_t>{}, "[]", "list");
  add("i16 list", std::vector<std::int16_t>{-1, 2}, "[-1, 2]", "list");
  add("f32 list", std::vector<float>{0.5f, 0.1f}, "[0.5, 0.10000000149011612]", "list");
  add("record", diag, nullptr, "JointDiagnosticsEntry");
  add("host record", binary, nullptr, "TactileBinary");
  cases.push_back(Case{"empty", PayloadValue{}, nullptr, nullptr});
  for (auto& c : cases) {
    py::object got;
    const auto result = outcome([&] { got = std::move(c.value).to_py(); });
    if (c.type == nullptr) {
      EXPECT_EQ(result, "KivoException: _Empty variant should never be constructed") << c.name;
      continue;
    }
    ASSERT_EQ(result, "ok") << c.name;
    if (c.repr) {
      EXPECT_EQ(repr_of(got), c.repr) << c.name;
    }
    EXPECT_EQ(py::str(py::type::handle_of(got).attr("__name__")).cast<std::string>(), c.type)
        << c.name;
  }

  // The status word arrives decoded, never as the raw number.
  auto entry = boxed(diag).to_py();
  auto status = entry.attr("status_word");
  EXPECT_EQ(py::str(py::type::handle_of(status).attr("__name__")).cast<std::string>(),
            "StatusWord");
  EXPECT_EQ(status.attr("ext_state").cast<int>(), 2);
  EXPECT_TRUE(status.attr("position_limit_active").cast<bool>());
  EXPECT_TRUE(status.attr("current_limit_active").cast<bool>());

  EXPECT_EQ(outcome([] { throw_kivo_exception(sdk::SdkError(sdk::SdkError::StreamClosed{})); }),
            "KivoException: Stream closed");
}

}  // namespace
}  // namespace kivo::python
