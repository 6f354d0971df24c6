// GET /api/status on a running server: its members, the clients it counts,
// what it reports of the stores, the certificates and the cache.
#include <sys/utsname.h>

#include <set>

#include "fixture.hpp"
#include "pki/pki.hpp"
#include "server/files/resources.hpp"
#include "server/missions/missions.hpp"

namespace kelb::server::test {
namespace {

class DashStatus : public DashboardTest {
 protected:
  boost::json::object status(const std::string& user = "alice") {
    auto r = get(user, "/api/status");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r);
    return v.is_object() ? v.as_object() : boost::json::object();
  }
  static std::int64_t num(const boost::json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    if (!v) return -1;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
    return -1;
  }
};

TEST_F(DashStatus, MembersClientsAndCertificates) {
  Start();
  ASSERT_TRUE(srv_->Res());
  auto blob = srv_->Res()->Blobs().PutBytes("some stored content");
  ASSERT_TRUE(blob);

  auto o = status();
  const std::set<std::string> want = {"name",
                                      "version",
                                      "address",
                                      "hostname",
                                      "os",
                                      "arch",
                                      "compiler",
                                      "cpus",
                                      "fips",
                                      "started",
                                      "uptimeSeconds",
                                      "clients",
                                      "clientsByKind",
                                      "users",
                                      "devices",
                                      "missions",
                                      "files",
                                      "filesBytes",
                                      "videos",
                                      "historyBytes",
                                      "historyDays",
                                      "historyDropped",
                                      "historyPaused",
                                      "historyUnwritten",
                                      "events",
                                      "delivered",
                                      "bytesOut",
                                      "rateDropped",
                                      "cached",
                                      "emergencies",
                                      "pendingChats",
                                      "memoryBytes",
                                      "tasks",
                                      "dataDir",
                                      "ports",
                                      "allowAnonymous",
                                      "protobuf",
                                      "mesh",
                                      "caSubject",
                                      "caFingerprint",
                                      "caExpires",
                                      "serverCertExpires",
                                      "serverNames",
                                      "peers",
                                      "federation",
                                      "feeds",
                                      "meshtastic",
                                      "profileFilesLeftOut",
                                      "warnings"};
  std::set<std::string> got;
  for (const auto& kv : o) got.insert(std::string(kv.key()));
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.size(), 49u);
  // The warning that anonymous clients are admitted shows exactly while they are.
  const auto& warnings = o.at("warnings").as_array();
  EXPECT_EQ(warnings.empty(), !o.at("allowAnonymous").as_bool());
  for (const auto& w : warnings)
    EXPECT_TRUE(std::string_view(w.as_string()).starts_with("anonymous clients are admitted on")) << w;

  EXPECT_EQ(num(o, "clients"), 0);
  EXPECT_TRUE(o.at("clientsByKind").is_object());
  EXPECT_TRUE(o.at("clientsByKind").as_object().empty());
  EXPECT_EQ(o.at("os").as_string(), "linux");
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(o.at("arch").as_string(), std::string_view(u.machine) == "aarch64" ? "arm64" : "amd64");
  EXPECT_EQ(o.at("peers"), boost::json::array());
  EXPECT_EQ(num(o, "users"), 4);
  EXPECT_EQ(num(o, "files"), 1);
  EXPECT_EQ(num(o, "filesBytes"), 19);
  EXPECT_GE(num(o, "tasks"), 1);
  EXPECT_EQ(o.at("federation").as_object().at("federates"), boost::json::array());
  auto feeds = o.at("feeds").as_array();
  ASSERT_EQ(feeds.size(), 2u);
  EXPECT_EQ(feeds[0].as_object().at("name").as_string(), "adsb");
  EXPECT_EQ(feeds[1].as_object().at("name").as_string(), "ais");
  EXPECT_EQ(o.at("meshtastic").as_object().at("nodes"), boost::json::array());

  // The data directory is shown to administrators only.
  EXPECT_EQ(o.at("dataDir").as_string(), "");
  EXPECT_EQ(status("admin").at("dataDir").as_string(), root_);

  // The CA fingerprint is what openssl computes of the CA certificate.
  const std::string pem = file("ca.pem");
  auto dl = curl({url("/api/ca.pem")});
  ASSERT_EQ(dl.status, 200);
  std::ofstream(pem, std::ios::trunc) << dl.body;
  auto fp = sh("openssl x509 -in " + pem + " -noout -fingerprint -sha256");
  ASSERT_EQ(fp.status, 0) << fp.out;
  std::string printed = fp.out.substr(fp.out.find('=') + 1);
  printed.erase(printed.find_last_not_of("\r\n") + 1);
  EXPECT_EQ(o.at("caFingerprint").as_string(), printed);
  // The server certificate's DNS names come before its addresses.
  pki::Certificate leaf = srv_->PKI()->ServerLeaf();
  boost::json::array names;
  for (const auto& n : leaf.DNSNames()) names.push_back(boost::json::value(n));
  for (const auto& n : leaf.IPAddresses()) names.push_back(boost::json::value(n));
  EXPECT_EQ(o.at("serverNames"), names);
  EXPECT_FALSE(leaf.IPAddresses().empty());

