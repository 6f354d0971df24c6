// Voice on a running server: the Mumble-protocol voice server on
// voice.port (TLS and UDP), its sign-in through the directory, one channel
// per group, and the two voice endpoints.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/fold.hpp"
#include "base/utf8.hpp"
#include "cot/time.hpp"
#include "json/value.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/http/routes.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/reply.hpp"
#include "server/runtime/runtime.hpp"
#include "server/transport/datagram.hpp"
#include "server/transport/listen.hpp"
#include "server/voice/service.hpp"
#include "server/voice/voice.hpp"

namespace kelb::server {

namespace bjson = boost::json;

namespace {

// Runs a voice server beside the main one. startVoice builds it, opens its ports and stores it in
// voice_; sign-ins come back through voiceAuth, and refreshVoiceChannels hands it the directory's
// groups as channels. The refresh and both routes fetch it through voiceServer() and must cope
// with null. A failed start is logged but returned as Ok, so voice trouble does not hold up the
// rest of the server.
voice::Identity voiceIdentity(const Directory& dir, const IdentityPtr& id) {
  voice::Identity v;
  v.Name = id->Name;
  v.Groups = dir.identityGroups(id);
  v.Admin = id->Admin;
  return v;
}

}  // namespace

Status Server::startVoice() {
  auto cfg = Config();
  const VoiceConfig& vc = cfg->voice;
  // A port of zero or below counts as switched off, even with the enabled flag set.
  if (!vc.enabled || vc.port <= 0) return Ok();
  auto v = std::make_shared<voice::Server>(*rt_, cfg->name);
  // The fields are set before Serve, so the first client already meets the user limit, the welcome
  // text and the sign-in check.
  v->Log = log_;
  v->MaxUsers = static_cast<int>(vc.maxUsers);
  v->Welcome = vc.welcome;
  v->Auth = [this](std::string_view name, std::string_view password, std::string_view remote) {
    return voiceAuth(name, password, remote);
  };
  auto tls = voice::NewTLSContext(pki_);
  if (!tls) {
    log_.Error("voice server could not start; change its port under Settings",
               {{"port", vc.port}, {"err", tls.error()}});
    return Ok();
  }
  // The TCP port is required and is bound first; a UDP failure further down costs only a warning.
  auto l = listenTCPOn("", vc.port);
  if (!l) {
    log_.Error("voice server could not start; change its port under Settings",
               {{"port", vc.port}, {"err", l.error()}});
    return Ok();
  }
  // The bind setting when it is an address; every local address otherwise.
  boost::system::error_code ec;
  // With ec passed in, a host name or an empty setting is reported there and does not throw; both
  // end in the empty string below.
  auto bindIP = boost::asio::ip::make_address(cfg->bind, ec);
  auto sock = OpenUDP(rt_->Loop(rt_->NextLoop()).get_executor(), ec ? "" : bindIP.to_string(), vc.port);
  if (!sock) {
    log_.Warn("voice UDP unavailable, clients use TCP", {{"port", vc.port}, {"err", sock.error()}});
  } else {
    v->ListenUDP(std::move(*sock));
  }
  // Stored before the refresh, which looks the server up again, and filled with channels before
  // Serve lets clients in.
  voice_.store(v);
  refreshVoiceChannels();
  // The closer holds its own reference, so the voice server still exists when it is called.
  track([v] { v->Close(); });
  if (auto st = v->Serve(std::move((*l)->acceptor), *tls); !st) {
    log_.Error("voice server could not start; change its port under Settings",
               {{"port", vc.port}, {"err", st.error()}});
    return Ok();
  }
  log_.Info("voice server listening", {{"port", vc.port}});
  return Ok();
}

// With a password the directory decides, and a wrong one never falls back to the anonymous way in.
// Every refusal uses the same word, so the text does not tell a client whether the name is taken
// or the password wrong.
Result<voice::Identity> Server::voiceAuth(std::string_view name, std::string_view password,
                                          std::string_view remote) {
  if (!password.empty()) {
    // The account password, an enrollment code or the outside directory;
    // failures count against the address.
    auto id = dir_->CheckPassword(remoteHost(remote), name, password, PasswordUse::Enrollment);
    if (!id) return Fail("rejected");
    return voiceIdentity(*dir_, *id);
  }
  if (!Config()->voice.anonymous || dir_->User(name)) return Fail("rejected");
  // A free name only: one that reads like an account's would pass for it.
  const std::string folded = utf8::FoldSimple(name);
  // Both sides are folded, so letter case makes no difference: with an account "Anna", the names
  // "anna" and "ANNA" are refused too.
  for (const auto& u : dir_->Users())
    if (utf8::FoldSimple(u.name) == folded) return Fail("rejected");
  voice::Identity v;
  v.Name = std::string(name);
  // If the directory has no anonymous entry, the guest still gets in, but without groups.
  if (auto anon = dir_->Anonymous()) v.Groups = dir_->Names(anon->In);
  v.Anon = true;
  return v;
}

void Server::refreshVoiceChannels() {
  auto v = voiceServer();
  if (!v) return;
  // Held from reading the groups until SetChannels, so of two refreshes at once the one with the
  // older list cannot finish last.
  std::lock_guard lk(voiceChannelsMu_);
  std::vector<voice::Channel> list;
  for (const server::Group& g : dir_->Groups()) {
    voice::Channel c;
    // Channel 0 is the root in the Mumble protocol, so the group channels lie side by side beneath
    // it.
    c.Parent = 0;
    c.Name = g.name;
    c.Description = g.description;
    c.Group = g.name;
    // Taken before the push, so the first group gets 0, the second 1, and so on in the directory's
    // order.
    c.Position = static_cast<int64_t>(list.size());
    list.push_back(std::move(c));
  }
  v->SetChannels(list);
}

void Server::voiceRoutes(RouteTable& t) {
  t.add(Access::User, "GET /api/voice",
        [this](Request& r, Response& w) {
          auto cfg = Config();
          // One reference for the whole handler keeps the user list and the packet count on the
          // same server.
          auto v = voiceServer();
          auto id = identityOf(r);
          // Where each voice user connects from is for administrators.
          const bool admin = id && id->Admin;
          bjson::array users;
          if (v) {
            for (const voice::UserInfo& u : v->Users()) {
              // Callers who are not administrators get an empty remote, not a missing one, so the
              // keys are the same for everyone.
              users.push_back(bjson::object{{"session", u.Session},
                                            {"name", u.Name},
                                            {"channel", u.Channel},
                                            {"remote", admin ? u.Remote : std::string()},
                                            {"muted", u.Muted},
                                            {"deafened", u.Deafened},
                                            {"since", cot::FormatTime(cot::Time::FromSys(u.Since))}});
            }
          }
          auto dial = voice::dialAddress(r.header("Host"), cfg->address, cfg->voice.port);
          // A voice server that was never stored in voice_ shows as off, even when the setting is
          // on.
          bjson::object o{{"enabled", cfg->voice.enabled && v != nullptr},
                          {"port", cfg->voice.port},
                          {"users", std::move(users)},
                          {"address", dial.address},
                          {"url", dial.url}};
          if (v) o["packets"] = v->VoicePackets();
          writeJSON(w, 200, bjson::value(std::move(o)));
        },
        {.name = "apiVoice", .summary = "The voice server and its users"});
  t.add(Access::Admin, "DELETE /api/voice/users/{session}",
        [this](Request& r, Response& w) {
          auto v = voiceServer();
          if (!v) return apiError(w, 404, "the voice server is off");
          auto session = voice::parseSession(r.pathValue("session"));
          auto id = identityOf(r);
          const std::string by(utf8::TrimSpace(id ? id->Name : std::string()));
          // The session is tested first, because dereferencing an empty one is not allowed. A
          // malformed number and a failed Kick give the same 404.
          if (!session || !v->Kick(*session, "disconnected by " + by))
            return apiError(w, 404, "no voice user with that session");
          w.result(boost::beast::http::status::no_content);
          w.body().clear();
        },
        {.name = "apiVoiceKick", .summary = "Disconnect a voice user"});
}

}  // namespace kelb::server
