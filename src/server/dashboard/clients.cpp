// Who is connected and which devices the server has seen.
#include <algorithm>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "json/value.hpp"
#include "server/dashboard/access.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/devices/devices.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

// The relay flag alone is not enough: a relay of any other kind can still be disconnected through
// apiKick.
bool builtIn(const Client& c) {
  return c.Relay && (c.Kind == "udp" || c.Kind == "mesh" || c.Kind == "api" || c.Kind == "server" ||
                     c.Kind == "meshtastic" || c.Kind == "telegram");
}

}  // namespace

void Dashboard::apiClients(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  boost::json::array out;
  for (const ClientPtr& c : d_.hub->Clients()) {
    if (!seesClient(id.get(), *c)) continue;
    boost::json::object v = ClientViewJSON(d_.hub->View(c));
    // A client without groups has none at all, not an empty set of them.
    if (auto* g = v.if_contains("groups"); g && g->is_array() && g->as_array().empty()) *g = nullptr;
    out.emplace_back(std::move(v));
  }
  writeJSON(w, 200, boost::json::value(std::move(out)));
}

void Dashboard::apiKick(Request& r, Response& w) {
  ClientPtr c;
  // wholeNumber accepts a leading plus, so "+7" is refused here to leave one spelling per id.
  // front() is reached only after wholeNumber has returned a value, which it never does for empty
  // text. Malformed, zero and negative ids leave c null and end in the same 404 as an unknown one.
  if (auto id = wholeNumber(r.pathValue("id")); id && *id > 0 && r.pathValue("id").front() != '+') {
    c = d_.hub->Client(static_cast<std::uint64_t>(*id));
  }
  if (!c) {
    apiError(w, 404, "no such client");
    return;
  }
  if (builtIn(*c)) {
    apiError(w, 400, "this is a built-in listener of the server and cannot be disconnected");
    return;
  }
  const IdentityPtr by = identityOf(r);
  d_.log.Info("client disconnected by administrator", {{"remote", c->Remote}, {"by", by ? by->Name : ""}});
  c->Close();
  writeJSON(w, 200, boost::json::value{{"ok", true}});
}

void Dashboard::apiDevices(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  std::vector<Device> out;
  // Without a register or an identity the answer is an empty array, not an error.
  if (Devices* reg = devices(); reg && id) {
    std::unordered_set<std::string> connected;
    // UIDs are collected from all clients, including those the caller may not see, so that a
    // visible device's status is right whoever asks.
    for (const ClientPtr& c : d_.hub->Clients()) {
      std::string uid = c->UID();
      if (!uid.empty()) connected.insert(std::move(uid));
    }
    for (Device& d : reg->All()) {
      if (!id->Admin && !seesDevice(*id, d, *d_.hub, *d_.dir)) continue;
      // The live connections overrule the stored status: a device stored as connected but without
      // a client is reported as disconnected. Any other stored status is kept.
      if (connected.count(d.uid)) {
        d.lastStatus = kConnected;
      } else if (d.lastStatus == kConnected) {
        d.lastStatus = kDisconnected;
      }
      out.push_back(std::move(d));
    }
  }
  writeJSON(w, 200, out);
}

void Dashboard::apiDeviceDelete(Request& r, Response& w) {
  // The outcome of Delete is not looked at, so the reply is ok for an unknown UID too, and also
  // when there is no register.
  if (Devices* reg = devices()) reg->Delete(r.pathValue("uid"));
  writeJSON(w, 200, boost::json::value{{"ok", true}});
}

}  // namespace kelb::server
