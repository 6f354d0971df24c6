// ExCheck on a running server, driven with curl and read with xmllint:
// template uploads in their three forms, the author rule and task edits,
// bad and oversized bodies, checklists started and posted, the status page,
// task updates that reach linked missions, mission links, the stop with
// its notice, and the uids a document may not take over.
#include <thread>

#include "mission_server.hpp"
#include "server/missions/excheck.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {
namespace {

// Sends template, task and checklist requests over HTTP and checks both the reply and what the
// server holds afterwards. ExCheckServer supplies the helpers: one sends a body from a file, one
// reads values out of a reply by XPath, and one looks into the resource store of the server in
// this process. Within a test the requests build on each other, for example from template to
// started checklist, mission link, task update and stop, so moving a step changes what later
// assertions see. Generated uids are read from replies and reused instead of being written into
// the tests.
constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

std::string dataFile(const std::string& name) {
  return ::kelb::testing::SourceDir() + "/tests/data/excheck/" + name;
}

class ExCheckServer : public MissionServer {
 protected:
  // A request whose body comes from a file of its own, with a content type.
  CurlResult call(const std::string& method, const std::string& path, const std::string& user,
                  const std::string& body, const std::string& type = "application/xml") {
    // The counter gives each request a file of its own, so a later body does not overwrite an
    // earlier one.
    const std::string file = (fs::path(root_) / ("body-" + std::to_string(++bodies_))).string();
    // The stream is a temporary that closes at the end of this statement, so the whole body is on
    // disk before curl opens the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    // --data-binary sends the bytes unchanged, while curl's plain -d would strip line breaks from
    // a file, which would ruin CSV rows. Passing a file also keeps bodies of 16 MiB off the
    // command line.
    return get(path, user, {"-X", method, "-H", "Content-Type: " + type, "--data-binary", "@" + file});
  }
  // Returns the reply body, which is the template's uid on success. A function with a return value
  // cannot use ASSERT, so after a failed upload the caller carries on with the error text as its
  // uid.
  std::string uploadTemplate(const std::string& user, const std::string& query = "") {
    auto r = get("/Marti/api/excheck/template" + query, user,
                 {"-H", "Content-Type: application/xml", "--data-binary", "@" + dataFile("template.xml")});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    return r.body;
  }
  // The text of every node an XPath expression selects, joined by "|"; a
  // number or text expression (count(...)) as xmllint gives it.
  std::string texts(const std::string& doc, const std::string& expr) {
    const std::string file = (fs::path(root_) / "doc.xml").string();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << doc;
    auto well = runTool("/usr/bin/xmllint", {"--noout", file});
    // The parser's message is returned as the result, so the caller's comparison fails and shows
    // why the document could not be read.
    if (well.status != 0) return "not well formed: " + well.err;
    auto run = [&](const std::string& e) {
      std::string s = runTool("/usr/bin/xmllint", {"--xpath", e, file}).out;
      while (!s.empty() && s.back() == '\n') s.pop_back();
      return s;
    };
    // A count is a number and not a node set, so it cannot be counted and indexed like the
    // expressions below.
    if (expr.starts_with("count(")) return run(expr);
    // If xmllint prints no number, for instance for a faulty expression, stoi throws and the test
    // fails.
    const int n = std::stoi(run(fmt::format("count({})", expr)));
    std::string out;
    for (int i = 1; i <= n; ++i) {
      if (i > 1) out += "|";
      // The parentheses make the index apply to the whole selection in document order. Without
      // them "//checklistTask/value[1]" would pick the first value of each task instead of the
      // first value overall.
      out += run(fmt::format("string(({})[{}])", expr, i));
    }
    return out;
  }
  // Reads the store directly, so tests can check the tool, submitter and keywords of a record. The
  // result is empty when nothing is stored under the uid.
  std::optional<Resource> file(const std::string& uid) { return srv_->Res()->Get(uid); }
  int bodies_ = 0;
};

TEST_F(ExCheckServer, TemplatesInEveryFormAndTheTemplateMission) {
  // A fresh server answers the template mission, empty and read-only.
  for (const char* path : {"/Marti/api/missions/exchecktemplates", "/Marti/api/missions/ExCheckTemplates"}) {
    auto r = get(path, "alice");
    ASSERT_EQ(r.status, 200) << r.body;
    bj::object m = missionOf(r);
    // Both spellings in the path lead to the same mission, and the reply carries its lower-case
    // name.
    EXPECT_EQ(m.at("name").as_string(), "exchecktemplates") << path;
    EXPECT_TRUE(m.at("contents").as_array().empty()) << path;
  }
  EXPECT_EQ(stored("exchecktemplates").DefaultRole, kRoleReadOnly);
  EXPECT_EQ(stored("exchecktemplates").Tool, "ExCheck");

  // XML by its content type; the query names win over the document's.
  const std::string uid = uploadTemplate("alice", "?clientUid=ANDROID-A&name=Walk%20one&callsign=AL");
  // The query has no uid in it; this one comes from the uploaded document, which is why sending
  // the same file again addresses the same template.
  EXPECT_EQ(uid, "tmpl-walk-1");
  auto r = get("/Marti/api/excheck/template/" + uid, "bob");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/xml");
  EXPECT_TRUE(r.body.starts_with(std::string(kDecl) + "<checklist>")) << r.body;
  // The one name from the query, with %20 decoded, is written to both elements.
  EXPECT_EQ(texts(r.body, "/checklist/checklistDetails/name|/checklist/checklistDetails/templateName"),
            "Walk one|Walk one");
  EXPECT_EQ(texts(r.body, "/checklist/checklistDetails/creatorUid"), "ANDROID-A");
  EXPECT_EQ(texts(r.body, "/checklist/checklistDetails/creatorCallsign"), "AL");
  EXPECT_EQ(texts(r.body, "/checklist/checklistDetails/description"), "Night walk & gate check");
  EXPECT_EQ(texts(r.body, "/checklist/checklistDetails/vendorNote[@lang='en']"), "kept as it is");
  // The first 15 characters are two uids of 6 and 7 characters with their separators. The third
  // task's uid has no fixed value here, so just its length is checked.
  EXPECT_EQ(texts(r.body, "//checklistTask/uid").substr(0, 15), "t-gate|t-fence|");
  EXPECT_GT(texts(r.body, "//checklistTask[3]/uid").size(), 10u);
  auto rec = file(uid);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Tool, "ExCheck");
  EXPECT_EQ(rec->Submitter, "alice");
  EXPECT_EQ(rec->MIMEType, "application/xml");
  // The keywords are the name, the description and the callsign in that order, taken after the
  // query has replaced the document's values.
  EXPECT_EQ(*rec->Keywords, (std::vector<std::string>{"Walk one", "Night walk & gate check", "AL"}));

