/*
 * Keeps chosen map objects alive by storing each as a record and building new messages from it.
 * addRepeated flattens an event to XML and its group mask to names; repeatedMessage turns both
 * back into a message with new times for the sign-in send, the periodic round and the user
 * listing. Deletion runs through removeRepeated, which also tells the clients. The user routes ask
 * visible or mayRemove before they act, the administrator routes do not. addMu_ serializes adding,
 * while roundMu_ guards the latest round, which must be recorded before it is published.
 */
#include "server/repeated/repeated.hpp"

#include <algorithm>

#include <boost/json/object.hpp>

#include "json/value.hpp"
#include "server/frame/reply.hpp"
#include "store/catalog.hpp"

namespace kelb::server {

Result<std::unique_ptr<Repeated>> Repeated::Open(const std::string& dataDir, RepeatedDeps deps) {
  auto db = store::OpenCataloged<RepeatedMessage>(dataDir, store::catalog::kRepeated);
  if (!db) return std::unexpected(db.error());
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Repeated>(new Repeated(std::move(*db), std::move(deps)));
}

Status Repeated::Close() {
  return db_.Close();
}

// Missing group names or a missing mask function give an empty mask, which intersects nothing;
// such a record then reaches clients only through its everyone flag.
GroupMask Repeated::maskOf(const RepeatedMessage& r) const {
  if (!r.groups || !d_.mask) return GroupMask{};
  return d_.mask(*r.groups);
}

Result<RepeatedMessage> Repeated::addRepeated(const Message& m, const std::string& creator) {
  const cot::Event& ev = m.Event;
  RepeatedMessage r;
  std::int64_t life = std::chrono::duration_cast<std::chrono::seconds>(ev.Stale - ev.Start).count();
  // A life under a minute, negative ones included, becomes 300 s, because such copies would go
  // stale before the next minute's round. Start 12:00:00 with Stale 12:00:45 gives 45 and so 300,
  // while 90 stays 90.
  r.lifetimeSec = life < 60 ? 300 : life;
  r.uid = ev.UID;
  r.type = ev.Type;
  r.callsign = ev.Callsign();
  ev.AppendXML(r.xml);
  if (d_.names) {
    // Groups are kept as names and not as mask bits; maskOf works the mask out again at each use.
    // An empty list leaves groups null.
    std::vector<std::string> names = d_.names(m.Groups);
    std::sort(names.begin(), names.end());
    if (!names.empty()) r.groups = std::move(names);
  }
  r.everyone = m.Everyone;
  r.creator = creator;
  r.created = cot::Now();
  // Held from the count to the put, so that two adds cannot both take the last free place.
  std::lock_guard lk(addMu_);
  // A UID that is already stored is overwritten by the put and needs no room, so nothing is
  // evicted for it.
  if (d_.limit && !db_.Has(r.uid)) {
    // A limit of 0 is raised to 1: the loop's condition would hold even for an empty store, and
    // every record would be dropped.
    const std::size_t most = std::max<std::size_t>(d_.limit(), 1);
    // Adding is rare and the records are bounded, so finding the oldest by
    // a walk costs little.
    while (static_cast<std::size_t>(db_.Len()) >= most) {
      // One record goes per turn. With 5 stored and a limit lowered to 3, three are dropped, which
      // leaves 2 and room for the new one.
      std::optional<RepeatedMessage> oldest;
      db_.Each([&](const std::string&, RepeatedMessage& rec) {
        if (!oldest || rec.created < oldest->created) oldest = rec;
        return true;
      });
      // removeRepeated does not take addMu_, so the store may have been emptied since Len() was
      // read.
      if (!oldest) break;
      if (Status st = db_.Delete(oldest->uid); !st) {
        WriteFailed.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(st.error());
      }
      Evicted.fetch_add(1, std::memory_order_relaxed);
      d_.log.Warn("repeated message dropped: the limit of repeated messages is reached",
                  {{"uid", oldest->uid}, {"limit", std::to_string(most)}});
    }
  }
  if (Status st = db_.Put(r.uid, r); !st) {
    WriteFailed.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(st.error());
  }
  d_.log.Info("message will be repeated", {{"uid", r.uid}, {"type", r.type}, {"by", creator}});
  return r;
}

MessagePtr Repeated::repeatedMessage(const RepeatedMessage& r, cot::Time now) const {
  auto ev = cot::Parse(r.xml);
  if (!ev) return nullptr;
  // Only the length of life survives from the original times: at 12:00 a record with lifetimeSec
  // 300 yields a copy that goes stale at 12:05.
  ev->Time = now;
  ev->Start = now;
  ev->Stale = now + std::chrono::seconds(r.lifetimeSec);
  MessagePtr m = NewMessage(std::move(*ev), nullptr, maskOf(r));
  m->Received = now;
  m->Everyone = r.everyone;
  return m;
}

std::vector<RepeatedMessage> Repeated::repeatedList() const {
  std::vector<RepeatedMessage> out = db_.All();
  std::stable_sort(out.begin(), out.end(),
                   [](const RepeatedMessage& a, const RepeatedMessage& b) { return a.created > b.created; });
  return out;
}

// Goes straight to one client and not through the hub, so the group check is made here. A client
// without an identity gets only what is for everyone.
void Repeated::sendRepeated(const ClientPtr& c) {
  const IdentityPtr id = c->Identity();
  for (const RepeatedMessage& r : db_.All()) {
    MessagePtr m = repeatedMessage(r);
    if (!m) continue;
    if (m->Everyone || (id && id->Out.Intersects(m->Groups))) c->Send(m);
  }
}

void Repeated::repeatAll() {
  if (!d_.hub) return;
  std::vector<MessagePtr> round;
  for (const RepeatedMessage& r : db_.All()) {
    if (MessagePtr m = repeatedMessage(r)) round.push_back(std::move(m));
  }
  {
    // Known before they are published: a screening that waits may route
    // them later, on another thread.
    std::lock_guard lk(roundMu_);
    // The set and round_ change under one lock. The old addresses are cleared before round_ lets
    // go of the old messages, so a later message at a reused address is not taken for a repeated
    // one.
    inRound_.clear();
    for (const MessagePtr& m : round) inRound_.insert(m.get());
    round_ = round;
  }
  // Published after roundMu_ is released: the mutex is not recursive, so a call to fromRepeatJob
  // from within Publish would otherwise block for good.
  for (const MessagePtr& m : round) d_.hub->Publish(m);
}

// Compares addresses and not contents, so another message with the same UID does not match.
bool Repeated::fromRepeatJob(const Message& m) const {
  std::lock_guard lk(roundMu_);
  return inRound_.contains(&m);
}

bool Repeated::removeRepeated(const std::string& uid) {
  // Read before the delete, because the notice needs the record's type, groups and everyone flag
  // to reach those who were sent the copies. False means either an unknown UID or a failed write.
  auto r = db_.Get(uid);
  if (!r) return false;
  if (!db_.Delete(uid)) {
    WriteFailed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (d_.hub) {
    MessagePtr m = NewMessage(cot::DeleteFor(uid, r->type), nullptr, maskOf(*r));
    m->Everyone = r->everyone;
    m->NoReplay = true;
    d_.hub->Publish(m);
  }
  d_.log.Info("message no longer repeated", {{"uid", uid}});
  return true;
}

bool Repeated::visible(const Identity* id, const RepeatedMessage& r) const {
  if (r.everyone) return true;
  if (!id) return false;
  // The creator is stored as an empty string when the adding request had no identity, so an empty
  // name must not count as a match.
  if (id->Admin || (!id->Name.empty() && !id->Anon && id->Name == r.creator)) return true;
  return id->Out.Intersects(maskOf(r));
}

// Unlike in visible, a record for everyone grants nothing here: seeing it does not give the right
// to remove it.
bool Repeated::mayRemove(const Identity* id, const RepeatedMessage& r) const {
  if (!id) return false;
  if (id->Admin || (!id->Name.empty() && !id->Anon && id->Name == r.creator)) return true;
  const GroupMask g = maskOf(r);
  return id->Out.Intersects(g) || id->In.Intersects(g);
}

namespace {

// Works on its own copy of the list, so the stored XML is untouched.
std::vector<RepeatedMessage> withoutXML(std::vector<RepeatedMessage> v) {
  for (auto& r : v) r.xml.clear();
  return v;
}

}  // namespace

void RepeatedRoutes(const RouteAdders& add, Repeated& rep, Hub& hub) {
  add.admin("GET /api/repeated",
            [&rep](Request&, Response& w) { writeJSON(w, 200, withoutXML(rep.repeatedList())); },
            {.name = "apiRepeatedList", .summary = "Objects being repeated"});
  add.admin("POST /api/repeated/{uid}",
            [&rep, &hub](Request& r, Response& w) {
              MessagePtr m = hub.CachedEvent(r.pathValue("uid"));
              // A cached object that is already stale is refused like an unknown one.
              if (!m || m->Event.IsStale(cot::Now())) {
                apiError(w, 404, "no current object with that UID; it must be on the map to repeat it");
                return;
              }
              const IdentityPtr id = identityOf(r);
              auto rec = rep.addRepeated(*m, id ? id->Name : std::string());
              if (!rec) return apiError(w, 500, rec.error());
              rec->xml.clear();
              writeJSON(w, 200, *rec);
            },
            {.name = "apiRepeatedAdd", .summary = "Repeat an object on the map", .blocking = true});
  add.admin("DELETE /api/repeated/{uid}",
            [&rep](Request& r, Response& w) {
              if (!rep.removeRepeated(r.pathValue("uid"))) {
                apiError(w, 404, "that object is not being repeated");
                return;
              }
              // A 204 answer must not carry a body, so it is emptied before prepare_payload works
              // out the length.
              w.result(204);
              w.body().clear();
              w.prepare_payload();
            },
            {.name = "apiRepeatedDelete", .summary = "Stop repeating an object", .blocking = true});
}

void FTSRepeatedRoutes(const RouteAdders& add, Repeated& rep) {
  add.user("GET /ManageGeoObject/GetRepeatedMessages",
           [&rep](Request& r, Response& w) {
             const IdentityPtr id = identityOf(r);
             std::vector<RepeatedMessage> all = rep.repeatedList();
             // The JSON object keeps the order of insertion, so sorting by UID gives a steady
             // answer whatever the creation times.
             std::sort(all.begin(), all.end(),
                       [](const RepeatedMessage& a, const RepeatedMessage& b) { return a.uid < b.uid; });
             boost::json::object messages;
             // Taken once, so that all messages of one answer carry the same times.
             const cot::Time now = cot::Now();
             for (const RepeatedMessage& rec : all) {
               if (!rep.visible(id.get(), rec)) continue;
               if (MessagePtr m = rep.repeatedMessage(rec, now)) messages[rec.uid] = std::string(m->XML());
             }
             boost::json::object body;
             body["messages"] = std::move(messages);
             writeJSON(w, 200, boost::json::value(std::move(body)));
           },
           {.name = "ftsRepeatedGet", .summary = "Repeated messages the caller may see"});
  add.user("DELETE /ManageGeoObject/DeleteRepeatedMessage",
           [&rep](Request& r, Response& w) {
             std::vector<std::string> ids = splitList(r.query("ids").value_or(""));
             auto message = [&w](int status, std::string_view text) {
               boost::json::object o;
               o["message"] = text;
               writeJSON(w, status, boost::json::value(std::move(o)));
             };
             if (ids.empty()) {
               message(400, "ids is a required parameter");
               return;
             }
             const IdentityPtr id = identityOf(r);
             bool all = true;
             // A failure does not end the loop: for a, b and c with b not repeated, a and c are
             // still removed and the answer is 500. The permission check stands before
             // removeRepeated, so a refused record stays.
             for (const std::string& uid : ids) {
               auto rec = rep.Get(uid);
               // One the caller may not remove fails like one that is not repeated.
               if (!rec || !rep.mayRemove(id.get(), *rec) || !rep.removeRepeated(uid)) all = false;
             }
             if (all) {
               message(200, "operation successful");
             } else {
               message(500, "operation failed");
             }
           },
           {.name = "ftsRepeatedDelete", .summary = "Stop repeating objects", .blocking = true});
}

}  // namespace kelb::server
