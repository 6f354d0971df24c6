/*
 * Copies file contents that this node lacks from the other nodes of the cluster, and serves its
 * own to them. A record that arrives names a content hash; the hash goes into a bounded queue, and
 * worker threads download it over HTTPS straight into the file store, which keeps it only if the
 * hash matches. When the queue is full the request is dropped, and a recoverer thread later walks
 * the records to find what is still missing. The queue, the set of pending hashes and the flags
 * are guarded by mu_, which is released during downloads and walks.
 */
#include "server/cluster/blobs.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

#include "json/codec.hpp"
#include "server/cluster/link.hpp"
#include "server/files/resources.hpp"
#include "server/frame/config.hpp"
#include "server/frame/reply.hpp"
#include "server/http/content.hpp"
#include "store/blobs.hpp"

namespace kelb::server {

namespace {

// What a download holds between the socket and the file store at most.
constexpr std::size_t kHeld = 1 << 20;

// Owns the curl objects of one download, so that each early return releases them.
struct curlHandles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  bool added = false;
  ~curlHandles() {
    // The easy handle has to leave the multi handle before either is freed, and the header list
    // goes last because the easy handle refers to it.
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }
};

// The answer's body pulled by the file store as it reads: the transfer
// advances only while the store asks for more, and pauses while kHeld
// bytes wait, so a file of any size passes through a bounded buffer.
struct pulledBody {
  curlHandles* h = nullptr;
  std::string buf;
  std::size_t off = 0;
  bool paused = false, done = false;
  CURLcode result = CURLE_OK;
  long status = 0;
  const std::function<bool()>* stopping = nullptr;

  long statusNow() {
    // Zero means that no status has arrived yet, so it is asked for again until there is one.
    if (status == 0) curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  static size_t onData(char* p, size_t size, size_t n, void* self) {
    auto& b = *static_cast<pulledBody*>(self);
    const size_t len = size * n;
    // Taking fewer bytes than offered makes curl fail the transfer; failure() then names the HTTP
    // status.
    if (b.statusNow() != 200) return 0;  // the body of a refusal is not kept
    // Checked before the append, so the buffer can pass kHeld by less than one chunk. A chunk
    // answered with a pause is not consumed: curl delivers it again after the unpause.
    if (b.buf.size() - b.off >= kHeld) {
      b.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    b.buf.append(p, len);
    return len;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& b = *static_cast<pulledBody*>(self);
    // Nonzero makes curl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which failure()
    // reports as a stop.
    return b.stopping && *b.stopping && (*b.stopping)() ? 1 : 0;
  }

  char err[CURL_ERROR_SIZE] = {};

  Status failure() {
    // The status comes first: onData rejects the body of a refusal, and curl's own write error
    // would hide the real reason.
    if (statusNow() != 200 && statusNow() != 0) return Failf("HTTP {}", statusNow());
    if (result == CURLE_ABORTED_BY_CALLBACK) return Fail("the server is stopping");
    return Fail(err[0] ? std::string(err) : std::string(curl_easy_strerror(result)));
  }

  // Hands out up to n buffered bytes, and drives the transfer only when the buffer is empty.
  // Buffered bytes go out before the end or an error is reported; 0 means a complete body.
  Result<size_t> read(char* out, size_t n) {
    for (;;) {
      if (off < buf.size()) {
        const size_t k = std::min(n, buf.size() - off);
        std::memcpy(out, buf.data() + off, k);
        off += k;
        if (off == buf.size()) {
          buf.clear();
          off = 0;
        }
        return k;
      }
      if (done) {
        // A broken transfer has to surface as an error, since a 0 would pass off a cut file as
        // complete.
        if (result != CURLE_OK || statusNow() != 200) return std::unexpected(failure().error());
        return size_t{0};
      }
      if (paused) {
        paused = false;
        // The unpause may call onData at once, so paused is cleared before it and the buffer is
        // looked at again after it.
        curl_easy_pause(h->easy, CURLPAUSE_CONT);
        continue;
      }
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(h->multi, &running); mc != CURLM_OK) {
        return std::unexpected(Error(curl_multi_strerror(mc)));
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Waits for the socket for at most one second, so that a silent node does not keep the loop
      // from running curl, and with it the stop check, again.
      if (!done && off >= buf.size() && !paused) curl_multi_poll(h->multi, nullptr, 0, 1000, nullptr);
    }
  }
};

// Only the cluster's authority: a publicly trusted certificate for a
// node's name is no node of this cluster.
CURLcode onSSLContext(CURL*, void* sslctx, void* ca) {
  // This store replaces the one curl set up, and the SSL_CTX takes ownership of it. With no
  // authority given it stays empty, and no node's certificate verifies.
  X509_STORE* store = X509_STORE_new();
  if (!store) return CURLE_OUT_OF_MEMORY;
  if (ca) X509_STORE_add_cert(store, static_cast<X509*>(ca));
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);
  return CURLE_OK;
}

std::string blobAddress(std::string_view nodeURL, std::string_view hash) {
  while (nodeURL.ends_with('/')) nodeURL.remove_suffix(1);
  return std::string(nodeURL) + "/api/cluster/blob/" + std::string(hash);
}

}  // namespace

ClusterBlobs::ClusterBlobs(ClusterBlobDeps d) : d_(std::move(d)) {}

ClusterBlobs::~ClusterBlobs() {
  close();
}

// The threads are swapped out under mu_ but joined without it, because they need it to finish.
// Once closed_ is set no new thread starts, and a second call finds nothing to join. A running
// download is waited for; it ends early only through d_.stopping.
void ClusterBlobs::close() {
  std::vector<std::thread> ws;
  std::thread rec;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    queue_.clear();
    ws.swap(workers_);
    rec.swap(recoverer_);
  }
  wake_.notify_all();
  room_.notify_all();
  for (auto& t : ws) {
    if (t.joinable()) t.join();
  }
  if (rec.joinable()) rec.join();
}

