// Data packages towards version 1 federates: before an announcement leaves
// on a version 1 link, the file is pushed to the federate's file-transfer
// port (unless the federate holds it already) and the announcement's
// senderUrl rewritten to the federate's own download address.
//
// One bounded queue per link; an announcement of a package whose push is
// queued or in flight joins that push; a server-wide cap bounds the pushes
// running at once; the file is streamed from its blob into the request.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/utf8.hpp"
#include "pki/pki.hpp"
#include "revocation/checker.hpp"
#include "server/frame/config_net.hpp"
#include "server/federation/fed_packages.hpp"
#include "server/federation/fed_trust.hpp"
#include "server/federation/federation.hpp"
#include "server/hub/client.hpp"
#include "server/hub/text.hpp"
#include "server/identity/directory.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

namespace {

// Bytes of an answer body that are kept; the callers only need a URL from it.
constexpr std::size_t kAnswerLimit = 4096;
// Bounds a whole call, the file upload included, not just the connection.
constexpr long kRequestSeconds = 300;

std::string trimmed(std::string_view s) {
  return std::string(utf8::TrimSpace(s));
}

// The host part of a remote address ("host:port", "[v6]:port"); the whole
// address when it has no port.
std::string hostOf(std::string_view remote) {
  // "[::1]:9000" gives "::1"; a missing closing bracket takes everything after the opening one.
  if (remote.starts_with('[')) {
    const auto end = remote.find(']');
    return std::string(end == std::string_view::npos ? remote.substr(1) : remote.substr(1, end - 1));
  }
  const auto colon = remote.find(':');
  if (colon == std::string_view::npos || remote.find(':', colon + 1) != std::string_view::npos)
    return std::string(remote);
  return std::string(remote.substr(0, colon));
}

// What a call to a federate's port needs of this server.
struct ClientTLS {
  std::shared_ptr<const pki::PKI> pki;
  std::shared_ptr<const FedTrustPool> trust;  // built when the client is made
  Directory* dir = nullptr;
  const std::atomic<bool>* stop = nullptr;
  revocation::Checker* revocation = nullptr;
};

// The federate's certificate is verified against the federation trust
// pool, without a host name and for any key usage; the platform's own
// check is off. The verified chain passes the CRL and OCSP checks too (this
// runs inside curl, on the blocking pool).
int verifyFederate(X509_STORE_CTX* sctx, void* arg) {
  const auto* t = static_cast<const ClientTLS*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  // With no trust pool there is nothing to verify against, so the handshake fails rather than
  // going on unverified.
  if (!leaf || !t->trust || !t->trust->store) {
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  const std::vector<pki::Certificate> chain =
      fedTrustChain(*t->trust, leaf, X509_STORE_CTX_get0_untrusted(sctx));
  bool ok = !chain.empty();
  // The revocation checks run only on a chain that was built: first the directory's list by serial
  // number, then the checker over the whole chain.
  if (ok && t->dir && t->dir->IsRevoked(pki::SerialHex(pki::Certificate(pki::Ref<X509>::Share(leaf)))))
    ok = false;
  if (ok && t->revocation && !t->revocation->RevocationErr({chain})) ok = false;
  if (!ok) {
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
  }
  // Clears an error left in the context, so that the stored result agrees with the return value.
  X509_STORE_CTX_set_error(sctx, X509_V_OK);
  return 1;
}

// Curl calls this after applying its own TLS options, so what is set here wins. Without a server
// certificate the call goes on and presents none; a certificate or key that OpenSSL refuses fails
// the call with CURLE_SSL_CERTPROBLEM.
CURLcode setupTLS(CURL*, void* sslctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  const auto* t = static_cast<const ClientTLS*>(arg);
  std::shared_ptr<const pki::TLSCert> cert = t->pki ? t->pki->ServerCert() : nullptr;
  if (cert && !cert->chain.empty()) {
    if (SSL_CTX_use_certificate(ctx, cert->leaf().native()) != 1) return CURLE_SSL_CERTPROBLEM;
    // Starts at 1 because the leaf was loaded above.
    for (std::size_t i = 1; i < cert->chain.size(); ++i) {
      X509* x = cert->chain[i].native();
      // SSL_CTX_add_extra_chain_cert takes over the reference on success, so one is added for it
      // and released again on failure. SSL_CTX_use_certificate takes its own reference and needs
      // no such step.
      X509_up_ref(x);
      if (SSL_CTX_add_extra_chain_cert(ctx, x) != 1) {
        X509_free(x);
        return CURLE_SSL_CERTPROBLEM;
      }
    }
    // Comes after the certificate, so that OpenSSL can check that the two belong together.
    if (SSL_CTX_use_PrivateKey(ctx, cert->key.native()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Turns peer verification back on after fedCall switched off curl's own. Without it the
  // handshake would go on whatever verifyFederate returns.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyFederate, arg);
  return CURLE_OK;
}

struct Answer {
  long status = 0;
  std::string statusLine;
  std::string body;
};

std::size_t onBody(char* p, std::size_t size, std::size_t n, void* arg) {
  auto* a = static_cast<Answer*>(arg);
  const std::size_t len = size * n;
  // Takes only what still fits: after 3000 bytes, a second chunk of 3000 adds 1096. The full
  // length is returned all the same, since curl treats a smaller number as a write error and ends
  // the call.
  if (a->body.size() < kAnswerLimit) a->body.append(p, std::min(len, kAnswerLimit - a->body.size()));
  return len;
}

std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* arg) {
  auto* a = static_cast<Answer*>(arg);
  std::string_view line(p, size * n);
  // Each status line overwrites the last, so the final answer's line remains after a "100
  // Continue". "HTTP/1.1 403 Forbidden" is kept as "403 Forbidden".
  if (line.starts_with("HTTP/")) {
    const auto sp = line.find(' ');
    a->statusLine = sp == std::string_view::npos ? std::string() : trimmed(line.substr(sp + 1));
  }
  return size * n;
}

// A non-zero return makes curl abort the transfer; this is how Stop ends a long upload early.
int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const ClientTLS*>(arg);
  return t->stop && t->stop->load() ? 1 : 0;
}

// One call to a federate's file-transfer port (fedHTTPClient): a GET, or a
// form upload of the file at path streamed from disk.
Result<Answer> fedCall(const ClientTLS& t, const std::string& url, const std::string* path = nullptr,
                       const std::string& fileName = {}) {
  CURL* c = curl_easy_init();
  if (!c) return Fail("federation: cannot make an HTTP client");
  Answer a;
  char err[CURL_ERROR_SIZE] = {};
  curl_mime* form = nullptr;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps curl from using signals for timeouts, which would be unsound with several pushes on
  // different threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Matches every host, so proxy settings from the environment are ignored.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kRequestSeconds);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Curl's own checks are off because federates are verified against the federation pool by
  // verifyFederate, installed through setupTLS. Removing that hook would leave the connection
  // unverified.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, setupTLS);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<ClientTLS*>(&t));
  // A resumed session skips the certificate check, so sessions are not cached.
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<ClientTLS*>(&t));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "kelb-tak");
  if (path) {
    form = curl_mime_init(c);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "assetfile");
    curl_mime_filedata(part, path->c_str());
    // Has to follow curl_mime_filedata, which sets the part's file name from the path; otherwise
    // the federate would be told the blob's name on disk.
    curl_mime_filename(part, fileName.c_str());
    curl_mime_type(part, "application/x-zip-compressed");
    curl_easy_setopt(c, CURLOPT_MIMEPOST, form);
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  // The handle goes first, since the form has to stay valid as long as the handle may use it.
  curl_easy_cleanup(c);
  if (form) curl_mime_free(form);
  if (rc != CURLE_OK) return Fail(err[0] ? std::string(err) : std::string(curl_easy_strerror(rc)));
  return a;
}

}  // namespace

