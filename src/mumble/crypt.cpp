/*
 * Encrypts and decrypts voice datagrams and keeps the two nonces in step with the peer. encrypt
 * advances its nonce and sends only the lowest byte of it; decrypt rebuilds the full nonce from
 * that byte and its own last one, then commits the change only if the tag agrees. Both run the
 * OCB2 routines under mu_, which guards the nonces, the replay history, the scratch buffer and the
 * two AES contexts. The counters are atomic, so they can be read without the lock.
 */
#include "mumble/crypt.hpp"

#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kelb::mumble {

namespace {

// dst may be the same block as a or b, and callers rely on that.
inline void xorInto(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 16; ++i) dst[i] = a[i] ^ b[i];
}

// Doubles the block as a big-endian number in GF(2^128). The top bit is saved before the shift
// loses it and comes back as 0x87 in the last byte: a block of 80 followed by zeros becomes
// fifteen zeros and 87.
inline void s2(Block& b) {
  const uint8_t carry = b[0] >> 7;
  for (int i = 0; i < 15; ++i) b[i] = static_cast<uint8_t>((b[i] << 1) | (b[i + 1] >> 7));
  b[15] = static_cast<uint8_t>((b[15] << 1) ^ (carry ? 0x87 : 0));
}

// Multiplies by 3, as the doubled block xor the block itself.
inline void s3(Block& b) {
  Block t = b;
  s2(b);
  for (int i = 0; i < 16; ++i) b[i] ^= t[i];
}

// The length in bits, big-endian in the last four bytes. The callers pass at most 16 bytes, so
// only byte 15 is ever set: 5 bytes give 40, and 16 give 128.
inline Block lengthBlock(std::size_t n) {
  Block z{};
  const uint32_t bits = static_cast<uint32_t>(n * 8);
  z[12] = static_cast<uint8_t>(bits >> 24);
  z[13] = static_cast<uint8_t>(bits >> 16);
  z[14] = static_cast<uint8_t>(bits >> 8);
  z[15] = static_cast<uint8_t>(bits);
  return z;
}

void fillRandom(Block& b) {
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("mumble: no random bytes");
}

evp_cipher_ctx_st* newCtx(const Block& key, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c || EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
    throw std::runtime_error("mumble: cannot make the AES context");
  // The callers hand over whole blocks and never finalise. With padding on, decryption would hold
  // back the last block.
  EVP_CIPHER_CTX_set_padding(c, 0);
  return c;
}

// Counters over bytes 1 to 15, little-endian.
void incHigh(Block& iv) {
  // Byte 0 travels in the datagram, so only the bytes above it are carried here. The loop goes on
  // only while a byte wraps to 0.
  for (int i = 1; i < 16; ++i)
    if (++iv[i] != 0) break;
}
void decHigh(Block& iv) {
  // The borrow moves on only when the byte was 0 before the decrement.
  for (int i = 1; i < 16; ++i)
    if (iv[i]-- != 0) break;
}

}  // namespace

cryptState::cryptState() {
  fillRandom(key_);
  fillRandom(encryptIV_);
  fillRandom(decryptIV_);
  init();
}

cryptState::cryptState(const Block& key, const Block& encryptIV, const Block& decryptIV)
    : key_(key), encryptIV_(encryptIV), decryptIV_(decryptIV) {
  init();
}

void cryptState::init() {
  // The key never changes after construction and ECB keeps no chaining state, so these contexts
  // serve every packet without being set up again.
  enc_ = newCtx(key_, true);
  dec_ = newCtx(key_, false);
}

cryptState::~cryptState() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

void cryptState::E(uint8_t* blocks, std::size_t n) {
  int len = 0;
  EVP_EncryptUpdate(enc_, blocks, &len, blocks, static_cast<int>(16 * n));
}

void cryptState::D(uint8_t* blocks, std::size_t n) {
  int len = 0;
  EVP_DecryptUpdate(dec_, blocks, &len, blocks, static_cast<int>(16 * n));
}

Block cryptState::encryptIV() const {
  std::lock_guard lk(mu_);
  return encryptIV_;
}

Block cryptState::decryptIV() const {
  std::lock_guard lk(mu_);
  return decryptIV_;
}

void cryptState::setDecryptIV(const Block& iv) {
  std::lock_guard lk(mu_);
  decryptIV_ = iv;
}

