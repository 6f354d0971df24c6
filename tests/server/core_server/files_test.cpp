// Stored files on a running server, driven with curl as a client would:
// uploads of every form, data packages, downloads with ranges and
// conditional requests, search, metadata changes, deletion, who sees and
// owns what, the upload limit, hostile bodies and durability after kill -9.
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../http/support.hpp"
#include "cmd/proc.hpp"
#include "server/core/server.hpp"
#include "server/files/resources.hpp"
#include "server/frame/config.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server::test {
namespace {

namespace fs = std::filesystem;
namespace bjson = boost::json;
using namespace std::chrono_literals;

// The first field of `sha256sum` over a file.
std::string sha256sum(const fs::path& p) {
  // The path goes to a shell inside single quotes, which keeps spaces and most special characters
  // literal; a path that holds a single quote itself would end the quoting early.
  std::string cmd = "sha256sum '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  ::pclose(f);
  // The tool prints the digest first, 64 hex digits, and the file name after it, so cutting at 64
  // leaves the digest alone. If the command printed nothing, n is 0 and the result is an empty
  // string, which equals no real hash.
  return std::string(buf, n).substr(0, 64);
}

// Text that is not JSON becomes a null value instead of an exception here. Callers that go
// straight to as_object() then throw, which fails their test; helpers that must go on check
// is_object() first.
bjson::value parseFilesJSON(const std::string& s) {
  boost::system::error_code ec;
  auto v = bjson::parse(s, ec);
  return ec ? bjson::value(nullptr) : v;
}

// Every regular file below dir.
std::vector<std::string> filesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads keep a missing directory from throwing: the iterator starts out as
  // the end and the list stays empty. An error later on ends the walk with what was found so far.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path().string());
  return out;
}

