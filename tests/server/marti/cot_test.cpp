// CoT over HTTP on a running server: queries of the cache and the history,
// injectors seen by real stream clients, the KML servlets read by xmllint
// and ogrinfo, and the CoT query servlet delivering to socat and to the
// test's own sockets.
#include <arpa/inet.h>

#include <cstdio>
#include <regex>

#include "base/utf8.hpp"
#include "fixture.hpp"
#include "server/history/history.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/marti/marti.hpp"
#include "server/marti/servlets.hpp"
#include "takproto/codec.hpp"

namespace kelb::server::test {
namespace {

// An event of a type at a point; detail is the inside of <detail>.
std::string ev(const std::string& uid, const std::string& type, double lat, double lon,
               const std::string& detail = "", cot::Time time = cot::Now(),
               cot::Time stale = cot::Time::FromUnix(4070908800)) {
  // uid, type and detail go in as they are, so a caller escapes XML itself, as the type "a-h-G
  // x&amp;y" does further down. The fixed hae 7, ce 5 and le 6 are values that later checks
  // compare with. The default stale time is 2099-01-01, so an event does not expire during a run
  // unless a test passes its own.
  return fmt::format(R"(<event version="2.0" uid="{}" type="{}" how="m-g" time="{}" start="{}" stale="{}">)"
                     R"(<point lat="{}" lon="{}" hae="7" ce="5" le="6"/><detail>{}</detail></event>)",
                     uid, type, cot::FormatTime(time), cot::FormatTime(time), cot::FormatTime(stale),
                     cot::FormatFloat(lat), cot::FormatFloat(lon), detail);
}

// The uid of every event of a document or stream, in order.
std::vector<std::string> uidsOf(const std::string& doc) {
  // The space after "event" keeps an enclosing events element from matching, and the class that
  // excludes ">" keeps the search inside the start tag, so the uid of a dest or another element in
  // the detail is not taken.
  static const std::regex re(R"re(<event [^>]*?uid="([^"]*)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(doc.begin(), doc.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A status of -1 means that the pipe could not be opened or that the command did not exit
// normally, for example because a signal ended it.
struct Shell {
  int status = -1;
  std::string out;
};
Shell run(const std::string& cmd) {
  Shell r;
  // The command goes through the shell, so callers do the quoting. Standard error is joined to the
  // output, which lets a failing check print what the program complained about.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = ::pclose(p);
  // pclose gives a wait status, not an exit code, so it is taken apart before anything is compared
  // with 0.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A program of the machine run in the background until the end of the test.
class Background {
 public:
  // argv is taken by value because posix_spawnp wants writable, null-terminated strings. The
  // pointers collected here point into those copies and stay valid until the constructor returns.
  explicit Background(std::vector<std::string> argv) {
    std::vector<char*> c;
    for (auto& s : argv) c.push_back(s.data());
    c.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input comes from /dev/null, so the program cannot read from the terminal or pipe of
    // the test run.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // PATH is searched for the program. After a failed start pid_ is -1, which the destructor
    // takes as nothing to stop.
    if (posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, c.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    // This check has to come before the signal: kill with a pid of -1 would reach every process
    // the user may signal, and 0 the test's own process group. After the signal, waitpid reaps the
    // child so that no zombie stays.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// This tests by really connecting, so the listener sees one connection that closes without sending
// a byte. A listener that serves a single connection would be used up by it.
bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A TCP listener of the test: every accepted connection's events with the
// time each one was complete.
// A TCP listener on a free loopback port; its descriptor, port set.
int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays zero, which lets the kernel choose a free port. getsockname then reads the
  // choice back, and a connection is possible as soon as this function returns.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// One thread owns the sockets and the partial input. The results, got_ and conns_, are shared with
// the test's thread under mu_, while port is written before the thread starts and not changed
// afterwards.
class Sink {
 public:
  Sink() {
    fd_ = listenLoopback(port);
    // The thread starts last, when the listener exists and the members it uses have been
    // initialised.
    thread_ = std::thread([this] { loop(); });
  }
  ~Sink() {
    stop_ = true;
    // The loop looks at stop_ at least after each poll timeout of 50 ms, so the join is short. The
    // listening socket is closed after the join because the loop still polls it until then.
    thread_.join();
    ::close(fd_);
  }
  struct Got {
    std::string uid;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Got> got() {
    std::lock_guard lk(mu_);
    // A copy is returned, so the caller can index and compare entries without the lock while the
    // thread goes on receiving.
    return got_;
  }
  int connections() {
    std::lock_guard lk(mu_);
    return conns_;
  }
  int port = 0;

 private:
  void loop() {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    // parts runs parallel to fds: parts[i] holds the unfinished input of fds[i]. Slot 0 belongs to
    // the listener, and its string only keeps the two indices equal.
    std::vector<std::string> parts{""};
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      // The vector may grow during this loop. A connection accepted in this round is added with
      // revents of 0, so it is passed over until the next poll. Indices are used rather than
      // references because push_back can move the elements.
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        if (i == 0) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) continue;
          fds.push_back({c, POLLIN, 0});
          parts.emplace_back();
          std::lock_guard lk(mu_);
          ++conns_;
          continue;
        }
        char buf[65536];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          // An ended connection keeps its slot so that fds and parts stay aligned. Its descriptor
          // is closed after the loop.
          fds[i].events = 0;
          continue;
        }
        parts[i].append(buf, static_cast<size_t>(n));
        // A read can end in the middle of an event or carry several. The closing tag is 8
        // characters long, so one complete event is cut off at a time and the rest waits for more
        // bytes: with one and a half events in the buffer, one is recorded and the half stays.
        for (size_t end; (end = parts[i].find("</event>")) != std::string::npos;) {
          std::string one = parts[i].substr(0, end + 8);
          parts[i].erase(0, end + 8);
          auto uids = uidsOf(one);
          std::lock_guard lk(mu_);
          // The time is taken when the closing tag has been read, which is what the replay test
          // measures its gaps with. An event without a uid is still counted, under an empty one.
          got_.push_back({uids.empty() ? "" : uids[0], std::chrono::steady_clock::now()});
        }
      }
    }
    // This starts at 1 because slot 0 is the listening socket, which the destructor closes.
    for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Got> got_;
  int conns_ = 0;
};

class CotServer : public MartiServer {
 protected:
  // Waits until the history holds n events of uid.
  bool stored(const std::string& uid, size_t n = 1) {
    // An event sent on a stream reaches the history a little later than the send returns, so this
    // polls. n matters where several events share a uid: three TRK-1 events are stored as three
    // entries, while the cache gives back one event for a uid.
    return until([&] {
      HistoryQuery q;
      q.UID = uid;
      return srv_->CoTHistory()->Query(q).size() >= n;
    });
  }
  bool cached(const std::string& uid) {
    // A null result stands for an unknown uid and for an expired event alike, so this is of use
    // just for events whose stale time lies well ahead.
    return until([&] { return srv_->Hub().CachedEvent(uid) != nullptr; });
  }
  CurlResult form(const std::string& path, const std::string& user, const std::string& body) {
    const std::string file = (fs::path(root_) / "form.txt").string();
    // The stream is a temporary that closes at the end of this statement, so the whole body is on
    // disk before curl opens the file. Every call overwrites the same form.txt, which is fine
    // while requests run one after another.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    // With --data-binary curl sends the file byte for byte, line breaks included, and an empty
    // file still makes a POST with an empty body.
    return get(
        path, user,
        {"-X", "POST", "-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary", "@" + file});
  }
  std::string saved(const std::string& name, const std::string& body) {
    const std::string file = (fs::path(root_) / name).string();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    return file;
  }
  // What an XPath expression counts in a document.
  std::string xpathCount(const std::string& expr, const std::string& body) {
    // The expression stands inside double quotes in the shell, so it may contain single quotes, as
    // local-name()='Placemark' does, but no double ones.
    auto r = run("xmllint --xpath \"count(" + expr + ")\" " + saved("xpath.xml", body));
    return std::string(utf8::TrimSpace(r.out));
  }
  bool wellFormed(const std::string& body) {
    return run("xmllint --noout " + saved("check.xml", body)).status == 0;
  }
};

// ------------------------------------------------------------ CoT queries

TEST_F(CotServer, QueriesAnswerFromTheCacheThenTheHistoryByGroup) {
  // dave joins group A beside alice. He can then show what a member of the sender's group sees
  // when a message was addressed to somebody else.
  ASSERT_TRUE(srv_->Directory().AddUser("dave", "dave-pass-1", false, {"A"}));
  auto alice = tcpClient("alice");
  auto bob = tcpClient("bob");
  auto carol = tcpClient("carol");
  ASSERT_TRUE(alice->Send(selfReport("ALICE-1", "Alpha")));
  ASSERT_TRUE(bob->Send(selfReport("BOB-1", "Bravo")));
  ASSERT_TRUE(carol->Send(selfReport("CAROL-1", "Charlie")));
  for (const char* u : {"ALICE-1", "BOB-1", "CAROL-1"}) waitUID(u);
  ASSERT_TRUE(alice->Send(ev("A-IN", "a-h-G", 5, 5, "<remarks>seen</remarks><x/>") +
                          ev("A-EDGE", "a-h-G", 10, 10) + ev("A-OUT", "a-h-G", 10.5, 5)));
  ASSERT_TRUE(cached("A-OUT"));
  // To everyone, with groups nobody has: skipped by the group-only lookup.
  srv_->Publish(*cot::Parse(ev("ALL-1", "a-n-G", 1, 1)));
  // Addressed to CAROL-1 only: never cached, visible in the history to her.
  ASSERT_TRUE(alice->Send(ev("DM-1", "b-m-p", 2, 2, R"(<marti><dest uid="CAROL-1"/></marti>)")));
  for (const char* u : {"A-IN", "A-EDGE", "A-OUT", "ALL-1"}) ASSERT_TRUE(cached(u)) << u;
  for (const char* u : {"A-IN", "ALL-1", "DM-1"}) ASSERT_TRUE(stored(u)) << u;

  auto one = get("/Marti/api/cot/xml/A-IN", "alice");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.headers["content-type"], "application/xml");
  EXPECT_TRUE(one.body.starts_with("<event ")) << one.body;
  // A single event is answered as the cached XML itself, byte for byte, without an XML declaration
  // or an enclosing element.
  EXPECT_EQ(one.body, srv_->Hub().CachedEvent("A-IN")->XML());
  // An event outside the caller's groups gives the same 404 as an unknown uid, so the answer does
  // not tell bob that A-IN exists.
  auto none = get("/Marti/api/cot/xml/A-IN", "bob");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"error\":\"no event found for uid \\\"A-IN\\\"\"}\n");
  EXPECT_EQ(uidsOf(get("/Marti/api/cot/xml/ALL-1", "bob").body), std::vector<std::string>{"ALL-1"});
  // The direct message: its addressee and administrators, not the rest of the group.
  EXPECT_EQ(get("/Marti/api/cot/xml/DM-1", "carol").status, 200);
  EXPECT_EQ(get("/Marti/api/cot/xml/DM-1", admin_).status, 200);
  EXPECT_EQ(get("/Marti/api/cot/xml/DM-1", "dave").status, 404);
  EXPECT_EQ(uidsOf(form("/Marti/api/cot", "dave", "").body).size(), 6u);  // A's and everyone's, no DM-1
  // Asking by a uid parameter differs from asking by path: what dave may not see leaves an empty
  // document here, where the path form answered 404.
  EXPECT_EQ(get("/Marti/api/cot?uid=DM-1", "dave").body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><events></events>");

  // The picture, whole or inside a box whose edges count.
  auto sa = get("/Marti/api/cot/sa", "bob");
  EXPECT_TRUE(wellFormed(sa.body));
  // The uids are sorted before the comparison, so this check does not depend on the order of the
  // answer.
  auto bobSees = uidsOf(sa.body);
  std::sort(bobSees.begin(), bobSees.end());
  EXPECT_EQ(bobSees, (std::vector<std::string>{"ALL-1", "BOB-1", "CAROL-1"}));
  // A-EDGE lies at 10, 10, on the corner of the box, and is kept. A-OUT at latitude 10.5 is
  // dropped.
  EXPECT_EQ(uidsOf(get("/Marti/api/cot/sa?left=0&right=10&top=10&bottom=0", "alice").body),
            (std::vector<std::string>{"A-IN", "A-EDGE", "ALL-1"}));
  // With bottom missing there is no complete box and the other three edges are ignored. alice then
  // gets the six events she can see: ALICE-1, CAROL-1, A-IN, A-EDGE, A-OUT and ALL-1.
  EXPECT_EQ(uidsOf(get("/Marti/api/cot/sa?left=0&right=10&top=10", "alice").body).size(), 6u);

  // Lists: body first, then each uid value split at commas; duplicates stay.
  auto list =
      send("POST", "/Marti/api/cot?uid=A-OUT,BOB-1&uid=A-IN", "alice", R"( ["A-IN","NOPE","ALL-1"] )");
  EXPECT_EQ(list.status, 200);
  // The body gives A-IN and ALL-1, with the unknown NOPE left out. The first parameter adds A-OUT,
  // and BOB-1 is left out because alice may not see it. The second parameter adds A-IN again,
  // which makes four events.
  EXPECT_EQ(uidsOf(list.body), (std::vector<std::string>{"A-IN", "ALL-1", "A-OUT", "A-IN"}));
  // An empty list counts as no list: bob gets his whole picture and not an empty document.
  EXPECT_EQ(uidsOf(send("POST", "/Marti/api/cot", "bob", "[]").body), uidsOf(sa.body));
  // Not in the cache any more: one pass over the history answers it.
  srv_->Hub().forget("A-IN");
  // The uid is asked for twice, in the body and in the query, and the answer from the history
  // repeats it just as the cache would. bob's request below shows that the groups hold for this
  // path as well.
  EXPECT_EQ(uidsOf(send("POST", "/Marti/api/cot?uid=A-IN", "alice", "[\"A-IN\"]").body),
            (std::vector<std::string>{"A-IN", "A-IN"}));
  EXPECT_TRUE(uidsOf(send("POST", "/Marti/api/cot", "bob", "[\"A-IN\"]").body).empty());
  // An object, a list of numbers, an unfinished list and plain text all give the same message, so
  // a client cannot tell a syntax error from a wrong type.
  for (const char* bad : {"{\"uid\":\"A-IN\"}", "[1,2]", "[\"a\"", "nonsense"}) {
    auto r = send("POST", "/Marti/api/cot", "alice", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"expected a JSON list of UIDs\"}\n") << bad;
  }
  std::string many = "[";
  // This makes 10001 different uids, one more than the limit, with a comma before each but the
  // first.
  for (int i = 0; i < 10001; ++i) many += fmt::format("{}\"U{}\"", i ? "," : "", i);
  auto tooMany = send("POST", "/Marti/api/cot", "alice", many + "]");
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(tooMany.body, "{\"error\":\"at most 10000 UIDs per request\"}\n");
  // The body is blank and would not parse as a list either. The status 413 instead of 400 shows
  // that a body above 4 MiB is turned away for its size.
  EXPECT_EQ(send("POST", "/Marti/api/cot", "alice", std::string(4 * 1024 * 1024 + 10, ' ')).status, 413);

  // An expired cached event is never answered from the cache.
  ASSERT_TRUE(alice->Send(ev("EXP-1", "a-h-G", 3, 3, "", cot::Now(), cot::Now() + 1500ms)));
  ASSERT_TRUE(stored("EXP-1"));
  // The history is awaited first. Otherwise a null here could mean that the event had not yet
  // arrived, rather than that it had expired.
  ASSERT_TRUE(until([&] { return srv_->Hub().CachedEvent("EXP-1") == nullptr; }));
  EXPECT_EQ(count(get("/Marti/api/cot/sa", "alice").body, "uid=\"EXP-1\""), 0);
  // The lookup by uid falls back to the history, where an expired event can still be read, while
  // the picture above leaves it out.
  EXPECT_EQ(get("/Marti/api/cot/xml/EXP-1", "alice").status, 200);
}

TEST_F(CotServer, TrackSummaryAndClock) {
  auto alice = tcpClient("alice");
  // Three positions of one uid, at latitudes 1, 2 and 3. The history keeps all three as a track,
  // and the cached event is the last, which is why the summary below has a lat of 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(alice->Send(ev("TRK-1", "a-f-G", 1 + i, 1)));
  ASSERT_TRUE(stored("TRK-1", 3));
  auto all = get("/Marti/api/cot/xml/TRK-1/all?secago=60", "alice");
  EXPECT_EQ(all.headers["content-type"], "application/xml");
  EXPECT_TRUE(wellFormed(all.body));
  EXPECT_EQ(uidsOf(all.body).size(), 3u);
  EXPECT_EQ(xpathCount("/events/event", all.body), "3");
  EXPECT_TRUE(uidsOf(get("/Marti/api/cot/xml/TRK-1/all", "bob").body).empty());
  // A start one minute in the future leaves no event in the window. The value is in Unix
  // milliseconds, one of the accepted forms.
  const std::string later = std::to_string(cot::Now().UnixMillis() + 60000);
  EXPECT_EQ(get("/Marti/api/cot/xml/TRK-1/all?start=" + later, "alice").body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><events></events>");
  // In the first case secago would be enough by itself, yet the unreadable start is still refused
  // rather than ignored. The second looks like ISO 8601 but names month 13.
  for (const char* bad : {"?secago=60&start=yesterday", "?end=2026-13-45T00:00:00Z"}) {
    auto r = get(std::string("/Marti/api/cot/xml/TRK-1/all") + bad, "alice");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body,
              "{\"error\":\"start and end must be times: ISO 8601, or Unix seconds or milliseconds\"}\n");
  }

  // The summary of a cached event; XML when asked for, or when only the history has it.
  auto sum = parse(get("/Marti/GetCotData?uid=TRK-1", "alice").body);
  ASSERT_TRUE(sum.is_object());
  std::vector<std::string> keys;
  for (const auto& kv : sum.as_object()) keys.emplace_back(kv.key());
  // The parsed object keeps the order of the text, so this compares the order of the fields as
  // well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"ce", "detail", "hae", "how", "lat", "le", "lon", "remarks",
                                            "type", "uid"}));
  EXPECT_EQ(sum.at("lat").to_number<double>(), 3);
  EXPECT_EQ(sum.at("le").to_number<double>(), 6);
  EXPECT_EQ(sum.at("detail"), "<detail/>");
  EXPECT_EQ(sum.at("remarks"), "");
  // The request says xml=false and still gets XML: here the parameter counts by being present, not
  // by its value.
  EXPECT_TRUE(form("/Marti/GetCotData", "alice", "uid=TRK-1&xml=false").body.starts_with("<event "));
  EXPECT_TRUE(
      get("/Marti/GetCotData?uid=TRK-1", "alice", {"-H", "Accept: text/xml"}).body.starts_with("<event "));
  srv_->Hub().forget("TRK-1");
  // With the cached event gone the answer is XML even though the client accepts only JSON. It
  // carries lat 3.0, so it is the newest of the three stored events.
  auto fromHistory = get("/Marti/GetCotData?uid=TRK-1", "alice", {"-H", "Accept: application/json"});
  EXPECT_EQ(fromHistory.headers["content-type"], "application/xml");
  EXPECT_TRUE(fromHistory.body.find("lat=\"3.0\"") != std::string::npos) << fromHistory.body;
  auto missing = get("/Marti/GetCotData?cotId=TRK-1", "alice");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "either uid or cotId must be specified as a request parameter");
  auto nothing = get("/Marti/GetCotData?uid=TRK-1", "bob");
  EXPECT_EQ(nothing.status, 404);
  EXPECT_EQ(nothing.body, "no event for uid \"TRK-1\"");

  auto t = parse(get("/Marti/GetTime", "alice").body);
  ASSERT_TRUE(t.is_object());
  auto iso = cot::ParseTime(std::string(t.at("iso").as_string()));
  ASSERT_TRUE(iso);
  // Both fields have to name the same instant. The ISO text must therefore keep the milliseconds,
  // or the two would differ by up to 999.
  EXPECT_EQ(iso->UnixMillis(), t.at("time").to_number<int64_t>());
  EXPECT_EQ(form("/Marti/GetTime", "alice", "").status, 200);
}

// ------------------------------------------------------------ injectors

TEST_F(CotServer, InjectorsChangeEveryWireFormTheCacheAndTheHistory) {
  const std::string red = R"(<__group name="Red" role="HQ"/>)";
  const std::string extra = R"(<extra a="1"/>)";
  auto body = [](const std::string& uid, const std::string& frag) {
    // The fragment contains double quotes, so the body is built by the JSON library, which escapes
    // them.
    bj::object o{{"uid", uid}, {"toInject", frag}};
    return bj::serialize(o);
  };
  // These bodies are valid, which leaves the missing administrator role as the reason for the
  // refusal.
  for (const char* m : {"POST", "PUT", "DELETE"}) {
    auto r = send(m, "/Marti/api/injectors/cot/uid?uid=ANDROID-1", "alice", body("ANDROID-1", red));
    EXPECT_EQ(r.status, 403) << m;
    EXPECT_EQ(r.body, "{\"error\":\"administrator access required\"}\n") << m;
  }
  const std::string sizeErr = "{\"error\":\"expected uid and toInject up to 8 KB\"}\n";
  // The opening part has 6 characters and the closing part 3, so 8192 - 9 = 8183 letters make a
  // fragment of exactly 8192 bytes. That one is accepted below, while the same fragment with one
  // more space is refused.
  const std::string big = "<a v=\"" + std::string(8192 - 9, 'x') + "\"/>";
  ASSERT_EQ(big.size(), 8192u);
  // 128 levels inside the wrapping element pass the parser's limit.
  std::string deep;
  for (int i = 0; i < 128; ++i) deep += "<d>";
  for (int i = 0; i < 128; ++i) deep += "</d>";
  const std::string xmlErr = "{\"error\":\"toInject must be well-formed XML: ";
  struct Bad {
    // want is compared as a prefix, since the XML errors go on with the parser's own words after
    // "xml:".
    std::string body, want;
  } bads[] = {{"not json", sizeErr},
              {body("", red), sizeErr},
              {body("X", ""), sizeErr},
              {body("X", big + " "), sizeErr},
              {body("X", "<a>"), xmlErr + "xml:"},
              {body("X", deep), xmlErr + "xml:"}};
  for (const Bad& b : bads) {
    auto r = send("POST", "/Marti/api/injectors/cot/uid", admin_, b.body);
    EXPECT_EQ(r.status, 400) << b.body.substr(0, 80);
    EXPECT_TRUE(r.body.starts_with(b.want)) << r.body;
  }
  EXPECT_EQ(send("POST", "/Marti/api/injectors/cot/uid", admin_, body("BIG-1", big)).status, 200);
  // Text without an element is accepted and kept as an injector. It counts in the lists below,
  // although it later adds nothing to an event.
  EXPECT_EQ(send("POST", "/Marti/api/injectors/cot/uid", admin_, body("TEXT-1", "only words")).status, 200);

  auto added = send("POST", "/Marti/api/injectors/cot/uid", admin_, body("ANDROID-1", red));
  EXPECT_EQ(added.status, 200);
  // The whole body is compared, including the final line break and the order of the keys. Doubled
  // braces are literal ones in the format string, and the node id comes from the running
  // configuration.
  EXPECT_EQ(
      added.body,
      fmt::format(R"({{"data":[{{"toInject":"<__group name=\"Red\" role=\"HQ\"/>","uid":"ANDROID-1"}}],)"
                  R"("messages":[],"nodeId":"{}","type":"com.bbn.marti.remote.injector.InjectorConfig",)"
                  R"("version":"3"}})"
                  "\n",
                  srv_->Config()->nodeId));
  // Adding the same pair of uid and fragment again succeeds but makes no second entry, as the list
  // of exactly red and extra shows two requests later.
  EXPECT_EQ(send("PUT", "/Marti/api/injectors/cot/uid", admin_, body("ANDROID-1", red)).status, 200);
  EXPECT_EQ(send("POST", "/Marti/api/injectors/cot/uid", admin_, body("ANDROID-1", extra)).status, 200);
  auto mine = parse(get("/Marti/api/injectors/cot/uid/ANDROID-1", "alice").body);
  EXPECT_EQ(field(mine.at("data"), "toInject"), (std::vector<std::string>{red, extra}));
  // The list without a uid in its path ignores the uid parameter. It shows BIG-1, TEXT-1 and the
  // two injectors of ANDROID-1, which makes four.
  EXPECT_EQ(parse(get("/Marti/api/injectors/cot/uid?uid=ANDROID-1", "bob").body).at("data").as_array().size(),
            4u);

  // The sender's own __group goes; the injected elements end the detail.
  auto watcher = tcpClient("carol");
  auto tls = tlsClient("carol");
  ASSERT_TRUE(
      tls->Send(R"(<event version="2.0" uid="q" type="t-x-takp-q" how="m-g" time="2026-01-01T00:00:00Z" )"
                R"(start="2026-01-01T00:00:00Z" stale="2099-01-01T00:00:00Z"><point lat="0" lon="0"/>)"
                R"(<detail><TakControl><TakRequest version="1"/></TakControl></detail></event>)"));
  // alice must not send before this reply. It ends the negotiation that moves this connection to
  // protobuf, and an earlier event could still arrive as XML and fail the proto check below.
  ASSERT_TRUE(tls->WaitType("t-x-takp-r"));
  auto alice = tcpClient("alice");
  // The sender reports team Cyan and role Lead, so finding Red and HQ afterwards proves that the
  // injected group replaced the reported one.
  ASSERT_TRUE(alice->Send(selfReport("TEXT-1", "Words") + selfReport("ANDROID-1", "Alpha", "Cyan", "Lead")));
  // The names are compared in order: contact and takv stay in front, and the injected elements
  // follow in the order they were added. The single __group in the list shows that the sender's
  // own was taken out.
  auto check = [&](const cot::Event& e) {
    std::vector<std::string> names;
    for (const auto& c : e.Detail().Children) names.push_back(c.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"contact", "takv", "__group", "extra"}));
    EXPECT_EQ(e.Team().Name, "Red");
    EXPECT_EQ(e.Team().Role, "HQ");
  };
  // Plain text injects nothing.
  auto text = watcher->WaitFor([](const Received& r) { return r.ev.UID == "TEXT-1"; });
  ASSERT_TRUE(text);
  // The two children are the ones the report was sent with, contact and takv.
  EXPECT_EQ(text->ev.Detail().Children.size(), 2u);
  auto viaTCP = watcher->WaitFor([](const Received& r) { return r.ev.UID == "ANDROID-1"; });
  ASSERT_TRUE(viaTCP);
  EXPECT_FALSE(viaTCP->proto);
  // This counts in the raw bytes from the socket, so a second group that the parser might pass
  // over would still be noticed.
  EXPECT_EQ(count(viaTCP->data, "<__group "), 1);
  check(viaTCP->ev);
  auto viaTLS = tls->WaitFor([](const Received& r) { return r.ev.UID == "ANDROID-1"; });
  ASSERT_TRUE(viaTLS);
  EXPECT_TRUE(viaTLS->proto);
  EXPECT_EQ(viaTLS->ev.Team().Name, "Red");

  // Every encoding of the routed message carries the change.
  ASSERT_TRUE(cached("ANDROID-1"));
  MessagePtr m = srv_->Hub().CachedEvent("ANDROID-1");
  check(*cot::Parse(m->XML()));
  auto decoded = takproto::UnmarshalEvent(m->Proto());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Team().Name, "Red");
  // The frame sent on a stream is a header followed by the same protobuf bytes, so the decoding
  // above holds for the frame too.
  EXPECT_TRUE(m->StreamFrame().ends_with(m->Proto()));
  check(*cot::Parse(get("/Marti/api/cot/xml/ANDROID-1", "carol").body));
  ASSERT_TRUE(stored("ANDROID-1"));
  // Once the cache has lost the event, the next request is answered from the history. This proves
  // that the changed event was stored and not the one alice sent.
  srv_->Hub().forget("ANDROID-1");
  check(*cot::Parse(get("/Marti/api/cot/xml/ANDROID-1", "carol").body));

  // Removing: one fragment, then nothing matches.
  auto nomatch =
      send("DELETE", "/Marti/api/injectors/cot/uid?uid=ANDROID-1&toInject=%3Cnone%2F%3E", admin_, "");
  EXPECT_EQ(nomatch.status, 404);
  EXPECT_EQ(nomatch.body, "{\"error\":\"no injector matched\"}\n");
  // An empty uid counts as no uid at all. The fragment is then looked for among all injectors, and
  // none holds it.
  EXPECT_EQ(send("DELETE", "/Marti/api/injectors/cot/uid?uid=&toInject=%3Cnone%2F%3E", admin_, "").status,
            404);
  // With both uid and fragment given, one injector goes and the other of the same uid stays:
  // ANDROID-1 keeps its red group.
  auto gone = send("DELETE", "/Marti/api/injectors/cot/uid/ANDROID-1?toInject=%3Cextra%20a%3D%221%22%2F%3E",
                   admin_, "");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(send("DELETE", "/Marti/api/injectors/cot/uid?uid=BIG-1", admin_, "").status, 200);

  // Kept in db/injectors.jsonl across a restart.
  alice.reset();
  watcher.reset();
  tls.reset();
  restart();
  EXPECT_TRUE(fs::exists(fs::path(root_) / "db" / "injectors.jsonl"));
  auto after = parse(get("/Marti/api/injectors/cot/uid", "alice").body);
  // BIG-1 and the extra fragment were removed before the restart and have not come back. TEXT-1
  // was added before ANDROID-1 but is listed after it, so the list does not follow the order of
  // adding.
  EXPECT_EQ(field(after.at("data"), "uid"), (std::vector<std::string>{"ANDROID-1", "TEXT-1"}));
  auto again = tcpClient("alice");
  ASSERT_TRUE(again->Send(selfReport("ANDROID-1", "Alpha", "Cyan", "Lead")));
  ASSERT_TRUE(cached("ANDROID-1"));
  auto after2 = *cot::Parse(srv_->Hub().CachedEvent("ANDROID-1")->XML());
  // With the extra fragment gone, the injected group is the last element of the detail.
  EXPECT_EQ(after2.Detail().Children.back().Name, "__group");
  EXPECT_EQ(after2.Team().Name, "Red");
  EXPECT_EQ(after2.Detail().All("__group").size(), 1u);

  // Without a UID: every injector holding the fragment, then every injector.
  EXPECT_EQ(send("POST", "/Marti/api/injectors/cot/uid", admin_, body("OTHER-1", "only words")).status, 200);
  auto words = send("DELETE", "/Marti/api/injectors/cot/uid?toInject=only%20words", admin_, "");
  EXPECT_EQ(words.status, 200) << words.body;
  auto left = parse(get("/Marti/api/injectors/cot/uid", "alice").body);
  EXPECT_EQ(field(left.at("data"), "uid"), (std::vector<std::string>{"ANDROID-1"}));
  // Neither a uid nor a fragment is left to narrow the request, so this empties the list. The same
  // request with nothing to remove is a 404, as the last one shows.
  EXPECT_EQ(send("DELETE", "/Marti/api/injectors/cot/uid?uid=", admin_, "").status, 200);
  EXPECT_TRUE(parse(get("/Marti/api/injectors/cot/uid", "alice").body).at("data").as_array().empty());
  auto none = send("DELETE", "/Marti/api/injectors/cot/uid", admin_, "");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"error\":\"no injector matched\"}\n");
}

