// The voice crypt state of one signed-in user: AES-128 in OCB2 mode with a
// one-byte nonce hint per datagram, a replay window and packet counters
// (the legacy Mumble voice crypto, with its guard against forged
// second-to-last blocks). The same key serves both directions.
//
// Datagram: nonce byte 0, tag bytes 0-2, then the ciphertext (same length
// as the plaintext).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct evp_cipher_ctx_st;

namespace kelb::mumble {

inline constexpr ErrorId ErrDecrypt{"voice packet failed to decrypt"};

using Block = std::array<uint8_t, 16>;

class cryptState {
 public:
  // Key and both nonces from the secure random source.
  cryptState();
  cryptState(const Block& key, const Block& encryptIV, const Block& decryptIV);
  ~cryptState();
  cryptState(const cryptState&) = delete;
  cryptState& operator=(const cryptState&) = delete;

  // The datagram, 4 bytes longer than plain; the encrypt nonce advances.
  std::string encrypt(std::string_view plain);
  // The plaintext, or ErrDecrypt for every refusal, which leaves nonces and
  // counters as they were.
  Result<std::string> decrypt(std::string_view datagram);

  const Block& key() const { return key_; }
  Block encryptIV() const;
  Block decryptIV() const;
  // Resynchronisation: the client's nonce replaces the decrypt side's.
  void setDecryptIV(const Block& iv);

  uint32_t good() const { return good_.load(std::memory_order_relaxed); }
  uint32_t late() const { return late_.load(std::memory_order_relaxed); }
  uint32_t lost() const { return lost_.load(std::memory_order_relaxed); }

  // OCB2 of one packet; out has room for in.size() bytes. ocbDecrypt gives
  // false when the final block trips the forged-block test.
  Block ocbEncrypt(std::string_view in, uint8_t* out, const Block& nonce);
  bool ocbDecrypt(std::string_view in, uint8_t* out, const Block& nonce, Block& tag);

 private:
  void init();
  // ECB over n blocks in place, in one call per direction.
  void E(uint8_t* blocks, std::size_t n);
  void D(uint8_t* blocks, std::size_t n);

  mutable std::mutex mu_;
  Block key_{};
  Block encryptIV_{};
  Block decryptIV_{};
  std::array<uint8_t, 256> history_{};
  std::array<bool, 256> seen_{};
  evp_cipher_ctx_st* enc_ = nullptr;
  evp_cipher_ctx_st* dec_ = nullptr;
  // Reused block scratch (under mu_): no allocation per packet.
  std::string scratch_;
  std::atomic<uint32_t> good_{0}, late_{0}, lost_{0};
};

}  // namespace kelb::mumble