// Counts the files waiting and those being downloaded, since a hash leaves pending_ only after its
// fetch.
std::size_t ClusterBlobs::Pending() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

bool ClusterBlobs::AwaitingRoom() const {
  std::lock_guard lk(mu_);
  return awaiting_;
}

ClusterFileStatus ClusterBlobs::FileStatus() const {
  ClusterFileStatus st;
  {
    std::lock_guard lk(mu_);
    st.queued = static_cast<int64_t>(pending_.size());
    st.awaitingRoom = awaiting_;
  }
  st.copied = static_cast<int64_t>(Copied.load(std::memory_order_relaxed));
  st.failed = static_cast<int64_t>(Failed.load(std::memory_order_relaxed));
  st.deferred = static_cast<int64_t>(Deferrals.load(std::memory_order_relaxed));
  return st;
}

void ClusterBlobs::clusterFetchBlob(const std::string&, const std::string& raw, bool deleted) {
  // The content of a record deleted elsewhere stays here.
  if (deleted || !d_.res) return;
  Resource r;
  if (!json::Decode(raw, r)) return;
  fetchContent(r.Hash, r.Name);
}

// Queues a hash at most once: one already stored or pending is ignored, whatever name it comes
// with. The store is asked before mu_ is taken, so that file access does not hold up the workers.
void ClusterBlobs::fetchContent(const std::string& hash, const std::string& name) {
  if (!d_.res || !store::ValidHash(hash) || d_.res->Blobs().Exists(hash)) return;
  std::lock_guard lk(mu_);
  if (closed_ || pending_.contains(hash)) return;
  if (queueLocked(hash, name)) return;
  // Nothing of it is kept: the records themselves say again what is missing
  // once the queue has room.
  Deferrals.fetch_add(1, std::memory_order_relaxed);
  awaiting_ = true;
  ++unreported_;
  if (!recoverer_.joinable()) recoverer_ = std::thread([this] { recoverer(); });
  room_.notify_one();
}

// Needs mu_ held and the hash not pending. False means that the queue is full and nothing was
// changed; a limit of 0 counts as 1.
bool ClusterBlobs::queueLocked(const std::string& hash, const std::string& name) {
  if (queue_.size() >= std::max<std::size_t>(d_.queueLimit, 1)) return false;
  pending_.insert(hash);
  queue_.push_back(job{hash, name});
  // Workers are started as fetches come, up to the bound, and then wait.
  if (workers_.size() < static_cast<std::size_t>(kClusterBlobWorkers)) {
    workers_.emplace_back([this] { worker(); });
  }
  wake_.notify_one();
  return true;
}