  // XML sent as text with blanks in front, named by nothing; a CSV by its
  // type and a multipart file are CSV whatever they hold.
  r = call("POST", "/Marti/api/excheck/template", "alice",
           "  \n<checklist><checklistDetails><creatorUid>old</creatorUid></checklistDetails></checklist>",
           "text/plain");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string plain = r.body;
  auto doc = get("/Marti/api/excheck/template/" + plain, "alice").body;
  // With no name in the query or the document, both elements get the default "Checklist".
  EXPECT_EQ(texts(doc, "//name|//templateName"), "Checklist|Checklist");
  // The request has no clientUid, so the document's own creator "old" is not kept: the element
  // remains, but empty.
  EXPECT_EQ(texts(doc, "count(//creatorUid[.=''])"), "1");
  r = get("/Marti/api/excheck/template?name=CSV", "alice",
          {"-H", "Content-Type: text/csv", "--data-binary", "@" + dataFile("template.csv")});
  ASSERT_EQ(r.status, 200) << r.body;
  doc = get("/Marti/api/excheck/template/" + r.body, "alice").body;
  EXPECT_EQ(texts(doc, "//checklistColumn/columnName"), "Item|Check");
  EXPECT_EQ(texts(doc, "//checklistColumn/columnType"), "ShortString|Boolean");
  // The uid is generated and left out by the expression. The lone blank between the separators is
  // the value of a cell that was empty.
  EXPECT_EQ(texts(doc, "//checklistTask/*[name()!='uid']"), "true|First|remember| |Pending");
  const std::string csvUID = r.body;
  // The -F option makes curl send a multipart POST, with the file in a part named assetfile.
  r = get("/Marti/api/excheck/template", "alice", {"-F", "assetfile=@" + dataFile("template.csv")});
  ASSERT_EQ(r.status, 200) << r.body;
  doc = get("/Marti/api/excheck/template/" + r.body, "alice").body;
  EXPECT_EQ(texts(doc, "//checklistColumn/columnName"), "Item|Check");

  r = get("/Marti/api/missions/exchecktemplates", "bob");
  std::vector<std::string> listed;
  const bj::object view = missionOf(r);
  for (const auto& c : view.at("contents").as_array())
    listed.emplace_back(c.at("data").at("uid").as_string());
  // Four uploads give four entries, and the first three are compared in upload order.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0], uid);
  EXPECT_EQ(listed[1], plain);
  EXPECT_EQ(listed[2], csvUID);
}

