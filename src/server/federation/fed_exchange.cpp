// What a federation link puts on the wire and what it does with what
// arrives: the opening contact list, hub messages turned into federation
// events with their groups, hops, flow tag and provenance, received events
// with their loop guards, and the announcement of local contacts.
#include <algorithm>

#include "server/federation/federation.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server {

namespace {

std::string flowTagName(const Config& cfg) {
  return "kelb-tak-" + cfg.nodeId;
}

// Local clients whose presence is theirs to keep: relays, probes and
// clients that asked to be incognito are never announced to federates.
bool announceable(const Client& c) {
  return !c.Relay && !c.incognito.load(std::memory_order_relaxed) && !c.probe.load(std::memory_order_relaxed);
}

bool knownFeed(const Config& cfg, std::string_view uuid) {
  if (uuid.empty()) return false;
  return std::any_of(cfg.dataFeeds.begin(), cfg.dataFeeds.end(),
                     [&](const DataFeedConfig& f) { return f.uuid == uuid; });
}

}  // namespace

std::vector<takproto::FedEvent> Federation::fedInitial(const Client& k,
                                                       const std::vector<std::string>& out) const {
  std::vector<takproto::FedEvent> list;
  const GroupMask& kOut = k.OutMask();
  for (const ClientPtr& c : d_.hub->Clients()) {
    if (!announceable(*c) || !c->InMask().Intersects(kOut)) continue;
    ClientInfo info = c->Info();
    if (info.UID.empty()) continue;
    takproto::FedEvent fe;
    fe.Contact = takproto::ContactEntry{1, info.UID, info.Callsign, {}, {}, {}};
    for (std::string& g : d_.dir->Names(c->InMask())) {
      if (std::find(out.begin(), out.end(), g) != out.end()) fe.Groups.push_back(std::move(g));
    }
    list.push_back(std::move(fe));
  }
  return list;
}

std::shared_ptr<const Federation::FedShared> Federation::fedShared(const Message& m,
                                                                   const Config& cfg) const {
  auto out = std::make_shared<FedShared>();
  auto copy = std::make_shared<cot::Event>(m.Event.Clone());
  // Stamped with the time the message came in, not the time of a send, so
  // that every link carries the same tag and the copies that reach a server
  // over two paths can be told apart from a new report.
  copy->AddFlowTag(flowTagName(cfg), m.Received.IsZero() ? cot::Time::Now() : m.Received);
  if (!m.Feed.empty() && !cfg.federation.disableDataFeedFederation && knownFeed(cfg, m.Feed))
    out->feed = m.Feed;
  if (d_.missionGUID) {
    for (const cot::Dest& dest : m.Event.Dests()) {
      if (dest.Mission.empty()) continue;
      if (std::string guid = d_.missionGUID(dest.Mission); !guid.empty())
        out->guids.push_back(std::move(guid));
    }
  }
  out->field =
      std::make_shared<const std::string>(takproto::MarshalFedEventField(*copy, out->feed, out->guids));
  out->tagged = std::move(copy);
  return out;
}

std::optional<takproto::FedEvent> Federation::fedOutEvent(const Client& k, const Message& m) const {
  if (m.ForceXML || m.SwitchProto || m.NoFederate) return std::nullopt;
  // This server's mission notices are its own: a federate learns of the
  // change through the ROL and tells its clients itself.
  if (!m.Source && m.Event.Type.starts_with("t-x-m-")) return std::nullopt;
  auto cfg = d_.config();
  std::int64_t limit = cfg->federation.maxHops;
  std::shared_ptr<const FederationPolicy> p = k.fedPol();
  if (p) {
    if (p->noAlerts && m.Event.Type.starts_with("b-a-")) return std::nullopt;
    limit = p->maxHops;
  }
  // Received counts were clamped when the message was made.
  const std::int64_t hops = m.Hops <= 0 ? 1 : std::min(m.Hops, kMaxFedHops) + 1;
  auto [names, send] = outboundGroups(p.get(), m, hops, *d_.dir);
  if (!send) return std::nullopt;
  takproto::FedEvent fe;
  if (m.Disconnect) {
    std::vector<cot::Link> links = m.Event.Links();
    if (links.empty()) return std::nullopt;
    fe.Contact = takproto::ContactEntry{4, links.front().UID, links.front().Type, {}, {}, {}};
    fe.Groups = std::move(names);
    return fe;
  }
  if (!m.Announce.empty()) {
    // Only this server's own contacts: one heard from a federate is that
    // federate's to announce.
    if (m.Source && m.Source->Relay) return std::nullopt;
    fe.Contact = takproto::ContactEntry{1, m.Event.UID, m.Announce, {}, {}, {}};
    fe.Groups = std::move(names);
    return fe;
  }
  if (limit < hops) return std::nullopt;
  auto shared = std::static_pointer_cast<const FedShared>(m.FedShared([&] { return fedShared(m, *cfg); }));
  fe.Event = shared->tagged;
  fe.EventField = shared->field;
  fe.FeedUID = shared->feed;
  fe.MissionGUIDs = shared->guids;
  fe.Groups = std::move(names);
  fe.Provenance.push_back(takproto::Provenance{cfg->nodeId, cfg->name});
  fe.MaxHops = limit;
  fe.CurrentHops = hops;
  return fe;
}

