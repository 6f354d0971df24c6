// The read-only overview routes (clients, recent events, addresses, status)
// and the data package table with its broadcast, QR code and the mission
// table, on a running server through curl, TLS clients and zbarimg.
#include <boost/json/serialize.hpp>

#include "fixture.hpp"
#include "server/files/resources.hpp"

namespace kelb::server::test {
namespace {

namespace bj = boost::json;

// Compares the list routes with what is connected or stored on a running server, as seen by
// different users. Clients connect over TCP or TLS and packages go up through curl; each list is
// then fetched as JSON and cut down to uids or to a single row. alice and bob share a group, carol
// is in another and the administrator sees both, so the same request gives different rows. The
// package tests start from the hash that an upload answers with and take UID and PrimaryKey from
// its row, since the later requests name the package by one of the three.
std::vector<std::string> uidsOf(const bj::value& list, std::string_view key = "uid") {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list.as_array()) out.emplace_back(e.as_object().at(key).as_string());
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(FtsTest, ClientsAndRecentEventsFollowTheGroups) {
  Start();
  tcpClient("alice", "A-1");
  tlsClient("carol", "C-1");
  // A client that has sent nothing yet.
  const size_t before = srv_->Hub().Clients().size();
  auto key = pki::GenerateECKey();
  ASSERT_TRUE(key);
  // The certificate is issued for bob by the server's own PKI. It is the only thing that ties the
  // connection to a user, as no event is sent on it.
  auto cert = srv_->PKI()->IssueClient(*key, "bob", 30);
  ASSERT_TRUE(cert);
  // Lives until the end of the test, which keeps the connection open while the lists are fetched.
  TakClient silent;
  ASSERT_TRUE(silent.Connect(tls_, true, &*cert, &*key));
  // A finished handshake on the client's side does not mean that the hub has listed the connection
  // yet, so the count is polled until it has grown by one.
  ASSERT_TRUE(until([&] { return srv_->Hub().Clients().size() == before + 1; }));

  auto admin = parse(get("admin", "/Clients"));
  ASSERT_TRUE(admin.is_object()) << admin;
  const auto& rows = admin.at("Clients").as_array();
  // No relay (the API's own client, the listeners) is listed.
  ASSERT_EQ(rows.size(), 3u) << rows;
  std::vector<std::string> uids = uidsOf(admin.at("Clients"));
  // Rows come in the order of connecting, which the indexes 0 and 2 below rely on. A client that
  // has not sent an event is listed with an empty uid and not left out.
  EXPECT_EQ(uids, (std::vector<std::string>{"A-1", "C-1", ""}));
  const auto& a = rows[0].as_object();
  EXPECT_EQ(a.at("callsign").as_string(), "A-1");
  EXPECT_EQ(a.at("ip").as_string(), "127.0.0.1");
  EXPECT_EQ(a.at("user").as_string(), "alice");
  EXPECT_FALSE(a.at("protocol").as_string().empty());
  const auto& s = rows[2].as_object();
  EXPECT_EQ(s.at("callsign").as_string(), "");
  EXPECT_EQ(s.at("user").as_string(), "bob");
  // The time is filled in even though this client never sent an event.
  EXPECT_FALSE(s.at("lastUpdate").as_string().empty());

  // alice (group A) sees her own client and bob's silent one, not carol's.
  auto mine = uidsOf(parse(get("alice", "/Clients")).at("Clients"));
  // The silent connection has no uid, so it is shown to alice by its user's group: bob is in hers.
  EXPECT_EQ(mine, (std::vector<std::string>{"A-1", ""}));
  EXPECT_EQ(uidsOf(parse(get("carol", "/Clients")).at("Clients")), std::vector<std::string>{"C-1"});

  // Recent events: the dashboard's views with their XML, stale ones left out.
  clients_.front()->Send(fmt::format(
      R"(<event version="2.0" uid="OLD-1" type="a-h-G" how="m-g" time="{0}" start="{0}" stale="2001-01-01T00:00:00Z">)"
      R"(<point lat="1" lon="1" hae="0" ce="1" le="1"/><detail/></event>)",
      "2000-01-01T00:00:00Z"));
  auto all = parse(get("admin", "/RecentCoT"));
  ASSERT_TRUE(all.is_array()) << all;
  auto seen = uidsOf(all);
  EXPECT_TRUE(contains(seen, "A-1"));
  EXPECT_TRUE(contains(seen, "C-1"));
  EXPECT_FALSE(contains(seen, "OLD-1"));
  // The loop checks the XML of A-1 only. That the row exists was checked above, so the loop cannot
  // pass by finding nothing.
  for (const auto& v : all.as_array()) {
    if (v.at("uid") == "A-1") {
      EXPECT_NE(std::string(v.at("xml").as_string()).find("<event"), std::string::npos);
    }
  }
  auto alices = uidsOf(parse(get("alice", "/RecentCoT")));
  EXPECT_TRUE(contains(alices, "A-1"));
  EXPECT_FALSE(contains(alices, "C-1"));
  EXPECT_FALSE(contains(uidsOf(parse(get("carol", "/RecentCoT"))), "A-1"));
}

TEST_F(FtsTest, ServiceAddressesAndStatus) {
  Start();
  auto status = parse(get("alice", "/checkStatus"));
  ASSERT_TRUE(status.is_object()) << status;
  // A service that is off is still listed, with port 0 and status false. Comparing the serialized
  // text also fixes the order of the two keys.
  EXPECT_EQ(bj::serialize(status.at("FederationServerService")), R"({"port":0,"status":false})");
  EXPECT_EQ(bj::serialize(status.at("RestAPIService")), fmt::format(R"({{"port":{},"status":true}})", api_));
  EXPECT_EQ(bj::serialize(status.at("SSLDataPackageService")), R"({"port":0,"status":false})");
  // Three of the six entries are compared by content; the size notices one that is added or
  // dropped.
  EXPECT_EQ(status.as_object().size(), 6u);

  // Changes the address on the running server, and the URLs below follow without a restart. An
  // IPv6 address is used because its colons clash with the one before the port.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) {
    c.address = "fd00::5";
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  auto urls = parse(get("alice", "/URL"));
  ASSERT_TRUE(urls.is_object()) << urls;
  // The CoT addresses are just address, colon and port, without brackets. The HTTP ones below are
  // real URLs, where an IPv6 address has to stand in brackets.
  EXPECT_EQ(urls.at("COTURL").as_string(), fmt::format("fd00::5:{}", tcp_));
  EXPECT_EQ(urls.at("SSLCOTURL").as_string(), fmt::format("fd00::5:{}", tls_));
  EXPECT_EQ(urls.at("DATAPACKAGEURL").as_string(), fmt::format("http://[fd00::5]:{}", http_));
  // A port that is turned off still gives an address, ending in 0, rather than an empty string or
  // a missing key.
  EXPECT_EQ(urls.at("SSLDATAPACKAGEURL").as_string(), "https://[fd00::5]:0");
  EXPECT_EQ(urls.at("APIURL").as_string(), fmt::format("http://[fd00::5]:{}", api_));
}

// Adds access to the package table to FtsTest: upload writes to it, packages reads it as a given
// user and row picks one entry. They hand back plain values and assert nothing, so the tests can
// use them for refusals and hidden packages too.
class FtsPackages : public FtsTest {
 protected:
  // Uploads content as user, multipart or raw; the answer.
  CurlResult upload(const std::string& user, const std::string& content, bool multipart,
                    const std::string& query = "?filename=map.zip&creatorUid=X") {
    const std::string f = file("map.zip");
    // The stream is a temporary and closes at the end of the statement, so the content is on disk
    // before curl reads it. Each upload overwrites the same file.
    std::ofstream(f, std::ios::binary | std::ios::trunc) << content;
    std::vector<std::string> args{"-u", creds(user)};
    if (multipart) {
      // With -F the file is a form part named assetfile. The other branch sends it as the whole
      // body, and --data-binary keeps curl from stripping line breaks as --data would.
      args.insert(args.end(), {"-F", "assetfile=@" + f});
    } else {
      args.insert(args.end(), {"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + f});
    }
    args.push_back(url("/DataPackageTable" + query));
    return curl(args);
  }
  bj::array packages(const std::string& user) {
    auto v = parse(get(user, "/DataPackageTable"));
    return v.is_object() ? v.at("DataPackages").as_array() : bj::array();
  }
  // Empty when no row in this user's table has the hash, be it deleted or hidden from them, so the
  // result depends on who asks.
  std::optional<bj::object> row(const std::string& user, const std::string& hash) {
    for (const auto& e : packages(user)) {
      if (e.at("Hash") == hash.c_str()) return e.as_object();
    }
    return std::nullopt;
  }
};

TEST_F(FtsPackages, UploadListChangeAndDelete) {
  // The argument is spliced into the configuration and so starts with a comma. The 1 MB limit is
  // what the oversized uploads below run into.
  Start(R"(, "limits": {"maxUploadMB": 1})");
  auto multi = upload("alice", "PK-multipart-content", true);
  ASSERT_EQ(multi.status, 200) << multi.body;
  ASSERT_EQ(multi.body.size(), 64u) << multi.body;
  auto raw = upload("alice", "PK-raw-content", false);
  ASSERT_EQ(raw.status, 200) << raw.body;
  const std::string hash = raw.body;

  auto r = row("alice", hash);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("Privacy"), 0);
  EXPECT_EQ(r->at("Keywords"), "missionpackage");
  EXPECT_EQ(r->at("Name"), "map.zip");
  EXPECT_EQ(r->at("CreatorUid"), "X");
  EXPECT_EQ(r->at("SubmissionUser"), "alice");
  // "PK-raw-content" has 14 characters: the size is that of the stored bytes.
  EXPECT_EQ(r->at("Size"), 14);
  EXPECT_TRUE(std::string(r->at("SubmissionDateTime").as_string()).ends_with("Z"));
  // Each of the three names is needed later: PrimaryKey for PUT, the hash for DELETE, and the UID
  // to look in the store itself once the row is gone.
  const std::string uid(r->at("UID").as_string());
  const int64_t key = r->at("PrimaryKey").as_int64();
  EXPECT_TRUE(row("alice", multi.body));
  // The download of the TAK sync routes, on the same port.
  auto dl = get("alice", "/Marti/sync/content?hash=" + hash);
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "PK-raw-content");
  // carol (group B) sees neither.
  EXPECT_TRUE(packages("carol").empty());

