// TAK's property endpoints under /Marti/api/properties and the sync
// sequence counters: any caller at client level may read and change the
// properties of any UID, within the bounds of the store.
#include <boost/beast/http/status.hpp>
#include <boost/json/object.hpp>

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "server/marti/json_text.hpp"
#include "server/marti/marti.hpp"
#include "server/marti/properties.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace http = boost::beast::http;
using marti::JsonText;

namespace {

constexpr std::string_view kExpectedPair = "expected {\"key\": \"value\"}";
constexpr std::string_view kPairRequired = "key and value are required";
constexpr std::string_view kNoStore = "properties: the store is not open";
// Property bodies are read up to this many bytes.
constexpr size_t kPropsBodyLimit = 64 << 10;

// The key and value a body names: {"key": k, "value": v}, or one member
// whose name is the key.
std::optional<std::pair<std::string, std::string>> propPair(std::string_view body) {
  // A longer body is cut, not refused for its size. An object that the cut leaves open does not
  // decode, and the caller answers 400.
  if (body.size() > kPropsBodyLimit) body = body.substr(0, kPropsBodyLimit);
  json::Reader reader(body);
  boost::json::value v;
  if (!json::DecodeValue(reader, v) || !v.is_object() || v.get_object().empty()) return std::nullopt;
  const boost::json::object& o = v.get_object();
  // This form needs a string under "key". {"key":5} falls through to the form below and names the
  // key "key" with the value 5.
  if (auto it = o.find("key"); it != o.end() && it->value().is_string()) {
    auto val = o.find("value");
    // A missing "value" becomes the text null, the same as an explicit JSON null.
    return std::pair{std::string(it->value().get_string()),
                     val == o.end() ? std::string("null") : jsonString(val->value())};
  }
  // The first member in the body's order.
  const auto& first = *o.begin();
  // Quotes inside the text are stripped from both ends, then the spaces: {"color":"\" red \""}
  // gives red. The form with "key" and "value" keeps its text unchanged.
  std::string text = jsonString(first.value());
  std::string_view s = text;
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::pair{std::string(first.key()), std::string(utf8::TrimSpace(s))};
}

}  // namespace

// Without a store the list is empty and the answer still 200; the routes that change properties
// answer 500 instead.
void Marti::propsUIDs(Request&, Response& w) const {
  JsonText j;
  j.beginArray();
  if (d_.props) {
    for (const std::string& uid : d_.props->UIDs()) j.str(uid);
  }
  j.endArray();
  envelopeReply(w, 200, "UIDs", j.text());
}

void Marti::propsGet(Request& r, Response& w) const {
  const std::string uid = r.pathValue("uid"), key = r.pathValue("key");
  std::optional<UIDProps> rec = d_.props ? d_.props->Get(uid) : std::nullopt;
  JsonText j;
  // The path value "all" selects every key and changes the shape of the answer: an object of lists
  // instead of one list. An unknown UID or key gives {} or [] with 200, not an error.
  if (key == "all") {
    j.beginObject();
    if (rec) {
      for (const auto& [k, values] : rec->props) j.key(k).strings(values, false);
    }
    j.endObject();
  } else {
    j.beginArray();
    if (rec) {
      if (auto it = rec->props.find(key); it != rec->props.end()) {
        for (const std::string& v : it->second) j.str(v);
      }
    }
    j.endArray();
  }
  envelopeReply(w, 200, "Properties", j.text());
}

void Marti::propsPut(Request& r, Response& w) const {
  auto pair = propPair(r.body());
  if (!pair) {
    apiError(w, 400, kExpectedPair);
    return;
  }
  auto& [key, value] = *pair;
  // Sizes count bytes, not characters: a key of 256 bytes passes and one of 257 is refused. The
  // store's Add does not test these two limits, so they must hold before it is called.
  if (key.empty() || key.size() > kMaxPropKeyBytes || value.size() > kMaxPropValueBytes) {
    apiError(w, 400, kPairRequired);
    return;
  }
  if (!d_.props) {
    apiError(w, 500, kNoStore);
    return;
  }
  if (auto st = d_.props->Add(r.pathValue("uid"), key, value); !st) {
    // A full store is answered as the caller's error, a failed read or write as the server's.
    apiError(w, st.error().Is(ErrTooManyProps) ? 400 : 500, st.error());
    return;
  }
  JsonText j;
  // Echoes the pair as it was parsed, so the caller sees the text that was stored after any
  // trimming.
  j.beginObject().key(key).str(value).endObject();
  envelopeReply(w, 200, "KeyValuePair", j.text());
}

void Marti::propsDelete(Request& r, Response& w) const {
  if (!d_.props) {
    apiError(w, 500, kNoStore);
    return;
  }
  const std::string uid = r.pathValue("uid"), key = r.pathValue("key");
  // "all" deletes the record and with it the UID's place in the list; removing a single key leaves
  // the record, even when it was the last one.
  Status st = key == "all" ? d_.props->RemoveAll(uid) : d_.props->RemoveKey(uid, key);
  if (!st) {
    apiError(w, 500, st.error());
    return;
  }
  emptyOK(w);
}

void Marti::syncSequence(Request& r, Response& w) const {
  // Each request uses up a number, and counting starts again at 1 after a restart since the
  // counters live in memory.
  auto n = seq_->next(r.pathValue("key"));
  if (!n) {
    apiError(w, 400, "too many sequence keys");
    return;
  }
  writeText(w, 200, std::to_string(*n));
}

}  // namespace kelb::server