// Takes no lock although it uses scratch_ and enc_, so calls on one object must not overlap. in
// and out must not overlap either, since out holds deltas while in is still being read.
Block cryptState::ocbEncrypt(std::string_view in, uint8_t* out, const Block& nonce) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  std::size_t len = in.size();
  // Full blocks before the final part (which is 1-16 bytes, or 0 for an
  // empty packet).
  const std::size_t full = len == 0 ? 0 : (len - 1) / 16;
  // 40 bytes give 2 full blocks and a tail of 8; 32 bytes give 1 and a tail of 16, so a non-empty
  // packet never has an empty tail.
  const std::size_t last = len - 16 * full;
  Block delta = nonce;
  E(delta.data(), 1);
  Block checksum{};
  // Every block cipher input of the packet is known once the deltas are:
  // the full blocks and the pad go through one ECB call.
  scratch_.resize(16 * (full + 1));
  auto* buf = reinterpret_cast<uint8_t*>(scratch_.data());
  for (std::size_t i = 0; i < full; ++i) {
    const uint8_t* b = p + 16 * i;
    bool flip = false;
    // True only for the last full block. If its first 15 bytes are zero, one bit is flipped in
    // both the cipher input and the checksum, so the tag still agrees and the receiver gets the
    // block with that bit changed.
    if (len - 16 * (i + 1) <= 16) {
      flip = true;
      for (int k = 0; k < 15; ++k)
        if (b[k] != 0) {
          flip = false;
          break;
        }
    }
    s2(delta);
    uint8_t* t = buf + 16 * i;
    xorInto(t, delta.data(), b);
    if (flip) t[0] ^= 1;
    // The output needs this delta after the cipher: keep it in out for now.
    std::memcpy(out + 16 * i, delta.data(), 16);
    xorInto(checksum.data(), checksum.data(), b);
    if (flip) checksum[0] ^= 1;
  }
  s2(delta);
  Block lb = lengthBlock(last);
  xorInto(buf + 16 * full, lb.data(), delta.data());
  E(buf, full + 1);
  // Finishes each block by xoring the delta parked in out with the cipher's output.
  for (std::size_t i = 0; i < full; ++i) xorInto(out + 16 * i, out + 16 * i, buf + 16 * i);
  const uint8_t* pad = buf + 16 * full;
  Block t;
  // The final block counts in the checksum as plaintext followed by pad bytes. ocbDecrypt builds
  // the same block by xoring a zero-filled one with the pad.
  std::memcpy(t.data(), pad, 16);
  if (last > 0) std::memcpy(t.data(), p + 16 * full, last);
  xorInto(checksum.data(), checksum.data(), t.data());
  for (std::size_t k = 0; k < last; ++k) out[16 * full + k] = pad[k] ^ t[k];
  s3(delta);
  Block tag;
  xorInto(tag.data(), delta.data(), checksum.data());
  E(tag.data(), 1);
  return tag;
}

bool cryptState::ocbDecrypt(std::string_view in, uint8_t* out, const Block& nonce, Block& tag) {
  const auto* c = reinterpret_cast<const uint8_t*>(in.data());
  std::size_t len = in.size();
  const std::size_t full = len == 0 ? 0 : (len - 1) / 16;
  const std::size_t last = len - 16 * full;
  Block delta = nonce;
  E(delta.data(), 1);
  Block checksum{};
  scratch_.resize(16 * (full + 1));
  auto* buf = reinterpret_cast<uint8_t*>(scratch_.data());
  Block d = delta;
  for (std::size_t i = 0; i < full; ++i) {
    s2(d);
    std::memcpy(out + 16 * i, d.data(), 16);
    xorInto(buf + 16 * i, d.data(), c + 16 * i);
  }
  // Only the full blocks go through the inverse cipher; the nonce, the pad and the tag use E in
  // both directions.
  if (full > 0) D(buf, full);
  for (std::size_t i = 0; i < full; ++i) {
    xorInto(out + 16 * i, out + 16 * i, buf + 16 * i);
    xorInto(checksum.data(), checksum.data(), out + 16 * i);
  }
  delta = d;
  s2(delta);
  Block pad = lengthBlock(last);
  xorInto(pad.data(), pad.data(), delta.data());
  E(pad.data(), 1);
  Block t{};
  if (last > 0) std::memcpy(t.data(), c + 16 * full, last);
  xorInto(t.data(), t.data(), pad.data());
  xorInto(checksum.data(), checksum.data(), t.data());
  if (last > 0) std::memcpy(out + 16 * full, t.data(), last);
  // Compares the final plaintext block with the delta that made its pad. Byte 15 is left out
  // because the length block differs from zero only there. The tag is still computed, and decrypt
  // requires both tests to pass.
  const bool ok = std::memcmp(t.data(), delta.data(), 15) != 0;
  s3(delta);
  xorInto(tag.data(), delta.data(), checksum.data());
  E(tag.data(), 1);
  return ok;
}

