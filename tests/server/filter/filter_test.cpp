// The message filter in front of a real hub: what in-process clients
// receive is what routing queued for them.
#include <gtest/gtest.h>

#include <png.h>

#include <openssl/x509.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "server/filter/checks.hpp"
#include "server/filter/message_filter.hpp"
#include "server/filter/routes.hpp"
#include "server/hub/hub_fixture.hpp"

namespace kelb::server {
namespace {

using namespace std::chrono_literals;
using testing::Drain;
using testing::From;
using testing::kA;

// The server's loop and blocking pool, each on threads of its own.
struct Loops {
  boost::asio::io_context io;
  // Keeps io.run() from returning while no handler is queued. It is declared before the thread
  // because members are initialised in order and the thread starts running at once.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread t{[this] { io.run(); }};
  boost::asio::thread_pool pool{2};
  ~Loops() {
    // The thread has to be joined before its std::thread is destroyed, or the program terminates.
    // Stopping the context makes run() return without working off the handlers still queued; the
    // pool's join waits for its posted tasks.
    work.reset();
    io.stop();
    t.join();
    pool.join();
  }
};

// Waits until pred holds or two seconds passed.
template <class P>
bool eventually(P pred) {
  // The predicate may run up to 401 times, so one that drains a queue must collect what it finds
  // in a variable outside itself, or messages seen by an earlier try are lost.
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A hub with the filter in front of it. Construction only prepares the settings and deps; a test
// adds its callbacks to deps and then calls Start(), which builds the filter from them and
// installs it in the hub.
struct FilterFixture : testing::Fixture {
  explicit FilterFixture(MessageFilters f = {}) {
    cfg = std::make_shared<Config>();
    cfg->filters = std::move(f);
    // The lambda captures this and reads cfg at each call, so the fixture must stay at its address
    // for as long as the filter can ask for the settings.
    deps.config = [this] { return std::shared_ptr<const Config>(cfg); };
  }
  void Start() {
    filter = std::make_unique<MessageFilter>(deps);
    InstallMessageFilter(hub, *filter);
  }
  std::shared_ptr<Config> cfg;
  MessageFilterDeps deps;
  std::unique_ptr<MessageFilter> filter;
};

// Empties the client's queue while reading it, so a second call returns only what arrived in
// between.
std::vector<std::string> uids(const ClientPtr& c) {
  std::vector<std::string> out;
  for (const MessagePtr& m : Drain(c)) out.push_back(m->Event.UID);
  return out;
}

TEST(MessageFilter, SettingsDropAndStrip) {
  MessageFilters f;
  f.ignoreStaleMessages = true;
  // The blanks around the pattern and the blank entry among the stripped details are deliberate
  // input: the first is trimmed, the second must not strip anything.
  f.dropTypes = Strings{std::string(" a-h-* ")};
  f.stripDetails = Strings{std::string("secret"), std::string(" ")};
  f.flowTag = true;
  FilterFixture fx(f);
  fx.Start();
  ClientPtr a = fx.Join("a", kA, kA), w = fx.Join("w", kA, kA);
  fx.DrainAll();

  fx.hub.Publish(From(a, testing::Item("hostile", "a-h-G")));
  fx.hub.Publish(From(a, testing::Item("stale", "a-f-G", -1s)));
  // Already stale, yet it has to arrive, because a deletion is a control event and the stale check
  // does not apply to it. The uid is replaced so that the list of received uids can name it.
  cot::Event staleDelete = cot::DeleteFor("x");
  staleDelete.UID = "stale-delete";
  staleDelete.Stale = cot::Now() - 1s;
  fx.hub.Publish(From(a, std::move(staleDelete)));
  cot::Event kept = testing::Item("kept", "a-f-G");
  // Two elements of the same name with another between them show that stripping removes each
  // occurrence and leaves the neighbour alone.
  kept.Detail().AddNew("secret");
  kept.Detail().AddNew("remarks");
  kept.Detail().AddNew("secret");
  fx.hub.Publish(From(a, std::move(kept)));
  // The server's own messages and a cluster node's pass whatever the settings say.
  fx.hub.Publish(NewMessage(testing::Item("server", "a-h-G", -1s), nullptr, kA));
  ClientPtr node = fx.Add("node", testing::MakeIdentity("node", kA, kA), "cluster");
  fx.hub.Publish(From(node, testing::Item("replicated", "a-h-G")));

  std::vector<MessagePtr> got = Drain(w);
  std::vector<std::string> ids;
  for (const auto& m : got) ids.push_back(m->Event.UID);
  EXPECT_EQ(ids, (std::vector<std::string>{"stale-delete", "kept", "server", "replicated"}));
  const MessagePtr& k = got[1];
  EXPECT_EQ(k->Event.Detail().Child("secret"), nullptr);
  EXPECT_NE(k->Event.Detail().Child("remarks"), nullptr);
  EXPECT_FALSE(k->Event.FlowTag("KELB TAK").empty());
  EXPECT_TRUE(got[0]->Event.FlowTag("KELB TAK").empty());  // control events are not tagged
}

TEST(MessageFilter, InputArea) {
  FilterFixture fx;
  fx.Start();
  ClientPtr in = fx.hub.NewClient("udp", "192.0.2.9:1", testing::MakeIdentity("input", kA, kA));
  // The area is set before the client joins the hub, so it already applies to the first message
  // published.
  ASSERT_TRUE(applyLinkArea(*in, "0,0,10,10", Logger()));
  ASSERT_TRUE(fx.hub.Add(in));
  ClientPtr w = fx.Join("w", kA, kA);
  Drain(w);
  // Latitude 20 lies above the box's maximum of 10, so this event is dropped. The chat at latitude
  // 50 still arrives, since the area is not applied to its type.
  cot::Event far = testing::Item("far", "a-f-G");
  far.Point.Lat = 20;
  cot::Event chat = testing::Item("chat", "b-t-f");
  chat.Point.Lat = 50;
  cot::Event near = testing::Item("near", "a-f-G");
  near.Point = {5, 5};
  for (auto* ev : {&far, &chat, &near}) fx.hub.Publish(From(in, std::move(*ev)));
  EXPECT_EQ(uids(w), (std::vector<std::string>{"chat", "near"}));
}

// The certificate carries nothing but a serial and is not signed, which is enough for a lookup by
// serial. The shared pointer owns it and releases it through X509_free.
std::shared_ptr<x509_st> certWithSerial(long serial) {
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  return std::shared_ptr<x509_st>(x, X509_free);
}

TEST(MessageFilter, EnrolledUIDClosesTheConnection) {
  MessageFilters f;
  f.validateClientUid = true;
  FilterFixture fx(f);
  // The lookup returns both of the user's records, and the serial picks one. "ABC" is matched by
  // the certificate 0xabc, whose serial is written in lower case, so the comparison ignores case.
  std::vector<CertRecord> records(2);
  records[0].serial = "ABC";
  records[0].clientUid = "ANDROID-1";
  records[1].serial = "abd";  // another certificate of the same user
  records[1].clientUid = "";
  fx.deps.enrolledUID = [&](const Client& c) {
    IdentityPtr id = c.Identity();
    return enrolledUIDOf(id.get(), [&](const std::string&) { return records; });
  };
  fx.Start();
  auto ident = [](long serial) {
    auto id = std::make_shared<Identity>(*testing::MakeIdentity("alice", kA, kA));
    id->Via = "cert";
    id->Cert = certWithSerial(serial);
    return IdentityPtr(id);
  };
  // The first two clients present the same certificate and differ only in the uid they announce.
  // The third has serial 0xabd, whose record names no uid.
  ClientPtr good = fx.Add("good", ident(0xabc));
  ClientPtr liar = fx.Add("liar", ident(0xabc));
  ClientPtr other = fx.Add("other", ident(0xabd));
  ClientPtr w = fx.Join("w", kA, kA);
  Drain(w);
  fx.hub.Publish(From(good, testing::SA("ANDROID-1", "GOOD")));
  // The record for 0xabc names ANDROID-1, so announcing ANDROID-2 loses the message, closes this
  // connection and raises UIDClosed to 1. The other client on the same certificate stays open.
  fx.hub.Publish(From(liar, testing::SA("ANDROID-2", "LIAR")));
  fx.hub.Publish(From(other, testing::SA("ANDROID-3", "OTHER")));  // empty clientUid: never closed
  EXPECT_EQ(uids(w), (std::vector<std::string>{"ANDROID-1", "ANDROID-3"}));
  EXPECT_TRUE(liar->IsClosed());
  EXPECT_FALSE(good->IsClosed());
  EXPECT_FALSE(other->IsClosed());
  EXPECT_EQ(fx.filter->UIDClosed.load(), 1u);
  // The serial is two bytes, 0a and bc; its text form drops the leading zero digit, so records
  // have to be compared against "abc".
  EXPECT_EQ(certSerialHex(certWithSerial(0x0abc).get()), "abc");
}

std::string pngBase64(int w, int h) {
  png_image img;
  // The simplified libpng interface expects the structure zeroed before the version is set, since
  // it also holds an internal pointer.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGB;
  // Three bytes per pixel in one flat colour; an 800 by 600 picture takes 1,440,000 bytes here
  // before compression.
  std::vector<unsigned char> px(std::size_t(w) * h * 3, 90);
  png_alloc_size_t size = 0;
  // The first call has no buffer and only reports the size needed; the second writes the data and
  // updates size to the bytes used, to which the string is then cut.
  png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  std::string b;
  json::AppendBase64(b, out);
  return b;
}

TEST(MessageFilter, WatcherReceivesTheThumbnailInOrder) {
  MessageFilters f;
  f.images.thumbnail = true;
  f.images.urlAdd = true;
  FilterFixture fx(f);
  Loops loops;
  std::thread::id worker;
  std::mutex mu;
  // Image work goes to the pool instead of running inside Publish. The later check on the thread
  // id depends on this hand-over.
  fx.deps.blocking = [&](std::function<void()> fn) { boost::asio::post(loops.pool, std::move(fn)); };
  // Three stand-alone callbacks: the first takes the bytes and returns a hash, here 64 times the
  // letter b, the second accepts the resource record, and the third builds the address from a uid.
  fx.deps.images = {
      [&](std::string_view) -> Result<std::string> {
        std::lock_guard lk(mu);
        worker = std::this_thread::get_id();
        return std::string(64, 'b');
      },
      [](const ImageResource&) -> Status { return Ok(); },
      [](std::string_view uid) { return "https://h:8443/Marti/sync/content?hash=" + std::string(uid); }};
  fx.Start();
  ClientPtr a = fx.Join("a", kA, kA), w = fx.Join("w", kA, kA);
  fx.DrainAll();
  cot::Event pic = testing::Item("picture", "b-i-x-i");
  pic.Detail().AddNew("image").Text = pngBase64(800, 600);
  fx.hub.Publish(From(a, std::move(pic)));
  fx.hub.Publish(From(a, testing::Item("after", "a-f-G")));  // queues behind the picture
  // Collects across polls, because each Drain empties the queue and the two messages may arrive in
  // different rounds.
  std::vector<MessagePtr> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& m : Drain(w)) got.push_back(m);
    return got.size() >= 2;
  }));
  ASSERT_EQ(got[0]->Event.UID, "picture");
  EXPECT_EQ(got[1]->Event.UID, "after");
  const xmltree::Node* img = got[0]->Event.Detail().Child("image");
  // The uid handed to the address callback is "image-" followed by the stored hash, which ties the
  // link to the content.
  EXPECT_EQ(img->Attr("url"), "https://h:8443/Marti/sync/content?hash=image-" + std::string(64, 'b'));
  EXPECT_EQ(img->Attr("mime"), "image/jpeg");
  // The inline picture is now the thumbnail: 800 pixels wide before, 128 after, and re-encoded
  // from PNG to JPEG.
  EXPECT_EQ(decodeImage(imageOf(got[0]->Event)->bytes)->width, 128);
  EXPECT_NE(std::string(got[0]->XML()).find("thumburl="), std::string::npos);
  std::lock_guard lk(mu);
  // The store callback ran on another thread than this one, which published the event.
  EXPECT_NE(worker, std::this_thread::get_id());
}

