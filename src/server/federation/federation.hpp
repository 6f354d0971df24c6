// Federation version 1: the registry of live federation links, the
// listener on `ports.federation` with its mutual-TLS handshake, the dial of
// "fed://" peer entries, and the life of one link (policy, hub client,
// length-framed federation events read and written until the first error),
// with what a link sends and does with what it receives.
//
//   auto fed = std::make_shared<Federation>(deps);
//   fed->Start();                         // the listener, when configured
//   peerDeps.connectFederation = ...;     // fed:// entries dial through it
//   fed->refreshFedPolicies();            // after every configuration change
//
// Locks: the registry's mutex is held for single operations and snapshots
// only; policies are read through the clients' atomic pointers.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/error.hpp"
#include "pki/cert.hpp"
#include "server/frame/config.hpp"
#include "server/federation/fed_policy.hpp"
#include "server/federation/fed_trust.hpp"
#include "server/federation/peer_manager.hpp"
#include "server/hub/client.hpp"
#include "server/identity/crypto.hpp"
#include "server/frame/log.hpp"
#include "takproto/fed.hpp"
#include "takproto/fed_event.hpp"

namespace kelb::pki {
class PKI;
}
namespace kelb::revocation {
class Checker;
}

struct ssl_ctx_st;

namespace kelb::server {

class Hub;
class Directory;
class Runtime;
class Listener;
class Stream;
class SeenFederates;
class SeenNotes;
class HubPolicy;
class Fig2Server;
class RolBatch;
class RolQueue;
struct Fig2Link;
struct FedTokenClaims;

// The fixed limits of a link, one value so that tests can shorten them.
struct FedTimings {
  using ms = std::chrono::milliseconds;
  ms handshake{20000};  // incoming TLS handshake
  ms readIdle{600000};  // nothing received for this long ends the link
  ms write{60000};      // one frame
  ms dial{15000};       // outgoing TCP connect and TLS handshake
  ms health{30000};     // between the health checks of an outgoing version 2 link
  ms unary{20000};      // one unary call of an outgoing version 2 link
};

struct FederationDeps {
  Runtime* rt = nullptr;
  Logger log;
  kelb::server::Hub* hub = nullptr;
  kelb::server::Directory* dir = nullptr;
  std::function<std::shared_ptr<const Config>()> config;
  std::shared_ptr<const pki::PKI> pki;
  // CRL and OCSP after the handshake; null or off: none.
  revocation::Checker* revocation = nullptr;
  // The seen-federates store; null when it is not open.
  SeenFederates* seen = nullptr;
  // The federation hub policy (admission); null: nothing refused.
  const HubPolicy* hubPolicy = nullptr;
  // Opens and tracks a TCP listener on the configured bind address.
  std::function<Result<std::shared_ptr<Listener>>(std::int64_t port)> listen;
  // certs/selftest.pem of the data directory.
  std::string selfTestFile;
  // The mission store's look-ups for the mission GUIDs that travel with
  // events; empty without a mission store. Each answers "" for none.
  std::function<std::string(std::string_view name)> missionGUID;
  std::function<std::string(std::string_view guid)> missionName;
  // Mission federation, empty until it exists: one received ROL (the
  // federate's hub client, its inbound groups, its node id), and the ROL
  // messages that bring a version 2 federate up to date, put into its queue.
  // A batch (may be null) gathers the changes of messages read together;
  // commitROL stores and announces them.
  std::function<void(const ClientPtr& c, const std::vector<std::string>& in, const std::string& node,
                     const takproto::ROL& rol, RolBatch* batch)>
      handleROL;
  std::function<void(RolBatch& batch)> commitROL;
  std::function<void(const ClientPtr& c, const std::vector<std::string>& allowed, std::shared_ptr<RolQueue> q,
                     const std::string& node)>
      rolSnapshot;
  // The key of federation tokens; null (or returning null) while the server
  // has no token key: no token is issued or accepted.
  std::function<const Key32*()> fedTokenKey;
  // Data packages between servers (fed_packages.hpp), empty until set. A
  // "b-f-t-r" bound for a version 1 link goes to pushPackage first (true:
  // taken; it comes back through the link's queue). One bound for a
  // version 2 federate goes to packageROL with the federate's ROL queue
  // (true: the event itself is not sent). A received package ROL goes to
  // rolPackage (verb lower case, its JSON, payload and local group names).
  std::function<bool(const ClientPtr& c, const MessagePtr& m)> pushPackage;
  std::function<bool(const Client& c, const Message& m, RolQueue& q)> packageROL;
  std::function<void(const ClientPtr& c, std::string_view verb, std::string_view json,
                     const std::vector<takproto::Blob>& payload, const std::vector<std::string>& groups)>
      rolPackage;
};

// One live federation link of either version.
struct FedConn {
  ClientPtr c;
  std::string name;
  std::string dir;  // "inbound" or "outbound"
  std::chrono::system_clock::time_point since;
  std::string version;  // "v1" or "v2"
};

struct FederateStatus {
  std::string name, remote, direction;
  std::chrono::system_clock::time_point since;
  std::int64_t contacts = 0;
  std::uint64_t rx = 0, tx = 0;
  std::string version;
};

// Received hop counts are kept within this, whatever a peer sends.
inline constexpr std::int64_t kMaxFedHops = 1000;
// At most this many mission destinations are made from a received event's GUIDs.
inline constexpr size_t kMaxMissionDests = 64;

class Federation : public std::enable_shared_from_this<Federation> {
 public:
  explicit Federation(FederationDeps deps, FedTimings t = {});
  ~Federation();
  Federation(const Federation&) = delete;
  Federation& operator=(const Federation&) = delete;

