// The input metrics of the TAK input API: one row per built-in stream port,
// configured input and data feed, with live counters.
#include <string_view>
#include <unordered_map>

#include <boost/json/parse.hpp>

#include "json/codec.hpp"
#include "server/frame/config_validate.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/text.hpp"
#include "server/inputs/inputs.hpp"

namespace kelb::server {

namespace bj = boost::json;

namespace {

// Builds the rows of the input metrics from three sources. Built-in ports are counted from the
// hub's clients by kind, configured entries take the counters of the run with their name, and data
// feeds bring their own message count. Each row is put together by metric, so the common keys are
// the same throughout. Live counters are loaded one at a time, so a row is not one consistent
// snapshot.
constexpr int64_t kCoreVersion = 2;

// Changes ASCII letters only, whatever the locale, and leaves other bytes alone: "x509" becomes
// "X509".
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bj::array stringList(const Strings& s) {
  bj::array a;
  a.reserve(s.size());
  for (const std::string& x : s) a.emplace_back(x);
  return a;
}

bj::object metric(std::string_view id, bj::value input, uint64_t clients, uint64_t messages, uint64_t reads,
                  uint64_t bytes) {
  bj::object m;
  m["id"] = id;
  m["input"] = std::move(input);
  m["numClients"] = clients;
  m["messagesReceived"] = messages;
  m["readsReceived"] = reads;
  m["bytesRecieved"] = bytes;
  return m;
}

// The clients of the built-in ports by kind: how many, and the sum of what
// they received.
struct KindCount {
  uint64_t clients = 0, received = 0;
};

}  // namespace

bj::object inputJSON(const InputConfig& e) {
  bj::object o;
  const std::string a = auth(e);
  o["name"] = e.name;
  o["protocol"] = proto(e);
  o["port"] = e.port;
  o["group"] = e.group;
  o["iface"] = e.iface;
  o["auth"] = upper(a);
  o["archive"] = !e.noArchive;
  o["archiveOnly"] = e.archiveOnly;
  // True only when anonymous clients have no filter group configured; one listed name makes it
  // false.
  o["anongroup"] = e.filterGroups.empty() && a == "anonymous";
  o["coreVersion"] = e.coreVersion != 0 ? e.coreVersion : kCoreVersion;
  o["filtergroup"] = stringList(e.filterGroups);
  o["area"] = e.area;
  o["enabled"] = !e.disabled;
  // An entry with 0 shows 30, the limit startQuic applies to it.
  o["quicConnectionTimeoutSeconds"] =
      e.quicConnectionTimeoutSeconds != 0 ? e.quicConnectionTimeoutSeconds : kQuicIdleDefault;
  return o;
}

bj::array Inputs::inputMetrics(bool excludeDataFeeds) const {
  auto cfg = d_.config();
  std::unordered_map<std::string_view, KindCount> kinds;
  // The keys of kinds are views of the clients' Kind, so this vector keeps the clients alive while
  // the map is in use.
  const std::vector<ClientPtr> clients = d_.hub->Clients();
  for (const ClientPtr& c : clients) {
    // Clients of a configured input are left to that input's own row.
    if (c->input) continue;
    KindCount& k = kinds[c->Kind];
    ++k.clients;
    k.received += c->rx.load(std::memory_order_relaxed);
  }

  bj::array out;
  out.reserve(5 + cfg->inputs.size());
  const Ports& p = cfg->ports;
  const std::string open = cfg->allowAnonymous ? "ANONYMOUS" : "FILE";
  auto builtIn = [&](std::string_view name, std::string_view protocol, int64_t port, std::string_view auth,
                     std::string_view kind) {
    // A port of zero or less gets no row.
    if (port <= 0) return;
    bj::object in;
    in["name"] = name;
    in["protocol"] = protocol;
    in["port"] = port;
    in["auth"] = auth;
    // The server records history whatever the retention: see the messaging settings.
    in["archive"] = true;
    in["anongroup"] = cfg->allowAnonymous;
    in["coreVersion"] = kCoreVersion;
    in["filtergroup"] = bj::array();
    in["builtIn"] = true;
    auto it = kinds.find(kind);
    const KindCount k = it == kinds.end() ? KindCount{} : it->second;
    // Only one received count exists per kind, so it fills both messages and reads, and bytes are
    // given as 0.
    out.emplace_back(metric(name, std::move(in), k.clients, k.received, k.received, 0));
  };
  builtIn("stdtcp", "tcp", p.tcp, open, "tcp");
  // Left out when it names the same port. Both TCP rows read the kind "tcp": three such clients
  // show as 3 in each.
  if (p.tcpAlt != p.tcp) builtIn("streamtcp", "stcp", p.tcpAlt, open, "tcp");
  builtIn("stdssl", "tls", p.tls, "X509", "tls");
  builtIn("stdudp", "udp", p.udp, "ANONYMOUS", "udp");
  builtIn("websocket", "websocket", p.websocket, open, "websocket");

  {
    // Held while rows are built, because s is a plain pointer into a run that syncInputs could
    // otherwise erase.
    std::lock_guard lk(mu_);
    for (const InputConfig& e : cfg->inputs) {
      auto it = runs_.find(e.name);
      // An entry without a run, such as a disabled one, keeps its row with zero counters and
      // running false.
      const InputStats* s = it == runs_.end() ? nullptr : it->second->stats.get();
      auto load = [&](const std::atomic<uint64_t> InputStats::*f) {
        return s ? (s->*f).load(std::memory_order_relaxed) : 0;
      };
      bj::object m = metric(e.name, inputJSON(e), load(&InputStats::clients), load(&InputStats::messages),
                            load(&InputStats::reads), load(&InputStats::bytes));
      m["running"] = s != nullptr;
      out.emplace_back(std::move(m));
    }
  }

  if (!excludeDataFeeds && d_.dataFeeds) {
    for (const DataFeedView& v : d_.dataFeeds()) {
      bj::value view;
      // Encoding and parsing back turns the view into a JSON value. If either step fails the input
      // is null and the row is still added.
      if (auto text = json::Encode(v)) {
        bj::error_code ec;
        view = bj::parse(*text, ec);
      }
      // Clamped before the cast, since -1 would turn into 18446744073709551615.
      const auto n = static_cast<uint64_t>(v.messages > 0 ? v.messages : 0);
      out.emplace_back(metric(v.uuid, std::move(view), 0, n, n, 0));
    }
  }
  return out;
}

}  // namespace kelb::server