// The server runs inside the test process, so a test can send requests through curl and also look
// into the same server's store, log and directory of users through srv_. Start is not called by
// SetUp, because some tests pass their own configuration; until a test calls it, srv_ is null and
// root_ is empty.
class Files : public ::testing::Test {
 protected:
  void TearDown() override {
    // The server is stopped and destroyed before its data directory is removed, so nothing still
    // writes below root_ while it is being deleted. The checks cover a test that ends before Start
    // has set these members.
    if (srv_) srv_->Stop();
    srv_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // alice and bob in group A, carol in group B, anonymous callers allowed.
  void Start(const std::string& extra = "") {
    root_ = kelb::testing::TempDir("kelb-files");
    port_ = kelb::testing::FreePort();
    // extra is pasted in just before the last closing brace, so it must begin with a comma, as in
    // the limits the later tests pass. The doubled braces are how fmt writes a literal one. The
    // stream is a temporary, closed at the end of the statement, so the file is complete when
    // Server::New reads the directory.
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "allowAnonymous": true, "mesh": {{"enabled": false}},
             "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                       "websocket": 0, "api": 0}}{}}})",
        port_, extra);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    // Every account made here has a password built from its user name in the same way, the
    // administrator included. The as helper derives the password by that pattern, so an account
    // that departs from it could not log in through as.
    ASSERT_TRUE(srv_->EnsureAdmin("admin-pass-1"));
    Directory& d = srv_->Directory();
    ASSERT_TRUE(d.EnsureGroup("A", "", false));
    ASSERT_TRUE(d.EnsureGroup("B", "", false));
    ASSERT_TRUE(d.AddUser("alice", "alice-pass-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("bob", "bob-pass-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("carol", "carol-pass-1", false, {"B"}));
    // The accounts and groups are made before the server starts, so they exist when the first
    // request comes in.
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // curl as a user ("" is anonymous).
  CurlResult as(const std::string& user, std::vector<std::string> args) const {
    // args is a copy, so putting the credentials in front does not touch the caller's list. An
    // empty user adds no option at all, which makes the request anonymous rather than a login with
    // an empty name.
    if (!user.empty()) args.insert(args.begin(), {"-u", user + ":" + user + "-pass-1"});
    return curl(args);
  }
  // Writes an input file for curl below root_, where TearDown removes it with the rest. The prefix
  // keeps it apart from config.json and from the server's own directories. A repeated name
  // overwrites the earlier file, which is fine once the curl call that read it has returned.
  fs::path file(const std::string& name, const std::string& content) const {
    fs::path p = fs::path(root_) / ("in-" + name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // A sync upload of content as user; the legacy metadata.
  bjson::object upload(const std::string& user, const std::string& content, const std::string& query = "") {
    // query is appended to the path as it stands, so it must start with a question mark and be
    // percent-encoded already. A wrong status is recorded as a failure but does not end the test;
    // a reply that is not a JSON object comes back as an empty one.
    auto r =
        as(user, {"-F", "assetfile=@" + file("up.bin", content).string(), url("/Marti/sync/upload" + query)});
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parseFilesJSON(r.body);
    return v.is_object() ? v.as_object() : bjson::object();
  }
  // Looks for text as one unbroken piece of a single log line, so an expectation that names
  // several fields also fixes their order and the spaces between them.
  bool logged(std::string_view text) {
    for (const auto& l : srv_->Logs().Tail())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // A blob lies in a directory named after the first two digits of its hash: a hash that starts
  // with ab12 is at files/ab/ab12 and so on. The hash must be in the lower-case form that
  // sha256sum prints.
  std::string blobPath(const std::string& hash) const {
    return (fs::path(root_) / "files" / hash.substr(0, 2) / hash).string();
  }
  // Counts what an unfinished upload could leave: files below files whose name starts with
  // .upload-, and every regular file below tmp. Finished blobs are not counted, so 0 is the
  // expected answer however much is stored.
  size_t stray() const {
    size_t n = 0;
    for (const auto& f : filesBelow(fs::path(root_) / "files"))
      if (fs::path(f).filename().string().starts_with(".upload-")) ++n;
    return n + filesBelow(fs::path(root_) / "tmp").size();
  }

  std::string root_;
  int port_ = 0;
  std::unique_ptr<Server> srv_;
};

TEST_F(Files, UploadFormsAndTheirRecords) {
  Start();
  // 5000 letters and the three of "end" make the 5003 bytes that the Size field and the log line
  // must both show.
  fs::path plan = file("plan.zip", std::string(5000, 'p') + "end");
  auto r = as("alice", {"-F", "assetfile=@" + plan.string(),
                        url("/Marti/sync/upload?name=plan.zip&keywords=a,b,,c&keyword=d&keyword=a"
                            "&creatorUid=ANDROID-1&latitude=1.5&longitude=abc")});
  ASSERT_EQ(r.status, 200) << r.body;
  auto m = parseFilesJSON(r.body).as_object();
  EXPECT_EQ(m["Hash"].as_string(), sha256sum(plan));
  // The comma list a,b,,c is split and its empty piece dropped, then the single keywords d and a
  // follow in the order of the query. The second a stays: an upload does not remove duplicates,
  // unlike adding keywords later through the metadata route.
  EXPECT_EQ(bjson::serialize(m["Keywords"]), R"(["a","b","c","d","a"])");
  EXPECT_EQ(m["Tool"].as_string(), "public");
  EXPECT_EQ(m["Latitude"].as_string(), "1.5");
  // A longitude that is no number at all, here abc, is stored as 0 and the upload still succeeds.
  // NaN and infinities are treated differently and refused, as LimitsAndHostileBodies checks.
  EXPECT_EQ(m["Longitude"].as_string(), "0");
  EXPECT_EQ(bjson::serialize(m["Groups"]), R"(["A"])");
  EXPECT_EQ(m["SubmissionUser"].as_string(), "alice");
  EXPECT_EQ(m["CreatorUid"].as_string(), "ANDROID-1");
  EXPECT_EQ(m["Size"].as_string(), "5003");
  EXPECT_TRUE(logged("file uploaded name=plan.zip user=alice size=5003"));
  EXPECT_TRUE(fs::exists(blobPath(sha256sum(plan))));

  // Anonymous callers get the anonymous group; a raw body with no type and
  // no name is named by its hash.
  auto raw = curl({"-H", "Content-Type:", "--data-binary", "@" + plan.string(), url("/Marti/sync/upload")});
  // The header argument with nothing after its colon makes curl leave out Content-Type; otherwise
  // --data-binary would send the form type by itself, and the fallback type would not be reached.
  ASSERT_EQ(raw.status, 200) << raw.body;
  auto rm = parseFilesJSON(raw.body).as_object();
  EXPECT_EQ(rm["Name"].as_string(), sha256sum(plan).substr(0, 12));
  EXPECT_EQ(rm["MIMEType"].as_string(), "application/octet-stream");
  EXPECT_EQ(bjson::serialize(rm["Groups"]), R"(["__ANON__"])");
  EXPECT_EQ(rm["SubmissionUser"].as_string(), "");

  // Chunked, through PUT of /Marti/sync/content.
  auto chunked = curl({"-X", "PUT", "-H", "Transfer-Encoding: chunked", "-H", "Content-Type: text/csv",
                       "--data-binary", "@" + plan.string(), url("/Marti/sync/content?name=c.csv")});
  ASSERT_EQ(chunked.status, 200) << chunked.body;
  EXPECT_EQ(parseFilesJSON(chunked.body).as_object()["MIMEType"].as_string(), "text/csv");

  // A file part without a file name; a field before a file with a path.
  fs::path a = file("a.txt", "hello");
  auto noName = curl({"-F", "assetfile=<" + a.string(), url("/Marti/sync/upload")});
  // In curl's -F, a less-than sign sends the file's bytes as a plain field without a file name,
  // where an at sign would send one. The part is still taken as the upload, and its record gets
  // the fixed name "file".
  ASSERT_EQ(noName.status, 200) << noName.body;
  EXPECT_EQ(parseFilesJSON(noName.body).as_object()["Name"].as_string(), "file");
  auto second =
      curl({"-F", "x=1", "-F", "f=@" + a.string() + ";filename=C:\\dir\\a.txt", url("/Marti/sync/upload")});
  ASSERT_EQ(second.status, 200) << second.body;
  auto sm = parseFilesJSON(second.body).as_object();
  EXPECT_EQ(sm["Name"].as_string(), "a.txt");
  EXPECT_TRUE(std::string(sm["MIMEType"].as_string()).starts_with("text/plain")) << sm["MIMEType"];
  // Five bytes are "hello". The field x=1 came first in the body, so this size shows that it was
  // passed over and the real file part was stored.
  EXPECT_EQ(sm["Size"].as_string(), "5");

  // Primary keys go on after a restart.
  const std::string last = std::string(sm["PrimaryKey"].as_string());
  // The old server is stopped and destroyed before a new one is made, because both use the same
  // HTTP port and the same data directory.
  srv_->Stop();
  srv_.reset();
  auto s = Server::New(root_);
  ASSERT_TRUE(s);
  srv_ = std::move(*s);
  ASSERT_TRUE(srv_->Start());
  auto after = curl({"-F", "assetfile=@" + a.string(), url("/Marti/sync/upload")});
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(parseFilesJSON(after.body).as_object()["PrimaryKey"].as_string(),
            std::to_string(std::stoi(last) + 1));
  // Five uploads before the restart and one after it. Only two different contents were sent, each
  // three times, so this counts records and not blobs, and it shows that the earlier records were
  // read back.
  EXPECT_EQ(srv_->Res()->Len(), 6);
}

TEST_F(Files, DownloadWithRangesAndConditions) {
  Start();
  std::string content;
  // The alphabet repeated over 1000 bytes makes each short range easy to tell by eye: bytes 0-1
  // are "ab" and bytes 4-5 are "ef".
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  // The name holds a letter outside ASCII and a space, both percent-encoded as UTF-8. It must
  // return in the same encoding in the filename* parameter of Content-Disposition.
  auto m = upload("", content, "?name=r%C3%A9sum%C3%A9%201.txt");
  const std::string hash(m["Hash"].as_string());
  std::string upper = hash;
  // The downloads ask with the hash in upper case while the ETag is expected in lower case, so the
  // lookup has to ignore case and the reply must use the stored form.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string u = url("/Marti/sync/content?hash=" + upper);

  auto whole = curl({u});
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.headers["etag"], "\"" + hash + "\"");
  EXPECT_EQ(whole.headers["content-security-policy"], "sandbox; default-src 'none'");
  EXPECT_EQ(whole.headers["content-length"], "1000");
  EXPECT_EQ(whole.headers["content-disposition"], "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9%201.txt");
  EXPECT_FALSE(whole.headers["last-modified"].empty());
  // Kept as the exact text the server sent, to be given back in If-Modified-Since and If-Range. An
  // equal date counts as not modified in the first and as still the same file in the second.
  const std::string lastMod = whole.headers["last-modified"];

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string body;  // checked when not empty
    std::string header, value;
  };
  // Ranges are inclusive and counted from 0, so 0-9 is ten bytes, and the suffix -5 of 1000 bytes
  // is 995-999. A range that cannot be parsed or that overlaps another is ignored and the whole
  // file is sent with 200; one that starts past the end gives 416 with the real size. An If-Range
  // that does not match also turns the request into a whole download.
  const std::vector<Case> cases = {
      {"etag matches", {"-H", "If-None-Match: \"" + hash + "\""}, 304, "", "", ""},
      {"other etag", {"-H", "If-None-Match: \"x\""}, 200, content, "", ""},
      {"not modified since", {"-H", "If-Modified-Since: " + lastMod}, 304, "", "", ""},
      {"modified since", {"-H", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT"}, 200, content, "", ""},
      {"one range", {"-r", "0-9"}, 206, content.substr(0, 10), "content-range", "bytes 0-9/1000"},
      {"suffix range", {"-r", "-5"}, 206, content.substr(995), "content-range", "bytes 995-999/1000"},
      {"range that does not parse", {"-H", "Range: bytes=x-y"}, 200, content, "", ""},
      {"unsatisfiable", {"-r", "5000-6000"}, 416, "", "content-range", "bytes */1000"},
      {"if-range matches",
       {"-r", "0-1", "-H", "If-Range: \"" + hash + "\""},
       206,
       content.substr(0, 2),
       "",
       ""},
      {"if-range differs", {"-r", "0-1", "-H", "If-Range: \"other\""}, 200, content, "", ""},
      {"if-range by date", {"-r", "0-1", "-H", "If-Range: " + lastMod}, 206, content.substr(0, 2), "", ""},
      {"overlapping ranges", {"-r", "0-10,5-20"}, 200, content, "", ""},
      {"failed if-match", {"-H", "If-Match: \"other\""}, 412, "", "", ""},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back(u);
    auto r = curl(args);
    EXPECT_EQ(r.status, c.status) << c.what;
    // An empty body in the table means "not compared", so the 304 rows need the separate check
    // below that nothing was sent.
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.what;
    if (c.status == 304) EXPECT_TRUE(r.body.empty()) << c.what;
    if (!c.header.empty()) EXPECT_EQ(r.headers[c.header], c.value) << c.what;
  }

  auto multi = curl({"-r", "0-1,4-5", u});
  ASSERT_EQ(multi.status, 206);
  EXPECT_TRUE(multi.headers["content-type"].starts_with("multipart/byteranges; boundary="))
      << multi.headers["content-type"];
  // In a multipart reply each range has its own header block, a blank line and then its bytes.
  // Finding "ab" and "ef" directly after their headers shows that each part carries its own range.
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/1000\r\n\r\nab\r\n"), std::string::npos) << multi.body;
  EXPECT_NE(multi.body.find("Content-Range: bytes 4-5/1000\r\n\r\nef\r\n"), std::string::npos);
  // The length has to cover the boundaries and the part headers as well as the four bytes of
  // content.
  EXPECT_EQ(std::to_string(multi.body.size()), multi.headers["content-length"]);
  // Builds 0-0,10-10,20-20 and so on up to 160-160: 17 single bytes that do not overlap and all
  // lie inside the file. Their number is thus the only reason left for the whole file to be sent.
  std::string many = "0-0";
  for (int i = 1; i <= 16; ++i) many += fmt::format(",{}-{}", i * 10, i * 10);
  EXPECT_EQ(curl({"-r", many, u}).status, 200) << "17 ranges are served whole";

  auto head = curl({"-I", u});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "1000");
  EXPECT_TRUE(head.body.empty());

  // The other download routes; keys that name nothing.
  EXPECT_EQ(curl({url("/Marti/api/files/" + hash)}).body, content);
  // A GET of the tool path returns the file's content, not the value of its tool; only a PUT there
  // changes the tool.
  EXPECT_EQ(curl({url("/Marti/api/sync/metadata/" + hash + "/tool")}).body, content);
  EXPECT_EQ(curl({url("/Marti/sync/content?uid=" + std::string(m["UID"].as_string()))}).body, content);
  auto none = curl({url("/Marti/sync/content")});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "hash or uid is required");
  // One digit short, one too many, one letter that is not hex, and two encoded paths that climb
  // out of the blob directory. The config.json in the data directory does exist, so a 404 shows
  // that a key is not followed as a path. The reply is the same as for an unknown file.
  for (std::string key :
       {hash.substr(0, 63), hash + "a", "g" + hash.substr(1), std::string("..%2F..%2Fconfig.json"),
        std::string("%2E%2E%2Fdb%2Fresources.jsonl")}) {
    auto r = curl({url("/Marti/api/files/" + key)});
    EXPECT_EQ(r.status, 404) << key;
    EXPECT_EQ(r.body, "File not found") << key;
  }
  // Takes the blob away behind the store's back while its record stays. The reply then differs
  // from that for a key without a record, so the two states can be told apart.
  fs::remove(blobPath(hash));
  auto gone = curl({u});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "File content missing");
}

TEST_F(Files, DataPackages) {
  Start();
  fs::path pkg = file("p.zip", "PK package bytes");
  const std::string h = sha256sum(pkg);
  // The name is given without an extension on purpose: plan is stored as plan.zip, while g.final
  // further down has one already and is kept as it is.
  const std::string q = "/Marti/sync/missionupload?hash=" + h + "&filename=plan&creatorUid=X";
  auto first = as("alice", {"-F", "assetfile=@" + pkg.string(), url(q)});
  ASSERT_EQ(first.status, 200) << first.body;
  // The reply to a package upload is the plain download address, not a JSON record as for the sync
  // upload.
  EXPECT_EQ(first.body, url("/Marti/sync/content?hash=" + h));
  auto rec = srv_->Res()->Get(h);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Package);
  EXPECT_EQ(rec->Name, "plan.zip");
  EXPECT_EQ(rec->MIMEType, "application/x-zip-compressed");
  EXPECT_EQ(*rec->Keywords, std::vector<std::string>{"missionpackage"});
  EXPECT_TRUE(logged("data package uploaded"));
  // The owner repeating it replaces the record and keeps its key.
  ASSERT_EQ(as("alice", {"-F", "assetfile=@" + pkg.string(), url(q + "&keyword=x")}).status, 200);
  EXPECT_EQ(srv_->Res()->Get(h)->Key, rec->Key);
  // A keyword in the request takes the place of the default missionpackage, which is stored only
  // when the request names none.
  EXPECT_EQ(*srv_->Res()->Get(h)->Keywords, std::vector<std::string>{"x"});
  // Someone else's copy goes under a uid of its own.
  auto other = as("carol", {"-F", "assetfile=@" + pkg.string(), url(q)});
  ASSERT_EQ(other.status, 200);
  // The two uploads have the same bytes and the same hash parameter, so a different address is
  // what shows that carol's record was stored apart from alice's, whose submitter must stay
  // unchanged.
  EXPECT_NE(other.body, first.body);
  EXPECT_EQ(srv_->Res()->Get(h)->Submitter, "alice");
  EXPECT_EQ(srv_->Res()->Len(), 2);

  // A hash that is not the content's is refused and keeps nothing.
  fs::path wrong = file("w.zip", "other bytes");
  // The query still carries the hash of the first package, but the bytes sent are others. The same
  // file is accepted just below without a hash parameter, so the mismatch alone caused the
  // refusal.
  auto bad = as("alice", {"-F", "assetfile=@" + wrong.string(), url(q)});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "upload failed: the content does not match the hash parameter");
  EXPECT_FALSE(fs::exists(blobPath(sha256sum(wrong))));

