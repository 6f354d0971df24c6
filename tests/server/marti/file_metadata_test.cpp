// The file metadata endpoints on a running server, driven with curl: both
// read forms, changes through query parameters and one field at a time,
// who may change what, the count of visible files and the upload limit.
#include "fixture.hpp"
#include "server/files/resources.hpp"

namespace kelb::server::test {
namespace {

// Uploads files under several accounts to the server that MartiServer starts, then compares the
// HTTP replies with the record the server holds. upload() posts through curl and returns the
// reply's JSON record, whose UID the later requests put in their paths. putMeta() changes a file
// over HTTP, while stored() reads straight from the server's resource store, so a change is
// checked without relying on the read endpoints. Within a test the steps build on one another:
// submitter, name and keywords carry over from one request to the next, so moving a step changes
// what later ones should expect.
class FileMetadata : public MartiServer {
 protected:
  // Uploads content as user (anonymous when empty); the stored record.
  bj::object upload(const std::string& user, const std::string& content, const std::string& query = "") {
    const std::string file = (fs::path(root_) / "up.bin").string();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before curl opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    // The -F option turns this into a multipart POST, although the helper is called get().
    auto r = get("/Marti/sync/upload" + query, user, {"-F", "assetfile=@" + file});
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r.body);
    // A reply that is no JSON object becomes an empty one, so a caller that then reads UID as a
    // string fails there.
    return v.is_object() ? v.as_object() : bj::object();
  }
  Resource stored(const std::string& uid) { return *srv_->Res()->Get(uid); }
  CurlResult putMeta(const std::string& path, const std::string& user, const std::string& body = "") {
    // send() labels the body application/json, yet the tests pass bare text such as a/b:c and
    // expect 200.
    return send("PUT", path, user, body);
  }
};

TEST_F(FileMetadata, ReadsInBothFormsAndHidesWhatTheCallerCannotSee) {
  auto a = upload("alice", "alice's plan", "?name=plan.txt&keywords=k1");
  const std::string uid(a["UID"].as_string()), hash(a["Hash"].as_string());
  std::string upper = hash;
  // The cast matters because toupper() is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Either key must find the file, and the hash in upper case as well. carol is in groups A and B,
  // so she sees what alice of group A uploaded.
  for (const std::string& key : {uid, upper}) {
    auto r = get("/Marti/api/resources/" + key, "carol");
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = parse(r.body).as_object();
    EXPECT_EQ(v["type"], "Resource");
    EXPECT_EQ(v["data"].as_object()["uid"], uid.c_str());
    EXPECT_EQ(v["data"].as_object()["filename"], "plan.txt");
    r = get("/Marti/sync/" + key + "/metadata", "carol");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(r.body).as_object()["UID"], uid.c_str());
    EXPECT_EQ(parse(r.body).as_object()["Name"], "plan.txt");
  }
  // bob (group B only) and an anonymous caller get what a missing file gets.
  for (const std::string& user : {std::string("bob"), std::string()}) {
    auto r = get("/Marti/api/resources/" + uid, user);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(parse(r.body).as_object()["type"], "error");
    EXPECT_EQ(parse(r.body).as_object()["data"], "resource not found");
    // A UID that exists but is hidden and a key that was never stored must give the same body, so
    // the reply does not reveal that the file exists.
    EXPECT_EQ(get("/Marti/api/resources/nothing", user).body, r.body);
    r = get("/Marti/sync/" + uid + "/metadata", user);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"no file with that hash\"}\n");
    r = putMeta("/Marti/api/sync/metadata/" + uid + "/name", user, "x");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "File not found");
  }

  // The count of what each caller may see.
  upload("bob", "bob's");
  upload("", "anonymous");
  auto count = [&](const std::string& user) {
    auto r = get("/Marti/api/files/metadata/count", user);
    EXPECT_EQ(r.status, 200);
    auto v = parse(r.body).as_object();
    EXPECT_EQ(v["type"], "java.lang.Integer");
    return v["data"].as_int64();
  };
  // Three files exist by now, one each from alice, bob and an anonymous caller. The administrator
  // counts all 3; carol shares a group with alice and with bob but does not see the anonymous
  // file, hence 2.
  EXPECT_EQ(count(admin_), 3);
  EXPECT_EQ(count("carol"), 2);
  EXPECT_EQ(count("alice"), 1);
  EXPECT_EQ(count("bob"), 1);
  EXPECT_EQ(count(""), 1);

  auto r = get("/files/api/config", "alice");
  EXPECT_EQ(r.status, 200);
  // The fixture's config.json sets no upload limit, so this is the server's default.
  EXPECT_EQ(r.body, "{\"uploadSizeLimit\":1024}\n");
}

