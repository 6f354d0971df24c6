/*
 * Registers the administrator routes for listeners and messaging settings and turns JSON bodies
 * into edits of the shared configuration. A create or change is decoded into an InputBody, laid
 * over an InputConfig inside updateConfig, validated there, and answered with the resulting input.
 * Ctx::update runs the edits of inputs: it maps a refusal to the status the edit chose and
 * reconciles the listeners only after the configuration was accepted. The messaging settings touch
 * only the replay mode, so they call updateConfig directly. The handlers share one immutable Ctx,
 * and the Inputs object it points to must outlive them.
 */
#include "server/inputs/routes.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "json/value.hpp"
#include "server/frame/config_validate.hpp"
#include "server/http/frame.hpp"
#include "server/hub/text.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace bj = boost::json;

namespace {

constexpr std::string_view kMetricType = "com.bbn.marti.remote.InputMetric";
constexpr std::string_view kInputType = "com.bbn.marti.config.Input";
constexpr std::string_view kNoSuchInput = "no such input";
constexpr std::string_view kNoHistoryOff =
    "history cannot be switched off here; change retention.historyDays under Settings";

// The create and change body, every key optional.
struct InputBody {
  // An empty text or a zero number means "not given", since applyInputBody skips both. The
  // optional members need a third state because false and an empty list are real values there.
  std::string name, protocol, group, iface, auth, area;
  int64_t port = 0, coreVersion = 0, quicTimeout = 0;
  std::optional<std::vector<std::string>> filterGroups;
  std::optional<bool> archive, archiveOnly, enabled;
};

// Members of a decoded object by the type they must have: a member of
// another type fails the whole body, as a typed decoder would; null is no
// member.
struct Members {
  // Only a reference, so the decoded value must outlive this object.
  const bj::object& o;
  // Sticky: one wrong member clears it and nothing sets it again, so callers read every member
  // first and test it once at the end.
  bool ok = true;

  const bj::value* get(std::string_view k) const {
    const bj::value* v = o.if_contains(k);
    return v && !v->is_null() ? v : nullptr;
  }
  void text(std::string_view k, std::string& out) {
    if (const bj::value* v = get(k)) {
      if (v->is_string()) {
        out = std::string(v->as_string());
      } else {
        ok = false;
      }
    }
  }
  void integer(std::string_view k, int64_t& out) {
    if (const bj::value* v = get(k)) {
      if (v->is_int64()) {
        out = v->as_int64();
      } else if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
        // An unsigned value is taken only when it fits int64_t: 9223372036854775807 passes, while
        // 9223372036854775808 fails the body instead of wrapping to a negative number. A number
        // held as a double fails too.
        out = static_cast<int64_t>(v->as_uint64());
      } else {
        ok = false;
      }
    }
  }
  void flag(std::string_view k, std::optional<bool>& out) {
    if (const bj::value* v = get(k)) {
      if (v->is_bool()) {
        out = v->as_bool();
      } else {
        ok = false;
      }
    }
  }
  // Appends the texts of a list member; true when the member is a list.
  bool list(std::string_view k, std::vector<std::string>& out) {
    // A missing or null list returns false with ok untouched, so the caller can tell "not given"
    // from an empty list, which returns true.
    const bj::value* v = get(k);
    if (!v) return false;
    if (!v->is_array()) {
      ok = false;
      return false;
    }
    for (const bj::value& x : v->as_array()) {
      if (!x.is_string()) {
        ok = false;
        // Texts before the bad element stay in out, which does no harm because the cleared ok
        // makes the caller drop the whole body.
        return false;
      }
      out.emplace_back(x.as_string());
    }
    return true;
  }
};