// Room means half empty, not one free place: with a limit of 1000, walking starts again at 500.
// Otherwise each finished file could set off a walk over all records.
bool ClusterBlobs::hasRoomLocked() const {
  return queue_.size() <= d_.queueLimit / 2;
}

// Does two jobs on one thread: it sums up deferrals in one log line per period, and requeues
// missing files when there is room. The period starts with the first unreported deferral, and mu_
// is released for logging and walking.
void ClusterBlobs::recoverer() {
  std::unique_lock lk(mu_);
  // The end of the period whose deferrals the next line reports.
  std::optional<std::chrono::steady_clock::time_point> reportAt;
  while (!closed_) {
    if (unreported_ > 0 && !reportAt) reportAt = std::chrono::steady_clock::now() + d_.reportEvery;
    if (reportAt && std::chrono::steady_clock::now() >= *reportAt) {
      const auto n = static_cast<int64_t>(unreported_);
      const auto queued = static_cast<int64_t>(queue_.size());
      unreported_ = 0;
      reportAt.reset();
      lk.unlock();
      d_.log.Warn("cluster file copies deferred: the fetch queue is full; they are fetched once it has room",
                  {{"deferred", n}, {"queued", queued}, {"limit", static_cast<int64_t>(d_.queueLimit)}});
      lk.lock();
      continue;
    }
    if (awaiting_ && hasRoomLocked()) {
      // Cleared before the walk, so that a deferral during the walk sets it again and is not lost.
      awaiting_ = false;
      lk.unlock();
      int64_t queued = 0;
      const bool all = requeueMissing(queued);
      if (queued > 0) d_.log.Info("deferred cluster file copies queued", {{"files", queued}});
      lk.lock();
      if (!all) awaiting_ = true;
      // Without this wait the loop would spin: awaiting_ is set again, and a queue with room calls
      // for the next walk at once.
      if (!all && d_.stopping && d_.stopping()) {
        // The server stops: nothing more is fetched, the close ends this.
        room_.wait(lk, [&] { return closed_; });
        break;
      }
      continue;
    }
    auto ready = [&] { return closed_ || (unreported_ > 0 && !reportAt) || (awaiting_ && hasRoomLocked()); };
    if (reportAt) {
      room_.wait_until(lk, *reportAt, ready);
    } else {
      room_.wait(lk, ready);
    }
  }
}

// Must be called without mu_, which is taken anew for each record so that workers can go on during
// the walk. Returns false when the walk was cut short by a stop, a close or a full queue, and the
// recoverer then tries again later.
bool ClusterBlobs::requeueMissing(int64_t& queued) {
  if (!d_.eachContent || !d_.res) return true;
  bool all = true;
  d_.eachContent([&](const std::string& hash, const std::string& name) {
    if (d_.stopping && d_.stopping()) {
      all = false;
      return false;
    }
    if (!store::ValidHash(hash) || d_.res->Blobs().Exists(hash)) return true;
    std::lock_guard lk(mu_);
    if (closed_) {
      all = false;
      return false;
    }
    if (pending_.contains(hash)) return true;
    if (!queueLocked(hash, name)) {
      all = false;
      return false;
    }
    ++queued;
    return true;
  });
  return all;
}

void ClusterBlobs::worker() {
  for (;;) {
    job j;
    {
      std::unique_lock lk(mu_);
      wake_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      j = std::move(queue_.front());
      queue_.pop_front();
      // The recoverer sleeps until the queue is down to half, and taking a job is what gets it
      // there.
      if (awaiting_ && hasRoomLocked()) room_.notify_one();
    }
    const int now = Running.fetch_add(1) + 1;
    // Raises the high-water mark without a lock: a failed exchange reloads most, and the loop ends
    // once the mark is at least now.
    for (int most = MostRunning.load(); now > most && !MostRunning.compare_exchange_weak(most, now);) {
    }
    fetch(j);
    Running.fetch_sub(1);
    std::lock_guard lk(mu_);
    // Erased only after the fetch, so a record arriving during the download does not queue it
    // twice. After a failure the hash can be queued again.
    pending_.erase(j.hash);
  }
}

