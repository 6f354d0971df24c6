// The TAK retention endpoints under "/Marti/api/retention", all for
// administrators: the retention periods (in hours, stored as whole days),
// the clean-up schedule, the expiry of single missions and files, and the
// mission archive with its restore and its configuration. Every reply with
// a body is the TAK envelope; every change is saved in config.json.
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/files/resources.hpp"
#include "server/frame/config.hpp"
#include "server/frame/cron.hpp"
#include "server/frame/reply.hpp"
#include "server/http/frame.hpp"
#include "server/missions/archive.hpp"
#include "server/missions/missions.hpp"

namespace kelb::server {

namespace bj = boost::json;

namespace {

// Reads and changes how long data is kept, and lists and restores archived missions. The handlers
// for policy, schedule and archive configuration serve both GET and PUT: a PUT is parsed, checked
// and saved through changeRetention, then falls through to the reply a GET gets, built from the
// configuration as it now stands. The expiry handlers write to the mission and file stores instead
// and answer success with an empty 200. Refused input gets 400 and a failed save 500, so checks
// run before the update or are marked as refusals inside it.
constexpr size_t kMaxMapBody = 65536;
// Longer bodies are cut, not refused for their size. A JSON object cut in the middle then fails to
// parse, while plain text is just shortened.
constexpr size_t kMaxTextBody = 1024;

// Null stands for no limit, stored as zero days or less. The division guards the multiplication
// against overflow, and a count too large for it is shown as no limit too. 7 days give 168.
bj::value hours(int64_t days) {
  if (days <= 0) return nullptr;
  if (days > std::numeric_limits<int64_t>::max() / 24) return nullptr;
  return bj::value(days * 24);
}

// The keys are those a PUT to the policy accepts, and null is read back as 0 days, so a reply can
// be sent back without changing what it means.
bj::object retentionPolicyJSON(const RetentionConfig& r) {
  bj::object o;
  o["cot"] = hours(r.historyDays);
  o["files"] = hours(r.fileDays);
  o["missionpackages"] = hours(r.packageDays);
  o["missions"] = hours(r.missionDays);
  o["geochat"] = hours(r.geochatDays);
  return o;
}

bj::object missionArchiveConfigJSON(const MissionArchiveConfig& a) {
  bj::object o;
  // An empty schedule means the archive pass runs inside every clean-up run, as set up in
  // openArchive; it is shown as "-".
  o["cronExpression"] = a.schedule.empty() ? "-" : a.schedule;
  o["archiveMissionByNoContentActivity"] = a.byNoContentActivity;
  o["archiveMissionByNoSubscriptionActivity"] = a.byNoSubscriptionActivity;
  o["timeToArchiveAfterNoActivityDays"] = a.afterNoActivityDays;
  o["removeFromArchiveAfterDays"] = a.removeAfterDays;
  return o;
}

// Part days round up, so data is never kept for less time than asked: 30.5 hours are 1.27 days and
// become 2. NaN, zero and negative hours give 0, which means no limit.
std::optional<int64_t> daysOfNumber(double h) {
  if (std::isnan(h)) return 0;
  if (h <= 0) return 0;
  const double d = std::ceil(h / 24);
  // A count beyond 64 bits keeps the data forever.
  if (!(d < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

// (days, acceptable) of a value given in hours.
std::optional<int64_t> daysFromHours(const bj::value& v) {
  // An empty result means the value is refused; 0 means it is accepted as no limit. Callers must
  // keep the two apart.
  switch (v.kind()) {
    case bj::kind::null:
      return 0;
    case bj::kind::int64: {
      const int64_t h = v.get_int64();
      if (h <= 0) return 0;
      // Rounds up without adding to h first, which could overflow near the top of the range: 24
      // gives 1, 25 gives 1 + 1 = 2.
      return h / 24 + (h % 24 != 0);
    }
    case bj::kind::uint64: {
      const uint64_t h = v.get_uint64();
      // The cast cannot overflow, since even the largest 64-bit value divided by 24 fits a signed
      // one.
      return static_cast<int64_t>(h / 24 + (h % 24 != 0));
    }
    case bj::kind::double_:
      return daysOfNumber(v.get_double());
    case bj::kind::string: {
      std::string_view t = v.get_string();
      if (t.empty() || t == "null") return 0;
      // from_chars takes no leading plus, so one is dropped. A lone "+" becomes empty and is
      // refused below.
      if (t.front() == '+') t.remove_prefix(1);
      double h = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), h);
      // The whole text must be a number, so "12h" is refused. This comes before the range check,
      // so that "1e400x" is refused as well.
      if (p != t.data() + t.size() || t.empty()) return std::nullopt;
      if (ec == std::errc::result_out_of_range) return 0;  // "1e400": beyond any count
      if (ec != std::errc()) return std::nullopt;
      return daysOfNumber(h);
    }
    default:
      return std::nullopt;
  }
}

// One JSON value of a body cut at limit bytes.
std::optional<bj::value> parseBody(const Request& r, size_t limit) {
  std::string_view b = r.body();
  if (b.size() > limit) b = b.substr(0, limit);
  // With an error code the parser reports bad input instead of throwing. An empty body is an error
  // too, whereas the body "null" gives a result that holds a JSON null.
  boost::system::error_code ec;
  bj::value v = bj::parse(b, ec);
  if (ec) return std::nullopt;
  return v;
}

// Lets a client send bare text or a JSON string: "7" with its quotes and 7 without give the same
// result. The view points into the request body, so it must not outlive the request.
std::string_view textBody(const Request& r) {
  std::string_view b = r.body();
  if (b.size() > kMaxTextBody) b = b.substr(0, kMaxTextBody);
  // Trimmed before the quotes are looked for, as outer spaces would hide them, and once more at
  // the end for spaces inside the quotes.
  b = utf8::TrimSpace(b);
  while (!b.empty() && b.front() == '"') b.remove_prefix(1);
  while (!b.empty() && b.back() == '"') b.remove_suffix(1);
  return utf8::TrimSpace(b);
}

// The whole text must be one decimal number that fits 64 bits: "-1" and "+5" pass, while "5s", an
// empty text and an overflowing number give nothing.
std::optional<int64_t> int64Of(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Runs the change in one configuration update; a refusal of the change
// itself is told apart from a failure to save.
Status changeRetention(Server& s, const std::function<Status(RetentionConfig&)>& change, bool& refused) {
  // Cleared first and set only when the change itself fails, so an error with refused still false
  // came from UpdateConfig.
  refused = false;
  auto [cfg, st] = s.UpdateConfig([&](Config& c) -> Status {
    if (auto r = change(c.retention); !r) {
      refused = true;
      return r;
    }
    return Ok();
  });
  return st;
}

void policy(Server& s, Request& r, Response& w) {
  if (r.method_string() == "PUT") {
    auto v = parseBody(r, kMaxMapBody);
    // A null body counts as an empty map: it changes no period and gets the normal reply.
    if (v && v->is_null()) v = bj::object();
    if (!v || !v->is_object()) {
      takError(s, w, 400, "expected a map of retention hours");
      return;
    }
    const bj::object body = v->as_object();
    bool refused = false;
    auto st = changeRetention(
        s,
        [&](RetentionConfig& rc) -> Status {
          // Categories missing from the map keep their period. By the time a bad entry fails,
          // earlier ones are already written to rc, so all-or-nothing rests on UpdateConfig
          // dropping a failed edit.
          for (const auto& [key, value] : body) {
            auto days = daysFromHours(value);
            if (!days) return Fail(fmt::format("{} must be a number of hours or null", quoteText(key)));
            if (key == "cot") {
              rc.historyDays = *days;
            } else if (key == "files") {
              rc.fileDays = *days;
            } else if (key == "missionpackages") {
              rc.packageDays = *days;
            } else if (key == "missions") {
              rc.missionDays = *days;
            } else if (key == "geochat") {
              rc.geochatDays = *days;
            } else {
              return Fail(fmt::format("unknown retention category {}", quoteText(key)));
            }
          }
          return Ok();
        },
        refused);
    if (!st) {
      takError(s, w, refused ? 400 : 500, st.error().message());
      return;
    }
  }
  // Shows the stored days turned back into hours, so a PUT of 30 for "cot" is stored as 2 days and
  // answered with 48.
  takReply(s, w, 200, "RetentionPolicies", retentionPolicyJSON(s.Config()->retention));
}

void schedule(Server& s, Request& r, Response& w) {
  if (r.method_string() == "PUT") {
    std::string text(textBody(r));
    // Checked before the update, so an error from changeRetention below can only be a failed save
    // and refused need not be read.
    if (auto st = validSchedule(text); !st) {
      takError(s, w, 400, st.error().message());
      return;
    }
    bool refused = false;
    auto st = changeRetention(
        s,
        [&](RetentionConfig& rc) {
          rc.schedule = text;
          return Ok();
        },
        refused);
    if (!st) {
      takError(s, w, 500, st.error().message());
      return;
    }
  }
  const std::string cur = s.Config()->retention.schedule;
  // The hourly default is filled in for the reply only; the stored schedule stays empty.
  takReply(s, w, 200, "RetentionServiceSchedule", bj::value(cur.empty() ? "0 0 * * * *" : cur));
}

void missionExpiry(Server& s, Request& r, Response& w) {
  auto t = int64Of(r.pathValue("time"));
  if (!t) {
    takError(s, w, 400, "time must be seconds since 1970 or -1");
    return;
  }
  Missions* ms = s.MissionStore();
  const std::string name = r.pathValue("name");
  // A server without a mission store answers just as it does for an unknown mission.
  if (!ms || name.empty()) {
    takError(s, w, 404, "empty mission name or mission not found");
    return;
  }
  auto out = ms->Update(name, [&](Mission& m) {
    m.Expiration = *t;
    return Ok();
  });
  if (!out) {
    if (out.error().Is(ErrMissionNotFound)) {
      takError(s, w, 404, "empty mission name or mission not found");
    } else {
      takError(s, w, 500, out.error().message());
    }
    return;
  }
  w.result(200);
}

void resourceExpiry(Server& s, Request& r, Response& w) {
  auto t = int64Of(r.pathValue("time"));
  if (!t) {
    takError(s, w, 400, "time must be seconds since 1970 or -1");
    return;
  }
  Resources* res = s.Res();
  const std::string name = r.pathValue("name");
  // Counts the files really updated. It stays 0 without a store, with an empty name or when
  // nothing matches, and all of these end in the one 404 below.
  int matched = 0;
  if (res && !name.empty()) {
    for (const ResourcePtr& f : res->Newest()) {
      // The name may be a hash, a UID or a file name, so one request can set the expiry of several
      // files.
      if (f->Hash != name && f->UID != name && f->Name != name) continue;
      auto out = res->Update(f->UID, [&](Resource& cur) {
        cur.Expiration = *t;
        return Ok();
      });
      // A file removed between the listing and its update is passed over and not counted. Any
      // other failure stops the loop with 500, and files updated before it keep their new expiry.
      if (!out && !out.error().Is(store::ErrNotFound)) {
        takError(s, w, 500, out.error().message());
        return;
      }
      if (out) ++matched;
    }
  }
  if (matched == 0) {
    takError(s, w, 404, "no such file");
    return;
  }
  w.result(200);
}

void archiveList(Server& s, Request&, Response& w) {
  bj::array list;
  if (MissionArchive* a = s.ArchiveStore()) {
    for (const ArchivedMission& m : a->list()) {
      bj::object o;
      o["id"] = m.ID;
      o["name"] = m.Name;
      o["guid"] = m.GUID;
      o["createTime"] = isoTime(m.Created.ToSys());
      o["archiveTime"] = isoTime(m.ArchivedAt.ToSys());
      o["items"] = static_cast<int64_t>(m.CoT.size());
      list.push_back(std::move(o));
    }
  }
  // The data member is a string holding JSON text, not an array, so a client parses it a second
  // time. Without an archive store it is "[]".
  takReply(s, w, 200, "MissionArchive", bj::value(bj::serialize(list)));
}

void restore(Server& s, Request& r, Response& w) {
  auto id = int64Of(textBody(r));
  if (!id) {
    // The query is consulted only when the body holds no number, so an id in the body wins.
    if (auto q = r.query("id"); q && !q->empty()) id = int64Of(*q);
  }
  if (!id) {
    takError(s, w, 400, "send the archive id");
    return;
  }
  MissionArchive* a = s.ArchiveStore();
  if (!a) {
    takReply(s, w, 400, "MissionArchiveRestore", bj::value("no archived mission with that id"));
    return;
  }
  auto m = a->restoreMission(*id, s.UID());
  if (!m) {
    // The archive's own refusals are the caller's; a store failure is ours.
    const std::string& msg = m.error().message();
    // The two kinds of failure are told apart by message text alone. Rewording these messages in
    // restoreMission without changing this line would turn a 400 into a 500.
    const bool refusal = msg == "no archived mission with that id" || msg.starts_with("a mission named ");
    takReply(s, w, refusal ? 400 : 500, "MissionArchiveRestore", bj::value(msg));
    return;
  }
  takReply(s, w, 200, "MissionArchiveRestore", bj::value("restored " + m->Name));
}

// A day count member: a number no larger than the bound of a clock.
Status archiveDaysMember(const bj::object& o, std::string_view key, double& out, bool& present) {
  // A missing member is no error: present becomes false and out keeps its value, so the caller can
  // leave that setting alone.
  auto it = o.find(key);
  present = it != o.end();
  if (!present) return Ok();
  if (!it->value().is_number()) return Fail("expected a mission archive configuration");
  out = it->value().to_number<double>();
  if (out > kMaxArchiveDays)
    return Fail(fmt::format("{} must be at most {} days", key, static_cast<int64_t>(kMaxArchiveDays)));
  return Ok();
}

void archiveConfig(Server& s, Request& r, Response& w) {
  if (r.method_string() == "PUT") {
    auto v = parseBody(r, kMaxMapBody);
    if (!v || !v->is_object()) {
      takError(s, w, 400, "expected a mission archive configuration");
      return;
    }
    const bj::object& o = v->as_object();
    // An empty optional marks a member that was not sent. This keeps an omitted switch apart from
    // one sent as false, and only members that were sent are stored.
    std::optional<std::string> cron;
    std::optional<bool> byContent, bySubs;
    if (auto it = o.find("cronExpression"); it != o.end()) {
      if (!it->value().is_string()) {
        takError(s, w, 400, "expected a mission archive configuration");
        return;
      }
      cron = std::string(utf8::TrimSpace(it->value().get_string()));
    }
    for (auto [key, slot] : {std::pair{"archiveMissionByNoContentActivity", &byContent},
                             std::pair{"archiveMissionByNoSubscriptionActivity", &bySubs}}) {
      if (auto it = o.find(key); it != o.end()) {
        if (!it->value().is_bool()) {
          takError(s, w, 400, "expected a mission archive configuration");
          return;
        }
        *slot = it->value().get_bool();
      }
    }
    double after = 0, remove = 0;
    bool hasAfter = false, hasRemove = false;
    // Both calls run while the list is built, so both values and flags are set before the loop
    // looks at the first status. If both fail, the first is reported.
    for (auto st : {archiveDaysMember(o, "timeToArchiveAfterNoActivityDays", after, hasAfter),
                    archiveDaysMember(o, "removeFromArchiveAfterDays", remove, hasRemove)}) {
      if (!st) {
        takError(s, w, 400, st.error().message());
        return;
      }
    }
    if (cron) {
      if (auto st = validSchedule(*cron); !st) {
        takError(s, w, 400, st.error().message());
        return;
      }
    }
    bool refused = false;
    auto st = changeRetention(
        s,
        [&](RetentionConfig& rc) {
          // Everything was checked above, so this change has no refusal of its own and an error
          // below is a failed save.
          auto& a = rc.missionArchive;
          if (cron) a.schedule = *cron;
          if (byContent) a.byNoContentActivity = *byContent;
          if (bySubs) a.byNoSubscriptionActivity = *bySubs;
          if (hasAfter) a.afterNoActivityDays = after;
          if (hasRemove) a.removeAfterDays = remove;
          return Ok();
        },
        refused);
    if (!st) {
      takError(s, w, 500, st.error().message());
      return;
    }
  }
  takReply(s, w, 200, "com.bbn.marti.remote.MissionArchiveConfig",
           missionArchiveConfigJSON(s.Config()->retention.missionArchive));
}

}  // namespace

void Server::retentionRoutes(RouteTable& t) {
  RouteAdder admin = t.adder(Access::Admin);
  Server& s = *this;
  // Turns a plain function into a handler tied to this server. The function pointer is copied but
  // the server is held by reference, so it must outlive the routes.
  auto bind = [&s](void (*fn)(Server&, Request&, Response&)) {
    return [&s, fn](Request& r, Response& w) { fn(s, r, w); };
  };
  // Changes save config.json or write the stores: those run on the blocking pool.
  auto opts = [](const char* name, const char* summary, bool blocking) {
    return RouteOptions{.name = name, .summary = summary, .blocking = blocking};
  };
  // GET and PUT of a setting share one function but are registered apart, as only the PUT saves
  // and needs the blocking pool.
  admin("GET /Marti/api/retention/policy", bind(policy),
        opts("retentionPolicy", "Retention periods in hours", false));
  admin("PUT /Marti/api/retention/policy", bind(policy),
        opts("retentionPolicyChange", "Change retention periods given in hours", true));
  admin("GET /Marti/api/retention/service/schedule", bind(schedule),
        opts("retentionSchedule", "The clean-up schedule", false));
  admin("PUT /Marti/api/retention/service/schedule", bind(schedule),
        opts("retentionScheduleChange", "Change the clean-up schedule", true));
  admin("PUT /Marti/api/retention/mission/{name}/expiry/{time}", bind(missionExpiry),
        opts("retentionMissionExpiry", "Set when a mission expires", true));
  admin("PUT /Marti/api/retention/resource/{name}/expiry/{time}", bind(resourceExpiry),
        opts("retentionResourceExpiry", "Set when a file expires", true));
  admin("GET /Marti/api/retention/missionarchive", bind(archiveList),
        opts("retentionArchiveList", "The archived missions", true));
  admin("POST /Marti/api/retention/restoremission", bind(restore),
        opts("retentionRestore", "Restore an archived mission", true));
  admin("GET /Marti/api/retention/missionarchiveconfig", bind(archiveConfig),
        opts("retentionArchiveConfig", "The mission archive configuration", false));
  admin("PUT /Marti/api/retention/missionarchiveconfig", bind(archiveConfig),
        opts("retentionArchiveConfigChange", "Change the mission archive configuration", true));
}

}  // namespace kelb::server
