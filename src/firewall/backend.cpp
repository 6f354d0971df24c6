// The ufw and firewalld sides of the firewall layer.
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "firewall/firewall.hpp"
#include "safe/tool.hpp"

namespace kelb::firewall {
namespace {

// A path set in m wins over the system folders. Callers take an empty result to mean that the tool
// is not installed.
std::string ufwProgram(const Machine& m) {
  return m.ufw.empty() ? safe::SystemProgram("ufw") : m.ufw;
}

std::string firewallCmdProgram(const Machine& m) {
  return m.firewallCmd.empty() ? safe::SystemProgram("firewall-cmd") : m.firewallCmd;
}

Error toolError(std::string_view tool, const safe::ToolResult& r) {
  std::string text = fmt::format("{}: {}", tool, r.failure);
  if (!r.output.empty()) text += " " + r.output;
  return Error(std::move(text));
}

// The lines are views into s, so its text must outlive them. Empty lines inside are kept, but a
// final line feed adds none: "a\n\nb\n" gives a, an empty line and b.
std::vector<std::string_view> textLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  }
  return out;
}

// A decimal port number that is the whole text.
std::optional<int64_t> portNumber(std::string_view s) {
  // Five digits keep v at 99999 or below, so the sum cannot overflow. Whether the number is a
  // valid port is not checked here.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// One port or range a firewall's listing allows; an empty protocol stands
// for both.
struct allowedPorts {
  int64_t lo = 0, hi = 0;
  std::string proto;
  bool labelled = false;
};

// "8089", "8089/tcp", "80,443/tcp", "49160:49200/udp" (ufw, rangeSep ':') or
// "49160-49200/udp" (firewalld, '-'); false for anything else.
bool parsePortSpec(std::string_view spec, char rangeSep, bool labelled, std::vector<allowedPorts>& out) {
  std::string proto;
  if (size_t slash = spec.find('/'); slash != std::string_view::npos) {
    proto = ascii::Lower(spec.substr(slash + 1));
    spec = spec.substr(0, slash);
    if (proto != "tcp" && proto != "udp") return false;
  }
  // Items are gathered apart and handed over only when all of them parse, so "80,x/tcp" returns
  // false and leaves out as it was.
  std::vector<allowedPorts> items;
  while (true) {
    size_t comma = spec.find(',');
    std::string_view item = spec.substr(0, comma);
    size_t sep = item.find(rangeSep);
    auto lo = portNumber(item.substr(0, sep));
    // Without a separator the first substr takes the whole item and hi equals lo: "8089" gives
    // 8089 to 8089, "49160:49200" gives 49160 to 49200.
    auto hi = sep == std::string_view::npos ? lo : portNumber(item.substr(sep + 1));
    if (!lo || !hi) return false;
    items.push_back(allowedPorts{*lo, *hi, proto, labelled});
    if (comma == std::string_view::npos) break;
    spec = spec.substr(comma + 1);
  }
  out.insert(out.end(), items.begin(), items.end());
  return true;
}

// The columns of a line of `ufw status`, which are set apart by two or more spaces.
std::vector<std::string_view> ufwColumns(std::string_view line) {
  // A single space stays inside a column, which keeps "ALLOW IN" and a comment of several words
  // whole. The columns are views into the caller's line.
  std::vector<std::string_view> cols;
  line = ascii::TrimSpace(line);
  while (!line.empty()) {
    size_t gap = line.find("  ");
    cols.push_back(ascii::TrimSpace(line.substr(0, gap)));
    if (gap == std::string_view::npos) break;
    line = ascii::TrimSpace(line.substr(gap));
  }
  return cols;
}

// The inbound rules of `ufw status` that allow a port from anywhere (IPv4
// lines; ufw adds the IPv6 twin itself), marked when they carry the comment.
std::vector<allowedPorts> ufwAllowed(std::string_view status) {
  std::vector<allowedPorts> out;
  bool table = false;
  for (std::string_view line : textLines(status)) {
    // Rows count only after the dashed line under the headings; that line itself is skipped too.
    if (!table) {
      table = ascii::TrimSpace(line).starts_with("--");
      continue;
    }
    auto cols = ufwColumns(line);
    if (cols.size() < 3) continue;
    std::string_view to = cols[0], action = cols[1], from = cols[2];
    if (action != "ALLOW" && action != "ALLOW IN") continue;
    // A space in the first column means more than a bare port, as in "8089/tcp on eth0". Such a
    // rule opens the port only in part, so it must not make a wanted rule look present.
    if (from != "Anywhere" || to.find(' ') != std::string_view::npos) continue;
    bool labelled = false;
    if (cols.size() >= 4 && cols[3].starts_with("#")) {
      labelled = ascii::TrimSpace(cols[3].substr(1)) == kComment;
    }
    // The result is ignored on purpose: a row that names something other than ports simply adds
    // nothing.
    parsePortSpec(to, ':', labelled, out);
  }
  return out;
}

// `firewall-cmd --list-ports`: "8089/tcp 49160-49200/udp".
std::vector<allowedPorts> firewalldAllowed(std::string_view list) {
  std::vector<allowedPorts> out;
  while (!list.empty()) {
    list = ascii::TrimSpace(list);
    size_t sp = list.find_first_of(" \t\n");
    parsePortSpec(list.substr(0, sp), '-', false, out);
    // The rest still begins with the separator, which the trim at the top of the next turn
    // removes. Without that trim the next search would stop at position 0 for good.
    list = sp == std::string_view::npos ? std::string_view() : list.substr(sp);
  }
  return out;
}

// One entry has to contain the whole range: 49160-49180 and 49181-49200 side by side do not cover
// 49160-49200. A rule with End 0 is tested as its single port, and an entry without a protocol
// matches either one.
bool covered(const std::vector<allowedPorts>& allowed, const Rule& r) {
  int64_t last = r.End > r.Port ? r.End : r.Port;
  for (const allowedPorts& a : allowed) {
    if ((a.proto.empty() || a.proto == r.Proto) && a.lo <= r.Port && last <= a.hi) return true;
  }
  return false;
}

// The rules of want that the firewall does not allow yet; the others go to
// res.present.
std::vector<Rule> notYetAllowed(const std::vector<Rule>& want, const std::vector<allowedPorts>& allowed,
                                Opened& res) {
  std::vector<Rule> out;
  for (const Rule& r : want) {
    (covered(allowed, r) ? res.present : out).push_back(r);
  }
  return out;
}

// ufw writes ranges with a colon, as in 49160:49200/udp, whereas Rule::String gives the hyphen
// that firewall-cmd expects.
std::string ufwSpec(const Rule& r) {
  return r.Ports(":") + "/" + r.Proto;
}

// ufwStatus keeps the output that detection read, so Open and FindLabelled parse that same listing
// instead of running ufw again. It is empty for the other methods.
struct detectedFirewall {
  std::string method;
  std::string program;
  std::string ufwStatus;
};

// ufw is asked first and so wins when both are active. A ufw that is absent, fails or is inactive
// falls through to firewalld, and a failing tool is not reported as an error.
detectedFirewall detect(const Machine& m) {
  if (std::string ufw = ufwProgram(m); !ufw.empty()) {
    safe::ToolResult r = safe::RunTool(ufw, {"status"}, m.callLimit);
    if (r.ok()) {
      for (std::string_view line : textLines(r.output)) {
        // The whole line is compared, so "Status: inactive" does not match.
        if (ascii::TrimSpace(line) == "Status: active") return {std::string(kUfw), ufw, r.output};
      }
    }
  }
  if (std::string fc = firewallCmdProgram(m); !fc.empty()) {
    safe::ToolResult r = safe::RunTool(fc, {"--state"}, m.callLimit);
    if (r.ok() && ascii::TrimSpace(r.output) == "running") return {std::string(kFirewalld), fc, {}};
  }
  return {std::string(kNone), {}, {}};
}

}  // namespace

