/*
 * Compares sha256_hex with known digests, then uses it as the reference for a Sha256 object that
 * is fed the same data in pieces.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kivo::base {
namespace {

struct Vector {
  std::string input;
  std::string_view hex;
};

TEST(Sha256, PublishedVectors) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(sha256_hex(v.input), v.hex) << v.input.size() << " bytes";
  }
}

TEST(Sha256, PiecesGiveTheWholeDigestAndTheObjectStartsOver) {
  std::mt19937 rng(12345);
  std::string data(100000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  Sha256 h;
  // Pieces are 0 to 8999 bytes long. A draw of zero makes an empty update, which must not alter
  // the digest, and the min cuts the last piece so that pos ends exactly at data.size().
  for (std::size_t pos = 0; pos < data.size();) {
    std::size_t n = std::min<std::size_t>(rng() % 9000, data.size() - pos);
    h.update(std::string_view(data).substr(pos, n));
    pos += n;
  }
  EXPECT_EQ(h.hex_digest(), sha256_hex(data));
  // Bytes or length left over from the first message would change this digest.
  h.update(std::string_view("abc"));
  EXPECT_EQ(h.hex_digest(), sha256_hex(std::string_view("abc")));
}

}  // namespace
}  // namespace kivo::base
