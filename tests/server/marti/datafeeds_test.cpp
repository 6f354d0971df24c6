// The TAK data feed endpoints of a running server, driven with curl: data
// feeds created, changed and removed in config.json and started and stopped
// on their ports (CoT sent with socat reaches a TAK client, a removed
// feed's port closes), predicate feeds in their store and the catalogue,
// the refusals, and the polygon search over the feeds' recent messages.
#include <sys/wait.h>

#include <thread>

#include "fixture.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/marti/predicate_feeds.hpp"

namespace kelb::server::test {
namespace {

// Returns the command's exit code, or -1 when it did not exit normally, for example when a signal
// ended it. Zero therefore means success and nothing else.
int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Tells whether something accepts TCP connections on the loopback port. A UDP socket on the same
// port number does not count, which lets a test see a feed move from UDP to TCP.
bool tcpOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Adds to the server fixture the calls, readers and senders that the tests share. Requests go over
// HTTP as a named user, while storedFeeds and record go around the API to look at the saved file
// and to plant messages.
class DataFeedAPI : public MartiServer {
 protected:
  // Keeps the raw body beside the parsed one, so a failed check can print what the server really
  // sent.
  struct Reply {
    int status = 0;
    bj::value json;
    std::string body;
  };
  Reply call(const std::string& method, const std::string& path, const std::string& user,
             const std::string& body = "") {
    // Only a GET without a body takes the plain path; a GET with a body, or another method even
    // with an empty body, goes through send.
    CurlResult r = body.empty() && method == "GET" ? get(path, user) : send(method, path, user, body);
    return {r.status, parse(r.body), r.body};
  }
  // Gives the envelope's data as comparable text: a string comes back without quotes, anything
  // else as serialized JSON. A reply without an envelope gives a marker holding the body, so a
  // comparison with an expected message fails readably instead of throwing.
  static std::string dataText(const Reply& r) {
    if (!r.json.is_object() || !r.json.as_object().contains("data")) return "<no envelope: " + r.body + ">";
    const bj::value& d = r.json.at("data");
    return d.is_string() ? std::string(d.as_string()) : bj::serialize(d);
  }
  // An empty result means the reply had no type, which no expected type equals.
  static std::string typeOf(const Reply& r) {
    return r.json.is_object() && r.json.as_object().contains("type")
               ? std::string(r.json.at("type").as_string())
               : "";
  }
  // The entries of dataFeeds in config.json as stored.
  bj::array storedFeeds() {
    bj::value c = parse(readAll(fs::path(root_) / "config.json"));
    // A missing or malformed dataFeeds entry reads as an empty list, so a file that never had
    // feeds and one whose last feed was removed look alike to the tests.
    if (!c.is_object() || !c.as_object().contains("dataFeeds") || !c.at("dataFeeds").is_array()) return {};
    return c.at("dataFeeds").as_array();
  }
  // Sends the bytes one way to a socat address and returns the exit code, which is 0 on success.
  // The timeout ends a hanging connection after 10 seconds.
  int socat(const std::string& bytes, const std::string& address) {
    const std::string file = (fs::path(root_) / "socat.in").string();
    // The bytes travel through a file, so the XML needs no shell quoting. The temporary stream is
    // closed at the end of this statement, before the command reads the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    return sh(fmt::format("timeout 10 socat -u - {} < {} 2>/dev/null", address, file));
  }
  // Creates a feed as the administrator and returns its uuid for later paths and comparisons. A
  // wrong status is recorded without stopping the test.
  std::string create(const std::string& body) {
    Reply r = call("POST", "/Marti/api/datafeeds", admin_, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.is_object() ? std::string(r.json.at("data").at("uuid").as_string()) : "";
  }
  // A message of the feed as its runner records it, received at the time given.
  void record(const std::string& uuid, const std::string& uid, double lat, double lon,
              cot::Time at = cot::Now()) {
    cot::Event ev = cot::New(uid, "a-f-S", "m-g", std::chrono::hours(1));
    ev.Point.Lat = lat;
    ev.Point.Lon = lon;
    MessagePtr m = NewMessage(std::move(ev), nullptr, GroupMask{});
    // Writes straight into the feed's state without a port, so disabled feeds can have traffic
    // too. The time passed in lets a test make an old message without waiting.
    srv_->Feeds().state(uuid)->record(m, true, kFeedCacheAge, at);
  }
};

// Takes one feed through its whole life on a single port: created on UDP, refused to others,
// changed to TLS, renamed and removed. Each step relies on the state the one before it left.
TEST_F(DataFeedAPI, CreatedFeedRunsChangesAndStops) {
  const int port = kelb::testing::FreePort();
  // Connected before the feed exists, so it is already there when the first datagram is relayed.
  auto listener = tcpClient();
  Reply made = call("POST", "/Marti/api/datafeeds", admin_,
                    fmt::format(R"({{"name":"AIS-1","protocol":"udp","port":{}}})", port));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(typeOf(made), "tak.server.feeds.DataFeed");
  // A reference into made, so made must outlive every use of row.
  const bj::object& row = made.json.at("data").as_object();
  const std::string uuid(row.at("uuid").as_string());
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(row.at("name").as_string(), "AIS-1");
  EXPECT_EQ(row.at("protocol").as_string(), "udp");
  EXPECT_EQ(row.at("port").as_int64(), port);
  EXPECT_EQ(row.at("type").as_string(), "Streaming");
  // Reads the file and not the API, which shows that the feed was saved and not just held in
  // memory. The request named neither sync nor enabled, so the two true values come from the
  // defaults.
  bj::array stored = storedFeeds();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].at("uuid").as_string(), uuid);
  EXPECT_TRUE(stored[0].at("sync").as_bool());
  EXPECT_TRUE(stored[0].at("enabled").as_bool());

