/*
 * Asks the attached interceptors about an event one after another and turns their answers into
 * keep, drop or replace. InterceptorSet::Run walks a snapshot of the list through ask, which sends
 * a JSON request by Interceptor::Call and goes on from the callback. Call files the request in
 * pending_ under its id; the first of verdict, timer or failed write takes it out through resolve
 * and runs the callback. No verdict counts as consent, so the walk moves to the next interceptor.
 * Attach and Detach swap in a new list, and a walk under way keeps the one it began with.
 */
#include "server/filter/interceptors.hpp"
#include "server/hub/text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "server/filter/checks.hpp"
#include "server/hub/client.hpp"

namespace kelb::server {

namespace {

std::string requestJSON(std::uint64_t id, const Message& m) {
  std::string out;
  out.reserve(256);
  out += "{\"id\":";
  json::AppendUint(out, id);
  out += ",\"source\":";
  json::AppendString(out, m.Source ? m.Source->UID() : std::string());
  out += ",\"type\":";
  json::AppendString(out, m.Event.Type);
  out += ",\"uid\":";
  json::AppendString(out, m.Event.UID);
  out += ",\"xml\":";
  // The event as it stands now: an earlier interceptor may have replaced it,
  // and the message's own XML is made only once the filter is done.
  std::string xml;
  m.Event.AppendXML(xml);
  json::AppendString(out, xml);
  out += '}';
  return out;
}

}  // namespace

// Only id is required. A missing action or xml stays empty, and a null xml counts as missing,
// while a null action rejects the whole text. So {"id":7} is a verdict that ask treats as a pass,
// and {"id":-1} is none.
std::optional<InterceptVerdict> parseVerdict(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  const boost::json::object& o = v->as_object();
  InterceptVerdict out;
  const boost::json::value* id = o.if_contains("id");
  if (!id) return std::nullopt;
  // Boost.JSON gives integers that fit as int64 and uses uint64 only above that range, so ordinary
  // ids take the second branch.
  if (id->is_uint64()) {
    out.id = id->as_uint64();
  } else if (id->is_int64() && id->as_int64() >= 0) {
    out.id = static_cast<std::uint64_t>(id->as_int64());
  } else {
    return std::nullopt;
  }
  if (const boost::json::value* a = o.if_contains("action")) {
    if (!a->is_string()) return std::nullopt;
    out.action = std::string(a->as_string());
  }
  if (const boost::json::value* x = o.if_contains("xml")) {
    if (x->is_string()) {
      out.xml = std::string(x->as_string());
    } else if (!x->is_null()) {
      return std::nullopt;
    }
  }
  return out;
}

// ---------------------------------------------------------------- one interceptor

struct Interceptor::Waiting {
  explicit Waiting(boost::asio::io_context& io) : timer(io) {}
  std::function<void(std::optional<InterceptVerdict>)> done;
  boost::asio::steady_timer timer;  // touched only under pmu_
  std::uint64_t gen = 0;            // which wait the timer stands for
};

Interceptor::Interceptor(boost::asio::io_context& io, std::string name, std::vector<std::string> types,
                         std::chrono::milliseconds timeout, std::shared_ptr<InterceptConn> conn)
    : name(std::move(name)), types(std::move(types)), timeout(timeout), io_(io), conn_(std::move(conn)) {}

Interceptor::~Interceptor() = default;

bool Interceptor::Wants(std::string_view type) const {
  return types.empty() || typeMatches(type, types);
}

std::size_t Interceptor::Pending() const {
  std::lock_guard lk(pmu_);
  return pending_.size();
}

// Starts the wait over. expires_after cancels the earlier wait but cannot stop a handler that is
// already queued; raising gen does. If the write was wait 1 and the reply is wait 2, a late
// handler carrying 1 finds 2 in resolve and does nothing.
void Interceptor::arm(const std::shared_ptr<Waiting>& w, std::uint64_t id) {
  // Caller holds pmu_.
  const std::uint64_t gen = ++w->gen;
  w->timer.expires_after(timeout);
  std::weak_ptr<Interceptor> self = weak_from_this();
  w->timer.async_wait([self, id, gen](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: answered, or waiting anew
    if (auto ic = self.lock()) ic->resolve(id, gen, std::nullopt);
  });
}

// Erasing the entry under pmu_ decides the race: the first caller gets the callback, later ones
// find nothing. A gen of 0 ends whichever wait is running, as arm numbers waits from 1.
void Interceptor::resolve(std::uint64_t id, std::uint64_t gen, std::optional<InterceptVerdict> v) {
  std::shared_ptr<Waiting> w;
  {
    std::lock_guard lk(pmu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // answered already, or late
    if (gen != 0 && it->second->gen != gen) return;
    w = std::move(it->second);
    pending_.erase(it);
    w->timer.cancel();
  }
  // Runs after the lock is released, because the callback may lead back to this interceptor, and
  // pmu_ cannot be locked twice by one thread.
  w->done(std::move(v));
}

void Interceptor::Call(const Message& m, std::function<void(std::optional<InterceptVerdict>)> done) {
  const std::uint64_t id = next_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto w = std::make_shared<Waiting>(io_);
  w->done = std::move(done);
  {
    // The entry must exist before the write starts, since WriteText may report before it returns
    // and a verdict may arrive before that report.
    std::lock_guard lk(pmu_);
    pending_.emplace(id, w);
    arm(w, id);  // bounds the write itself
  }
  std::weak_ptr<Interceptor> self = weak_from_this();
  conn_->WriteText(requestJSON(id, m), timeout, [self, id, w](bool ok) {
    auto ic = self.lock();
    if (!ic) return;
    if (!ok) {
      // Nothing clears this flag: Wants and ask skip the interceptor from now on, though it stays
      // listed until Detach.
      ic->dead_.store(true, std::memory_order_release);
      ic->resolve(id, 0, std::nullopt);
      return;
    }
    std::lock_guard lk(ic->pmu_);
    // A verdict may have overtaken the write's report, and then there is nothing left to time.
    // With a timeout of 250 ms, a write that took 100 ms leaves 250 ms more for the reply, 350 ms
    // in all.
    if (ic->pending_.count(id)) ic->arm(w, id);  // the reply's own limit starts now
  });
}

void Interceptor::OnMessage(std::string_view payload) {
  auto v = parseVerdict(payload);
  if (!v) return;
  // The id is right whichever argument is evaluated first: a moved-from optional stays engaged and
  // its integer keeps its value.
  resolve(v->id, 0, std::move(v));
}

// ---------------------------------------------------------------- the set

InterceptorSet::InterceptorSet(boost::asio::io_context& io, Logger log) : io_(io), log_(std::move(log)) {
  list_.store(std::make_shared<const InterceptorList>());
}

InterceptorPtr InterceptorSet::Attach(std::string name, std::vector<std::string> types,
                                      std::chrono::milliseconds timeout, std::shared_ptr<InterceptConn> conn,
                                      std::string_view rawTypes) {
  auto ic = std::make_shared<Interceptor>(io_, std::move(name), std::move(types), timeout, std::move(conn));
  {
    std::lock_guard lk(mu_);
    // Readers hold the old list without a lock, so it is copied and replaced, not appended to.
    auto next = std::make_shared<InterceptorList>(*list_.load());
    next->push_back(ic);
    list_.store(std::move(next));
    any_.store(true, std::memory_order_release);
  }
  log_.Info("message interceptor attached", {{"plugin", ic->name}, {"types", rawTypes}});
  return ic;
}

// The socket is closed only after the new list is in place, so walks that start later no longer
// find this interceptor. A walk holding an older snapshot may still reach it.
void InterceptorSet::Detach(const InterceptorPtr& ic) {
  if (!ic) return;
  log_.Info("message interceptor detached", {{"plugin", ic->name}});
  {
    std::lock_guard lk(mu_);
    auto next = std::make_shared<InterceptorList>();
    const auto cur = list_.load();
    for (const InterceptorPtr& x : *cur) {
      if (x != ic) next->push_back(x);
    }
    any_.store(!next->empty(), std::memory_order_release);
    list_.store(std::move(next));
  }
  ic->conn_->CloseNow();
}

bool InterceptorSet::Wants(const Message& m) const {
  if (!any_.load(std::memory_order_acquire)) return false;
  if (m.Event.IsControl() || (m.Source && m.Source->Kind == "cluster")) return false;
  const auto cur = list_.load();
  for (const InterceptorPtr& ic : *cur) {
    if (!ic->Dead() && ic->Wants(m.Event.Type)) return true;
  }
  return false;
}

void InterceptorSet::Run(const MessagePtr& m, std::function<void(bool keep)> done) {
  if (!Wants(*m)) {
    done(true);
    return;
  }
  ask(m, list_.load(), 0, std::move(done));
}

// Continues the walk at index from. With three interceptors and the second dead, the call after
// the first verdict starts at 1, skips to 2 and asks the third. The type is read from the event
// each time, so a replacement is matched by its new type.
void InterceptorSet::ask(const MessagePtr& m, std::shared_ptr<const InterceptorList> list, std::size_t from,
                         std::function<void(bool)> done) {
  std::size_t i = from;
  while (i < list->size() && ((*list)[i]->Dead() || !(*list)[i]->Wants(m->Event.Type))) ++i;
  if (i >= list->size()) {
    done(true);
    return;
  }
  InterceptorPtr ic = (*list)[i];
  Asked.fetch_add(1, std::memory_order_relaxed);
  // Holding ic keeps the interceptor alive until its request is resolved, even after Detach. The
  // set is held by plain pointer and must outlive open requests.
  ic->Call(*m, [this, m, list, i, ic, done = std::move(done)](std::optional<InterceptVerdict> v) mutable {
    if (!v) {
      NoVerdict.fetch_add(1, std::memory_order_relaxed);
    } else {
      const std::string action = LowerASCII(v->action);
      if (action == "drop") {
        Dropped.fetch_add(1, std::memory_order_relaxed);
        done(false);
        return;
      }
      if (action == "replace") {
        auto ev = cot::Parse(v->xml);
        if (ev) {
          m->Event = std::move(*ev);
          Replaced.fetch_add(1, std::memory_order_relaxed);
        } else {
          log_.Warn("interceptor returned invalid CoT; keeping the original",
                    {{"plugin", ic->name}, {"err", ev.error()}});
        }
      }
    }
    // Reached for every outcome but a drop: no verdict, an unknown or empty action, and a
    // replacement, valid or not.
    ask(m, std::move(list), i + 1, std::move(done));
  });
}

}  // namespace kelb::server
