#include "server/transport/relay.hpp"

#include <array>

#include "server/transport/stream_service.hpp"
#include "takproto/codec.hpp"
#include "takproto/frame.hpp"
#include "xmltree/parse.hpp"

namespace kelb::server {

namespace {

constexpr std::array<std::string_view, 7> kUnrouted{"t-b",       "t-b-a",      "t-b-c",     "t-b-q",
                                                    "t-x-c-t-r", "t-x-takp-v", "t-x-takp-r"};

// Whether the first element is an event and no other one can follow: the
// text "<event" appears once.
bool singleEvent(std::string_view data) {
  std::size_t at = data.find("<event");
  if (at == std::string_view::npos || data.find("<event", at + 6) != std::string_view::npos) return false;
  // Only white space, a declaration or comments before it.
  std::string_view head = data.substr(0, at);
  while (!head.empty()) {
    unsigned char c = static_cast<unsigned char>(head.front());
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      head.remove_prefix(1);
    } else if (head.starts_with("<?")) {
      auto end = head.find("?>");
      if (end == std::string_view::npos) return false;
      head.remove_prefix(end + 2);
    } else if (head.starts_with("<!--")) {
      auto end = head.find("-->");
      if (end == std::string_view::npos) return false;
      head.remove_prefix(end + 3);
    } else {
      return false;
    }
  }
  // "<events>" or "<event-log>" are other elements.
  std::size_t next = at + 6;
  if (next >= data.size()) return false;
  char c = data[next];
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/';
}

}  // namespace

std::span<const std::string_view> unroutedControlTypes() {
  return kUnrouted;
}

std::vector<cot::Event> decodeDatagram(std::string_view data) {
  std::vector<cot::Event> out;
  if (data.empty()) return out;
  if (static_cast<unsigned char>(data.front()) == takproto::kMagic) {
    auto body = takproto::ParseMesh(data);
    if (!body) return out;
    auto msg = takproto::Unmarshal(*body);
    if (msg && msg->Event) out.push_back(std::move(*msg->Event));
    return out;
  }
  // Most datagrams are one event: read it straight into the event, without
  // the element tree the fragment reader builds.
  if (singleEvent(data)) {
    auto ev = cot::Parse(data);
    if (ev) out.push_back(std::move(*ev));
    return out;
  }
  xmltree::Fragment f = xmltree::ParseFragment(data);
  out.reserve(f.Elements.size());
  for (auto& n : f.Elements) {
    auto ev = cot::FromNode(std::move(n));
    if (ev) out.push_back(std::move(*ev));
  }
  return out;
}

bool relayDrops(const cot::Event& ev, std::string_view serverUID) {
  if (ev.IsPing() || unroutedControlType(ev.Type) || ev.Is("t-x-takp")) return true;
  return !serverUID.empty() && !ev.FlowTag(serverUID).empty();
}

ClientPtr StreamService::relayClient(std::string kind, std::string name, std::string remote,
                                     const std::vector<std::string>& groups) const {
  Directory& dir = *d_.dir;
  GroupMask mask = groups.empty() ? GroupMask{} : dir.Mask(groups);
  IdentityPtr ident;
  if (mask.Empty()) {
    ident = dir.Anonymous();
  } else {
    // No user name: a relay is no account, so nothing that acts on a
    // user's changes may take it for one.
    auto id = std::make_shared<Identity>();
    id->Via = kind;
    id->In = mask;
    id->Out = mask;
    ident = std::move(id);
  }
  ClientPtr c = d_.hub->NewClient(std::move(kind), std::move(remote), std::move(ident));
  c->Name = std::move(name);
  c->authed.store(true);
  return c;
}

void StreamService::ingestRelay(const ClientPtr& c, cot::Event ev, std::string_view /*remote*/,
                                bool noHistory) {
  if (relayDrops(ev, d_.serverUID ? d_.serverUID() : std::string())) return;
  MessagePtr m = NewMessage(std::move(ev), c, c->InMask());
  m->NoHistory = noHistory;
  d_.hub->Identify(c, m);
  d_.hub->Publish(m);
}

}  // namespace kelb::server
