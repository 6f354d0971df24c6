// The live server-to-server connections as TAK's federation administration
// lists them: connected outgoing links first, then inbound federation links
// that are not already listed as one of those.
#include <unordered_set>

#include "server/federation/fed_policy.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/peer_manager.hpp"
#include "server/http/auth.hpp"
#include "server/marti/json_text.hpp"
#include "server/marti/marti.hpp"
#include "server/missions/mission.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

using marti::JsonText;

void Marti::activeConnections(Request&, Response& w) const {
  JsonText j;
  j.beginArray();
  std::unordered_set<std::string> outgoing;
  // Both sources are optional callbacks. Without them the reply is still a complete envelope
  // around an empty list.
  if (d_.links.outgoing) {
    for (const PeerStatus& p : d_.links.outgoing()) {
      if (p.state != "connected") continue;
      // Only connected links are remembered, so a peer whose outgoing link is down still shows up
      // through its inbound one.
      outgoing.insert(p.name);
      j.beginObject().key("connectionId").str(p.url).key("connectionStatusValue").str("CONNECTED");
      j.key("direction").str(upperCase(p.direction)).key("federateId").str(p.name);
      j.key("messagesReceived").num(static_cast<int64_t>(p.rx));
      j.key("messagesSent").num(static_cast<int64_t>(p.tx));
      j.key("remoteAddress").str(p.url).key("since").str(RFC3339Time(p.since)).endObject();
    }
  }
  if (d_.links.federation) {
    for (const FedConn& f : d_.links.federation()) {
      // The check of f.c also guards every use of the connection below.
      if (f.dir != "inbound" || outgoing.contains(f.name) || !f.c) continue;
      std::string id = f.name;
      // The federate id is the link's name unless the connection has a policy with an id of its
      // own, which is then shown in colon form.
      if (auto pol = f.c->fedPol(); pol && !pol->id.empty()) id = colonFingerprint(pol->id);
      const std::string& remote = f.c->Remote;
      j.beginObject().key("connectionId").str(remote).key("connectionStatusValue").str("CONNECTED");
      j.key("direction").str("INBOUND").key("federateId").str(id);
      // The two counters are loaded one after the other while traffic may go on, so they need not
      // belong to the same instant.
      j.key("messagesReceived").num(static_cast<int64_t>(f.c->rx.load()));
      j.key("messagesSent").num(static_cast<int64_t>(f.c->tx.load()));
      // The address is cut to its host here, while connectionId above keeps the full remote text.
      j.key("name").str(f.name).key("remoteAddress").str(hostPart(remote));
      j.key("since").str(RFC3339Time(f.since)).key("version").str(f.version).endObject();
    }
  }
  j.endArray();
  envelopeReply(w, 200, "com.bbn.marti.network.FederationApi.ConnectionInfoSummary", j.text());
}

}  // namespace kelb::server
