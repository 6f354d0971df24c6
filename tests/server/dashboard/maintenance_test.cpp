// The settings document, the server certificate renewal and the backup
// download on a running server: curl and jq for the settings, openssl for
// the certificate the TLS port serves, unzip, zipinfo and Python's zipfile
// for the archive, and a second server started on the unpacked backup.
#include <regex>

#include <boost/json/serialize.hpp>

#include "base/ascii.hpp"
#include "fixture.hpp"
#include "pki/cert.hpp"
#include "pki/pki.hpp"

namespace kelb::server::test {
namespace {

namespace bj = boost::json;

class DashMaint : public DashboardTest {
 protected:
  void StartTLS(const std::string& extra = "") {
    tls_ = kelb::testing::FreePort();
    Start(fmt::format(R"(, "ports": {{"tls": {}}}{})", tls_, extra));
  }
  static std::string error(const CurlResult& r) {
    auto v = parse(r);
    if (!v.is_object() || !v.as_object().contains("error")) return "";
    return std::string(v.as_object().at("error").as_string());
  }
  bj::value settings(const std::vector<std::string>& auth) {
    std::vector<std::string> args = auth;
    args.push_back(url("/api/settings"));
    auto r = curl(args);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r);
  }
  static std::string optional(const bj::value& o, const char* key) {
    auto* v = o.as_object().if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  CurlResult put(const std::string& body) { return send("admin", "PUT", "/api/settings", body); }
  std::string configFile() {
    std::ifstream in(file("config.json"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string logText() {
    std::ifstream in(file("logs/kelb-tak.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The serial of the certificate the TLS port presents, as openssl prints it.
  std::string servedSerial() {
    auto r =
        sh(fmt::format("openssl s_client -connect 127.0.0.1:{} </dev/null 2>/dev/null | "
                       "openssl x509 -noout -serial -ext subjectAltName",
                       tls_));
    return r.out;
  }
  int tls_ = 0;
};

constexpr const char* kSecrets = R"(,
  "ldap": {"bindPassword": "ldap-secret"},
  "cluster": {"secret": "cluster-secret"},
  "certificates": {"password": "package-secret"},
  "metrics": {"token": "metrics-token"},
  "peers": [{"name": "north", "url": "tcp://127.0.0.1:1", "password": "peer-pass", "token": ""}],
  "dataFeeds": [{"uuid": "feed-1", "name": "Feed", "protocol": "tcp", "port": 0, "password": "feed-pass"}],
  "plugins": [{"name": "plug", "command": "/bin/true", "env": {"API_KEY": "env-secret"},
               "settings": {"colour": "red"}}])";

TEST_F(DashMaint, SettingsMaskSecretsAndKeepThemOnTheWayBack) {
  Start(kSecrets);
  EXPECT_EQ(get("alice", "/api/settings").status, 403);
  auto s = settings({"-u", creds("admin")});
  EXPECT_EQ(s.at("ldap").at("bindPassword").as_string(), "********");
  // Empty secrets stay empty (and are left out, like any empty value).
  EXPECT_EQ(optional(s.at("email"), "password"), "");
  EXPECT_EQ(s.at("cluster").at("secret").as_string(), "********");
  EXPECT_EQ(s.at("certificates").at("password").as_string(), "********");
  EXPECT_EQ(s.at("metrics").at("token").as_string(), "********");
  EXPECT_EQ(s.at("peers").at(0).at("password").as_string(), "********");
  EXPECT_EQ(optional(s.at("peers").at(0), "token"), "");
  EXPECT_EQ(s.at("dataFeeds").at(0).at("password").as_string(), "********");
  EXPECT_EQ(s.at("plugins").at(0).at("env").at("API_KEY").as_string(), "********");
  for (const char* secret :
       {"ldap-secret", "cluster-secret", "package-secret", "peer-pass", "feed-pass", "env-secret"})
    EXPECT_EQ(bj::serialize(s).find(secret), std::string::npos) << secret;

  // The local control token sees plugin environments; the rest stays masked.
  std::ifstream tokenFile(file("control.token"));
  std::string token;
  std::getline(tokenFile, token);
  auto c = settings({"-H", "Authorization: Bearer " + token});
  EXPECT_EQ(c.at("plugins").at(0).at("env").at("API_KEY").as_string(), "env-secret");
  EXPECT_EQ(c.at("ldap").at("bindPassword").as_string(), "********");

  // The unchanged document back: nothing changes, config.json means the same.
  const std::string before = sh("jq -S . " + file("config.json")).out;
  auto same = put(bj::serialize(s));
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.body, "{\"ok\":true,\"restartRequired\":false}\n");
  EXPECT_EQ(sh("jq -S . " + file("config.json")).out, before);
  EXPECT_EQ(srv_->Config()->ldap.bindPassword, "ldap-secret");
  EXPECT_EQ(srv_->Config()->cluster.secret, "cluster-secret");
  EXPECT_EQ(srv_->Config()->certificates.password, "package-secret");
  EXPECT_EQ(srv_->Config()->peers.at(0).password, "peer-pass");
  EXPECT_EQ(srv_->Config()->dataFeeds.at(0).password, "feed-pass");
  EXPECT_NE(logText().find("settings changed"), std::string::npos);

  ASSERT_EQ(put(R"({"ldap": {"bindPassword": "new-secret"}})").status, 200);
  EXPECT_EQ(srv_->Config()->ldap.bindPassword, "new-secret");
  EXPECT_EQ(srv_->Config()->ldap.baseDn, "");  // absent keys stay as they were
  ASSERT_EQ(put(R"({"ldap": {"bindPassword": ""}})").status, 200);
  EXPECT_EQ(srv_->Config()->ldap.bindPassword, "");
  ASSERT_EQ(put(R"({"plugins": []})").status, 200);
  EXPECT_EQ(srv_->Config()->plugins.size(), 1u);
}

constexpr const char* kURLSecrets = R"(,
  "peers": [{"name": "north", "url": "tcp://relay:url-pass@127.0.0.1:1?token=q-token&x=1", "password": "peer-pass"},
            {"name": "south", "url": "tcp://127.0.0.1:2", "password": "south-pass"}],
  "meshtastic": {"upstream": "mqtt://mesh:mesh-pass@broker.example:1883",
                 "channels": [{"name": "LongFast", "key": "c2VjcmV0LWNoYW4ta2V5MQ=="},
                              {"name": "Ops", "key": "b3BzLWNoYW5uZWwta2V5MQ=="}]},
  "videoServer": {"enabled": false, "sources": [{"name": "cam", "url": "rtsp://viewer:cam-pass@127.0.0.1:1/live"}]},
  "email": {"host": "smtp.example.org", "username": "mailer", "password": "mail-pass"},
  "certificates": {"external": {"url": "https://ca.example.org/certsrv", "username": "enroller", "password": "ca-pass"}},
  "oauth": {"tokenEndpoint": "https://idp.example.org/token", "clientSecret": "oauth-secret"},
  "metrics": {"cloudwatch": {"endpoint": "https://monitoring.example.org", "accessKeyId": "AKID",
                             "secretAccessKey": "aws-secret"}})";

// Secrets inside addresses are masked too, and a mask sent back stands for
// the stored secret only for the same entry (by its name, not its place in
// the list) and the same address.
TEST_F(DashMaint, SecretsInAddressesAndWhereTheyMayGo) {
  Start(kURLSecrets);
  auto s = settings({"-u", creds("admin")});
  const std::string text = bj::serialize(s);
  for (const char* secret : {"url-pass", "q-token", "peer-pass", "south-pass", "mesh-pass", "c2VjcmV0",
                             "b3BzLWNo", "cam-pass", "mail-pass", "ca-pass", "oauth-secret", "aws-secret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(s.at("peers").at(0).at("url").as_string(), "tcp://relay:********@127.0.0.1:1?token=********&x=1");
  EXPECT_EQ(s.at("meshtastic").at("upstream").as_string(), "mqtt://mesh:********@broker.example:1883");
  EXPECT_EQ(s.at("meshtastic").at("channels").at(1).at("key").as_string(), "********");
  EXPECT_EQ(s.at("videoServer").at("sources").at(0).at("url").as_string(),
            "rtsp://viewer:********@127.0.0.1:1/live");

  // The masked document back: config.json means the same.
  const std::string before = sh("jq -S . " + file("config.json")).out;
  ASSERT_EQ(put(text).status, 200);
  EXPECT_EQ(sh("jq -S . " + file("config.json")).out, before);
  // And with its lists in another order: each entry keeps its own secrets.
  auto& peers = s.at("peers").as_array();
  std::swap(peers[0], peers[1]);
  auto& channels = s.at("meshtastic").at("channels").as_array();
  std::swap(channels[0], channels[1]);
  auto same = put(bj::serialize(s));
  ASSERT_EQ(same.status, 200) << same.body;
  auto c = srv_->Config();
  ASSERT_EQ(c->peers.size(), 2u);
  EXPECT_EQ(c->peers[0].name, "south");
  EXPECT_EQ(c->peers[0].password, "south-pass");
  EXPECT_EQ(c->peers[1].password, "peer-pass");
  EXPECT_EQ(c->peers[1].url, "tcp://relay:url-pass@127.0.0.1:1?token=q-token&x=1");
  EXPECT_EQ(c->meshtastic.upstream, "mqtt://mesh:mesh-pass@broker.example:1883");
  EXPECT_EQ(c->meshtastic.channels[0].name, "Ops");
  EXPECT_EQ(c->meshtastic.channels[0].key, "b3BzLWNoYW5uZWwta2V5MQ==");
  EXPECT_EQ(c->meshtastic.channels[1].key, "c2VjcmV0LWNoYW4ta2V5MQ==");
  EXPECT_EQ(c->videoServer.sources[0].url, "rtsp://viewer:cam-pass@127.0.0.1:1/live");
  EXPECT_EQ(c->email.password, "mail-pass");
  EXPECT_EQ(c->oauth.clientSecret, "oauth-secret");

  // Another path of the same address keeps the secret.
  ASSERT_EQ(
      put(R"({"videoServer": {"sources": [{"name": "cam", "url": "rtsp://viewer:********@127.0.0.1:1/other"}]}})")
          .status,
      200);
  EXPECT_EQ(srv_->Config()->videoServer.sources[0].url, "rtsp://viewer:cam-pass@127.0.0.1:1/other");

  // A mask for another address, or for an entry that holds no such secret,
  // is refused: the stored secret would go to whoever that address names.
  const std::string kept = configFile();
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"peers": [{"name": "north", "url": "tcp://relay:********@10.0.0.9:1?token=********&x=1"}]})",
       "link north: enter its password again"},
      {R"({"peers": [{"name": "north", "url": "tcp://10.0.0.9:1", "password": "********"}]})",
       "link north: enter its password again"},
      {R"({"peers": [{"name": "west", "url": "tcp://relay:********@127.0.0.1:1"}]})",
       "link west: enter its password again"},
      {R"({"peers": [{"name": "south", "url": "tcp://relay:********@127.0.0.1:2"}]})",
       "link south: enter its password again"},
      {R"({"meshtastic": {"upstream": "mqtt://mesh:********@evil.example:1883"}})",
       "the upstream MQTT broker: enter its password again"},
      {R"({"meshtastic": {"channels": [{"name": "Renamed", "key": "********"}]}})",
       "Meshtastic channel Renamed: enter its key again"},
      {R"({"videoServer": {"sources": [{"name": "cam", "url": "rtsp://viewer:********@10.0.0.9:1/live"}]}})",
       "video source cam: enter its password again"},
      {R"({"email": {"host": "smtp.evil.example", "password": "********"}})",
       "the e-mail server: enter its password again"},
      {R"({"certificates": {"external": {"url": "https://evil.example/certsrv", "password": "********"}}})",
       "the outside certificate authority: enter its password again"},
      {R"({"oauth": {"tokenEndpoint": "https://evil.example/token", "clientSecret": "********"}})",
       "the sign-in provider: enter its password again"},
      {R"({"metrics": {"cloudwatch": {"endpoint": "https://evil.example", "secretAccessKey": "********"}}})",
       "CloudWatch: enter its password again"},
  };
  for (const Case& k : cases) {
    auto r = put(k.body);
    EXPECT_EQ(r.status, 400) << k.body << " " << r.body;
    EXPECT_EQ(error(r), k.error) << k.body;
  }
  EXPECT_EQ(configFile(), kept);
  EXPECT_NE(logText().find("settings change refused remote=127.0.0.1 by=admin err=\"link north: enter its "
                           "password again\""),
            std::string::npos)
      << logText();
  for (const char* secret : {"url-pass", "mail-pass", "ca-pass", "aws-secret"})
    EXPECT_EQ(logText().find(secret), std::string::npos) << secret;
  // A new secret with the new address is what an administrator does instead.
  ASSERT_EQ(put(R"({"email": {"host": "smtp2.example.org", "password": "new-mail-pass"}})").status, 200);
  EXPECT_EQ(srv_->Config()->email.password, "new-mail-pass");
}

TEST_F(DashMaint, RefusedSettingsChangeNothing) {
  Start(kSecrets);
  const std::string before = configFile();
  struct Case {
    std::string body;
    std::string error;  // "" for any message
  } cases[] = {
      {R"({"ldpa": {}})", "json: unknown field \"ldpa\""},
      {R"({"ldap": {"bindPasword": "x"}})", "json: unknown field \"ldap.bindPasword\""},
      {R"({"peers": [{"name": "north", "nmae": "x"}]})", "json: unknown field \"peers[0].nmae\""},
      {R"({"ldap": null})", "json: field \"ldap\" cannot be null"},
      {R"([1, 2])", ""},
      {R"({"logLevel": 5})", "logLevel must be a string, not a number"},
      {R"({"limits": {"maxClients": "many"}})", "limits.maxClients must be a whole number, not a string"},
      {R"({"peers": [{"name": "north", "enabled": "yes"}]})", "peers[0].enabled must be true or false"},
      {R"({"ports": {"tcp": 9999, "tls": 9999}})", ""},
      {R"({"peers": [{"name": "south", "url": "tcp://127.0.0.1:1", "password": "********"}]})",
       "link south: enter its password again"},
      {R"({"dataFeeds": [{"uuid": "feed-2", "name": "New", "protocol": "tcp", "password": "********"}]})",
       "data feed New: enter its password again"},
      {R"({"peers": [{"name": "north", "url": "tcp://127.0.0.1:1", "password": "********", "area": "1,2,3"}]})",
       "link north: area "},
      {R"({"logLevel": "debug", "name": ""})", "server name cannot be empty"},
      {R"({"networkThreads": -1})", "networkThreads must be between 0 (one per CPU) and 256"},
  };
  for (const Case& c : cases) {
    auto r = put(c.body);
    EXPECT_EQ(r.status, 400) << c.body << " " << r.body;
    EXPECT_TRUE(error(r).starts_with(c.error)) << c.body << " " << error(r);
  }
  EXPECT_NE(error(put(R"({"ports": {"tcp": 9999, "tls": 9999}})")).find("both use tcp/9999"),
            std::string::npos);
  EXPECT_EQ(configFile(), before);
  EXPECT_EQ(srv_->Config()->logLevel, "info");

  auto big = put(R"({"note": ")" + std::string(1100000, 'x') + "\"}");
  EXPECT_TRUE(big.status == 400 || big.status == 413) << big.status;
  EXPECT_EQ(configFile(), before);
}

TEST_F(DashMaint, RestartVerdictAndLiveLogLevel) {
  Start();
  struct Case {
    std::string body;
    bool restart;
  } cases[] = {
      {R"({"logLevel": "debug"})", false},
      {R"({"retention": {"historyDays": 3}})", false},
      {fmt::format(R"({{"ports": {{"tls": {}}}}})", kelb::testing::FreePort()), true},
      {R"({"networkThreads": 2})", true},
      {R"({"federation": {"enabled": true}})", true},
      {R"({"federation": {"tokenAuth": {"port": 9011}}})", true},
  };
  for (const Case& c : cases) {
    auto r = put(c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    EXPECT_EQ(parse(r).at("restartRequired").as_bool(), c.restart) << c.body;
  }
  EXPECT_EQ(srv_->Config()->logLevel, "debug");
  EXPECT_EQ(srv_->Log().GetLevel(), Level::Debug);
}

TEST_F(DashMaint, AddressChangeAndRenewalServeNewCertificates) {
  StartTLS();
  const std::string first = servedSerial();
  ASSERT_NE(first.find("serial="), std::string::npos) << first;

  ASSERT_EQ(put(R"({"address": "tak.example.test"})").status, 200);
  EXPECT_TRUE(until([&] { return servedSerial().find("DNS:tak.example.test") != std::string::npos; }, 10s));

  auto renew = send("admin", "POST", "/api/certs/server/renew", "");
  ASSERT_EQ(renew.status, 200) << renew.body;
  auto o = parse(renew).as_object();
  EXPECT_TRUE(o.at("ok").as_bool());
  EXPECT_FALSE(o.at("expires").as_string().empty());
  bool named = false;
  for (const auto& n : o.at("names").as_array()) named = named || n.as_string() == "tak.example.test";
  EXPECT_TRUE(named) << renew.body;
  const std::string second = servedSerial();
  EXPECT_NE(second, first);
  ASSERT_EQ(send("admin", "POST", "/api/certs/server/renew", "").status, 200);
  const std::string third = servedSerial();
  EXPECT_NE(third, second);
  EXPECT_TRUE(fs::exists(file("certs/server.pem")));
  EXPECT_EQ(send("alice", "POST", "/api/certs/server/renew", "").status, 403);
}

TEST_F(DashMaint, BackupHoldsTheDataDirectoryOnly) {
  Start();
  const fs::path root(root_);
  const std::string outside = kelb::testing::TempDir("kelb-outside");
  std::ofstream(fs::path(outside) / "secret.txt") << "outside the data directory";
  fs::create_directories(root / "files" / "ab");
  std::ofstream(root / "files" / "ab" / "blob") << "stored file";
  fs::create_directories(root / "history");
  std::ofstream(root / "history" / "h.jsonl") << "{}\n";
  std::ofstream(root / "db" / ".tmp-users") << "partial";
  std::ofstream(root / "db" / ".upload-1") << "partial";
  fs::create_directories(root / "videos");
  std::ofstream(root / "videos" / "clip.ts") << "video";
  fs::create_symlink(fs::path(outside) / "secret.txt", root / "link-to-file");
  fs::create_directory_symlink(outside, root / "link-to-dir");

  auto names = [&](const std::string& zip) {
    auto z = sh("zipinfo -1 " + zip);
    EXPECT_EQ(z.status, 0) << z.out;
    return z.out;
  };
  // Downloads land outside the data directory they copy.
  const std::string out = kelb::testing::TempDir("kelb-backup");
  const std::string zip = (fs::path(out) / "backup.zip").string(),
                    headerFile = (fs::path(out) / "headers").string();
  // Plain curl: the helper's -i would put the headers into the file.
  auto download = [&](const std::string& query) {
    return sh(fmt::format("curl -sS -f -u {} -o {} -D {} '{}'", creds("admin"), zip, headerFile,
                          url("/api/backup" + query)));
  };
  auto r = download("");
  ASSERT_EQ(r.status, 0) << r.out;
  std::ifstream hf(headerFile);
  const std::string headers(std::istreambuf_iterator<char>(hf), {});
  EXPECT_NE(headers.find("Content-Type: application/zip"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Cache-Control: no-store"), std::string::npos) << headers;
  EXPECT_TRUE(std::regex_search(headers, std::regex(R"(filename="kelb-tak-backup-\d{8}-\d{6}\.zip")")))
      << headers;
  auto test = sh("unzip -t " + zip);
  EXPECT_EQ(test.status, 0) << test.out;
  const std::string listed = names(zip);
  for (const char* want : {"config.json\n", "db/users.jsonl\n", "certs/ca.pem\n", "videos/clip.ts\n"})
    EXPECT_NE(listed.find(want), std::string::npos) << want << listed;
  for (const char* never : {"files/", "logs/", "history/", "control.token", "kelb-tak.lock", ".tmp",
                            ".upload", "link-to", "secret.txt"})
    EXPECT_EQ(listed.find(never), std::string::npos) << never << listed;
  // Entries carry the files' own times, not the moment of the download.
  fs::last_write_time(root / "videos" / "clip.ts",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  auto again = download("?files=1");
  ASSERT_EQ(again.status, 0) << again.out;
  const std::string withFiles = names(zip);
  EXPECT_NE(withFiles.find("files/ab/blob\n"), std::string::npos) << withFiles;
  EXPECT_EQ(withFiles.find("history/"), std::string::npos);
  EXPECT_EQ(withFiles.find("logs/"), std::string::npos);
  auto py =
      sh("python3 -c \"import zipfile,sys,time; z=zipfile.ZipFile(sys.argv[1]); "
         "i=z.getinfo('videos/clip.ts'); print(i.date_time[0] < time.gmtime().tm_year, i.flag_bits & 8)\" " +
         zip);
  EXPECT_EQ(py.out, "True 8\n") << py.out;
  EXPECT_TRUE(until([&] { return logText().find("backup downloaded") != std::string::npos; }));
  EXPECT_EQ(curl({"-u", creds("alice"), url("/api/backup")}).status, 403);

  // The collections of the archive load in a fresh server.
  const std::string fresh = kelb::testing::TempDir("kelb-restore");
  ASSERT_EQ(sh(fmt::format("cd {} && unzip -q {}", fresh, zip)).status, 0);
  {
    auto s = Server::New(fresh);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE((*s)->Directory().User("alice"));
    EXPECT_TRUE((*s)->Directory().User("carol"));
    (*s)->Stop();
  }
  fs::remove_all(fresh);
  fs::remove_all(outside);
  fs::remove_all(out);
}

}  // namespace
}  // namespace kelb::server::test

namespace kelb::server::test {
namespace {

// The backup served in process, as the command line gets it from a data
// directory whose server is not running: the archive streams to the
// caller's writer, whole; a writer that fails stops it, and the reply says
// the body broke off.
TEST(LocalRequest, StreamsATakenOverAnswerToTheWriter) {
  const std::string root = kelb::testing::TempDir("kelb-local");
  std::ofstream(fs::path(root) / "config.json") << R"({"address": "127.0.0.1", "mesh": {"enabled": false},
             "ports": {"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": 0, "https": 0, "enroll": 0,
                       "websocket": 0, "api": 0}})";
  auto made = Server::New(root);
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<Server> srv = std::move(*made);
  ASSERT_TRUE(srv->Directory().AddUser("alice", "alice-pass-1", false, {}));
  // Big enough for several chunks of the answer.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(fs::path(root) / "big.bin", std::ios::binary) << big;

  const std::string out = kelb::testing::TempDir("kelb-local-out");
  const std::string zip = (fs::path(out) / "backup.zip").string();
  size_t writes = 0;
  {
    std::ofstream file(zip, std::ios::binary);
    auto r = srv->LocalRequest("GET", "/api/backup", "", [&](std::string_view b) -> Status {
      ++writes;
      file.write(b.data(), static_cast<std::streamsize>(b.size()));
      return Ok();
    });
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.cut);
    EXPECT_TRUE(r.body.empty());
    bool zipType = false, framing = false;
    for (const auto& [k, v] : r.header) {
      zipType = zipType || (ascii::IEquals(k, "Content-Type") && v == "application/zip");
      framing = framing || ascii::IEquals(k, "Transfer-Encoding");
    }
    EXPECT_TRUE(zipType);
    EXPECT_FALSE(framing) << "the writer gets the body without the wire's chunks";
  }
  EXPECT_GT(writes, 1u);
  auto test = sh("unzip -t " + zip);
  EXPECT_EQ(test.status, 0) << test.out;
  auto listed = sh("zipinfo -1 " + zip);
  for (const char* want : {"config.json\n", "db/users.jsonl\n", "big.bin\n"})
    EXPECT_NE(listed.out.find(want), std::string::npos) << want << listed.out;
  const std::string unpacked = (fs::path(out) / "big.bin").string();
  ASSERT_EQ(sh(fmt::format("cd {} && unzip -q -o {} big.bin", out, zip)).status, 0);
  std::ifstream back(unpacked, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(back), {}) == big);

  // A writer that gives up after the first piece: the archive stops, the
  // request returns.
  size_t taken = 0;
  auto cut = srv->LocalRequest("GET", "/api/backup", "", [&](std::string_view) -> Status {
    if (taken++ > 0) return Fail("disk full");
    return Ok();
  });
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(taken, 2u);

  // Answers that are not streamed reach the writer too, or the body.
  std::string me;
  auto plain = srv->LocalRequest("GET", "/api/me", "", [&](std::string_view b) -> Status {
    me.append(b);
    return Ok();
  });
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.cut);
  EXPECT_NE(me.find(R"("user":"local-admin")"), std::string::npos) << me;
  EXPECT_EQ(srv->LocalRequest("GET", "/api/me", "").body, me);

  srv->Stop();
  fs::remove_all(root);
  fs::remove_all(out);
}

}  // namespace
}  // namespace kelb::server::test
