/*
 * Turns floats, integers, byte lists and time spans into text. The shortest-digit forms first
 * split the value: `decompose` lets std::to_chars write scientific text and cuts it into sign,
 * digits and exponent, from which `plain_impl` and `exp_shortest` place the decimal point anew.
 * The JSON writer makes the same split itself, in stack buffers, and appends to the caller's
 * string. The text functions settle NaN and infinity before parsing, since those have no exponent
 * to find. The functions share no state, so calls need no order.
 */
#include "base/num_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

namespace kivo::base::num {

namespace {

// The value must be finite: the parsing relies on an 'e' in the text, which "inf" and "nan" lack.
// F stays the caller's own width because the digit count depends on it: 0.1f gives the single
// digit "1" with exponent -1, while the same value widened to double needs many more digits.
template <class F>
ShortestDigits decompose(F value) {
  ShortestDigits out;
  out.negative = std::signbit(value);
  F mag = std::fabs(value);
  // Zero keeps the default exponent 0, which is how `exp_shortest` arrives at "0e0"; the sign of
  // -0.0 is already recorded.
  if (mag == 0) {
    out.digits = "0";
    return out;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = text.find('e');
  std::string_view mant = text.substr(0, e);
  int exp = 0;
  // std::from_chars accepts a minus but no plus, so a plus is stepped over: "1.25e+01" is parsed
  // from "01" to 1, "1e-07" from "-07" to -7.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exp);
  for (char c : mant) {
    if (c != '.') out.digits.push_back(c);
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  out.exponent = exp;
  return out;
}

template <class F>
std::string plain_impl(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  auto d = decompose(value);
  std::string out = d.negative && value != 0 ? "-" : "";
  // -0.0 compares equal to 0, so its sign can only come from `d.negative`.
  if (value == 0) return d.negative ? "-0" : "0";
  int point = d.exponent + 1;  // digits before the decimal point
  int n = static_cast<int>(d.digits.size());
  // 1e-7 has exponent -7, so `point` is -6 and six zeros go between "0." and the digit 1.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  } else if (point >= n) {
    // Whole number: 1200 has digits "12" and point 4, so two zeros restore its size.
    out += d.digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Shortest digits straight from to_chars' scientific form, without
// allocating: "d.ddde+XX" gives the digits and the exponent.
template <class F>
void append_json_float_impl(std::string& out, F value, int fixed_min, int fixed_max) {
  // JSON has no literal for NaN or infinity.
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  if (value == 0) {
    if (std::signbit(value)) {
      out.append("-0.0", 4);
    } else {
      out.append("0.0", 3);
    }
    return;
  }
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  // The text is composed here and appended once: a record's dozens of
  // floats would otherwise grow the string a character at a time.
  char text[64];
  char* t = text;
  if (*p == '-') {
    *t++ = '-';
    ++p;
  }
  // A double needs at most 17 shortest digits, so they fit here, and the longest fixed form made
  // from them fits in `text`.
  char digits[24];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  int exp = 0;
  ++p;  // 'e'
  bool neg_exp = *p == '-';
  ++p;  // sign
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (neg_exp) exp = -exp;

  const auto put = [&t](const char* from, int count) {
    t = std::copy_n(from, count, t);
  };
  const auto zeros = [&t](int count) {
    t = std::fill_n(t, count, '0');
  };
  // Both bounds are inclusive. They also cap the zeros written below, which keeps the fixed forms
  // within `text`.
  if (exp >= fixed_min && exp <= fixed_max) {
    if (exp < 0) {
      put("0.", 2);
      // 0.00123 has exp -3 and digits 123: two zeros after "0." give 0.00123.
      zeros(-exp - 1);
      put(digits, n);
    } else if (exp <= n - 2) {
      // At least one digit is left for the fraction: 12.5 has digits 125, n 3 and exp 1, so two
      // digits go before the point and one after.
      put(digits, exp + 1);
      *t++ = '.';
      put(digits + exp + 1, n - exp - 1);
    } else {
      put(digits, n);
      // No fraction digits remain: 500 has one digit and exp 2, so two zeros and ".0" make
      // "500.0".
      zeros(exp + 1 - n);
      put(".0", 2);
    }
  } else {
    *t++ = digits[0];
    if (n > 1) {
      *t++ = '.';
      put(digits + 1, n - 1);
    }
    put(neg_exp ? "e-" : "e+", 2);
    // Written as a plain integer, the exponent loses the zero padding of the scientific form:
    // "1.5e-07" becomes "1.5e-7".
    t = std::to_chars(t, text + sizeof text, neg_exp ? -exp : exp).ptr;
  }
  out.append(text, static_cast<std::size_t>(t - text));
}

}  // namespace

void append_json_float(std::string& out, double value) {
  append_json_float_impl(out, value, -5, 15);
}
void append_json_float(std::string& out, float value) {
  append_json_float_impl(out, value, -6, 12);
}
std::string json_float(double value) {
  std::string out;
  append_json_float(out, value);
  return out;
}
std::string json_float(float value) {
  std::string out;
  append_json_float(out, value);
  return out;
}

ShortestDigits shortest_digits(double value) { return decompose(value); }
ShortestDigits shortest_digits(float value) { return decompose(value); }

std::string plain(double value) { return plain_impl(value); }
std::string plain(float value) { return plain_impl(value); }

std::string exp_shortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  auto d = decompose(value);
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
  return out;
}

std::string exp_fixed(double value, int fraction_digits) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific,
                           fraction_digits);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = text.find('e');
  std::string out(text.substr(0, e));
  int exp = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exp);
  // Going through an int drops the padding and the plus sign: "1.00e-05" ends up as "1.00e-5".
  out += 'e';
  out += std::to_string(exp);
  return out;
}