TEST_F(ExCheckServer, BadAndOversizedBodies) {
  std::string deep;
  // The tags are left open on purpose. The reply must name the nesting, which shows that the depth
  // bound stops the parser before it reaches the missing end tags.
  for (int i = 0; i < 200; ++i) deep += "<a>";
  std::string many = "<checklist>";
  for (size_t i = 0; i < kMaxDocElements + 1; ++i) many += "<a/>";
  many += "</checklist>";
  // Replies to documents that were read but refused start with this prefix; the size refusals come
  // without it.
  const std::string prefix = "invalid checklist template: ";
  struct Case {
    const char* name;
    std::string type, body;
    int status;
    std::string text;  // the start of the reply text
  };
  // The last case is also a CSV of a single row, yet it must answer 413 and not the 400 for too
  // few rows, so the size is checked before the content.
  const std::vector<Case> cases = {
      {"malformed", "application/xml", "<checklist><a></checklist>", 400, prefix + "xml: "},
      {"root checklists", "application/xml", "<checklists/>", 400, prefix + "root element must be <checklist>"},
      {"too deep", "application/xml", "<checklist>" + deep, 400, prefix + "xml: nesting too deep"},
      {"two rows", "text/csv", "Task,Item\nformat,type=x\n", 400,
       prefix + "a checklist template needs a header row, a format row and at least one task"},
      {"a million commas", "text/csv", "T" + std::string(1000000, ',') + "\nf\n,\n", 400,
       prefix + "too many columns"},
      {"too many elements", "application/xml", many, 400, prefix + "too many elements"},
      {"past 16 MiB", "text/csv", std::string(kMaxTemplateBytes + 1, 'x'), 413, "template larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/Marti/api/excheck/template", "alice", c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    EXPECT_TRUE(r.body.starts_with(c.text)) << c.name << ": " << r.body.substr(0, 200);
  }
  // Entities declared in the document are never expanded.
  auto r = call("POST", "/Marti/api/excheck/template", "alice",
                R"(<!DOCTYPE checklist [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;">]>)"
                "<checklist><checklistDetails><name>&b;</name></checklistDetails></checklist>");
  // Either outcome will do, as long as the stored name is not the fifty letters that expanding the
  // entities would give.
  if (r.status == 200) {
    EXPECT_EQ(texts(get("/Marti/api/excheck/template/" + r.body, "alice").body, "//name"), "&b;");
  } else {
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(r.body.starts_with(prefix)) << r.body;
  }
  // The file part of a multipart upload holds to the same bound.
  const std::string big = (fs::path(root_) / "big.csv").string();
  std::ofstream(big, std::ios::binary) << std::string(kMaxTemplateBytes + 1, 'x');
  r = get("/Marti/api/excheck/template", "alice", {"-F", "assetfile=@" + big});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "template larger than 16 MiB");
  // A checklist body has the same bound and the same reply text as a template. This one is one
  // byte too long and would not parse either, so again the size decides.
  r = call("POST", "/Marti/api/excheck/checklist", "alice", std::string(kMaxTemplateBytes + 1, '<'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "template larger than 16 MiB");

  const std::string uid = uploadTemplate("alice");
  // A body of blanks is no task and would earn a 400; the 413 shows that its length is looked at
  // first.
  r = call("PUT", "/Marti/api/excheck/template/" + uid + "/task/t-new", "alice",
           std::string(kMaxTaskBytes + 1, ' '));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "task larger than 1 MiB");
  // Nothing of it was stored: the template keeps its three tasks.
  EXPECT_EQ(texts(get("/Marti/api/excheck/template/" + uid, "alice").body, "count(//checklistTask)"), "3");
}

