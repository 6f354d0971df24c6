// TAK's injector endpoints under /Marti/api/injectors/cot/uid: anyone signed
// in may list them, administrators add and remove them.
#include <boost/beast/http/verb.hpp>

#include "server/http/frame.hpp"
#include "server/marti/injectors.hpp"
#include "server/marti/json_text.hpp"
#include "server/marti/marti.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace http = boost::beast::http;
using marti::JsonText;

namespace {

constexpr std::string_view kInjectorType = "com.bbn.marti.remote.injector.InjectorConfig";

void injectorJSON(JsonText& j, const Injector& i) {
  j.beginObject().key("toInject").str(i.toInject).key("uid").str(i.uid).endObject();
}

}  // namespace

// Serves every method of the injector path. The administrator check sits in injectorAdd and
// injectorDelete, so a new changing branch needs its own.
void Marti::martiInjectors(Request& r, Response& w) const {
  switch (r.method()) {
    case http::verb::get: {
      JsonText j;
      j.beginArray();
      if (d_.injectors) {
        for (const Injector& i : d_.injectors->injectorsFor(r.pathValue("uid"))) injectorJSON(j, i);
      }
      j.endArray();
      envelopeReply(w, 200, kInjectorType, j.text());
      return;
    }
    case http::verb::post:
    case http::verb::put:
      injectorAdd(r, w);
      return;
    case http::verb::delete_:
      injectorDelete(r, w);
      return;
    default:
      // Without a frame the response is left as it came in.
      if (d_.frame) d_.frame->martiUnknown(w, r);
      return;
  }
}

// POST and PUT both end here. Faults of the request are answered with 400 before the store is
// looked at.
void Marti::injectorAdd(Request& r, Response& w) const {
  if (!requireAdmin(r, w)) return;
  Injector inj;
  if (!readJSON(r, inj) || inj.uid.empty() || inj.toInject.empty() || inj.toInject.size() > kMaxInjectBytes) {
    apiError(w, 400, "expected uid and toInject up to 8 KB");
    return;
  }
  // The parse only tests that the fragment is well formed; the text is stored as it was sent.
  if (auto parsed = parseFragment(inj.toInject); !parsed) {
    apiError(w, 400, "toInject must be well-formed XML: " + parsed.error().message());
    return;
  }
  if (!d_.injectors) {
    apiError(w, 500, "injectors: the store is not open");
    return;
  }
  // Set after the body is read, so the id comes from the uid and the fragment whatever the caller
  // sent.
  inj.id = injectorID(inj.uid, inj.toInject);
  if (auto st = d_.injectors->Put(inj); !st) {
    apiError(w, 500, st.error());
    return;
  }
  // The answer is a list of one, the same shape the GET gives.
  JsonText j;
  j.beginArray();
  injectorJSON(j, inj);
  j.endArray();
  envelopeReply(w, 200, kInjectorType, j.text());
}

void Marti::injectorDelete(Request& r, Response& w) const {
  if (!requireAdmin(r, w)) return;
  // A uid in the query wins over the one in the path.
  std::string uid = r.query("uid").value_or("");
  if (uid.empty()) uid = r.pathValue("uid");
  // Without a UID the removal covers every injector (narrowed by toInject
  // when given): TAK's administration tools clear the table this way.
  const std::string toInject = r.query("toInject").value_or("");
  int removed = 0;
  if (d_.injectors) {
    for (const Injector& i : d_.injectors->injectorsFor(uid)) {
      // Compares the exact text, so a fragment that differs only in spacing is not removed.
      if (!toInject.empty() && i.toInject != toInject) continue;
      // Removal stops at the first failure; injectors already deleted stay deleted although the
      // answer is 500.
      if (auto st = d_.injectors->Delete(i.id); !st) {
        apiError(w, 500, st.error());
        return;
      }
      ++removed;
    }
  }
  // Also the answer when no store is open.
  if (removed == 0) {
    apiError(w, 404, "no injector matched");
    return;
  }
  w.result(http::status::ok);
  w.body().clear();
}

}  // namespace kelb::server
