// The inbound ports a configuration needs, the firewall steps of setup and
// uninstall, and their record firewall.json.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "base/ascii.hpp"
#include "base/loopback.hpp"
#include "cmd/install.hpp"
#include "json/value.hpp"
#include "media/mpegts.hpp"
#include "safe/atomic_file.hpp"
#include "server/calls/calls.hpp"

namespace kelb::cmd {
namespace {

using firewall::Rule;

// Go's strconv.Atoi of a port part: a sign and digits, the whole text; 0 for
// anything else (such a rule then drops out).
int64_t fwWholeNumber(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // At most 12 digits are read, which int64_t holds without overflow. "+8080" gives 8080; "80a", a
  // lone sign and longer texts give 0.
  if (s.empty() || s.size() > 12) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// A leading number of a rule text: white space skipped, digits read until
// the first other character; 0 when none. Saturates far above any port.
int64_t fwLeadingNumber(std::string_view s) {
  while (!s.empty() && ascii::IsSpace(s.front())) s.remove_prefix(1);
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // The cap is applied at each digit, so the product never exceeds about a hundred million and a
    // long row of digits cannot overflow. The capped value is still far outside the port range.
    v = std::min<int64_t>(v * 10 + (c - '0'), 10'000'000);
  }
  return v;
}

// The port of a "host:port" multicast group as Go's net.SplitHostPort splits
// it (an IPv6 host in brackets); nullopt when it does not split.
std::optional<std::string_view> fwGroupPort(std::string_view hp) {
  // "[ff02::1]:6969" gives "6969". The closing bracket must be followed directly by the colon; a
  // bracketed host alone does not split.
  if (hp.starts_with("[")) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':')
      return std::nullopt;
    std::string_view port = hp.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    return port;
  }
  size_t colon = hp.find(':');
  if (colon == std::string_view::npos || hp.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  if (hp.substr(0, colon).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return hp.substr(colon + 1);
}

// The port of a video source's URL, 0 when it has none that is a number.
int64_t fwURLPort(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  // A URL without a written port gives 0; no default is taken from its scheme.
  if (!u || !u->has_port()) return 0;
  std::string port = u->port();
  return fwWholeNumber(port);
}

// The host of a video source's URL, without brackets.
std::string fwURLHost(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  std::string h(u->encoded_host_address());
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// The flag says whether "[::]" counts as well: wsPublic allows that form for websocketBind but not
// for bind.
bool fwAllInterfaces(std::string_view host, bool bracketed) {
  return host.empty() || host == "0.0.0.0" || host == "::" || (bracketed && host == "[::]");
}

std::string fwJoined(const std::vector<Rule>& rules) {
  std::string out;
  for (const std::string& s : ruleStrings(rules)) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

bool fwHas(const std::vector<Rule>& list, const Rule& r) {
  return std::find(list.begin(), list.end(), r) != list.end();
}

// The rules of the list that carry traffic in clear, each with what it is,
// and the local API port apart: setup names them so.
std::string fwPlainNote(const server::Config& cfg, const std::vector<Rule>& rules) {
  std::vector<std::string> plain;
  auto add = [&](int64_t port, const char* proto, std::string_view what) {
    // A port is named only if it is in the list of needed rules, so listeners that firewallRules
    // left out, for example those bound to loopback, cause no warning.
    if (port > 0 && fwHas(rules, Rule{port, 0, proto}))
      plain.push_back(fmt::format("{}/{} ({})", port, proto, what));
  };
  const server::Ports& p = cfg.ports;
  add(p.tcp, "tcp", "TAK TCP");
  // Both TCP ports may hold the same number; the note then names it once.
  if (p.tcpAlt != p.tcp) add(p.tcpAlt, "tcp", "TAK TCP");
  add(p.udp, "udp", "TAK UDP");
  add(p.http, "tcp", "web, HTTP");
  for (const server::InputConfig& in : cfg.inputs) {
    const std::string proto = ascii::Lower(in.protocol);
    // Inputs are named here when their protocol is tcp or udp, in any letter case. An input
    // without a name is shown by its protocol, as in "input udp".
    if (in.disabled || (proto != "tcp" && proto != "udp")) continue;
    add(in.port, proto == "udp" ? "udp" : "tcp", "input " + (in.name.empty() ? proto : in.name));
  }
  if (cfg.videoServer.enabled) {
    add(cfg.videoServer.rtspPort, "tcp", "RTSP video");
    add(cfg.videoServer.rtmpPort, "tcp", "RTMP video");
    add(cfg.videoServer.rtpPort, "udp", "RTP video");
    // Mirrors firewallRules, which opens the port after the RTP port too: 5004 brings 5005. The
    // test keeps an unset port 0 from being reported as port 1.
    if (cfg.videoServer.rtpPort > 0) add(cfg.videoServer.rtpPort + 1, "udp", "RTCP video");
  }
  if (cfg.meshtastic.enabled)
    add(cfg.meshtastic.brokerPort, "tcp", "Meshtastic MQTT broker, passwords in clear");
  std::string out;
  if (!plain.empty()) out += fmt::format("  ! Unencrypted: {}\n", fmt::join(plain, ", "));
  // Kept out of the list above because it gets advice of its own.
  if (p.api > 0 && fwHas(rules, Rule{p.api, 0, "tcp"})) {
    out += fmt::format(
        "  ! {}/tcp is the local API (plain HTTP, bearer keys in clear): opened for remote tools, it is best "
        "put behind TLS\n",
        p.api);
  }
  return out;
}

void fwPrint(const Printer& out, std::string_view line) {
  if (out) {
    out(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

bool wsPublic(const server::Config& cfg) {
  // The WebSocket listener takes websocketBind, or bind when that is empty:
  // what it actually listens on decides.
  if (!cfg.websocketBind.empty()) return fwAllInterfaces(cfg.websocketBind, true);
  return fwAllInterfaces(cfg.bind, false);
}

std::vector<Rule> firewallRules(const server::Config& cfg) {
  std::vector<Rule> r;
  // Every listener but the WebSocket port, the video sources and the mesh
  // groups listens on bind: bound to loopback, none of them needs a rule.
  const bool loopback = IsLoopbackHost(cfg.bind);
  // Listeners that follow bind go through tcp and udp, which drop them on loopback. Those with an
  // address of their own push their rule directly, and a new listener has to take the matching
  // way.
  auto tcp = [&](int64_t port) {
    if (!loopback) r.push_back(Rule{port, 0, "tcp"});
  };
  auto udp = [&](int64_t port) {
    if (!loopback) r.push_back(Rule{port, 0, "udp"});
  };
  const server::Ports& p = cfg.ports;
  // Ports that are switched off come through here as 0; such rules drop out in Normalize at the
  // end.
  for (int64_t port : {p.tcp, p.tcpAlt, p.tls, p.http, p.https, p.enroll, p.api}) tcp(port);
  if (wsPublic(cfg)) r.push_back(Rule{p.websocket, 0, "tcp"});

  const server::FederationConfig& fed = cfg.federation;
  if (fed.enabled) {
    tcp(p.federation);
    tcp(p.federationV2);
    // Three cases: a positive port is opened as given; 0 means 8444, but only while the federation
    // port is in use; a negative value opens nothing.
    if (fed.httpsPort > 0) {
      tcp(fed.httpsPort);
    } else if (fed.httpsPort == 0 && p.federation > 0) {
      tcp(8444);
    }
    if (fed.tokenAuth.enabled) tcp(fed.tokenAuth.port > 0 ? fed.tokenAuth.port : 9002);
  }

  for (const server::InputConfig& in : cfg.inputs) {
    if (in.disabled || in.port <= 0) continue;
    std::string proto = ascii::Lower(in.protocol);
    // These four protocols arrive as UDP datagrams; any other protocol name gets a TCP rule.
    bool datagram = proto == "udp" || proto == "quic" || proto == "mcast" || proto == "multicast";
    datagram ? udp(in.port) : tcp(in.port);
  }

  const server::VideoServerConfig& v = cfg.videoServer;
  if (v.enabled) {
    tcp(v.rtspPort);
    tcp(v.rtspsPort);
    tcp(v.rtmpPort);
    if (v.rtpPort > 0) {
      // RTP video takes two neighbouring ports, the second for RTCP: with 5004 both 5004 and 5005
      // are opened.
      udp(v.rtpPort);
      udp(v.rtpPort + 1);
    }
    // A listening source takes the address of its URL.
    for (const server::VideoSource& s : v.sources) {
      // Loopback is judged by the host in the source's URL and not by bind, so a source can need a
      // rule even when the rest of the server is local.
      if (!s.enabled || !media::IsTSURL(s.url) || IsLoopbackHost(fwURLHost(s.url))) continue;
      if (int64_t port = fwURLPort(s.url); port > 0) r.push_back(Rule{port, 0, "udp"});
    }
  }

  if (cfg.letsEncrypt.enabled) tcp(cfg.letsEncrypt.challengePort == 0 ? 80 : cfg.letsEncrypt.challengePort);

  // A negative TURN port means no relay and no rule; 0 stands for the default port.
  if (!cfg.calls.disabled && cfg.calls.turnPort >= 0) {
    udp(cfg.calls.turnPort == 0 ? server::kCallDefaultTurnPort : cfg.calls.turnPort);
    // The relay ports open on the relay's own address, which is bind's.
    auto [lo, hi] = server::RelayRange(cfg.calls.relayPorts);
    if (!loopback) r.push_back(Rule{lo, hi, "udp"});
  }

  if (cfg.voice.enabled && cfg.voice.port > 0) {
    tcp(cfg.voice.port);
    udp(cfg.voice.port);
  }

  for (const server::DataFeedConfig& f : cfg.dataFeeds) {
    if (!f.enabled) continue;
    std::string proto = ascii::Lower(f.protocol);
    // These feed types get no inbound rule, whatever port they carry.
    if (proto == "sbs" || proto == "dump1090" || proto == "traccar") continue;
    // An AIS feed with an address gets no rule; one without an address is treated as a UDP
    // listener.
    if (proto == "ais" && !f.address.empty()) continue;
    int64_t port = f.port;
    // A port of 0 is replaced by the default for AIS or OsmAnd. For other feeds it stays 0, so the
    // rule drops out.
    if (port == 0 && proto == "ais") port = 10110;
    if (port == 0 && proto == "osmand") port = 5055;
    (proto == "udp" || proto == "mcast" || proto == "ais") ? udp(port) : tcp(port);
  }

  if (cfg.meshtastic.enabled && cfg.meshtastic.brokerPort > 0) tcp(cfg.meshtastic.brokerPort);

  udp(p.udp);

  if (cfg.mesh.enabled) {
    for (const std::string& g : cfg.mesh.groups) {
      // Pushed directly, since mesh groups do not follow bind. A group that does not split is
      // passed over, and one whose port is no number gives port 0, which is dropped below.
      if (auto port = fwGroupPort(g)) r.push_back(Rule{fwWholeNumber(*port), 0, "udp"});
    }
  }
  // The result is normalised like the rules read back from the record, so that openInstallFirewall
  // can compare the two lists rule by rule.
  return firewall::Normalize(std::move(r));
}

std::vector<std::string> ruleStrings(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  out.reserve(rules.size());
  for (const Rule& r : rules) out.push_back(r.String());
  return out;
}

std::vector<Rule> parseRules(const std::vector<std::string>& texts) {
  std::vector<Rule> out;
  for (std::string_view t : texts) {
    size_t slash = t.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view ports = t.substr(0, slash);
    // "50000-50100/udp" becomes Port 50000, End 50100, Proto udp. For "8089/tcp" no dash is found,
    // the text before the slash is read as the port, and End keeps its default.
    Rule r;
    r.Proto = std::string(t.substr(slash + 1));
    size_t dash = ports.find('-');
    r.Port = fwLeadingNumber(ports.substr(0, dash));
    if (dash != std::string_view::npos) r.End = fwLeadingNumber(ports.substr(dash + 1));
    out.push_back(std::move(r));
  }
  return out;
}

std::string firewallPath(const std::string& dataDir) {
  // An empty directory gives a name relative to the current folder, not one in the root folder.
  if (dataDir.empty()) return "firewall.json";
  if (dataDir.back() == '/') return dataDir + "firewall.json";
  return dataDir + "/firewall.json";
}

std::optional<firewallRecord> readFirewallRecord(const std::string& dataDir) {
  std::ifstream in(firewallPath(dataDir), std::ios::binary);
  if (!in) return std::nullopt;
  // A record is a few hundred bytes; anything far larger is not one.
  std::string text;
  text.resize(1 << 20);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  // Asking for 1 MiB reaches the end of the file only when the file is shorter. If the buffer was
  // filled, the end was not seen and the file is refused instead of being parsed cut off.
  if (!in.eof()) return std::nullopt;
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  firewallRecord rec;
  const boost::json::object& o = v->as_object();
  // A missing or wrongly typed method leaves the text empty, so it matches neither ufw nor
  // firewalld and no rule is removed on its strength.
  if (auto it = o.find("method"); it != o.end() && it->value().is_string()) {
    rec.method = std::string(it->value().as_string());
  }
  if (auto it = o.find("rules"); it != o.end() && it->value().is_array()) {
    for (const boost::json::value& e : it->value().as_array()) {
      if (e.is_string()) rec.rules.emplace_back(e.as_string());
    }
  }
  return rec;
}

Status writeFirewallRecord(const std::string& dataDir, const firewallRecord& rec) {
  boost::json::object o;
  o["method"] = rec.method;
  boost::json::array rules;
  for (const std::string& r : rec.rules) rules.emplace_back(r);
  o["rules"] = std::move(rules);
  auto text = json::SerializePretty(boost::json::value(std::move(o)));
  if (!text) return std::unexpected(text.error());
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return safe::WriteFileAtomic(firewallPath(dataDir), *text, 0600);
}

void openInstallFirewall(const Args& a, const std::string& dataDir, const server::Config& cfg,
                         const firewall::Machine& m, const Printer& out) {
  // Returns before the record is read or written, so an earlier firewall.json stays valid for
  // uninstall.
  if (a.on("no-firewall")) return;
  std::vector<Rule> rules = firewallRules(cfg);
  // Read before anything is opened, because the record is replaced at the end and says which rules
  // came from an earlier setup.
  std::optional<firewallRecord> prev = readFirewallRecord(dataDir);
  std::vector<Rule> prevRules = prev ? firewall::Normalize(parseRules(prev->rules)) : std::vector<Rule>{};

  firewall::Opened opened = firewall::Open(rules, m);
  // Earlier rules say something about this firewall only if they were made in it. After a change
  // from ufw to firewalld the old list is neither claimed nor removed here.
  bool samePlace = prev && prev->method == opened.method;

  // The program owns what it added now and what it had added before and is
  // still there; never a rule the administrator had allowed.
  std::vector<Rule> owned = opened.added;
  if (samePlace) {
    for (const Rule& r : prevRules) {
      // A rule found present may be the program's or the administrator's. Having been in the
      // earlier record is what tells them apart.
      if (fwHas(rules, r) && fwHas(opened.present, r)) owned.push_back(r);
    }
  }

  firewallRecord rec{opened.method, {}};
  if (opened.error) {
    fwPrint(out, fmt::format("  ! firewall: {}\n", opened.error->message()));
    // Nothing was removed: the earlier rules stay the program's.
    if (samePlace) {
      for (const Rule& r : prevRules) {
        if (!fwHas(rules, r)) owned.push_back(r);
      }
    }
  } else {
    if (samePlace) {
      // Reached only when the adds succeeded, so a failed setup never takes away a port that
      // worked before.
      std::vector<Rule> stale;
      for (const Rule& r : prevRules) {
        if (!fwHas(rules, r)) stale.push_back(r);
      }
      if (!stale.empty()) {
        firewall::Closed closed = firewall::Close(stale, opened.method, m);
        // Rules that could not be removed stay in the record, so the next setup or uninstall tries
        // them again.
        owned.insert(owned.end(), closed.left.begin(), closed.left.end());
      }
    }
    if (opened.method == firewall::kNone) {
      fwPrint(out, fmt::format("  - No active firewall (ufw or firewalld) found; make sure these ports are "
                               "reachable: {}\n",
                               fwJoined(rules)));
    } else {
      // Names every needed rule, those that were already allowed included, as the reader wants to
      // know which ports are reachable.
      fwPrint(out, fmt::format("  - Opened ports in {}: {}\n", opened.method, fwJoined(rules)));
    }
    if (std::string note = fwPlainNote(cfg, rules); !note.empty()) fwPrint(out, note);
  }

  // Without this case the record would be overwritten with method none, and nothing would remember
  // the rules waiting in the firewall that is switched off.
  if (opened.method == firewall::kNone && prev && !prevRules.empty() && prev->method != firewall::kNone) {
    // The firewall that holds the recorded rules is off now; its record stays
    // so that uninstall can still remove them.
    rec = *prev;
  } else {
    rec.rules = ruleStrings(firewall::Normalize(std::move(owned)));
  }
  (void)writeFirewallRecord(dataDir, rec);
}

firewallRemoval closeInstallFirewall(const std::string& dataDir, const server::Config& cfg,
                                     const firewall::Machine& m) {
  firewallRemoval res;
  std::optional<firewallRecord> rec = readFirewallRecord(dataDir);
  if (rec) {
    res.recorded = true;
    res.method = rec->method;
    std::vector<Rule> rules = firewall::Normalize(parseRules(rec->rules));
    std::vector<Rule> left;
    // For any other method nothing can be removed; left stays empty and the record is deleted
    // below.
    if (!rules.empty() && (rec->method == firewall::kUfw || rec->method == firewall::kFirewalld)) {
      firewall::Closed closed = firewall::Close(rules, rec->method, m);
      left = closed.left;
      res.error = closed.error;
      // What was removed is worked out as the recorded rules less those Close handed back, so a
      // partial failure is reported rule by rule.
      for (const Rule& r : rules) {
        if (!fwHas(left, r)) res.removed.push_back(r);
      }
    }
    if (left.empty()) {
      // A file that is already gone is no failure. An error from Close came first and is the more
      // important one, so it is not overwritten.
      if (::unlink(firewallPath(dataDir).c_str()) != 0 && errno != ENOENT && !res.error) {
        res.error = Error(fmt::format("cannot remove {}: {}", firewallPath(dataDir), std::strerror(errno)));
      }
    } else {
      (void)writeFirewallRecord(dataDir, firewallRecord{rec->method, ruleStrings(left)});
    }
    return res;
  }
  // Without a record the label on the rules is the one trace of what the program added, so the
  // configuration is not used to guess which rules to delete.
  firewall::Labelled lab = firewall::FindLabelled(m);
  res.method = lab.method;
  if (lab.method == firewall::kUfw && !lab.rules.empty()) {
    firewall::Closed closed = firewall::Close(lab.rules, lab.method, m);
    res.error = closed.error;
    for (const Rule& r : lab.rules) {
      if (!fwHas(closed.left, r)) res.removed.push_back(r);
    }
  } else if (lab.method == firewall::kFirewalld) {
    // A port in this list may have been opened by the administrator, so the list is handed back
    // for a person to decide and no rule is closed.
    res.check = firewallRules(cfg);
  }
  return res;
}

}  // namespace kelb::cmd
