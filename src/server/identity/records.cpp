/*
 * Converts times between their in-memory form and the RFC 3339 strings of stored records.
 */
#include "server/identity/records.hpp"

#include "json/time.hpp"

namespace kelb::server {

Status RecordTime::Encode(std::string& out, const cot::Time& t) {
  json::TimeParts parts;
  parts.unix_seconds = t.UnixSeconds();
  parts.nanos = t.Nanosecond();
  std::string text;
  // Formatted into a separate text first, so a time that cannot be written leaves out untouched.
  if (auto st = json::AppendRFC3339(text, parts); !st) return st;
  json::AppendString(out, text);
  return Ok();
}

Status RecordTime::Decode(json::Reader& r, cot::Time& t) {
  json::Kind k = r.Peek();
  // A null is consumed and leaves t at the value it already had.
  if (k == json::Kind::kNull) return r.ReadNull();
  if (k != json::Kind::kString) return Fail(r.TypeError(json::KindName(k), "time"));
  std::string text;
  if (auto st = r.ReadString(text); !st) return st;
  auto parts = json::ParseRFC3339(text);
  if (!parts) return Fail(r.TypeError("string (not an RFC 3339 time)", "time"));
  t = cot::Time::FromUnix(parts->unix_seconds, parts->nanos);
  return Ok();
}

}  // namespace kelb::server