  // At stop, before the network loops go: the listeners hold strands of
  // the first loop, which must not outlive it.
  void ReleaseListeners();

  // ---- registry
  void add(FedConn c);
  void remove(const Client* c);
  std::vector<FedConn> clients() const;

  // ---- the listener (startFederation): nothing unless federation.enabled
  // and ports.federation above 0; the listen error otherwise.
  Status Start();
  // The bound port of the listener, 0 when none.
  int port() const;
  // The version 2 port (startFederationV2): nothing unless federation.enabled
  // and ports.federationV2 above 0; the listen error otherwise.
  Status StartV2();
  int portV2() const;
  // The version 2 sessions; null while the port is off.
  std::shared_ptr<Fig2Server> fig2() const;
  // The token port (startFederationToken): nothing unless federation.enabled,
  // federation.tokenAuth.enabled and the version 2 port are on.
  Status StartToken();
  int portToken() const;

  // Federation tokens signed and checked with the server's federation key
  // (fed_token.hpp); signing fails without a key.
  Result<std::string> signFedToken(FedTokenClaims& c) const;
  Result<FedTokenClaims> parseFedToken(std::string_view token) const;

  // One attempt of a "fed2" peer entry (an outgoing version 2 link): runs
  // until the link ends and returns the reason, everything it made undone.
  boost::asio::awaitable<Status> connectFederationV2(PeerLinkPtr e, PeerTarget t);
  // The outgoing version 2 links that stand now.
  std::vector<std::shared_ptr<Fig2Link>> fig2Links() const;

  // One attempt of a "fed" peer entry: dials, serves the link until it ends
  // and returns the reason.
  boost::asio::awaitable<Status> connectFederation(PeerLinkPtr e, PeerTarget t);
  // The TLS context of an outgoing link: the entry's certificate file, else
  // (with serverCert) the server's own certificate; the entry's trust file,
  // else the federation trust; verified unless the entry says insecure.
  // own is set to the certificate presented, when there is one.
  Result<std::shared_ptr<ssl_ctx_st>> outgoingTLS(const PeerConfig& pc, const Config& cfg, bool serverCert,
                                                  pki::Certificate* own = nullptr);

  // ---- policies
  std::shared_ptr<const FedTrustPool> federationTrust();
  FedTrust& trustCache() { return trust_; }
  // Recomputes the policy and identity of every live link; closes the links
  // of federates that are now disabled.
  void refreshFedPolicies();
  // The seen-federates record of a policy's federate: the group names it
  // announced (kept only on an existing record), and when it last went away
  // (the zero time when never, or without the store).
  void noteRemoteGroups(const FederationPolicy& p, const std::vector<std::string>& groups);
  // A connection (connected) or disconnection of a federate, recorded off
  // the network threads in the order of the calls; nothing without the store.
  void noteFederate(const FederationPolicy& p, std::string remote, std::string version, std::string direction,
                    const pki::Certificate* cert, bool connected);
  cot::Time federateLastSeen(const FederationPolicy& p) const;
  // Whether an incoming federate is refused by the federation hub policy
  // (logged when it is).
  bool hubDenies(const FederationPolicy& p, std::string_view name) const;
  // Closes every incoming link that the hub policy now refuses.
  void enforceHubAdmission();
  // The hub client of a link, not yet added.
  ClientPtr fedClient(std::string kind, std::string name, std::string remote,
                      std::shared_ptr<const FederationPolicy> p) const;

  // ---- exchange
  // The opening contact list of a link: one operation 1 contact for each
  // local client the link may see.
  std::vector<takproto::FedEvent> fedInitial(const Client& k, const std::vector<std::string>& out) const;
  // The federation event for a hub message, or none when it is not sent.
  std::optional<takproto::FedEvent> fedOutEvent(const Client& k, const Message& m) const;
  // One received federation event.
  void federatedIn(const ClientPtr& k, takproto::FedEvent f);
  // Received mission GUIDs as mission destinations of ev, when ev names no
  // mission itself; GUIDs of no stored mission add nothing.
  void addMissionDests(cot::Event& ev, const std::vector<std::string>& guids) const;
  // One ROL received from a federate: to mission federation, or logged at
  // debug level as not handled while there is none.
  void handleROL(const ClientPtr& c, const std::vector<std::string>& in, const std::string& node,
                 const takproto::ROL& rol, RolBatch* batch = nullptr);
  // Stores and announces what a stream's batch gathered (before the
  // stream waits for more).
  void commitROL(RolBatch& batch);
  // Tells every federate that may see c that c is reachable here.
  void announceLocalContact(const ClientPtr& c);