std::string Detect(const Machine& m) {
  return detect(m).method;
}

// Detects the firewall, sorts the wanted rules into present and missing, and adds the missing ones
// one at a time. A rule enters added only after its command succeeded, so after a failure that
// list still tells exactly what a later Close has to undo. The failed rule and those after it are
// in neither list.
Opened Open(const std::vector<Rule>& rules, const Machine& m) {
  std::vector<Rule> want = Normalize(rules);
  detectedFirewall fw = detect(m);
  Opened res;
  res.method = fw.method;
  if (fw.method == kUfw) {
    for (const Rule& r : notYetAllowed(want, ufwAllowed(fw.ufwStatus), res)) {
      safe::ToolResult a =
          safe::RunTool(fw.program, {"allow", ufwSpec(r), "comment", std::string(kComment)}, m.callLimit);
      if (!a.ok()) {
        res.error = toolError("ufw", a);
        break;
      }
      res.added.push_back(r);
    }
  } else if (fw.method == kFirewalld) {
    // The permanent list is read because the adds below write there; a port opened only in the
    // running configuration does not count as present.
    safe::ToolResult list = safe::RunTool(fw.program, {"--permanent", "--list-ports"}, m.callLimit);
    if (!list.ok()) {
      res.error = toolError("firewall-cmd", list);
      // Without the listing, present rules cannot be told from missing ones, so nothing is added.
      return res;
    }
    for (const Rule& r : notYetAllowed(want, firewalldAllowed(list.output), res)) {
      safe::ToolResult a =
          safe::RunTool(fw.program, {"--permanent", "--add-port=" + r.String()}, m.callLimit);
      if (!a.ok()) {
        res.error = toolError("firewall-cmd", a);
        break;
      }
      res.added.push_back(r);
    }
    // The permanent rules take effect at the reload, also those added before a failure.
    if (!res.added.empty()) {
      safe::ToolResult rl = safe::RunTool(fw.program, {"--reload"}, m.callLimit);
      // An error from an add came first and is kept. If only the reload fails, added stays filled,
      // since the permanent rules were written.
      if (!rl.ok() && !res.error) res.error = toolError("firewall-cmd", rl);
    }
  }
  return res;
}