  // Groups: only those the caller is in; none left gives its own.
  auto g = as("alice", {"-F", "assetfile=@" + wrong.string(),
                        url("/Marti/sync/missionupload?filename=g.final&groups=A&groups=B")});
  ASSERT_EQ(g.status, 200) << g.body;
  auto grec = srv_->Res()->Get(sha256sum(wrong));
  EXPECT_EQ(grec->Name, "g.final");
  EXPECT_EQ(*grec->Groups, std::vector<std::string>{"A"});
  // alice is not in B, so after the filter no group is left and the file falls back to her own
  // group A. It is neither refused nor left without groups.
  as("alice", {"-F", "assetfile=@" + file("x.zip", "x").string(), url("/Marti/sync/missionupload?groups=B")});
  EXPECT_EQ(*srv_->Res()->Get(sha256sum(fs::path(root_) / "in-x.zip"))->Groups,
            std::vector<std::string>{"A"});

  // The query: any letter case, by GET or a form; invisible is not found.
  std::string upper = h;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto found = as("bob", {url("/Marti/sync/missionquery?hash=" + upper)});
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, url("/Marti/sync/content?hash=" + h));
  EXPECT_EQ(as("bob", {"-d", "hash=" + h, url("/Marti/sync/missionquery")}).status, 200);
  // alice's record with this hash is in group A and hidden from carol. The query must go on to the
  // other record with the same hash instead of answering 404 at the first.
  auto carolSees = as("carol", {url("/Marti/sync/missionquery?hash=" + h)});
  EXPECT_EQ(carolSees.status, 200);
  EXPECT_EQ(carolSees.body, other.body) << "carol finds her own copy";
  auto missing = as("bob", {url("/Marti/sync/missionquery?hash=" + std::string(64, '0'))});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "File not found");
}

