// A running server for the mission content, log and map layer tests: the
// TAK REST fixture (alice in A, bob in B, carol in A and B, the admin)
// with missions made through the API, devices subscribed to them and the
// shell tools that read the documents.
#pragma once

#include "../marti/fixture.hpp"
#include "cot/uid.hpp"
#include "server/missions/missions.hpp"

namespace kelb::server::test {

// Runs a program to its end.
inline kelb::testing::Ran runTool(const std::string& program, std::vector<std::string> args) {
  kelb::testing::Proc p(program, std::move(args));
  const int status = p.Wait(std::chrono::seconds(20));
  return {status, p.out, p.err};
}

// The SHA-256 of a file in lower-case hex, as sha256sum reads it.
inline std::string sha256Of(const std::string& file) {
  return runTool("/usr/bin/sha256sum", {file}).out.substr(0, 64);
}

inline std::string errorOf(const CurlResult& r) {
  auto v = parse(r.body);
  if (!v.is_object() || !v.as_object().contains("error")) return "(no error member) " + r.body;
  return std::string(v.as_object().at("error").as_string());
}

// The data list of a TAK envelope (null when there is none).
inline bj::value dataOf(const CurlResult& r) {
  auto v = parse(r.body);
  if (!v.is_object() || !v.as_object().contains("data")) return nullptr;
  return v.as_object().at("data");
}

// The one mission view of a "Mission" envelope.
inline bj::object missionOf(const CurlResult& r) {
  auto d = dataOf(r);
  if (!d.is_array() || d.as_array().empty()) return {};
  return d.as_array()[0].as_object();
}

class MissionServer : public MartiServer {
 protected:
  // A mission of user in group (created through the API).
  void create(const std::string& name, const std::string& user, const std::string& group,
              const std::string& extra = "") {
    auto r = send("PUT", fmt::format("/Marti/api/missions/{}?group={}{}", name, group, extra), user, "");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // A stream client of user that identified itself as uid.
  std::unique_ptr<TakClient> device(const std::string& user, const std::string& uid) {
    auto c = tcpClient(user);
    EXPECT_TRUE(c->Send(selfReport(uid, uid)));
    waitUID(uid);
    return c;
  }
  void subscribe(const std::string& mission, const std::string& uid, const std::string& user,
                 std::string_view role = kRoleSubscriber) {
    ASSERT_TRUE(srv_->MissionStore()->Update(mission, [&](Mission& m) -> Status {
      m.Subs.push_back(MissionSub{uid, user, std::string(role), cot::Now()});
      return Ok();
    }));
  }
  Mission stored(const std::string& name) {
    auto m = srv_->MissionStore()->Get(name);
    EXPECT_TRUE(m) << name;
    return m ? *m : Mission{};
  }
  // Publishes an event and waits until the hub holds it as the UID's last.
  void publish(TakClient& c, const std::string& uid, const std::string& xml) {
    ASSERT_TRUE(c.Send(xml));
    ASSERT_TRUE(until([&] { return srv_->Hub().CachedEvent(uid) != nullptr; })) << uid;
  }
  // A file stored through the sync upload as user; its hash.
  std::string upload(const std::string& user, const std::string& name, const std::string& bytes) {
    const std::string file = (fs::path(root_) / name).string();
    std::ofstream(file, std::ios::binary) << bytes;
    auto r = get("/Marti/sync/upload?name=" + name, user, {"-F", "assetfile=@" + file});
    EXPECT_EQ(r.status, 200) << r.body;
    return sha256Of(file);
  }
  // What an XPath expression selects in a well-formed document (else xmllint's complaint).
  std::string xpath(const std::string& doc, const std::string& expr) {
    const std::string file = (fs::path(root_) / "doc.xml").string();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << doc;
    auto well = runTool("/usr/bin/xmllint", {"--noout", file});
    if (well.status != 0) return well.err;
    std::string out = runTool("/usr/bin/xmllint", {"--xpath", expr, file}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

}  // namespace kelb::server::test