TEST_F(ExCheckServer, AuthorRuleAndTaskEdits) {
  const std::string uid = uploadTemplate("alice");
  const std::string path = "/Marti/api/excheck/template/" + uid;
  const std::string notAuthor = "only the author or an administrator can change this template";
  // This is the same document alice uploaded, so it carries her template's uid and counts as an
  // attempt to replace it.
  auto r = get("/Marti/api/excheck/template", "bob",
               {"-H", "Content-Type: application/xml", "--data-binary", "@" + dataFile("template.xml")});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, notAuthor);
  // The refused upload must not have taken over the record.
  EXPECT_EQ(file(uid)->Submitter, "alice");
  r = call("PUT", path + "/task/t-gate", "bob", "<checklistTask><uid>t-gate</uid></checklistTask>");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, notAuthor);
  // The author replaces in place, adds at the end (201 for PUT, 200 for POST).
  struct Edit {
    std::string method, task, body;
    int status;
  };
  // The edits run in this order on one template. The first DELETE removes t-fence, so the second
  // finds nothing and gets 404. The two 400 cases are a uid that differs from the path and a root
  // element that is not checklistTask.
  const std::vector<Edit> edits = {
      {"PUT", "t-gate", "<checklistTask><uid>t-gate</uid><value>Gate 2</value></checklistTask>", 200},
      {"PUT", "t-new", "<checklistTask><uid>t-new</uid><value>New</value></checklistTask>", 201},
      {"POST", "t-post", "<checklistTask><uid>t-post</uid><value>Posted</value></checklistTask>", 200},
      {"PUT", "t-gate", "<checklistTask><uid>other</uid></checklistTask>", 400},
      {"PUT", "t-gate", "<task><uid>t-gate</uid></task>", 400},
      {"DELETE", "t-fence", "", 200},
      {"DELETE", "t-fence", "", 404},
  };
  for (const auto& e : edits) {
    r = call(e.method, path + "/task/" + e.task + "?clientUid=ANDROID-A", "alice", e.body);
    EXPECT_EQ(r.status, e.status) << e.method << " " << e.task << ": " << r.body;
  }
  auto doc = get(path, "alice").body;
  // The replaced t-gate keeps its first place, t-fence is gone, the third task of the upload moves
  // up, and the two new tasks follow in the order they were sent.
  EXPECT_EQ(texts(doc, "//checklistTask/value"), "Gate 2|Report|New|Posted");
  EXPECT_EQ(texts(doc, "//checklistTask[1]/uid"), "t-gate");
  // Bob may not edit the template, but reading it is not bound to the author.
  r = get(path + "/task/t-new", "bob");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(kDecl) + "<checklistTask><uid>t-new</uid><value>New</value></checklistTask>");
  EXPECT_EQ(get(path + "/task/t-fence", "bob").body, "task not found");
  EXPECT_EQ(call("PUT", path + "/task/x", "alice", "<checklistTask><uid>y</uid></checklistTask>").body,
            "body must be a <checklistTask> with a matching uid");
  // The edits kept the submitter; the administrator may edit too.
  EXPECT_EQ(file(uid)->Submitter, "alice");
  r = call("POST", path + "/task/t-admin", admin_, "<checklistTask><uid>t-admin</uid></checklistTask>");
  EXPECT_EQ(r.status, 200) << r.body;

  // Two tasks of one uid: the later one is read, replaced and removed.
  r = call("POST", "/Marti/api/excheck/template", "alice",
           "<checklist><checklistDetails><uid>dups</uid></checklistDetails><checklistTasks>"
           "<checklistTask><uid>d</uid><value>first</value></checklistTask>"
           "<checklistTask><uid>d</uid><value>second</value></checklistTask></checklistTasks></checklist>");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(texts(get("/Marti/api/excheck/template/dups/task/d", "alice").body, "//value"), "second");
  r = call("PUT", "/Marti/api/excheck/template/dups/task/d", "alice",
           "<checklistTask><uid>d</uid><value>third</value></checklistTask>");
  EXPECT_EQ(r.status, 200);
  // The PUT changed the second of the two tasks and left the first alone. The DELETE that follows
  // removes the later one again, so "first" is what remains.
  EXPECT_EQ(texts(get("/Marti/api/excheck/template/dups", "alice").body, "//value"), "first|third");
  EXPECT_EQ(call("DELETE", "/Marti/api/excheck/template/dups/task/d", "alice", "").status, 200);
  EXPECT_EQ(texts(get("/Marti/api/excheck/template/dups", "alice").body, "//value"), "first");

  // Anonymous templates are anyone's who is anonymous, and no one else's.
  r = get("/Marti/api/excheck/template", "",
          {"-H", "Content-Type: text/csv", "--data-binary", "@" + dataFile("template.csv")});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string anon = r.body;
  // An empty submitter marks the template as anonymous. The next two requests are alike but for
  // the caller and the task uid, so the different statuses come from the caller.
  EXPECT_EQ(file(anon)->Submitter, "");
  EXPECT_EQ(call("POST", "/Marti/api/excheck/template/" + anon + "/task/a1", "",
                 "<checklistTask><uid>a1</uid></checklistTask>")
                .status,
            200);
  EXPECT_EQ(call("POST", "/Marti/api/excheck/template/" + anon + "/task/a2", "alice",
                 "<checklistTask><uid>a2</uid></checklistTask>")
                .status,
            403);

  // Deletion: the author rule, then gone from the file store and the list.
  r = call("DELETE", path, "bob", "");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "only the author or an administrator can delete this template");
  EXPECT_EQ(call("DELETE", path + "?clientUid=ANDROID-A", "alice", "").status, 200);
  EXPECT_FALSE(file(uid));
  // Once the template is gone even its author gets 404.
  r = call("DELETE", path, "alice", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "template not found");
  // The dups and anonymous templates uploaded above are still listed, so the loop has entries to
  // compare.
  for (const auto& c : stored("exchecktemplates").Contents) EXPECT_NE(c.UID, uid);
  // The deletion is also recorded in the history of the template mission.
  EXPECT_EQ(stored("exchecktemplates").Changes.back().Type, "REMOVE_CONTENT");
}

