/*
 * Keeps one stored record per federate and runs the writes to it in order. SeenNotes::Post queues
 * a function, and a single drain at a time takes the queue on the blocking pool and calls each
 * function with the store. The functions reach the records through SeenFederates, whose methods
 * all derive the key of a policy from seenKey, so connection notes, group notes and look-ups meet
 * on one record.
 */
#include "server/federation/fed_seen.hpp"

#include <filesystem>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pki/cert.hpp"
#include "server/federation/fed_policy.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

namespace {

// A store closed at stop answers every write with ErrClosed: a link that
// ends after that has nothing left to record.
Status quietWhenClosed(const Error& e) {
  if (e.Is(store::ErrClosed)) return Ok();
  return std::unexpected(e);
}

}  // namespace

std::string seenKey(const FederationPolicy& p) {
  return p.id.empty() ? "link:" + p.name : p.id;
}

Result<std::unique_ptr<SeenFederates>> SeenFederates::Open(const std::string& dataDir) {
  auto path = std::filesystem::path(dataDir) / "db" / "federates-seen.jsonl";
  auto c = store::Collection<SeenFederate>::Open(path.string(), true);
  if (!c) return std::unexpected(c.error());
  return std::unique_ptr<SeenFederates>(new SeenFederates(std::move(*c)));
}

Status SeenFederates::Note(const FederationPolicy& p, std::string_view remote, std::string_view version,
                           std::string_view direction, const pki::Certificate* cert, bool connected,
                           cot::Time now) {
  const std::string key = seenKey(p);
  // The record is changed in place rather than rebuilt: remoteGroups and the time of the opposite
  // event keep their earlier values.
  auto r = c_.Update(key, [&](SeenFederate& s, bool) -> Result<bool> {
    s.id = key;
    s.name = p.name;
    s.remote = std::string(remote);
    s.version = std::string(version);
    s.direction = std::string(direction);
    // A policy without a CA fingerprint, like a call without a certificate below, leaves what an
    // earlier connection recorded.
    if (!p.caFP.empty()) s.caFingerprint = p.caFP;
    if (cert && *cert) {
      s.subject = cert->Subject();
      s.issuer = cert->Issuer();
    }
    (connected ? s.lastConnected : s.lastDisconnected) = now;
    return true;
  });
  if (!r) return quietWhenClosed(r.error());
  return Ok();
}

Status SeenFederates::NoteRemoteGroups(const FederationPolicy& p, const std::vector<std::string>& groups) {
  const std::string key = seenKey(p);
  if (!c_.Get(key)) return Ok();
  auto r = c_.Update(key, [&](SeenFederate& s, bool exists) -> Result<bool> {
    // Gone since the look-up: stays gone.
    if (!exists) return false;
    s.remoteGroups = groups;
    return true;
  });
  if (!r) return quietWhenClosed(r.error());
  return Ok();
}

std::vector<std::pair<std::string, SeenFederate>> SeenFederates::All() const {
  std::vector<std::pair<std::string, SeenFederate>> out;
  c_.Each([&](const std::string& key, SeenFederate& s) {
    out.emplace_back(key, std::move(s));
    return true;
  });
  return out;
}

void SeenNotes::Post(std::function<Status(SeenFederates&)> fn) {
  if (!st_->store) return;
  if (!st_->rt) {
    // Without a runtime the note runs on the caller's thread, and an exception from it reaches the
    // caller.
    if (auto r = fn(*st_->store); !r)
      st_->log.Warn("store write failed", {{"store", "federates-seen"}, {"err", r.error()}});
    return;
  }
  {
    std::lock_guard lk(st_->mu);
    st_->q.push_back(std::move(fn));
    // The drain already at work will reach this note; starting a second one could run two notes at
    // once and out of order.
    if (st_->running) return;
    st_->running = true;
  }
  drain(st_);
}

void SeenNotes::drain(const std::shared_ptr<State>& st) {
  auto tok = std::make_shared<TaskGroup::Token>(st->rt->tasks().Join());
  boost::asio::post(st->rt->blocking(), [st, tok] {
    for (;;) {
      std::function<Status(SeenFederates&)> fn;
      {
        std::lock_guard lk(st->mu);
        if (st->q.empty()) {
          // Cleared under the same lock as the emptiness test: a concurrent Post either queues its
          // note before the test, or finds running false and starts a new drain. Clearing it later
          // could strand a note.
          st->running = false;
          return;
        }
        fn = std::move(st->q.front());
        st->q.pop_front();
      }
      Status r = Ok();
      // An exception leaving the loop would keep running true, and no later Post would start a
      // drain again.
      try {
        r = fn(*st->store);
      } catch (const std::exception& e) {
        r = Fail(e.what());
      }
      if (!r) st->log.Warn("store write failed", {{"store", "federates-seen"}, {"err", r.error()}});
    }
  });
}

cot::Time SeenFederates::LastSeen(const FederationPolicy& p) const {
  auto s = c_.Get(seenKey(p));
  return s ? s->lastDisconnected : cot::Time{};
}

}  // namespace kelb::server
