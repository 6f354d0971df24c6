// kelb-tak zerotier: join a ZeroTier network, wait for this node to be
// authorized and addressed, and add the addresses to the server certificate.
#include <cctype>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

#include "base/ascii.hpp"
#include "cmd/manage.hpp"
#include "cmd/overlay.hpp"
#include "safe/tool.hpp"

namespace kelb::cmd {

namespace bjson = boost::json;

namespace {

// The outcome of one run of the tool. When the tool ran and failed, output is filled in as well as
// error, so callers must test error before they read output.
struct ZtRan {
  std::string output;
  std::optional<Error> error;
};

// An empty path stands for a missing installation and becomes an error before anything is started,
// so leave needs no check of its own. After a failed run the message names the arguments joined by
// spaces and the tool's output in the form outputShown gives it.
ZtRan ztRun(const OverlayTool& t, const std::vector<std::string>& args) {
  if (t.path.empty()) return {{}, Error("ZeroTier is not installed")};
  auto r = safe::RunTool(t.path, args, std::chrono::seconds(60));
  ZtRan out{r.output, std::nullopt};
  if (!r.ok())
    out.error =
        Error(fmt::format("zerotier-cli {}: {}: {}", fmt::join(args, " "), r.failure, outputShown(r.output)));
  return out;
}

// A missing key and a value of another type both read as an empty string, so unexpected JSON
// cannot make as_string throw.
std::string ztText(const bjson::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Each failure, be it the run, the parse or the field, gives an empty string. The callers use the
// ID for display alone, so a join or a status report goes on without it.
std::string ztNodeID(const OverlayTool& t) {
  auto r = ztRun(t, {"-j", "info"});
  if (r.error) return {};
  boost::system::error_code ec;
  bjson::value v = bjson::parse(r.output, ec);
  if (ec || !v.is_object()) return {};
  return ztText(v.as_object(), "address");
}

std::string ztPage(const std::string& id) {
  return "https://my.zerotier.com/network/" + id;
}

std::unexpected<Error> ztBadID(std::string_view id) {
  return Failf("{} is not a ZeroTier network ID (16 hexadecimal characters)", quote(id));
}

}  // namespace

bool ztNetworkID(std::string_view id) {
  if (id.size() != 16) return false;
  // The cast is needed because isxdigit is undefined for a negative char. Both cases pass, which
  // is why callers lower the ID before they hand it to the tool.
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::vector<std::string> ztIPs(const ZtNetwork& n) {
  std::vector<std::string> out;
  for (const auto& a : n.addresses) {
    const size_t slash = a.find('/');
    if (slash == std::string::npos) continue;
    const std::string_view bits = std::string_view(a).substr(slash + 1);
    // Three digits are enough for 128, and the cap keeps n far from overflow.
    if (bits.empty() || bits.size() > 3) continue;
    int n = 0;
    for (char c : bits) {
      // A character that is not a digit lifts n past both limits, and digits after it can only
      // raise it further: "1x2" goes 1, 999, 9992.
      if (c < '0' || c > '9')
        n = 999;
      else
        n = n * 10 + (c - '0');
    }
    std::string ip = canonicalIP(std::string_view(a).substr(0, slash));
    // A colon occurs in IPv6 text but not in IPv4, so it picks 128 or 32 as the longest prefix
    // allowed.
    if (ip.empty() || n > (ip.find(':') != std::string::npos ? 128 : 32)) continue;
    out.push_back(ip);
  }
  return out;
}

// Output that is not a JSON array is an error, while an entry that is not an object is skipped.
// Addresses keep their prefix here; ztIPs strips it.
Result<std::vector<ZtNetwork>> ztNetworks(const OverlayTool& t) {
  auto r = ztRun(t, {"-j", "listnetworks"});
  if (r.error) return Fail(*r.error);
  boost::system::error_code ec;
  bjson::value v = bjson::parse(r.output, ec);
  if (ec || !v.is_array()) return Failf("unexpected zerotier-cli output: {}", outputShown(r.output));
  std::vector<ZtNetwork> list;
  for (const auto& e : v.as_array()) {
    if (!e.is_object()) continue;
    const auto& o = e.as_object();
    ZtNetwork n{ztText(o, "nwid"), ztText(o, "name"), ztText(o, "status"), {}};
    if (const auto* as = o.if_contains("assignedAddresses"); as && as->is_array())
      for (const auto& x : as->as_array())
        if (x.is_string()) n.addresses.emplace_back(x.as_string());
    list.push_back(std::move(n));
  }
  return list;
}

// Joins, then polls until the network reports an address. Running out of time is not an error,
// since the node stays joined: the result is then a ZtJoin with no addresses, and the caller tells
// the user how to go on.
Result<ZtJoin> zerotierJoin(const std::string& dataDir, const std::string& networkID,
                            std::chrono::milliseconds limit, const OverlayTool& t) {
  if (!ztNetworkID(networkID)) return ztBadID(networkID);
  const std::string id = ascii::Lower(networkID);
  if (t.path.empty())
    return Fail(
        "ZeroTier is not installed; install it from the vendor's packages "
        "(https://www.zerotier.com/download/), "
        "then run 'kelb-tak zerotier join NETWORK_ID'");
  if (auto r = ztRun(t, {"join", id}); r.error) return Fail(*r.error);
  const std::string node = ztNodeID(t);
  writeOut(fmt::format("  - Joined ZeroTier network {} as node {}\n", id, node));
  const auto deadline = overlayNow(t) + limit;
  bool hinted = false;
  for (;;) {
    // The list is read before the deadline is tested, so even a limit of zero gets one look. A
    // failed listing ends the wait at once.
    auto nets = ztNetworks(t);
    if (!nets) return std::unexpected(nets.error());
    for (const auto& n : *nets) {
      if (!ascii::IEquals(n.id, id)) continue;
      auto ips = ztIPs(n);
      // An address alone does not end the wait; the status must be OK too.
      if (!ips.empty() && n.status == "OK") {
        ZtJoin j;
        j.addresses = std::move(ips);
        // A failed certificate update does not fail the join. It is carried in certified, and
        // cmdZeroTier turns it into a warning.
        j.certified = addCertNames(dataDir, j.addresses);
        return j;
      }
      // hinted keeps the advice to one printing over many polls and also holds back the general
      // hint at the deadline.
      if (n.status == "ACCESS_DENIED" && !hinted) {
        writeOut(
            fmt::format("      Authorize node {} in the network's members list at {}\n", node, ztPage(id)));
        hinted = true;
      }
    }
    if (overlayNow(t) >= deadline) {
      if (!hinted)
        writeOut(fmt::format("      If the network is private, authorize node {} at {}\n", node, ztPage(id)));
      return ZtJoin{};
    }
    overlayPause(t);
  }
}

Status cmdZeroTier(const Args& a) {
  std::string sub = subcommand(a);
  if (sub.empty()) sub = "status";
  // Usage is checked before needRoot, so a mistyped command gets the usage error whoever runs it.
  if ((sub == "join" || sub == "leave") && a.arg(1).empty()) return Fail(ErrUsage);
  if (sub != "join" && sub != "leave" && sub != "status") return Fail(ErrUsage);
  if (sub != "status")
    if (auto st = needRoot(); !st) return st;
  const OverlayTool t = zerotierTool();
  if (sub == "join") {
    auto j = zerotierJoin(manageDataDir(a), a.arg(1), std::chrono::seconds(90), t);
    if (!j) return std::unexpected(j.error());
    // Tested before certified, because the timeout path returns no addresses and never sets
    // certified.
    if (j->addresses.empty()) {
      writeOut(
          "Joined, but no address has been assigned yet. Run 'kelb-tak zerotier status' after authorizing "
          "this "
          "node.\n");
      return Ok();
    }
    if (!j->certified) return certWarning("ZeroTier", j->addresses, j->certified.error());
    writeOut(fmt::format(
        "Devices on the ZeroTier network can connect to {}. It was added to the server certificate.\n",
        fmt::join(j->addresses, ", ")));
    return Ok();
  }
  if (sub == "leave") {
    // An ID that begins with "-" would be read by the tool as an option.
    if (!ztNetworkID(a.arg(1))) return ztBadID(a.arg(1));
    if (auto r = ztRun(t, {"leave", ascii::Lower(a.arg(1))}); r.error) return Fail(*r.error);
    writeOut("Left the network.\n");
    return Ok();
  }
  // For status a missing installation is an ordinary answer; join and leave report it as an error.
  if (t.path.empty()) {
    writeOut("ZeroTier is not installed. Join a network with: kelb-tak zerotier join NETWORK_ID\n");
    return Ok();
  }
  auto nets = ztNetworks(t);
  if (!nets) return std::unexpected(nets.error());
  std::string out = fmt::format("ZeroTier node {}\n", ztNodeID(t));
  if (nets->empty()) out += "Not a member of any network.\n";
  for (const auto& n : *nets)
    out += fmt::format("  {}  {:<20} {:<14} {}\n", n.id, n.name, n.status, fmt::join(ztIPs(n), ", "));
  writeOut(out);
  return Ok();
}

}  // namespace kelb::cmd