// All eight edits change the same template document. If two of them started from the same state,
// the later write would drop the earlier task and the final count would fall short.
TEST_F(ExCheckServer, ConcurrentTaskEditsAllLand) {
  const std::string uid = uploadTemplate("alice");
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes its own element,
  // so no lock is needed.
  std::vector<int> statuses(8);
  std::vector<std::string> bodies;
  for (int i = 0; i < 8; ++i) {
    // The bodies are written before a thread exists, because call and its shared counter are not
    // meant for parallel use.
    const std::string f = (fs::path(root_) / ("task-" + std::to_string(i))).string();
    std::ofstream(f) << fmt::format("<checklistTask><uid>c{}</uid></checklistTask>", i);
    bodies.push_back(f);
  }
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = get(fmt::format("/Marti/api/excheck/template/{}/task/c{}", uid, i), "alice",
                        {"-X", "PUT", "--data-binary", "@" + bodies[i]})
                        .status;
    });
  }
  for (auto& t : threads) t.join();
  // Each task uid is new, so each PUT must answer 201.
  for (int s : statuses) EXPECT_EQ(s, 201);
  // Three tasks from the upload and eight added ones make eleven.
  EXPECT_EQ(texts(get("/Marti/api/excheck/template/" + uid, "alice").body, "count(//checklistTask)"), "11");
}

