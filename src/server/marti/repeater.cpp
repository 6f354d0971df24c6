// What the server keeps repeating (active emergencies and repeated
// messages), the repeat period, and the security and authentication
// settings as TAK administration tools read them.
#include <charconv>
#include <map>

#include <boost/json/value.hpp>

#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "server/http/frame.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/web/identity_web.hpp"
#include "server/marti/json_text.hpp"
#include "server/marti/marti.hpp"
#include "server/repeated/repeated.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

using marti::JsonText;

namespace {

constexpr std::string_view kPeriodError = "period is milliseconds between 1000 and 3600000";
constexpr size_t kPeriodBodyLimit = 64;
constexpr int64_t kMinPeriodMs = 1000, kMaxPeriodMs = 3'600'000;

// Writes one element of the list for both emergencies and repeated messages, so the two kinds
// share the same members in the same order. The caller must have an array open in j.
void repeatable(JsonText& j, std::string_view uid, std::string_view kind, std::string_view type,
                cot::Time activated, std::string_view xml, std::string_view callsign) {
  j.beginObject().key("uid").str(uid).key("repeatType").str(kind).key("cotType").str(type);
  j.key("dateTimeActivated").num(activated.UnixMillis()).key("xml").str(xml);
  j.key("callsign").str(callsign).endObject();
}

// Whoever raised the emergency: the account of the client it came from.
bool raisedBy(const Message& m, const Identity& caller) {
  // Anonymous and nameless callers are turned away before names are compared; otherwise two
  // clients with empty names would count as the same account. A message without a source has no
  // raiser to match.
  if (caller.Anon || caller.Name.empty() || !m.Source) return false;
  const IdentityPtr src = m.Source->Identity();
  return src && !src->Anon && src->Name == caller.Name;
}

}  // namespace

std::string Marti::callerName(const Request& r) {
  const IdentityPtr id = identityOf(r);
  return id ? id->Name : std::string();
}

// Joins two sources in one array, emergencies first, and each has its own visibility rule. Either
// source may be absent, which leaves its part out; with neither the answer is an empty array.
void Marti::martiRepeaterList(Request& r, Response& w) const {
  const IdentityPtr id = identityOf(r);
  const bool admin = id && id->Admin;
  JsonText j;
  j.beginArray();
  if (d_.hub) {
    for (const MessagePtr& m : d_.hub->Emergencies()) {
      // An emergency is shown if it is for everyone, if the caller is an administrator, or if the
      // caller may see its groups.
      if (!m->Everyone && !admin && !visibleTo(id, m->Groups)) continue;
      repeatable(j, m->Event.UID, "Emergency", m->Event.Type, m->Received, m->XML(), m->Event.Callsign());
    }
  }
  // The store's own rule: a record without groups that is not for
  // everyone reaches nobody, so it is not shown to everybody either.
  if (Repeated* rep = d_.repeated ? d_.repeated() : nullptr) {
    for (const RepeatedMessage& rec : rep->repeatedList()) {
      // Administrators get no exception at this point: the decision is left to the store, which is
      // handed a null identity when the request has none.
      if (!rep->visible(id.get(), rec)) continue;
      repeatable(j, rec.uid, "Repeated", rec.type, rec.created, rec.xml, rec.callsign);
    }
  }
  j.endArray();
  envelopeReply(w, 200, "java.lang.String", j.text());
}

void Marti::martiRepeaterPeriod(Request&, Response& w) const {
  JsonText j;
  // The setting is in seconds and the API in milliseconds: 15 is answered as 15000.
  j.num(cfg()->repeater.intervalSec * 1000);
  envelopeReply(w, 200, "java.lang.Integer", j.text());
}

void Marti::martiRepeaterPeriodSet(Request& r, Response& w) const {
  if (!requireAdmin(r, w)) return;
  // Tested on the raw body, before trimming, so padding counts towards the 64 bytes.
  if (r.body().size() > kPeriodBodyLimit) return apiError(w, 400, kPeriodError);
  const std::string_view text = utf8::TrimSpace(r.body());
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars stops at the first character that is no digit, so the end must be compared too:
  // "5000ms" parses as 5000 but is refused. Overflow shows up in ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms < kMinPeriodMs ||
      ms > kMaxPeriodMs) {
    return apiError(w, 400, kPeriodError);
  }
  if (!d_.updateConfig) return apiError(w, 500, "the configuration cannot be changed here");
  auto done = d_.updateConfig([ms](Config& c) -> Status {
    // Whole seconds are stored: 1500 becomes 1 and reads back as 1000. The lower limit of 1000
    // keeps the result from becoming 0.
    c.repeater.intervalSec = ms / 1000;
    return Ok();
  });
  if (!done) return apiError(w, 500, done.error());
  d_.log.Info("repeat period changed through the TAK API",
              {{"intervalSec", ms / 1000}, {"by", callerName(r)}});
  w.result(boost::beast::http::status::ok);
  w.body().clear();
}

