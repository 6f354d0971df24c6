// The app repository as an ATAK update server under /api/packages, public
// so that devices read it without signing in: the index product.inf (CSV,
// 13 columns), the archive product.infz (the index and the icons), the
// list of ATAK versions, and each APK and icon by its file name, served
// from the file store with ranges and conditional requests.
//
// The index and the archive are built once per ATAK version and kept until
// the packages change (Profiles::Generation), so that no request can make
// the server zip every icon again.
//
//   auto repo = std::make_shared<PackageRepository>(deps);
//   PackageRepository::Routes(repo, table.adder(Access::Public));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/request.hpp"
#include "server/http/routes.hpp"
#include "server/frame/log.hpp"
#include "server/profiles/profiles.hpp"

namespace kelb::server {

class Resources;

struct PackageRepositoryDeps {
  Profiles* profiles = nullptr;
  Resources* res = nullptr;  // where the APKs and icons lie; null: none can be read
  Logger log;
};

// One CSV field as the index writes it: quoted (quotes doubled) when it
// holds a comma, a quote, a CR or LF, or begins with white space.
void appendCSVField(std::string& out, std::string_view field);

class PackageRepository {
 public:
  explicit PackageRepository(PackageRepositoryDeps d) : d_(std::move(d)) {}

  // The routes in their order (GET routes answer HEAD too).
  static void Routes(const std::shared_ptr<PackageRepository>& repo, const RouteAdder& pub);

  // The index for an ATAK version (empty: every version) and the packages
  // it lists, in name order.
  std::pair<std::string, std::vector<Plugin>> productInf(std::string_view atak) const;
  // The archive of the index and the icons of the packages it lists.
  std::string productInfz(std::string_view atak) const;

  // The kept index and archive of a version: shared, never changed.
  struct Built {
    std::shared_ptr<const std::string> inf;
    std::shared_ptr<const std::string> infz;  // null until first asked
    // Icons the archive had to leave out (not copied from another node
    // yet): when one appears, the archive is made again.
    std::vector<std::string> missing;
  };
  Built built(std::string_view atak, bool archive);

  void packagesList(Request& r, Response& w);
  void packagesProductInf(Request& r, Response& w);
  void packagesProductInfz(Request& r, Response& w);
  void packagesRepositories(Request& r, Response& w);
  void packagesFile(Request& r, Response& w);

 private:
  // The packages listed for a version.
  static std::vector<Plugin> listed(const std::vector<Plugin>& all, std::string_view atak);
  static std::string indexOf(const std::vector<Plugin>& listed);
  // The archive, and the icon hashes that could not be read.
  std::pair<std::string, std::vector<std::string>> archiveOf(const std::string& index,
                                                             const std::vector<Plugin>& listed) const;

  PackageRepositoryDeps d_;
  std::mutex mu_;
  uint64_t gen_ = 0;
  // By version as listed: "" for every version, a version some package
  // names, or kOtherVersion for all others (they list the same packages),
  // so the cache never holds more than the packages' versions and two.
  std::map<std::string, Built, std::less<>> cache_;
};

}  // namespace kelb::server