// With a method given, nothing asks whether that firewall is active; only its program is looked
// up. Unlike Open, one failure does not end the work: the remaining rules are still tried, and the
// failed ones are collected in left.
Closed Close(const std::vector<Rule>& rules, std::string_view method, const Machine& m) {
  std::vector<Rule> gone = Normalize(rules);
  Closed res;
  std::string program;
  if (method.empty()) {
    detectedFirewall fw = detect(m);
    res.method = fw.method;
    program = fw.program;
  } else {
    res.method = std::string(method);
    if (method == kUfw) program = ufwProgram(m);
    if (method == kFirewalld) program = firewallCmdProgram(m);
  }
  // Comes before the program check, so an empty list or a method other than these two returns
  // without an error even where no tool is installed.
  if (gone.empty() || (res.method != kUfw && res.method != kFirewalld)) return res;
  if (program.empty()) {
    // All rules are handed back as left, so the caller does not take them for removed.
    res.left = gone;
    res.error =
        Error(fmt::format("firewall: {} is not installed", res.method == kUfw ? "ufw" : "firewall-cmd"));
    return res;
  }
  bool removed = false;
  for (const Rule& r : gone) {
    safe::ToolResult d =
        res.method == kUfw
            ? safe::RunTool(program, {"delete", "allow", ufwSpec(r)}, m.callLimit)
            : safe::RunTool(program, {"--permanent", "--remove-port=" + r.String()}, m.callLimit);
    // A rule that is no longer there is as good as removed.
    if (!d.ok() && d.output.find("non-existent") == std::string::npos &&
        d.output.find("NOT_ENABLED") == std::string::npos) {
      if (!res.error) res.error = toolError(res.method == kUfw ? "ufw" : "firewall-cmd", d);
      res.left.push_back(r);
      continue;
    }
    // Also reached for a rule that was already gone, so firewalld is reloaded in that case as
    // well.
    removed = true;
  }
  if (res.method == kFirewalld && removed) {
    safe::ToolResult rl = safe::RunTool(program, {"--reload"}, m.callLimit);
    if (!rl.ok() && !res.error) res.error = toolError("firewall-cmd", rl);
  }
  return res;
}

Labelled FindLabelled(const Machine& m) {
  detectedFirewall fw = detect(m);
  Labelled res;
  res.method = fw.method;
  if (fw.method != kUfw) return res;
  for (const allowedPorts& a : ufwAllowed(fw.ufwStatus)) {
    if (!a.labelled) continue;
    // An entry without a protocol stands for both, so a labelled "8089" yields 8089/tcp and
    // 8089/udp.
    for (std::string_view proto : {"tcp", "udp"}) {
      if (!a.proto.empty() && a.proto != proto) continue;
      res.rules.push_back(Rule{a.lo, a.hi, std::string(proto)});
    }
  }
  // Single ports arrive with End equal to Port, and Normalize turns that into 0, the form Open
  // reports, so the two lists can be compared. It also merges repeats, such as 8089 next to
  // 8089/tcp.
  res.rules = Normalize(std::move(res.rules));
  return res;
}

}  // namespace kelb::firewall