  // A plain file of the TAK sync upload is no package.
  const std::string plain = file("plain.txt");
  std::ofstream(plain) << "not a package";
  auto sync = curl({"-u", creds("alice"), "-F", "assetfile=@" + plain, url("/Marti/sync/upload?name=plain.txt")});
  ASSERT_EQ(sync.status, 200) << sync.body;
  // Still the two uploads from the top; the text file is stored but not listed.
  EXPECT_EQ(packages("alice").size(), 2u);

  // Over the upload limit.
  EXPECT_EQ(upload("alice", std::string(1536 * 1024, 'x'), false).status, 413);
  // 1536 * 1024 bytes is one and a half times the limit, and a form upload is held to it just like
  // a raw one.
  EXPECT_EQ(upload("alice", std::string(1536 * 1024, 'x'), true).status, 413);

  // Privacy, name and keywords.
  auto put = [&](const std::string& user, const std::string& entry) {
    auto res = send(user, "PUT", "/DataPackageTable", R"({"DataPackages": [)" + entry + "]}");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "success");
  };
  put("alice", fmt::format(R"({{"PrimaryKey": {}, "Privacy": 1}})", key));
  EXPECT_EQ(row("alice", hash)->at("Privacy"), 1);
  put("alice", fmt::format(R"({{"PrimaryKey": " {} ", "Name": "../x", "Keywords": "a, b,,c"}})", key));
  // The key was sent as text with blanks round it and still found its row. Privacy was not in the
  // entry and keeps its 1. The keywords "a, b,,c" are split at commas, trimmed and rid of the
  // empty one, and the name loses its slash.
  r = row("alice", hash);
  EXPECT_EQ(r->at("Privacy"), 1);
  EXPECT_EQ(r->at("Keywords"), "a,b,c");
  EXPECT_EQ(std::string(r->at("Name").as_string()).find('/'), std::string::npos) << r->at("Name");
  put("alice", fmt::format(R"({{"PrimaryKey": "{}", "Privacy": "0"}})", key));
  EXPECT_EQ(row("alice", hash)->at("Privacy"), 0);
  // Keys that name no file and entries that are no objects change nothing.
  const std::string before = bj::serialize(packages("alice"));
  // None of these may be read as a key. The last one is the real key with an x behind it, which a
  // parser that stops at the first odd character would accept. The third puts a string, a number
  // and a null into the array.
  for (const std::string& e : std::vector<std::string>{R"({"PrimaryKey": "1e3", "Privacy": 1})", R"({"PrimaryKey": -1, "Privacy": 1})", R"("text", 5, null)",
        fmt::format(R"({{"PrimaryKey": "{}x", "Privacy": 1}})", key)})
    put("alice", e);
  EXPECT_EQ(bj::serialize(packages("alice")), before);
  // A wrong type under DataPackages, a missing member and an empty body count as nothing to do and
  // get 200.
  for (const char* body : {R"({"DataPackages": 7})", R"({"DataPackages": {"a": 1}})", "{}", ""}) {
    auto res = send("alice", "PUT", "/DataPackageTable", body);
    EXPECT_EQ(res.status, 200) << body;
  }
  // [1] is well-formed JSON, but the top level has to be an object, so it is refused with the same
  // words as broken text.
  EXPECT_EQ(send("alice", "PUT", "/DataPackageTable", "[1]").body, "invalid JSON");
  // bob (same group) sees the package but may not change or delete it.
  put("bob", fmt::format(R"({{"PrimaryKey": {}, "Privacy": 1, "Name": "bob.zip"}})", key));
  // bob was answered with "success" as well; only the unchanged row shows that his entry was
  // skipped.
  EXPECT_EQ(row("alice", hash)->at("Privacy"), 0);
  auto del = send("bob", "DELETE", "/DataPackageTable", fmt::format(R"({{"DataPackages": [{{"Hash": "{}"}}]}})", hash));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "success");
  EXPECT_TRUE(row("alice", hash));

