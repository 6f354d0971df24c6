// The locate page and its report API: a person without a TAK client opens
// the page, the browser supplies a position, and the report becomes a CoT
// marker on the TAK users' maps.
#include <charconv>
#include <cmath>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include "cot/event.hpp"
#include "json/value.hpp"
#include "server/http/auth.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/message.hpp"
#include "server/identity/crypto.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/limiter.hpp"
#include "server/identity/secrets.hpp"
#include "server/marti/marti.hpp"
#include "server/marti/route_opts.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace marti {
extern const std::string_view kLocatePage;
}

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kLocateCSP =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "frame-ancestors 'none'";
constexpr std::string_view kBadReport = "latitude, longitude and a name up to 80 characters are required";
constexpr std::string_view kDescription = "Locate reports";
// Report bodies are read up to this many bytes.
constexpr size_t kLocateBodyLimit = 16384;
constexpr size_t kMaxNameBytes = 80;
constexpr size_t kMaxRemarksBytes = 2000;

// A finite decimal number; NaN and the infinities are no position.
std::optional<double> number(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  std::string_view s = *v;
  if (s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

bool asciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string locateUID(std::string_view name) {
  std::string uid = "locate-";
  bool anyAlnum = false;
  bool inRun = false;
  for (char c : name) {
    if (asciiAlnum(c) || c == '_' || c == '-') {
      anyAlnum = anyAlnum || asciiAlnum(c);
      uid += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      inRun = false;
    } else if (!inRun) {
      uid += '-';
      inRun = true;
    }
  }
  // A name written without any ASCII letter or digit (Cyrillic, Arabic,
  // Chinese ...) would come down to dashes that many names share; such a
  // name keeps a marker of its own through its hash.
  if (!anyAlnum) return "locate-" + hexLower(sha256Raw(name)).substr(0, 16);
  return uid;
}

void Marti::locateRoutes(const std::shared_ptr<Marti>& m, const RouteAdder& pub) {
  pub("GET /locate", marti::bound(m, &Marti::locatePage), {.name = "locatePage"});
  // The form parser reads a body up to kFormLimit; a report body longer
  // than its own limit contributes nothing, so it is dropped before.
  Handler post = formAsQuery(marti::bound(m, &Marti::locatePost));
  pub("POST /locate/api",
      [post = std::move(post)](Request& r, Response& w) {
        if (r.body().size() > kLocateBodyLimit) r.body().clear();
        post(r, w);
      },
      {.name = "locatePost", .maxBody = kFormLimit, .blocking = true});
}

void Marti::locatePage(Request&, Response& w) const {
  if (!cfg()->locate.enabled) {
    writeText(w, 404, "404 page not found\n");
    return;
  }
  w.set("Content-Security-Policy", kLocateCSP);
  w.set(http::field::content_type, "text/html; charset=utf-8");
  w.result(http::status::ok);
  w.body() = std::string(marti::kLocatePage);
  w.prepare_payload();
}

void Marti::locatePost(Request& r, Response& w) const {
  const auto config = cfg();
  const LocateConfig& lc = config->locate;
  if (!lc.enabled) {
    apiError(w, 404, "locate is turned off on this server");
    return;
  }
  if (!lc.isPublic) {
    Result<ResolvedIdentity> got =
        d_.resolveIdentity ? d_.resolveIdentity(r) : Result<ResolvedIdentity>(ResolvedIdentity{});
    if (!got || !got->identity || got->identity->Anon) {
      w.set(http::field::www_authenticate, "Basic realm=\"KELB TAK\"");
      apiError(w, 401, "sign in to report a location");
      return;
    }
    // The session cookie goes with every request a browser sends here,
    // whichever site started it; a report it admits must come from this one.
    if (got->session && crossSite(r)) {
      apiError(w, 403, "a report from another site is not accepted");
      return;
    }
  }
  const std::string remote = requestIP(r, r.remote);
  Limiter& limiter = locateLimiter();
  if (limiter.blocked(remote)) {
    apiError(w, 429, "too many reports, try again shortly");
    return;
  }
  limiter.fail(remote);

  const auto lat = number(r.query("latitude"));
  const auto lon = number(r.query("longitude"));
  const std::string rawName = r.query("name").value_or("");
  const std::string name(utf8::TrimSpace(rawName));
  if (!lat || !lon || *lat < -90 || *lat > 90 || *lon < -180 || *lon > 180 || name.empty() ||
      name.size() > kMaxNameBytes) {
    apiError(w, 400, kBadReport);
    return;
  }
  std::string remarks = r.query("remarks").value_or("");
  remarks.resize(utf8::CutBoundary(remarks, kMaxRemarksBytes));
  const auto accuracy = number(r.query("accuracy"));

  const std::string type = lc.cotType.empty() ? std::string("a-f-G") : lc.cotType;
  cot::Event ev = cot::New(locateUID(name), type, "h-e", std::chrono::hours(24));
  ev.Point.Lat = *lat;
  ev.Point.Lon = *lon;
  if (accuracy && *accuracy > 0) ev.Point.Ce = *accuracy;
  ev.Detail().AddNew("contact", "callsign", name);
  if (!remarks.empty()) ev.Detail().Add(xmltree::Node("remarks")).Text = remarks;
  ev.Detail().Add(xmltree::Node("archive"));

  GroupMask mask;
  if (!lc.group.empty()) {
    if (!d_.dir) {
      apiError(w, 500, "locate: no directory");
      return;
    }
    auto g = d_.dir->EnsureGroup(lc.group, kDescription, false);
    if (!g) {
      apiError(w, 500, g.error());
      return;
    }
    mask = d_.dir->Mask({g->name});
  }
  auto publish = [&](cot::Event e) {
    MessagePtr m = NewMessage(std::move(e), nullptr, mask);
    m->Everyone = lc.group.empty();
    if (d_.hub) d_.hub->Publish(m);
  };
  if (!lc.mission.empty()) {
    if (!d_.missions.ensureSystem) {
      apiError(w, 500, "locate: the mission store is not open");
      return;
    }
    if (auto st = d_.missions.ensureSystem(lc.mission, kDescription); !st) {
      apiError(w, 500, st.error());
      return;
    }
    cot::Event toMission = ev;
    const cot::Dest dest{.Mission = lc.mission};
    toMission.SetDests(std::span(&dest, 1));
    publish(std::move(toMission));
  }
  const std::string uid = ev.UID;
  publish(std::move(ev));
  d_.log.Info("location reported", {{"name", name}, {"remote", remote}});
  writeJSON(w, 200, boost::json::value(boost::json::object{{"uid", uid}}));
}

}  // namespace kelb::server