std::string cryptState::encrypt(std::string_view plain) {
  std::string out(plain.size() + 4, '\0');
  std::lock_guard lk(mu_);
  // The whole nonce counts up, little-endian, before it is used, so no two packets share one and
  // the first goes out under the starting value plus 1.
  for (int i = 0; i < 16; ++i)
    if (++encryptIV_[i] != 0) break;
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  Block tag = ocbEncrypt(plain, o + 4, encryptIV_);
  o[0] = encryptIV_[0];
  o[1] = tag[0];
  o[2] = tag[1];
  o[3] = tag[2];
  return out;
}

Result<std::string> cryptState::decrypt(std::string_view datagram) {
  if (datagram.size() < 4) return Fail(ErrDecrypt);
  const auto* g = reinterpret_cast<const uint8_t*>(datagram.data());
  std::lock_guard lk(mu_);
  const Block saved = decryptIV_;
  const uint8_t h = g[0];
  const uint8_t c = decryptIV_[0];
  bool restore = false;
  int lateN = 0;
  int lostN = 0;
  // The expected next packet. When byte 0 wraps from 255 to 0, h is below c and the higher bytes
  // carry.
  if (h == static_cast<uint8_t>(c + 1)) {
    decryptIV_[0] = h;
    if (h < c) incHigh(decryptIV_);
  } else {
    // The signed distance from the last nonce byte, taken the short way round: h = 3 after c = 250
    // gives -247 + 256 = 9.
    int d = int(h) - int(c);
    if (d > 128) d -= 256;
    if (d < -128) d += 256;
    // Late within the same run of byte 0, by at most 29 packets.
    if (h < c && d > -30 && d < 0) {
      decryptIV_[0] = h;
      lateN = 1;
      restore = true;
    } else if (h > c && d > -30 && d < 0) {
      decryptIV_[0] = h;
      decHigh(decryptIV_);
      lateN = 1;
      restore = true;
    } else if (h > c && d > 0) {
      // Packets were skipped: h = 9 after c = 5 means 6, 7 and 8 are missing, so lostN is 3.
      lostN = h - c - 1;
      decryptIV_[0] = h;
    } else if (h < c && d > 0) {
      // The same across a wrap: c = 250 and h = 3 give 256 - 250 + 3 - 1 = 8 missing.
      lostN = 256 - c + h - 1;
      decryptIV_[0] = h;
      incHigh(decryptIV_);
    } else {
      // A repeat of the last byte (d = 0) or a packet too far behind; the nonce has not been
      // touched yet.
      return Fail(ErrDecrypt);
    }
    // A packet with this low byte and the same second nonce byte was already accepted, so this one
    // is a repeat. seen_ tells an unused slot from a stored 0.
    if (seen_[decryptIV_[0]] && history_[decryptIV_[0]] == decryptIV_[1]) {
      decryptIV_ = saved;
      return Fail(ErrDecrypt);
    }
  }
  std::string out(datagram.size() - 4, '\0');
  Block tag;
  const bool ok = ocbDecrypt(datagram.substr(4), reinterpret_cast<uint8_t*>(out.data()), decryptIV_, tag);
  if (!ok || std::memcmp(tag.data(), g + 1, 3) != 0) {
    decryptIV_ = saved;
    return Fail(ErrDecrypt);
  }
  // Recorded only once the tag agreed, so a refused datagram cannot block the real one with the
  // same nonce.
  history_[decryptIV_[0]] = decryptIV_[1];
  seen_[decryptIV_[0]] = true;
  // A late packet must not pull the nonce back, or the next packet in order would look like a
  // jump.
  if (restore) decryptIV_ = saved;
  good_.fetch_add(1, std::memory_order_relaxed);
  if (lateN) late_.fetch_add(1, std::memory_order_relaxed);
  if (lostN > 0) lost_.fetch_add(static_cast<uint32_t>(lostN), std::memory_order_relaxed);
  return out;
}

}  // namespace kelb::mumble