void Federation::federatedIn(const ClientPtr& k, takproto::FedEvent f) {
  auto cfg = d_.config();
  for (const takproto::Provenance& pv : f.Provenance) {
    if (pv.ServerID == cfg->nodeId) return;
  }
  std::shared_ptr<const FederationPolicy> p = k->fedPol();
  std::optional<GroupMask> mask = inboundMask(p.get(), k->InMask(), f.Groups, *d_.dir);
  if (!mask) return;
  if (f.Contact) {
    const takproto::ContactEntry& ct = *f.Contact;
    if (ct.Operation == 4) {
      // A federate speaks only for the contacts it announced or whose last
      // report came through it: a local user's departure is not its to tell.
      MessagePtr cached = d_.hub->CachedEvent(ct.UID);
      const bool fromLink = cached && cached->Source == k;
      // A contact another link holds leaves when that link says so: this
      // one only carried copies of its reports.
      const ClientPtr holder = d_.hub->ByUID(ct.UID);
      const bool elsewhere = holder && holder != k && holder->IsFederation();
      if (!ct.UID.empty() && !elsewhere && (k->HasRemote(ct.UID) || fromLink)) {
        MessagePtr last = d_.hub->RemoveRemote(k, ct.UID);
        const std::string type = last ? last->Event.Type : ct.Callsign;
        MessagePtr n = NewMessage(cot::DeleteFor(ct.UID, type), k, *mask);
        n->NoReplay = true;
        // The federate told every link of its own; passed on, the notice
        // would reach the others a second time, as an event of ours.
        n->NoFederate = true;
        d_.hub->Publish(n);
      }
    } else {
      d_.hub->AddRemote(k, ct.UID, ct.Callsign);
    }
  }
  if (!f.Event) return;
  const cot::Event& in = *f.Event;
  const std::string tag = flowTagName(*cfg);
  if (!in.FlowTag(tag).empty() || in.UID == tag) return;
  if (seenLately(in)) return;
  cot::Event ev = in.Clone();
  addMissionDests(ev, f.MissionGUIDs);
  MessagePtr m = NewMessage(std::move(ev), k, *mask);
  m->Hops = std::clamp<std::int64_t>(f.CurrentHops, 0, kMaxFedHops);
  if (knownFeed(*cfg, f.FeedUID)) m->Feed = f.FeedUID;
  if (p && p->noArchive) m->NoHistory = true;
  d_.hub->Identify(k, m);
  d_.hub->Publish(m);
}

bool Federation::seenLately(const cot::Event& ev) {
  // Far more reports than pass in the time a copy takes to go round a ring.
  constexpr size_t kRemembered = 16384;
  // The first flow tag is the one of the server where the report came in:
  // with it, a copy is the same report; without, nothing tells.
  const xmltree::Node* tags = ev.Detail().Child("_flow-tags_");
  if (!tags || tags->Attrs.empty()) return false;
  std::string key = ev.UID;
  key += '\0';
  key += std::to_string(ev.Time.UnixNanos());
  key += '\0';
  key += tags->Attrs.front().Name;
  key += '\0';
  key += tags->Attrs.front().Value;
  std::lock_guard lk(seenMu_);
  if (!seenSet_.insert(key).second) return true;
  seenOrder_.push_back(std::move(key));
  if (seenOrder_.size() > kRemembered) {
    seenSet_.erase(seenOrder_.front());
    seenOrder_.pop_front();
  }
  return false;
}

void Federation::addMissionDests(cot::Event& ev, const std::vector<std::string>& guids) const {
  if (guids.empty() || !d_.missionName) return;
  std::vector<cot::Dest> dests = ev.Dests();
  // A sender that named its missions said where the event goes.
  if (std::any_of(dests.begin(), dests.end(), [](const cot::Dest& d) { return !d.Mission.empty(); })) return;
  const size_t before = dests.size();
  for (const std::string& guid : guids) {
    // Every event names a few missions; a peer's list beyond that is not read.
    if (dests.size() - before >= kMaxMissionDests) break;
    std::string name = d_.missionName(guid);
    if (name.empty()) continue;
    cot::Dest d;
    d.Mission = std::move(name);
    dests.push_back(std::move(d));
  }
  if (dests.size() != before) ev.SetDests(dests);
}

void Federation::announceLocalContact(const ClientPtr& c) {
  if (!c || !announceable(*c)) return;
  ClientInfo info = c->Info();
  if (info.UID.empty()) return;
  std::vector<FedConn> links = clients();
  if (links.empty()) return;
  MessagePtr m;
  for (const FedConn& fc : links) {
    if (!fc.c->OutMask().Intersects(c->InMask())) continue;
    if (!m) {
      m = NewMessage(cot::New(info.UID, "a-f-G-U-C", "h-g-i-g-o", std::chrono::seconds(60)), c, c->InMask());
      m->Announce = info.Callsign;
      m->NoReplay = true;
    }
    fc.c->Send(m);
  }
}

}  // namespace kelb::server
