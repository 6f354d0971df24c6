// GET /api/plugin-pages: the pages of the enabled HTTP plugins that the
// caller may open, in the order of the configuration, whether they run or
// not.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/value.hpp"
#include "server/plugins/proxy.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

void PluginWeb::apiPages(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  const bool admin = id && id->Admin;
  boost::json::array out;
  auto cfg = d_.config ? d_.config() : nullptr;
  if (cfg) {
    for (const PluginConfig& e : cfg->plugins) {
      if (!e.enabled) continue;
      auto m = pluginManifest(d_.dataDir, e);
      if (!m || !m->http || (m->adminOnly && !admin)) continue;
      boost::json::object o;
      o["name"] = e.name;
      o["page"] = m->page.empty() ? e.name : m->page;
      o["url"] = "/plugins/" + escapeSegment(e.name) + "/";
      o["description"] = m->description;
      out.push_back(std::move(o));
    }
  }
  writeJSON(w, 200, boost::json::value(std::move(out)));
}

}  // namespace kelb::server
