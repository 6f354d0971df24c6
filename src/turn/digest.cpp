/*
 * Computes SHA-1, MD5 and SHA-256 through OpenSSL and builds HMAC-SHA1 on top by hand. Every
 * digest runs through one template on the calling thread's context, so threads share only the
 * fetched algorithm objects. A missing algorithm, context or random source ends the process
 * instead of returning an error.
 */
#include "turn/digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelb::turn {

namespace {

struct mdContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~mdContext() { EVP_MD_CTX_free(ctx); }
};

// The result is never freed: callers keep it in a function-local static for the whole process.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();  // the default provider always has these
  return md;
}

const EVP_MD* sha1MD() {
  static const EVP_MD* md = fetched("SHA1");
  return md;
}

EVP_MD_CTX* threadContext() {
  thread_local mdContext c;
  if (c.ctx == nullptr) std::abort();
  return c.ctx;
}

// N must be the digest size of md, as that many bytes are written into out. Init resets the shared
// context, so two digests on one thread cannot be interleaved.
template <std::size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::span<const std::string_view> parts,
                              std::string_view prefix = {}) {
  EVP_MD_CTX* c = threadContext();
  std::array<uint8_t, N> out{};
  EVP_DigestInit_ex(c, md, nullptr);
  if (!prefix.empty()) EVP_DigestUpdate(c, prefix.data(), prefix.size());
  for (auto p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(c, out.data(), &n);
  return out;
}

}  // namespace

std::array<uint8_t, 20> hmacSHA1(std::string_view key, std::span<const std::string_view> parts) {
  constexpr std::size_t kBlock = 64;
  uint8_t k[kBlock] = {};
  // A key above 64 bytes is replaced by its 20-byte SHA-1; either way zeros fill the rest of the
  // block.
  if (key.size() > kBlock) {
    std::string_view whole[] = {key};
    auto h = digest<20>(sha1MD(), whole);
    std::memcpy(k, h.data(), h.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  char pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<char>(k[i] ^ 0x36);
  // Must be finished before the outer hash, which reuses the same context.
  auto inner = digest<20>(sha1MD(), parts, std::string_view(pad, kBlock));
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<char>(k[i] ^ 0x5c);
  std::string_view outer[] = {std::string_view(reinterpret_cast<const char*>(inner.data()), inner.size())};
  return digest<20>(sha1MD(), outer, std::string_view(pad, kBlock));
}

std::array<uint8_t, 16> md5(std::span<const std::string_view> parts) {
  static const EVP_MD* md = fetched("MD5");
  return digest<16>(md, parts);
}

std::array<uint8_t, 32> sha256(std::span<const std::string_view> parts) {
  static const EVP_MD* md = fetched("SHA256");
  return digest<32>(md, parts);
}

void randomBytes(void* out, std::size_t n) {
  if (n == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    std::fputs("turn: the secure random source failed\n", stderr);
    std::abort();
  }
}

}  // namespace kelb::turn