// An interceptor's socket in process: requests are recorded, the test
// answers through OnMessage.
struct FakeConn : InterceptConn {
  std::mutex mu;
  std::vector<std::string> sent;
  bool fail = false;
  bool closed = false;
  // The callback runs before WriteText returns, but after the lock is released. The mutex is not
  // recursive, so a callback that came back into CloseNow() or requests() would otherwise
  // deadlock. A refused text is not recorded.
  void WriteText(std::string text, std::chrono::milliseconds, std::function<void(bool)> done) override {
    bool ok;
    {
      std::lock_guard lk(mu);
      ok = !fail;
      if (ok) sent.push_back(std::move(text));
    }
    done(ok);
  }
  void CloseNow() override {
    std::lock_guard lk(mu);
    closed = true;
  }
  // Parses copies of the recorded texts under the lock, so the caller can keep the objects while
  // more requests arrive.
  std::vector<boost::json::object> requests() {
    std::lock_guard lk(mu);
    std::vector<boost::json::object> out;
    for (auto& s : sent) out.push_back(json::Parse(s)->as_object());
    return out;
  }
};

TEST(Interceptors, PassDropReplaceAndTimeout) {
  FilterFixture fx;
  Loops loops;
  InterceptorSet set(loops.io, Logger());
  fx.deps.interceptors = &set;
  fx.Start();
  ClientPtr a = fx.Join("a", kA, kA), w = fx.Join("w", kA, kA);
  fx.DrainAll();
  auto conn = std::make_shared<FakeConn>();
  InterceptorPtr ic = set.Attach("plugin-x", {"a-f-*"}, 200ms, conn, "a-f-*");

  // A chat is not of its types: routed at once, never offered.
  fx.hub.Publish(From(a, testing::Item("chat", "b-t-f")));
  EXPECT_EQ(uids(w), std::vector<std::string>{"chat"});
  // Control events are never offered either.
  fx.hub.Publish(From(a, testing::Item("ctl", "t-x-d-d")));
  EXPECT_EQ(uids(w), std::vector<std::string>{"ctl"});

  fx.hub.Publish(From(a, testing::Item("one", "a-f-G")));
  fx.hub.Publish(From(a, testing::Item("two", "a-f-G")));
  fx.hub.Publish(From(a, testing::Item("three", "b-t-f")));  // waits behind them to keep the order
  // Only the first event is out as a request; the second is offered once the first has its
  // verdict, which the wait for two requests below relies on.
  ASSERT_TRUE(eventually([&] { return conn->requests().size() == 1; }));
  auto req = conn->requests()[0];
  EXPECT_EQ(req["id"].as_int64(), 1);
  EXPECT_EQ(req["uid"].as_string(), "one");
  EXPECT_EQ(req["source"].as_string(), "uid-a");
  EXPECT_NE(std::string(req["xml"].as_string()).find("<event"), std::string::npos);
  // Nothing may reach the watcher while the first event is undecided, not even the third, which
  // needs no verdict of its own.
  EXPECT_TRUE(Drain(w).empty());
  // Upper case is accepted for the action, as is the lower case used in the later answers. The id
  // ties the verdict to its request.
  ic->OnMessage(R"({"id":1,"action":"DROP"})");
  ASSERT_TRUE(eventually([&] { return conn->requests().size() == 2; }));
  ic->OnMessage(R"({"id":1,"action":"pass"})");  // late and repeated: ignored
  cot::Event rep = testing::Item("two", "a-f-G");
  rep.Detail().AddNew("remarks").Text = "replaced";
  std::string verdict = R"({"id":2,"action":"replace","xml":)";
  // The XML contains quotation marks, so it has to be escaped as a JSON string before it can stand
  // inside the verdict.
  json::AppendString(verdict, rep.XML());
  verdict += "}";
  ic->OnMessage(verdict);
  std::vector<MessagePtr> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& m : Drain(w)) got.push_back(m);
    return got.size() >= 2;
  }));
  // The dropped event is missing, the second arrives with its replaced content, and the third
  // follows it although it was ready earlier.
  EXPECT_EQ(got[0]->Event.UID, "two");
  EXPECT_EQ(got[0]->Event.Remarks(), "replaced");
  EXPECT_EQ(got[1]->Event.UID, "three");

  // Nonsense and an unparsable replacement leave the event as it was.
  fx.hub.Publish(From(a, testing::Item("four", "a-f-G")));
  ASSERT_TRUE(eventually([&] { return conn->requests().size() == 3; }));
  ic->OnMessage("not json");
  // Request ids keep counting, so the fourth event is request 3. Its wait ends within two seconds
  // whether the bad answer or the 200 ms timeout releases it.
  ic->OnMessage(R"({"id":3,"action":"replace","xml":"<nope"})");
  ASSERT_TRUE(eventually([&] { return !Drain(w).empty(); }));

  // No answer: the event passes after the timeout.
  const auto start = std::chrono::steady_clock::now();
  fx.hub.Publish(From(a, testing::Item("five", "a-f-G")));
  std::vector<std::string> late;
  ASSERT_TRUE(eventually([&] {
    for (auto& u : uids(w)) late.push_back(u);
    return !late.empty();
  }));
  EXPECT_EQ(late, std::vector<std::string>{"five"});
  // The lower bound shows that the event really waited; 190 instead of 200 ms leaves a little room
  // in the timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  EXPECT_EQ(ic->Pending(), 0u);

  // A socket that fails marks the interceptor dead; nothing waits for it.
  conn->fail = true;
  // The failed write reports false through its callback, upon which the waiting event is passed on
  // and the interceptor counts as dead.
  fx.hub.Publish(From(a, testing::Item("six", "a-f-G")));
  ASSERT_TRUE(eventually([&] { return !Drain(w).empty(); }));
  EXPECT_TRUE(ic->Dead());
  fx.hub.Publish(From(a, testing::Item("seven", "a-f-G")));
  // Read without waiting: with the interceptor dead, the event is routed within Publish itself.
  EXPECT_EQ(uids(w), std::vector<std::string>{"seven"});
  set.Detach(ic);
  EXPECT_TRUE(conn->closed);
  EXPECT_TRUE(set.active()->empty());
}