  // The feed listens at once: a datagram reaches a connected client. The
  // first may go before the socket is bound, so it is sent until one lands.
  ASSERT_TRUE(until([&] {
    socat(marker("AIS-SHIP-1", 50.3, 10.8), fmt::format("UDP-SENDTO:127.0.0.1:{}", port));
    // The wait is short because a datagram lost before the bind is never repeated; giving up early
    // lets the next attempt send another.
    return gotUID(*listener, "AIS-SHIP-1", 200ms);
  }));

  // Only administrators change feeds; ordinary callers read what they may.
  EXPECT_EQ(call("POST", "/Marti/api/datafeeds", "alice", R"({"name":"x"})").status, 403);
  EXPECT_EQ(call("DELETE", "/Marti/api/datafeeds/AIS-1", "alice").status, 403);
  // Found by name in another case. The feed has no filter groups, and alice, who was just refused
  // a change, may read it.
  Reply seen = call("GET", "/Marti/api/datafeeds/ais-1", "alice");
  EXPECT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(seen.json.at("data").at("uuid").as_string(), uuid);

  // Names are unique ignoring case, and no name may be another feed's uuid.
  for (const std::string& body : {std::string(R"({"name":"Ais-1"})"), fmt::format(R"({{"name":"{}"}})", uuid),
                                  fmt::format(R"({{"name":"other","uuid":"{}"}})", uuid)}) {
    // The three bodies clash in different ways: a name differing only in case, a name equal to the
    // feed's uuid, and the uuid itself under a new name. All get the same message.
    Reply dup = call("POST", "/Marti/api/datafeeds", admin_, body);
    EXPECT_EQ(dup.status, 400) << body;
    EXPECT_EQ(typeOf(dup), "error");
    EXPECT_EQ(dataText(dup), "a data feed with that name already exists");
  }
  EXPECT_EQ(storedFeeds().size(), 1u);

