// Keyed hashes, the per-purpose token keys and base32, shared by the token
// formats and the one-time codes of the account features.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kelb::server {

using Key32 = std::array<unsigned char, 32>;

// Raw digests and MACs (not hex).
std::string sha256Raw(std::string_view data);
std::string hmacSha256(const Key32& key, std::string_view data);
std::string hmacSha1(std::string_view key, std::string_view data);

// The server keeps one 32-byte token key (certs/mission-token.key); every kind
// of token it signs uses a key derived from it for that kind alone, so that a
// token of one kind never verifies as another.
enum class KeyPurpose { OAuthToken, MissionToken, SignInState, FederationToken };
std::string_view keyLabel(KeyPurpose p);
// HKDF-SHA256 of the stored key with the purpose's label as info.
Key32 DeriveTokenKey(const Key32& stored, KeyPurpose purpose);

// The keys of every purpose, derived once.
struct TokenKeys {
  Key32 oauth{};
  Key32 mission{};
  Key32 state{};
  Key32 federation{};
  bool set = false;  // false: no stored key, every check fails
  static TokenKeys From(const Key32& stored);
};

// RFC 4648 base32, standard alphabet, no padding.
std::string base32Encode(std::string_view bytes);
// Upper-case standard alphabet without padding; nullopt on any other character
// or an impossible length.
std::optional<std::string> base32Decode(std::string_view text);

}  // namespace kelb::server
