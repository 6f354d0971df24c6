// A mission's external data: JSON objects, each named by its "id", added,
// replaced and removed through the mission, and the notice that one of
// them has changed elsewhere.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "server/http/body.hpp"
#include "server/missions/api.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace bjson = boost::json;

namespace {

// Separate ids for the two limits let the handler tell a refusal by its own rules, answered 400,
// from a failure of the store.
constexpr ErrorId ErrTooManyEntries{"a mission holds at most 256 external data entries"};
constexpr ErrorId ErrTooMuchData{"the external data of a mission is limited to 4 MiB"};
constexpr size_t kMaxExternalEntries = 256;
constexpr size_t kMaxExternalBytes = size_t{4} << 20;
// Bounds a single posted object at 1,048,576 bytes, apart from the bound on the sum of all
// entries.
constexpr size_t kMaxExternalBody = size_t{1} << 20;

// Text that does not parse yields a null value instead of an error, so a damaged stored entry
// counts as one without an id and does not stop the search through the others.
bjson::value parsed(const kelb::json::Raw& raw) {
  boost::system::error_code ec;
  bjson::value v = bjson::parse(raw.bytes, ec);
  return ec ? bjson::value() : v;
}

// The pointer leads into v, so the value has to outlive it; callers that parse an entry on the
// spot use the result before that temporary ends.
const bjson::value* idOf(const bjson::value& v) {
  const bjson::object* o = v.if_object();
  return o ? o->if_contains("id") : nullptr;
}

// Texts by their characters, numbers by value, booleans by value, null or
// absent alike; an object or a list equals nothing.
bool sameID(const bjson::value* a, const bjson::value* b) {
  const bool nullA = !a || a->is_null(), nullB = !b || b->is_null();
  if (nullA || nullB) return nullA && nullB;
  if (a->is_string() && b->is_string()) return a->as_string() == b->as_string();
  if (a->is_bool() && b->is_bool()) return a->as_bool() == b->as_bool();
  if (a->is_number() && b->is_number()) {
    if (!a->is_double() && !b->is_double()) {
      if (a->is_int64() && b->is_int64()) return a->as_int64() == b->as_int64();
      if (a->is_uint64() && b->is_uint64()) return a->as_uint64() == b->as_uint64();
      // One signed and one unsigned: equal only when both fit the signed range.
      const bjson::value& s = a->is_int64() ? *a : *b;
      const bjson::value& u = a->is_int64() ? *b : *a;
      // The sign is tested before the cast. Without that, -1 would turn into 18446744073709551615
      // and equal that unsigned number.
      return s.as_int64() >= 0 && static_cast<uint64_t>(s.as_int64()) == u.as_uint64();
    }
    // Reached when at least one side is a double, so that 5 and 5.0 name the same entry.
    return a->to_number<double>() == b->to_number<double>();
  }
  return false;
}

// The id as a path segment names it: a text as it is, a whole number in
// plain digits, another number in its shortest form; none for the rest.
std::optional<std::string> idText(const bjson::value* id) {
  if (!id) return std::nullopt;
  if (id->is_string()) return std::string(id->as_string());
  if (id->is_int64()) return std::to_string(id->as_int64());
  if (id->is_uint64()) return std::to_string(id->as_uint64());
  if (id->is_double()) {
    const double d = id->as_double();
    // The bound lies just below 2^63, about 9.223e18, which keeps the cast to int64_t defined. So
    // 7.0 gives "7", while 2.5 and very large values go to the formatter below.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
      return std::to_string(static_cast<int64_t>(d));
    return fmt::format("{}", d);
  }
  return std::nullopt;
}

}  // namespace