// ------------------------------------------------------------ KML

TEST_F(CotServer, LatestKMLAndNetworkLinks) {
  ASSERT_TRUE(srv_->UpdateConfig([](Config& c) -> Status {
                    // The name contains an ampersand and angle brackets, which would break the KML
                    // document if they were written without escaping.
                    c.name = "Ops & <Co>";
                    return Ok();
                  })
                  .second);
  auto alice = tcpClient("alice");
  auto bob = tcpClient("bob");
  // Every event stands for one rule. Z-1 lies at exactly 0, 0 and is left out, while Z-2 with one
  // zero coordinate is kept. OLD-1 is an hour old, X-1 has a type without an affiliation, and H-1
  // and Q-1 carry characters that need escaping.
  ASSERT_TRUE(alice->Send(ev("H-1", "a-h-G", 1, 2, R"(<contact callsign="A&amp;B &lt;ü&gt;"/>)") +
                          ev("F-1", "a-f-G", 3, 4) + ev("R-1", "b-m-r", 5, 6) + ev("Z-1", "a-h-G", 0, 0) +
                          ev("Z-2", "a-h-G", 0, 0.5) + ev("OLD-1", "a-h-G", 7, 7, "", cot::Now() - 1h) +
                          ev("U-1", "a-u-G", 8, 8) + ev("K-1", "a-k-A", 9, 9) + ev("X-1", "ab", 9, 10) +
                          ev("Q-1", "a-h-G x&amp;y", 11, 11)));
  ASSERT_TRUE(bob->Send(ev("B-1", "a-h-G", 1, 1)));
  for (const char* u : {"H-1", "F-1", "R-1", "Z-2", "OLD-1", "U-1", "K-1", "X-1", "Q-1", "B-1"})
    ASSERT_TRUE(cached(u));

  // Both filters match by the start of the type, with or without the star. H-1, Z-2, Q-1 and R-1
  // remain. OLD-1 is beyond the 300 seconds, Z-1 has no position and B-1 belongs to a group alice
  // is not in.
  auto kml = get("/Marti/LatestKML?secago=300&cotType=a-h,b-m-r*", "alice");
  EXPECT_EQ(kml.status, 200);
  EXPECT_EQ(kml.headers["content-type"], "application/vnd.google-earth.kml+xml");
  EXPECT_EQ(kml.headers["content-disposition"], "attachment; filename=\"LatestKML.kml\"");
  const std::string file = saved("latest.kml", kml.body);
  EXPECT_EQ(run("xmllint --noout " + file).status, 0) << kml.body;
  // KML elements are in a default namespace, and a plain name in XPath would not match them.
  // local-name() leaves the namespace aside.
  EXPECT_EQ(xpathCount("//*[local-name()='Placemark']", kml.body), "4");
  EXPECT_TRUE(kml.body.find("<name>Ops &amp; &lt;Co&gt; latest</name>") != std::string::npos) << kml.body;
  EXPECT_TRUE(kml.body.find("<name>A&amp;B &lt;&#252;&gt;</name>") != std::string::npos) << kml.body;
  // The type is encoded for a URL, so its space becomes a plus and its ampersand %26. Written as
  // they are, the ampersand would end the parameter.
  EXPECT_TRUE(kml.body.find(fmt::format(
                  "<href>http://127.0.0.1:{}/Marti/api/iconimage?cotType=a-h-G+x%26y</href>", http_)) !=
              std::string::npos)
      << kml.body;
  // A map program reads the points: named by callsign or uid, at lon, lat, hae.
  auto ogr = run("ogrinfo -ro -al " + file);
  ASSERT_EQ(ogr.status, 0) << ogr.out;
  EXPECT_EQ(count(ogr.out, "POINT"), 4) << ogr.out;
  // R-1 was sent with latitude 5 and longitude 6 and is read as 6 5 7, since KML puts the
  // longitude first and the height last.
  for (const char* want : {"Name (String) = R-1", "POINT Z (6 5 7)", "Name (String) = Z-2",
                           "POINT Z (0.5 0.0 7)", "Name (String) = A&B <ü>", "POINT Z (2 1 7)"}) {
    EXPECT_NE(ogr.out.find(want), std::string::npos) << want << "\n" << ogr.out;
  }
  for (const char* absent : {"F-1", "Z-1", "OLD-1", "B-1"})
    EXPECT_EQ(ogr.out.find(absent), std::string::npos) << absent;

  // Every visible cached event without filters, sorted by uid, coloured by affiliation.
  auto whole = form("/Marti/LatestKML", "alice", "secago=0");
  // The access log shows the target as it came, not the form's fields.
  const fs::path access = fs::path(root_) / "logs" / "access.log";
  // The log line can be written after the client has its answer, so it is awaited before the next
  // check looks for what must be absent.
  ASSERT_TRUE(until([&] { return readAll(access).find("uri=/Marti/LatestKML ") != std::string::npos; }));
  EXPECT_EQ(readAll(access).find("LatestKML?secago=0"), std::string::npos);
  auto placemark = [&](const std::string& name) {
    // This returns the text of one placemark, or an empty string when there is none. The colour
    // checks thus cannot be met by the style of a neighbour.
    size_t at = whole.body.find("<Placemark><name>" + name + "</name>");
    return at == std::string::npos ? std::string()
                                   : whole.body.substr(at, whole.body.find("</Placemark>", at) - at);
  };
  // KML writes a colour as alpha, blue, green, red: ff00ffff is opaque yellow, ff0000ff red and
  // ffffff00 cyan. X-1, whose type has no affiliation to read, gets the same colour as the unknown
  // U-1.
  EXPECT_NE(placemark("U-1").find("<color>ff00ffff</color>"), std::string::npos);
  EXPECT_NE(placemark("K-1").find("<color>ff0000ff</color>"), std::string::npos);
  EXPECT_NE(placemark("X-1").find("<color>ff00ffff</color>"), std::string::npos);
  EXPECT_NE(placemark("F-1").find("<color>ffffff00</color>"), std::string::npos);
  EXPECT_NE(placemark("F-1").find("<coordinates>4.0,3.0,7.0</coordinates>"), std::string::npos)
      << placemark("F-1");
  EXPECT_TRUE(placemark("B-1").empty());
  // secago=0 sets no limit of age, so the event from an hour ago is in the answer again.
  EXPECT_FALSE(placemark("OLD-1").empty());
  EXPECT_LT(whole.body.find("<name>F-1</name>"), whole.body.find("<name>K-1</name>"));
  EXPECT_NE(get("/Marti/LatestKML", admin_).body.find("<name>B-1</name>"), std::string::npos);

  for (const char* bad : {"-1", "abc"}) {
    for (const char* path : {"/Marti/LatestKML?secago=", "/Marti/KmlMasterSA?secago="}) {
      auto r = get(std::string(path) + bad, "alice");
      EXPECT_EQ(r.status, 400) << path << bad;
      EXPECT_EQ(r.body, "Illegal value for parameter \"secago\"");
    }
  }

  auto master = get("/Marti/KmlMasterSA?secago=300", "alice");
  EXPECT_EQ(master.headers["content-disposition"], "filename=TAK-Master-Links.kml");
  EXPECT_TRUE(master.body.starts_with("<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>"));
  EXPECT_EQ(xpathCount("//*[local-name()='NetworkLink']", master.body), "5");
  // The link repeats the secago of the request, with its ampersand escaped for XML. Without one in
  // the request, the link ends after the type, as the next check shows.
  EXPECT_NE(master.body.find(
                fmt::format("<href>http://127.0.0.1:{}/Marti/LatestKML?cotType=a-f&amp;secago=300</href>"
                            "<refreshMode>onInterval</refreshMode><refreshInterval>10</refreshInterval>",
                            http_)),
            std::string::npos)
      << master.body;
  EXPECT_NE(get("/Marti/KmlMasterSA", "alice").body.find("LatestKML?cotType=b-m-r</href>"),
            std::string::npos);
  // The scheme and port in the links follow the connection the request came in on, so a client on
  // TLS is not sent to the plain port.
  auto overTLS = tlsGet("/Marti/KmlMasterSA", "alice");
  EXPECT_NE(
      overTLS.body.find(fmt::format("<href>https://127.0.0.1:{}/Marti/LatestKML?cotType=a-u</href>", https_)),
      std::string::npos)
      << overTLS.body;
}

