// Error words: every parse rule, the edge cases of each, and the display texts.
#include "native/error.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace {

using kivo::native::NativeError;
using kivo::native::parse_native_error;
using kivo::native::TactileWireStatus;

// One row of the table: a raw error text, the error it must parse to and the text shown to the
// user. Rows are filled by position. The parsed value and the display are kept apart because they
// can differ in form: a serial is stored raw, while its display puts escapes before quotes and
// backslashes and writes a tab as \t.
struct ParseCase {
  // Printed with a failure through the trace in the loop, so it should tell the row from its
  // neighbours.
  const char* name;
  // The whole text, error word included. Blanks count: "usb_io:x" without its blank is not
  // recognised, whereas "feature_unsupported:x " is, and keeps its trailing blank.
  std::string text;
  // Numbers that do not parse or do not fit become 0 and are not clamped: pid=0x10000 exceeds 16
  // bits and gives 0, and a timeout of 4294967295 is kept while 4294967296 gives 0. A text with no
  // known word becomes an internal error that carries it in full, so nothing of the message is
  // lost.
  NativeError expected;
  // Ids are shown as four lower-case hex digits, so 0x00aBc appears as 0abc. A missing serial is
  // shown as None, a present one as Some with quotes.
  std::string display;
};

using E = NativeError;

// Every word the device library writes, and what each becomes.
const std::vector<ParseCase> kParseCases = {
    // 1. usb_not_found: markers anywhere, each on its own.
    {"not found, no serial", "usb_not_found: vid=0x0483 pid=0x2000 sn=None",
     E::usb_not_found(0x0483, 0x2000, std::nullopt),
     "USB device not found (vid=0483, pid=2000, sn=None)"},
    {"not found, serial", "usb_not_found: vid=0x0483 pid=0x4B00 sn=Some(\"AB 1\")",
     E::usb_not_found(0x0483, 0x4B00, "AB 1"),
     "USB device not found (vid=0483, pid=4b00, sn=Some(\"AB 1\"))"},
    {"serial cut at a quote", "usb_not_found: sn=Some(\"A\"B\") vid=0x1",
     E::usb_not_found(1, 0, "A"), "USB device not found (vid=0001, pid=0000, sn=Some(\"A\"))"},
    {"serial without closing quote", "usb_not_found: vid=0x0483 sn=Some(\"AB",
     E::usb_not_found(0x0483, 0, std::nullopt),
     "USB device not found (vid=0483, pid=0000, sn=None)"},
    {"nothing after the word", "usb_not_found: ", E::usb_not_found(0, 0, std::nullopt),
     "USB device not found (vid=0000, pid=0000, sn=None)"},
    {"ids out of range or empty", "usb_not_found: pid=0x10000 vid=0xzz",
     E::usb_not_found(0, 0, std::nullopt), "USB device not found (vid=0000, pid=0000, sn=None)"},
    {"ids in either case, leading zeros", "usb_not_found: vid=0x00aBc; pid=0xFfFf",
     E::usb_not_found(0x0ABC, 0xFFFF, std::nullopt),
     "USB device not found (vid=0abc, pid=ffff, sn=None)"},
    {"serial escaped in the display", "usb_not_found: sn=Some(\"a\\b\tc\")",
     E::usb_not_found(0, 0, "a\\b\tc"),
     "USB device not found (vid=0000, pid=0000, sn=Some(\"a\\\\b\\tc\"))"},
    // 2. usb_busy, exactly.
    {"busy", "usb_busy", E::usb_busy(), "USB device busy (already claimed by another process)"},
    {"busy with a blank", "usb_busy ", E::internal("usb_busy "), "internal native error: usb_busy "},
    {"busy with detail", "usb_busy: x", E::internal("usb_busy: x"),
     "internal native error: usb_busy: x"},
    {"busy in capitals", "USB_BUSY", E::internal("USB_BUSY"), "internal native error: USB_BUSY"},
    // 3.
    {"usb io", "usb_io: 20 operations timed out while waiting for completion",
     E::usb_io("20 operations timed out while waiting for completion"),
     "USB I/O error: 20 operations timed out while waiting for completion"},
    // 4. timeout: '+' and digits only.
    {"timeout", "timeout: 250", E::timeout(250), "operation timed out after 250ms"},
    {"timeout plus", "timeout: +250", E::timeout(250), "operation timed out after 250ms"},
    {"timeout empty", "timeout: ", E::timeout(0), "operation timed out after 0ms"},
    {"timeout sign alone", "timeout: +", E::timeout(0), "operation timed out after 0ms"},
    {"timeout minus", "timeout: -1", E::timeout(0), "operation timed out after 0ms"},
    {"timeout second blank", "timeout:  250", E::timeout(0), "operation timed out after 0ms"},
    {"timeout max", "timeout: 4294967295", E::timeout(4294967295u),
     "operation timed out after 4294967295ms"},
    {"timeout overflow", "timeout: 4294967296", E::timeout(0), "operation timed out after 0ms"},
    // 5.
    {"init failed", "init_failed: usb_io: boom", E::init_failed("usb_io: boom"),
     "hand init failed: usb_io: boom"},
    // 6. split at the first " < ".
    {"firmware too old", "firmware_too_old: 1.1.0 < 1.2.0", E::firmware_too_old("1.1.0", "1.2.0"),
     "firmware too old: 1.1.0 < required 1.2.0"},
    {"firmware twice", "firmware_too_old: a < b < c", E::firmware_too_old("a", "b < c"),
     "firmware too old: a < required b < c"},
    {"firmware without required", "firmware_too_old: 1.1.0", E::firmware_too_old("1.1.0", ""),
     "firmware too old: 1.1.0 < required "},
    // 7.
    {"invalid arg", "invalid_arg: tactile not attached", E::invalid_arg("tactile not attached"),
     "invalid argument: tactile not attached"},
    // 8, 9.
    {"connection lost", "tactile_connection_lost", E::tactile_connection_lost(),
     "tactile USB connection lost"},
    {"frame timeout", "tactile_frame_timeout", E::tactile_frame_timeout(),
     "tactile frame timeout"},
    // 10. the five names, anything else internal.
    {"bad status", "tactile_bad_status: BadCrc", E::tactile_bad_status(TactileWireStatus::BadCrc),
     "tactile bad wire status: BadCrc"},
    {"status ok", "tactile_bad_status: Ok", E::tactile_bad_status(TactileWireStatus::Ok),
     "tactile bad wire status: Ok"},
    {"status empty", "tactile_bad_status: ", E::internal("unknown tactile status: "),
     "internal native error: unknown tactile status: "},
    {"status lower case", "tactile_bad_status: badcrc", E::internal("unknown tactile status: badcrc"),
     "internal native error: unknown tactile status: badcrc"},
    // 11. every piece kept, Unicode white space trimmed.
    {"several gloves", "tactile_multiple_devices: A1, B2",
     E::tactile_multiple_devices({"A1", "B2"}),
     "multiple tactile devices on bus, specify sn: [\"A1\", \"B2\"]"},
    {"several, trailing comma", "tactile_multiple_devices: A1,",
     E::tactile_multiple_devices({"A1", ""}),
     "multiple tactile devices on bus, specify sn: [\"A1\", \"\"]"},
    {"several, empty", "tactile_multiple_devices: ", E::tactile_multiple_devices({""}),
     "multiple tactile devices on bus, specify sn: [\"\"]"},
    {"several, Unicode blanks", "tactile_multiple_devices: \u3000A1\u00a0,\tB\"2\n",
     E::tactile_multiple_devices({"A1", "B\"2"}),
     "multiple tactile devices on bus, specify sn: [\"A1\", \"B\\\"2\"]"},
    // 12.
    {"bootloader", "tactile_bootloader_invalid_magic", E::tactile_bootloader_invalid_magic(),
     "invalid bootloader magic"},
    // 13. no blank needed; leading white space goes, trailing stays.
    {"feature unsupported",
     "feature_unsupported: Effort feedback requires firmware version >= 1.2.0 (current: 1.1.9)",
     E::feature_unsupported(
         "Effort feedback requires firmware version >= 1.2.0 (current: 1.1.9)"),
     "feature unsupported by current firmware or platform: Effort feedback requires firmware "
     "version >= 1.2.0 (current: 1.1.9)"},
    {"feature, no blank", "feature_unsupported:x ", E::feature_unsupported("x "),
     "feature unsupported by current firmware or platform: x "},
    {"feature, Unicode blanks", "feature_unsupported:\u2003\u00a0 x\u2003",
     E::feature_unsupported("x\u2003"),
     "feature unsupported by current firmware or platform: x\u2003"},
    // 14.
    {"empty", "", E::internal(""), "internal native error: "},
    {"unknown word", "Usb_io: x", E::internal("Usb_io: x"), "internal native error: Usb_io: x"},
    {"word without its blank", "usb_io:x", E::internal("usb_io:x"),
     "internal native error: usb_io:x"},
};

