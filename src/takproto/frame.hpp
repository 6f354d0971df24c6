// The two wrappings of a TakMessage: the stream frame (0xBF, varint length,
// message) and the mesh datagram (0xBF, varint protocol version, 0xBF,
// message) used over UDP and multicast.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelb::takproto {

inline constexpr unsigned char kMagic = 0xBF;

// Appends 0xBF, the varint length and the message. A buffer reserved with
// message length + 6 bytes takes any frame up to 4 GiB without regrowing.
std::string& AppendStreamFrame(std::string& b, std::string_view msg);

// 0xBF 0x01 0xBF and the message, in a buffer of exactly that size.
std::string MeshFrame(std::string_view msg);

// The message after a valid mesh header, as a view into the datagram (maybe
// empty); nullopt when the header is not 0xBF, a non-zero varint version and
// 0xBF.
std::optional<std::string_view> ParseMesh(std::string_view datagram);

}  // namespace kelb::takproto
