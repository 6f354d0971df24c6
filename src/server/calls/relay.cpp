// The call relay as the hub starts it from the calls section, and the ICE
// server list that points browsers at it with time-limited credentials.
#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/array.hpp>

#include "base/loopback.hpp"
#include "json/value.hpp"
#include "server/calls/calls.hpp"
#include "server/frame/config.hpp"
#include "turn/auth.hpp"
#include "turn/relay.hpp"

namespace kelb::server {

namespace net = boost::asio;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<int> decimal(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<net::ip::address> literal(std::string_view s) {
  boost::system::error_code ec;
  auto a = net::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  // A mapped IPv4 address is that IPv4 address.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a;
}

// The first address of a name, or none.
std::optional<net::ip::address> resolve(std::string_view name) {
  net::io_context io;
  net::ip::udp::resolver r(io);
  boost::system::error_code ec;
  auto res = r.resolve(std::string(name), "", ec);
  if (ec || res.empty()) return std::nullopt;
  return res.begin()->endpoint().address();
}

// The address the relay announces: relayAddress, else address (each an IP
// literal or a name resolved now), else the machine's primary address.
std::optional<net::ip::address> announced(const Config& c, const std::string& primary) {
  for (const std::string* s : {&c.calls.relayAddress, &c.address}) {
    std::string_view t = trim(*s);
    if (t.empty()) continue;
    if (auto a = literal(t)) return a;
    if (auto a = resolve(t)) return a;
  }
  return literal(primary);
}

// The host of a Host header: without its port, or the whole header when it
// carries none.
std::string_view hostOf(std::string_view h) {
  if (h.starts_with('[')) {
    std::size_t close = h.find(']');
    if (close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':') {
      return h.substr(0, close + 1);
    }
    return h;
  }
  std::size_t colon = h.find(':');
  if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos) {
    return h.substr(0, colon);
  }
  return h;
}

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

int64_t callTurnPort(const CallsConfig& c) {
  if (c.turnPort < 0) return 0;
  if (c.turnPort == 0) return kCallDefaultTurnPort;
  return c.turnPort;
}

std::pair<int, int> RelayRange(std::string_view relayPorts) {
  const std::pair<int, int> fallback{kCallDefaultRelayMin, kCallDefaultRelayMax};
  std::string_view t = trim(relayPorts);
  std::size_t dash = t.find('-');
  if (dash == std::string_view::npos) return fallback;
  auto a = decimal(trim(t.substr(0, dash)));
  auto b = decimal(trim(t.substr(dash + 1)));
  if (!a || !b || *a < 1024 || *b > 65535 || *b < *a) return fallback;
  return {*a, *b};
}

std::shared_ptr<turn::Server> callHub::relay() const {
  std::lock_guard lk(relayMu_);
  return relay_;
}

Status callHub::startCalls() {
  auto cfg = d_.config();
  const int64_t port = callTurnPort(cfg->calls);
  if (cfg->calls.disabled || port == 0) return Ok();
  const auto [lo, hi] = RelayRange(cfg->calls.relayPorts);
  turn::Config tc;
  tc.Realm = std::string(turn::kDefaultRealm);
  tc.Secret = secret_;
  tc.RelayIP = announced(*cfg, d_.primaryIP ? d_.primaryIP() : std::string());
  // Relayed traffic goes to the address the relay announces, so the relay
  // sockets listen there (bind holds for the relay's own port): announced
  // anywhere else, no peer's datagram would ever reach them. An address the
  // machine does not have is the public side of a NAT in front of it: then
  // the relay sockets follow bind, which the NAT forwards to, unless bind
  // keeps them on loopback, where nothing from outside can arrive.
  const std::string relayAddress(trim(cfg->calls.relayAddress));
  if (!relayAddress.empty()) {
    std::string_view bare = relayAddress;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    auto own = literal(bare);
    if (!own) own = resolve(bare);
    if (!own) {
      d_.log.Warn(
          "call relay (TURN) not started",
          {{"port", port},
           {"err", fmt::format("calls.relayAddress {} is neither an IP address nor a name that resolves",
                               relayAddress)}});
      return Ok();
    }
    tc.RelayIP = own;
    tc.RelayBind = own;
  }
  tc.PortMin = lo;
  tc.PortMax = hi;
  tc.Log = d_.log;
  const bool loopbackBind = !trim(cfg->bind).empty() && IsLoopbackHost(trim(cfg->bind));
  turn::Config natted = tc;
  natted.RelayBind.reset();
  auto r = turn::Listen(d_.listenAddress(port), std::move(tc));
  if (!r && r.error().Is(turn::ErrRelayBind) && !loopbackBind) {
    d_.log.Info(
        "calls.relayAddress is not an address of this machine: announced as the public address of a NAT, "
        "the relay ports listen as bind says",
        {{"relayAddress", relayAddress}, {"bind", std::string(trim(cfg->bind))}});
    r = turn::Listen(d_.listenAddress(port), std::move(natted));
  }
  if (!r) {
    Error err = r.error();
    if (err.Is(turn::ErrRelayBind)) {
      err =
          Error(fmt::format("calls.relayAddress {} is not an address of this machine, and bind {} keeps the "
                            "relay ports on loopback, where no relayed datagram could arrive: set "
                            "calls.relayAddress to an address of this machine, or empty: {}",
                            relayAddress, trim(cfg->bind), r.error().message()));
    }
    d_.log.Warn("call relay (TURN) not started", {{"port", port}, {"err", err}});
    return Ok();
  }
  std::shared_ptr<turn::Server> relay = std::move(*r);
  const std::string relayed = announced(*cfg, d_.primaryIP ? d_.primaryIP() : std::string())
                                  .value_or(relay->Addr().address())
                                  .to_string();
  {
    std::lock_guard lk(relayMu_);
    relay_ = relay;
  }
  d_.log.Info("call relay (STUN/TURN) listening",
              {{"port", port}, {"relay", relayed}, {"relayPorts", fmt::format("{}-{}", lo, hi)}});
  if (d_.addStopper) {
    d_.addStopper([relay] { relay->Close(); });
  }
  return Ok();
}

std::string callHub::iceServers(std::string_view host, std::string_view user) const {
  auto running = relay();
  if (!running) return "[]";
  auto cfg = d_.config();
  std::vector<std::string> hosts;
  for (std::string_view cand :
       {hostOf(host), std::string_view(cfg->calls.relayAddress), std::string_view(cfg->address)}) {
    cand = trim(cand);
    while (!cand.empty() && (cand.front() == '[' || cand.front() == ']')) cand.remove_prefix(1);
    while (!cand.empty() && (cand.back() == '[' || cand.back() == ']')) cand.remove_suffix(1);
    if (cand.empty() || equalsFold(cand, "localhost")) continue;
    std::string h(cand);
    if (auto a = literal(cand)) {
      if (a->is_loopback()) continue;
      h = a->is_v6() ? "[" + h + "]" : a->to_string();
    }
    if (std::find(hosts.begin(), hosts.end(), h) != hosts.end()) continue;
    hosts.push_back(std::move(h));
  }
  if (hosts.empty()) {
    // Only loopback names, or none: the browser is on this machine (or
    // named nothing better), and reaches the relay where it listens. A
    // relay on every address is reached on loopback.
    net::ip::address own = running->Addr().address();
    if (own.is_unspecified()) {
      own = own.is_v6() ? net::ip::address(net::ip::address_v6::loopback())
                        : net::ip::address(net::ip::address_v4::loopback());
    }
    hosts.push_back(own.is_v6() ? "[" + own.to_string() + "]" : own.to_string());
  }
  const int64_t port = callTurnPort(cfg->calls);
  boost::json::array stun, turnURLs;
  for (const std::string& h : hosts) {
    stun.emplace_back(fmt::format("stun:{}:{}", h, port));
    turnURLs.emplace_back(fmt::format("turn:{}:{}?transport=udp", h, port));
  }
  const turn::Login login = turn::Credentials(secret_, user, kCallCredentials);
  boost::json::array list;
  list.emplace_back(boost::json::object{{"urls", std::move(stun)}});
  list.emplace_back(boost::json::object{
      {"urls", std::move(turnURLs)}, {"username", login.Username}, {"credential", login.Password}});
  auto text = json::Serialize(list);
  return text ? *text : std::string("[]");
}

}  // namespace kelb::server