// Tries the nodes in turn until one delivers. Failed grows once per file, not per node, and also
// when there is no node to ask; a stop seen between nodes counts as neither outcome.
void ClusterBlobs::fetch(const job& j) {
  // A record that arrived twice may have brought its content meanwhile.
  if (d_.res->Blobs().Exists(j.hash)) return;
  for (const auto& [name, url] : d_.links ? d_.links() : decltype(d_.links()){}) {
    if (url.empty()) continue;
    if (d_.stopping && d_.stopping()) return;
    Status st = clusterDownload(url, j.hash);
    if (st) {
      Copied.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    d_.log.Warn("could not copy a file from another cluster node",
                {{"node", name}, {"file", j.name}, {"err", st.error()}});
  }
  Failed.fetch_add(1, std::memory_order_relaxed);
}

// Sets up the request, then lets the store pull the body through body.read, which runs the
// transfer on this thread. Both h and body must outlive the staging, because curl holds pointers
// into them.
Status ClusterBlobs::clusterDownload(const std::string& nodeURL, const std::string& hash) {
  if (!d_.res) return Fail("no file store");
  auto u = boost::urls::parse_absolute_uri(nodeURL);
  if (!u) return Failf("parse {}: {}", nodeURL, u.error().message());
  if (u->scheme() != "https") return Failf("parse {}: not an https URL", nodeURL);
  auto cfg = d_.config();
  const int64_t limit = cfg->limits.maxUploadMB * 1048576;

  curlHandles h;
  if (!h.easy || !h.multi) return Fail("cannot make an HTTP client");
  pulledBody body;
  body.h = &h;
  body.stopping = &d_.stopping;
  const std::string address = blobAddress(nodeURL, hash);
  h.headers = curl_slist_append(h.headers, ("Authorization: Cluster " + cfg->cluster.secret).c_str());
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, address.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  // The secret goes to the node named, never on to another.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps proxy settings from the environment from applying to traffic between nodes.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, d_.ca ? static_cast<void*>(d_.ca()) : nullptr);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(kClusterBlobTimeout.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &pulledBody::onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  // curl calls the progress function only with this at 0, and a stop could not end a running
  // transfer without it.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &pulledBody::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &body);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "kelb-tak");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, body.err);
  if (curl_multi_add_handle(h.multi, e) != CURLM_OK) return Fail("cannot start the request");
  h.added = true;

  auto staged = d_.res->Blobs().Stage([&](char* buf, size_t n) { return body.read(buf, n); }, limit);
  if (!staged) return std::unexpected(staged.error());
  return placeFetched(*d_.res, *staged, hash);
}

// Returns Ok also when no record needs the content any more, so the caller counts such a download
// as copied.
Status placeFetched(Resources& res, store::Blobs::Staged& staged, std::string_view expected) {
  // Checked before anything is placed: content that does not match never
  // shows under any hash, and the staged file goes with `staged`.
  if (staged.stored().hash != expected) return Fail("downloaded file does not match its hash");
  // Placed under the content lock of the stored files, against the removal
  // of the last record that names it.
  std::lock_guard lk(res.lockFor(expected));
  if (!res.BlobKept(expected)) return Ok();  // the record went meanwhile: nothing to keep
  auto placed = res.Blobs().Commit(staged);
  if (!placed) return std::unexpected(placed.error());
  return Ok();
}

void ClusterBlobs::apiClusterBlob(Request& r, Response& w) const {
  if (!d_.admit) {
    writeText(w, 403, "forbidden");
    return;
  }
  // On false nothing more is written here, so admit has to have answered through w itself.
  if (!d_.admit(r, w)) return;
  // Exactly a content hash: nothing else can name a file of the store.
  const std::string hash = r.pathValue("hash");
  // A malformed hash gets the same reply as a file that cannot be opened.
  if (!d_.res || !store::ValidHash(hash)) {
    writeText(w, 404, "404 page not found");
    return;
  }
  auto f = openContentFile(d_.res->Blobs().Path(hash));
  if (!f) {
    writeText(w, 404, "404 page not found");
    return;
  }
  w.set(boost::beast::http::field::content_type, "application/octet-stream");
  writeFileBody(w, 200, std::move(*f));
}

}  // namespace kelb::server
