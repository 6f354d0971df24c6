// Client log uploads: unpacking, the store's bounds, the alert mails, and
// the routes on a running server driven with curl, with an SMTP sink for
// the mails.
#include <gtest/gtest.h>

#include "../identity/child.hpp"
#include "../marti/fixture.hpp"
#include "json/writer.hpp"
#include "server/provisioning/client_logs.hpp"
#include "zip/zip.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {
namespace {

using kelb::server::testing::Child;

// A failed build is reported here and yields an empty string, so callers can use the result
// directly.
std::string zipOf(std::vector<zip::zipEntry> entries) {
  auto z = zip::buildZip(entries);
  EXPECT_TRUE(z);
  return z ? *z : std::string();
}

// With lineBreaks the text is cut into lines of 76 characters, each followed by CRLF, the last one
// too. The decoder has to skip these breaks.
std::string b64(std::string_view bytes, bool lineBreaks = false) {
  std::string out;
  json::AppendBase64(out, bytes);
  if (!lineBreaks) return out;
  std::string broken;
  for (size_t i = 0; i < out.size(); i += 76) broken += out.substr(i, 76) + "\r\n";
  return broken;
}

const cot::Time kNow = cot::Time::FromUnix(1714571107);  // 2024-05-01 13:45:07 UTC

// Content that came without a file name is stored under one made from the time passed in, which is
// why kNow is fixed: it gives log-2024-05-01_13-45-07.txt.
TEST(UnpackClientLogs, Forms) {
  // Of these three entries only the last is a log. The manifest folder and the bare directory are
  // dropped, and logs/app.log is kept under its base name.
  const std::string withManifest =
      zipOf({{"MANIFEST/manifest.xml", "<m/>"}, {"logs/", ""}, {"logs/app.log", "app lines"}});
  const std::string manifestOnly = zipOf({{"MANIFEST/manifest.xml", "<m/>"}});
  using Files = std::map<std::string, std::string>;
  // The result is a map by base name, so of a/x.log and b/x.log the later one wins. Only the
  // folder MANIFEST/ is skipped, not names that merely begin so, hence MANIFESTx/y is kept. An
  // archive with nothing but a manifest is stored whole as the log.
  struct Case {
    std::string name, body;
    Files want;
  } cases[] = {
      {"plain text", "  line one\nline two\n\n", {{"log-2024-05-01_13-45-07.txt", "line one\nline two"}}},
      {"base64 zip with line breaks", b64(withManifest, true), {{"app.log", "app lines"}}},
      {"raw zip", withManifest, {{"app.log", "app lines"}}},
      {"manifest only", manifestOnly, {{"log-2024-05-01_13-45-07.txt", manifestOnly}}},
      {"same base name", zipOf({{"a/x.log", "first"}, {"b/x.log", "second"}}), {{"x.log", "second"}}},
      {"odd names",
       zipOf({{".", "dot"}, {"MANIFEST/x", "m"}, {"MANIFESTx/y", "y"}}),
       {{".", "dot"}, {"y", "y"}}},
      // Valid base64 that decodes to no text: the log as sent.
      {"text that is base64", "test", {{"log-2024-05-01_13-45-07.txt", "test"}}},
      {"text that is padded base64", "HelloWorld==", {{"log-2024-05-01_13-45-07.txt", "HelloWorld=="}}},
      {"base64 of text", b64("decoded text"), {{"log-2024-05-01_13-45-07.txt", "decoded text"}}},
      {"url-safe base64", "Pz8_Pz8-", {{"log-2024-05-01_13-45-07.txt", std::string(5, '?') + ">"}}},
      {"unpadded base64", "ZGVjb2RlZA", {{"log-2024-05-01_13-45-07.txt", "ZGVjb2RlZA"}}},
      {"invalid base64", "!!!!", {{"log-2024-05-01_13-45-07.txt", "!!!!"}}},
      {"white space only", " \n\t ", {}},
      {"empty", "", {}},
  };
  // Decoded base64 is used only if it is text: "test" decodes to the bytes B5 EB 2D, which are not
  // valid UTF-8, so it stays as sent. "Pz8_Pz8-" uses the URL-safe alphabet and gives five
  // question marks and a ">". The unpadded "ZGVjb2RlZA" would decode to "decoded" but is left
  // alone. White space alone yields an empty map and no error.
  for (const auto& c : cases) {
    auto got = unpackClientLogs(c.body, 1 << 20, kNow);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(UnpackClientLogs, BoundsOnFilesAndBytes) {
  std::vector<zip::zipEntry> many;
  // One file more than allowed. Taking one away below leaves exactly 1000, which must pass, so the
  // bound itself is still permitted.
  for (int i = 0; i < 1001; ++i) many.push_back({fmt::format("f{}.log", i), "x"});
  auto tooMany = unpackClientLogs(zipOf(many), 1 << 20, kNow);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "the upload contained too much data");
  many.pop_back();
  auto enough = unpackClientLogs(zipOf(many), 1 << 20, kNow);
  ASSERT_TRUE(enough);
  EXPECT_EQ(enough->size(), 1000u);

  // A zip bomb: small on the wire, far beyond the budget when inflated.
  const std::string bomb =
      zipOf({{"a.log", std::string(8 << 20, 'a')}, {"b.log", std::string(8 << 20, 'b')}});
  // 16 MiB of logs fit in fewer than 200000 bytes, so a check on the size of the upload alone
  // would let them through.
  ASSERT_LT(bomb.size(), 200000u);
  // Each file of 8 MiB would fit into 10 MiB by itself, so the refusal shows that the budget is
  // for all files together. With 17 MiB below, the same archive passes.
  auto big = unpackClientLogs(bomb, 10 << 20, kNow);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "the upload contained too much data");
  auto fits = unpackClientLogs(bomb, 17 << 20, kNow);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 2u);
}