// ------------------------------------------------------------ CoT query servlet

class ServletTest : public CotServer {
 protected:
  // A started search answers with its bare id as the body, which finished() then looks up.
  std::string query(const std::string& params) {
    auto r = form("/Marti/CotQueryServlet", admin_, params);
    EXPECT_EQ(r.status, 200) << params << " " << r.body;
    return r.body;
  }
  // The search record once it has ended.
  bj::object finished(const std::string& id) {
    bj::object rec;
    EXPECT_TRUE(until([&] {
      auto v = parse(get("/Marti/api/cot/search/" + id, admin_).body);
      // For an unknown id, data is a text and not an object. That is treated as not ready yet, so
      // the polling goes on instead of failing in as_object().
      if (!v.is_object() || !v.at("data").is_object()) return false;
      rec = v.at("data").as_object();
      return !rec.at("active").as_bool();
    })) << id;
    return rec;
  }
};

TEST_F(ServletTest, SearchesSelectFilterAndDeliverOverTCPAndUDP) {
  auto alice = tcpClient("alice");
  const cot::Time t0 = cot::Now() - 10min;
  std::string batch;
  // Newer hostile events outnumber the friendly ones: the limit takes the
  // newest events before the type and area filters look at them.
  batch += ev("S-F1", "a-f-G", 10, 10, "", t0);
  // One degree of latitude on a sphere with a radius of 6371 km is 111194.93 m. The two events
  // therefore lie 999 m and 1001 m north of S-F1, one on each side of a 1000 m radius.
  batch += ev("S-F2", "a-f-G", 10 + 999 / 111194.93, 10, "", t0 + 1s);
  batch += ev("S-F3", "a-f-G", 10 + 1001 / 111194.93, 10, "", t0 + 2s);
  batch += ev("S-EDGE", "a-n-G", 10, 5, "", t0 + 3s);
  // Five events of one uid, 10 to 14 seconds after t0, are the newest in the history. With the
  // four above there are nine.
  for (int i = 0; i < 5; ++i) batch += ev("S-H", "a-h-G", 40, 40, "", t0 + std::chrono::seconds(10 + i));
  ASSERT_TRUE(alice->Send(batch));
  ASSERT_TRUE(stored("S-H", 5));
  ASSERT_TRUE(stored("S-EDGE"));

  // socat writes what it receives to a file.
  const int port = kelb::testing::FreePort();
  const std::string out = (fs::path(root_) / "socat.xml").string();
  // The fork option lets socat serve one connection after another, which is needed because
  // listening() uses up the first. -u makes the transfer one-way, and append collects the
  // deliveries in one file.
  Background socat({"socat", "-u", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", port),
                    "OPEN:" + out + ",creat,append"});
  ASSERT_TRUE(until([&] { return listening(port); }));
  // The newest eight of nine events leave out S-F1, the oldest. The type filter then keeps S-F2
  // and S-F3 of those eight, so the count is 2 and not 3.
  const std::string id =
      query(fmt::format("hostName=127.0.0.1&port={}&protocol=TCP&cotType=a-f*&maximumResults=8", port));
  auto rec = finished(id);
  EXPECT_EQ(rec.at("status"), "DONE");
  EXPECT_EQ(rec.at("count").to_number<int64_t>(), 2);
  EXPECT_EQ(std::string(rec.at("target").as_string()), fmt::format("tcp://127.0.0.1:{}", port));
  EXPECT_FALSE(rec.contains("message"));
  const int64_t sent = rec.at("bytesSent").to_number<int64_t>();
  // The search can be recorded as done before socat has written its last bytes, so the file is
  // read once its size equals bytesSent.
  ASSERT_TRUE(until([&] { return static_cast<int64_t>(readAll(out).size()) == sent; }));
  const std::string stream = readAll(out);
  // The delivery is a row of events without a common root, so one is added to make a document that
  // xmllint can check. The order below is oldest first.
  EXPECT_TRUE(wellFormed("<events>" + stream + "</events>")) << stream;
  EXPECT_EQ(uidsOf(stream), (std::vector<std::string>{"S-F2", "S-F3"}));

  // Areas: a circle of 1000 m keeps 999 m and drops 1001 m; a rectangle keeps its edge.
  auto countOf = [&](const std::string& params) {
    return finished(query(fmt::format("hostName=127.0.0.1&port={}&", port) + params))
        .at("count")
        .to_number<int64_t>();
  };
  EXPECT_EQ(countOf("searchArea=Circle&centerLatitude=10&centerLongitude=10&radius=1000"), 2);
  // S-F1 at 10, 10 and S-EDGE at 10, 5 lie on the top edge and count. S-F2 is a little north of it
  // and does not.
  EXPECT_EQ(
      countOf("searchArea=rectangle&rectangleTop=10&rectangleBottom=0&rectangleLeft=0&rectangleRight=10"), 2);
  // The five S-H events shrink to the newest one. The next search asks for a friendly type, and
  // since that newest event is hostile, nothing remains.
  EXPECT_EQ(countOf("uid=S-H&latestByUid=true"), 1);
  EXPECT_EQ(countOf("uid=S-H&latestByUid=true&cotType=a-f"), 0);
  EXPECT_EQ(countOf("uid=S-F1&latestByUid=true&cotType=a-f"), 1);
  // The newest two and the single newest of all are hostile: nothing is left.
  EXPECT_EQ(countOf("cotType=a-f&maximumResults=2"), 0);
  EXPECT_EQ(countOf("latestByUid=true&cotType=a-f"), 0);
  EXPECT_EQ(countOf("maximumResults=4&searchArea=circle&centerLatitude=10&centerLongitude=10&radius=1000"),
            0);
  // Zero, a negative number and a number this large are neither an error nor a limit of zero: all
  // nine events come back.
  for (const char* limit : {"0", "-5", "200000"})
    EXPECT_EQ(countOf(std::string("maximumResults=") + limit), 9) << limit;
  EXPECT_EQ(countOf("maximumResults=3"), 3);
  // The events carry times of about ten minutes ago, yet a window of the last minute finds all
  // nine, so it is not the event's own time that is compared. The two bounds also show that ISO
  // text and Unix milliseconds can be mixed.
  EXPECT_EQ(countOf(fmt::format("minimumStartTime={}&maximumStartTime={}", cot::FormatTime(cot::Now() - 1min),
                                cot::Now().UnixMillis())),
            9);

  // Over UDP each event is one datagram.
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  // The search is over before the first read. The datagrams wait in the socket's receive buffer
  // meanwhile.
  auto urec =
      finished(query(fmt::format("hostName=127.0.0.1&port={}&protocol=udp&uid=S-H", ntohs(a.sin_port))));
  EXPECT_EQ(urec.at("status"), "DONE");
  EXPECT_EQ(std::string(urec.at("target").as_string()), fmt::format("udp://127.0.0.1:{}", ntohs(a.sin_port)));
  for (int i = 0; i < 5; ++i) {
    pollfd p{udp, POLLIN, 0};
    // The wait has a limit because UDP reports no loss: a missing datagram fails the test here
    // instead of blocking it in recv.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[65536];
    ssize_t n = ::recv(udp, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    std::string d(buf, static_cast<size_t>(n));
    EXPECT_TRUE(d.starts_with("<event ") && d.ends_with("</event>")) << d;
    EXPECT_EQ(uidsOf(d), std::vector<std::string>{"S-H"});
  }
  ::close(udp);

  // A refused connection ends the search with the connect error.
  auto refused = finished(query(fmt::format("hostName=127.0.0.1&port={}", kelb::testing::FreePort())));
  EXPECT_EQ(refused.at("status"), "ERROR");
  EXPECT_NE(std::string(refused.at("message").as_string()).find("refused"), std::string::npos) << refused;
  EXPECT_EQ(refused.at("bytesSent").to_number<int64_t>(), 0);

  // The list, newest first; one search; the date; nothing under another id.
  auto list = parse(get("/Marti/api/cot/search", admin_).body);
  EXPECT_EQ(list.at("type"), "com.bbn.marti.cot.search.model.CotSearch");
  const auto& all = list.at("data").as_array();
  // One search to the file, thirteen through countOf, one over UDP and the refused one make 16. A
  // search added above changes this number and the index of the oldest entry below.
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(all[0].at("id"), refused.at("id"));
  EXPECT_EQ(all[15].at("id").as_string(), id);
  auto date = parse(get("/Marti/api/cot/search/date", admin_).body);
  EXPECT_EQ(date.at("type"), "java.util.Date");
  EXPECT_TRUE(cot::ParseTime(std::string(date.at("data").as_string())));
  auto unknown = get("/Marti/api/cot/search/nope", admin_);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(parse(unknown.body).at("data"), "no such search");
  EXPECT_EQ(parse(unknown.body).at("type"), "error");
}

TEST_F(ServletTest, RefusesBadInputAndNonAdministrators) {
  struct Case {
    std::string params, want;
  } cases[] = {
      {"port=8087", "Invalid port number"},
      {"hostName=127.0.0.1&port=0", "Invalid port number"},
      {"hostName=127.0.0.1&port=65536", "Invalid port number"},
      {"hostName=127.0.0.1&port=http", "Invalid port number"},
      {"hostName=127.0.0.1&port=1&minimumStartTime=noon",
       "Invalid date format. An example of the  correct date format is: 2001-03-29T16:41:03.5Z"},
      {"hostName=127.0.0.1&port=1&maximumStartTime=2026-02-30Tx",
       "Invalid date format. An example of the  correct date format is: 2001-03-29T16:41:03.5Z"},
  };
  for (const Case& c : cases) {
    auto r = form("/Marti/CotQueryServlet", admin_, c.params);
    EXPECT_EQ(r.status, 400) << c.params;
    EXPECT_EQ(r.body, c.want) << c.params;
  }
  EXPECT_EQ(get("/Marti/CotQueryServlet?hostName=127.0.0.1&port=1", "alice").status, 403);
  EXPECT_EQ(get("/Marti/api/cot/search", "alice").status, 403);
  EXPECT_EQ(form("/Marti/DBAdmin", "alice", "action=vacuum").status, 403);

  EXPECT_EQ(form("/Marti/DBAdmin", admin_, "action=vacuum").body, "Success");
  // The command is accepted as op as well as action, and in capitals.
  EXPECT_EQ(form("/Marti/DBAdmin", admin_, "op=REINDEX").body, "Success");
  for (const char* bad : {"action=drop", ""}) {
    auto r = form("/Marti/DBAdmin", admin_, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "Invalid parameters");
  }
}

TEST_F(ServletTest, ReplayKeepsTheSpacingAndStoppingEndsRunningDeliveries) {
  auto alice = tcpClient("alice");
  const cot::Time t0 = cot::Now() - 1h;
  // Both pairs lie in the past. P is 10 seconds apart and can be replayed in full, while W is 1000
  // seconds apart, so its replay is certain to be still waiting when the later checks run.
  ASSERT_TRUE(alice->Send(ev("P", "a-f-G", 1, 1, "", t0) + ev("P", "a-f-G", 2, 2, "", t0 + 10s) +
                          ev("W", "a-f-G", 1, 1, "", t0) + ev("W", "a-f-G", 2, 2, "", t0 + 1000s)));
  ASSERT_TRUE(stored("P", 2));
  ASSERT_TRUE(stored("W", 2));

  // Ten seconds apart at speed 10: a second apart.
  Sink paced;
  const std::string id =
      query(fmt::format("hostName=127.0.0.1&port={}&uid=P&replayMode=true&replaySpeed=10", paced.port));
  auto rec = finished(id);
  EXPECT_EQ(rec.at("status"), "DONE");
  EXPECT_EQ(rec.at("count").to_number<int64_t>(), 2);
  ASSERT_TRUE(until([&] { return paced.got().size() == 2; }));
  auto got = paced.got();
  const auto gap = got[1].at - got[0].at;
  // The lower bound leaves 100 ms for the timing of the reads at this end. The upper one stays
  // under 10 seconds, which is what an ignored replaySpeed would give.
  EXPECT_GE(gap, 900ms);
  EXPECT_LT(gap, 8s);

  // Four deliveries wait between the two W events (600 seconds at most); a
  // fifth is refused while they run.
  Sink slow;
  std::vector<std::string> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(query(fmt::format("hostName=127.0.0.1&port={}&uid=W&replayMode=true", slow.port)));
  }
  // Once the sink holds four events, every delivery has sent its first W and is waiting for the
  // second. Without this the fifth request could come before all four are running.
  ASSERT_TRUE(until([&] { return slow.got().size() == 4; }));
  // The refused request is no replay and would be over at once, so the limit counts running
  // deliveries whatever kind the new one is.
  auto busy =
      form("/Marti/CotQueryServlet", admin_, fmt::format("hostName=127.0.0.1&port={}&uid=W", slow.port));
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, "too many CoT queries running; try again later");
  auto mid = parse(get("/Marti/api/cot/search/" + waiting[0], admin_).body);
  EXPECT_EQ(mid.at("data").at("status"), "REPLAYING");
  EXPECT_EQ(mid.at("data").at("active"), true);

  // Stopping the server ends them, and says so.
  std::shared_ptr<Marti> m = srv_->TakREST();
  alice.reset();
  srv_->Stop();
  Request r;
  Response w;
  m->cotSearchList(r, w);
  auto list = parse(w.body());
  ASSERT_TRUE(list.is_object()) << w.body();
  int stopped = 0;
  for (const auto& s : list.at("data").as_array()) {
    // The paced search ended before the stop and keeps its result, so it is passed over. That four
    // remain also shows that the refused request left no record.
    if (s.at("id").as_string() == id) continue;
    EXPECT_EQ(s.at("status"), "ERROR");
    EXPECT_EQ(s.at("message"), "stopped: server stopping");
    EXPECT_EQ(s.at("active"), false);
    ++stopped;
  }
  EXPECT_EQ(stopped, 4);
}