TEST_F(Files, SearchListAndVisibility) {
  Start();
  upload("alice", "alpha", "?name=flight-plan.zip&keyword=Route&tool=ExCheck");
  upload("carol", "bravo", "?name=other.txt&keywords=x,y");
  upload("", "charlie", "?name=anon.txt");
  // Put into the store directly, with no groups set. Such a record is visible to every caller, a
  // state the uploads in this test do not produce, since they take the groups of whoever sends
  // them.
  Resource open;
  open.UID = "open-1";
  open.Hash = *srv_->Res()->Blobs().PutBytes("delta");
  open.Name = "everyone.txt";
  open.Submitted = cot::Time::Now();
  ASSERT_TRUE(srv_->Res()->Put(open));

  // Returns the names in the order of the reply, so the comparisons below also check the order:
  // the file stored last comes first. A reply that is not JSON gives an empty list, and
  // resultCount must agree with the results that are listed.
  auto names = [&](const std::string& user, const std::string& query) {
    auto r = as(user, {url("/Marti/sync/search" + query)});
    std::vector<std::string> out;
    auto v = parseFilesJSON(r.body);
    if (!v.is_object()) return out;
    EXPECT_EQ(v.as_object()["resultCount"].as_int64(),
              static_cast<int64_t>(v.as_object()["results"].as_array().size()));
    for (const auto& x : v.as_object()["results"].as_array())
      out.emplace_back(x.as_object().at("Name").as_string());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("bob", ""), (V{"everyone.txt", "flight-plan.zip"}));
  EXPECT_EQ(names("carol", ""), (V{"everyone.txt", "other.txt"}));
  EXPECT_EQ(names("", ""), (V{"everyone.txt", "anon.txt"}));
  EXPECT_EQ(names("admin", "").size(), 4u);
  // The name filter matches a part of the name and ignores case, so PLAN finds flight-plan.zip.
  // Keywords and tools are compared without regard to case too.
  EXPECT_EQ(names("bob", "?name=PLAN"), V{"flight-plan.zip"});
  EXPECT_EQ(names("bob", "?keyword=route"), V{"flight-plan.zip"});
  // The keyword and keywords parameters are taken together and one match is enough: no file has
  // "nothing", but Y matches the y of other.txt.
  EXPECT_EQ(names("admin", "?keyword=nothing&keywords=Y"), V{"other.txt"});
  EXPECT_EQ(names("admin", "?tool=PUBLIC"), (V{"everyone.txt", "anon.txt", "other.txt"}));
  EXPECT_EQ(names("admin", "?tool=excheck"), V{"flight-plan.zip"});
  EXPECT_EQ(names("admin", "?uid=open-1"), V{"everyone.txt"});
  auto form = as("bob", {"-d", "name=plan", url("/Marti/sync/search")});
  EXPECT_EQ(parseFilesJSON(form.body).as_object()["resultCount"].as_int64(), 1);

  auto api = parseFilesJSON(as("bob", {url("/Marti/api/sync/search?filename=plan")}).body).as_object();
  EXPECT_EQ(api["type"].as_string(), "Resource");
  auto item = api["data"].as_array().at(0).as_object();
  EXPECT_EQ(item["filename"].as_string(), "flight-plan.zip");
  EXPECT_EQ(item["tool"].as_string(), "ExCheck");
  // The size is a number here, 5 for "alpha", while the record returned by the sync upload gives
  // it as a string.
  EXPECT_EQ(item["size"].as_int64(), 5);

  // The file list, and the literal path before the path value.
  as("alice",
     {"-F", "assetfile=@" + file("p", "pkg").string(), url("/Marti/sync/missionupload?filename=pk")});
  auto list =
      parseFilesJSON(as("bob", {url("/Marti/api/files/metadata?missionPackage=yes")}).body).as_object();
  // flight-plan.zip is visible to bob as well but came through the plain upload. Only the file
  // sent by the package route is listed, so the filter does not go by the .zip ending.
  ASSERT_EQ(list["data"].as_array().size(), 1u);
  auto entry = list["data"].as_array()[0].as_object();
  EXPECT_EQ(entry["Name"].as_string(), "pk.zip");
  EXPECT_EQ(entry["User"].as_string(), "alice");
  EXPECT_EQ(parseFilesJSON(as("bob", {url("/Marti/api/files/metadata?name=EVERY")}).body)
                .as_object()["data"]
                .as_array()
                .size(),
            1u);

  // A file of group A is found by nobody outside A, through any route.
  const std::string alpha = std::string(upload("bob", "alpha-b", "")["Hash"].as_string());
  for (const std::string& user : {std::string("carol"), std::string("")}) {
    EXPECT_EQ(as(user, {url("/Marti/sync/content?hash=" + alpha)}).status, 404) << user;
    EXPECT_EQ(as(user, {url("/Marti/sync/missionquery?hash=" + alpha)}).status, 404) << user;
    // Deleting and expiring ask the owner rule alone: refused, not unknown.
    EXPECT_EQ(as(user, {"-X", "DELETE", url("/Marti/sync/delete?hash=" + alpha)}).status, 403) << user;
    EXPECT_EQ(
        as(user, {"-X", "PUT", url("/Marti/api/sync/metadata/" + alpha + "/expiration?expiration=1")}).status,
        403)
        << user;
  }
  EXPECT_EQ(as("admin", {url("/Marti/sync/content?hash=" + alpha)}).status, 200);
  EXPECT_EQ(as("alice", {url("/Marti/sync/content?hash=" + alpha)}).status, 200);

  // A member who only writes to A sees A's files as it sees A's missions:
  // listed, searched, counted and served, by every route.
  ASSERT_TRUE(srv_->Directory().AddUser("dave", "dave-pass-1", false, {"B"}));
  // dave is created in B and then given A for writing only and B for reading only. That separates
  // the two directions, which are equal for the users made with a plain group list.
  ASSERT_TRUE(srv_->Directory().UpdateUser("dave", [](User& u) {
    u.in = {"A"};
    u.out = {"B"};
    return Ok();
  }));
  // Everything but the anonymous upload, which went to the anonymous group.
  V all = names("admin", "");
  std::erase(all, "anon.txt");
  EXPECT_EQ(names("dave", ""), all);
  auto count = [&](const std::string& user) {
    auto v = parseFilesJSON(as(user, {url("/Marti/api/files/metadata/count")}).body);
    return v.is_object() ? v.as_object()["data"].as_int64() : -1;
  };
  // The difference of one is the anonymous upload. A failed count returns -1, and two failures do
  // not pass by accident, because -1 is then compared with -2.
  EXPECT_EQ(count("dave"), count("admin") - 1);
  const std::string uid = srv_->Res()->WithHash(alpha).at(0)->UID;
  for (const std::string& path :
       {"/Marti/sync/content?hash=" + alpha, "/Marti/sync/missionquery?hash=" + alpha,
        "/Marti/api/files/" + alpha, "/Marti/sync/" + alpha + "/metadata", "/api/files/" + uid + "/download"})
    EXPECT_EQ(as("dave", {url(path)}).status, 200) << path;
  EXPECT_EQ(parseFilesJSON(as("dave", {url("/Marti/api/files/metadata?missionPackage=yes")}).body)
                .as_object()["data"]
                .as_array()
                .size(),
            1u);
}