// True means taken over, even when the announcement is then dropped because a bound is reached;
// the link must not send it by itself in that case. The entry in links_ is made on first use, and
// kick removes it again once it is idle.
bool FedPackages::pushV1Package(const std::shared_ptr<Client>& c, const MessagePtr& m) {
  if (!c || !m || !isPackageAnnouncement(*m)) return false;
  const std::string hash = LowerASCII(m->Event.D("fileshare")->Attr("sha256"));
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  LinkQueue& q = links_[c.get()];
  // True for a new entry, and also for one left by a client now gone whose address was reused; the
  // host is then taken from the new client.
  if (q.client.expired()) {
    q.client = c;
    q.host = hostOf(c->Remote);
  }
  auto join = [&](std::vector<MessagePtr>& list) {
    // The first announcement of a queued job counts too: with the default of 64, a queued job
    // takes 63 more, while a running push starts with an empty list and takes 64.
    if (list.size() >= lim_.waiters) {
      dropped_.fetch_add(1);
      return true;
    }
    list.push_back(m);
    joined_.fetch_add(1);
    return true;
  };
  // running is empty while the link is idle, so without the first test an announcement lacking a
  // hash would join a push that does not exist.
  if (!q.running.empty() && q.running == hash) return join(q.runningWaiters);
  for (Job& j : q.jobs)
    if (j.hash == hash) return join(j.msgs);
  if (q.jobs.size() >= lim_.perLink) {
    dropped_.fetch_add(1);
    d_.log.Warn("data package push queue full", {{"federate", c->Name}, {"hash", hash}});
    return true;
  }
  q.jobs.push_back(Job{hash, {m}});
  kick();
  return true;
}