// A TCP listener that resets every connection it accepts once it has been sent something.
class Resetter {
 public:
  // One connection is handled at a time, and the poll of 50 ms lets the thread notice stop_ while
  // nobody connects.
  Resetter() {
    fd_ = listenLoopback(port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // Reset once the first bytes arrive, so the caller's connect has
        // surely finished and the reset meets a write.
        pollfd in{c, POLLIN, 0};
        ::poll(&in, 1, 2000);
        // Lingering switched on with a time of zero makes close send a reset instead of the usual
        // orderly end, so the peer's next write fails rather than being quietly accepted.
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c);
      }
    });
  }
  ~Resetter() {
    stop_ = true;
    // The thread still uses the listening socket, so it is joined before the socket is closed.
    thread_.join();
    ::close(fd_);
  }
  int port = 0;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A delivery sends the history wherever the caller says: a browser that
// holds an administrator's credentials must not be made to start one by a
// page of another site, and the machine's link-local neighbours (a cloud
// host's metadata service) never receive one.
TEST_F(ServletTest, OnlyADeliberateRequestStartsADelivery) {
  auto alice = tcpClient("alice");
  ASSERT_TRUE(alice->Send(ev("D-1", "a-f-G", 1, 1)));
  ASSERT_TRUE(stored("D-1"));
  Sink sink;
  const std::string target = fmt::format("hostName=127.0.0.1&port={}&uid=D-1", sink.port);
  const std::string path = "/Marti/CotQueryServlet?" + target;
  // This counts the search records, and is how the test tells a refused request from one that was
  // refused but had started a delivery anyway.
  auto searches = [&] {
    return parse(get("/Marti/api/cot/search", admin_).body).at("data").as_array().size();
  };
  auto token = srv_->Directory().CreateToken(admin_, "api", "cot queries", {}, 0);
  ASSERT_TRUE(token);
  auto [cert, key] = files(admin_);
  // cert and key are names of a structured binding, which C++17 does not let a lambda capture
  // directly, so copies are made under the same names. The request carries no password: the
  // certificate alone identifies the user.
  auto withCert = [&, cert = cert, key = key](std::vector<std::string> extra) {
    std::vector<std::string> args{"--cacert", caFile_, "--cert", cert, "--key", key};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fmt::format("https://127.0.0.1:{}{}", https_, path));
    return curl(args);
  };
  // The Basic credentials of the administrator come from get(). What differs between the cases is
  // the added headers and the body.
  auto postAs = [&](std::vector<std::string> headers, const std::string& body) {
    std::vector<std::string> args{"-X", "POST", "-H", "Content-Type: application/x-www-form-urlencoded"};
    for (const std::string& h : headers) args.insert(args.end(), {"-H", h});
    args.insert(args.end(), {"--data-binary", body});
    return get("/Marti/CotQueryServlet", admin_, args);
  };

  const std::string onlyPost = "a CoT query starts only with a POST request";
  // The route guard refuses a change that another site's page asks for
  // with the browser's Basic credentials before the servlet sees it.
  const std::string crossPost = "{\"error\":\"cross-site request refused\"}\n";
  const std::string noTarget = "that address cannot receive CoT queries";
  struct Case {
    const char* what;
    CurlResult r;
    int status;
    std::string body;
  };
  // The requests run while this array is being built, in the order written. When the loop below
  // starts, all nine have been answered.
  const Case refused[] = {
      // Basic credentials on a GET, as an image tag on any page sends them.
      {"basic get", get(path, admin_), 403, onlyPost},
      // A client certificate on a GET the browser marks as another site's.
      {"cert get from another site", withCert({"-H", "Sec-Fetch-Site: cross-site"}), 403, onlyPost},
      // A form of another site posted with the browser's credentials.
      {"post from another origin", postAs({"Origin: http://evil.example"}, target), 403, crossPost},
      {"post marked cross-site", postAs({"Sec-Fetch-Site: cross-site"}, target), 403, crossPost},
      {"post from another port", postAs({fmt::format("Origin: http://127.0.0.1:{}", http_ + 1)}, target), 403,
       crossPost},
      // Link-local targets, however they are written.
      {"link-local v4", postAs({}, "hostName=169.254.169.254&port=80"), 400, noTarget},
      {"link-local v6", postAs({}, "hostName=fe80::1&port=80"), 400, noTarget},
      {"link-local v4 in v6", postAs({}, "hostName=::ffff:169.254.1.1&port=80"), 400, noTarget},
      {"link-local v6 with a zone", postAs({}, "hostName=fe80::1%25lo&port=80"), 400, noTarget},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(c.r.status, c.status) << c.what << ": " << c.r.body;
    EXPECT_EQ(c.r.body, c.body) << c.what;
  }
  EXPECT_EQ(searches(), 0u) << "a refused request starts nothing";
  EXPECT_EQ(sink.connections(), 0);
  // Each refusal is logged once, with the caller and where it came from.
  auto logs = [&] {
    std::string all;
    for (const auto& l : srv_->Logs().Tail()) all += l + "\n";
    return all;
  };
  const std::string text = logs();
  // Three of the nine are stopped by the route guard: the other origin, the cross-site mark and
  // the other port. The remaining six reach the servlet, which logs them with its own words.
  const int guarded = 3;
  EXPECT_EQ(count(text, "cross-site request refused remote=127.0.0.1 user=" + admin_), guarded) << text;
  // The first count takes the servlet's refusals as such, and the second those that name the
  // address and the user. Equal numbers mean that no line lacks them.
  EXPECT_EQ(count(text, "CoT query refused remote="), static_cast<int>(std::size(refused)) - guarded) << text;
  EXPECT_EQ(count(text, "CoT query refused remote=127.0.0.1 user=" + admin_),
            static_cast<int>(std::size(refused)) - guarded)
      << text;

  // What someone meant: a POST of this origin (or with no Origin at all), a
  // GET with a bearer token or a client certificate.
  const Case started[] = {
      {"post", postAs({}, target), 200, ""},
      {"post of the same origin", postAs({fmt::format("Origin: http://127.0.0.1:{}", http_)}, target), 200,
       ""},
      {"bearer get", get(path, "", {"-H", "Authorization: Bearer " + token->secret}), 200, ""},
      {"cert get", withCert({}), 200, ""},
      {"cert get of the same origin", withCert({"-H", "Sec-Fetch-Site: same-origin"}), 200, ""},
  };
  for (const Case& c : started) {
    EXPECT_EQ(c.r.status, c.status) << c.what << ": " << c.r.body;
    // The condition keeps an error text from being polled as if it were an id, which would hide
    // the real failure behind a wait.
    if (c.r.status == 200) EXPECT_EQ(finished(c.r.body).at("status"), "DONE") << c.what;
  }
  EXPECT_EQ(searches(), std::size(started));
  EXPECT_TRUE(until([&] { return sink.got().size() == std::size(started); }));
}

