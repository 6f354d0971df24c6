// The routes of the server object: restart and the background jobs.
#include <boost/json/object.hpp>

#include "json/value.hpp"
#include "server/core/jobs.hpp"
#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace bjson = boost::json;

namespace {

// Gives administrators three routes onto the server object: one asks for a restart, one lists the
// background jobs and one acts on a single job. The handlers capture a plain pointer to the
// server, so it must outlive them. The two POST routes pass on the caller's name, for the log line
// or the job, and that name is empty when the request carries no identity.
std::string callerName(const Request& r) {
  auto id = identityOf(r);
  return id ? id->Name : std::string();
}

}  // namespace

void serverRoutes(Server& s, const RouteAdders& add) {
  Server* sp = &s;
  add.admin("POST /api/restart",
            [sp](Request& r, Response& w) {
              sp->Log().Info("restart requested", {{"by", callerName(r)}});
              writeJSON(w, 200, bjson::value(bjson::object{{"ok", true}}));
              // Comes last, so the log line and the reply are written before the restart is
              // requested.
              sp->requestRestart();
            },
            {.name = "apiRestart", .summary = "Restart the server"});
  add.admin(
      "GET /api/jobs",
      [sp](Request&, Response& w) { writeJSON(w, 200, bjson::value(JobViewsJSON(sp->Jobs().jobViews()))); },
      {.name = "apiJobs", .summary = "Background jobs with their last runs"});
  add.admin("POST /api/jobs/{id}/{action}",
            [sp](Request& r, Response& w) {
              // Any status but 200 turns the returned message into an error reply.
              auto [status, msg] = sp->jobAction(r.pathValue("id"), r.pathValue("action"), callerName(r));
              if (status != 200) {
                apiError(w, status, msg);
                return;
              }
              writeJSON(w, 200, bjson::value(bjson::object{{"ok", true}}));
            },
            {.name = "apiJobAction", .summary = "Run, pause or resume a background job"});
}

}  // namespace kelb::server
