// The digests of the relay, on a digest context kept per thread: every
// request runs an HMAC-SHA1, an MD5 and a SHA-256, and a context made afresh
// each time would cost more than the rest of the request.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelb::turn {

// HMAC-SHA1 under key of the concatenated parts.
std::array<uint8_t, 20> hmacSHA1(std::string_view key, std::span<const std::string_view> parts);
std::array<uint8_t, 16> md5(std::span<const std::string_view> parts);
std::array<uint8_t, 32> sha256(std::span<const std::string_view> parts);

// n bytes from the secure random source.
void randomBytes(void* out, std::size_t n);

}  // namespace kelb::turn
