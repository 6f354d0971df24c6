// The stored mission (TAK Data Sync) with every record nested in it, the
// mission role table and the small texts rules that go with them.
//
//   Mission m;  m.Name = "alpha";
//   MissionChange c;  c.Type = "CREATE_MISSION";
//   m.addChange(c);         // c.Seq == m.NextSeq == 1, c.Time set to now
//   normalizeRole(" read_only ")  // "MISSION_READONLY_SUBSCRIBER"
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/files/resources.hpp"
#include "server/identity/records.hpp"
#include "server/missions/maplayer.hpp"

namespace kelb::server {

struct MissionContent {
  std::string UID;
  std::string Hash;
  std::string CreatorUID;
  cot::Time Added;
  std::vector<std::string> Keywords;
  static constexpr auto fields() {
    using T = MissionContent;
    return std::tuple{json::field("uid", &T::UID), json::field("hash", &T::Hash),
                      json::field("creatorUid", &T::CreatorUID), json::field<RecordTime>("added", &T::Added),
                      json::field("keywords", &T::Keywords, json::omitempty)};
  }
};

struct MissionItem {
  std::string UID;
  std::string CreatorUID;
  cot::Time Added;
  std::string Type;
  std::string Callsign;
  std::string IconsetPath;
  std::string Color;
  double Lat = 0;
  double Lon = 0;
  std::vector<std::string> Keywords;
  static constexpr auto fields() {
    using T = MissionItem;
    return std::tuple{json::field("uid", &T::UID),
                      json::field("creatorUid", &T::CreatorUID),
                      json::field<RecordTime>("added", &T::Added),
                      json::field("type", &T::Type),
                      json::field("callsign", &T::Callsign),
                      json::field("iconsetPath", &T::IconsetPath),
                      json::field("color", &T::Color),
                      json::field("lat", &T::Lat),
                      json::field("lon", &T::Lon),
                      json::field("keywords", &T::Keywords, json::omitempty)};
  }
};

struct MissionSub {
  std::string ClientUID;
  std::string Username;
  std::string Role;
  cot::Time Created;
  static constexpr auto fields() {
    using T = MissionSub;
    return std::tuple{json::field("clientUid", &T::ClientUID), json::field("username", &T::Username),
                      json::field("role", &T::Role), json::field<RecordTime>("created", &T::Created)};
  }
};

struct MissionInvite {
  std::string Type;
  std::string Invitee;
  std::string Role;
  std::string CreatorUID;
  cot::Time Created;
  static constexpr auto fields() {
    using T = MissionInvite;
    return std::tuple{json::field("type", &T::Type), json::field("invitee", &T::Invitee),
                      json::field("role", &T::Role), json::field("creatorUid", &T::CreatorUID),
                      json::field<RecordTime>("created", &T::Created)};
  }
};

struct MissionLog {
  std::string ID;
  std::string Content;
  std::string CreatorUID;
  cot::Time ServerTime;
  cot::Time DTG;
  cot::Time Created;
  std::vector<std::string> ContentHashes;
  std::vector<std::string> Keywords;
  static constexpr auto fields() {
    using T = MissionLog;
    return std::tuple{json::field("id", &T::ID),
                      json::field("content", &T::Content),
                      json::field("creatorUid", &T::CreatorUID),
                      json::field<RecordTime>("servertime", &T::ServerTime),
                      json::field<RecordTime>("dtg", &T::DTG),
                      json::field<RecordTime>("created", &T::Created),
                      json::field("contentHashes", &T::ContentHashes),
                      json::field("keywords", &T::Keywords)};
  }
};

struct MissionFeed {
  std::string UID;
  std::string DataFeedUID;
  std::string FilterPolygon;
  std::vector<std::string> FilterCotTypes;
  std::string FilterCallsign;
  static constexpr auto fields() {
    using json::omitempty;
    using T = MissionFeed;
    return std::tuple{json::field("uid", &T::UID), json::field("dataFeedUid", &T::DataFeedUID),
                      json::field("filterPolygon", &T::FilterPolygon, omitempty),
                      json::field("filterCotTypes", &T::FilterCotTypes, omitempty),
                      json::field("filterCallsign", &T::FilterCallsign, omitempty)};
  }
};

struct MissionLayerRec {
  std::string UID;
  std::string Name;
  std::string Type;
  std::string Parent;
  std::string CreatorUID;
  cot::Time Created;
  static constexpr auto fields() {
    using json::omitempty;
    using T = MissionLayerRec;
    return std::tuple{json::field("uid", &T::UID),
                      json::field("name", &T::Name),
                      json::field("type", &T::Type),
                      json::field("parent", &T::Parent, omitempty),
                      json::field("creatorUid", &T::CreatorUID, omitempty),
                      json::field<RecordTime>("created", &T::Created)};
  }
};

// The change types the server writes.
inline constexpr std::string_view kCreateMission = "CREATE_MISSION";
inline constexpr std::string_view kAddContent = "ADD_CONTENT";
inline constexpr std::string_view kRemoveContent = "REMOVE_CONTENT";
inline constexpr std::string_view kChange = "CHANGE";
inline constexpr std::string_view kCreateDataFeed = "CREATE_DATA_FEED";
inline constexpr std::string_view kDeleteDataFeed = "DELETE_DATA_FEED";

struct MissionChange {
  int64_t Seq = 0;
  std::string Type;
  cot::Time Time;
  std::string CreatorUID;
  std::string ContentUID;
  // At most one of the four is set.
  std::optional<::kelb::server::Resource> Resource;
  std::optional<MissionItem> Item;
  std::optional<MissionFeed> Feed;
  std::optional<::kelb::server::MapLayer> MapLayer;
  static constexpr auto fields() {
    using json::omitempty;
    using T = MissionChange;
    return std::tuple{json::field("seq", &T::Seq),
                      json::field("type", &T::Type),
                      json::field<RecordTime>("timestamp", &T::Time),
                      json::field("creatorUid", &T::CreatorUID),
                      json::field("contentUid", &T::ContentUID, omitempty),
                      json::field("resource", &T::Resource, omitempty),
                      json::field("item", &T::Item, omitempty),
                      json::field("feed", &T::Feed, omitempty),
                      json::field("mapLayer", &T::MapLayer, omitempty)};
  }
};

// The change log keeps this many of the newest changes.
inline constexpr size_t kMaxChanges = 5000;

// The change log of a mission, oldest first. Copies share its records in
// chunks, so that copying a mission costs a pointer per chunk instead of a
// copy of every change, and appending copies at most the last chunk (when
// another copy shares it). Changing records through mutable access first
// makes every chunk this copy's own.
class ChangeLog {
 public:
  static constexpr size_t kChunk = 32;
  using value_type = MissionChange;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = MissionChange;
    using difference_type = std::ptrdiff_t;
    using Log = std::conditional_t<Const, const ChangeLog, ChangeLog>;
    using reference = std::conditional_t<Const, const MissionChange&, MissionChange&>;
    using pointer = std::conditional_t<Const, const MissionChange*, MissionChange*>;
    Iter() = default;
    Iter(Log* log, size_t i) : log_(log), i_(i) {}
    reference operator*() const { return log_->slot(i_); }
    pointer operator->() const { return &log_->slot(i_); }
    reference operator[](difference_type n) const { return log_->slot(i_ + n); }
    Iter& operator++() { return ++i_, *this; }
    Iter operator++(int) { return Iter(log_, i_++); }
    Iter& operator--() { return --i_, *this; }
    Iter operator--(int) { return Iter(log_, i_--); }
    Iter& operator+=(difference_type n) { return i_ += n, *this; }
    Iter& operator-=(difference_type n) { return i_ -= n, *this; }
    friend Iter operator+(Iter a, difference_type n) { return a += n; }
    friend Iter operator+(difference_type n, Iter a) { return a += n; }
    friend Iter operator-(Iter a, difference_type n) { return a -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.i_ <=> b.i_; }