TEST_F(Files, MetadataChangesAndTheOwnerRule) {
  Start();
  const std::string h = std::string(upload("alice", "meta", "?keywords=b,c")["Hash"].as_string());
  const std::string base = "/Marti/api/sync/metadata/" + h;
  // The body is handed to curl as an argument, where a leading at sign would mean a file name, so
  // no body used here may start with one. An empty string sends an empty body, which sets the tool
  // back to public.
  auto put = [&](const std::string& user, const std::string& path, const std::string& body) {
    return as(user, {"-X", "PUT", "--data-binary", body, url(path)});
  };
  // The tool may come as a JSON string, whose quotes are removed before it is stored, or as bare
  // text like the x and y below.
  EXPECT_EQ(put("alice", base + "/tool", "\"ExCheck\"").status, 200);
  EXPECT_EQ(srv_->Res()->Get(h)->Tool, "ExCheck");
  EXPECT_EQ(put("alice", base + "/tool", "").status, 200);
  EXPECT_EQ(srv_->Res()->Get(h)->Tool, "public");
  auto notOwner = put("bob", base + "/tool", "x");
  EXPECT_EQ(notOwner.status, 403);
  EXPECT_EQ(notOwner.body, "only the submitter or an administrator can change this file");
  EXPECT_EQ(put("admin", base + "/tool", "y").status, 200);

  // Everyone who sees a file may add keywords.
  EXPECT_EQ(put("bob", base + "/keywords", R"(["a","b"])").status, 200);
  EXPECT_EQ(put("bob", base + "/keywords", R"(["A"])").status, 200);
  // The list starts as b, c. Adding a and b appends only a, because b is there already; adding A
  // then appends it too, because duplicates are judged with case here although the search ignores
  // it.
  EXPECT_EQ(*srv_->Res()->Get(h)->Keywords, (std::vector<std::string>{"b", "c", "a", "A"}));
  // A thousand nested lists are valid JSON in form, but must be turned down with the same reply as
  // the other bodies and without harm to the server.
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  for (const std::string& body : std::vector<std::string>{"{}", "[1,2]", "\"a\"", deep, "null",
                                                          "[\"" + std::string(70000, 'k') + "\"]"}) {
    auto r = put("bob", base + "/keywords", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 20);
    EXPECT_EQ(r.body, "expected a JSON list of keywords") << body.substr(0, 20);
  }
  // A list of the right form whose one keyword has 300 bytes gets its own message, naming the
  // limit of 256. The body with 70000 bytes above was refused earlier, as no list of keywords at
  // all.
  auto longWord = put("bob", base + "/keywords", "[\"" + std::string(300, 'k') + "\"]");
  EXPECT_EQ(longWord.status, 400);
  EXPECT_EQ(longWord.body, "a keyword holds at most 256 bytes");

  auto exp = [&](const std::string& user, const std::string& value) {
    return as(user, {"-X", "PUT", url(base + "/expiration?expiration=" + value)});
  };
  EXPECT_EQ(exp("alice", "1700000000").status, 200);
  EXPECT_EQ(srv_->Res()->Get(h)->Expiration, 1700000000);
  EXPECT_EQ(exp("alice", "-1").status, 200);
  // The whole value must be a plain integer that fits: an exponent, an empty value, 20 digits that
  // overflow 64 bits and trailing letters are each refused, not cut or rounded.
  for (const std::string& bad : std::vector<std::string>{"1e5", "", "99999999999999999999", "12abc"}) {
    auto r = exp("alice", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "expiration must be seconds since 1970 or -1") << bad;
  }
  EXPECT_EQ(exp("bob", "5").status, 403);

  // The sync upload does not replace another user's record by its uid.
  const std::string uid = std::string(srv_->Res()->Get(h)->UID);
  auto take =
      as("bob", {"-F", "assetfile=@" + file("t", "taken").string(), url("/Marti/sync/upload?uid=" + uid)});
  EXPECT_EQ(take.status, 403);
  EXPECT_EQ(take.body, "only the submitter or an administrator can change this file");
  // The refused upload must leave the record as it was, still pointing to the first content.
  EXPECT_EQ(srv_->Res()->Get(uid)->Hash, h);
  auto again =
      as("alice", {"-F", "assetfile=@" + file("t", "taken").string(), url("/Marti/sync/upload?uid=" + uid)});
  EXPECT_EQ(again.status, 200);
  // Replacing a record by its uid keeps its primary key. This was the first record of a new store,
  // so the key is still 1.
  EXPECT_EQ(parseFilesJSON(again.body).as_object()["PrimaryKey"].as_string(), "1");
}