// POST adds an object or replaces the one with the same id; DELETE needs an id in the path;
// anything else is passed to the unknown-route handler. The edit runs inside the store's update,
// and subscribers hear of it only after it has been stored.
void MissionAPI::missionExternalData(Request& r, Response& w) const {
  const std::string_view method = r.method_string();
  const bool hasID =
      std::any_of(r.params.begin(), r.params.end(), [](const auto& kv) { return kv.first == "id"; });
  const bool post = method == "POST";
  if (!post && !(method == "DELETE" && hasID)) return d_.unknown(w, r);
  MissionPtr m = loadMission(w, r);
  if (!m || !requirePermission(w, r, kPermWrite, *m)) return;
  bjson::value posted;
  std::string postedText;
  if (post) {
    // One byte more than the bound is allowed here, so that the size test below can tell a body
    // over the bound from one exactly at it.
    auto body = bodyText(r, kMaxExternalBody + 1);
    boost::system::error_code ec;
    if (body && body->size() <= kMaxExternalBody) posted = bjson::parse(*body, ec);
    if (!body || body->size() > kMaxExternalBody || ec || !posted.is_object())
      return apiError(w, 400, "expected JSON");
    // Only a missing id is filled in. An explicit null is kept, and sameID then treats it like an
    // absent id.
    if (!posted.as_object().contains("id")) posted.as_object()["id"] = cot::NewUID();
    // The object is written out again after the id was settled, so the stored text carries the id
    // even when the client sent none.
    postedText = bjson::serialize(posted);
  }
  const std::string id = r.pathValue("id");
  const std::string caller = callerUID(r);
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    if (post) {
      const bjson::value* want = idOf(posted);
      auto it = std::find_if(x.ExternalData.begin(), x.ExternalData.end(),
                             [&](const kelb::json::Raw& e) { return sameID(idOf(parsed(e)), want); });
      if (it != x.ExternalData.end()) {
        it->bytes = postedText;
      } else {
        // The count is tested only when an entry is added, so a mission with 256 entries can still
        // replace one of them.
        if (x.ExternalData.size() >= kMaxExternalEntries) return Fail(ErrTooManyEntries);
        x.ExternalData.emplace_back(postedText);
      }
      // Summed after the edit, so a replaced entry counts with its new size and not with the old
      // one as well.
      size_t total = 0;
      for (const auto& e : x.ExternalData) total += e.bytes.size();
      if (total > kMaxExternalBytes) return Fail(ErrTooMuchData);
    } else {
      std::erase_if(x.ExternalData, [&](const kelb::json::Raw& e) {
        bjson::value v = parsed(e);
        const bjson::value* have = idOf(v);
        return have && have->is_string() && have->as_string() == id;
      });
    }
    MissionChange c;
    c.Type = kChange;
    c.CreatorUID = caller;
    x.addChange(c);
    return Ok();
  });
  if (!stored) {
    if (stored.error().Is(ErrTooManyEntries) || stored.error().Is(ErrTooMuchData))
      return apiError(w, 400, stored.error().message());
    return missionStoreError(w, stored.error());
  }
  sendToSubscribers(missionEvent("t-x-m-c-e", "CHANGE", caller, *stored), "", *stored);
  bjson::array list;
  list.push_back(missionJSON(*stored, false, false, {}, {}));
  reply(w, 200, std::move(list));
}

// Leaves the stored entries as they are: it records a change that names the id and tells the
// subscribers, with optional notes. The id must belong to a known entry, otherwise the answer is
// 404.
void MissionAPI::missionExternalDataChanged(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m || !requirePermission(w, r, kPermWrite, *m)) return;
  const std::string id = r.pathValue("id");
  const bool known =
      std::any_of(m->ExternalData.begin(), m->ExternalData.end(), [&](const kelb::json::Raw& e) {
        bjson::value v = parsed(e);
        // Here the ids are compared as path text, so an entry with the number 7 as its id is found
        // under "7".
        auto text = idText(idOf(v));
        return text && *text == id;
      });
  if (!known) return apiError(w, 404, "external data not found");
  std::string notes = r.query("notes").value_or("");
  if (notes.empty()) {
    // The body is only a second source for the notes, used when the query has none. If it cannot
    // be read the notes stay empty and the request goes on.
    if (auto body = bodyText(r, kMaxExternalBody)) notes = std::string(utf8::TrimSpace(*body));
  }
  const std::string author = firstNonEmpty(r.query("creatorUid").value_or(""), callerUID(r));
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    MissionChange c;
    c.Type = kChange;
    c.CreatorUID = author;
    c.ContentUID = id;
    x.addChange(c);
    return Ok();
  });
  if (!stored) return missionStoreError(w, stored.error());
  // The externalData element is placed inside the event's mission element, which missionEvent has
  // to have created. The notes appear there only when there are some.
  cot::Event ev = missionEvent("t-x-m-c-e", "CHANGE", author, *stored);
  auto& el = ev.Detail().Child("mission")->AddNew("externalData", "uid", id);
  if (!notes.empty()) el.SetAttr("notes", notes);
  sendToSubscribers(std::move(ev), "", *stored);
  emptyReply(w);
}

}  // namespace kelb::server
