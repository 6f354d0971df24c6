#include "server/hub/client.hpp"

#include "server/hub/hub.hpp"

namespace kelb::server {

namespace {

const kelb::server::Identity kNoIdentity{};

bool relayKind(std::string_view k) {
  return k == "api" || k == "udp" || k == "mesh" || k == "peer" || k == "federation" || k == "meshtastic" ||
         k == "telegram";
}

}  // namespace

bool GeoFilter::passes(const Message& m) const {
  if (boxes.empty()) return true;
  const cot::Event& ev = m.Event;
  const std::string_view t = ev.Type;
  if (t.starts_with("t-x-") || t.starts_with("b-t-f") || t.starts_with("b-a-")) return true;
  if (!ev.Dests().empty()) return true;
  if (allTAK && ev.IsSA()) return true;
  const double lat = ev.Point.Lat, lon = ev.Point.Lon;
  for (const BBox& b : boxes) {
    if (b.minLat <= lat && lat <= b.maxLat && b.minLon <= lon && lon <= b.maxLon) return true;
  }
  return false;
}

Client::Client(Hub* hub, std::uint64_t id, std::string kind, std::string remote, IdentityPtr ident,
               std::size_t queueLen)
    : relay_(relayKind(kind)),
      peer_(kind == "peer"),
      federation_(kind == "federation"),
      out_(queueLen),
      ID(id),
      Kind(std::move(kind)),
      Remote(std::move(remote)),
      Connected(cot::Now()),
      Relay(relay_),
      hub_(hub),
      masks_(&kNoIdentity) {
  if (ident) setIdentity(std::move(ident));
}

Client::~Client() = default;

IdentityPtr Client::Identity() const {
  std::lock_guard lk(identMu_);
  return ident_;
}

void Client::SetIdentity(IdentityPtr ident) {
  if (setIdentity(std::move(ident)) && hub_) hub_->masksChanged(this);
}

bool Client::setIdentity(IdentityPtr ident) {
  std::lock_guard lk(identMu_);
  bool changed = false;
  const kelb::server::Identity* cur = masks_.load(std::memory_order_relaxed);
  const kelb::server::Identity& next = ident ? *ident : kNoIdentity;
  if (!(cur->In == next.In) || !(cur->Out == next.Out)) {
    // Readers may still hold the old masks: the identity that carries them
    // stays in identKeep_ until the client dies. Masks change only when an
    // administrator changes a user's groups, so the list stays short.
    if (ident) identKeep_.push_back(ident);
    masks_.store(ident ? ident.get() : &kNoIdentity, std::memory_order_release);
    out0_.store(MaskWord(next.Out, 0), std::memory_order_relaxed);
    out1_.store(MaskWord(next.Out, 1), std::memory_order_relaxed);
    bool wide = false;
    for (std::size_t i = 2; i < next.Out.Words().size(); ++i) wide = wide || next.Out.Words()[i] != 0;
    wideOut_.store(wide, std::memory_order_relaxed);
    changed = true;
  }
  ident_ = std::move(ident);
  return changed;
}

std::string Client::User() const {
  std::lock_guard lk(identMu_);
  return ident_ ? ident_->Name : std::string();
}

ClientInfo Client::Info() const {
  std::lock_guard lk(mu_);
  return info_;
}

std::string Client::UID() const {
  std::lock_guard lk(mu_);
  return info_.UID;
}

std::string Client::Callsign() const {
  std::lock_guard lk(mu_);
  return info_.Callsign;
}

void Client::Close() {
  // An exchange rather than a once-guard: onClose may well call Hub::Remove,
  // which closes again, and that inner call must simply return.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  out_.Close();
  // Moved out so that what the function captured is released after it ran.
  std::function<void()> fn = std::move(onClose_);
  if (fn) fn();
}

void Client::SetGeo(std::shared_ptr<const GeoFilter> g) {
  std::lock_guard lk(geoMu_);
  hasGeo_.store(g != nullptr, std::memory_order_release);
  geo_ = std::move(g);
}

std::shared_ptr<const GeoFilter> Client::Geo() const {
  std::lock_guard lk(geoMu_);
  return geo_;
}

bool Client::Send(const MessagePtr& m) {
  if (filter_ && !filter_(*m)) return false;
  if (hasGeo_.load(std::memory_order_acquire)) {
    std::shared_ptr<const GeoFilter> g = Geo();
    if (g && !g->passes(*m)) return false;
  }
  if (closed_.load(std::memory_order_acquire)) return false;
  switch (out_.TryPush(m)) {
    case PushResult::Queued:
      return true;
    case PushResult::Full:
      drops.fetch_add(1, std::memory_order_relaxed);
      return false;
    case PushResult::Closed:
      return false;
  }
  return false;
}

void Client::touch() {
  lastRx_.store(cot::Now().UnixNanos(), std::memory_order_relaxed);
  rx.fetch_add(1, std::memory_order_relaxed);
}

cot::Time Client::LastSeen() const {
  const std::int64_t ns = lastRx_.load(std::memory_order_relaxed);
  if (ns == 0) return Connected;
  return cot::Time::FromUnixNanos(ns);
}

bool Client::Internal() const {
  return Relay &&
         (Kind == "udp" || Kind == "mesh" || Kind == "api" || Kind == "server" || Kind == "meshtastic" ||
          Kind == "telegram");
}

std::map<std::string, std::string> Client::Metrics() const {
  std::lock_guard lk(mu_);
  return metrics_;
}

void Client::SetMetric(std::string key, std::string value) {
  std::lock_guard lk(mu_);
  metrics_[std::move(key)] = std::move(value);
}

bool Client::HasRemote(std::string_view uid) const {
  std::lock_guard lk(mu_);
  return remote_.contains(uid);
}

std::shared_ptr<const FederationPolicy> Client::fedPol() const {
  return fedp_.load();
}

void Client::SetFedPol(std::shared_ptr<const FederationPolicy> p) {
  fedp_.store(std::move(p));
}

const std::string& Client::EnrollUID(const std::function<std::string()>& lookup) {
  std::call_once(enrollOnce_, [&] { enrollUID_ = lookup(); });
  return enrollUID_;
}

}  // namespace kelb::server