TEST(Interceptors, DetachedWhileWaiting) {
  FilterFixture fx;
  Loops loops;
  InterceptorSet set(loops.io, Logger());
  fx.deps.interceptors = &set;
  fx.Start();
  ClientPtr a = fx.Join("a", kA, kA), w = fx.Join("w", kA, kA);
  fx.DrainAll();
  auto conn = std::make_shared<FakeConn>();
  // An empty type list does not mean no types: the a-f-G event below is still offered.
  InterceptorPtr ic = set.Attach("admin", {}, 100ms, conn, "");
  fx.hub.Publish(From(a, testing::Item("one", "a-f-G")));
  ASSERT_TRUE(eventually([&] { return conn->requests().size() == 1; }));
  // Detaching with a request unanswered must not strand the event. The two seconds of waiting also
  // cover the 100 ms timeout, so either way of releasing it satisfies the test.
  set.Detach(ic);
  ASSERT_TRUE(eventually([&] { return !Drain(w).empty(); }));
}

TEST(FilterRoutes, AccessAndTimeouts) {
  Config cfg;
  PluginConfig p;
  // The account name is the lower-case form: a plugin configured as "Tracker" matches
  // "plugin-tracker" and not "plugin-Tracker".
  p.name = "Tracker";
  cfg.plugins = List<PluginConfig>{{p}};
  auto user = [](std::string name, bool admin = false, bool plugin = true) {
    auto id = std::make_shared<Identity>();
    id->Name = std::move(name);
    id->Admin = admin;
    id->Plugin = plugin;
    return id;
  };
  EXPECT_TRUE(mayIntercept(user("plugin-tracker").get(), cfg));
  // An administrator is let through without being a plugin account.
  EXPECT_TRUE(mayIntercept(user("root", true, false).get(), cfg));
  EXPECT_FALSE(mayIntercept(user("plugin-other").get(), cfg));
  EXPECT_FALSE(mayIntercept(user("plugin-Tracker").get(), cfg));
  // The name alone is not enough: only the account the supervisor made.
  EXPECT_FALSE(mayIntercept(user("plugin-tracker", false, false).get(), cfg));
  EXPECT_FALSE(mayIntercept(nullptr, cfg));
  // Values out of range are not clamped: 6000 gives the default of 250 ms and not the 5000 that is
  // still accepted below.
  for (const char* v : {"0", "6000", "abc", ""}) EXPECT_EQ(interceptTimeout(std::string(v)), 250ms) << v;
  EXPECT_EQ(interceptTimeout(std::nullopt), 250ms);
  EXPECT_EQ(interceptTimeout(std::string("5000")), 5000ms);

  Hub hub;
  RouteTable table;
  auto shared = std::make_shared<Config>(cfg);
  FilterRoutes(table.adders(),
               {.hub = &hub, .config = [shared] { return std::shared_ptr<const Config>(shared); }});
  // Looks the handler up in the route table and calls it directly, so no socket is involved. The
  // path parameters found by the match must be copied into the request, because the handler gets
  // nothing else to read them from.
  auto call = [&](std::string target, IdentityPtr id) {
    Request r;
    r.method(boost::beast::http::verb::get);
    r.target(target);
    auto m = table.find("GET", r.path());
    EXPECT_TRUE(m.value) << target;
    r.params = m.params;
    r.identity = std::move(id);
    Response w;
    m.value->handler(r, w);
    return w;
  };
  Response denied = call("/api/plugins/intercept?timeoutMs=10", user("plugin-other"));
  EXPECT_EQ(denied.result_int(), 403);
  EXPECT_EQ(json::Parse(denied.body())->as_object()["error"].as_string(),
            "only server plugins and administrators can intercept messages");

  // The image of a cached event: visible to its groups, 404 alike otherwise.
  ClientPtr a = hub.NewClient("tls", "192.0.2.1:1", testing::MakeIdentity("a", kA, kA));
  ASSERT_TRUE(hub.Add(a));
  cot::Event ev = testing::Item("marker", "a-u-G");
  ev.Detail().AddNew("image").Text = pngBase64(2, 2);
  hub.Publish(From(a, std::move(ev)));
  Response ok = call("/api/cot/marker/image", user("a-reader"));
  EXPECT_EQ(ok.result_int(), 404);  // no groups at all
  // Only the last argument carries the group, and that is enough to read the image; the empty mask
  // before it does not hinder reading.
  Response seen = call("/api/cot/marker/image", testing::MakeIdentity("b", GroupMask{}, kA));
  EXPECT_EQ(seen.result_int(), 200);
  EXPECT_EQ(seen["Content-Type"], "image/png");
  // The image comes from a client's message, so a browser that opens it directly is told to treat
  // it as sandboxed, without running scripts.
  EXPECT_EQ(seen["Content-Security-Policy"], "sandbox");
  Response missing = call("/api/cot/nothing/image", user("root", true));
  EXPECT_EQ(missing.result_int(), 404);
  // The same body for an event that does not exist and one the caller may not see keeps the answer
  // from revealing which uids are cached.
  EXPECT_EQ(missing.body(), ok.body());
}

}  // namespace
}  // namespace kelb::server