TEST_F(ExCheckServer, StartReadLinkUpdateAndStop) {
  const std::string tmpl = uploadTemplate("alice");
  create("ops", "alice", "A");
  create("ro", "alice", "A");
  // The role is set directly in the store, so that carol can later be refused when she tries to
  // link this mission.
  ASSERT_TRUE(srv_->MissionStore()->Update("ro", [](Mission& m) -> Status {
    m.DefaultRole = std::string(kRoleReadOnly);
    return Ok();
  }));
  auto lead = tcpClient("alice");
  // The report ties ANDROID-A to the callsign Alpha Lead, which the notes of a linked mission use
  // further down. The wait after it makes sure the server knows the device before the checklist
  // starts.
  ASSERT_TRUE(lead->Send(selfReport("ANDROID-A", "Alpha Lead")));
  waitUID("ANDROID-A");
  // Carol's device subscribes to ops and so receives the notices about links and task updates
  // checked below.
  auto watch = device("carol", "WATCH");
  subscribe("ops", "WATCH", "carol");

  auto r = get("/Marti/api/excheck/" + tmpl + "/start?clientUid=ANDROID-A&callsign=AL&defaultRole=readonly",
               "alice", {"-X", "POST"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/xml");
  const std::string cl = texts(r.body, "/checklist/checklistDetails/uid");
  ASSERT_FALSE(cl.empty());
  // The checklist is a copy with a uid of its own, and its tasks get new uids as well; the
  // template must still have t-gate afterwards.
  EXPECT_NE(cl, tmpl);
  // The started tasks are numbered by position, beginning at 0.
  EXPECT_EQ(texts(r.body, "//checklistTask/number"), "0|1|2");
  const std::string taskUIDs = texts(r.body, "//checklistTask/uid");
  EXPECT_EQ(taskUIDs.find("t-gate"), std::string::npos) << taskUIDs;
  EXPECT_EQ(texts(r.body, "//templateName"), "Perimeter walk");
  EXPECT_FALSE(texts(r.body, "//startTime").empty());
  EXPECT_EQ(texts(get("/Marti/api/excheck/template/" + tmpl, "alice").body, "//checklistTask[1]/uid"), "t-gate");
  // A checklist is also stored as a mission named by its uid, which is why the store can be asked
  // for it here.
  Mission m = stored(cl);
  EXPECT_EQ(m.Tool, "ExCheck");
  EXPECT_EQ(m.Parent, "exchecktemplates");
  EXPECT_EQ(m.Groups, std::vector<std::string>{"A"});
  EXPECT_EQ(m.DefaultRole, kRoleReadOnly);
  ASSERT_EQ(m.Subs.size(), 1u);
  EXPECT_EQ(m.Subs[0].ClientUID, "ANDROID-A");
  // Four entries: the checklist document and its three tasks, each a file of its own.
  EXPECT_EQ(m.Contents.size(), 4u);
  EXPECT_EQ(m.Changes.front().Type, "CREATE_MISSION");

  // Reads: other groups are refused, names that are no checklist are not found.
  EXPECT_EQ(get("/Marti/api/excheck/checklist/" + cl, "bob").status, 403);
  EXPECT_EQ(get("/Marti/api/excheck/checklist/" + cl, "bob").body, "forbidden");
  // An ordinary mission, the template mission and an unknown name give the same reply, so the name
  // of a mission alone does not make it a checklist.
  for (const char* name : {"ops", "exchecktemplates", "nothing-here"}) {
    r = get(std::string("/Marti/api/excheck/checklist/") + name, "alice");
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, "checklist not found") << name;
  }
  // The list is filtered and not refused: bob gets an empty one, though reading the checklist
  // itself answers 403.
  EXPECT_EQ(get("/Marti/api/excheck/checklist/active", "bob").body, std::string(kDecl) + "<checklists></checklists>");
  r = get("/Marti/api/excheck/checklist/active", "alice");
  EXPECT_EQ(texts(r.body, "/checklists/checklist/checklistDetails/uid"), cl);
  // The active list carries the details of a checklist but leaves its tasks out.
  EXPECT_EQ(texts(r.body, "count(/checklists/checklist/checklistTasks/*)"), "0");

  // Links: one element and one entry however often linked, in the stored spelling.
  const std::string base = "/Marti/api/excheck/checklist/" + cl;
  for (int i = 0; i < 2; ++i) {
    // The path says OPS while the mission is stored as ops; the notice and the link below must
    // both use the stored spelling.
    r = get(base + "/mission/OPS?clientUid=ANDROID-A", "alice", {"-X", "PUT"});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(watch->WaitFor([](const Received& x) {
      return x.ev.Type == "t-x-m-c-e" && xmltree::AttrOf(x.ev.D("mission"), "name") == "ops";
    }, 10s)) << i;
  }
  EXPECT_EQ(texts(get(base, "alice").body, "//checklistDetails/missions/mission"), "ops");
  Mission ops = stored("ops");
  // Two links still give one entry. Its bytes are JSON, so they are parsed before the fields are
  // compared.
  ASSERT_EQ(ops.ExternalData.size(), 1u);
  bj::object entry = parse(ops.ExternalData[0].bytes).as_object();
  EXPECT_EQ(entry.at("id").as_string(), cl);
  EXPECT_EQ(entry.at("tool").as_string(), "ExCheck");
  EXPECT_EQ(entry.at("notes").as_string(), "checklist Perimeter walk");
  // The address is absolute and leads to the status page of the checklist.
  EXPECT_EQ(entry.at("urlView").as_string(),
            fmt::format("http://127.0.0.1:{}/Marti/api/excheck/checklist/{}/status", http_, cl));
  r = get(base + "/mission/ro", "carol", {"-X", "PUT"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "your mission role does not allow MISSION_WRITE");
  EXPECT_EQ(get(base + "/mission/nowhere", "alice", {"-X", "PUT"}).body, "mission not found");

  // A task completed: the linked mission's entry and one notice say so.
  const std::string first = texts(get(base, "alice").body, "//checklistTask[number='0']/uid");
  r = call("PUT", base + "/task/" + first + "?clientUid=ANDROID-A", "alice",
           fmt::format("<checklistTask><uid>{}</uid><number>0</number><value>North gate</value>"
                       "<status>Complete</status></checklistTask>",
                       first));
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(watch->WaitType("t-x-m-c-e", 10s));
  // The note is put together from the callsign behind the clientUid, the action, the checklist's
  // name and the task's value. The value is the one just sent, North gate.
  EXPECT_EQ(parse(stored("ops").ExternalData[0].bytes).at("notes").as_string(),
            "Alpha Lead completed Perimeter walk; North gate");
  // A new task is added (201), then updated; the readonly default keeps carol out.
  r = call("PUT", base + "/task/extra?clientUid=UNKNOWN-9", "alice",
           "<checklistTask><uid>extra</uid><number>7</number><status>Pending</status></checklistTask>");
  EXPECT_EQ(r.status, 201) << r.body;
  // No device reported as UNKNOWN-9, so the uid itself stands where the callsign would be. The new
  // task has no value, so the note ends after the checklist's name.
  EXPECT_EQ(parse(stored("ops").ExternalData[0].bytes).at("notes").as_string(), "UNKNOWN-9 added Perimeter walk");
  r = call("PUT", base + "/task/extra", "carol", "<checklistTask><uid>extra</uid></checklistTask>");
  EXPECT_EQ(r.status, 403);
  // The same refusal was the plain body for the link request above; here it is taken out of the
  // reply by errorOf.
  EXPECT_EQ(errorOf(r), "your mission role does not allow MISSION_WRITE");
  EXPECT_EQ(texts(get(base, "alice").body, "//checklistTask/number"), "0|1|2|7");
  EXPECT_EQ(get(base + "/task/extra", "alice").status, 200);
  EXPECT_EQ(call("DELETE", base + "/task/extra", "alice", "").status, 200);
  // Deleting a task removes its file from the store and not just its entry in the checklist.
  EXPECT_FALSE(file("extra"));
  EXPECT_EQ(call("DELETE", base + "/task/extra", "alice", "").body, "task not found");

  // Unlinking removes both sides and records a CHANGE.
  const size_t changes = stored("ops").Changes.size();
  EXPECT_EQ(get(base + "/mission/ops", "alice", {"-X", "DELETE"}).status, 200);
  EXPECT_TRUE(stored("ops").ExternalData.empty());
  EXPECT_EQ(stored("ops").Changes.size(), changes + 1);
  EXPECT_EQ(stored("ops").Changes.back().Type, "CHANGE");
  EXPECT_EQ(texts(get(base, "alice").body, "count(//missions/mission)"), "0");

  // Stop: a file a member attached stays, the checklist's own go, the cached
  // items go, carol's device in the group hears of it, and it is gone.
  const std::string photo = upload("carol", "photo.jpg", "a photo");
  // Carol was refused under the read-only default; as a subscriber she may attach the photo that
  // the stop has to spare.
  ASSERT_TRUE(srv_->MissionStore()->Update(cl, [](Mission& m) -> Status {
    m.DefaultRole = std::string(kRoleSubscriber);
    return Ok();
  }));
  // The doubled braces are literal braces to fmt, so the body sent is a JSON object with one hash.
  r = send("PUT", "/Marti/api/missions/" + cl + "/contents", "carol", fmt::format(R"({{"hashes": ["{}"]}})", photo));
  ASSERT_EQ(r.status, 200) << r.body;
  srv_->MissionStore()->SetCoT(cl, "pin-1", "<event/>");
  // The copy is made before the stop, because the mission and its list of contents are gone
  // afterwards.
  const Mission before = stored(cl);
  // Carol could just add content to this mission, so the right to write is not enough to stop it.
  EXPECT_EQ(get("/Marti/api/excheck/" + cl + "/stop", "carol", {"-X", "POST"}).status, 403);
  r = get("/Marti/api/excheck/" + cl + "/stop?clientUid=ANDROID-A", "alice", {"-X", "POST"});
  ASSERT_EQ(r.status, 200) << r.body;
  auto gone = watch->WaitFor([&](const Received& x) {
    return x.ev.Type == "t-x-m-d" && xmltree::AttrOf(x.ev.D("mission"), "name") == cl;
  }, 10s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(xmltree::AttrOf(gone->ev.D("mission"), "type"), "DELETE");
  EXPECT_EQ(xmltree::AttrOf(gone->ev.D("mission"), "tool"), "ExCheck");
  EXPECT_FALSE(srv_->MissionStore()->Get(cl));
  EXPECT_FALSE(srv_->MissionStore()->CoT(cl, "pin-1"));
  // Each file of the former contents is looked up by uid. The photo is told apart by its hash and
  // must remain, while the checklist and its tasks must be gone.
  for (const auto& c : before.Contents) {
    auto f = srv_->Res()->Get(c.UID);
    if (c.Hash == photo) {
      EXPECT_TRUE(f) << "the member's photo";
    } else {
      EXPECT_FALSE(f) << c.UID;
    }
  }
  r = call("DELETE", base, "alice", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "checklist not found");
}

TEST_F(ExCheckServer, PostsOrderStatusAndUidsTakenElsewhere) {
  // The numbers are out of order, one is no number and one task is a line break, so that one
  // document tests the sorting and the progress count together.
  const std::string body =
      "<checklist><checklistDetails><uid>cl-post</uid><name>Gate &lt;A&gt; &amp; 'B'</name></checklistDetails>"
      "<checklistTasks>"
      "<checklistTask><uid>p10</uid><number>10</number><status>Complete</status></checklistTask>"
      "<checklistTask><uid>p9</uid><number>9</number><status>late</status></checklistTask>"
      "<checklistTask><uid>pabc</uid><number>abc</number><status>Pending</status></checklistTask>"
      "<checklistTask><uid>psep</uid><number>5</number><lineBreak>TRUE</lineBreak></checklistTask>"
      "</checklistTasks></checklist>";
  // The path works with and without the slash at the end. The second round sends the same uid
  // again, which for its author replaces the checklist and is no conflict.
  for (const char* path : {"/Marti/api/excheck/checklist", "/Marti/api/excheck/checklist/"}) {
    auto r = call("POST", std::string(path) + "?clientUid=ANDROID-A", "alice", body);
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.body, "cl-post");
  }
  // Without a defaultRole in the request the checklist's mission lets others in as subscribers.
  EXPECT_EQ(stored("cl-post").DefaultRole, kRoleSubscriber);
  auto doc = get("/Marti/api/excheck/checklist/cl-post", "alice").body;
  // Numbers are compared by value, so 9 comes before 10, which text order would reverse. The task
  // whose number is abc comes before them all.
  EXPECT_EQ(texts(doc, "//checklistTask/uid"), "pabc|psep|p9|p10");
  auto r = get("/Marti/api/excheck/checklist/cl-post/status", "alice");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
  // The line break task is left out, which makes the total 3. Complete and late both count as
  // done, Pending does not, hence 2/3. The name is escaped again for HTML, where the apostrophe
  // becomes &#39;.
  EXPECT_EQ(r.body,
            "<html><body><h2>Checklist : Gate &lt;A&gt; &amp; &#39;B&#39;</h2><h3>Progress : 2/3</h3>"
            R"(<progress value="2" max="3"></progress></body></html>)");

  // A new checklist without numbers is numbered by position.
  r = call("POST", "/Marti/api/excheck/checklist", "alice",
           "<checklist><checklistDetails><uid>cl-num</uid></checklistDetails><checklistTasks>"
           "<checklistTask><uid>n-a</uid></checklistTask><checklistTask><uid>n-b</uid></checklistTask>"
           "</checklistTasks></checklist>");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(texts(get("/Marti/api/excheck/checklist/cl-num", "alice").body, "//number"), "0|1");

  // Names and uids the checklist may not take.
  create("ops", "alice", "A");
  // The upload gives back a hash, so the uid has to be searched for in the store.
  const std::string bobs = upload("bob", "plan.txt", "bob's plan");
  std::string bobsUID;
  for (const auto& f : srv_->Res()->All())
    if (f.Hash == bobs) bobsUID = f.UID;
  ASSERT_FALSE(bobsUID.empty());
  struct Case {
    const char* name;
    std::string user, body;
    int status;
    std::string text;
  };
  // A refusal answers with its reason, a success with the checklist's uid. OPS collides with the
  // stored ops, so the comparison ignores case. The reference &#10; becomes a real line break in
  // parsing, so the uid is checked in its decoded form. The file used as a task was uploaded by
  // bob himself and is still refused, while p10 belongs to the checklist alice posted above.
  const std::vector<Case> cases = {
      {"an ordinary mission", "alice", "<checklist><checklistDetails><uid>OPS</uid></checklistDetails></checklist>",
       409, "a mission with this name already exists"},
      {"the template mission", "alice",
       "<checklist><checklistDetails><uid>exchecktemplates</uid></checklistDetails></checklist>", 409,
       "a mission with this name already exists"},
      {"a line break", "alice", "<checklist><checklistDetails><uid>a&#10;b</uid></checklistDetails></checklist>", 400,
       "invalid checklist uid"},
      {"too long", "alice",
       "<checklist><checklistDetails><uid>" + std::string(256, 'u') + "</uid></checklistDetails></checklist>", 400,
       "invalid checklist uid"},
      {"not a checklist", "alice", "<checklistTask/>", 400, "body must be a <checklist>"},
      {"another user's file as a task", "bob",
       "<checklist><checklistDetails><uid>cl-steal</uid></checklistDetails><checklistTasks><checklistTask><uid>" +
           bobsUID + "</uid></checklistTask></checklistTasks></checklist>",
       409, "a file with this uid already exists"},
      {"another checklist's task", "carol",
       "<checklist><checklistDetails><uid>cl-other</uid></checklistDetails><checklistTasks>"
       "<checklistTask><uid>p10</uid></checklistTask></checklistTasks></checklist>",
       409, "a file with this uid already exists"},
      {"a new checklist of bob's", "bob",
       "<checklist><checklistDetails><uid>cl-x</uid></checklistDetails></checklist>", 200, "cl-x"},
  };
  for (const auto& c : cases) {
    r = call("POST", "/Marti/api/excheck/checklist", c.user, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.text) << c.name;
  }
  // The refused checklists must have left things as they were: bob's file keeps its tool and
  // content, p10 its submitter, and ops stays empty.
  EXPECT_EQ(file(bobsUID)->Tool, "public");
  EXPECT_EQ(file(bobsUID)->Hash, bobs);
  EXPECT_EQ(file("p10")->Submitter, "alice");
  EXPECT_TRUE(stored("ops").Contents.empty());
  // A template may not take a file's uid either, nor start from one.
  r = call("POST", "/Marti/api/excheck/template", "bob",
           "<checklist><checklistDetails><uid>" + bobsUID + "</uid></checklistDetails></checklist>");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.body, "a file with this uid already exists");
  // A file with this uid exists and bob uploaded it, but it is no template, so the reply is the
  // same as for an unknown uid.
  r = get("/Marti/api/excheck/" + bobsUID + "/start", "bob", {"-X", "POST"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "template not found");
}

}  // namespace
}  // namespace kelb::server::test