TEST_F(Files, Deletion) {
  Start();
  // Two records with the same bytes share one blob. The blob must outlive the first deletion and
  // go with the second.
  const std::string a = std::string(upload("alice", "shared", "?uid=one")["Hash"].as_string());
  upload("alice", "shared", "?uid=two");
  upload("", "anonymous", "?uid=anon");
  auto denied = as("bob", {"-X", "DELETE", url("/Marti/sync/delete?uid=one")});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "only the submitter or an administrator can delete this file");
  EXPECT_EQ(as("", {"-X", "DELETE", url("/Marti/sync/delete?uid=one")}).status, 403)
      << "not visible to anonymous, and not its own";
  auto del = as("alice", {"-X", "DELETE", url("/Marti/sync/delete?uid=one")});
  EXPECT_EQ(del.status, 200);
  EXPECT_TRUE(del.body.empty());
  EXPECT_TRUE(logged("file deleted name=") && logged("by=alice"));
  EXPECT_TRUE(fs::exists(blobPath(a))) << "the second record still names it";
  EXPECT_EQ(as("alice", {"-d", "uid=two", url("/Marti/sync/delete")}).status, 200);
  EXPECT_FALSE(fs::exists(blobPath(a)));
  auto again = as("alice", {"-X", "DELETE", url("/Marti/sync/delete?uid=two")});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "File not found");
  EXPECT_EQ(as("alice", {"-X", "DELETE", url("/Marti/sync/delete?uid=anon")}).status, 403) << "not alice's";
  // No method is given, so curl sends a GET, and on this route a GET deletes as well.
  EXPECT_EQ(as("", {url("/Marti/sync/delete?uid=anon")}).status, 200) << "anonymous owns what it stored";
  Resource open;
  open.UID = "open-alice";
  open.Hash = *srv_->Res()->Blobs().PutBytes("open");
  open.Submitter = "alice";
  ASSERT_TRUE(srv_->Res()->Put(open));
  // The record has no groups, so every caller can see it and the refusals here come from the owner
  // rule alone. Only alice or an administrator may delete it.
  EXPECT_EQ(as("", {"-X", "DELETE", url("/Marti/sync/delete?uid=open-alice")}).status, 403)
      << "an anonymous caller owns nothing through a submitter name";
  EXPECT_EQ(as("bob", {"-X", "DELETE", url("/Marti/sync/delete?uid=open-alice")}).status, 403);
  EXPECT_EQ(as("admin", {"-X", "DELETE", url("/Marti/api/files/open-alice")}).status, 200);

  // Owners who can no longer see their own files still set their expiry and
  // delete them: an anonymous caller's file in group B, and a file of
  // group A whose submitter was moved to B.
  for (const auto& [uid, owner] :
       {std::pair<std::string, std::string>{"lost-anon", ""}, {"lost-alice", "alice"}}) {
    Resource lost;
    lost.UID = uid;
    lost.Hash = *srv_->Res()->Blobs().PutBytes(uid);
    lost.Submitter = owner;
    // Each file gets a group its owner is not in when the requests are made: anonymous callers are
    // not in B, and alice is moved from A to B just below.
    lost.Groups = std::vector<std::string>{owner.empty() ? "B" : "A"};
    ASSERT_TRUE(srv_->Res()->Put(lost));
  }
  ASSERT_TRUE(srv_->Directory().SetGroups("alice", {"B"}, {"B"}));
  for (const auto& [uid, owner] :
       {std::pair<std::string, std::string>{"lost-anon", ""}, {"lost-alice", "alice"}}) {
    if (owner.empty())
      EXPECT_EQ(as("", {url("/Marti/sync/content?uid=" + uid)}).status, 404) << "not visible";
    // carol is in B and can see lost-anon but not lost-alice. Both give 403, so seeing a file
    // gives no right to delete it.
    EXPECT_EQ(as("carol", {"-X", "DELETE", url("/Marti/sync/delete?uid=" + uid)}).status, 403) << uid;
    auto exp = as(owner, {"-X", "PUT", url("/Marti/api/sync/metadata/" + uid + "/expiration?expiration=5")});
    EXPECT_EQ(exp.status, 200) << uid << " " << exp.body;
    EXPECT_EQ(srv_->Res()->Get(uid)->Expiration, 5) << uid;
    auto gone = as(owner, {"-X", "DELETE", url("/Marti/sync/delete?uid=" + uid)});
    EXPECT_EQ(gone.status, 200) << uid << " " << gone.body;
    EXPECT_FALSE(srv_->Res()->Get(uid)) << uid;
  }
  // Puts alice back in her usual group, so the upload below is stored under A as in the other
  // tests.
  ASSERT_TRUE(srv_->Directory().SetGroups("alice", {"A"}, {"A"}));

  // The dashboard's routes.
  const std::string d = std::string(upload("alice", "dash", "?uid=dash")["UID"].as_string());
  auto dl = as("alice", {url("/api/files/" + d + "/download")});
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "dash");
  EXPECT_EQ(as("alice", {"-X", "DELETE", url("/api/files/" + d)}).status, 200);
  EXPECT_FALSE(srv_->Res()->Get("dash"));
}

