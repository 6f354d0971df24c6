// JSON text written straight into one buffer, for the listings that may
// hold tens of thousands of entries: no value tree is built first. Members
// go out in the order they are written, so callers write them in ascending
// key order as the TAK views expect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cot/time.hpp"
#include "json/writer.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server::marti {

class JsonText {
 public:
  JsonText& beginObject() {
    sep();
    out_ += '{';
    fresh_ = true;
    return *this;
  }
  JsonText& endObject() {
    out_ += '}';
    fresh_ = false;
    return *this;
  }
  JsonText& beginArray() {
    sep();
    out_ += '[';
    fresh_ = true;
    return *this;
  }
  JsonText& endArray() {
    out_ += ']';
    fresh_ = false;
    return *this;
  }
  JsonText& key(std::string_view k) {
    sep();
    json::AppendString(out_, k);
    out_ += ':';
    fresh_ = true;
    return *this;
  }
  JsonText& str(std::string_view v) {
    sep();
    json::AppendString(out_, v);
    fresh_ = false;
    return *this;
  }
  // isoTime of a time as a string, written in place; "" for the zero time.
  JsonText& time(cot::Time t) {
    sep();
    out_ += '"';
    if (!t.IsZero()) cot::AppendTime(out_, t);
    out_ += '"';
    fresh_ = false;
    return *this;
  }
  JsonText& boolean(bool v) { return raw(v ? "true" : "false"); }
  JsonText& null() { return raw("null"); }
  JsonText& num(int64_t v) {
    sep();
    json::AppendInt(out_, v);
    fresh_ = false;
    return *this;
  }
  // A list of texts; null when empty and nullWhenEmpty.
  JsonText& strings(const std::vector<std::string>& list, bool nullWhenEmpty) {
    if (list.empty() && nullWhenEmpty) return null();
    beginArray();
    for (const auto& s : list) str(s);
    return endArray();
  }
  // A value that is already JSON text.
  JsonText& raw(std::string_view json) {
    sep();
    out_ += json;
    fresh_ = false;
    return *this;
  }
  std::string& text() { return out_; }
  void reserve(size_t n) { out_.reserve(n); }

 private:
  void sep() {
    if (!fresh_) out_ += ',';
  }
  std::string out_;
  bool fresh_ = true;
};

// The TAK envelope around data (JSON text): data, messages, nodeId, type,
// version, as writeJSON puts the keys of a map.
inline std::string envelopeText(std::string_view nodeId, std::string_view type, std::string_view data) {
  JsonText j;
  j.reserve(data.size() + 96);
  j.beginObject().key("data").raw(data).key("messages").raw("[]").key("nodeId").str(nodeId);
  j.key("type").str(type).key("version").str("3").endObject();
  return std::move(j.text());
}

// writeJSON of a value that is already JSON text.
inline void writeJSONText(HttpResponse& w, int status, std::string text) {
  detail::beginJSON(w, status);
  w.body() = std::move(text);
  detail::finishJSON(w, 0);
}

}  // namespace kelb::server::marti
