#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

/// The number texts the system fixes, in one place. Later layers add forms
/// here, never elsewhere.
namespace kivo::base::num {

/// Shortest round-trip decimal digits of a finite value: `digits` has no
/// leading or trailing zeros (at least one digit), value = 0.d1d2... x 10^(exponent+1),
/// i.e. d1.d2... x 10^exponent.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
ShortestDigits shortest_digits(double value);
ShortestDigits shortest_digits(float value);

/// Shortest round-trip text, never in exponent form, no fraction when whole
/// (2.0 -> "2", 2.5 -> "2.5", 1e-7 -> "0.0000001"); "NaN", "inf", "-inf".
std::string plain(double value);
std::string plain(float value);

/// Shortest round-trip digits in exponent form without padding or plus sign:
/// 1e-7 -> "1e-7", 1.5e10 -> "1.5e10", 0 -> "0e0".
std::string exp_shortest(double value);

/// Scientific with a fixed count of fraction digits: (1e-5, 2) -> "1.00e-5",
/// (12345, 2) -> "1.23e4" (round half to even on the exact value).
std::string exp_fixed(double value, int fraction_digits);

/// Fixed-point with `fraction_digits` decimals: (0.5, 2) -> "0.50".
std::string fixed(double value, int fraction_digits);
/// The same with the sign of positive values too: (0.5, 1) -> "+0.5",
/// (0.0, 1) -> "+0.0", (-3.5, 1) -> "-3.5"; "NaN", "+inf", "-inf".
std::string fixed_signed(double value, int fraction_digits);

/// Float text of record JSON, at the value's own width: shortest round-trip
/// digits; fixed notation for decimal exponents -6..12 (float) or -5..15
/// (double), always with a fraction ("500.0", "0.001234"), otherwise
/// exponent notation with a sign ("1e+13", "1.5e-7"); zero "0.0" / "-0.0";
/// NaN and infinities "null".
std::string json_float(double value);
std::string json_float(float value);
/// Appends the same text to `out` without a temporary string.
void append_json_float(std::string& out, double value);
void append_json_float(std::string& out, float value);

/// "0x" then upper-case hex digits, zero-padded to `width`: (0x1a, 4) -> "0x001A".
std::string hex_upper(std::uint64_t value, int width);
/// "0x" then lower-case hex digits, zero-padded to `width`.
std::string hex_lower(std::uint64_t value, int width);

/// Bytes as a list of two-digit lower-case hex numbers: "[4b, 10]".
std::string hex_byte_list(std::span<const std::uint8_t> bytes);

/// Decimal numbers as a list: "[7, 8]", "[]".
std::string decimal_list(std::span<const std::uint32_t> values);
std::string decimal_list(std::span<const std::uint64_t> values);

/// A span of time in the largest unit below it, with up to nine decimals
/// and no trailing zeros: "4.012s", "1.5ms", "250µs", "10ns", "0ns".
std::string duration(std::chrono::nanoseconds span);

}  // namespace kivo::base::num
