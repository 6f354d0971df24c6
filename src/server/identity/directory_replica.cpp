// The directory's side of replication between cluster nodes: which of its
// collections travel, how a group from another node gets a local bit, and
// what in-memory state follows a replicated record.
#include "json/codec.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server {

store::RawCollection* Directory::replicated(std::string_view name) {
  if (name == "users") return &users_->raw();
  if (name == "groups") return &groups_->raw();
  if (name == "tokens") return &tokens_->raw();
  if (name == "revoked") return &revoked_->raw();
  return nullptr;
}

std::string Directory::adjustRemoteGroup(const std::string& key, const std::string& raw, bool deleted) {
  std::unique_lock lock(mu_);
  if (deleted) {
    if (auto it = bits_.find(key); it != bits_.end()) {
      if (auto n = names_.find(it->second); n != names_.end() && n->second == key) names_.erase(n);
      bits_.erase(it);
    }
    return raw;
  }
  server::Group g;
  if (!json::Decode(raw, g)) return raw;
  // Bits are this node's own; groups are matched between nodes by name.
  unsigned bit = 0;
  if (auto it = bits_.find(key); it != bits_.end()) {
    bit = it->second;
  } else {
    for (const auto& [b, _] : names_) {
      if (b != bit) break;
      ++bit;
    }
    bits_[key] = bit;
    names_[bit] = key;
  }
  g.bit = bit;
  auto text = store::detail::encodeStored(g);
  return text ? *text : raw;
}

void Directory::remoteUserChanged(const std::string& name) {
  forget(name);
  notifyChange(name);
}

}  // namespace kelb::server