  // A change by name in any case: lists replaced, X.509 turns udp into tls,
  // a uuid in the body changes nothing; the feed restarts on TCP.
  Reply changed = call("PUT", "/Marti/api/datafeeds/ais-1", admin_,
                       R"({"uuid":"other","tag":["a"],"tags":["b"],"auth":"X509","archive":true})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  const bj::object& c = changed.json.at("data").as_object();
  EXPECT_EQ(c.at("uuid").as_string(), uuid);
  EXPECT_EQ(c.at("protocol").as_string(), "tls");
  // The short spelling X509 in the request comes back in the catalogue's form, X_509.
  EXPECT_EQ(c.at("auth").as_string(), "X_509");
  // Both spellings of the list are joined, tag before tags.
  EXPECT_EQ(bj::serialize(c.at("tags")), R"(["a","b"])");
  EXPECT_TRUE(c.at("archive").as_bool());
  // While the feed was on UDP this connect was refused, so success shows the restart. No
  // certificate is needed, since connect completes before any TLS handshake.
  ASSERT_TRUE(until([&] { return tcpOpen(port); }));
  // By uuid: an empty list clears, an absent one stays.
  Reply cleared = call("PUT", "/Marti/api/datafeeds/" + uuid, admin_, R"({"tags":[],"name":"AIS-Renamed"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(bj::serialize(cleared.json.at("data").at("tags")), "[]");
  // Set by the PUT before and not named in this one, so it has to survive.
  EXPECT_TRUE(cleared.json.at("data").at("archive").as_bool());
  EXPECT_EQ(storedFeeds()[0].at("name").as_string(), "AIS-Renamed");

  // Removed: 200 with no body, the port closes, the name is gone.
  CurlResult del = get("/Marti/api/datafeeds/ais-renamed", admin_, {"-X", "DELETE"});
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  // Polled, because the socket may close a little after the reply.
  EXPECT_TRUE(until([&] { return !tcpOpen(port); }));
  EXPECT_TRUE(storedFeeds().empty());
  Reply gone = call("GET", "/Marti/api/datafeeds/" + uuid, admin_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(dataText(gone), "no such data feed");
  // Removing a feed twice is reported as not found, not as a success.
  EXPECT_EQ(call("DELETE", "/Marti/api/datafeeds/" + uuid, admin_).status, 404);
}

// Runs every refusal against the same two feeds and compares config.json before and after. Were
// one request accepted by mistake, the final comparison would show it even if the reply looked
// right.
TEST_F(DataFeedAPI, RefusalsLeaveTheConfigurationAsItWas) {
  const std::string first = create(R"({"name":"First","protocol":"tcp","port":0,"enabled":false})");
  const std::string second = create(R"({"_name":"Second","enabled":false})");
  const std::string before = readAll(fs::path(root_) / "config.json");
  // More than a mebibyte of blanks. JSON allows leading whitespace, so the body built from it
  // below is well formed and has a name, yet it must be refused like a malformed one.
  const std::string big(1100 * 1024, ' ');
  struct Case {
    const char* method;
    std::string path, body;
    int status;
    std::string message;
  } cases[] = {
      {"POST", "/Marti/api/datafeeds", "{not json", 400, "expected a data feed with a name"},
      {"POST", "/Marti/api/datafeeds", R"({"type":"Streaming"})", 400, "expected a data feed with a name"},
      {"POST", "/Marti/api/datafeeds", R"({"name":7})", 400, "expected a data feed with a name"},
      {"POST", "/Marti/api/datafeeds", big + R"({"name":"late"})", 400, "expected a data feed with a name"},
      {"POST", "/Marti/api/datafeeds", R"({"name":"second"})", 400,
       "a data feed with that name already exists"},
      {"POST", "/Marti/api/datafeeds", R"({"name":"P","port":70000})", 400,
       "data feed P port 70000 is out of range"},
      {"PUT", "/Marti/api/datafeeds/First", "[", 400, "expected a data feed"},
      {"PUT", "/Marti/api/datafeeds/First", "", 400, "expected a data feed"},
      {"PUT", "/Marti/api/datafeeds/none", R"({"port":1})", 404, "no such data feed"},
      {"PUT", "/Marti/api/datafeeds/First", R"({"port":-1})", 400, "data feed First port -1 is out of range"},
      // A rename onto another feed's name or uuid.
      {"PUT", "/Marti/api/datafeeds/First", R"({"name":"SECOND"})", 400,
       "a data feed with that name already exists"},
      {"PUT", "/Marti/api/datafeeds/First", fmt::format(R"({{"name":"{}"}})", second), 400,
       "a data feed with that name already exists"},
      {"DELETE", "/Marti/api/datafeeds/none", "", 404, "no such data feed"},
  };
  // The trace takes only the first 40 characters, which keeps the huge body out of a failure
  // message.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 40));
    Reply r = call(c.method, c.path, admin_, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(typeOf(r), "error");
    EXPECT_EQ(dataText(r), c.message);
  }
  // Compared byte for byte, so even a save that changed only the layout would fail.
  EXPECT_EQ(readAll(fs::path(root_) / "config.json"), before);
  // Keeping one's own name, in another case, is no rename onto another.
  EXPECT_EQ(call("PUT", "/Marti/api/datafeeds/" + first, admin_, R"({"name":"FIRST"})").status, 200);
}

// A feed limited to group B answers alice with the same 404 and message as a feed that does not
// exist, so the reply does not reveal it. The administrator sees it although no group was given
// for that.
TEST_F(DataFeedAPI, FeedsOfOtherGroupsAreNotFound) {
  const std::string uuid = create(R"({"name":"Blue","filterGroups":["B"],"enabled":false})");
  EXPECT_EQ(call("GET", "/Marti/api/datafeeds/Blue", "alice").status, 404);
  EXPECT_EQ(dataText(call("GET", "/Marti/api/datafeeds/" + uuid, "alice")), "no such data feed");
  EXPECT_EQ(call("GET", "/Marti/api/datafeeds/blue", "bob").status, 200);
  EXPECT_EQ(call("GET", "/Marti/api/datafeeds/BLUE", admin_).status, 200);
  // Beside the catalogue's own routes under the same prefix, every route
  // of these endpoints was taken.
  for (const auto& l : srv_->Logs().Tail()) EXPECT_EQ(l.find("http route rejected"), std::string::npos) << l;
}

// Each kind of change must fail with 500 when the file cannot be written, and the configuration in
// force must stay as it was. A server that changed its memory before saving would fail the checks
// at the end.
TEST_F(DataFeedAPI, ConfigurationThatCannotBeSavedIs500) {
  const std::string uuid = create(R"({"name":"Kept","enabled":false})");
  // config.json replaced by a folder: the next save cannot rename over it.
  const fs::path cfg = fs::path(root_) / "config.json";
  fs::remove(cfg);
  fs::create_directory(cfg);
  // All three entries must deduce the same tuple type, here three C strings, or the braced list
  // would not compile.
  for (auto [method, path, body] : {std::tuple{"POST", "/Marti/api/datafeeds", R"({"name":"New"})"},
                                    std::tuple{"PUT", "/Marti/api/datafeeds/Kept", R"({"port":5})"},
                                    std::tuple{"DELETE", "/Marti/api/datafeeds/Kept", ""}}) {
    SCOPED_TRACE(method);
    CurlResult r = std::string(method) == "DELETE" ? get(path, admin_, {"-X", "DELETE"})
                                                   : send(method, path, admin_, body);
    EXPECT_EQ(r.status, 500) << r.body;
    // The reply must also carry some reason; its wording depends on the system, so only its
    // presence is checked.
    EXPECT_NE(dataText({r.status, parse(r.body), r.body}), "");
  }
  // Nothing changed in force.
  ASSERT_EQ(srv_->Config()->dataFeeds.size(), 1u);
  // The same uuid shows that neither the POST nor the DELETE took effect, and port 0 below shows
  // the same for the PUT that asked for 5.
  EXPECT_EQ(srv_->Config()->dataFeeds[0].uuid, uuid);
  EXPECT_EQ(srv_->Config()->dataFeeds[0].port, 0);
  fs::remove(cfg);
}

// Follows one predicate feed from creation through group changes and a restart to removal. Its
// visibility moves with its filter groups: bob sees it while they are B, and alice does once they
// become A.
TEST_F(DataFeedAPI, PredicateFeedsAreStoredListedAndHidden) {
  Reply made = call("POST", "/Marti/api/datafeeds/predicate", admin_,
                    R"({"predicateLang":"cql","dataSourceEndpoint":"https://src","predicate":"type = 'a'",
                        "filterGroups":["B"],"tags":null})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(typeOf(made), "tak.server.plugins.PredicateDataFeed");
  const bj::object& rec = made.json.at("data").as_object();
  const std::string uuid(rec.at("uuid").as_string());
  EXPECT_EQ(uuid.size(), 36u);
  // No name was sent, so the uuid stands in for it.
  EXPECT_EQ(rec.at("name").as_string(), uuid);
  // Null tags are stored as an empty list, so readers always find an array here.
  EXPECT_EQ(bj::serialize(rec.at("tags")), "[]");

  // The catalogue shows it to those of its groups.
  auto row = [&](const std::string& user) -> std::optional<bj::object> {
    Reply all = call("GET", "/Marti/api/datafeeds", user);
    // byKey returns a pointer into the reply, which ends with this lambda, so the row is copied
    // out below.
    const bj::object* o = byKey(all.json.at("data"), "uuid", uuid);
    return o ? std::optional<bj::object>(*o) : std::nullopt;
  };
  auto asBob = row("bob");
  // Fatal, because the checks that follow dereference the optional.
  ASSERT_TRUE(asBob);
  EXPECT_EQ(asBob->at("type").as_string(), "Predicate");
  EXPECT_EQ(asBob->at("auth").as_string(), "ANONYMOUS");
  EXPECT_FALSE(asBob->at("anongroup").as_bool());
  EXPECT_EQ(asBob->at("predicate").as_string(), "type = 'a'");
  EXPECT_FALSE(row("alice"));
  // Reading the record follows the same rule.
  EXPECT_EQ(call("GET", "/Marti/api/datafeeds/predicate/" + uuid, "bob").status, 200);
  Reply hidden = call("GET", "/Marti/api/datafeeds/predicate/" + uuid, "alice");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(dataText(hidden), "no such predicate data feed");

  // PUT keeps the stored groups unless told to replace them.
  const std::string put =
      fmt::format(R"({{"uuid":"{}","name":"","filterGroups":["A"],"predicate":"p2"}})", uuid);
  // The body asks for group A, but without the query parameter the stored B stays while the
  // predicate does change. The empty name falls back to the uuid again.
  Reply kept = call("PUT", "/Marti/api/datafeeds/predicate", admin_, put);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(bj::serialize(kept.json.at("data").at("filterGroups")), R"(["B"])");
  EXPECT_EQ(kept.json.at("data").at("name").as_string(), uuid);
  EXPECT_EQ(kept.json.at("data").at("predicate").as_string(), "p2");
  // The same body now replaces the groups; the parameter's value is accepted in capitals.
  Reply replaced = call("PUT", "/Marti/api/datafeeds/predicate?updateGroups=YES", admin_, put);
  EXPECT_EQ(bj::serialize(replaced.json.at("data").at("filterGroups")), R"(["A"])");
  EXPECT_TRUE(row("alice"));

  struct Case {
    const char* method;
    std::string path, body;
    int status;
    std::string message;
  } refused[] = {
      {"POST", "/Marti/api/datafeeds/predicate", fmt::format(R"({{"uuid":"{}"}})", uuid), 409,
       "a predicate data feed with that uuid already exists"},
      {"PUT", "/Marti/api/datafeeds/predicate", R"({"name":"n"})", 400,
       "predicate feed in request has empty uuid"},
      {"PUT", "/Marti/api/datafeeds/predicate", R"({"uuid":"nope"})", 404, "no such predicate data feed"},
      {"POST", "/Marti/api/datafeeds/predicate", R"({"uuid":5})", 400, "expected a predicate data feed"},
      {"POST", "/Marti/api/datafeeds/predicate", "", 400, "expected a predicate data feed"},
  };
  // A uuid already taken gives 409 here, unlike the 400 for a duplicate streaming feed. On PUT an
  // absent uuid is a bad request, and an unknown one is not found.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    Reply r = call(c.method, c.path, admin_, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(dataText(r), c.message);
  }
  // bob could read the feed earlier, yet creating one is left to administrators.
  EXPECT_EQ(call("POST", "/Marti/api/datafeeds/predicate", "bob", "{}").status, 403);

  // It survives a restart, and goes with a delete.
  restart();
  // Seen by alice again, so the changed groups were stored and not only the first version.
  ASSERT_TRUE(row("alice"));
  CurlResult del = get("/Marti/api/datafeeds/predicate/" + uuid, admin_, {"-X", "DELETE"});
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  // Even the administrator no longer finds it, so it is gone and not merely hidden.
  EXPECT_FALSE(row(admin_));
  CurlResult again = get("/Marti/api/datafeeds/predicate/" + uuid, admin_, {"-X", "DELETE"});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(call("GET", "/Marti/api/datafeeds/predicate/" + uuid, admin_).status, 404);
}

TEST_F(DataFeedAPI, OnePredicateUUIDIsCreatedOnceAndStoreFailuresAre500) {
  // Many creations of one uuid at once: exactly one succeeds.
  std::vector<std::thread> ts;
  // One slot per thread, sized before any thread starts. Each thread writes only its own element,
  // so no lock is needed, and resizing while they run would break that.
  std::vector<int> statuses(8);
  for (size_t i = 0; i < statuses.size(); ++i) {
    // The index is captured by value, since the loop changes it while earlier threads are still
    // running.
    ts.emplace_back([&, i] {
      statuses[i] =
          curl({"-u", admin_ + ":" + password(admin_), "-X", "POST", "-H", "Content-Type: application/json",
                "--data-binary", fmt::format(R"({{"uuid":"race-1","name":"n{}"}})", i),
                fmt::format("http://127.0.0.1:{}/Marti/api/datafeeds/predicate", http_)})
              .status;
    });
  }
  // Every thread must have finished before the statuses are read.
  for (auto& t : ts) t.join();
  // One success and seven conflicts account for all eight requests, so none failed in some other
  // way. A check for the uuid made apart from the insert could let two through.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 7);

  // With the store closed, writes fail and say why.
  ASSERT_TRUE(srv_->PredicateFeedStore());
  ASSERT_TRUE(srv_->PredicateFeedStore()->Close());
  Reply save = call("POST", "/Marti/api/datafeeds/predicate", admin_, R"({"uuid":"after"})");
  EXPECT_EQ(save.status, 500) << save.body;
  EXPECT_EQ(typeOf(save), "error");
  EXPECT_NE(dataText(save), "");
  // Targets the record that won the race above, so a 404 for an unknown uuid cannot hide the store
  // failure.
  CurlResult del = get("/Marti/api/datafeeds/predicate/race-1", admin_, {"-X", "DELETE"});
  EXPECT_EQ(del.status, 500) << del.body;
  // Reading still works with the store closed, and the failed delete has left the record in place.
  EXPECT_EQ(call("GET", "/Marti/api/datafeeds/predicate/race-1", admin_).status, 200);
}

// Four feeds, each but the first with one reason to be left out: Hidden belongs to another group,
// Old has only an old message, and Outside has its message beyond the polygon. Only Live may be
// returned to alice.
TEST_F(DataFeedAPI, PolygonSearchFindsRecentTrafficInside) {
  const int port = kelb::testing::FreePort();
  const std::string live = create(fmt::format(R"({{"name":"Live","protocol":"tcp","port":{}}})", port));
  const std::string hidden = create(R"({"name":"Hidden","filterGroups":["B"],"enabled":false})");
  const std::string old = create(R"({"name":"Old","enabled":false})");
  const std::string outside = create(R"({"name":"Outside","enabled":false})");
  // One event through the feed's own port, the rest recorded as the runner does.
  ASSERT_TRUE(
      until([&] { return socat(marker("SHIP-1", 50.3, 10.8), fmt::format("TCP:127.0.0.1:{}", port)) == 0; }));
  // A successful socat only means the bytes were sent. The search needs the event counted in the
  // feed's state, so the test waits for that.
  ASSERT_TRUE(until([&] { return srv_->Feeds().state(live)->stats().count > 0; }));
  record(hidden, "H-1", 50.3, 10.8);
  // Same position as the live ship but received two hours ago, so age alone has to exclude it.
  record(old, "O-1", 50.3, 10.8, cot::Now() - std::chrono::hours(2));
  // Inside the triangle's bounding box but past its slanted edge: at latitude 50.9 the triangle
  // only begins at longitude 10.9. A search by box alone would wrongly include this feed.
  record(outside, "X-1", 50.9, 10.2);

  // The last form is a GET that carries the polygon in its body.
  const std::string forms[][2] = {
      {"POST", "[[10,50],[11,50],[11,51]]"},
      {"POST", R"([{"lat":50,"lng":10},{"latitude":50,"lon":11},{"lat":51,"longitude":11}])"},
      {"GET", "10 50, 11 50, 11 51"},
  };
  for (const auto& [method, body] : forms) {
    SCOPED_TRACE(body);
    CurlResult r = send(method, "/Marti/api/datafeeds/bounds/polygon", "alice", body);
    ASSERT_EQ(r.status, 200) << r.body;
    // Compared as a whole list, so any extra feed fails the check as well as a missing one.
    EXPECT_EQ(bj::serialize(parse(r.body).at("data")), fmt::format(R"(["{}"])", live));
    EXPECT_EQ(parse(r.body).at("type").as_string(), "tak.server.feeds.DataFeed");
  }
  // In a query string a plus sign stands for a space, so this is the same text polygon as above.
  // carol may also see the feed of group B, which adds Hidden after Live.
  CurlResult q = get("/Marti/api/datafeeds/bounds/polygon?polygon=10+50,11+50,11+51", "carol");
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(bj::serialize(parse(q.body).at("data")), fmt::format(R"(["{}","{}"])", live, hidden));

  // Too few points: 400 with the feed envelope and []; too many: an error.
  for (const std::string& bad :
       {std::string("[[10,50],[11,50],\"11 51\"]"), std::string("10 50, 11 50, 11 x"), std::string("  "),
        std::string("[[10,50],[11,50]]")}) {
    SCOPED_TRACE(bad);
    // In the first body two points are usable and the string is skipped; in the second the bad
    // number discards the whole text. Blanks give no points, and the last body has only two. Each
    // ends below the three that a polygon needs.
    CurlResult r = send("POST", "/Marti/api/datafeeds/bounds/polygon", "alice", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parse(r.body).at("type").as_string(), "tak.server.feeds.DataFeed");
    EXPECT_EQ(bj::serialize(parse(r.body).at("data")), "[]");
  }
  std::string many = "[";
  // Builds 1001 points on the unit circle, one more than the limit, so the count alone is what
  // gets refused.
  for (int i = 0; i < 1001; ++i)
    many += fmt::format("{}[{},{}]", i ? "," : "", std::cos(i * 0.01), std::sin(i * 0.01));
  many += "]";
  CurlResult capped = send("POST", "/Marti/api/datafeeds/bounds/polygon", "alice", many);
  EXPECT_EQ(capped.status, 400);
  // Both refusals are 400, but this one has the error type and a message, where too few points
  // gave the feed type and an empty list.
  EXPECT_EQ(parse(capped.body).at("type").as_string(), "error");
  EXPECT_EQ(parse(capped.body).at("data").as_string(), "a polygon can have at most 1000 points");
}

}  // namespace
}  // namespace kelb::server::test
