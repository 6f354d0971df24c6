/*
 * Takes an event through the filter steps in a fixed order and decides whether it passes, is
 * dropped or has to wait for slow work. Screen answers what it can at once and otherwise notes in
 * ScreenStage where Finish has to resume: at the interceptors or at the image step. Both routes
 * share afterInterceptors, and lastSteps closes the run for an event that is kept, directly or
 * after its image work. The certificate functions at the end find the enrolled UID for comparison
 * with a client's own position reports.
 */
#include "server/filter/message_filter.hpp"
#include "server/hub/text.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "base/utf8.hpp"
#include "server/filter/checks.hpp"
#include "server/hub/client.hpp"

namespace kelb::server {

namespace {

// Stored in ScreenStage before Later is returned. Finish tests only for kAtImages and takes any
// other value as the interceptors' stage.
constexpr std::uint8_t kAtInterceptors = 1;
constexpr std::uint8_t kAtImages = 2;

}  // namespace

MessageFilter::MessageFilter(MessageFilterDeps deps) : d_(std::move(deps)) {}

Screening MessageFilter::drop() {
  Filtered.fetch_add(1, std::memory_order_relaxed);
  return Screening::Drop;
}

Screening MessageFilter::Screen(const MessagePtr& m) {
  // What the server makes itself has no source; what a cluster node sends
  // was filtered on the node that received it.
  if (!m->Source || m->Source->Kind == "cluster") return Screening::Pass;
  // An interceptor may replace the event, so the remaining steps wait and judge what it leaves.
  if (d_.interceptors && d_.interceptors->Wants(*m)) {
    m->ScreenStage = kAtInterceptors;
    return Screening::Later;
  }
  return afterInterceptors(m);
}

// Needs a message with a source, which Screen ensures by passing the others early. The first
// failing step ends the run, and image work comes after all the checks, so an event dropped here
// has no image stored. Control events skip the stale, validity and type checks but not the area,
// uid, rule and scrubber steps.
Screening MessageFilter::afterInterceptors(const MessagePtr& m) {
  cot::Event& ev = m->Event;
  Client& src = *m->Source;
  if (src.inArea && !src.inArea->passes(*m)) return drop();
  // One snapshot serves all the steps, and holding it keeps f valid if the configuration is
  // swapped meanwhile.
  const std::shared_ptr<const Config> cfg = d_.config ? d_.config() : std::make_shared<const Config>();
  const MessageFilters& f = cfg->filters;
  const bool control = ev.IsControl();
  if (f.ignoreStaleMessages && !control && ev.IsStale(cot::Now())) return drop();
  if (f.validateXml && !control && !validCoT(ev)) return drop();
  if (f.validateClientUid && !src.Relay && isOwnSA(ev)) {
    const std::string& enrolled =
        src.EnrollUID([&]() { return d_.enrolledUID ? d_.enrolledUID(src) : std::string(); });
    // An empty UID, which a missing enrolledUID callback also gives, lets the event through.
    // Otherwise the comparison is exact, case included.
    if (!enrolled.empty() && enrolled != ev.UID) {
      const IdentityPtr id = src.Identity();
      d_.log.Warn(
          "connection closed: position report with a uid that does not match the certificate's enrollment",
          {{"user", id ? id->Name : std::string()},
           {"uid", ev.UID},
           {"enrolled", enrolled},
           {"remote", src.Remote}});
      UIDClosed.fetch_add(1, std::memory_order_relaxed);
      src.Close();
      return drop();
    }
  }
  if (!f.dropTypes.empty() && !control && typeMatches(ev.Type, f.dropTypes)) return drop();
  if (!f.dropRules.empty() && dropByRules(*m, f.dropRules, drops_)) return drop();
  if (f.scrubber && !scrubEvent(ev, f.scrubberAction)) return drop();
  // Returns before lastSteps because imageStep runs them itself; doing both would tag the event
  // twice.
  if (hasImageWork(ev, f.images)) {
    m->ScreenStage = kAtImages;
    return Screening::Later;
  }
  lastSteps(ev, *cfg);
  return Screening::Pass;
}

void MessageFilter::lastSteps(cot::Event& ev, const Config& cfg) {
  const MessageFilters& f = cfg.filters;
  if (f.flowTag && !ev.IsControl()) {
    const std::string& name = f.flowTagText.empty() ? cfg.name : f.flowTagText;
    ev.AddFlowTag(name, cot::Now());
  }
  // Entries are trimmed and blank ones skipped, so " contact " removes contact. Control events are
  // stripped too, though they get no flow tag.
  for (const std::string& entry : f.stripDetails) {
    const std::string_view name = utf8::TrimSpace(entry);
    if (!name.empty()) ev.Detail().RemoveAll(name);
  }
}

void MessageFilter::imageStep(const MessagePtr& m, std::function<void(bool)> done) {
  auto work = [this, m, done = std::move(done)]() {
    // Read again, since the work may run well after the checks did.
    const std::shared_ptr<const Config> cfg = d_.config ? d_.config() : std::make_shared<const Config>();
    processImages(m->Event, cfg->filters.images, d_.images, cfg->name, &images);
    lastSteps(m->Event, *cfg);
    // Trouble with an image does not drop the message.
    done(true);
  };
  if (d_.blocking) {
    d_.blocking(std::move(work));
  } else {
    work();
  }
}

void MessageFilter::Finish(const MessagePtr& m, std::function<void(bool keep)> done) {
  if (m->ScreenStage == kAtImages) {
    imageStep(m, std::move(done));
    return;
  }
  if (!d_.interceptors) {
    done(afterInterceptors(m) == Screening::Pass);
    return;
  }
  d_.interceptors->Run(m, [this, m, done = std::move(done)](bool keep) mutable {
    if (!keep) {
      // An interceptor's drop does not go through drop(), so it is counted here.
      Filtered.fetch_add(1, std::memory_order_relaxed);
      done(false);
      return;
    }
    switch (afterInterceptors(m)) {
      case Screening::Pass:
        done(true);
        return;
      case Screening::Drop:
        // Already counted by drop() within afterInterceptors.
        done(false);
        return;
      case Screening::Later:
        imageStep(m, std::move(done));
        return;
    }
  });
}

// Both callbacks refer to f, which must outlive their use by the hub.
void InstallMessageFilter(Hub& hub, MessageFilter& f) {
  hub.SetScreener(
      {[&f](const MessagePtr& m) { return f.Screen(m); },
       [&f](const MessagePtr& m, std::function<void(bool)> done) { f.Finish(m, std::move(done)); }});
}

std::string certSerialHex(x509_st* cert) {
  if (!cert) return {};
  // The serial belongs to the certificate and is not freed; the BIGNUM and the hex string are ours
  // to free.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (!serial) return {};
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (!bn) return {};
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  if (!hex) return {};
  std::string s(hex);
  OPENSSL_free(hex);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // BN_bn2hex writes whole bytes, so a serial of 10 comes as "0A" and ends as "a". A minus sign is
  // kept in front, and a string of zeros becomes "0".
  const size_t neg = s.starts_with('-') ? 1 : 0;
  const size_t first = s.find_first_not_of('0', neg);
  if (first == std::string::npos) return "0";
  return s.substr(0, neg) + s.substr(first);
}

std::string enrolledUIDOf(const Identity* id,
                          const std::function<std::vector<CertRecord>(const std::string& user)>& certsOf) {
  if (!id || !id->Cert || !certsOf) return {};
  const std::string serial = certSerialHex(id->Cert.get());
  if (serial.empty()) return {};
  std::string uid;
  for (const CertRecord& r : certsOf(id->Name)) {
    // No break, so a later match replaces an earlier one even when its clientUid is empty.
    // r.serial is compared as stored: "0a1f" does not equal "a1f".
    if (EqualFoldASCII(r.serial, serial)) uid = r.clientUid;
  }
  return uid;
}

}  // namespace kelb::server