// Looks for the uid among the active emergencies first and, if none was cancelled, among the
// repeated messages. The outcome is told in the text "true" or "false"; the status is 200 for
// both, also when the caller lacks the right.
void Marti::martiRepeaterRemove(Request& r, Response& w) const {
  const IdentityPtr id = identityOf(r);
  const bool admin = id && id->Admin;
  const std::string uid = r.pathValue("uid");
  bool done = false;
  if (d_.hub) {
    for (const MessagePtr& m : d_.hub->Emergencies()) {
      if (m->Event.UID != uid) continue;
      // An alert is cancelled for everyone: only by an administrator or by
      // the account that raised it, who could cancel it over its stream too.
      if (!admin && !(id && raisedBy(*m, *id))) break;
      const cot::Event& e = m->Event;
      // The cancel is an event of its own with a fresh UID; the link below names the alert it ends
      // by uid and type.
      cot::Event ev = cot::New(cot::NewUID(), "b-a-o-can", "h-e", std::chrono::seconds(60));
      ev.Point = e.Point;
      ev.Detail().AddNew("link", "uid", uid, "type", e.Type, "relation", "p-p");
      ev.Detail().AddNew("emergency", "cancel", "true").Text = e.Callsign();
      // Groups and the Everyone flag are taken from the alert, so the cancel is addressed to the
      // same audience. It has no source, as no client stream sent it.
      MessagePtr cancel = NewMessage(std::move(ev), nullptr, m->Groups);
      cancel->Everyone = m->Everyone;
      cancel->NoReplay = true;
      // Two separate steps: this ends the emergency in the hub, and Publish then tells the
      // clients.
      d_.hub->cancelEmergency(uid);
      d_.hub->Publish(cancel);
      d_.log.Info("emergency cancelled through the TAK API", {{"uid", uid}, {"by", callerName(r)}});
      done = true;
      break;
    }
  }
  // Repeated messages are removed by administrators only, whoever created them.
  if (!done && admin) {
    if (Repeated* rep = d_.repeated ? d_.repeated() : nullptr) done = rep->removeRepeated(uid);
  }
  envelopeReply(w, 200, "java.lang.String", done ? "true" : "false");
}

void Marti::martiSecurityConfig(Request& r, Response& w) const {
  if (!requireAdmin(r, w)) return;
  const auto c = cfg();
  JsonText j;
  // Enrolment counts as enabled when its port is above 0. This value, the validity days and the
  // anonymous flag follow the configuration; the other members are fixed texts.
  j.beginObject().key("caType").str("TAKServer").key("enableEnrollment").boolean(c->ports.enroll > 0);
  j.key("keystoreFile").str("certs/server.pem").key("signingKeystoreFile").str("certs/ca.pem");
  j.key("tlsVersion").str("TLSv1.2").key("truststoreFile").str("certs/ca.pem");
  j.key("validityDays").num(c->certificates.clientDays).key("x509Groups").boolean(true);
  j.key("x509addAnon").boolean(c->allowAnonymous).endObject();
  envelopeReply(w, 200, "com.bbn.marti.remote.SecurityConfigInfo", j.text());
}

void Marti::martiAuthConfig(Request& r, Response& w) const {
  if (!requireAdmin(r, w)) return;
  const auto c = cfg();
  // Stays null when LDAP is off, so the envelope is sent with null data rather than an error.
  boost::json::value data = nullptr;
  if (c->ldap.enabled) {
    // Members in the byte order of their keys, as for every map here.
    std::map<std::string, boost::json::value> sorted;
    for (auto& kv : ldapConfigJSON(c->ldap)) sorted.emplace(std::string(kv.key()), kv.value());
    // Assignment replaces a member of the same name from ldapConfigJSON, so these three values
    // win. They must be set before the copy into o, which keeps the order of insertion.
    sorted["userString"] = boost::json::value(c->ldap.userFilter);
    sorted["updateInterval"] = 60;
    sorted["groupPrefix"] = boost::json::value(c->ldap.groupPrefix);
    boost::json::object o;
    for (auto& [k, v] : sorted) o.emplace(k, std::move(v));
    data = std::move(o);
  }
  writeJSON(w, 200, envelope(c->nodeId, "com.bbn.marti.remote.AuthenticationConfigInfo", std::move(data)));
}

void Marti::martiVerifyConfig(Request& r, Response& w) const {
  if (!requireAdmin(r, w)) return;
  // An unset callback counts as having no certificate, and the answer is then 400.
  const bool ok = d_.hasServerCert && d_.hasServerCert();
  JsonText j;
  j.str(ok ? "Successfully verified config" : "Failed to verify config - no server certificate");
  envelopeReply(w, ok ? 200 : 400, "verifyConfig?", j.text());
}

}  // namespace kelb::server
