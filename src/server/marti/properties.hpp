// Free properties that TAK clients attach to any UID (a device, a marker, a
// mission item): per UID a set of keys, each holding a list of distinct
// texts in the order they were added. One durable record per UID in
// db/properties.jsonl, replicated as "properties". Beside them, the
// counters of the sync sequence route, kept in memory only.
//
//   auto props = Properties::openProps(dataDir);
//   (*props)->Add("ANDROID-1", "color", "red");   // stored once however often
//   (*props)->Get("ANDROID-1")->props["color"];   // {"red"}
//
// Any caller may grow the collection, so every dimension has a bound far
// above what TAK clients store; a change past one fails with ErrTooManyProps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "json/codec.hpp"
#include "store/collection.hpp"

namespace kelb::server {

struct UIDProps {
  std::string uid;
  std::map<std::string, std::vector<std::string>, std::less<>> props;
  static constexpr auto fields() {
    return std::tuple{json::field("uid", &UIDProps::uid), json::field("props", &UIDProps::props)};
  }
};

// What one stored pair may hold.
inline constexpr size_t kMaxPropKeyBytes = 256;
inline constexpr size_t kMaxPropValueBytes = 8192;
// The bounds of the collection.
inline constexpr size_t kMaxPropKeys = 1000;            // keys of one UID
inline constexpr size_t kMaxPropValues = 1000;          // values of one key
inline constexpr size_t kMaxPropRecordBytes = 1 << 20;  // one UID's stored record
inline constexpr int64_t kMaxPropUIDs = 100000;         // UIDs with a record
inline constexpr size_t kMaxSequenceKeys = 10000;       // counters of the sequence route

inline constexpr ErrorId ErrTooManyProps{"too many properties"};

class Properties {
 public:
  static Result<std::shared_ptr<Properties>> openProps(const std::string& dataDir, store::Options opts = {});
  ~Properties();
  Status Close();

  // Every UID with a record, in ascending byte order.
  std::vector<std::string> UIDs() const;
  std::optional<UIDProps> Get(std::string_view uid) const;
  // Appends value to the list of key unless it is there already, creating
  // the record when missing; ErrTooManyProps when that would pass a bound.
  Status Add(std::string_view uid, std::string_view key, std::string_view value);
  // Removes one key of an existing record, which stays even when empty; a
  // UID without a record is left alone.
  Status RemoveKey(std::string_view uid, std::string_view key);
  // Removes the UID's record.
  Status RemoveAll(std::string_view uid);

  store::Collection<UIDProps>& Records() { return db_; }

 private:
  explicit Properties(store::Collection<UIDProps> db) : db_(std::move(db)) {}
  store::Collection<UIDProps> db_;
};

// The counters of the sync sequence route: each key counts from 1.
class Sequences {
 public:
  // The next number of key; none for a key beyond the table's bound.
  std::optional<int64_t> next(std::string_view key);

 private:
  struct StrHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, int64_t, StrHash, std::equal_to<>> seq_;
};

// A JSON value as property text: a string's own text; anything else its
// compact JSON (numbers through double precision in shortest form, object
// members in ascending byte order of their names, <, > and & escaped).
std::string jsonString(const boost::json::value& v);

}  // namespace kelb::server