// Every test opens the store through open() with limits of its own, adds records and calls trim()
// itself, as add() alone does not enforce the limits.
class ClientLogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = kelb::testing::TempDir("kelb-clientlogs"); }
  void TearDown() override {
    // The store is closed before its directory is removed; store_ is null when opening failed.
    if (store_) store_->Close();
    fs::remove_all(root_);
  }
  // ASSERT_TRUE needs a function returning void, so the opened store is handed over through
  // store_.
  void open(ClientLogLimits lim) {
    auto s = ClientLogStore::openClientLogs(root_, lim);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  // UID and file name are the same for each record, so two records share a blob exactly when their
  // contents are equal.
  ClientLog add(const std::string& content) {
    auto r = store_->add(ClientLog{.UID = "U", .Filename = "f.log"}, content);
    EXPECT_TRUE(r);
    return r ? *r : ClientLog{};
  }
  // Keeps the order of all(), which the tests expect to be newest first.
  std::vector<int64_t> ids() {
    std::vector<int64_t> out;
    for (const auto& r : store_->all()) out.push_back(r.ID);
    return out;
  }
  std::string root_;
  std::unique_ptr<ClientLogStore> store_;
};

TEST_F(ClientLogStoreTest, TrimKeepsTheNewestAndSharedBlobs) {
  open({.maxRecords = 3, .maxBytes = 1 << 20});
  // The declarators are evaluated from left to right, so a is record 1 and b is record 2, the two
  // that trimming removes.
  ClientLog a = add("shared"), b = add("only b");
  add("shared");
  add("d");
  add("e");
  EXPECT_EQ(store_->trim(Logger()), 2u);
  EXPECT_EQ(ids(), (std::vector<int64_t>{5, 4, 3}));
  // Record 1 went but its content is still record 3's.
  EXPECT_TRUE(store_->blobs().Exists(a.Hash));
  // Only record 2 had this content, so its blob goes with it.
  EXPECT_FALSE(store_->blobs().Exists(b.Hash));
}

TEST_F(ClientLogStoreTest, TrimKeepsStoredBytesWithinBudget) {
  // Three records hold 20 distinct bytes, within the 25 allowed. The fourth makes it 30. Dropping
  // record 1 frees nothing, as record 2 has the same content, so both must go to get back to 20.
  open({.maxRecords = 100, .maxBytes = 25});
  add(std::string(10, 'a'));
  add(std::string(10, 'a'));  // the same content counts once
  add(std::string(10, 'b'));
  EXPECT_EQ(store_->trim(Logger()), 0u);
  add(std::string(10, 'c'));
  EXPECT_EQ(store_->trim(Logger()), 2u);
  EXPECT_EQ(ids(), (std::vector<int64_t>{4, 3}));
  EXPECT_EQ(store_->blobs().GetUsage().bytes, 20);
}