// An upload there is no room for, by the files' quota or by the free space
// the disk keeps in reserve, is refused with 507 and a sentence saying
// why, and leaves no part of itself; what was stored before stays.
TEST_F(Files, NoRoomIsRefusedWith507AndLeavesNothing) {
  Start(R"(, "limits": {"storageQuotaMB": 1})");
  // 614400 bytes: one such file fits in a quota of 1 MB and two do not. The first upload therefore
  // succeeds and each later one has to be refused.
  const std::string part(600 << 10, 'q');
  upload("alice", part);
  struct Case {
    const char* what;
    std::function<void(Config&)> limits;
    std::string route, reply;
  };
  const std::vector<Case> cases = {
      {"quota, file", [](Config&) {}, "/Marti/sync/upload", "storage quota of 1 MB"},
      {"quota, data package", [](Config&) {}, "/Marti/sync/missionupload?filename=p&creatorUid=X",
       "storage quota of 1 MB"},
      {"reserve",
       [](Config& c) {
         c.limits.storageQuotaMB = 0;
         // The reserve is more than any disk has free, which forces the refusal without filling
         // one. The quota is switched off first so that it cannot be the reason. The 64-bit type
         // is needed because shifting a plain int by 40 is undefined.
         c.limits.diskReserveMB = int64_t{1} << 40;
       },
       "/Marti/sync/upload", "out of storage space"},
  };
  for (const Case& c : cases) {
    // The limits are changed on the running server, so each case also relies on a new
    // configuration taking effect without a restart.
    auto [cfg, st] = srv_->UpdateConfig([&](Config& cf) {
      c.limits(cf);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    // The name of the case is added to the content so that each upload has bytes of its own and is
    // never a copy of the blob already stored.
    auto r = as("bob", {"-F", "assetfile=@" + file("more", part + c.what).string(), url(c.route)});
    EXPECT_EQ(r.status, 507) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.reply), std::string::npos) << c.what << ": " << r.body;
    EXPECT_EQ(stray(), 0u) << c.what;
    EXPECT_EQ(srv_->Res()->Len(), 1) << c.what;
  }
  EXPECT_EQ(filesBelow(fs::path(root_) / "files").size(), 1u);

  // Room again: the same upload goes through.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) {
    // The last case left the quota at 0, so clearing the reserve removes both limits.
    c.limits.diskReserveMB = 0;
    return Ok();
  });
  ASSERT_TRUE(st);
  upload("bob", part + "again");
  EXPECT_EQ(srv_->Res()->Len(), 2);
}

