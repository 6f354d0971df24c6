/*
 * Sends each registration to the router, the description list, or both. Mistakes are collected as
 * texts instead of stopping the caller, so a bad pattern loses only its own route.
 */
#include "server/http/routes.hpp"

namespace kelb::server {

// An adder built without a table drops the registration silently.
void RouteAdder::operator()(std::string_view pattern, Handler h, RouteOptions opts) const {
  if (table_) table_->add(level_, pattern, std::move(h), std::move(opts));
}

void RouteTable::add(Access level, std::string_view pattern, Handler h, RouteOptions opts) {
  mount(level, level != Access::Public, pattern, std::move(h), std::move(opts), true);
}

void RouteTable::handle(std::string_view pattern, Handler h, RouteOptions opts) {
  mount(Access::Public, false, pattern, std::move(h), std::move(opts), false);
}

// Nothing reaches the router, so conflicts with mounted patterns are not detected here.
void RouteTable::document(Access level, std::string_view pattern, std::string_view name,
                          std::vector<std::string> methods) {
  auto p = Pattern::Parse(pattern);
  if (!p) {
    errors_.push_back(p.error().message());
    return;
  }
  docs_.push_back(
      {p->method, p->path, level, std::string(name), std::string(name), p->valueNames(), std::move(methods)});
}

void RouteTable::mount(Access level, bool guarded, std::string_view pattern, Handler h, RouteOptions opts,
                       bool record) {
  auto p = Pattern::Parse(pattern);
  if (!p) {
    errors_.push_back(p.error().message());
    return;
  }
  // Copied from opts before the next statement moves it into the route.
  RouteDoc doc{
      p->method,       p->path,     level, opts.name, opts.summary.empty() ? opts.name : opts.summary,
      p->valueNames(), opts.methods};
  Route r{level, guarded, std::move(h), std::move(opts)};
  // Recording comes after this succeeds, so a conflicting route never appears in the description.
  if (auto st = router_.Add(*p, std::move(r)); !st) {
    errors_.push_back(st.error().message());
    return;
  }
  if (record) docs_.push_back(std::move(doc));
}

}  // namespace kelb::server