TEST_F(FileMetadata, ChangesThroughTheQuery) {
  auto a = upload("alice", "query changes", "?keywords=old");
  const std::string uid(a["UID"].as_string());
  const std::string path = "/Marti/api/files/" + uid + "/metadata";
  auto r = putMeta(path + "?keywords=a,%20b&keywords=c&expiration=-1", "alice");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  // Repeated parameters are joined and each is split at commas with blanks trimmed: "a, b" and "c"
  // give a, b, c.
  EXPECT_EQ(stored(uid).Keywords, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(stored(uid).Expiration, -1);
  // No keywords keeps them; an empty one empties them.
  EXPECT_EQ(putMeta(path + "?expiration=%201700000000%20", "alice").status, 200);
  EXPECT_EQ(stored(uid).Keywords, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(stored(uid).Expiration, 1700000000);
  EXPECT_EQ(putMeta(path + "?keywords=", "alice").status, 200);
  EXPECT_EQ(stored(uid).Keywords, std::vector<std::string>{});
  // The emptied list must be written as an empty array, not as null or left out.
  EXPECT_EQ(bj::serialize(parse(get("/Marti/api/resources/" + uid, "alice").body).at("data").at("keywords")),
            "[]");

  // One bad value refuses the whole request: the valid keywords=z beside it must not be stored
  // either.
  r = putMeta(path + "?expiration=soon&keywords=z", "alice");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "expiration must be seconds since 1970 or -1");
  EXPECT_EQ(stored(uid).Keywords, std::vector<std::string>{});

  // Only the submitter or an administrator changes a file; only an
  // administrator hands it to someone else.
  r = putMeta(path + "?keywords=x", "carol");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "only the submitter or an administrator can change this file");
  // An empty user counts as no change of submitter, so alice gets 200 without being an
  // administrator.
  r = putMeta(path + "?user=", "alice");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(stored(uid).Submitter, "alice");
  r = putMeta(path + "?user=carol", "alice");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "only an administrator can change the submitter");
  EXPECT_EQ(stored(uid).Submitter, "alice");
  EXPECT_EQ(putMeta(path + "?user=carol&keywords=y", admin_).status, 200);
  EXPECT_EQ(stored(uid).Submitter, "carol");
  EXPECT_EQ(stored(uid).Keywords, std::vector<std::string>{"y"});
  // alice lost her right to change the file when it was handed to carol.
  EXPECT_EQ(putMeta(path + "?keywords=x", "alice").status, 403);
}