std::optional<InputBody> parseInputBody(const Request& r) {
  bj::value v;
  if (!readJSON(r, v) || !v.is_object()) return std::nullopt;
  Members m{v.as_object()};
  InputBody b;
  std::string alt;
  m.text("name", b.name);
  // "_name" is only a fallback: it counts when "name" is missing, null or empty.
  m.text("_name", alt);
  if (b.name.empty()) b.name = alt;
  m.text("protocol", b.protocol);
  m.text("group", b.group);
  m.text("iface", b.iface);
  m.text("auth", b.auth);
  m.text("area", b.area);
  m.integer("port", b.port);
  m.integer("coreVersion", b.coreVersion);
  m.integer("quicConnectionTimeoutSeconds", b.quicTimeout);
  std::vector<std::string> groups;
  // Both spellings are read into one vector, and both calls must run, so the results are kept
  // apart instead of joined by a short-circuiting ||. With "filtergroup": ["A"] and
  // "filterGroups": ["B"] the input gets A and B; with neither, filterGroups stays unset and a
  // change keeps the old list.
  const bool one = m.list("filtergroup", groups);
  const bool other = m.list("filterGroups", groups);
  if (one || other) b.filterGroups = std::move(groups);
  m.flag("archive", b.archive);
  m.flag("archiveOnly", b.archiveOnly);
  m.flag("enabled", b.enabled);
  if (!m.ok) return std::nullopt;
  return b;
}

// Text and number fields are only ever replaced by a value, never cleared.
void applyInputBody(const InputBody& b, InputConfig& e) {
  if (!b.name.empty()) e.name = b.name;
  if (!b.protocol.empty()) e.protocol = LowerASCII(b.protocol);
  if (b.port != 0) e.port = b.port;
  if (!b.group.empty()) e.group = b.group;
  if (!b.iface.empty()) e.iface = b.iface;
  if (!b.auth.empty()) e.auth = LowerASCII(b.auth);
  // The list is replaced as a whole, not merged, so an empty list in the body removes every filter
  // group.
  if (b.filterGroups) e.filterGroups = Strings(b.filterGroups->begin(), b.filterGroups->end());
  if (!b.area.empty()) e.area = b.area;
  // The body speaks of archiving and the configuration of not archiving, so the value is inverted;
  // "enabled" below is turned into disabled the same way.
  if (b.archive) e.noArchive = !*b.archive;
  if (b.archiveOnly) e.archiveOnly = *b.archiveOnly;
  if (b.coreVersion != 0) e.coreVersion = b.coreVersion;
  if (b.quicTimeout != 0) e.quicConnectionTimeoutSeconds = b.quicTimeout;
  if (b.enabled) e.disabled = !*b.enabled;
}

bj::object messagingSettings(const Config& c) {
  bj::object o;
  // Any replay mode other than "none" reads as true; messaging() does the reverse mapping on a
  // change.
  o["latestSA"] = c.replay != "none";
  // History is always recorded; retention.historyDays only says for how long.
  o["archive"] = true;
  o["numDbConnections"] = 0;
  o["numAutoDbConnections"] = 0;
  o["connectionPoolAutoSize"] = true;
  o["dbUsername"] = "";
  o["dbPassword"] = "";
  o["dbUrl"] = "embedded";
  o["sslEnabled"] = false;
  return o;
}

struct Ctx {
  InputRouteDeps d;

  void tak(Response& w, int status, std::string_view type, bj::value data) const {
    // The node id comes from the configuration at the time of the reply, so an answer after an
    // edit uses the updated one.
    writeJSON(w, status, envelope(d.config()->nodeId, type, std::move(data)));
  }
  void fail(Response& w, int status, std::string_view message) const {
    tak(w, status, "error", bj::value(message));
  }

  // Runs one edit of the configuration: the edit's own refusal answers its
  // status, a failed save 500; on success the inputs are reconciled.
  bool update(Response& w, const std::function<Status(Config&, int& status)>& edit) const {
    // Zero means the edit raised no objection of its own. The edit writes it through the reference
    // while updateConfig runs, so a failure that leaves it at zero is answered as 500.
    int status = 0;
    auto [cfg, st] = d.updateConfig([&](Config& c) { return edit(c, status); });
    if (!st) {
      fail(w, status != 0 ? status : 500, st.error().message());
      // The error reply is already written here, so a caller that gets false must not write
      // another.
      return false;
    }
    d.inputs->syncInputs();
    return true;
  }