TEST(LogAlertMails, SelectsFilesAndShapesTheMail) {
  EmailConfig e;
  e.enabled = true;
  e.logAlertsEnabled = true;
  e.logAlertsTo = {"ops@example.org"};
  // The defaults suit most cases; a test passes cs only to try another callsign.
  auto rec = [](std::string name, std::string cs = "Alpha") {
    return ClientLog{.UID = "U-1",
                     .Callsign = cs,
                     .Platform = "ATAK",
                     .MajorVersion = "5",
                     .MinorVersion = "1",
                     .Filename = std::move(name)};
  };
  std::vector<std::pair<ClientLog, std::string>> files{{rec("crash.TXT"), "boom"},
                                                       {rec("trace.log"), "trace"}};

  // With no extensions configured each file gets its own mail, and without a subject of its own
  // the mail is titled with the server name and the callsign.
  auto all = logAlertMails(e, "KELB TAK", files);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].subject, "KELB TAK: log from Alpha");
  EXPECT_EQ(all[0].body, "Device: Alpha (U-1)\nPlatform: ATAK 5 1\nFile: crash.TXT\n\nboom");

  // Extensions match in any case and with or without the dot: txt selects crash.TXT, and .log
  // below selects trace.log.
  e.logAlertsExtensions = {"txt"};
  auto txt = logAlertMails(e, "KELB TAK", files);
  ASSERT_EQ(txt.size(), 1u);
  EXPECT_NE(txt[0].body.find("File: crash.TXT"), std::string::npos);
  e.logAlertsExtensions = {".log"};
  auto log = logAlertMails(e, "KELB TAK", files);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].body.find("File: trace.log"), std::string::npos);

  e.logAlertsExtensions = {};
  e.logAlertsSubject = "Device log";
  // Longer than the 65536 bytes a mail carries, with a NUL and a byte that is never valid in UTF-8
  // near the start, where the cut cannot remove them.
  std::string big(70000, 'x');
  big[3] = '\0';
  big[4] = '\xff';
  auto cut = logAlertMails(e, "KELB TAK", {{rec("big.log", ""), big}});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].subject, "Device log");
  // The empty callsign leaves two blanks after "Device:".
  const std::string head = "Device:  (U-1)\nPlatform: ATAK 5 1\nFile: big.log\n\n";
  ASSERT_TRUE(cut[0].body.starts_with(head));
  std::string content = cut[0].body.substr(head.size());
  EXPECT_TRUE(content.ends_with(std::string(10, 'x') + "\n...")) << content.substr(content.size() - 20);
  // Both bad bytes turn into U+FFFD, which takes three bytes in UTF-8: three x and two
  // replacements make nine.
  EXPECT_EQ(content.substr(0, 9), "xxx\xEF\xBF\xBD\xEF\xBF\xBD");
  // The cut comes before the replacement. 65536 bytes are kept, the two replacements add two bytes
  // each, and the ending adds four, so 65544. Cutting afterwards would give four fewer.
  EXPECT_EQ(content.size(), 65536 + 4 + 4);  // two bytes became three each, then "\n..."

  // Of 13 files ten are mailed, and only the last mail tells of the other three.
  std::vector<std::pair<ClientLog, std::string>> many;
  for (int i = 0; i < 13; ++i) many.push_back({rec(fmt::format("f{}.log", i)), "x"});
  auto capped = logAlertMails(e, "KELB TAK", many);
  ASSERT_EQ(capped.size(), 10u);
  EXPECT_TRUE(capped.back().body.ends_with("3 more files of this upload were not mailed."));
  EXPECT_EQ(capped[8].body.find("not mailed"), std::string::npos);

  // The switch wins even though recipients are still set.
  e.logAlertsEnabled = false;
  EXPECT_TRUE(logAlertMails(e, "KELB TAK", files).empty());
}

// ----- on a running server

class ClientLogRoutes : public MartiServer {
 protected:
  // The body travels through a file because zip bytes cannot be passed as an argument.
  // --data-binary keeps line breaks that plain -d would strip, and trunc clears what an earlier
  // call left.
  CurlResult post(const std::string& query, const std::string& body, const std::string& user = "") {
    const std::string file = (fs::path(root_) / "log-body").string();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    return get("/Marti/ErrorLog" + query, user,
               {"-X", "POST", "-H", "Content-Type: text/plain", "--data-binary", "@" + file});
  }
  // Read as the admin, since the listing is refused to other users. An answer that is not an array
  // counts as empty, so tests that expect records still fail.
  bj::array list(const std::string& path = "/Marti/ErrorLog") {
    auto r = get(path, admin_);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r.body);
    return v.is_array() ? v.as_array() : bj::array();
  }
  // Names come in archive order, so comparing the result also checks how the server sorted the
  // entries.
  std::vector<std::string> zipNames(const std::string& bytes) {
    std::vector<std::string> out;
    auto zr = zip::Reader::FromMemory(bytes);
    EXPECT_TRUE(zr);
    if (!zr) return out;
    for (size_t i = 0; i < zr->Count(); ++i) out.push_back(zr->Stat(i)->name);
    return out;
  }
};

