// The two services end-to-end encrypted TAK chat needs from the server: a
// prekey directory (each device publishes its Signal key bundle; whoever
// opens a conversation fetches one bundle, and every one-time prekey and
// every Kyber prekey that is not a last-resort key is handed out once),
// and a store of chat file transfers, downloadable for seven days by
// whoever knows the UID and the file name. Key texts are kept as given and
// never interpreted.
//
//   auto sig = SignalStore::Open(dataDir);
//   auto xmpp = XmppStore::Open(dataDir);
//   signalXMPPRoutes(table.adders(), {.signal = sig->get(), .xmpp = xmpp->get(), ...});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/http/routes.hpp"
#include "server/identity/records.hpp"
#include "store/blobs.hpp"
#include "store/collection.hpp"

namespace kelb::server {

struct SignalSignedPreKey {
  int64_t keyId = 0;
  std::string publicKey;
  std::string signature;
  int64_t timestamp = 0;
  static constexpr auto fields() {
    return std::tuple{json::field("keyId", &SignalSignedPreKey::keyId),
                      json::field("publicKey", &SignalSignedPreKey::publicKey),
                      json::field("signature", &SignalSignedPreKey::signature),
                      json::field("timestamp", &SignalSignedPreKey::timestamp)};
  }
};

struct SignalPreKey {
  int64_t keyId = 0;
  std::string publicKey;
  static constexpr auto fields() {
    return std::tuple{json::field("keyId", &SignalPreKey::keyId),
                      json::field("publicKey", &SignalPreKey::publicKey)};
  }
};

struct SignalKyberPreKey {
  int64_t keyId = 0;
  std::string publicKey;
  std::string signature;
  int64_t timestamp = 0;
  bool lastResort = false;  // may be handed out any number of times
  static constexpr auto fields() {
    return std::tuple{json::field("keyId", &SignalKyberPreKey::keyId),
                      json::field("publicKey", &SignalKyberPreKey::publicKey),
                      json::field("signature", &SignalKyberPreKey::signature),
                      json::field("timestamp", &SignalKyberPreKey::timestamp),
                      json::field("lastResort", &SignalKyberPreKey::lastResort)};
  }
};

// One device's bundle, stored under signalKey(uid, deviceId).
struct SignalBundle {
  std::string uid;       // from the request's clientUid, never from a body
  std::string username;  // empty for an anonymous publisher
  int64_t deviceId = 0;
  int64_t registrationId = 0;
  std::string identityKey;
  std::optional<SignalSignedPreKey> signedPreKey;  // null when absent
  std::vector<SignalKyberPreKey> kyberPreKeys;
  std::vector<SignalPreKey> preKeys;
  cot::Time updated;
  static constexpr auto fields() {
    return std::tuple{json::field("uid", &SignalBundle::uid),
                      json::field("username", &SignalBundle::username),
                      json::field("deviceId", &SignalBundle::deviceId),
                      json::field("registrationId", &SignalBundle::registrationId),
                      json::field("identityKey", &SignalBundle::identityKey),
                      json::field("signedPreKey", &SignalBundle::signedPreKey),
                      json::field("kyberPreKeys", &SignalBundle::kyberPreKeys),
                      json::field("preKeys", &SignalBundle::preKeys),
                      json::field<RecordTime>("updated", &SignalBundle::updated)};
  }
};

// The bounds of one publication and of a client's devices.
inline constexpr size_t kMaxSignalBody = 4 << 20;
inline constexpr size_t kMaxSignalPreKeys = 200;  // each of one-time and Kyber
inline constexpr size_t kMaxSignalKeyText = 8 << 10;
inline constexpr size_t kMaxSignalUID = 256;
inline constexpr size_t kMaxSignalDevices = 16;
// Hand-outs per requester and UID within an hour.
inline constexpr int kMaxSignalHandouts = 20;

// The UID, one zero byte and the device id in decimal.
std::string signalKey(std::string_view uid, int64_t deviceId);
// A clientUid that may name a bundle: not empty, at most 256 bytes, no
// control characters.
bool validSignalUID(std::string_view uid);
// Whether a publication keeps within the bounds above.
bool signalBundleWithinBounds(const SignalBundle& b);

inline constexpr ErrorId ErrSignalForbidden{"this device's keys belong to another user"};
inline constexpr ErrorId ErrSignalTooManyDevices{"too many devices for this uid"};

class SignalStore {
 public:
  static Result<std::unique_ptr<SignalStore>> Open(const std::string& dataDir);
  void Close();

  // The device with the smallest id among the client's bundles.
  std::optional<SignalBundle> bundleFor(std::string_view uid) const;

  // Stores b (uid, username and updated already set) in place of the record
  // of its UID and device, unless that record names another user and the
  // caller is not an administrator (ErrSignalForbidden), or it would be the
  // client's seventeenth device (ErrSignalTooManyDevices).
  Status publish(const SignalBundle& b, bool admin);

