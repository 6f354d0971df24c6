/*
 * Puts the stream or mesh header in front of a message and takes the mesh header off a datagram.
 */
#include "takproto/frame.hpp"

#include "takproto/wire.hpp"

namespace kelb::takproto {

std::string& AppendStreamFrame(std::string& b, std::string_view msg) {
  b.push_back(static_cast<char>(kMagic));
  AppendVarint(b, msg.size());
  b.append(msg);
  return b;
}

std::string MeshFrame(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + 3);
  out.push_back(static_cast<char>(kMagic));
  out.push_back('\x01');
  out.push_back(static_cast<char>(kMagic));
  out.append(msg);
  return out;
}

std::optional<std::string_view> ParseMesh(std::string_view d) {
  if (d.size() < 3 || static_cast<unsigned char>(d[0]) != kMagic) return std::nullopt;
  auto v = ReadVarint(d.substr(1));
  if (!v || v->value == 0) return std::nullopt;
  // The version varint starts at index 1, so the second magic byte comes right after its bytes:
  // index 2 for a one-byte version.
  const size_t at = 1 + v->len;
  if (at >= d.size() || static_cast<unsigned char>(d[at]) != kMagic) return std::nullopt;
  return d.substr(at + 1);
}

}  // namespace kelb::takproto
