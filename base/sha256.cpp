/*
 * Computes SHA-256 over an OpenSSL context that each object owns: updates feed it, and taking the
 * digest finalizes and restarts it, so one object can hash message after message.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <new>

namespace kivo::base {

namespace {

// EVP calls fail only when memory runs out or the context is unusable; both
// are what std::bad_alloc stands for here.
void check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

}  // namespace

struct Sha256::Context {
  Context() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) throw std::bad_alloc();
    reset();
  }
  ~Context() { EVP_MD_CTX_free(ctx); }
  void reset() { check(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr)); }

  EVP_MD_CTX* ctx;
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {}
// Defaulted here because unique_ptr can delete Context only where that type is complete.
Sha256::~Sha256() = default;
// The source is left without a context and must be assigned a new one before it hashes again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(ctx_->ctx, bytes.data(), bytes.size()));
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(ctx_->ctx, bytes.data(), bytes.size()));
}

std::array<std::uint8_t, 32> Sha256::digest() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_->ctx, out.data(), &len));
  // A finalized context takes no more data until it is initialised again.
  ctx_->reset();
  return out;
}

std::string Sha256::hex_digest() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // digest() restarts the message, so a second call without new updates gives the hash of empty
  // input.
  for (std::uint8_t b : digest()) {
    // High nibble first: 0xA3 becomes "a3".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

}  // namespace kivo::base