  void save(Request& r, Response& w, bool create) const {
    auto body = parseInputBody(r);
    if (!body) return fail(w, 400, "expected an input");
    // A change finds its input by the name in the path; the name in the body is the new one, so a
    // different name there renames the input.
    const std::string path = create ? std::string() : r.pathValue("name");
    // Filled inside the edit, because e points into the configuration being edited and must not be
    // used after updateConfig returns.
    InputConfig stored;
    const bool ok = update(w, [&](Config& c, int& status) -> Status {
      // Set before any check, so that each refusal below counts as the client's mistake unless it
      // picks another status.
      status = 400;
      InputConfig* e = nullptr;
      if (!create) {
        for (InputConfig& in : c.inputs) {
          if (in.name == path) e = &in;
        }
        if (!e) {
          status = 404;
          return Fail(std::string(kNoSuchInput));
        }
      } else {
        for (const InputConfig& in : c.inputs) {
          // A body without a name is not compared here and goes on to validateInput.
          if (!body->name.empty() && in.name == body->name)
            return Fail("an input with that name already exists");
        }
        // Starts from a default InputConfig, so fields the body leaves out keep their defaults.
        // The reference stays valid because nothing is added to c.inputs afterwards.
        e = &c.inputs.emplace_back();
      }
      applyInputBody(*body, *e);
      stored = *e;
      // The input is checked after the body was laid over it, so a partial change is judged
      // together with the fields it kept. The whole configuration follows, for rules that one
      // input alone cannot show.
      if (auto v = validateInput(*e); !v) return v;
      if (auto v = validateConfig(c); !v) return v;
      status = 0;  // what fails from here is the save
      return Ok();
    });
    if (ok) tak(w, 200, kInputType, inputJSON(stored));
  }

  void remove(Request& r, Response& w) const {
    const std::string name = r.pathValue("name");
    const bool ok = update(w, [&](Config& c, int& status) -> Status {
      for (auto it = c.inputs.begin(); it != c.inputs.end(); ++it) {
        if (it->name == name) {
          // Erasing invalidates the iterator, so the loop must end here; only the first input of
          // that name goes.
          c.inputs.erase(it);
          return Ok();
        }
      }
      // Reached only when no name matched. A successful erase leaves status at 0, so a failure
      // after it is answered with 500.
      status = 404;
      return Fail(std::string(kNoSuchInput));
    });
    if (!ok) return;
    w.result(boost::beast::http::status::ok);
    w.body().clear();
  }

  void messaging(Request& r, Response& w) const {
    // GET and PUT share this handler: a PUT applies its changes first and then falls through to
    // the same reply a GET receives.
    if (r.method() == boost::beast::http::verb::put) {
      bj::value v;
      if (!readJSON(r, v) || !v.is_object()) {
        return fail(w, 400, "expected messaging settings");
      }
      Members m{v.as_object()};
      std::optional<bool> latestSA, archive;
      m.flag("latestSA", latestSA);
      m.flag("archive", archive);
      // Both flags are checked before anything is stored, so a body with one bad member changes
      // nothing.
      if (!m.ok) return fail(w, 400, "expected messaging settings");
      // Turning the archive off would keep history forever (0 days means
      // never delete) while it is still recorded; turning it on must not
      // shorten a retention of forever to a month.
      if (archive && !*archive) return fail(w, 400, kNoHistoryOff);
      // Without latestSA there is nothing to store: a body with only "archive": true is answered
      // with the current settings and no configuration update.
      if (latestSA) {
        auto [cfg, st] = d.updateConfig([&](Config& c) {
          if (!*latestSA) {
            c.replay = "none";
          } else if (c.replay == "none") {
            // Only "none" is switched to "all"; another mode already counts as on and keeps its
            // finer setting.
            c.replay = "all";
          }
          return Ok();
        });
        if (!st) return fail(w, 500, st.error().message());
      }
    }
    // Fetched again rather than reused, so the reply shows the configuration after the edit.
    writeJSON(w, 200, bj::value(messagingSettings(*d.config())));
  }
};

}  // namespace

