// The message filter: every message the hub publishes passes it before it is
// counted, recorded, cached or delivered. It may drop the message, close the
// connection that sent it, or change the event in place. Two of its steps
// take time (the interceptors' verdicts and image work); those run as the
// hub's deferred screening, so no publishing thread waits for them and image
// work runs on the blocking pool.
//
//   MessageFilter filter({.config = ..., .log = log, .interceptors = &set,
//                         .enrolledUID = ..., .images = sink, .blocking = ...});
//   InstallMessageFilter(hub, filter);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/frame/config.hpp"
#include "server/filter/drops.hpp"
#include "server/filter/images.hpp"
#include "server/filter/interceptors.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/records.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

struct MessageFilterDeps {
  std::function<std::shared_ptr<const Config>()> config;
  Logger log;
  InterceptorSet* interceptors = nullptr;  // none: no interceptors
  // The UID a client's certificate was enrolled for, or empty; asked once
  // per client (see enrolledUID).
  std::function<std::string(const Client&)> enrolledUID;
  ImageSink images;
  // Runs work that must not hold a network thread; empty: in place.
  std::function<void(std::function<void()>)> blocking;
};

class MessageFilter {
 public:
  explicit MessageFilter(MessageFilterDeps deps);

  // The hub's screening: what answers at once, then Finish for the rest.
  Screening Screen(const MessagePtr& m);
  void Finish(const MessagePtr& m, std::function<void(bool keep)> done);

  DropCounter& drops() { return drops_; }
  ImageCounters images;
  std::atomic<std::uint64_t> Filtered{0};   // dropped by a filter step
  std::atomic<std::uint64_t> UIDClosed{0};  // connections closed for a foreign uid

 private:
  Screening afterInterceptors(const MessagePtr& m);
  void imageStep(const MessagePtr& m, std::function<void(bool)> done);
  void lastSteps(cot::Event& ev, const Config& cfg);
  Screening drop();

  MessageFilterDeps d_;
  DropCounter drops_;
};

// Installs the filter as the hub's screening.
void InstallMessageFilter(Hub& hub, MessageFilter& f);

// The enrolled UID of a client's certificate: the clientUid of the last
// certificate record of the identity's user whose serial equals the
// certificate's serial (ignoring case); empty without identity, certificate
// or record. certsOf gives a user's records.
std::string enrolledUIDOf(const Identity* id,
                          const std::function<std::vector<CertRecord>(const std::string& user)>& certsOf);
// The lower-case hexadecimal serial of an X509 certificate without leading
// zeros; empty when it has none.
std::string certSerialHex(x509_st* cert);

}  // namespace kelb::server