  // A real stream client counts; the posting client of the API does not.
  auto dev = device("alice", "ANDROID-1", "Alpha");
  auto posted = send("alice", "POST", "/api/cot", event("marker-1", "a-u-G"), "application/xml");
  ASSERT_EQ(posted.status, 200) << posted.body;
  o = status();
  EXPECT_EQ(num(o, "clients"), 1);
  EXPECT_EQ(o.at("clientsByKind"), (boost::json::object{{"tcp", 1}}));

  // Stored missions and video feeds count, made as clients make them (the
  // checklist templates' own mission is there from the start).
  const std::int64_t missions = num(o, "missions");
  EXPECT_EQ(missions, static_cast<std::int64_t>(srv_->MissionStore()->Records().Len()));
  EXPECT_EQ(num(o, "videos"), 0);
  for (const char* name : {"Ops", "Logistics"}) {
    auto m = send("alice", "PUT", fmt::format("/Marti/api/missions/{}?creatorUid=ANDROID-1", name), "");
    ASSERT_EQ(m.status / 100, 2) << m.body;
  }
  auto cam = send("alice", "PUT", "/Marti/api/video/cam-1",
                  R"({"feeds":[{"alias":"Gate cam","url":"rtsp://10.1.1.5:8554/live"}]})");
  ASSERT_EQ(cam.status, 200) << cam.body;
  o = status();
  EXPECT_EQ(num(o, "missions"), missions + 2);
  EXPECT_EQ(num(o, "videos"), 1);
}

TEST_F(DashStatus, CachedNeverCountsStaleEventsAndHistoryMatchesItsFolder) {
  Start();
  const cot::Time now = cot::Now();
  const cot::Time staleAt = now + std::chrono::seconds(2);
  auto shortLived =
      fmt::format(R"(<event version="2.0" uid="short-1" type="a-u-G" how="m-g" time="{}" start="{}" )"
                  R"(stale="{}"><point lat="1" lon="2" hae="0" ce="1" le="1"/><detail/></event>)",
                  cot::FormatTime(now), cot::FormatTime(now), cot::FormatTime(staleAt));
  ASSERT_EQ(send("alice", "POST", "/api/cot", event("long-1", "a-u-G"), "application/xml").status, 200);
  ASSERT_EQ(send("alice", "POST", "/api/cot", shortLived, "application/xml").status, 200);
  // Once its stale time has passed, the very next status leaves it out and drops it.
  ASSERT_TRUE(until([&] { return cot::Now() > staleAt + std::chrono::milliseconds(10); }, 10s));
  EXPECT_EQ(num(status(), "cached"), 1);
  EXPECT_FALSE(cached("short-1"));
  EXPECT_TRUE(cached("long-1"));

  // The history folder, as the status reports it, once the writer caught up.
  History* h = srv_->CoTHistory();
  ASSERT_TRUE(h);
  auto folder = [&] {
    std::pair<std::int64_t, std::int64_t> u{0, 0};
    for (const auto& e : fs::directory_iterator(h->dir())) {
      u.first++;
      if (e.is_regular_file()) u.second += static_cast<std::int64_t>(e.file_size());
    }
    return u;
  };
  EXPECT_TRUE(until(
      [&] {
        auto [days, bytes] = folder();
        auto o = status();
        return days >= 1 && bytes > 0 && num(o, "historyDays") == days && num(o, "historyBytes") == bytes;
      },
      10s));
}

// The Files figure follows an upload and a delete at once, the first
// answer included: no recount is waited for.
TEST_F(DashStatus, FilesFollowUploadsAndDeletesAtOnce) {
  Start();
  auto before = status();
  const std::string f = file("upload.bin");
  std::ofstream(f, std::ios::binary | std::ios::trunc) << std::string(1234, 'u');
  auto up = curl({"-u", creds("alice"), "-F", "assetfile=@" + f + ";filename=u.bin", url("/api/files")});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string uid(parse(up).at("uid").as_string());
  auto after = status();
  EXPECT_EQ(num(after, "files"), num(before, "files") + 1);
  EXPECT_EQ(num(after, "filesBytes"), num(before, "filesBytes") + 1234);
  auto del = send("alice", "DELETE", "/api/files/" + uid, "");
  ASSERT_LT(del.status, 300) << del.body;
  auto gone = status();
  EXPECT_EQ(num(gone, "files"), num(before, "files"));
  EXPECT_EQ(num(gone, "filesBytes"), num(before, "filesBytes"));
}

}  // namespace
}  // namespace kelb::server::test