void InputRoutes(const RouteAdders& add, InputRouteDeps deps) {
  // Each handler holds its own reference, so the Ctx lives as long as the last registered route.
  auto c = std::make_shared<const Ctx>(Ctx{std::move(deps)});
  add.admin("GET /Marti/api/inputs",
            [c](Request& r, Response& w) {
              c->tak(w, 200, kMetricType, c->d.inputs->inputMetrics(boolParam(r, "excludeDataFeeds")));
            },
            {.name = "martiInputs", .summary = "Every listener with its counters"});
  add.admin("GET /Marti/api/inputs/{name}",
            [c](Request& r, Response& w) {
              const std::string name = r.pathValue("name");
              // Asks for the unfiltered list, so that data feeds can be found by their id. Moving
              // m out is fine because the loop returns at once.
              for (bj::value& m : c->d.inputs->inputMetrics(false)) {
                const bj::object& o = m.as_object();
                if (const bj::value* id = o.if_contains("id");
                    id && id->is_string() && id->as_string() == name) {
                  return c->tak(w, 200, kMetricType, std::move(m));
                }
                // Listeners also by the name of their input object; a data
                // feed only by its uuid.
                const bj::value* in = o.if_contains("input");
                // An entry without an input object can be matched only by its id above.
                if (!in || !in->is_object()) continue;
                const bj::object& io = in->as_object();
                if (!io.contains("builtIn") && !o.contains("running")) continue;
                const bj::value* n = io.if_contains("name");
                if (n && n->is_string() && n->as_string() == name)
                  return c->tak(w, 200, kMetricType, std::move(m));
              }
              c->fail(w, 404, kNoSuchInput);
            },
            {.name = "martiInput", .summary = "One listener by name, or a data feed by uuid"});
  // Edits run on the blocking pool: the reconcile after one may wait for
  // ports to come free.
  add.admin("POST /Marti/api/inputs", [c](Request& r, Response& w) { c->save(r, w, true); },
            {.name = "martiInputCreate", .summary = "Create an input", .blocking = true});
  add.admin("PUT /Marti/api/inputs/{name}", [c](Request& r, Response& w) { c->save(r, w, false); },
            {.name = "martiInputChange", .summary = "Change an input", .blocking = true});
  auto del = [c](Request& r, Response& w) { c->remove(r, w); };
  add.admin("DELETE /Marti/api/inputs/{name}", del,
            {.name = "martiInputDelete", .summary = "Delete an input", .blocking = true});
  // The fixed path beats the name pattern for reading and changing; delete
  // still reaches the input of that name.
  add.admin("DELETE /Marti/api/inputs/config",
            [c](Request& r, Response& w) {
              // The fixed path has no {name} part, so the name is supplied by hand for remove(),
              // which reads it with pathValue.
              r.params.emplace_back("name", "config");
              c->remove(r, w);
            },
            {.name = "martiInputDelete", .summary = "Delete the input named config", .blocking = true});
  auto messaging = [c](Request& r, Response& w) { c->messaging(r, w); };
  add.admin("GET /Marti/api/inputs/config", messaging,
            {.name = "martiInputsConfig", .summary = "Messaging settings"});
  // Blocking, unlike the read, because a change goes through updateConfig.
  add.admin("PUT /Marti/api/inputs/config", messaging,
            {.name = "martiInputsConfig", .summary = "Change the messaging settings", .blocking = true});
}

}  // namespace kelb::server