// Runs the table through the parser and checks each result three ways. A new error word needs its
// own rows: the plain form, and the near misses that must fall through to the internal error, as
// "usb_busy " with a trailing blank does for the exact word "usb_busy".
TEST(NativeErrorTest, ParsesEveryWordAndDisplaysIt) {
  for (const auto& c : kParseCases) {
    // Names the row in each failure below; without it every mismatch would point at the same line.
    SCOPED_TRACE(c.name);
    const auto parsed = parse_native_error(c.text);
    // Compares kind and contents, not the text. For "tactile_multiple_devices: A1," this shows
    // that the piece after the comma is kept as an empty second serial. The checks do not stop the
    // loop, so one run reports all failing rows.
    EXPECT_EQ(parsed, c.expected) << parsed.message();
    EXPECT_EQ(parsed.message(), c.display);
    // Formatting through fmt must give the same text as `message()`, so log lines and returned
    // messages agree.
    EXPECT_EQ(fmt::format("{}", parsed), c.display);
  }
}

// These two errors are built directly and have no row in the table above, so their texts are
// pinned here.
TEST(NativeErrorTest, SessionErrorsHaveTheirTexts) {
  EXPECT_EQ(NativeError::session_closed().message(),
            "hand session is closed (device was disconnected)");
  EXPECT_EQ(NativeError::controller_alive().message(),
            "cannot close hand session while a realtime controller is still alive");
}

// A bridged call yields an optional text: no value means success, and a text is parsed by the same
// rules as the table's rows.
TEST(NativeErrorTest, BridgeOutcomeBecomesAResult) {
  // An absent text is the success case. It is not the same as an empty text, which the parser
  // turns into an internal error.
  EXPECT_TRUE(kivo::native::check_bridge_result(std::nullopt).has_value());
  const auto failed = kivo::native::check_bridge_result(std::string("usb_busy"));
  // Must end the test when the call unexpectedly succeeds, since there is then no error to read on
  // the next line.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), NativeError::usb_busy());
}

}  // namespace