TEST_F(ClientLogRoutes, UploadListDownloadDelete) {
  EXPECT_TRUE(list().empty());
  auto noUID = post("?callsign=Alpha", "text");
  EXPECT_EQ(noUID.status, 400);
  EXPECT_EQ(noUID.body, "uid is required");
  EXPECT_EQ(post("?uid=&callsign=Alpha", "text").body, "uid is required");
  // Blanks unpack to no files without an error, so the route itself has to refuse the upload.
  auto nothing = post("?uid=U", "   ");
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(nothing.body, "the upload contained no logs");

  // Stored trimmed as "first log", which is where the size 9 further down comes from.
  auto first = post("?uid=U1&callsign=Alpha&platform=ATAK&majorVersion=5&minorVersion=1", "  first log\n");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(first.body.empty());
  const std::string zipped =
      zipOf({{"MANIFEST/manifest.xml", "<m/>"}, {"logs/app.log", "app"}, {"logs/b.log", "b"}});
  // One upload makes two records here: app.log gets ID 2 and b.log gets ID 3, so the third upload
  // becomes record 4.
  ASSERT_EQ(post("?uid=U2&callsign=bravo", b64(zipped, true), "alice").status, 200);
  ASSERT_EQ(post("?uid=U3&callsign=ALPHA", "third").status, 200);

  auto all = list();
  ASSERT_EQ(all.size(), 4u);
  // Record 1 is last in the list. Its name is made from the server's clock, so only the fixed
  // start can be compared.
  EXPECT_EQ(field(all, "filename")[3].substr(0, 4), "log-");
  std::vector<int64_t> ids;
  for (auto& v : all) ids.push_back(v.at("id").as_int64());
  EXPECT_EQ(ids, (std::vector<int64_t>{4, 3, 2, 1}));
  EXPECT_EQ(all[1].at("filename"), "b.log");
  EXPECT_EQ(all[1].at("user"), "alice");
  EXPECT_FALSE(all[3].as_object().contains("user")) << "an anonymous upload names no user";
  EXPECT_EQ(all[3].at("platform"), "ATAK");
  EXPECT_EQ(all[3].at("size"), 9);
  EXPECT_EQ(list("/api/client-logs").size(), 4u);
  // A valid account is not enough: alice may upload logs but not read them.
  EXPECT_EQ(get("/Marti/ErrorLog", "alice").status, 403);

  auto one = get("/Marti/ErrorLog?id=1", admin_);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body, "first log");
  EXPECT_EQ(one.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(one.headers["content-disposition"],
            "attachment; filename=\"" + std::string(all[3].at("filename").as_string()) + "\"");
  EXPECT_EQ(get("/api/client-logs/2", admin_).body, "app");
  // Unknown IDs in a list are passed over. One record is left, so the answer is the log itself and
  // not a zip.
  EXPECT_EQ(get("/Marti/ErrorLog?id=1,99", admin_).body, "first log");
  auto none = get("/api/client-logs/99", admin_);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "no such log");

  auto two = get("/Marti/ErrorLog?id=1,2", admin_);
  ASSERT_EQ(two.status, 200);
  EXPECT_EQ(two.headers["content-type"], "application/zip");
  EXPECT_TRUE(two.headers["content-disposition"].starts_with("attachment; filename=\"logs_"));
  // Entries are named by ID, callsign and file name, which keeps equal file names apart. They come
  // newest first, although the query asked for 1 before 2.
  EXPECT_EQ(zipNames(two.body),
            (std::vector<std::string>{"2_bravo_app.log",
                                      "1_Alpha_" + std::string(all[3].at("filename").as_string())}));
  // The callsign filter ignores case, so alpha finds record 1 (Alpha) and record 4 (ALPHA).
  auto alphas = get("/Marti/ErrorLog?id=ALL&callsign=alpha", admin_);
  auto names = zipNames(alphas.body);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with("4_ALPHA_"));
  auto single = get("/Marti/ErrorLog?id=ALL&uid=U3", admin_);
  EXPECT_EQ(single.headers["content-type"], "application/zip") << "ALL is always a zip";

  auto noId = get("/Marti/ErrorLog", admin_, {"-X", "DELETE"});
  EXPECT_EQ(noId.status, 400);
  EXPECT_EQ(noId.body, "id is required");
  auto missing = get("/api/client-logs/99", admin_, {"-X", "DELETE"});
  ASSERT_EQ(missing.status, 200);
  // Unlike fetching, deleting an unknown ID is no error; the count tells that nothing went.
  EXPECT_EQ(parse(missing.body).at("deleted"), 0);
  auto del = get("/Marti/ErrorLog?id=2,3", admin_, {"-X", "DELETE"});
  EXPECT_EQ(parse(del.body).at("deleted"), 2);
  EXPECT_EQ(list().size(), 2u);
}

