/*
 * Turns configured key text into AES keys and runs packet data through AES in counter mode.
 * ParseKey decodes the text and leaves the length rules to ExpandKey, whose result Crypt takes as
 * its key. Crypt picks a cipher by key length, seeds it with CounterBlock and works on a context
 * that each thread keeps for itself, so threads need no lock between them.
 */
#include "meshtastic/crypto.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace kelb::meshtastic {

namespace {

struct MeshCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The counter-mode cipher of one key length, fetched once for the process.
const EVP_CIPHER* meshCtrCipher(size_t keyLen) {
  static EVP_CIPHER* const c128 = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  static EVP_CIPHER* const c192 = EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr);
  static EVP_CIPHER* const c256 = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  switch (keyLen) {
    case 16:
      return c128;
    case 24:
      return c192;
    case 32:
      return c256;
    default:
      return nullptr;
  }
}

}  // namespace

Result<std::string> ExpandKey(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  if (bytes.size() == 1) {
    const auto n = static_cast<unsigned char>(bytes[0]);
    if (n == 0) return std::string();
    std::string key(kDefaultKey.begin(), kDefaultKey.end());
    // The default key ends in 0x01, so the new last byte equals n: index 2 gives 0x01 + 1 = 0x02,
    // and 255 gives 0xFF without wrapping.
    key.back() = static_cast<char>(static_cast<unsigned char>(key.back()) + (n - 1));
    return key;
  }
  if (bytes.size() > 32) return Fail(ErrKeyTooLong);
  std::string key(bytes);
  // 5 bytes grow to 16; 17 and also 24 bytes grow to 32.
  key.resize(bytes.size() <= 16 ? 16 : 32, '\0');
  return key;
}

Result<std::string> ParseKey(std::string_view text) {
  text = utf8::TrimSpace(text);
  if (text.empty()) return ExpandKey(std::string_view("\x01", 1));
  // Must come before decoding: "none" is itself four valid base64 characters and would become a
  // three-byte key.
  if (ascii::IEquals(text, "none")) return std::string();
  if (auto plain = base64::Decode(text, base64::Alphabet::Std, base64::Padding::Required))
    return ExpandKey(*plain);
  std::string_view unpadded = text;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
  auto url = base64::Decode(unpadded, base64::Alphabet::Url, base64::Padding::None);
  if (!url)
    return Fail(Error(fmt::format("{}: {}", ErrKeyNotBase64.text, url.error().message()), ErrKeyNotBase64));
  return ExpandKey(*url);
}

std::array<unsigned char, 16> CounterBlock(uint32_t packetID, uint32_t from) {
  std::array<unsigned char, 16> iv{};
  for (int i = 0; i < 4; ++i) {
    // Packet id 0x12345678 puts 78 56 34 12 in bytes 0 to 3.
    iv[i] = static_cast<unsigned char>(packetID >> (8 * i));
    iv[8 + i] = static_cast<unsigned char>(from >> (8 * i));
  }
  return iv;
}

Result<std::string> Crypt(std::string_view key, uint32_t packetID, uint32_t from, std::string_view data) {
  if (key.empty()) return std::string(data);
  const EVP_CIPHER* cipher = meshCtrCipher(key.size());
  if (cipher == nullptr) return Fail(Error(fmt::format("{} {}", ErrKeySize.text, key.size()), ErrKeySize));
  // One context a thread, set up again for every packet: it saves an
  // allocation and a free per packet on the bridge's path.
  thread_local const std::unique_ptr<EVP_CIPHER_CTX, MeshCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto iv = CounterBlock(packetID, from);
  // EVP is not told the key's length and reads as many bytes as the cipher needs, so the cipher
  // must be the one chosen from key.size(). Setting key and counter again also clears what the
  // thread's previous packet left in the context.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, reinterpret_cast<const unsigned char*>(key.data()),
                                  iv.data(), nullptr) != 1)
    return Fail("meshtastic: cannot set up AES-CTR");
  std::string out(data.size(), '\0');
  // EVP counts in int: long inputs go through in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  for (size_t at = 0; at < data.size();) {
    const size_t n = std::min(kSlice, data.size() - at);
    int got = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + at), &got,
                          reinterpret_cast<const unsigned char*>(data.data() + at),
                          static_cast<int>(n)) != 1 ||
        static_cast<size_t>(got) != n)
      return Fail("meshtastic: AES-CTR failed");
    at += n;
  }
  return out;
}

uint32_t ChannelHash(std::string_view name, std::string_view key) {
  unsigned char h = 0;
  // XOR makes order irrelevant and equal bytes cancel: name "AB" without a key gives 0x41 ^ 0x42 =
  // 3.
  for (char c : name) h ^= static_cast<unsigned char>(c);
  for (char c : key) h ^= static_cast<unsigned char>(c);
  return h;
}

}  // namespace kelb::meshtastic