// What the list shows of a target, and the line each search leaves in the log.
TEST_F(ServletTest, TargetsAsTheListShowsThem) {
  auto alice = tcpClient("alice");
  ASSERT_TRUE(alice->Send(ev("T-1", "a-f-G", 1, 1)));
  ASSERT_TRUE(stored("T-1"));
  Sink sink;
  // "TLS" is written as such, and sent over plain TCP.
  const std::string id = query(fmt::format("hostName=127.0.0.1&port={}&protocol=TLS&uid=T-1", sink.port));
  auto rec = finished(id);
  EXPECT_EQ(rec.at("status"), "DONE");
  EXPECT_EQ(std::string(rec.at("target").as_string()), fmt::format("tls://127.0.0.1:{}", sink.port));
  EXPECT_TRUE(until([&] { return sink.got().size() == 1; }));
  // An IPv6 host in brackets; nothing listens there, so the search fails.
  const int free6 = kelb::testing::FreePort();
  // The host is given without brackets and shown with them. Otherwise the colon before the port
  // could not be told from those of the address.
  auto v6 = finished(query(fmt::format("hostName=::1&port={}&uid=T-1", free6)));
  EXPECT_EQ(std::string(v6.at("target").as_string()), fmt::format("tcp://[::1]:{}", free6));
  EXPECT_EQ(v6.at("status"), "ERROR");

  std::string text;
  for (const auto& l : srv_->Logs().Tail()) text += l + "\n";
  EXPECT_NE(text.find(fmt::format("CoT query started id={} results=1 target=tls://127.0.0.1:{} by={}", id,
                                  sink.port, admin_)),
            std::string::npos)
      << text;
  // The search to the IPv6 address failed and is counted too, so the line is written for a
  // delivery whatever comes of it.
  EXPECT_EQ(count(text, "CoT query started"), 2) << text;
}