TEST_F(Files, LimitsAndHostileBodies) {
  Start(R"(, "limits": {"maxUploadMB": 1})");
  const std::string mib(1 << 20, 'm');
  // The file is exactly 1048576 bytes and the form around it makes the request longer than that.
  // Its success shows that the limit applies to the file and not to the whole body; one byte more
  // is refused.
  auto exact = curl({"-F", "assetfile=@" + file("exact", mib).string(), url("/Marti/sync/upload")});
  EXPECT_EQ(exact.status, 200) << exact.body.substr(0, 200);
  auto over = curl({"-F", "assetfile=@" + file("over", mib + "x").string(), url("/Marti/sync/upload")});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "upload failed: store: file larger than 1048576 bytes");
  auto huge = curl({"-H", "Content-Type: application/octet-stream", "--data-binary",
                    "@" + file("huge", std::string(3 << 20, 'h')).string(), url("/Marti/sync/upload")});
  EXPECT_EQ(huge.status, 413);
  auto hugeChunked =
      curl({"-H", "Content-Type: application/octet-stream", "-H", "Transfer-Encoding: chunked",
            "--data-binary", "@" + (fs::path(root_) / "in-huge").string(), url("/Marti/sync/upload")});
  // A chunked body does not announce its length, so the limit has to be noticed while the body is
  // being read and not from a header.
  EXPECT_EQ(hugeChunked.status, 413);

  auto post = [&](const std::string& type, const std::string& body) {
    return curl({"-H", "Content-Type: " + type, "--data-binary", "@" + file("body", body).string(),
                 url("/Marti/sync/upload")});
  };
  std::string empties;
  for (int i = 0; i < 3000; ++i) empties += "--b\r\n\r\n";
  struct Case {
    const char* what;
    std::string type, body, reply;
  };
  // Stops right after "filename=" so that each use can add its own quoted name, including ones
  // curl would not send in this form.
  const std::string disp = "--b\r\nContent-Disposition: form-data; name=\"assetfile\"; filename=";
  // The replies are compared as prefixes: where the table has only "upload failed: ", any reason
  // will do. The long boundary has 80 characters against the limit of 70 that its reply names.
  const std::vector<Case> cases = {
      {"form body", "application/x-www-form-urlencoded", "a=1", "upload failed: no file found in the upload"},
      {"no boundary", "multipart/form-data", "x", "upload failed: multipart: no boundary"},
      {"long boundary", "multipart/form-data; boundary=" + std::string(80, 'b'), "x",
       "upload failed: multipart: boundary longer than 70 characters"},
      {"other subtype", "multipart/alternative; boundary=b", "x",
       "upload failed: multipart: unsupported type multipart/alternative"},
      {"cut inside", "multipart/form-data; boundary=b", disp + "\"f\"\r\n\r\nsome", "upload failed: "},
      {"header without end", "multipart/form-data; boundary=b", "--b\r\nX: y\r\n", "upload failed: "},
      {"empty parts", "multipart/form-data; boundary=b", empties,
       "upload failed: no file found in the upload"},
      {"huge part header", "multipart/form-data; boundary=b",
       "--b\r\nX: " + std::string(20000, 'x') + "\r\n\r\n", "upload failed: no file found in the upload"},
  };
  for (const auto& c : cases) {
    auto r = post(c.type, c.body);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.reply)) << c.what << ": " << r.body;
  }
  // Hostile names end as safe ones.
  for (const std::string& name :
       std::vector<std::string>{"\"...\"", "\"../../x\"", "\"" + std::string(300, 'n') + "\"",
                                "\"a\x01"
                                "b\""}) {
    // The three characters taken from the name give each upload different content, for example
    // z../ for the second name. Four different blobs result, and the later comparison of blobs
    // with records depends on that.
    auto r =
        post("multipart/form-data; boundary=b", disp + name + "\r\n\r\nz" + name.substr(1, 3) + "\r\n--b--");
    ASSERT_EQ(r.status, 200) << name << r.body;
    std::string stored(parseFilesJSON(r.body).as_object()["Name"].as_string());
    EXPECT_EQ(stored.find('/'), std::string::npos);
    EXPECT_LE(stored.size(), 200u);
    EXPECT_FALSE(stored.empty());
    EXPECT_TRUE(std::none_of(stored.begin(), stored.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
  }
  for (const char* v : {"NaN", "Inf", "-inf"}) {
    auto r = curl({"-F", "assetfile=@" + file("n", "n").string(),
                   url(std::string("/Marti/sync/upload?latitude=") + v)});
    EXPECT_EQ(r.status, 400) << v;
  }
  EXPECT_EQ(stray(), 0u) << "no temporary file remains";
  const size_t blobs = filesBelow(fs::path(root_) / "files").size();
  // Each accepted upload in this test had content of its own, so there must be as many blobs as
  // records. A surplus would mean that a refused upload left its blob behind.
  EXPECT_EQ(blobs, static_cast<size_t>(srv_->Res()->Len()));

  // A client that goes away in the middle of its body.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    // A raw socket is used because the client has to break off on purpose. It announces 900000
    // bytes, which is below the limit, sends 400000 and closes when the block ends, so the size is
    // not what stops this upload.
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    std::string req = fmt::format(
        "POST /Marti/sync/upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: 900000\r\n\r\n{}",
        std::string(400000, 'q'));
    boost::asio::write(s, boost::asio::buffer(req));
    // Gives the server time to take in the first part of the body before the connection closes;
    // the pause after the block gives it time to notice and clean up.
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stray(), 0u);
  EXPECT_EQ(filesBelow(fs::path(root_) / "files").size(), blobs);
}

// An upload answered 200 is there after the process is killed at once.
TEST(FilesProcess, UploadSurvivesKill) {
  // This runs the program as a process of its own, because a kill signal to a server inside the
  // test process would end the test as well.
  const std::string root = kelb::testing::TempDir("kelb-files-kill");
  const int port = kelb::testing::FreePort();
  std::ofstream(fs::path(root) / "config.json") << fmt::format(
      R"({{"address": "127.0.0.1", "allowAnonymous": true, "mesh": {{"enabled": false}},
           "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                     "websocket": 0, "api": 0}}}})",
      port);
  const std::string u = fmt::format("http://127.0.0.1:{}", port);
  fs::path in = fs::path(root) / "in.bin";
  std::ofstream(in, std::ios::binary) << std::string(200000, 'k');
  std::string hash;
  {
    kelb::testing::Proc p({"run", "--data", root});
    ASSERT_TRUE(p.WaitFor("http listening", 20s)) << p.out << p.err;
    // The fixed uid lets the second run ask for the file without knowing anything from the first
    // except the hash it compares.
    auto r = curl({"-F", "assetfile=@" + in.string(), u + "/Marti/sync/upload?uid=keep"});
    ASSERT_EQ(r.status, 200) << r.body;
    hash = std::string(parseFilesJSON(r.body).as_object()["Hash"].as_string());
    // SIGKILL cannot be caught, so nothing is flushed or closed by the program on its way out.
    // Waiting for its end frees the port and the data directory for the second run.
    p.Signal(SIGKILL);
    p.Wait(10s);
  }
  {
    kelb::testing::Proc p({"run", "--data", root});
    ASSERT_TRUE(p.WaitFor("http listening", 20s)) << p.out << p.err;
    fs::path out = fs::path(root) / "out.bin";
    auto r = curl({u + "/Marti/sync/content?uid=keep"});
    EXPECT_EQ(r.status, 200);
    // The stream is closed at the end of this statement, so sha256sum below reads the complete
    // file. Equal hashes mean that the record and all the bytes survived.
    std::ofstream(out, std::ios::binary) << r.body;
    EXPECT_EQ(sha256sum(out), hash);
    p.Signal(SIGTERM);
    p.Wait(10s);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace kelb::server::test
