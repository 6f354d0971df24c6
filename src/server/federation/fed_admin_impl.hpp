// Inside the federation administration API: the handlers' shared object,
// the TAK envelope replies and the typed reading of JSON request bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "server/federation/fed_admin.hpp"

namespace kelb::server::fedadmin {

// Request body caps.
inline constexpr size_t kSmallBody = 64 << 10;
inline constexpr size_t kLargeBody = 1 << 20;

// The JSON value of a request body; none when it is not JSON.
std::optional<boost::json::value> parseBody(const Request& r);

// A JSON number as a 64-bit integer: fractions are refused unless
// truncate (then cut toward zero); a value outside the range is refused.
std::optional<std::int64_t> toInt64(const boost::json::value& v, bool truncate);

// Typed members of a JSON object: an absent or null member reads as none,
// a member of another type marks the reader bad.
class Members {
 public:
  explicit Members(const boost::json::object& o) : o_(o) {}
  std::optional<std::string> str(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  std::optional<std::int64_t> integer(std::string_view key);
  std::optional<Strings> strings(std::string_view key);
  const boost::json::value* get(std::string_view key) const;
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

 private:
  const boost::json::object& o_;
  bool ok_ = true;
};

class FedAdmin {
 public:
  explicit FedAdmin(FedAdminDeps d) : d_(std::move(d)) {}
  const FedAdminDeps& deps() const { return d_; }
  std::shared_ptr<const Config> cfg() const { return d_.config(); }
  SeenFederates* seen() const { return d_.seen ? d_.seen() : nullptr; }

  // The TAK envelope of data, and of an error text.
  void reply(Response& w, std::string_view type, const boost::json::value& data) const;
  void error(Response& w, int status, std::string_view message) const;
  // The envelope of data that is JSON text already.
  void replyText(Response& w, std::string_view type, std::string_view data) const;
  // The envelope of one federate view.
  void replyFederate(Response& w, const FederateConfig& f) const;
  // Who made the request, for log lines.
  static std::string by(const Request& r);

  // ---- federates and groups
  void federates(Request& r, Response& w);
  void details(Request& r, Response& w);
  void detailsUpdate(Request& r, Response& w);
  void remove(Request& r, Response& w);
  void groupsGet(Request& r, Response& w);
  void groupsAdd(Request& r, Response& w);
  void groupsRemove(Request& r, Response& w);
  void groupMap(Request& r, Response& w);
  void hopLimits(Request& r, Response& w);
  void remoteGroups(Request& r, Response& w);
  void contacts(Request& r, Response& w);
  void missions(Request& r, Response& w);

  // ---- CA policies, certificates, configuration, small routes
  void caGroupsGet(Request& r, Response& w);
  void caGroupsAdd(Request& r, Response& w);
  void caGroupsRemove(Request& r, Response& w);
  void caHops(Request& r, Response& w);
  void caTokenAuth(Request& r, Response& w);
  void certificates(Request& r, Response& w);
  void certificateAdd(Request& r, Response& w);
  void certificateDelete(Request& r, Response& w);
  void fedNum(Request& r, Response& w);
  void clearEvents(Request& r, Response& w);
  void caDownloadEnabled(Request& r, Response& w);
  void caDownload(Request& r, Response& w);
  void configGet(Request& r, Response& w);
  void configPut(Request& r, Response& w);
  void configVerify(Request& r, Response& w);

  // ---- outgoing connections
  void outgoingList(Request& r, Response& w);
  void outgoingGet(Request& r, Response& w);
  void outgoingSave(Request& r, Response& w, bool create);
  void outgoingDelete(Request& r, Response& w);
  void outgoingStatus(Request& r, Response& w, bool change);

 private:
  // The seen record of a federate: under the comparison form of its id,
  // the id as written, then "link:" + its name; its key, or "".
  std::string seenKeyOf(const FederateConfig& rec) const;
  Result<FederateConfig> update(std::string_view ident, const FederateEdit& edit);

  FedAdminDeps d_;
};

}  // namespace kelb::server::fedadmin
