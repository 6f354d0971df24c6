// Random secrets handed out by the server and the forms in which they are kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelb::server {

// n random bytes as URL-safe base64 without padding (ceil(4n/3) characters).
std::string NewSecret(size_t n);

// 16 random characters from "abcdefghjkmnpqrstuvwxyz23456789" in four groups of four
// joined by "-": enrollment codes and generated passwords that people type.
std::string FriendlySecret();

// Lower-case hexadecimal SHA-256 of the secret: the only form in which a token is stored.
std::string tokenHash(std::string_view secret);

// Fills out with bytes from the secure random source; aborts when the source fails,
// since no secret may ever come from anything weaker.
void randomBytes(void* out, size_t n);

// Compares every byte whatever the first difference; only the lengths leak.
bool constantTimeEqual(std::string_view a, std::string_view b);

std::string base64Std(std::string_view bytes);  // standard alphabet, no padding
std::string base64Url(std::string_view bytes);  // URL-safe alphabet, no padding
// Standard alphabet without padding; nullopt for any other character (a "=" too)
// or an impossible length.
std::optional<std::string> unbase64Std(std::string_view text);
// The URL-safe alphabet without padding, with the same rules.
std::optional<std::string> unbase64Url(std::string_view text);

std::string hexLower(std::string_view bytes);

}  // namespace kelb::server