   private:
    Log* log_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  ChangeLog() = default;
  ChangeLog(const ChangeLog&) = default;
  ChangeLog& operator=(const ChangeLog&) = default;
  ChangeLog(ChangeLog&& o) noexcept
      : chunks_(std::move(o.chunks_)), skip_(o.skip_), size_(o.size_), ascending_(o.ascending_) {
    o.clear();
  }
  ChangeLog& operator=(ChangeLog&& o) noexcept {
    if (this != &o) {
      chunks_ = std::move(o.chunks_);
      skip_ = o.skip_;
      size_ = o.size_;
      ascending_ = o.ascending_;
      o.clear();
    }
    return *this;
  }
  ChangeLog(std::vector<MissionChange> v) {  // NOLINT: a list converts
    for (auto& c : v) push_back(std::move(c));
  }
  ChangeLog(std::initializer_list<MissionChange> l) {
    for (const auto& c : l) push_back(c);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const MissionChange& operator[](size_t i) const { return slot(i); }
  MissionChange& operator[](size_t i) { return own(), slot(i); }
  const MissionChange& front() const { return slot(0); }
  const MissionChange& back() const { return slot(size_ - 1); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  iterator begin() { return own(), iterator(this, 0); }
  iterator end() { return iterator(this, size_); }

  void push_back(MissionChange c);
  // Drops the n oldest.
  void dropFront(size_t n);
  void clear() {
    chunks_.clear();
    skip_ = size_ = 0;
    ascending_ = true;
  }

  // The record with this sequence number (the log is in ascending order of
  // them), or null.
  const MissionChange* find(int64_t seq) const;
  // What turns other into this log: added(c) for each record this holds
  // that other lacks or holds otherwise, removed(seq) for each sequence
  // number of other that this lacks. Chunks both hold are passed over
  // whole, so a log copied and appended to costs its new records only.
  void diff(const ChangeLog& other, const std::function<void(const MissionChange&)>& added,
            const std::function<void(int64_t seq)>& removed) const;

  friend bool operator==(const ChangeLog& a, const ChangeLog& b);

 private:
  using Chunk = std::vector<MissionChange>;
  const MissionChange& slot(size_t i) const {
    const size_t j = i + skip_;
    return (*chunks_[j / kChunk])[j % kChunk];
  }
  MissionChange& slot(size_t i) {
    const size_t j = i + skip_;
    return (*chunks_[j / kChunk])[j % kChunk];
  }
  // Makes every chunk this copy's own.
  void own();

  // Every chunk but the last holds kChunk records; the first skip_ records
  // of the first chunk are dropped ones.
  std::vector<std::shared_ptr<Chunk>> chunks_;
  size_t skip_ = 0;
  size_t size_ = 0;
  // Sequence numbers known to ascend (find may then search by halves).
  bool ascending_ = true;
};

struct Mission {
  std::string Name;
  std::string GUID;
  std::string Description;
  std::string ChatRoom;
  std::string BaseLayer;
  std::string BBox;
  std::string Path;
  std::string Classification;
  std::string Tool;
  std::vector<std::string> Keywords;
  std::string CreatorUID;
  std::string CreatorUser;
  cot::Time Created;
  std::vector<std::string> Groups;
  std::string DefaultRole;
  bool InviteOnly = false;
  int64_t Expiration = 0;
  std::string PasswordHash;
  std::vector<MissionContent> Contents;
  std::vector<MissionItem> Items;
  std::vector<MissionSub> Subs;
  std::vector<MissionInvite> Invites;
  std::vector<MissionLog> Logs;
  ChangeLog Changes;
  std::vector<json::Raw> ExternalData;
  std::string Parent;
  std::string Origin;
  std::vector<MissionFeed> Feeds;
  std::vector<MapLayer> MapLayers;
  std::vector<MissionLayerRec> Layers;
  std::map<std::string, std::string> Properties;
  int64_t NextSeq = 0;

  // Gives the change the next sequence number (and now as its time when it
  // has none), appends it and keeps the newest kMaxChanges.
  void addChange(MissionChange& c);

  static constexpr auto fields() {
    using json::omitempty;
    using T = Mission;
    return std::tuple{json::field("name", &T::Name),
                      json::field("guid", &T::GUID),
                      json::field("description", &T::Description),
                      json::field("chatRoom", &T::ChatRoom),
                      json::field("baseLayer", &T::BaseLayer),
                      json::field("bbox", &T::BBox),
                      json::field("path", &T::Path),
                      json::field("classification", &T::Classification),
                      json::field("tool", &T::Tool),
                      json::field("keywords", &T::Keywords),
                      json::field("creatorUid", &T::CreatorUID),
                      json::field("creatorUser", &T::CreatorUser),
                      json::field<RecordTime>("created", &T::Created),
                      json::field("groups", &T::Groups),
                      json::field("defaultRole", &T::DefaultRole),
                      json::field("inviteOnly", &T::InviteOnly),
                      json::field("expiration", &T::Expiration),
                      json::field("passwordHash", &T::PasswordHash, omitempty),
                      json::field("contents", &T::Contents),
                      json::field("items", &T::Items),
                      json::field("subs", &T::Subs),
                      json::field("invites", &T::Invites),
                      json::field("logs", &T::Logs),
                      json::field("changes", &T::Changes),
                      json::field("externalData", &T::ExternalData),
                      json::field("parent", &T::Parent, omitempty),
                      json::field("federatedFrom", &T::Origin, omitempty),
                      json::field("feeds", &T::Feeds, omitempty),
                      json::field("mapLayers", &T::MapLayers, omitempty),
                      json::field("layers", &T::Layers, omitempty),
                      json::field("properties", &T::Properties, omitempty),
                      json::field("nextSeq", &T::NextSeq)};
  }
};

// ---- roles
inline constexpr std::string_view kRoleOwner = "MISSION_OWNER";
inline constexpr std::string_view kRoleSubscriber = "MISSION_SUBSCRIBER";
inline constexpr std::string_view kRoleReadOnly = "MISSION_READONLY_SUBSCRIBER";

inline constexpr std::string_view kPermRead = "MISSION_READ";
inline constexpr std::string_view kPermWrite = "MISSION_WRITE";
inline constexpr std::string_view kPermDelete = "MISSION_DELETE";

// The permissions of a role in table order; empty for a name that is no role.
std::span<const std::string_view> missionRolePermissions(std::string_view role);
bool roleAllows(std::string_view role, std::string_view permission);
// The role a text names (trimmed, upper-cased; empty names the subscriber
// role), or "" when it names none.
std::string normalizeRole(std::string_view text);
// {"permissions": [...], "type": role}; a name that is no role shows the
// subscriber role.
boost::json::object roleJSON(std::string_view role);

// Unicode simple case folding of a text (ICU); invalid bytes stay as they are.
std::string simpleFold(std::string_view text);
// Unicode upper-casing (ICU).
std::string upperCase(std::string_view text);

}  // namespace kelb::server

namespace kelb::json {
template <>
struct Codec<server::ChangeLog> {
  static Status Encode(std::string& out, const server::ChangeLog& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      if (auto st = EncodeValue(out, v[i]); !st) return st;
    }
    out.push_back(']');
    return Ok();
  }
  static Status Decode(Reader& r, server::ChangeLog& v) {
    std::vector<server::MissionChange> list;
    if (auto st = DecodeValue(r, list); !st) return st;
    v = server::ChangeLog(std::move(list));
    return Ok();
  }
  static bool Empty(const server::ChangeLog& v) { return v.empty(); }
};
}  // namespace kelb::json
