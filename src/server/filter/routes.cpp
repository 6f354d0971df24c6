/*
 * Registers two user routes on the adders it is given: one returns the image embedded in a cached
 * event, the other upgrades a request to a WebSocket and attaches it to the interceptor set. Both
 * look at the caller's identity before handing anything out, the first through visibleTo, the
 * second through mayIntercept with the configuration current at that request. The handlers keep
 * raw Hub and InterceptorSet pointers copied from the deps, so both objects must outlive the
 * routes.
 */
#include "server/filter/routes.hpp"
#include "server/hub/text.hpp"

#include <charconv>

#include "server/filter/images.hpp"
#include "server/http/auth.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

bool mayIntercept(const Identity* id, const Config& cfg) {
  if (!id) return false;
  if (id->Admin) return true;
  if (id->Name.empty() || id->Anon) return false;
  // Only an account the supervisor made carries the mark: a user who merely
  // has such a name is an ordinary user.
  if (!id->Plugin) return false;
  // A plugin configured as "Weather" matches the account "plugin-weather". The configured name
  // alone is lowered, so an account name with capitals matches nothing. Entries without a name are
  // skipped, or a bare "plugin-" would pass.
  for (const PluginConfig& p : cfg.plugins) {
    if (!p.name.empty() && id->Name == "plugin-" + LowerASCII(p.name)) return true;
  }
  return false;
}

std::chrono::milliseconds interceptTimeout(const std::optional<std::string>& value) {
  constexpr std::chrono::milliseconds kDefault{250};
  if (!value || value->empty()) return kDefault;
  long long ms = 0;
  auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), ms);
  // The whole text must be the number: "250ms" stops short of the end and gives the default, as do
  // "0", "5001" and a value too large for long long.
  if (ec != std::errc() || p != value->data() + value->size() || ms < 1 || ms > 5000) return kDefault;
  return std::chrono::milliseconds(ms);
}

// Everyone is tested first, so a message to everyone is visible even with a null identity.
bool visibleTo(const Identity* id, const Message& m) {
  return m.Everyone || visibleTo(id, m.Groups);
}

void FilterRoutes(const RouteAdders& add, FilterRouteDeps deps) {
  Hub* hub = deps.hub;
  add.user("GET /api/cot/{uid}/image",
           [hub](Request& r, Response& w) {
             MessagePtr m = hub ? hub->CachedEvent(r.pathValue("uid")) : MessagePtr{};
             std::optional<EventImage> img;
             if (m && visibleTo(identityOf(r).get(), *m)) img = imageOf(m->Event);
             if (!img) {
               // The same answer for an invisible object as for a missing one.
               apiError(w, 404, "no image for that object");
               return;
             }
             w.result(200);
             // Type and bytes both come out of the event, so the sandbox policy and nosniff keep a
             // browser from running them as a page of this site.
             w.set("Content-Type", img->type);
             w.set("Content-Security-Policy", "sandbox");
             w.set("X-Content-Type-Options", "nosniff");
             // The answer depends on who asks, so shared caches must not store it.
             w.set("Cache-Control", "private, max-age=60");
             w.body() = std::move(img->bytes);
             w.prepare_payload();
           },
           {.name = "apiEventImage", .summary = "The image embedded in a cached event"});

  add.user("GET /api/plugins/intercept",
           [deps](Request& r, Response& w) {
             // Without a config source the default Config lists no plugins, which leaves
             // administrators as the only ones admitted.
             const std::shared_ptr<const Config> cfg =
                 deps.config ? deps.config() : std::make_shared<const Config>();
             const IdentityPtr id = identityOf(r);
             if (!mayIntercept(id.get(), *cfg)) {
               apiError(w, 403, "only server plugins and administrators can intercept messages");
               return;
             }
             if (!deps.interceptors || !deps.accept) {
               apiError(w, 503, "message interceptors are not available on this server");
               return;
             }
             // An interceptor sees and may change every message: never for a
             // page of another site that an administrator's browser opened.
             if (refuseCrossOrigin(r, w, deps.log, "cross-origin interceptor socket refused")) return;
             const std::chrono::milliseconds timeout = interceptTimeout(r.query("timeoutMs"));
             const std::string rawTypes = r.query("types").value_or("");
             std::vector<std::string> types = splitList(rawTypes);
             InterceptorSet* set = deps.interceptors;
             std::string name = id->Name;
             deps.accept(r, w,
                         [set, name = std::move(name), types = std::move(types), timeout,
                          rawTypes](std::shared_ptr<InterceptSocket> sock) mutable {
                           InterceptorPtr ic =
                               set->Attach(std::move(name), std::move(types), timeout, sock, rawTypes);
                           // Attach runs before Start, so the first message already finds its
                           // interceptor. The read callback holds a weak reference and drops
                           // messages once the interceptor is gone; the end callback holds a
                           // strong one, so Detach gets the very pointer Attach returned.
                           std::weak_ptr<Interceptor> weak = ic;
                           sock->Start(
                               [weak](std::string_view msg) {
                                 if (auto p = weak.lock()) p->OnMessage(msg);
                               },
                               [set, ic] { set->Detach(ic); });
                         });
           },
           {.name = "apiPluginIntercept", .summary = "Attach a message interceptor (WebSocket)"});
}

}  // namespace kelb::server
