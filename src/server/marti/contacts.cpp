// The live contact list and the client endpoints (every stored device).
#include <charconv>
#include <chrono>
#include <unordered_map>

#include "server/devices/devices.hpp"
#include "server/hub/hub.hpp"
#include "server/marti/json_text.hpp"
#include "server/marti/marti.hpp"
#include "server/marti/views.hpp"

namespace kelb::server {

using marti::JsonText;

namespace {

// A whole number, or 0 for anything that is not one.
int64_t intParam(const std::optional<std::string>& v) {
  if (!v) return 0;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // from_chars stops at the first character that does not fit, so the end must be checked too:
  // "30s" gives 0 and not 30. A number too large for 64 bits also gives 0, while "-5" is read as
  // -5.
  if (ec != std::errc() || p != v->data() + v->size()) return 0;
  return n;
}

}  // namespace

std::unordered_map<std::string, ClientPtr> Marti::liveClientsByUID() const {
  std::unordered_map<std::string, ClientPtr> live;
  if (!d_.hub) return live;
  for (ClientPtr& c : d_.hub->Clients()) {
    // Relays are left out, so a device known only through a relay counts as disconnected in the
    // endpoint list.
    if (c->Relay) continue;
    std::string uid = c->UID();
    // When two connections report the same UID, the later one in the hub's list wins.
    if (!uid.empty()) live.insert_or_assign(std::move(uid), std::move(c));
  }
  return live;
}

void Marti::martiClientEndpoints(Request& r, Response& w) const {
  const IdentityPtr id = identityOf(r);
  const int64_t secAgo = intParam(r.query("secAgo"));
  const bool onlyConnected = boolParam(r, "showCurrentlyConnectedClients");

  const std::unordered_map<std::string, ClientPtr> live = liveClientsByUID();
  Devices* devs = d_.devices ? d_.devices() : nullptr;
  std::vector<Devices::Brief> all = devs ? devs->Briefs() : std::vector<Devices::Brief>{};

  marti::DeviceMasks masks(d_.dir);
  const cot::Time now = cot::Now();
  const auto maxAge = std::chrono::seconds(secAgo);
  JsonText j;
  j.reserve(all.size() * 160 + 16);
  j.beginArray();
  // The rows come from the stored devices; the live clients only add to them. A connected client
  // without a stored device is therefore not listed.
  for (const Devices::Brief& dev : all) {
    auto it = live.find(dev.uid);
    const Client* c = it == live.end() ? nullptr : it->second.get();
    if (onlyConnected && !c) continue;
    // The age limit concerns disconnected devices only: with secAgo 60, one last seen 90 seconds
    // ago is dropped unless it is connected now. Zero or a negative value means no limit.
    if (secAgo > 0 && !c && now - dev.lastSeen > maxAge) continue;
    // Without an identity nothing is listed. Administrators see every device; others are matched
    // against the live connection's mask, or against that of the stored user when the device is
    // offline.
    bool seen = id && (id->Admin || visibleTo(id, c ? c->InMask() : masks.of(dev.user)));
    if (!seen) continue;
    j.beginObject().key("callsign").str(dev.callsign);
    j.key("lastEventTime").time(c ? c->LastSeen() : dev.lastSeen);
    j.key("lastStatus").str(c ? kConnected : kDisconnected).key("uid").str(dev.uid);
    j.key("username").str(dev.user.empty() ? std::string_view("anonymous") : std::string_view(dev.user));
    j.endObject();
  }
  j.endArray();
  envelopeReply(w, 200, "com.bbn.marti.remote.ClientEndpoint", j.text());
}

void Marti::martiContacts(Request& r, Response& w) const {
  const IdentityPtr id = identityOf(r);
  JsonText j;
  j.beginArray();
  // Without a hub the answer is an empty list and not an error.
  if (!d_.hub) {
    j.endArray();
    marti::writeJSONText(w, 200, std::move(j.text()));
    return;
  }
  marti::NamesCache names(d_.dir);
  const std::vector<ClientPtr> clients = d_.hub->Clients();
  j.reserve(clients.size() * 160 + 16);
  for (const ClientPtr& c : clients) {
    if (c->Relay || !visibleTo(id, c->InMask())) continue;
    const ClientInfo info = c->Info();
    // A client whose UID is still empty could not be addressed by the reader of the list.
    if (info.UID.empty()) continue;
    const IdentityPtr cid = c->Identity();
    j.beginObject().key("callsign").str(info.Callsign).key("filterGroups");
    // A connection without an identity gets null for its groups, which differs from an empty list
    // of them.
    if (cid) {
      j.strings(names.names(cid->In), true);
    } else {
      j.null();
    }
    j.key("notes").str(cid ? std::string_view(cid->Name) : std::string_view());
    j.key("role").str(info.Role.empty() ? std::string_view("Team Member") : std::string_view(info.Role));
    j.key("takv").str(marti::takvText(info.Platform, info.Version));
    j.key("team").str(info.Team.empty() ? std::string_view("Cyan") : std::string_view(info.Team));
    j.key("uid").str(info.UID).endObject();
  }
  // Contacts reported by relays; the hub lists the local ones first, which
  // the loop above has answered already.
  for (const ClientInfo& info : d_.hub->Contacts()) {
    // A local contact resolves to a connection that is no relay and is skipped, which prevents a
    // second row. The lookup may also find nothing, if the connection ended after the list was
    // taken.
    ClientPtr via = d_.hub->ByUID(info.UID);
    // Visibility follows the relay's mask, since the contact has no connection of its own here.
    if (!via || !via->Relay || !visibleTo(id, via->InMask())) continue;
    j.beginObject().key("callsign").str(info.Callsign).key("filterGroups").raw("[]").key("notes").str("");
    j.key("role").str(info.Role.empty() ? std::string_view("Team Member") : std::string_view(info.Role));
    j.key("takv").str(marti::takvText(info.Platform, info.Version));
    j.key("team").str(info.Team.empty() ? std::string_view("Cyan") : std::string_view(info.Team));
    j.key("uid").str(info.UID).endObject();
  }
  j.endArray();
  // Contacts go out as a bare array, without the envelope used for the client endpoints.
  marti::writeJSONText(w, 200, std::move(j.text()));
}

}  // namespace kelb::server
