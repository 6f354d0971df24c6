// Pieces shared by the TAK views of connected clients and devices.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/utf8.hpp"
#include "cot/time.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server::marti {

// Group names of masks, asked of the directory once per distinct mask of
// one reply: thousands of clients share a handful of masks.
class NamesCache {
 public:
  explicit NamesCache(const Directory* dir) : dir_(dir) {}
  const std::vector<std::string>& names(const GroupMask& m) {
    auto [it, fresh] = cache_.try_emplace(m.Words());
    if (fresh && dir_) it->second = dir_->Names(m);
    return it->second;
  }

 private:
  struct WordsHash {
    size_t operator()(const std::vector<uint64_t>& w) const noexcept {
      uint64_t h = 1469598103934665603ull;
      for (uint64_t x : w) h = (h ^ x) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };
  const Directory* dir_;
  std::unordered_map<std::vector<uint64_t>, std::vector<std::string>, WordsHash> cache_;
};

// Platform and version joined by a blank, trimmed.
inline std::string takvText(std::string_view platform, std::string_view version) {
  std::string s;
  s.reserve(platform.size() + version.size() + 1);
  s.append(platform).append(" ").append(version);
  return std::string(utf8::TrimSpace(s));
}

// The masks of stored devices, one directory lookup per user of a reply.
class DeviceMasks {
 public:
  explicit DeviceMasks(const Directory* dir) : dir_(dir) {}
  const GroupMask& of(const std::string& user) {
    auto [it, fresh] = byUser_.try_emplace(user);
    if (!fresh || !dir_) return it->second;
    if (user.empty()) {
      it->second = dir_->Mask({dir_->AnonGroup()});
    } else if (auto u = dir_->User(user)) {
      it->second = dir_->Mask(u->in);
    }
    // A device whose account is gone keeps the empty mask: only
    // administrators see it, never every anonymous caller.
    return it->second;
  }

 private:
  const Directory* dir_;
  std::unordered_map<std::string, GroupMask> byUser_;
};

class JsonText;
// The TAK group object: active, bitpos, created (a date), description,
// direction, name and type "SYSTEM".
void groupJSON(JsonText& j, std::string_view direction, bool active, const Group& g);

}  // namespace kelb::server::marti
