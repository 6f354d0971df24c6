/*
 * Holds what the dashboard's handlers share and the table that makes them reachable. The helpers
 * parse numbers strictly, bound time spans, supply a configuration that is never null, check group
 * names and keep one hub client that stands for posts made through the API. Routes then binds each
 * path to a member function, with its options, through the adder for the kind of caller. It must
 * be called on a Dashboard already owned by a shared_ptr, because the handlers it registers share
 * that ownership.
 */
#include "server/dashboard/dashboard.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"
#include "server/dashboard/view_cache.hpp"
#include "server/files/files.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server {

// Takes the text only if all of it is one decimal number that fits 64 bits. "+12" gives 12 and
// "-3" gives -3, while "", "12x", " 12" and an overflowing value give nothing. Negative results
// are possible, so a caller that needs a positive number must test for it, as apiKick does.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  std::string_view digits = text;
  // std::from_chars knows the minus sign but refuses a plus, so that one is taken off first. A
  // lone "+" then leaves no digits and fails.
  if (digits.front() == '+') digits.remove_prefix(1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

cot::Time secondsBefore(cot::Time now, std::int64_t seconds) {
  // Two hundred years reach past every stored time and stay inside the
  // nanosecond range of a duration.
  constexpr std::int64_t kMax = std::int64_t{200} * 366 * 24 * 3600;
  // The limit is 200 * 366 * 24 * 3600 = 6,324,480,000 s, about 6.3e18 ns, where a signed 64-bit
  // count ends near 9.2e18. Clamping has to come before the subtraction, since a larger value
  // could overflow when converted to nanoseconds.
  if (seconds > kMax) seconds = kMax;
  // A negative span counts as zero, so the result is never later than now.
  if (seconds < 0) seconds = 0;
  return now - std::chrono::seconds(seconds);
}

Dashboard::Dashboard(DashboardDeps deps) : d_(std::move(deps)), views_(std::make_unique<ViewCache>()) {}

// Defined here because deleting through a unique_ptr needs the complete ViewCache, which
// view_cache.hpp provides.
Dashboard::~Dashboard() = default;

// Falls back to a default Config when no provider is set or the provider returns null. Callers
// rely on this and dereference the result unchecked, as the body limits in Routes do. The
// shared_ptr keeps the returned configuration alive while it is in use.
std::shared_ptr<const Config> Dashboard::config() const {
  if (d_.config) {
    if (auto c = d_.config()) return c;
  }
  return std::make_shared<const Config>();
}

// Returns the error to answer with, or nothing when the names may be used. The count is tested
// before any lookup, then existence, then membership. An administrator skips only the last step,
// so an unknown group gives 400 to everyone, and an existing group the caller is not in gives 403
// to the others.
std::optional<Dashboard::LinkError> Dashboard::checkGroups(const IdentityPtr& id,
                                                           const std::vector<std::string>& names) {
  if (names.size() > kMaxNamedGroups) return LinkError{400, "too many groups"};
  if (names.empty()) return std::nullopt;
  for (const std::string& n : names) {
    // Without a directory every name counts as unknown. This also guarantees that d_.dir is set by
    // the time the membership test uses it.
    if (!d_.dir || !d_.dir->Group(n)) return LinkError{400, "no such group " + quoteText(n)};
  }
  if (id && id->Admin) return std::nullopt;
  const std::vector<std::string> mine = d_.dir->identityGroups(id);
  for (const std::string& n : names) {
    if (std::find(mine.begin(), mine.end(), n) == mine.end())
      return LinkError{403, "you are not in group " + quoteText(n)};
  }
  return std::nullopt;
}

// Creates the client on first use and hands the same one to later callers until it is closed. The
// lock covers both the test and the creation, so two simultaneous requests cannot each add a
// client. Returns null when there is no hub, no factory or the factory yields nothing.
ClientPtr Dashboard::apiClient() {
  std::lock_guard lk(apiMu_);
  if (apiSrc_ && !apiSrc_->IsClosed()) return apiSrc_;
  // The closed client is taken out of the hub before a successor is made, so replacements do not
  // pile up there.
  if (apiSrc_ && d_.hub) d_.hub->Remove(apiSrc_);
  apiSrc_.reset();
  if (!d_.relayClient || !d_.hub) return nullptr;
  // If this fails, apiSrc_ stays empty and the next call tries again.
  ClientPtr c = d_.relayClient("api", "REST API", "api");
  if (!c) return nullptr;
  // Nothing is ever delivered to it: it only stands for what the API posts.
  c->SetFilter([](const Message&) { return false; });
  // Added only once the filter is set, so no message can reach the client in between.
  d_.hub->Add(c);
  apiSrc_ = c;
  return c;
}

// Registers every dashboard route. The adder chosen (pub, user, client or admin) sets who may
// call, and the handler decides what that caller gets to see. In each entry .name repeats the name
// of the handler's member function.
void Dashboard::Routes(const RouteAdders& add) {
  // Throws std::bad_weak_ptr if no shared_ptr owns this object. Each handler holds a copy of self,
  // so the Dashboard lives as long as any registered handler does.
  auto self = shared_from_this();
  // Turns a member function taking only a request and a response into a callable. A handler with
  // further arguments, such as martiExportKML, needs a lambda of its own.
  auto bind = [self](void (Dashboard::*fn)(Request&, Response&)) {
    return [self, fn](Request& r, Response& w) { ((*self).*fn)(r, w); };
  };
  // Password checks, files of the data directory, key generation and the
  // stores all may block.
  add.pub("POST /api/login", bind(&Dashboard::apiLogin),
          {.name = "apiLogin", .summary = "Sign in to the dashboard", .blocking = true});
  add.pub("POST /api/logout", bind(&Dashboard::apiLogout),
          {.name = "apiLogout", .summary = "Sign out of the dashboard"});
  add.user("GET /api/me", bind(&Dashboard::apiMe),
           {.name = "apiMe", .summary = "The signed-in account", .blocking = true});
  add.user("PUT /api/me/password", bind(&Dashboard::apiMePassword),
           {.name = "apiMePassword", .summary = "Change your own password", .blocking = true});
  add.user("GET /api/status", bind(&Dashboard::apiStatus),
           {.name = "apiStatus", .summary = "Summary of the running server", .blocking = true});
  add.admin("GET /api/peers", bind(&Dashboard::apiPeers),
            {.name = "apiPeers", .summary = "Live state of the server links"});

  add.user("GET /api/connect", bind(&Dashboard::apiConnect),
           {.name = "apiConnect", .summary = "How TAK clients connect", .blocking = true});
  add.user("POST /api/connect/enroll", bind(&Dashboard::apiEnrollToken),
           {.name = "apiEnrollToken", .summary = "Create an enrollment code", .blocking = true});
  add.user("GET /api/qr", bind(&Dashboard::apiQR), {.name = "apiQR", .summary = "A QR code of any text"});
  add.client("GET /api/package", bind(&Dashboard::apiPackage),
             {.name = "apiPackage", .summary = "Download a connection package", .blocking = true});
  // The same handler as /api/package, registered through a different adder, so a change to
  // apiPackage affects both kinds of caller.
  add.user("GET /package", bind(&Dashboard::apiPackage),
           {.name = "apiPackage", .summary = "Download a connection package", .blocking = true});
  add.user("POST /api/package/link", bind(&Dashboard::apiPackageLink),
           {.name = "apiPackageLink", .summary = "A one-time download link to a connection package"});
  // Links are created through add.user above but followed through add.pub here, so the handler
  // cannot count on a signed-in identity.
  add.pub("GET /dl/", bind(&Dashboard::downloadByLink),
          {.name = "downloadByLink",
           .summary = "Download a connection package by its one-time link",
           .blocking = true});
  add.pub("GET /api/ca.pem", bind(&Dashboard::apiCA), {.name = "apiCA", .summary = "The CA certificate"});
  add.pub("GET /api/truststore.p12", bind(&Dashboard::apiTrustStore),
          {.name = "apiTrustStore", .summary = "The truststore with the CA certificate", .blocking = true});

  // Open to users because apiClients itself drops each client that seesClient refuses.
  add.user("GET /api/clients", bind(&Dashboard::apiClients),
           {.name = "apiClients", .summary = "Connected clients"});
  // The name in braces is the key the handler passes to pathValue, here "id" and for devices
  // "uid". Renaming it means changing the handler as well.
  add.admin("DELETE /api/clients/{id}", bind(&Dashboard::apiKick),
            {.name = "apiKick", .summary = "Disconnect a client"});
  add.user("GET /api/devices", bind(&Dashboard::apiDevices),
           {.name = "apiDevices", .summary = "Devices the server has seen"});
  add.admin("DELETE /api/devices/{uid}", bind(&Dashboard::apiDeviceDelete),
            {.name = "apiDeviceDelete", .summary = "Forget a device", .blocking = true});

  add.user("GET /api/cot/latest", bind(&Dashboard::apiLatest),
           {.name = "apiLatest", .summary = "Last-known events"});
  add.user("GET /api/cot/history", bind(&Dashboard::apiHistory),
           {.name = "apiHistory", .summary = "Stored events", .blocking = true});
  add.user("GET /api/tracks", bind(&Dashboard::apiTracks), {.name = "apiTracks", .summary = "Recent tracks"});
  add.user("GET /api/kml", bind(&Dashboard::apiKML),
           {.name = "apiKML", .summary = "Tracks as KML", .blocking = true});
  // Two paths times two methods make four routes. The method strings end in a space because they
  // are joined directly to the path, giving for example "GET /Marti/TracksKML". The handler
  // captures only self, not the loop variables.
  for (const char* path : {"/Marti/ExportMissionKML", "/Marti/TracksKML"}) {
    for (const char* method : {"GET ", "POST "}) {
      add.client(std::string(method) + path,
                 [self](Request& r, Response& w) { self->martiExportKML(r, w, "export.kml"); },
                 {.name = "martiExportKML", .summary = "Tracks as KML", .blocking = true});
    }
  }

  add.user("POST /api/cot", bind(&Dashboard::apiPostCoT),
           {.name = "apiPostCoT", .summary = "Publish raw CoT", .bodyLimit = [self] {
              // The limit is a function, so it reads the configuration each time it is called, and
              // a changed maxMessageBytes needs no new registration.
              const std::int64_t max = self->config()->limits.maxMessageBytes;
              // A limit of zero or less falls back to 8 << 20 = 8,388,608 bytes, which also keeps
              // a negative value from turning into a huge size_t.
              return static_cast<size_t>(max > 0 ? max : 8 << 20);
            }});
  add.user("POST /api/chat", bind(&Dashboard::apiChat),
           {.name = "apiChat", .summary = "Send a chat message"});
  add.user("POST /api/markers", bind(&Dashboard::apiMarker),
           {.name = "apiMarker", .summary = "Put a marker on the map"});
  add.user("DELETE /api/cot/{uid}", bind(&Dashboard::apiDeleteEvent),
           {.name = "apiDeleteEvent", .summary = "Delete a map item"});

  add.user("GET /api/stream", bind(&Dashboard::apiStream),
           {.name = "apiStream", .summary = "Live events (WebSocket)"});
  add.admin("GET /api/logs", bind(&Dashboard::apiLogs), {.name = "apiLogs", .summary = "Recent log lines"});
  add.admin("GET /api/logs/stream", bind(&Dashboard::apiLogStream),
            {.name = "apiLogStream", .summary = "Live log lines (WebSocket)"});
  add.user("GET /api/emergencies", bind(&Dashboard::apiEmergencies),
           {.name = "apiEmergencies", .summary = "Active emergencies"});

  add.admin("GET /api/users", bind(&Dashboard::apiUsers), {.name = "apiUsers", .summary = "Every account"});
  add.admin("POST /api/users", bind(&Dashboard::apiUserCreate),
            {.name = "apiUserCreate", .summary = "Create an account", .blocking = true});
  add.admin("GET /api/users/{name}", bind(&Dashboard::apiUserGet),
            {.name = "apiUserGet", .summary = "One account"});
  add.admin("PUT /api/users/{name}", bind(&Dashboard::apiUserUpdate),
            {.name = "apiUserUpdate", .summary = "Change an account", .blocking = true});
  add.admin("DELETE /api/users/{name}", bind(&Dashboard::apiUserDelete),
            {.name = "apiUserDelete", .summary = "Delete an account", .blocking = true});
  add.admin("POST /api/users/{name}/revoke", bind(&Dashboard::apiUserRevoke),
            {.name = "apiUserRevoke", .summary = "Revoke every certificate of an account", .blocking = true});
  add.admin("POST /api/certs/{serial}/revoke", bind(&Dashboard::apiCertRevoke),
            {.name = "apiCertRevoke", .summary = "Revoke one certificate", .blocking = true});
  // Listing groups goes through add.user, while creating and deleting them below is left to
  // administrators.
  add.user("GET /api/groups", bind(&Dashboard::apiGroups), {.name = "apiGroups", .summary = "Groups"});
  add.admin("POST /api/groups", bind(&Dashboard::apiGroupCreate),
            {.name = "apiGroupCreate", .summary = "Create a group", .blocking = true});
  add.admin("DELETE /api/groups/{name}", bind(&Dashboard::apiGroupDelete),
            {.name = "apiGroupDelete", .summary = "Delete a group", .blocking = true});
  add.user("GET /api/tokens", bind(&Dashboard::apiTokens), {.name = "apiTokens", .summary = "API tokens"});
  add.user("POST /api/tokens", bind(&Dashboard::apiTokenCreate),
           {.name = "apiTokenCreate", .summary = "Create an API token", .blocking = true});
  add.user("DELETE /api/tokens/{id}", bind(&Dashboard::apiTokenDelete),
           {.name = "apiTokenDelete", .summary = "Delete an API token", .blocking = true});
  add.admin("GET /api/settings", bind(&Dashboard::apiSettings),
            {.name = "apiSettings", .summary = "The configuration, secrets masked", .blocking = true});
  // maxBody is a constant fixed at registration, unlike the bodyLimit functions, which work from
  // the current configuration.
  add.admin("PUT /api/settings", bind(&Dashboard::apiSettingsUpdate),
            {.name = "apiSettingsUpdate",
             .summary = "Change the configuration",
             .maxBody = kMaxSettingsBody,
             .blocking = true});
  // The last segment keeps this apart from the revoke route: even with "server" as the serial, no
  // path matches both patterns.
  add.admin("POST /api/certs/server/renew", bind(&Dashboard::apiRenewServerCert),
            {.name = "apiRenewServerCert", .summary = "Issue a new server certificate", .blocking = true});
  add.admin("GET /api/backup", bind(&Dashboard::apiBackup),
            {.name = "apiBackup", .summary = "Download a backup of the data directory", .blocking = true});

  // Uploads stream into the file store like the TAK upload's.
  add.user("GET /api/files", bind(&Dashboard::apiFiles), {.name = "apiFiles", .summary = "Stored files"});
  // The cap is worked out from the configuration current at the time of the call. The temporary
  // shared_ptr from config() lives until uploadBodyCap returns, so the reference passed to it
  // stays valid.
  add.user("POST /api/files", bind(&Dashboard::apiFileUpload),
           {.name = "apiFileUpload",
            .summary = "Upload a file",
            .bodyLimit = [self] { return uploadBodyCap(*self->config()); },
            .blocking = true,
            .streamBody = true});
  add.user("PUT /api/files/{uid}", bind(&Dashboard::apiFileUpdate),
           {.name = "apiFileUpdate", .summary = "Change a file's metadata", .blocking = true});
  add.user("POST /api/files/{uid}/share", bind(&Dashboard::apiFileShare),
           {.name = "apiFileShare", .summary = "Send a file to TAK clients"});
  add.user("GET /api/missions", bind(&Dashboard::apiMissions),
           {.name = "apiMissions", .summary = "Missions"});
  add.user("POST /api/missions", bind(&Dashboard::apiMissionCreate),
           {.name = "apiMissionCreate", .summary = "Create a mission", .blocking = true});
  add.user("GET /api/missions/{name}", bind(&Dashboard::apiMissionGet),
           {.name = "apiMissionGet", .summary = "One mission with its changes, logs and subscriptions"});
  add.user("DELETE /api/missions/{name}", bind(&Dashboard::apiMissionDelete),
           {.name = "apiMissionDelete", .summary = "Delete a mission", .blocking = true});
  add.user("GET /api/video", bind(&Dashboard::apiVideos), {.name = "apiVideos", .summary = "Video feeds"});
  add.user("POST /api/video", bind(&Dashboard::apiVideoCreate),
           {.name = "apiVideoCreate", .summary = "Add a video feed", .blocking = true});
  add.user("POST /api/video/{uid}/share", bind(&Dashboard::apiVideoShare),
           {.name = "apiVideoShare", .summary = "Announce a video feed to TAK clients"});

  add.admin("GET /api/profiles", bind(&Dashboard::apiProfiles),
            {.name = "apiProfiles", .summary = "Profile items pushed to devices"});
  add.admin("POST /api/profiles", bind(&Dashboard::apiProfileCreate),
            {.name = "apiProfileCreate", .summary = "Add a profile item", .blocking = true});
  add.admin("DELETE /api/profiles/{id}", bind(&Dashboard::apiProfileDelete),
            {.name = "apiProfileDelete", .summary = "Delete a profile item", .blocking = true});
  add.admin("GET /api/plugins", bind(&Dashboard::apiPlugins),
            {.name = "apiPlugins", .summary = "ATAK plugin packages of the app repository"});
  // Uses the same cap and body streaming as the file upload, so a change to uploadBodyCap moves
  // both limits, but only administrators may call it.
  add.admin("POST /api/plugins", bind(&Dashboard::apiPluginUpload),
            {.name = "apiPluginUpload",
             .summary = "Upload an ATAK plugin package",
             .bodyLimit = [self] { return uploadBodyCap(*self->config()); },
             .blocking = true,
             .streamBody = true});
  add.admin("DELETE /api/plugins/{id}", bind(&Dashboard::apiPluginDelete),
            {.name = "apiPluginDelete", .summary = "Delete an ATAK plugin package", .blocking = true});
}

}  // namespace kelb::server