TEST_F(ClientLogRoutes, BodyBeyondTheUploadLimitIsRefusedBeforeReading) {
  // Changed on the running server, without a restart, so the limit must be looked up anew for
  // later uploads.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) {
    c.limits.maxUploadMB = 1;
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  // Ten bytes over the 1 MiB now allowed.
  auto big = post("?uid=U", std::string((1 << 20) + 10, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(list().empty());
  // Inflating past the limit stores nothing either.
  auto bomb = post("?uid=U", zipOf({{"a.log", std::string(2 << 20, 'a')}}));
  // The packed body is small enough to get past the 413 check, and only unpacking finds the 2 MiB
  // inside, hence a 400 with the unpacker's message.
  EXPECT_EQ(bomb.status, 400);
  EXPECT_EQ(bomb.body, "the upload contained too much data");
  EXPECT_TRUE(list().empty());
}

TEST_F(ClientLogRoutes, AlertsGoToEveryAddressAndSurviveARefusal) {
  const std::string out = root_ + "/mail";
  fs::create_directories(out);
  // The sink is told to refuse one address and writes each mail it accepts to a numbered file
  // under out.
  Child sink({"/usr/bin/python3", ::kelb::testing::SourceDir() + "/tests/data/identity/smtp_sink.py", out,
              "--plain", "--refuse", "bad@example.org"});
  ASSERT_GT(sink.port(), 0);
  // The refused address comes first, so mails to the other two prove that sending goes on after a
  // refusal.
  auto [cfg, st] = srv_->UpdateConfig([&](Config& c) {
    c.email.enabled = true;
    c.email.host = "127.0.0.1";
    c.email.port = sink.port();
    c.email.security = "none";
    c.email.from = "tak@example.org";
    c.email.logAlertsEnabled = true;
    c.email.logAlertsTo = {"bad@example.org", "ops@example.org", "lead@example.org"};
    c.email.logAlertsExtensions = {"txt"};
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  const std::string zipped = zipOf({{"crash.TXT", "it crashed"}, {"trace.log", "tracing"}});
  auto up = post("?uid=U-9&callsign=Alpha&platform=ATAK", zipped);
  ASSERT_EQ(up.status, 200) << up.body;

  // Polls for the nth file, 001.eml for n = 1, since a mail may arrive after the upload was
  // answered. The text stays empty if none came, which the callers check.
  auto mailAt = [&](int n) {
    std::string text;
    MartiServer::until([&] {
      text = readAll(fs::path(out) / fmt::format("{:03}.eml", n));
      return !text.empty();
    });
    return text;
  };
  std::string m1 = mailAt(1), m2 = mailAt(2);
  ASSERT_FALSE(m1.empty());
  ASSERT_FALSE(m2.empty());
  // The accepted mails keep the order of logAlertsTo, and the refused address uses up no number.
  EXPECT_NE(m1.find("X-Rcpt-To: ops@example.org"), std::string::npos) << m1;
  EXPECT_NE(m2.find("X-Rcpt-To: lead@example.org"), std::string::npos) << m2;
  for (const std::string& m : {m1, m2}) {
    EXPECT_NE(m.find("log from Alpha"), std::string::npos) << m;
    EXPECT_NE(m.find("File: crash.TXT"), std::string::npos) << m;
    EXPECT_NE(m.find("it crashed"), std::string::npos) << m;
  }
  // The next mail is the next upload's: nothing went for trace.log, and
  // the refused address did not stop the others.
  ASSERT_EQ(post("?uid=U-10&callsign=Bravo", zipOf({{"second.txt", "again"}})).status, 200);
  // ops and lead took 001 and 002 for crash.TXT. A mail for trace.log would have become 003 and
  // would name Alpha, not Bravo.
  std::string m3 = mailAt(3);
  EXPECT_NE(m3.find("log from Bravo"), std::string::npos) << m3;
  EXPECT_NE(m3.find("X-Rcpt-To: ops@example.org"), std::string::npos) << m3;
}

}  // namespace
}  // namespace kelb::server::test
