// The cluster command: status, invite, join and leave through the server's
// cluster routes, in process or against the running server.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json/value.hpp>

#include "cmd/client.hpp"
#include "cmd/cmd.hpp"
#include "cmd/manage.hpp"

namespace kelb::cmd {

namespace bjson = boost::json;

namespace {

// What `cluster status` prints of a status reply: a line per node.
std::string clusterStatusText(const bjson::value& reply) {
  // A reply of another kind gives empty text, and the command still ends well.
  if (!reply.is_object()) return {};
  const bjson::object& o = reply.as_object();
  if (!boolOf(o, "enabled"))
    return "This server is not in a cluster. Start one with: kelb-tak cluster invite\n";
  std::string out = fmt::format("This node: {}\n", textOf(o, "url"));
  const bjson::value* nodes = o.if_contains("nodes");
  // A missing list, one of the wrong kind and an empty one read the same to the user. The return
  // here also skips the file copy summary at the end, so that summary appears only below a list of
  // nodes.
  if (!nodes || !nodes->is_array() || nodes->as_array().empty()) {
    out += "No other nodes are connected yet.\n";
    return out;
  }
  for (const bjson::value& n : nodes->as_array()) {
    if (!n.is_object()) continue;
    const bjson::object& row = n.as_object();
    const std::string state = textOf(row, "state"), error = textOf(row, "error");
    const bool connected = state == "connected";
    // A linked node that has not caught up is shown as "syncing", but connected was taken from the
    // raw state, so such a row still gets its traffic counters instead of an error text.
    const std::string shown = connected && !boolOf(row, "synced") ? "syncing" : state;
    // The widths pad but do not cut: a URL longer than 28 characters is printed whole and pushes
    // the rest of its line to the right.
    out += fmt::format("  {:<28} {:<11} {}", textOf(row, "url"), shown, textOf(row, "name"));
    if (connected) {
      out += fmt::format("  devices {}  messages in {} out {}", intOf(row, "devices"), intOf(row, "received"),
                         intOf(row, "sent"));
    } else {
      if (!error.empty()) out += "  (" + error + ")";
      if (const std::string last = textOf(row, "lastLink"); !last.empty()) out += "  last linked " + last;
    }
    out += "\n";
  }
  if (const bjson::value* f = o.if_contains("files"); f && f->is_object()) {
    const bjson::object& files = f->as_object();
    std::vector<std::string> parts;
    // Zero counts are left out. With 3 queued, 1 failed and no waiting files the line reads "Files
    // from other nodes: 3 being copied; 1 could not be copied (see the log)", and with nothing to
    // tell there is no line.
    if (const int64_t n = intOf(files, "queued"); n > 0) parts.push_back(fmt::format("{} being copied", n));
    if (boolOf(files, "awaitingRoom")) parts.push_back("more wait until the copy queue has room");
    if (const int64_t n = intOf(files, "failed"); n > 0)
      parts.push_back(fmt::format("{} could not be copied (see the log)", n));
    if (!parts.empty()) out += fmt::format("Files from other nodes: {}\n", fmt::join(parts, "; "));
  }
  return out;
}

// A join code is far below this; more is not a code.
constexpr std::size_t kMaxCodeInput = 4 << 20;

// The join code from standard input: the command line of a process is
// readable by every user of the machine, and the code carries the
// cluster's secret and the private key of its authority.
Result<std::string> codeFromInput() {
  std::string text;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
    text.append(buf, n);
    // The limit is checked after each block, so the text holds at most one buffer more than
    // 4194304 bytes before the command gives up. Input of exactly that size passes.
    if (text.size() > kMaxCodeInput) return Fail("the input is too long for a cluster code");
    // fread returns less than it was asked for at the end of the input or on an error. Both leave
    // the loop here, and ferror below tells them apart.
    if (n < sizeof buf) break;
  }
  if (std::ferror(stdin)) return Fail("cannot read the cluster code from standard input");
  // The parameter is an unsigned char because isspace is undefined for negative values, which a
  // plain char can hold.
  auto blank = [](unsigned char ch) { return std::isspace(ch) != 0; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  // Leading blanks are counted first and erased in one step, so the text moves once. Blanks inside
  // the code stay as they are.
  std::size_t lead = 0;
  while (lead < text.size() && blank(text[lead])) ++lead;
  text.erase(0, lead);
  if (text.empty()) return Fail("no cluster code on standard input");
  return text;
}

}  // namespace

// The words are checked, and a code is read from standard input, before withClient runs, so a
// mistake in the arguments ends the command without a request. The subcommand is compared in lower
// case, while the code keeps its case.
Status cmdCluster(const Args& a) {
  std::string sub = a.arg(0);
  std::transform(sub.begin(), sub.end(), sub.begin(), [](unsigned char c) { return std::tolower(c); });
  if (sub.empty()) sub = "status";
  std::string code = a.arg(1);
  if (sub != "status" && sub != "invite" && sub != "join" && sub != "leave") return Fail(ErrUsage);
  if (sub == "join" && code.empty()) return Fail(ErrUsage);
  if (sub == "join" && code == "-") {
    auto in = codeFromInput();
    if (!in) return std::unexpected(in.error());
    code = std::move(*in);
  }
  return withClient(a, [&](Client& c) -> Status {
    // Filled by status and invite. Join and leave pass nullptr instead, as they print fixed text
    // and need just the success of the call.
    bjson::value reply;
    if (sub == "status") {
      if (auto st = c.call("GET", "/api/cluster", nullptr, &reply); !st) return st;
      writeOut(clusterStatusText(reply));
      return Ok();
    }
    if (sub == "invite") {
      bjson::value body = bjson::object();
      if (auto st = c.call("POST", "/api/cluster/invite", &body, &reply); !st) return st;
      std::string got = reply.is_object() ? textOf(reply.as_object(), "code") : std::string();
      writeOut(
          fmt::format("Cluster code:\n\n{}\n\nOn the new server run:\n  kelb-tak cluster join CODE\n"
                      "The code contains this cluster's certificate authority. Send it privately, and use it "
                      "on a fresh server: the new node takes the cluster's users, devices, missions and "
                      "files.\n",
                      got));
      return Ok();
    }
    if (sub == "join") {
      bjson::value body = bjson::object{{"code", code}};
      if (auto st = c.call("POST", "/api/cluster/join", &body, nullptr); !st) return st;
      writeOut(
          "Joined. The server restarts with the cluster's certificate authority and copies the cluster's "
          "data. Check it with: kelb-tak cluster status\n");
      return Ok();
    }
    // What gets here is leave: the check at the top admits four words, and the other three have
    // returned.
    bjson::value body = bjson::object();
    if (auto st = c.call("POST", "/api/cluster/leave", &body, nullptr); !st) return st;
    writeOut("This server left the cluster. Its data and certificates stay as they are.\n");
    return Ok();
  });
}

}  // namespace kelb::cmd