  // {"enabled", "port", "portV2", "groups", "trusted", "federates"}.
  boost::json::object federationStatus() const;
  // The live federation connections of the status: name, remote, direction,
  // since, contacts, rx, tx, version.
  boost::json::array federatesJSON() const;
  std::vector<FederateStatus> statusRows() const;

  const FedTimings& timings() const { return t_; }
  // Before Start only (tests shorten the limits).
  void setTimings(const FedTimings& t) { t_ = t; }
  const FederationDeps& deps() const { return d_; }

  // Internal to the link code.
  struct Link;
  // Runs one version 1 link to its end and returns the reason.
  boost::asio::awaitable<Status> serveFederate(std::shared_ptr<Link> link, std::string name, std::string dir,
                                               PeerLinkPtr e, pki::Certificate x, std::string caFP);
  // The handshake of an incoming federate and what is checked after it
  // (trust read anew, revocation, the user-certificate rule): the verified
  // chain, or none when it was refused (and logged).
  // certOptional (the token port): a federate without a certificate is
  // admitted with an empty chain.
  boost::asio::awaitable<std::optional<std::vector<pki::Certificate>>> admitFederate(
      std::shared_ptr<Link> link, bool certOptional = false);
  // Refusal of a federate that presents a user's certificate.
  std::optional<std::string> userCertificate(const pki::Certificate& leaf, const Config& cfg) const;

 private:
  enum class PortKind { V1, V2, Token };
  boost::asio::awaitable<void> acceptTask(std::shared_ptr<Listener> l, std::shared_ptr<void> ctx,
                                          PortKind kind);
  boost::asio::awaitable<void> serveIncoming(std::shared_ptr<Link> link);
  boost::asio::awaitable<void> serveIncomingV2(std::shared_ptr<Link> link, bool tokenPort);

  // Whether a federated report (UID, event time and the flow tag of the
  // server where it entered federation) came in lately over any link;
  // records it. Where federates are joined in a ring, each report reaches a
  // server once over every path, and only the first is delivered.
  bool seenLately(const cot::Event& ev);

  // What every link sends alike of a message: made once per message.
  struct FedShared {
    std::shared_ptr<const cot::Event> tagged;
    std::shared_ptr<const std::string> field;
    std::string feed;
    std::vector<std::string> guids;
  };
  std::shared_ptr<const FedShared> fedShared(const Message& m, const Config& cfg) const;

  FederationDeps d_;
  FedTimings t_;
  std::mutex seenMu_;
  std::unordered_set<std::string> seenSet_;
  std::deque<std::string> seenOrder_;
  FedTrust trust_;
  mutable std::mutex mu_;
  std::map<const Client*, FedConn> conns_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<void> tlsCtx_;  // the listener's SSL_CTX
  std::shared_ptr<Listener> listenerV2_;
  std::shared_ptr<void> tlsCtxV2_;
  std::shared_ptr<Fig2Server> fig2_;
  std::shared_ptr<Listener> listenerToken_;
  std::shared_ptr<void> tlsCtxToken_;
  std::map<const PeerLink*, std::shared_ptr<Fig2Link>> fig2Out_;
  std::unique_ptr<SeenNotes> notes_;
};

// The link name of an incoming federate: "subject CN (issuer CN)", or the
// subject's common name alone when the issuer has none.
std::string federateLinkName(const pki::Certificate& cert);
// The issuer's common name of a certificate.
std::string issuerCommonName(const pki::Certificate& cert);

// Whether the federation file filter refuses a file: by its name's
// extension, or by an entry name of the zip archive its bytes are.
bool fileBlocked(const FederationFileFilter& f, std::string_view name, std::string_view bytes);
// The groups a received package ROL publishes to: the names it carries that
// are among the federate's inbound groups, else those inbound groups (a
// federate never names a local group it was not given).
std::vector<std::string> rolLocalGroups(const std::vector<std::string>& named,
                                        const std::vector<std::string>& in);
// The same for a file on disk, read as an archive where it is one.
bool fileBlockedPath(const FederationFileFilter& f, std::string_view name, const std::string& path);
// The entry names of a zip archive in archive order; none when it is no
// archive, cannot be listed or holds more than kMaxZipEntries entries (the
// filter counts those last two as blocked).
inline constexpr std::size_t kMaxZipEntries = 65535;
std::optional<std::vector<std::string>> zipEntryNames(std::string_view bytes);
// The same for a file on disk, read from its central directory.
std::optional<std::vector<std::string>> zipEntryNamesPath(const std::string& path);

}  // namespace kelb::server