// The waits of a delivery, shortened through the server: the longest wait
// of a replay, the limit of a whole delivery, and a target that goes away.
TEST_F(ServletTest, ReplayWaitsAreCappedAndDeliveriesEnd) {
  auto alice = tcpClient("alice");
  const cot::Time t0 = cot::Now() - 1h;
  ASSERT_TRUE(alice->Send(ev("L", "a-f-G", 1, 1, "", t0) + ev("L", "a-f-G", 2, 2, "", t0 + 1000s)));
  ASSERT_TRUE(stored("L", 2));
  CotQueryTimings t;
  // The other timings keep their defaults, so here the cap on one wait is what shortens the
  // replay, and the limit of the whole delivery plays no part.
  t.longestWait = 300ms;
  srv_->TakREST()->SetCotQueryTimings(t);

  // 1000 seconds apart at speed 1: the wait stops at its cap.
  Sink capped;
  auto rec = finished(query(fmt::format("hostName=127.0.0.1&port={}&uid=L&replayMode=true", capped.port)));
  EXPECT_EQ(rec.at("status"), "DONE");
  ASSERT_TRUE(until([&] { return capped.got().size() == 2; }));
  const auto gap = capped.got()[1].at - capped.got()[0].at;
  // The bound is a little under the 300 ms cap to allow for the timing of the reads at this end.
  EXPECT_GE(gap, 250ms);
  EXPECT_LT(gap, 5s);

  // A target that resets the connection ends the search with the write error.
  Resetter gone;
  // The replay matters here. The first event is written and sets off the reset, and the second
  // one, about 300 ms later, meets a connection that is already gone.
  auto broken = finished(query(fmt::format("hostName=127.0.0.1&port={}&uid=L&replayMode=true", gone.port)));
  EXPECT_EQ(broken.at("status"), "ERROR");
  EXPECT_TRUE(std::string(broken.at("message").as_string()).starts_with("write: ")) << broken;

  // The whole delivery's limit ends a replay that waits longer.
  t.longestWait = 600s;
  t.limit = 500ms;
  srv_->TakREST()->SetCotQueryTimings(t);
  Sink slow;
  auto ended = finished(query(fmt::format("hostName=127.0.0.1&port={}&uid=L&replayMode=true", slow.port)));
  EXPECT_EQ(ended.at("status"), "ERROR");
  EXPECT_EQ(ended.at("message"), "stopped: time limit reached");
  EXPECT_TRUE(until([&] { return slow.got().size() == 1; }));
}