// Called with mu_ held, whenever a job is queued or has ended. It drops idle entries and starts at
// most one job per link while the server-wide cap allows. Jobs that find no slot stay queued until
// a finishing push calls it again.
void FedPackages::kick() {
  for (auto it = links_.begin(); it != links_.end();) {
    LinkQueue& q = it->second;
    auto c = q.client.lock();
    if (!c || (q.jobs.empty() && q.running.empty())) {
      if (q.running.empty()) {
        it = links_.erase(it);
        continue;
      }
    }
    if (c && q.running.empty() && !q.jobs.empty() && running_ < lim_.concurrent && !stopping_) {
      Job job = std::move(q.jobs.front());
      q.jobs.pop_front();
      // Marks the link busy before the lock is released, so later announcements of the same hash
      // join this push and no second job starts on the link.
      q.running = job.hash;
      ++running_;
      // Holds the client by shared_ptr and copies the host, so the job does not depend on the map
      // entry, which Stop may clear. The key is used only for lookup.
      auto run = [this, key = it->first, c, host = q.host, job = std::move(job)]() mutable {
        runJob(key, std::move(c), std::move(host), std::move(job));
      };
      if (d_.post) {
        // post must not run the job inline: mu_ is held here and runJob locks it again.
        d_.post(std::move(run));
      } else {
        boost::asio::post(d_.rt->blocking(), std::move(run));
      }
    }
    ++it;
  }
}

// Runs on a blocking thread, at most one push per job, then sends each announcement on. The file
// and its URL are shared by the job and its waiters, but the right to read the file is checked for
// each announcement separately.
void FedPackages::runJob(const Client* key, std::shared_ptr<Client> c, std::string host, Job job) {
  // The file goes only for announcers that may read it; the others' go on
  // as they are.
  Resources* res = d_.files.res;
  std::optional<Resource> rec = res ? res->Get(job.hash) : std::nullopt;
  auto pol = c->fedPol();
  // True when the file is in the store, the announcer may see it, and its groups overlap the
  // link's outbound groups. A file without groups needs no overlap; with groups and no policy the
  // answer is no.
  auto carries = [&](const Message& m) {
    if (!rec) return false;
    if (m.Source && !resourceVisible(d_.files, m.Source->Identity().get(), *rec)) return false;
    if (!rec->Groups || rec->Groups->empty()) return true;
    return pol && d_.files.mask && d_.files.mask(*rec->Groups).Intersects(d_.files.mask(pol->out));
  };
  std::string url;
  bool blocked = false, pushed = false;
  for (const MessagePtr& m : job.msgs) {
    // The first announcement that qualifies triggers the push; a failed one is not tried again for
    // the others, which then go unchanged.
    if (!pushed && carries(*m)) {
      url = pushFile(*c, host, *m, blocked);
      pushed = true;
    }
  }
  std::vector<MessagePtr> waiters;
  {
    // Collecting the waiters and clearing running happen under one lock. Otherwise an announcement
    // could join the list after it was collected and never be sent.
    std::lock_guard lk(mu_);
    if (auto it = links_.find(key); it != links_.end()) {
      waiters = std::move(it->second.runningWaiters);
      it->second.runningWaiters.clear();
      it->second.running.clear();
    }
    --running_;
    // The slot is given back first, so this link's next job or another link's can start now.
    kick();
  }
  cv_.notify_all();
  job.msgs.insert(job.msgs.end(), waiters.begin(), waiters.end());
  for (const MessagePtr& m : job.msgs) {
    if (carries(*m)) {
      // A file held back by the filter drops its announcements altogether, while a failed push
      // leaves url empty and they go unchanged.
      if (!blocked) handOver(*c, *m, url);
    } else {
      handOver(*c, *m, {});
    }
  }
}

