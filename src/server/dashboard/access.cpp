/*
 * Answers for each caller which messages, clients, devices and history lines the dashboard may
 * show. ownDevices gathers the caller's devices from the hub and the register; historyAccessFor
 * and seesMessage use that list to settle addressed events, while seesClient and seesDevice
 * compare group masks. OwnDevices keeps the list briefly for callers that ask often.
 */
#include "server/dashboard/access.hpp"

#include "server/filter/routes.hpp"
#include "server/hub/text.hpp"

namespace kelb::server {

bool namesPeople(const cot::Event& ev) {
  if (!ev.HasDetail("marti")) return false;
  for (const cot::Dest& d : ev.Dests()) {
    if (!d.UID.empty() || !d.Callsign.empty()) return true;
  }
  return false;
}

std::vector<ViewerDevice> ownDevices(const Identity& id, Hub* hub, Devices* devices) {
  std::vector<ViewerDevice> out;
  // An empty name must stop here, or it would match clients that have no user.
  if (id.Anon || id.Name.empty()) return out;
  if (hub) {
    for (const ClientPtr& c : hub->Clients()) {
      if (c->Relay || c->User() != id.Name) continue;
      std::string uid = c->UID();
      if (!uid.empty()) out.push_back({std::move(uid), c->Callsign()});
    }
  }
  if (devices) {
    for (Device& d : devices->OfUser(id.Name)) out.push_back({std::move(d.uid), std::move(d.callsign)});
  }
  return out;
}

Visibility historyAccessFor(const IdentityPtr& id, Hub* hub, Devices* devices, const Directory* dir) {
  if (id && id->Admin) return {};
  std::vector<ViewerDevice> own;
  if (id) own = ownDevices(*id, hub, devices);
  return historyFilter(
      id.get(), [dir](const std::vector<std::string>& n) { return dir->Mask(n); }, std::move(own));
}

namespace {

// UIDs must match exactly, callsigns only up to ASCII case, so "Alpha" matches "ALPHA". Empty
// values never match, so passing {} as the callsign tests the UID alone.
bool mine(const std::vector<ViewerDevice>& own, std::string_view uid, std::string_view callsign) {
  for (const ViewerDevice& d : own) {
    if (!uid.empty() && d.uid == uid) return true;
    if (!callsign.empty() && !d.callsign.empty() && EqualFoldASCII(d.callsign, callsign)) return true;
  }
  return false;
}

}  // namespace

bool seesMessage(const Identity* id, const Message& m, const std::vector<ViewerDevice>& own) {
  // Group visibility comes first: being named in an event does not open it to a caller whom the
  // group rule shuts out.
  if (!visibleTo(id, m)) return false;
  if (id && id->Admin) return true;
  if (!namesPeople(m.Event)) return true;
  if (!id) return false;
  if (m.Source) {
    const bool named = !id->Anon && !id->Name.empty();
    if (named && !m.Source->Relay && m.Source->User() == id->Name) return true;
    if (mine(own, m.Source->UID(), {})) return true;
  }
  // A chat names its sender in chatgrp (uid0) and in its link.
  if (m.Event.IsChat()) {
    if (const xmltree::Node* g = m.Event.D("__chat", "chatgrp"); g && mine(own, g->Attr("uid0"), {}))
      return true;
    if (const xmltree::Node* link = m.Event.Detail().Child("link"); link && mine(own, link->Attr("uid"), {}))
      return true;
  }
  for (const cot::Dest& d : m.Event.Dests()) {
    if (mine(own, d.UID, d.Callsign)) return true;
  }
  return false;
}

bool seesClient(const Identity* id, const Client& c) {
  if (!id) return false;
  if (id->Admin) return true;
  IdentityPtr ci = c.Identity();
  // A client without an identity has no groups to compare, so only administrators see it.
  if (!ci) return false;
  return ci->In.Intersects(id->Out) || ci->In.Intersects(id->In);
}

bool seesDevice(const Identity& id, const Device& d, Hub& hub, const Directory& dir) {
  if (id.Admin) return true;
  if (ClientPtr c = hub.ByUID(d.uid); c && seesClient(&id, *c)) return true;
  auto shares = [&](const GroupMask& g) { return g.Intersects(id.In) || g.Intersects(id.Out); };
  if (d.user.empty()) return shares(dir.Mask({dir.AnonGroup()}));
  // A device whose user the directory does not know stays hidden.
  if (auto u = dir.User(d.user)) return shares(dir.Mask(u->in)) || shares(dir.Mask(u->out));
  return false;
}

std::vector<ViewerDevice> OwnDevices::get() {
  const auto now = std::chrono::steady_clock::now();
  // have_ forces the first lookup. With calls at 0, 0.4 and 1.0 s, the first and third look up and
  // the second reuses own_.
  if (!have_ || now - at_ >= std::chrono::seconds(1)) {
    own_ = id_ ? ownDevices(*id_, hub_, devices_) : std::vector<ViewerDevice>{};
    at_ = now;
    have_ = true;
  }
  return own_;
}

}  // namespace kelb::server