std::string fixed(double value, int fraction_digits) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", value, fraction_digits);
}

std::string fixed_signed(double value, int fraction_digits) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+inf" : "-inf";
  return fmt::format("{:+.{}f}", value, fraction_digits);
}

std::string hex_upper(std::uint64_t value, int width) {
  // `width` counts the digits alone, not the "0x", and is a minimum: 0x12345 at width 4 keeps all
  // five digits.
  return fmt::format("0x{:0{}X}", value, width);
}

std::string hex_lower(std::uint64_t value, int width) {
  return fmt::format("0x{:0{}x}", value, width);
}

std::string hex_byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{:02x}", bytes[i]);
  }
  out += ']';
  return out;
}

namespace {
template <class T>
std::string decimal_list_impl(std::span<const T> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(values[i]);
  }
  out += ']';
  return out;
}
}  // namespace

std::string decimal_list(std::span<const std::uint32_t> values) {
  return decimal_list_impl(values);
}
std::string decimal_list(std::span<const std::uint64_t> values) {
  return decimal_list_impl(values);
}

std::string duration(std::chrono::nanoseconds span) {
  // Negative spans do not occur (monotonic differences); shown as 0.
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(span.count(), 0));
  const std::uint64_t secs = total / 1'000'000'000u;
  const std::uint64_t nanos = total % 1'000'000'000u;
  // `digit` is the place value of the first decimal within the chosen unit, in nanoseconds.
  std::uint64_t whole, frac, digit;
  const char* unit;
  if (secs > 0) {
    whole = secs, frac = nanos, digit = 100'000'000u, unit = "s";
  } else if (nanos >= 1'000'000u) {
    whole = nanos / 1'000'000u, frac = nanos % 1'000'000u, digit = 100'000u, unit = "ms";
  } else if (nanos >= 1'000u) {
    whole = nanos / 1'000u, frac = nanos % 1'000u, digit = 100u, unit = "\u00b5s";
  } else {
    whole = nanos, frac = 0, digit = 1, unit = "ns";
  }
  std::string out = std::to_string(whole);
  if (frac != 0) {
    out += '.';
    // Stops once the rest is zero, which leaves out trailing zeros, and nothing is rounded. For
    // 4.012s, frac starts at 12'000'000 and digit at 100'000'000: the passes give 0, 1 and 2, then
    // frac is 0. Zeros before the first nonzero decimal are thus kept.
    while (frac != 0 && digit != 0) {
      out += static_cast<char>('0' + frac / digit);
      frac %= digit;
      digit /= 10;
    }
  }
  out += unit;
  return out;
}

}  // namespace kivo::base::num
