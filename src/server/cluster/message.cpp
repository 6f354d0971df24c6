#include "server/cluster/message.hpp"

namespace kelb::server {

std::string encodeClusterMsg(const clusterMsg& m) {
  auto text = json::Encode(m);
  return text ? std::move(*text) : std::string();
}

std::optional<clusterMsg> decodeClusterMsg(std::string_view text) {
  json::Reader r(text);
  if (r.Peek() != json::Kind::kObject) return std::nullopt;
  clusterMsg m;
  if (!json::Decode(text, m) || m.T.empty()) return std::nullopt;
  return m;
}

}  // namespace kelb::server