// The list keeps 200 searches once one of them has ended, and every search
// while all still run.
TEST(CotSearches, KeepsTwoHundredOnceOneHasEnded) {
  auto make = [](int i, bool active) {
    CotSearch s;
    // Ids are padded to three digits and the timestamps rise with i, so s007 is older than s009
    // and s200 is the newest.
    s.id = fmt::format("s{:03}", i);
    s.timestamp = cot::Time::FromUnix(1000 + i);
    s.active = active;
    return s;
  };
  CotSearches running;
  for (int i = 0; i < 201; ++i) running.put(make(i, true));
  EXPECT_EQ(running.snapshot().size(), 201u);

  CotSearches some;
  // Entries 7 and 9 have ended and the rest are running. 200 is still within the bound, so nothing
  // has been dropped yet.
  for (int i = 0; i < 200; ++i) some.put(make(i, i != 7 && i != 9));
  EXPECT_EQ(some.snapshot().size(), 200u);
  // The 201st entry goes over the bound. s000 to s006 are older than s007 but still running, so
  // age alone does not decide which entry goes.
  some.put(make(200, true));
  auto kept = some.snapshot();
  ASSERT_EQ(kept.size(), 200u);
  // The earliest ended one went; the other ended one stays.
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const CotSearch& s) { return s.id == "s007"; }), 0);
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const CotSearch& s) { return s.id == "s009"; }), 1);
  // The snapshot starts with the newest search, the order in which the list is shown.
  EXPECT_EQ(kept.front().id, "s200");
}

}  // namespace
}  // namespace kelb::server::test