// Asks the federate for the file by hash and uploads it only if no URL comes back. An empty result
// covers a missing file, a failed call and a refusal alike; only blocked tells the filter case
// apart.
std::string FedPackages::pushFile(Client& c, const std::string& host, const Message& m, bool& blocked) {
  blocked = false;
  Resources* res = d_.files.res;
  const std::string hash = LowerASCII(m.Event.D("fileshare")->Attr("sha256"));
  std::optional<Resource> rec = res && !hash.empty() ? res->Get(hash) : std::nullopt;
  auto cfg = d_.config();
  // The federate's own port: ours says nothing about it.
  auto pol = c.fedPol();
  const std::int64_t port = pol ? federateFilePort(*cfg, *pol) : 8444;
  if (!rec || host.empty()) return {};
  const std::string path = res->Blobs().Path(rec->Hash);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  // Decided before any network call, so a filtered file's hash and name are not sent to the
  // federate.
  if (fileBlockedPath(cfg->federation.fileFilter, rec->Name, path)) {
    d_.log.Info("data package not federated: blocked by the file filter", {{"name", rec->Name}});
    blocked = true;
    return {};
  }
  // The trust pool is fetched for each push and then used by both calls, so a change applies from
  // the next push on.
  ClientTLS t{d_.pki, d_.trust ? d_.trust() : nullptr, d_.dir, &stopFlag_, d_.revocation};
  const std::string base = "https://" + HostForURL(host) + ":" + std::to_string(port);
  queries_.fetch_add(1);
  auto q = fedCall(t, base + "/Marti/sync/missionquery?hash=" + escapeQuery(hash));
  // An answer of 200 with an empty body does not count as holding the file, and the upload goes
  // ahead.
  if (q && q->status == 200) {
    std::string url = trimmed(q->body);
    if (!url.empty()) return url;
  }
  if (!q) {
    // The upload that follows tells whether the port is there at all.
    d_.log.Debug("could not ask the federate for the data package",
                 {{"federate", c.Name}, {"port", port}, {"err", q.error()}});
  }
  uploads_.fetch_add(1);
  auto up = fedCall(
      t, base + "/Marti/sync/missionupload?hash=" + escapeQuery(hash) + "&filename=" + escapeQuery(rec->Name),
      &path, rec->Name);
  if (!up) {
    d_.log.Warn("could not send the data package to the federate",
                {{"federate", c.Name}, {"port", port}, {"err", up.error()}});
    return {};
  }
  if (up->status != 200) {
    d_.log.Warn("the federate refused the data package", {{"federate", c.Name}, {"status", up->statusLine}});
    return {};
  }
  return trimmed(up->body);
}

// Works on a clone, so a URL meant for one federate does not show up in the original message.
void FedPackages::handOver(Client& c, const Message& m, const std::string& url) {
  cot::Event ev = m.Event.Clone();
  if (!url.empty()) {
    if (xmltree::Node* fs = ev.D("fileshare")) fs->SetAttr("senderUrl", url);
  }
  MessagePtr out = NewMessage(std::move(ev), m.Source, m.Groups);
  out->Everyone = m.Everyone;
  out->Hops = m.Hops;
  // An unchanged announcement keeps these marks of the original; a rewritten one leaves them at
  // their defaults, apart from NoReplay.
  if (url.empty()) {
    out->Received = m.Received;
    out->NoReplay = m.NoReplay;
    out->NoHistory = m.NoHistory;
    out->Feed = m.Feed;
  } else {
    out->NoReplay = true;
  }
  // Without this the copy would count as a package announcement again on its way out and be queued
  // for another push.
  out->FedReady = true;
  (void)c.Send(out);
}

void FedPackages::Stop() {
  std::unique_lock lk(mu_);
  // From here pushV1Package refuses and kick starts nothing more. The flag makes onProgress abort
  // transfers in flight, so running_ can fall soon.
  stopping_ = true;
  stopFlag_.store(true);
  // Discards queued jobs. A running job has its own copies, and runJob copes with its entry being
  // gone.
  links_.clear();
  // Waiting releases mu_, which runJob needs in order to lower running_.
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return running_ == 0; });
}

}  // namespace kelb::server
