/*
 * Turns cluster messages and join codes into text and back. A join code is JSON in base64url
 * behind a fixed prefix; decoding undoes these layers from the outside in and stops at the first
 * that fails.
 */
#include "server/cluster/message.hpp"

#include <cctype>

#include "server/identity/secrets.hpp"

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

namespace {
constexpr const char* kDamaged = "the cluster code is damaged; copy it again in full";
}

std::string encodeClusterCode(const clusterCode& c) {
  auto text = json::Encode(c);
  return std::string(kClusterCodePrefix) + base64Url(text ? *text : std::string());
}

Result<clusterCode> decodeClusterCode(std::string_view text) {
  std::string code;
  code.reserve(text.size());
  // Unsigned, since isspace is undefined for negative values. Space inside the code goes too, so
  // one wrapped over two lines still decodes.
  for (unsigned char ch : text) {
    if (!std::isspace(ch)) code.push_back(static_cast<char>(ch));
  }
  if (!std::string_view(code).starts_with(kClusterCodePrefix)) {
    return Fail("this is not a cluster code (it should start with kelb-tak-cluster:)");
  }
  auto raw = unbase64Url(std::string_view(code).substr(kClusterCodePrefix.size()));
  if (!raw) return Fail(kDamaged);
  clusterCode c;
  // Only the name may be empty; JSON that parses but lacks another part is refused as damaged.
  if (!json::Decode(*raw, c) || c.url.empty() || c.secret.empty() || c.ca.empty() || c.caKey.empty()) {
    return Fail(kDamaged);
  }
  return c;
}

}  // namespace kelb::server