TEST_F(FileMetadata, ChangesOneField) {
  auto a = upload("alice", "field changes", "?name=start.txt");
  const std::string uid(a["UID"].as_string());
  auto field = [&](const std::string& f, const std::string& body, const std::string& user = "alice") {
    return putMeta("/Marti/api/sync/metadata/" + uid + "/" + f, user, body);
  };
  // One request and its outcome. holds looks at the stored record afterwards and is nullptr where
  // status and reply suffice.
  struct Case {
    std::string field, body;
    int status;
    std::string reply;
    std::function<bool(const Resource&)> holds;
  };
  // The rows run in order on one file, and several rely on an earlier one: the name a_b_c must
  // survive the empty downloadPath, and latitude 50.5 the refused "north". Field names match in
  // any letter case, FileName and name both set Name, and surrounding blanks and JSON quotes are
  // stripped from the value. An empty Tool falls back to public.
  const std::vector<Case> cases = {
      {"FileName", "  \"report 1.pdf\"  ", 200, "",
       [](const Resource& x) { return x.Name == "report 1.pdf"; }},
      {"name", "a/b:c", 200, "", [](const Resource& x) { return x.Name == "a_b_c"; }},
      {"downloadPath", "", 200, "", [](const Resource& x) { return x.Name == "a_b_c"; }},
      {"Tool", "", 200, "", [](const Resource& x) { return x.Tool == "public"; }},
      {"TOOL", "\"ExCheck\"", 200, "", [](const Resource& x) { return x.Tool == "ExCheck"; }},
      {"Keywords", "a, b,,c", 200, "",
       [](const Resource& x) {
         return x.Keywords == std::vector<std::string>{"a", "b", "c"};
       }},
      {"mimetype", "image/png; charset=binary", 200, "",
       [](const Resource& x) { return x.MIMEType == "image/png; charset=binary"; }},
      {"mimetype", "text/html\r\nSet-Cookie: a=b", 400, "mimetype must be a media type such as image/png",
       [](const Resource& x) { return x.MIMEType == "image/png; charset=binary"; }},
      {"mimetype", "png", 400, "mimetype must be a media type such as image/png", nullptr},
      {"latitude", "50.5", 200, "", [](const Resource& x) { return x.Lat == 50.5; }},
      {"altitude", "-3", 200, "", [](const Resource& x) { return x.Alt == -3; }},
      {"latitude", "north", 400, "latitude, longitude and altitude must be numbers",
       [](const Resource& x) { return x.Lat == 50.5; }},
      {"longitude", "inf", 400, "latitude, longitude and altitude must be numbers", nullptr},
      {"creatorUid", "ANDROID-9", 200, "", [](const Resource& x) { return x.CreatorUID == "ANDROID-9"; }},
      {"Expiration", " 42 ", 200, "", [](const Resource& x) { return x.Expiration == 42; }},
      {"EXPIRATION", "soon", 400, "expiration must be a number",
       [](const Resource& x) { return x.Expiration == 42; }},
      {"colour", "red", 400, "unknown metadata field \"colour\"", nullptr},
      {"Colour", "red", 400, "unknown metadata field \"Colour\"", nullptr},
      {"submitter", "", 403, "only an administrator can change the submitter",
       [](const Resource& x) { return x.Submitter == "alice"; }},
      {"SubmissionUser", "bob", 403, "only an administrator can change the submitter", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " " + c.body);
    auto r = field(c.field, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.reply);
    if (c.holds) EXPECT_TRUE(c.holds(stored(uid)));
  }
  // The stored type is what a download sends.
  auto dl = get("/Marti/sync/content?hash=" + uid, "alice");
  EXPECT_EQ(dl.headers["content-type"], "image/png; charset=binary");

  // A body beyond 64 KiB is cut there.
  EXPECT_EQ(field("creatorUid", std::string(70000, 'u')).status, 200);
  EXPECT_EQ(stored(uid).CreatorUID, std::string(65536, 'u'));

  // carol can see the file, so she gets 403 where a caller who cannot see it gets 404.
  EXPECT_EQ(field("name", "x", "carol").status, 403);
  // This comes after the table because its rows need alice as the submitter.
  EXPECT_EQ(field("submitter", "bob", admin_).status, 200);
  EXPECT_EQ(stored(uid).Submitter, "bob");

  // An anonymous caller may change what was stored anonymously only.
  auto anon = upload("", "anonymous file");
  const std::string anonUID(anon["UID"].as_string());
  EXPECT_EQ(putMeta("/Marti/api/sync/metadata/" + anonUID + "/name", "", "anon.txt").status, 200);
  EXPECT_EQ(stored(anonUID).Name, "anon.txt");
  EXPECT_EQ(putMeta("/Marti/api/sync/metadata/" + anonUID + "/name", admin_, "admin.txt").status, 200);
  // A signed-in caller cannot see it, so cannot change it either.
  EXPECT_EQ(putMeta("/Marti/api/sync/metadata/" + anonUID + "/name", "alice", "mine.txt").status, 404);
}

}  // namespace
}  // namespace kelb::server::test
