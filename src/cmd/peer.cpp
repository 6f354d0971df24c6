// The peer command: the configured server links (list, add, enable,
// disable, del) edited through the settings routes, and the one-step link
// of two servers of this kind with a link code (invite, join).
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/fold.hpp"
#include "cmd/client.hpp"
#include "cmd/cmd.hpp"
#include "cmd/manage.hpp"
#include "server/federation/peer_config.hpp"
#include "server/frame/reply.hpp"

namespace kelb::cmd {

namespace bjson = boost::json;
namespace fs = std::filesystem;

namespace {

bjson::array peerTextList(const std::string& commaList) {
  bjson::array out;
  for (auto& item : server::splitList(commaList)) out.emplace_back(item);
  return out;
}

// A stored member as it prints: a text unchanged, a missing member "<nil>".
std::string peerShown(const bjson::value* v) {
  // This text serves for comparing names as well as for printing, so an entry without a name
  // answers to "<nil>" in samePeerName and findPeer.
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_bool()) return v->as_bool() ? "true" : "false";
  return bjson::serialize(*v);
}

std::string peerNameOf(const bjson::value& entry) {
  return entry.is_object() ? peerShown(entry.as_object().if_contains("name")) : peerShown(nullptr);
}

// Both sides are case-folded, so "Alpha" and "ALPHA" are the same peer. The add, enable, disable
// and del subcommands all compare names this way.
bool samePeerName(const bjson::value& entry, const std::string& name) {
  return utf8::FoldSimple(peerNameOf(entry)) == utf8::FoldSimple(name);
}

// The first entry named name (in any letter case); an empty name is none.
bjson::array::iterator findPeer(bjson::array& peers, const std::string& name) {
  // Without this check an empty argument would match a stored entry whose name is an empty text.
  if (name.empty()) return peers.end();
  for (auto it = peers.begin(); it != peers.end(); ++it) {
    if (samePeerName(*it, name)) return it;
  }
  return peers.end();
}

// An option naming a file, as the absolute path of a file that exists.
Result<std::string> existingFile(const std::string& given) {
  std::error_code ec;
  fs::path abs = fs::absolute(given, ec);
  if (ec) return Failf("{}: {}", given, ec.message());
  // The path is tidied as text only, without following symbolic links: "certs/../a.p12" given in
  // /srv becomes /srv/a.p12.
  abs = abs.lexically_normal();
  if (!fs::exists(abs, ec)) {
    // An error code here means the path could not be examined, for example for lack of permission
    // on a folder; a file that is simply absent leaves it clear and gets the message below.
    if (ec) return Failf("{}: {}", abs.string(), ec.message());
    return Failf("{}: no such file", abs.string());
  }
  return abs.string();
}

// Builds the settings entry for `peer add` from the options. It contacts no server, and the first
// secret or file that cannot be read or found ends it with an error, before the peer list is
// changed.
Result<bjson::object> newPeerEntry(const Args& a, const std::string& name, const std::string& url) {
  bjson::object e;
  e["name"] = name;
  e["url"] = url;
  e["enabled"] = true;
  // Without --direction the link is written as "both", so the member is present in each new entry.
  e["direction"] = a.val("direction").empty() ? std::string("both") : a.val("direction");
  e["groups"] = peerTextList(a.val("groups"));
  for (const auto& [option, key] :
       std::vector<std::pair<std::string, std::string>>{{"user", "username"},
                                                        {"password", "password"},
                                                        {"cert-password", "certPassword"},
                                                        {"protocol", "protocol"}}) {
    // An option left out adds no member at all, rather than one with an empty text.
    if (a.val(option).empty()) continue;
    if (option == "password" || option == "cert-password") {
      // Only the two secrets go through secretValue, where "-" means standard input; for the user
      // name and protocol a "-" is taken literally.
      auto secret = secretValue(a.val(option), option);
      if (!secret) return std::unexpected(secret.error());
      e[key] = *secret;
    } else {
      e[key] = a.val(option);
    }
  }
  for (const auto& [option, key] :
       std::vector<std::pair<std::string, std::string>>{{"cert", "certFile"}, {"trust", "trustFile"}}) {
    if (a.val(option).empty()) continue;
    // The path is stored absolute because a relative one would depend on the current folder of the
    // process that later opens it.
    auto path = existingFile(a.val(option));
    if (!path) return std::unexpected(path.error());
    e[key] = *path;
  }
  // The two switches are written only when set; an entry without them has no such member, not a
  // false one.
  if (a.on("insecure")) e["insecure"] = true;
  if (a.on("no-presence")) e["noPresence"] = true;
  return e;
}

// Prints one row for each configured peer in settings order, joined by name with the live states.
// A live row without a configured peer is not shown.
Status peerTable(Client& c, const bjson::array& peers) {
  bjson::value live;
  // The live states are extra: without them every state shows "-".
  if (!c.call("GET", "/api/peers", nullptr, &live)) live = bjson::array();
  Table t({"NAME", "URL", "ENABLED", "STATE"});
  for (const bjson::value& entry : peers) {
    const bjson::object empty;
    const bjson::object& o = entry.is_object() ? entry.as_object() : empty;
    const bjson::value* url = o.if_contains("url");
    // A password in the URL's user part is never shown.
    std::string urlText = url && url->is_string() ? server::redactURL(url->as_string()) : peerShown(url);
    const std::string name = peerShown(o.if_contains("name"));
    std::string state = "-";
    if (live.is_array()) {
      for (const bjson::value& row : live.as_array()) {
        // This match is exact, letter case included, unlike samePeerName. The loop does not stop
        // at a match, so the last row with the name decides the state.
        if (!row.is_object() || peerShown(row.as_object().if_contains("name")) != name) continue;
        const bjson::object& r = row.as_object();
        state = textOf(r, "state");
        // A state "down" with the error "timeout" prints as "down (timeout)".
        if (const std::string err = textOf(r, "error"); !err.empty()) state += " (" + err + ")";
      }
    }
    t.row({name, urlText, peerShown(o.if_contains("enabled")), state});
  }
  writeOut(t.text());
  return Ok();
}

Status peerInvite(Client& c, const Args& a, const std::string& name) {
  bjson::value send = bjson::object{{"name", name}, {"groups", peerTextList(a.val("groups"))}}, reply;
  if (auto st = c.call("POST", "/api/links/invite", &send, &reply); !st) return st;
  // A reply that is no object is read as an empty one, so the message below still prints, with its
  // fields blank.
  const bjson::object empty;
  const bjson::object& o = reply.is_object() ? reply.as_object() : empty;
  // The day as the server wrote it, in its own time zone.
  const std::string expires = textOf(o, "expires");
  // timeOf only checks that the text is a real time; the day is cut from the text itself.
  // "2024-06-01T00:30:00+02:00" gives 2024-06-01, although the day in UTC is still 2024-05-31. A
  // missing or zero time gives "-".
  const std::string day = timeOf(o.if_contains("expires")) ? expires.substr(0, 10) : std::string("-");
  writeOut(fmt::format(
      "Link code for {} (connects to {}, valid until {}):\n\n{}\n\nOn the other KELB TAK instance run:\n"
      "  kelb-tak peer join CODE\nor paste it under Server links, Use a link code. Anyone with the code can "
      "link to this server, so send it privately.\n",
      name, textOf(o, "url"), day, textOf(o, "code")));
  return Ok();
}

Status peerJoin(Client& c, const Args& a, const std::string& code) {
  bjson::value send =
      bjson::object{{"code", code}, {"name", a.val("name")}, {"groups", peerTextList(a.val("groups"))}};
  bjson::value reply;
  if (auto st = c.call("POST", "/api/links/join", &send, &reply); !st) return st;
  const bjson::object empty;
  const bjson::object& o = reply.is_object() ? reply.as_object() : empty;
  writeOut(fmt::format("Linked to {} as {}. Check it with: kelb-tak peer list\n", textOf(o, "url"),
                       textOf(o, "name")));
  return Ok();
}

}  // namespace

