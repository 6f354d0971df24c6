// The channel table of the Meshtastic bridge: every configured channel with
// its key, by trimmed name and by the channel hash that packets carry. The
// configuration check uses it too, so that a channel list the bridge cannot
// read is refused when it is saved; it is header-only for that reason (the
// check lives below the server areas).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "meshtastic/crypto.hpp"
#include "server/frame/config.hpp"

namespace kelb::server {

// One usable channel: the trimmed name and the AES key (empty: unencrypted).
struct meshKey {
  std::string name;
  std::string key;
};

struct meshKeyTable {
  // By name; a later channel of a name replaces an earlier one's key.
  std::map<std::string, std::string, std::less<>> keys;
  // By channel hash, each list in configuration order.
  std::map<uint32_t, std::vector<meshKey>> byHash;
};

// The whole table, or the first channel's error: "every Meshtastic channel
// needs a name", or "channel NAME: " and the key's error.
inline Result<meshKeyTable> meshKeys(const MeshtasticConfig& cfg) {
  meshKeyTable t;
  for (const MeshtasticChannel& ch : cfg.channels) {
    std::string name(utf8::TrimSpace(ch.name));
    if (name.empty()) return Fail("every Meshtastic channel needs a name");
    auto key = meshtastic::ParseKey(ch.key);
    if (!key) return std::unexpected(key.error().Wrap("channel " + name));
    const uint32_t hash = meshtastic::ChannelHash(name, *key);
    t.keys.insert_or_assign(name, *key);
    t.byHash[hash].push_back(meshKey{name, std::move(*key)});
  }
  return t;
}

}  // namespace kelb::server
