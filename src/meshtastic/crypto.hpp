// Meshtastic channel keys and packet encryption. A channel is protected by
// a pre-shared key, written in the configuration as a key text; ParseKey
// turns it into the AES key (or none for an unencrypted channel), and Crypt
// encrypts and decrypts the marshalled Data of a packet with AES in counter
// mode as Meshtastic nodes do. Which key belongs to a packet is the caller's
// choice; ChannelHash gives the number a packet carries in Packet.Channel.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::meshtastic {

// Identity of "meshtastic: channel key is not base64: <decoder error>".
inline constexpr ErrorId ErrKeyNotBase64{"meshtastic: channel key is not base64"};
inline constexpr ErrorId ErrKeyTooLong{"meshtastic: channel key longer than 32 bytes"};
// Identity of "meshtastic: invalid AES key size N".
inline constexpr ErrorId ErrKeySize{"meshtastic: invalid AES key size"};

// The default channel key that the Meshtastic protocol publishes (base64
// 1PG7OiApB1nwvP+rz05pAQ==; key text "AQ==", index 1).
inline constexpr std::array<unsigned char, 16> kDefaultKey{0xd4, 0xf1, 0xbb, 0x3a, 0x20, 0x29, 0x07, 0x59,
                                                           0xf0, 0xbc, 0xff, 0xab, 0xcf, 0x4e, 0x69, 0x01};

// The key of a channel's key text: 16 or 32 bytes, or empty for no
// encryption. The text is trimmed; empty means the default key; "none" in
// any letter case means no encryption; otherwise standard base64 with
// padding, or else URL-safe base64 without (trailing "=" dropped), of the
// bytes for ExpandKey. White space inside the text is refused.
Result<std::string> ParseKey(std::string_view text);

// Decoded key bytes to an AES key: none for no byte or the single byte 0;
// the single byte n (1 to 255) for the default key with its last byte
// increased by n - 1; 2 to 16 bytes padded with zeros to 16, 17 to 32 bytes
// to 32 (never a 24-byte key); ErrKeyTooLong above 32.
Result<std::string> ExpandKey(std::string_view bytes);

// The 16-byte counter block of a packet: the packet id, four zero bytes,
// the sending node's number, four zero bytes; numbers little-endian.
std::array<unsigned char, 16> CounterBlock(uint32_t packetID, uint32_t from);

// AES-CTR over data with the counter block of (packetID, from): the same
// call encrypts and decrypts. An empty key returns a copy of data. A key of
// another length than 16, 24 or 32 bytes fails with ErrKeySize. The result
// is a new buffer; no integrity check is made.
Result<std::string> Crypt(std::string_view key, uint32_t packetID, uint32_t from, std::string_view data);

// The channel hash of a channel: the XOR of every byte of its name and of
// its key (0 for no key), 0 to 255. The name is taken as given.
uint32_t ChannelHash(std::string_view name, std::string_view key);

}  // namespace kelb::meshtastic