  // Hashes that are not quite it delete nothing; upper-case digits are the same hash.
  std::string upper = hash;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // 63 of the 64 digits must not match as a prefix. The "x" beside it is no object and is passed
  // over.
  del = send("alice", "DELETE", "/DataPackageTable",
             fmt::format(R"({{"DataPackages": [{{"hash": "{}"}}, "x"]}})", hash.substr(0, 63)));
  EXPECT_EQ(del.body, "success");
  EXPECT_TRUE(row("alice", hash));
  // "hash" as a number falls back to "Hash".
  del = send("alice", "DELETE", "/DataPackageTable",
             fmt::format(R"({{"DataPackages": [{{"hash": 5, "Hash": "{}"}}]}})", upper));
  EXPECT_EQ(del.status, 200);
  EXPECT_FALSE(row("alice", hash));
  // Deleting takes the file out of the store too, not just out of the table.
  EXPECT_FALSE(srv_->Res()->Get(uid));
  EXPECT_TRUE(row("alice", multi.body));
}

TEST_F(FtsPackages, BroadcastQRCodeAndMissionTable) {
  Start();
  auto up = upload("alice", "PK-broadcast", true);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string uid(row("alice", up.body)->at("UID").as_string());
  // Both connect before the broadcast, so when carol gets nothing it is because of her group and
  // not because she came late.
  TakClient& bob = tlsClient("bob", "B-1");
  TakClient& carol = tlsClient("carol", "C-1");

  auto b = post("alice", "/BroadcastDataPackage", fmt::format(R"({{"DataPackageUID": "{}"}})", uid));
  ASSERT_EQ(b.status, 200) << b.body;
  auto answer = parse(b);
  EXPECT_EQ(answer.at("ok"), true);
  // The hash parameter of the link is filled with the row's UID.
  EXPECT_EQ(answer.at("url").as_string(), fmt::format("http://127.0.0.1:{}/Marti/sync/content?hash={}", http_, uid))
      << answer;
  auto got = bob.WaitFor([](const Received& r) { return r.ev.Type == "b-f-t-r"; });
  ASSERT_TRUE(got);
  EXPECT_NE(got->data.find(uid), std::string::npos);
  // That something does not arrive can only be shown by waiting, so this always costs the full 500
  // ms when it passes. bob already has his event by then.
  EXPECT_FALSE(carol.WaitFor([](const Received& r) { return r.ev.Type == "b-f-t-r"; }, 500ms));
  // By hash and through the query.
  EXPECT_EQ(post("alice", "/BroadcastDataPackage", fmt::format(R"({{"hash": "{}"}})", up.body)).status, 200);
  // The body is empty, so the query alone names the package.
  EXPECT_EQ(post("alice", "/BroadcastDataPackage?DataPackageUID=" + uid, "").status, 200);

  // An unknown key and a file the caller may not see get the same answer.
  for (const auto& [user, key] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "no-such-file"}, {"carol", uid}, {"alice", ""}}) {
    auto r = post(user, "/BroadcastDataPackage", fmt::format(R"({{"DataPackageUID": "{}"}})", key));
    EXPECT_EQ(r.status, 404) << user << key;
    // A different answer for carol would tell her that the file exists.
    EXPECT_EQ(r.body, "data package not found");
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    auto q = get(user, "/GenerateQR?datapackage_id=" + key);
    EXPECT_EQ(q.status, 404);
    EXPECT_EQ(q.body, "data package not found");
  }

  // The QR code of the import link, also for a file that is no package.
  const std::string plain = file("note.txt");
  std::ofstream(plain) << "a plain file";
  auto sync = curl({"-u", creds("alice"), "-F", "assetfile=@" + plain, url("/Marti/sync/upload?name=note.txt")});
  ASSERT_EQ(sync.status, 200) << sync.body;
  auto note = parse(sync);
  ASSERT_TRUE(note.is_object()) << sync.body;
  const std::string noteUID(note.at("UID").as_string());
  // bob fetches both codes though alice uploaded the files, as the two share a group. The second
  // id is the UID from the answer of the sync upload.
  for (const std::string& id : {uid, noteUID}) {
    // curl on its own: the helper puts the headers in front of the body.
    kelb::testing::Proc q("/usr/bin/curl", {"-s", "-u", creds("bob"), "-o", file("qr.png"), "-w",
                                            "%{http_code} %{content_type}", url("/GenerateQR?datapackage_id=" + id)});
    ASSERT_EQ(q.Wait(std::chrono::seconds(20)), 0);
    EXPECT_EQ(q.out, "200 image/png") << q.out;
    // With --raw zbarimg prints the decoded text without the name of the code type in front; the
    // line break at the end is stripped below.
    kelb::testing::Proc z("/usr/bin/zbarimg", {"--raw", "-q", file("qr.png")});
    ASSERT_EQ(z.Wait(std::chrono::seconds(20)), 0) << z.err;
    std::string text = z.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // The inner address is percent-encoded, %3A for a colon, %2F for a slash, %3F and %3D for ?
    // and =, so its own query is not mixed up with that of the outer link.
    EXPECT_EQ(text, fmt::format("tak://com.atakmap.app/import?url=http%3A%2F%2F127.0.0.1%3A{}%2FMarti%2Fsync%2F"
                                "content%3Fhash%3D{}",
                                http_, id));
  }
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) {
    c.ports.http = 0;
    return Ok();
  });
  ASSERT_TRUE(st);
  // The package still exists, so the answer is 409 and not 404: the link is what cannot be made
  // without an HTTP port.
  auto off = get("alice", "/GenerateQR?datapackage_id=" + uid);
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.body, "the HTTP port is turned off; no import link can be made");

  // The mission table is the dashboard's mission list.
  auto made = post("alice", "/api/missions", R"({"name": "fts-m1"})");
  // Any 2xx status will do, as dividing by 100 drops the last two digits: 200 and 201 both give 2.
  ASSERT_EQ(made.status / 100, 2) << made.body;
  for (const char* user : {"alice", "carol", "admin"}) {
    auto t = get(user, "/MissionTable");
    EXPECT_EQ(t.status, 200);
    // The bodies are compared byte for byte for the same user, so the table must follow that
    // user's view and keep the same order.
    EXPECT_EQ(t.body, get(user, "/api/missions").body) << user;
  }
  EXPECT_NE(get("alice", "/MissionTable").body.find("fts-m1"), std::string::npos);
  EXPECT_EQ(get("carol", "/MissionTable").body.find("fts-m1"), std::string::npos);
}

}  // namespace
}  // namespace kelb::server::test