// Runs invite and join through their own routes; the other subcommands read the settings first.
// list prints them, while add, enable, disable and del change the copied peer list and send it
// back through putSettings.
Status cmdPeer(const Args& a) {
  const std::string sub = subcommand(a);
  const std::string name = a.arg(1);
  // For join this second word is the link code, not a name. Checking it here refuses an incomplete
  // command before a client is opened.
  if ((sub == "invite" || sub == "join") && name.empty()) return Fail(ErrUsage);
  return withClient(a, [&](Client& c) -> Status {
    if (sub == "invite") return peerInvite(c, a, name);
    if (sub == "join") return peerJoin(c, a, name);
    bjson::value settings;
    if (auto st = c.call("GET", "/api/settings", nullptr, &settings); !st) return st;
    bjson::array peers;
    // Settings without a peers list count as an empty list, so the first add works and the others
    // find no peer.
    if (settings.is_object()) {
      if (const bjson::value* p = settings.as_object().if_contains("peers"); p && p->is_array())
        peers = p->as_array();
    }
    if (sub == "list" || sub == "ls") return peerTable(c, peers);
    if (sub == "add" || sub == "new" || sub == "create") {
      const std::string url = a.arg(2);
      if (name.empty() || url.empty()) return Fail(ErrUsage);
      for (const bjson::value& entry : peers) {
        if (samePeerName(entry, name)) return Failf("a peer named {} already exists", name);
      }
      auto entry = newPeerEntry(a, name, url);
      if (!entry) return std::unexpected(entry.error());
      peers.emplace_back(std::move(*entry));
    } else if (sub == "enable" || sub == "disable") {
      auto it = findPeer(peers, name);
      if (it == peers.end()) return Failf("no peer named {}", quote(name));
      // An entry that is no object can be reached by the name "<nil>". It is replaced by an empty
      // object first, because as_object would throw on any other kind.
      if (!it->is_object()) *it = bjson::object();
      it->as_object()["enabled"] = sub == "enable";
    } else if (sub == "del" || sub == "delete" || sub == "rm" || sub == "remove") {
      auto it = findPeer(peers, name);
      if (it == peers.end()) return Failf("no peer named {}", quote(name));
      peers.erase(it);
    } else {
      return Fail(ErrUsage);
    }
    bjson::object patch;
    // The patch holds the complete list, so entries that were not touched go back as they were
    // read. Sending only the changed entry would not say which of the others remain.
    patch["peers"] = std::move(peers);
    return putSettings(c, patch);
  });
}

}  // namespace kelb::cmd
