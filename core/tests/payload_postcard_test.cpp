/*
 * Pins the Postcard byte form of the payload records, which carries no field names or type marks,
 * so writer and reader must agree on types and order. The growing writer postcard_encode and the
 * fixed-area writer postcard_encode_fields are held to the same bytes, and postcard_decode must
 * turn them back into the same value. Further tables fix which kind of error broken input gives.
 * Arrays of fixed-width elements are also compared with a plain element-by-element writer defined
 * here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/payload/codec_impl.hpp"
#include "core/tests/payload_test_records.hpp"
#include "core/tests/payload_test_util.hpp"

namespace kivo::core::payload::test {
namespace {

/// Encodes with both writers (they must agree) and decodes back.
template <class T>
std::string round_trip(const T& v) {
  auto grown = postcard_encode(v);
  // Bounds the size of values passed in. The largest random frame takes 104 bytes: 20 for the
  // header, 49 for three entries, 6 for fw and temp, and 29 for seven floats with their count.
  std::array<std::uint8_t, 256> area{};
  auto n = postcard_encode_fields(v, area);
  EXPECT_TRUE(n.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(area.begin(), area.begin() + static_cast<long>(*n)), grown);
  auto back = postcard_decode<T>(grown);
  EXPECT_TRUE(back.has_value());
  // ASSERT macros cannot be used in a function that returns a value, so the check is an EXPECT and
  // this condition keeps a failed result from being read.
  if (back) {
    // Compares by value, so a NaN anywhere in v would fail even after a correct round trip.
    EXPECT_TRUE(*back == v) << to_hex(grown);
  }
  return to_hex(grown);
}

template <class T>
std::string decode_error(std::string_view hex) {
  auto bytes = from_hex(hex);
  auto v = postcard_decode<T>(bytes);
  return v ? "ok" : v.error().message();
}

TEST(Postcard, GoldenEncodingsRoundTrip) {
  // Integers wider than 8 bits go out seven bits at a time, lowest first, with the top bit set
  // while more follow. For 300 the low seven bits are 2C, sent as AC, and 300 >> 7 leaves 02.
  EXPECT_EQ(round_trip(std::uint16_t{300}), "AC 02");
  EXPECT_EQ(round_trip(std::uint16_t{65535}), "FF FF 03");
  EXPECT_EQ(round_trip(std::uint32_t{4294967295}), "FF FF FF FF 0F");
  EXPECT_EQ(round_trip(std::numeric_limits<std::uint64_t>::max()),
            "FF FF FF FF FF FF FF FF FF 01");
  // Signed integers are first folded so that small magnitudes stay short: 0, -1, 1, -2 become 0,
  // 1, 2, 3. Thus -32768 becomes 65535 and takes the same bytes as that unsigned value.
  EXPECT_EQ(round_trip(std::int16_t{-1}), "01");
  EXPECT_EQ(round_trip(std::int16_t{1}), "02");
  EXPECT_EQ(round_trip(std::int16_t{-32768}), "FF FF 03");
  EXPECT_EQ(round_trip(std::int32_t{-2}), "03");
  EXPECT_EQ(round_trip(std::numeric_limits<std::int64_t>::min()),
            "FF FF FF FF FF FF FF FF FF 01");
  // 8-bit integers are a single raw byte, with neither folding nor a continuation bit, so -1 is FF
  // and 200 stays one byte.
  EXPECT_EQ(round_trip(std::int8_t{-1}), "FF");
  EXPECT_EQ(round_trip(std::uint8_t{200}), "C8");
  EXPECT_EQ(round_trip(1.0f), "00 00 80 3F");
  EXPECT_EQ(round_trip(1.0), "00 00 00 00 00 00 F0 3F");
  EXPECT_EQ(round_trip(true), "01");
  // Strings and sequences start with their length, in bytes or elements.
  EXPECT_EQ(round_trip(std::string("abc")), "03 61 62 63");
  EXPECT_EQ(round_trip(std::vector<std::uint16_t>{1, 300}), "02 01 AC 02");
  EXPECT_EQ(round_trip(std::vector<std::uint8_t>{}), "00");
  EXPECT_EQ(round_trip(Header{1, 1000, "abc"}), "01 E8 07 03 61 62 63");
  // In order: three zero bytes for the empty header, 01 for one entry, the entry's 15 bytes, then
  // fw as 01 02 03 with no count, since its length is part of the type. Then come 03 for the
  // folded -2 and 00 for the empty values.
  EXPECT_EQ(round_trip(Frame{{0, 0, ""}, {{3, 300, 1.0f, 0.0}}, {1, 2, 3}, -2, {}}),
            "00 00 00 01 03 AC 02 00 00 80 3F 00 00 00 00 00 00 00 00 01 02 03 03 00");
  // Optionals and unit enums, which the upgrade records use.
  EXPECT_EQ(round_trip(Status{Action::Prepare, 0, 2}), "01 00 01 02");
  // The enum goes as its index 02, the progress 100 as the byte 64, and the empty optional as a
  // single 00.
  EXPECT_EQ(round_trip(Status{Action::Cancel, 100, std::nullopt}), "02 64 00");
}

TEST(Postcard, RefusedInputNamesTheKind) {
  const char* kEnd = "Hit the end of buffer, expected more data";
  const char* kVarint =
      "Found a varint that didn't terminate. Is the usize too big for this platform?";
  // Each integer width limits the last byte of its longest form. A 16-bit value has 7 + 7 + 2
  // bits, so its third byte may be at most 03, and 04 is refused. A needlessly long form within
  // that limit, such as 80 00 for zero, is accepted.
  const std::pair<std::string, std::string> cases[] = {
      {decode_error<std::uint16_t>("FF FF 04"), kVarint},
      {decode_error<std::uint16_t>("80 80 80"), kVarint},
      {decode_error<std::uint16_t>("80 00"), "ok"},
      {decode_error<std::uint16_t>("FF FF"), kEnd},
      {decode_error<std::uint32_t>("FF FF FF FF 10"), kVarint},
      {decode_error<std::uint64_t>("FF FF FF FF FF FF FF FF FF 02"), kVarint},
      {decode_error<std::uint64_t>("FF FF FF FF FF FF FF FF FF FF"), kVarint},
      {decode_error<bool>("02"), "Found a bool that wasn't 0 or 1"},
      {decode_error<std::string>("05 61 62 63"), kEnd},
      {decode_error<std::string>("01 FF"), "Tried to parse invalid utf-8"},
      {decode_error<float>("00 00 80"), kEnd},
      {decode_error<double>("00 00 00 00 00 00 F0"), kEnd},
      {decode_error<Entry>(""), kEnd},
      {decode_error<Frame>("00 00 00 02 03 AC 02 00 00 80 3F"), kEnd},
      // A count of 2^64-1 with nothing behind it.
      {decode_error<std::vector<std::uint32_t>>("FF FF FF FF FF FF FF FF FF 01"), kEnd},
      {decode_error<Status>("08 00 00"), "Error reported by a value's deserialization"},
      {decode_error<Status>("01 32 02"), "Found an Option discriminant that wasn't 0 or 1"},
      {decode_error<Status>("01 32"), kEnd},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Postcard, TrailingBytesAreIgnored) {
  // The record ends after 15 bytes and the two FF bytes are not looked at. The JSON reader, by
  // contrast, refuses trailing text.
  auto v = postcard_decode<Entry>(from_hex("03 AC 02 00 00 80 3F 00 00 00 00 00 00 00 00 FF FF"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (Entry{3, 300, 1.0f, 0.0}));
}

TEST(Postcard, FixedAreaFailsWhenFull) {
  Header h{1, 1000, "abc"};  // 7 bytes
  // One byte for seq, two for 1000, one for the length and three letters make 7. A completely
  // filled area is still a success; one byte less is an error.
  std::array<std::uint8_t, 7> exact{};
  EXPECT_EQ(postcard_encode_fields(h, exact), 7u);
  std::array<std::uint8_t, 6> short_area{};
  auto r = postcard_encode_fields(h, short_area);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "The serialize buffer is full");
}

// The rows show two limits on the reserved element count. It is 0 when the claimed count exceeds
// the second argument, as with 100 against 99, and otherwise it is at most 1 MiB divided by the
// third argument.
TEST(Postcard, ReservationNeverTrustsTheCount) {
  constexpr std::size_t kMiB = 1 << 20;
  EXPECT_EQ(postcard_reserve_count(UINT64_MAX, 0, 1), 0u);
  EXPECT_EQ(postcard_reserve_count(100, 99, 4), 0u);
  EXPECT_EQ(postcard_reserve_count(100, 400, 4), 100u);
  EXPECT_EQ(postcard_reserve_count(2 * kMiB, 4 * kMiB, 1), kMiB);
  EXPECT_EQ(postcard_reserve_count(2 * kMiB, 4 * kMiB, 2), kMiB / 2);
  EXPECT_EQ(postcard_reserve_count(2 * kMiB, 4 * kMiB, 8), kMiB / 8);
}

/// The bytes an element-by-element writer produces: the count (for a
/// sequence), then each element's little-endian bytes.
template <class E>
std::vector<std::uint8_t> element_wise(const std::vector<E>& v, bool with_count) {
  std::vector<std::uint8_t> out;
  if (with_count) {
    // The test for the end comes after the push, so a count of zero still writes its one byte.
    for (std::uint64_t n = v.size(); ; n >>= 7) {
      out.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0)));
      if (n < 0x80) break;
    }
  }
  for (const E& e : v) {
    std::uint8_t bytes[sizeof(E)];
    std::memcpy(bytes, &e, sizeof(E));
    for (std::size_t i = 0; i < sizeof(E); ++i) out.push_back(bytes[i]);  // a little-endian host
  }
  return out;
}

// Sequences and fixed arrays of fixed-width elements go as one copy: the
// same bytes and the same refusals as one element at a time.
TEST(Postcard, FixedWidthArraysMatchElementWise) {
  // The fixed seed makes every run use the same data.
  std::mt19937 rng(7);
  // 127 and 128 lie on either side of the step from a one-byte to a two-byte count, and 16384 is
  // the first count that takes three.
  for (std::size_t n : {0, 1, 3, 127, 128, 744, 16384}) {
    SCOPED_TRACE(testing::Message() << n << " elements");
    std::vector<float> f(n);
    std::vector<double> d(n);
    std::vector<std::int8_t> i8(n);
    for (std::size_t i = 0; i < n; ++i) {
      f[i] = static_cast<float>(static_cast<std::int32_t>(rng())) / 3.0f;
      d[i] = static_cast<double>(rng()) / 7.0;
      i8[i] = static_cast<std::int8_t>(rng());
    }
    // Element 2 exists only from three elements on, so the guard keeps the shorter vectors from
    // being written past their end.
    if (n > 2) f[2] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(postcard_encode(f), element_wise(f, true));
    EXPECT_EQ(postcard_encode(d), element_wise(d, true));
    EXPECT_EQ(postcard_encode(i8), element_wise(i8, true));
    auto fb = postcard_decode<std::vector<float>>(element_wise(f, true));
    ASSERT_TRUE(fb.has_value());
    // Stops the test on a wrong size, since the memcmp below reads n elements from both vectors.
    ASSERT_EQ(fb->size(), n);
    // NaN bits kept; an empty vector's data() may be null, which memcmp must not see.
    if (n != 0) {
      EXPECT_EQ(std::memcmp(fb->data(), f.data(), n * sizeof(float)), 0);
    }
    EXPECT_EQ(postcard_decode<std::vector<double>>(element_wise(d, true)), d);
    EXPECT_EQ(postcard_decode<std::vector<std::int8_t>>(element_wise(i8, true)), i8);
  }
  using Vec3 = std::array<float, 3>;
  const std::vector<Vec3> points{{1.0f, -2.0f, 0.5f}, {3.0f, 4.0f, -0.0f}};
  const std::vector<float> flat{1.0f, -2.0f, 0.5f, 3.0f, 4.0f, -0.0f};
  auto flat_bytes = element_wise(flat, false);
  // A fixed array has no count, so one point is just its three floats, 12 bytes.
  EXPECT_EQ(postcard_encode(points[0]), std::vector(flat_bytes.begin(), flat_bytes.begin() + 12));
  // The input holds both points, but only the first 12 bytes are read.
  EXPECT_EQ(postcard_decode<Vec3>(flat_bytes), points[0]);
  // The count put in front is 2, the number of points, not the 6 floats they contain.
  flat_bytes.insert(flat_bytes.begin(), 2);
  EXPECT_EQ(postcard_encode(points), flat_bytes);
  EXPECT_EQ(postcard_decode<std::vector<Vec3>>(flat_bytes), points);

  const char* kEnd = "Hit the end of buffer, expected more data";
  // A sequence cut inside its last element is refused as a whole, and so is a count far larger
  // than the bytes that follow. Both give the same end-of-buffer error as single values do.
  const std::pair<std::string, std::string> cases[] = {
      {decode_error<std::vector<float>>("02 00 00 80 3F 00 00 80"), kEnd},
      {decode_error<std::vector<float>>("02 00 00 80 3F 00 00 80 3F"), "ok"},
      {decode_error<std::vector<double>>("01 00 00 00 00 00 00 F0"), kEnd},
      {decode_error<std::vector<std::int8_t>>("03 01 02"), kEnd},
      {decode_error<std::vector<float>>("FF FF FF FF FF FF FF FF FF 01 00 00 80 3F"), kEnd},
      {decode_error<std::vector<float>>("FF FF FF FF 0F"), kEnd},
      {decode_error<Vec3>("00 00 80 3F 00 00 80 3F 00 00 80"), kEnd},
      {decode_error<std::vector<Vec3>>("01 00 00 80 3F 00 00 80 3F 00 00 80"), kEnd},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // A fixed area too small for the copy fails as a full buffer.
  std::array<std::uint8_t, 8> area{};
  // Two floats need 8 bytes and their count one more, so the area is a single byte short.
  auto r = postcard_encode_fields(std::vector<float>{1.0f, 2.0f}, area);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "The serialize buffer is full");
}

TEST(Postcard, RandomFramesRoundTrip) {
  std::random_device rd;
  unsigned seed = rd();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 200; ++i) {
    Frame f;
    f.header = {static_cast<std::uint32_t>(rng()), rng(), std::string(rng() % 5, 'x')};
    for (std::uint64_t k = rng() % 4; k > 0; --k) {
      f.entries.push_back({static_cast<std::uint8_t>(rng()), static_cast<std::uint16_t>(rng()),
                           static_cast<float>(static_cast<std::int32_t>(rng())) / 1024.0f,
                           static_cast<double>(rng()) / 7.0});
    }
    f.temp = static_cast<std::int16_t>(rng());
    f.values.assign(rng() % 8, static_cast<float>(rng() % 1000) / 8.0f);
    // The checks are inside round_trip; the returned hex text is not needed here.
    round_trip(f);
  }
}

}  // namespace
}  // namespace kivo::core::payload::test
