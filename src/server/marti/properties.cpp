// The property store, the sequence counters and the text of a JSON value.
#include "server/marti/properties.hpp"

#include <algorithm>

#include <boost/json/object.hpp>

#include "json/writer.hpp"
#include "store/catalog.hpp"

namespace kelb::server {

Result<std::shared_ptr<Properties>> Properties::openProps(const std::string& dataDir, store::Options opts) {
  auto db = store::OpenCataloged<UIDProps>(dataDir, store::catalog::kProperties, std::move(opts));
  if (!db) return std::unexpected(db.error());
  return std::shared_ptr<Properties>(new Properties(std::move(*db)));
}

Properties::~Properties() = default;

Status Properties::Close() {
  return db_.Close();
}

std::vector<std::string> Properties::UIDs() const {
  return db_.Keys();
}

std::optional<UIDProps> Properties::Get(std::string_view uid) const {
  return db_.Get(uid);
}

// Decodes the stored record, adds the value and hands the new text back through d, all within one
// Modify call. Each early return leaves d unset and reports the error, so a refused value changes
// nothing.
Status Properties::Add(std::string_view uid, std::string_view key, std::string_view value) {
  // Modify rather than Update: the size bound needs the encoded record, and
  // a large record should be encoded once per change, not twice.
  return db_.raw().Modify(uid, [&](const store::Text& old, store::RawCollection::Decision& d) -> Status {
    UIDProps rec;
    if (old) {
      if (auto st = json::Decode(*old, rec); !st) return st;
    } else {
      // Writers are serialised around this function, so the count is exact.
      if (db_.Len() >= kMaxPropUIDs) return Fail(ErrTooManyProps);
      // A new record carries its own uid, because the text is encoded from rec alone.
      rec.uid = std::string(uid);
    }
    auto it = rec.props.find(key);
    if (it == rec.props.end()) {
      // Checked for a new key only: a UID that holds 1000 keys can still gain values under those
      // it has.
      if (rec.props.size() >= kMaxPropKeys) return Fail(ErrTooManyProps);
      it = rec.props.emplace(std::string(key), std::vector<std::string>{}).first;
    }
    std::vector<std::string>& values = it->second;
    // A value already in the list is not appended again, which keeps the values distinct and in
    // the order of their first arrival.
    const bool grows = std::find(values.begin(), values.end(), value) == values.end();
    if (grows) {
      if (values.size() >= kMaxPropValues) return Fail(ErrTooManyProps);
      values.emplace_back(value);
    }
    auto text = json::Encode(rec);
    if (!text) return std::unexpected(text.error());
    // The bound is on the encoded text, so it can be tested only after encoding. Repeating a
    // stored value skips it: that adds nothing, and succeeds even on a record at the limit.
    if (grows && text->size() > kMaxPropRecordBytes) return Fail(ErrTooManyProps);
    d.keep = true;
    d.text = std::move(*text);
    return Ok();
  });
}

// No bound is tested here, since removing a key cannot grow the record. A key that is not in the
// record is no error; the record is then encoded again with the same properties.
Status Properties::RemoveKey(std::string_view uid, std::string_view key) {
  return db_.raw().Modify(uid, [&](const store::Text& old, store::RawCollection::Decision& d) -> Status {
    if (!old) {
      // Keep nothing that is not there: Modify writes nothing for it.
      d.keep = false;
      return Ok();
    }
    UIDProps rec;
    if (auto st = json::Decode(*old, rec); !st) return st;
    if (auto it = rec.props.find(key); it != rec.props.end()) rec.props.erase(it);
    auto text = json::Encode(rec);
    if (!text) return std::unexpected(text.error());
    d.keep = true;
    d.text = std::move(*text);
    return Ok();
  });
}

Status Properties::RemoveAll(std::string_view uid) {
  return db_.Delete(uid);
}

// The lock covers lookup, insertion and increment, so two callers at once never get the same
// number for a key.
std::optional<int64_t> Sequences::next(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = seq_.find(key);
  if (it == seq_.end()) {
    // Only a new key is refused when the table is full; the 10000 keys already there go on
    // counting.
    if (seq_.size() >= kMaxSequenceKeys) return std::nullopt;
    // Starts at 0 because the increment below comes before the value is returned: the first call
    // for a key gives 1.
    it = seq_.emplace(std::string(key), 0).first;
  }
  return ++it->second;
}

namespace {

// Appends to out and calls itself for array elements and object members, so one buffer collects
// the whole text. Integers pass through double and lose precision above 2^53: 9007199254740993 is
// written as 9007199254740992.
void appendJSONText(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      (void)json::AppendDouble(out, static_cast<double>(v.get_int64()));
      return;
    case boost::json::kind::uint64:
      (void)json::AppendDouble(out, static_cast<double>(v.get_uint64()));
      return;
    case boost::json::kind::double_:
      // The reader refuses what would not be finite.
      (void)json::AppendDouble(out, v.get_double());
      return;
    case boost::json::kind::string:
      json::AppendString(out, std::string_view(v.get_string()));
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        appendJSONText(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      // Pointers are sorted rather than members, which leaves v untouched and copies no values.
      // {"b":1,"a":2} comes out as {"a":2,"b":1}.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        json::AppendString(out, std::string_view(kv->key()));
        out += ':';
        appendJSONText(out, kv->value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string jsonString(const boost::json::value& v) {
  // Only a string at the top loses its quotes: "red" gives red, while ["red"] stays ["red"].
  if (v.is_string()) return std::string(v.get_string());
  std::string out;
  appendJSONText(out, v);
  return out;
}

}  // namespace kelb::server
