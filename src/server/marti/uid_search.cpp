// Device UIDs active in a date range, cached UIDs matching a text and the
// size of the last-known cache.
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "server/devices/devices.hpp"
#include "server/hub/hub.hpp"
#include "server/marti/json_text.hpp"
#include "server/marti/marti.hpp"
#include "server/marti/views.hpp"
#include "server/missions/mission.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

using marti::JsonText;

namespace {

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Midnight UTC of a YYYY-MM-DD date that exists in the calendar.
std::optional<cot::Time> parseDay(const std::optional<std::string>& text) {
  if (!text || text->size() != 10) return std::nullopt;
  std::string_view s = *text;
  if (s[4] != '-' || s[7] != '-' || !digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) ||
      !digits(s.substr(8, 2)))
    return std::nullopt;
  const int y = std::stoi(std::string(s.substr(0, 4)));
  const int m = std::stoi(std::string(s.substr(5, 2)));
  const int d = std::stoi(std::string(s.substr(8, 2)));
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return cot::Time::FromCivil({.Year = y, .Month = m, .Day = d});
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lower case for a search without regard to case: ASCII directly, anything
// else through Unicode case folding.
std::string folded(std::string_view s) {
  if (!ascii(s)) return simpleFold(s);
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// Whether text holds needle (already folded) without regard to case. The
// cache holds ASCII UIDs as a rule: those are compared in place, without
// making a folded copy of each.
bool containsFolded(std::string_view text, std::string_view needle) {
  if (!ascii(text)) return folded(text).find(needle) != std::string::npos;
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return lowerASCII(a) == b; });
  return it != text.end();
}

}  // namespace

void Marti::uidSearch(Request& r, Response& w) const {
  const auto start = parseDay(r.query("startDate"));
  const auto end = parseDay(r.query("endDate"));
  if (!start || !end) {
    apiError(w, 400, "startDate and endDate are required as YYYY-MM-DD");
    return;
  }
  const cot::Time endAt = *end + std::chrono::hours(24);
  const IdentityPtr id = identityOf(r);
  const bool admin = id && id->Admin;

  // The client endpoint list's rule: a connected device is seen through its
  // live client's groups, any other through its account's.
  const std::unordered_map<std::string, ClientPtr> live =
      admin ? std::unordered_map<std::string, ClientPtr>{} : liveClientsByUID();
  Devices* devs = d_.devices ? d_.devices() : nullptr;
  std::vector<Devices::Brief> all = devs ? devs->Briefs() : std::vector<Devices::Brief>{};
  marti::DeviceMasks masks(d_.dir);
  std::vector<const Devices::Brief*> found;
  found.reserve(all.size());
  for (const Devices::Brief& dev : all) {
    if (dev.lastSeen < *start || dev.firstSeen > endAt) continue;
    if (!admin) {
      auto it = live.find(dev.uid);
      if (!visibleTo(id, it != live.end() ? it->second->InMask() : masks.of(dev.user))) continue;
    }
    found.push_back(&dev);
  }
  std::sort(found.begin(), found.end(),
            [](const Devices::Brief* a, const Devices::Brief* b) { return a->callsign < b->callsign; });
  JsonText j;
  j.reserve(found.size() * 64 + 16);
  j.beginArray();
  for (const Devices::Brief* dev : found) {
    j.beginObject().key("callsign").str(dev->callsign).key("uid").str(dev->uid).endObject();
  }
  j.endArray();
  envelopeReply(w, 200, "com.bbn.marti.network.UIDResult", j.text());
}

void Marti::cotMatchUID(Request& r, Response& w) const {
  const std::string search = folded(utf8::TrimSpace(r.query("search").value_or("")));
  const IdentityPtr id = identityOf(r);
  std::vector<std::string> uids;
  if (d_.hub) {
    d_.hub->VisitCached([&](const Message& m) {
      if (!m.Everyone && !visibleTo(id, m.Groups)) return;
      if (!search.empty() && !containsFolded(m.Event.UID, search)) return;
      uids.push_back(m.Event.UID);
    });
  }
  // The cache holds one message per UID; sorting also makes a repeated one
  // adjacent, so that it is listed once whatever the cache gives.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  JsonText j;
  j.reserve(uids.size() * 40 + 4);
  j.strings(uids, false);
  marti::writeJSONText(w, 200, std::move(j.text()));
}

void Marti::cotCount(Request&, Response& w) const {
  JsonText j;
  j.beginObject().key("cotEvents").num(d_.hub ? static_cast<int64_t>(d_.hub->CachedCount()) : 0);
  j.key("cotImages").num(0).endObject();
  envelopeReply(w, 200, "java.util.Map", j.text());
}

}  // namespace kelb::server