  // The reply of a hand-out: a copy of the client's bundle with at most one
  // Kyber prekey (the first that is not a last-resort key, taken out of the
  // stored bundle; else the first last-resort key, kept) and at most one
  // one-time prekey (taken out). None when the client has no bundle.
  std::optional<SignalBundle> handOut(std::string_view uid);

 private:
  explicit SignalStore(store::Collection<SignalBundle> db) : db_(std::move(db)) {}
  store::Collection<SignalBundle> db_;
  // Serialises publishing and handing out.
  std::mutex mu_;
};

// One chat file, stored under its key.
struct XmppTransfer {
  std::string key;   // the UID, "/" and the safe file name
  std::string hash;  // of the content, its name in the blob store
  int64_t size = 0;
  std::string user;  // the uploader; empty without an identity
  cot::Time created;
  static constexpr auto fields() {
    return std::tuple{json::field("key", &XmppTransfer::key),
                      json::field("hash", &XmppTransfer::hash),
                      json::field("size", &XmppTransfer::size),
                      json::field("user", &XmppTransfer::user),
                      json::field<RecordTime>("created", &XmppTransfer::created)};
  }
};

inline constexpr ErrorId ErrNotUploader{"only the uploader or an administrator can replace this file"};
inline constexpr std::chrono::hours kXmppTransferAge{24 * 7};

class XmppStore {
 public:
  using Clock = std::function<cot::Time()>;
  static Result<std::unique_ptr<XmppStore>> Open(const std::string& dataDir, Clock now = {});
  void Close();

  // The record key of a path's UID and file name.
  static std::string transferKey(std::string_view uid, std::string_view filename);

  std::optional<XmppTransfer> get(std::string_view key) const;

  // Streams the content into the blob store (at most limit bytes) and
  // records it under key for user; a record that a named user uploaded is
  // replaced only by that user or an administrator (ErrNotUploader). The
  // content a replacement leaves unnamed is deleted. Then expires old
  // transfers, at most once a minute.
  Result<XmppTransfer> put(std::string_view key, const store::Source& body, int64_t limit,
                           std::string_view user, bool admin);

  // Removes the records created more than age ago and every content no
  // remaining record names. The number of records removed.
  size_t expire(std::chrono::seconds age);

  // The file of a record's content in the blob store.
  std::string contentPath(const XmppTransfer& t) const { return blobs_->Path(t.hash); }
  const store::Blobs& blobs() const { return *blobs_; }

 private:
  XmppStore(store::Collection<XmppTransfer> db, std::unique_ptr<store::Blobs> blobs, Clock now)
      : db_(std::move(db)), blobs_(std::move(blobs)), now_(std::move(now)) {}
  static bool mayReplace(const std::optional<XmppTransfer>& old, std::string_view user, bool admin);
  // Deletes the content of hash unless a record still names it; mu_ held.
  void dropUnnamed(const std::string& hash);
  size_t expireLocked(std::chrono::seconds age);

  store::Collection<XmppTransfer> db_;
  std::unique_ptr<store::Blobs> blobs_;
  Clock now_;
  // Covers placing an upload's content through its record, a replacement
  // and the expiry, so that no content is deleted that a record names.
  std::mutex mu_;
  cot::Time lastExpiry_;
};

// Hand-outs per requester and UID within a sliding hour, for a bounded
// number of pairs (the least recently used pair is forgotten first).
class HandoutLimiter {
 public:
  explicit HandoutLimiter(int perHour = kMaxSignalHandouts, size_t maxPairs = 65536)
      : perHour_(perHour), maxPairs_(maxPairs) {}
  // Counts one hand-out at now and says whether it is allowed; a refused
  // one is not counted.
  bool allow(std::string_view requester, std::string_view uid, cot::Time now);
  // Takes back the last hand-out counted for the pair (one that found nothing).
  void refund(std::string_view requester, std::string_view uid);

 private:
  struct Entry {
    std::vector<cot::Time> times;
    std::list<std::string>::iterator lru;
  };
  std::mutex mu_;
  int perHour_;
  size_t maxPairs_;
  std::unordered_map<std::string, Entry> pairs_;
  std::list<std::string> order_;  // most recently used first
};

struct SignalDeps {
  SignalStore* signal = nullptr;
  XmppStore* xmpp = nullptr;
  HandoutLimiter* limiter = nullptr;
  // The user the device register ties to a UID; empty when it knows none.
  std::function<std::string(std::string_view uid)> deviceUser;
  // limits.maxUploadMB in bytes.
  std::function<int64_t()> uploadLimit;
  // The requester of an anonymous call: the client's address.
  std::function<std::string(const Request&)> clientAddress;
  std::function<cot::Time()> now;
};

// The four prekey routes and the two transfer routes, at client level.
void signalXMPPRoutes(const RouteAdders& add, const SignalDeps& d);

}  // namespace kelb::server
