// Data packages between federated servers: the port rules, the bounded
// archive listing of the file filter, the file-transfer port driven with
// curl and a federate's certificate, and packages carried over version 1
// (pushed to the federate's port) and version 2 (inside a ROL) between two
// running servers.
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cot/uid.hpp"
#include "pki/pki.hpp"
#include "server/federation/fed_packages.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/peer_fixture.hpp"
#include "server/files/resources.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/identity.hpp"
#include "store/blobs.hpp"
#include "zip/zip.hpp"

namespace kelb::server::test {
namespace {

namespace fs = std::filesystem;

// The result of one shell command. code stays -1 when the command could not be started or did not
// exit normally, so 0 only ever means a clean exit.
struct ShellRun {
  int code = -1;
  std::string out;
};

// Runs a command through the shell and collects its standard output until end of file. popen in
// mode "r" does not capture standard error, so a caller that wants it, or wants it silent, adds
// the redirection to cmd. The command goes to the shell as it is: quoting is the caller's job.
ShellRun runShell(const std::string& cmd) {
  ShellRun s;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return s;
  char buf[4096];
  // Appends by count and not as a C string, so output holding NUL bytes is kept whole. fread gives
  // 0 at the end of the output, which ends the loop.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) s.out.append(buf, n);
  const int st = ::pclose(p);
  // pclose waits for the child and returns a wait status, not an exit code: WEXITSTATUS has a
  // meaning only when WIFEXITED holds, and a child ended by a signal is reported as -1.
  s.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return s;
}

// Reads a whole file in binary mode. A file that does not exist gives an empty string and no
// error, and the curl helper of the fixture relies on that for answers without a body.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gets the hash by putting the data into a scratch blob store and taking the key it returns, so
// the tests compare with the very form the server uses for its own blobs. A failed put gives an
// empty string.
std::string sha256Of(std::string_view data) {
  auto r = store::Blobs::Open(kelb::testing::TempDir("kelb-hash"));
  auto h = (*r)->PutBytes(data);
  return h ? *h : std::string();
}

// Tells whether something accepts TCP connections on this port of the loopback address, by making
// one connection and closing it at once. Nothing is sent, so it says nothing about which service
// answers.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Checks the two port rules as plain functions of the configuration, then that a running server
// does not open a port while federation is off, and last the download address that is built from
// address and ports.
TEST(FederationPackages, PortRules) {
  struct Case {
    const char* what;
    bool fed;
    // In https, -1 switches the port off, 0 leaves it to the rule and a positive number is taken
    // as it stands. v1 is the version 1 port the automatic choice depends on: with 9000 and
    // federation on, https 0 gives 8444; with v1 at 0 it gives 0.
    std::int64_t https, v1;
    bool token;
    std::int64_t tokenPort;
    // The results expected of the two rules, where 0 stands for no port. A token port of 0 with
    // token authentication on gives 9002, while 9555 is kept as set.
    std::int64_t wantHTTPS, wantToken;
  } cases[] = {
      {"off: no port", true, -1, 9000, false, 0, 0, 0},
      {"automatic without a version 1 port", true, 0, 0, false, 0, 0, 0},
      {"automatic with a version 1 port", true, 0, 9000, false, 0, 8444, 0},
      {"automatic while federation is off", false, 0, 9000, false, 0, 0, 0},
      {"set while federation is off", false, 9444, 0, true, 0, 9444, 0},
      {"token port by default", true, 0, 0, true, 0, 0, 9002},
      {"token port set", true, 7777, 0, true, 9555, 7777, 9555},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.federation.enabled = c.fed;
    cfg.federation.httpsPort = c.https;
    cfg.ports.federation = c.v1;
    cfg.federation.tokenAuth.enabled = c.token;
    cfg.federation.tokenAuth.port = c.tokenPort;
    EXPECT_EQ(FederationHTTPSPort(cfg), c.wantHTTPS) << c.what;
    EXPECT_EQ(FederationTokenPort(cfg), c.wantToken) << c.what;
  }

  // A set port with federation off: the rule gives it, nothing listens.
  const int port = kelb::testing::FreePort();
  // fmt reads a single brace as the start of a placeholder, so the JSON braces are doubled here
  // and only the last pair takes the port.
  auto n = startNode("quiet", fmt::format(R"("federation": {{"enabled": false, "httpsPort": {}}})", port));
  ASSERT_TRUE(n->srv);
  EXPECT_EQ(FederationHTTPSPort(*n->srv->Config()), port);
  EXPECT_FALSE(listening(port));
  EXPECT_FALSE(n->logged("federation file transfer port listening", 200ms));

  // The download address this server gives out.
  const int hs = kelb::testing::FreePort(), hp = kelb::testing::FreePort();
  // The rows cover a plain IPv4 address, an IPv6 address that must gain brackets, one that has
  // them already and must not gain a second pair, and a server without an https port, whose
  // address falls back to http. The last row also shows the key encoded for a query: "a b&c=d"
  // becomes "a+b%26c%3Dd".
  struct URLCase {
    std::string address;
    std::int64_t https, http;
    std::string key, want;
  } urls[] = {
      {"127.0.0.1", hs, hp, "abc", fmt::format("https://127.0.0.1:{}/Marti/sync/content?hash=abc", hs)},
      {"fd00::5", hs, hp, "abc", fmt::format("https://[fd00::5]:{}/Marti/sync/content?hash=abc", hs)},
      {"[fd00::5]", hs, hp, "abc", fmt::format("https://[fd00::5]:{}/Marti/sync/content?hash=abc", hs)},
      {"tak.example", 0, hp, "a b&c=d",
       fmt::format("http://tak.example:{}/Marti/sync/content?hash=a+b%26c%3Dd", hp)},
  };
  for (const URLCase& u : urls) {
    // Changes the configuration of the running server for each row. The address must follow the
    // current settings, so one server is enough for all rows.
    change(*n, [&](Config& c) {
      c.address = u.address;
      c.ports.https = u.https;
      c.ports.http = u.http;
    });
    EXPECT_EQ(n->srv->clientContentURL(u.key), u.want) << u.address;
  }
}

// Runs the file filter over five small files made by a Python script, both from disk and from
// memory. The rule under test: an archive whose entries cannot be listed completely counts as
// blocked, even if no blocked name was seen in it.
TEST(FederationPackages, ArchiveListingIsBoundedAndFailsClosed) {
  const std::string dir = kelb::testing::TempDir("kelb-zips");
  const std::string script = dir + "/make.py";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before python3 reads it. A named stream would need an explicit close here.
  std::ofstream(script) << R"(import zipfile, sys, os
d = sys.argv[1]
with zipfile.ZipFile(os.path.join(d, 'blocked.zip'), 'w') as z:
    z.writestr('manifest.xml', '<m/>')
    z.writestr('prefs/a.PREF', 'x')
with zipfile.ZipFile(os.path.join(d, 'fine.zip'), 'w') as z:
    z.writestr('a.kml', '<kml/>')
    z.writestr('b.kml', '<kml/>')
with zipfile.ZipFile(os.path.join(d, 'many.zip'), 'w') as z:
    for i in range(70000):
        z.writestr('f%d.kml' % i, '')
data = open(os.path.join(d, 'fine.zip'), 'rb').read()
open(os.path.join(d, 'truncated.zip'), 'wb').write(data[:len(data) - 30])
open(os.path.join(d, 'notes.txt'), 'w').write('plain text')
)";
  ASSERT_EQ(runShell("python3 " + script + " " + dir).code, 0);
  FederationFileFilter off;
  FederationFileFilter on;
  // Only the switch is set; the kinds of file that are blocked come from the defaults, which
  // include .pref, as the first case shows.
  on.enabled = true;
  struct Case {
    const char* file;
    // blocked.zip holds prefs/a.PREF, so entry names are matched without regard to case. many.zip
    // has only harmless .kml names but 70,000 of them, beyond what the listing accepts.
    // truncated.zip lacks its last 30 bytes and with them the end record of the archive. notes.txt
    // is no archive and its own name is allowed.
    bool blocked;
  } cases[] = {{"blocked.zip", true},
               {"fine.zip", false},
               {"many.zip", true},
               {"truncated.zip", true},
               {"notes.txt", false}};
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.file;
    EXPECT_EQ(fileBlockedPath(on, c.file, path), c.blocked) << c.file;
    // The same answer is needed for bytes in memory, since a file can reach the filter without
    // being on disk, as the payload of a ROL does.
    EXPECT_EQ(fileBlocked(on, c.file, slurp(path)), c.blocked) << c.file << " in memory";
    EXPECT_FALSE(fileBlockedPath(off, c.file, path)) << c.file;
  }
  EXPECT_EQ(zipEntryNamesPath(dir + "/fine.zip"), (std::vector<std::string>{"a.kml", "b.kml"}));
  // The result is false and not a shortened list: a caller given the first names only could take
  // the archive for fully checked. The same holds for the truncated one below.
  EXPECT_FALSE(zipEntryNamesPath(dir + "/many.zip"));
  EXPECT_FALSE(zipEntryNamesPath(dir + "/truncated.zip"));
  fs::remove_all(dir);
}

// A file stored on a server, as its sync upload stores one: under its hash
// as uid unless one is given.
Resource storePackageFile(Node& n, const std::string& name, const std::string& data, std::string uid = {},
                          std::vector<std::string> groups = {}, std::string submitter = {}) {
  Resources* res = n.srv->Res();
  // The bytes go into the blob store before the record that names them is put, so no reader can
  // find a record whose content is not there yet.
  auto h = res->Blobs().PutBytes(data);
  EXPECT_TRUE(h);
  Resource r;
  // With the hash as uid the record can be fetched by either value, which several tests use when
  // they call Get with a hash. Tests that must tell the two apart pass a uid of their own.
  r.UID = uid.empty() ? *h : std::move(uid);
  r.Hash = *h;
  r.Name = name;
  r.MIMEType = "application/x-zip-compressed";
  r.Size = static_cast<std::int64_t>(data.size());
  r.Submitter = std::move(submitter);
  // An empty list leaves the default of Resource in place. Such a file is readable by any
  // federate, as the "open.zip" case of the file port test shows.
  if (!groups.empty()) r.Groups = std::move(groups);
  r.Submitted = cot::Time::Now();
  r.Package = true;
  EXPECT_TRUE(res->Put(r));
  return r;
}

// ---- the file-transfer port

// A federate's certificate and key as files for curl.
struct FedCert {
  std::string cert, key;
};

// Uses the server certificate of a node as a client certificate: to the file port, curl then looks
// like that server itself, and is matched to the federate entry by the certificate's fingerprint.
FedCert serverCertOf(const Node& n) {
  return {n.root + "/certs/server.pem", n.root + "/certs/server.key"};
}

// Three nodes for the file port tests: bravo owns the port under test, alpha is the federate it
// knows and trusts, and stranger has a certificate from an authority bravo does not trust. Call
// start() before anything else. A failed ASSERT in it leaves only start() itself, so each test
// checks b again before going on.
struct FilePortFixture {
  std::unique_ptr<Node> b, a, stranger;
  int filePort = 0, httpsPort = 0;
  std::string aFP;

  // Alpha must be up before bravo, because bravo's configuration needs alpha's CA file and the
  // fingerprint of its certificate. The optional callback runs after the common settings, so it
  // can override them.
  void start(const std::function<void(Config&)>& more = {}) {
    a = startNode("alpha", "");
    stranger = startNode("stranger", "");
    ASSERT_TRUE(a->srv && stranger->srv);
    aFP = pki::HashHex(a->srv->PKI()->ServerLeaf());
    filePort = kelb::testing::FreePort();
    httpsPort = kelb::testing::FreePort();
    b = startNode("bravo", "", [&](Server& s) {
      auto [c, st] = s.UpdateConfig([&](Config& c) {
        c.federation.enabled = true;
        c.federation.httpsPort = filePort;
        c.ports.https = httpsPort;
        c.federation.trustedCAs = {caPath(*a)};
        FederateConfig f;
        // The federate entry is found by fingerprint, written in the form with colons, while
        // HashHex gives it without. Inbound and outbound groups are both Blue: uploads from alpha
        // land in Blue, and alpha sees only files that Blue may read.
        f.id = colonFingerprint(aFP);
        f.inboundGroups = {"Blue"};
        f.outboundGroups = {"Blue"};
        c.federation.federates = {f};
        c.federation.fileFilter.enabled = true;
        if (more) more(c);
        return Ok();
      });
      ASSERT_TRUE(st) << st.error().message();
    });
    ASSERT_TRUE(b->srv);
    // Waits for the port to be announced in the log; a curl run before that could fail to connect
    // and look like a refusal.
    ASSERT_TRUE(b->logged("federation file transfer port listening")) << b->logs();
  }

  // curl against bravo's file port; the answer's status and body.
  ShellRun curl(const std::string& args, const FedCert* c, const std::string& body = {}) {
    const std::string out = b->root + "/curl.out";
    // curl may write no file when the answer has no body; without this removal the body of the
    // previous request would be read again.
    fs::remove(out);
    std::string cmd = "curl -sk --http1.1 --max-time 20 -o " + out + " -w '%{http_code}' ";
    if (c) cmd += "--cert " + c->cert + " --key " + c->key + " ";
    cmd += args;
    // With KELB_CURL_DEBUG set, curl's trace joins the captured output. Exact comparisons then
    // fail, but print the whole trace.
    ShellRun s = runShell(cmd + (std::getenv("KELB_CURL_DEBUG") ? " -v 2>&1" : " 2>/dev/null"));
    s.out = s.out + "|" + slurp(out);
    return s;
  }
  std::string url(const std::string& pathAndQuery) const {
    // The single quotes keep the shell from reading the & between query parameters as the end of a
    // command.
    return fmt::format("'https://127.0.0.1:{}{}'", filePort, pathAndQuery);
  }
  // A file stored on bravo by one of its users.
  Resource local(const std::string& name, const std::string& data, std::vector<std::string> groups) {
    // A fresh uid, different from the hash, lets the tests tell a lookup by uid from one by hash,
    // and makes a second record under the same hash visible.
    return storePackageFile(*b, name, data, cot::NewUID(), std::move(groups), "local-user");
  }
};

// Follows one package through query, upload and download as alpha, then tries awkward file names,
// refused uploads and malformed requests. The order matters: the first query must find nothing,
// and the later parts count on the record of the first upload being there.
TEST(FederationFilePort, QueryUploadAndDownloadWithAFederateCertificate) {
  FilePortFixture f;
  f.start();
  ASSERT_TRUE(f.b);
  const FedCert fed = serverCertOf(*f.a);
  const std::string dir = f.b->root + "/up";
  fs::create_directories(dir);
  auto pkg = zip::buildZip({{"MANIFEST/manifest.xml", "<m/>"}, {"map.kml", "<kml/>"}});
  ASSERT_TRUE(pkg);
  std::ofstream(dir + "/pkg.zip", std::ios::binary) << *pkg;
  const std::string hash = sha256Of(*pkg);
  // The same hash in capitals. The upload and a later query send it this way, while the expected
  // answers hold the lower-case form, so the server has to normalise it before storing and
  // comparing.
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Not held yet.
  EXPECT_EQ(f.curl(f.url("/Marti/sync/missionquery?hash=" + hash), &fed).out, "404|File not found");
  // The upload stores it for the federate's inbound groups.
  ShellRun up = f.curl("-F assetfile=@" + dir + "/pkg.zip " +
                           f.url("/Marti/sync/missionupload?hash=" + upper + "&filename=pkg"),
                       &fed);
  // The answer names bravo's https port and not the file port: the federate passes this address on
  // in announcements, and bravo's own clients fetch the file there.
  const std::string want = fmt::format("https://127.0.0.1:{}/Marti/sync/content?hash={}", f.httpsPort, hash);
  EXPECT_EQ(up.out, "200|" + want) << f.b->logs();
  auto rec = f.b->srv->Res()->Get(hash);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->UID, hash);
  EXPECT_EQ(rec->Name, "pkg.zip");
  EXPECT_EQ(rec->Tool, "public");
  // rfind with start position 0 can only match at the beginning, so this is a test for the prefix;
  // the rest of the submitter is left open here.
  EXPECT_EQ(rec->Submitter.rfind("federate:", 0), 0u);
  EXPECT_EQ(rec->Groups, (std::vector<std::string>{"Blue"}));
  EXPECT_EQ(rec->Keywords, (std::vector<std::string>{"missionpackage"}));
  EXPECT_TRUE(rec->Package);
  EXPECT_TRUE(f.b->logged("federated data package received"));
  // Found by its hash in capitals; downloaded whole, in ranges, on condition.
  EXPECT_EQ(f.curl(f.url("/Marti/sync/missionquery?hash=" + upper), &fed).out, "200|" + want);
  EXPECT_EQ(f.curl(f.url("/Marti/sync/content?hash=" + hash), &fed).out, "200|" + *pkg);
  // The range is inclusive at both ends: 0-3 asks for four bytes, hence substr(0, 4).
  EXPECT_EQ(f.curl("-r 0-3 " + f.url("/Marti/sync/content?hash=" + hash), &fed).out,
            "206|" + pkg->substr(0, 4));
  // -z sends If-Modified-Since with a date far ahead, so the stored file counts as unchanged and
  // the answer is 304 with an empty body. This request also looks the file up by uid, which for an
  // uploaded file is its hash.
  EXPECT_EQ(f.curl("-z 'Jan 1 2099' " + f.url("/Marti/sync/content?uid=" + hash), &fed).out, "304|");
  // A HEAD request does not go through the curl helper: its headers are what counts here, and -I
  // prints them to standard output, where status and content type are searched.
  ShellRun head = runShell(fmt::format("curl -sk -I --cert {} --key {} {} 2>/dev/null", fed.cert, fed.key,
                                       f.url("/Marti/sync/content?hash=" + hash)));
  EXPECT_NE(head.out.find("200"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("application/x-zip-compressed"), std::string::npos) << head.out;

  // Names: ".zip" after a name without a dot, the hash without a name, a
  // clean name for a hostile one.
  struct NameCase {
    // An empty want means that no exact name is expected; the general rules below still apply: no
    // slash, no backslash and at most 255 characters. The 10,000 character name is there for that
    // last limit.
    std::string file, query, want;
  } names[] = {
      {"a.bin", "&filename=report", "report.zip"},
      {"b.bin", "", ""},
      {"c.bin", "&filename=..%2F..%2Fx", ""},
      {"d.bin", "&filename=a%2Fb%5Cc", ""},
      {"e.bin", "&filename=" + std::string(10000, 'n') + ".zip", ""},
  };
  for (NameCase& n : names) {
    // Each file holds its own name, so each has its own hash and thus its own record. With equal
    // content the later uploads would meet the record of the first and its name would stay.
    std::ofstream(dir + "/" + n.file, std::ios::binary) << "content of " << n.file;
    const std::string h = sha256Of("content of " + n.file);
    ShellRun s = f.curl(
        "-F assetfile=@" + dir + "/" + n.file + " " + f.url("/Marti/sync/missionupload?hash=" + h + n.query),
        &fed);
    EXPECT_EQ(s.out.substr(0, 4), "200|") << n.query << s.out;
    auto r = f.b->srv->Res()->Get(h);
    ASSERT_TRUE(r) << n.query;
    if (!n.want.empty()) EXPECT_EQ(r->Name, n.want);
    if (n.query.empty()) EXPECT_EQ(r->Name, h + ".zip");
    EXPECT_EQ(r->Name.find('/'), std::string::npos) << r->Name;
    EXPECT_EQ(r->Name.find('\\'), std::string::npos) << r->Name;
    EXPECT_LE(r->Name.size(), 255u);
  }
  // Only the blob store holds the files: no file under an offered name.
  EXPECT_FALSE(fs::exists(fs::path(f.b->root).parent_path() / "x"));
  for (const auto& e : fs::recursive_directory_iterator(f.b->root))
    if (e.path().filename() == "x") ADD_FAILURE() << e.path();

  // Refusals: the hash does not match, the filter blocks the name or an
  // entry, no multipart, no file part.
  const std::size_t before = f.b->srv->Res()->All().size();
  std::ofstream(dir + "/settings.pref") << "pref";
  auto bad = zip::buildZip({{"prefs/a.PREF", "x"}});
  std::ofstream(dir + "/bad.zip", std::ios::binary) << *bad;
  struct Refusal {
    // The expected status tells the causes apart: 400 for a request that is wrong in itself (hash
    // mismatch, no file part), 403 for a file the filter blocks. settings.pref is blocked by its
    // own name, bad.zip by an entry inside it although its own name is fine.
    std::string args, want;
  } refusals[] = {
      {"-F assetfile=@" + dir + "/pkg.zip " + f.url("/Marti/sync/missionupload?hash=" + std::string(64, 'a')),
       "400|the uploaded file does not match its hash"},
      {"-F assetfile=@" + dir + "/settings.pref " + f.url("/Marti/sync/missionupload?filename=settings.pref"),
       "403|file type blocked by the federation file filter"},
      {"-F assetfile=@" + dir + "/bad.zip " + f.url("/Marti/sync/missionupload?hash=" + sha256Of(*bad)),
       "403|file type blocked by the federation file filter"},
      {"--data-binary @" + dir + "/pkg.zip -H 'Content-Type: application/zip' " +
           f.url("/Marti/sync/missionupload?hash=" + hash),
       "400|upload failed: no file found in the upload"},
      {"-F other=x " + f.url("/Marti/sync/missionupload"), "400|upload failed: no file found in the upload"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(f.curl(r.args, &fed).out, r.want) << r.args;
  EXPECT_EQ(f.b->srv->Res()->All().size(), before);
  EXPECT_FALSE(f.b->srv->Res()->Get(sha256Of(*bad)));
  EXPECT_TRUE(f.b->srv->Res()->Get(hash)) << "a mismatch deletes nothing";

  // Malformed and over-long hashes are simply not found.
  for (const std::string& h : {std::string("zz"), std::string(65, 'a'), hash + "0"}) {
    EXPECT_EQ(f.curl(f.url("/Marti/sync/missionquery?hash=" + h), &fed).out, "404|File not found") << h;
    EXPECT_EQ(f.curl(f.url("/Marti/sync/content?hash=" + h), &fed).out, "404|File not found") << h;
  }
  // Other paths and methods.
  EXPECT_EQ(f.curl(f.url("/Marti/api/version"), &fed).out.substr(0, 4), "404|");
  EXPECT_EQ(f.curl("-X DELETE " + f.url("/Marti/sync/content?hash=" + hash), &fed).out.substr(0, 4), "405|");
}

// Three local files with different groups are seen through alpha, whose outbound group is Blue.
// Then an upload must not change a local record that has the same content, and at the end callers
// without a valid place among the federates are turned away.
TEST(FederationFilePort, LocalFilesKeepTheirGroupsAndOwners) {
  FilePortFixture f;
  f.start();
  ASSERT_TRUE(f.b);
  const FedCert fed = serverCertOf(*f.a);
  const std::string data = "red team's package";
  Resource red = f.local("red.zip", data, {"Red"});
  Resource blue = f.local("blue.zip", "blue team's package", {"Blue"});
  Resource open = f.local("open.zip", "anyone's package", {});
  // Groups that do not meet the federate's outbound groups look like no file.
  EXPECT_EQ(f.curl(f.url("/Marti/sync/missionquery?hash=" + red.Hash), &fed).out, "404|File not found");
  EXPECT_EQ(f.curl(f.url("/Marti/sync/content?hash=" + red.Hash), &fed).out, "404|File not found");
  EXPECT_EQ(f.curl(f.url("/Marti/sync/content?hash=" + blue.Hash), &fed).out, "200|blue team's package");
  EXPECT_EQ(f.curl(f.url("/Marti/sync/content?uid=" + open.UID), &fed).out, "200|anyone's package");

  // Uploading the same content under its hash changes nothing of the
  // local file: not its groups, owner or name, and no second record.
  const std::string dir = f.b->root + "/up";
  fs::create_directories(dir);
  std::ofstream(dir + "/same.zip", std::ios::binary) << data;
  // Status 200 tells the sender only that bravo has the content. The new name in the request is
  // dropped, since the record found under this hash belongs to a local user.
  ShellRun s = f.curl("-F assetfile=@" + dir + "/same.zip " +
                          f.url("/Marti/sync/missionupload?hash=" + red.Hash + "&filename=renamed.zip"),
                      &fed);
  EXPECT_EQ(s.out.substr(0, 4), "200|") << s.out;
  auto after = f.b->srv->Res()->Get(red.UID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Name, "red.zip");
  EXPECT_EQ(after->Submitter, "local-user");
  EXPECT_EQ(after->Groups, (std::vector<std::string>{"Red"}));
  EXPECT_EQ(f.b->srv->Res()->WithHash(red.Hash).size(), 1u);
  // Other content under that hash: refused, and the local file stays.
  std::ofstream(dir + "/other.zip", std::ios::binary) << "something else";
  EXPECT_EQ(
      f.curl("-F assetfile=@" + dir + "/other.zip " + f.url("/Marti/sync/missionupload?hash=" + red.Hash),
             &fed)
          .out,
      "400|the uploaded file does not match its hash");
  EXPECT_TRUE(f.b->srv->Res()->Get(red.UID));
  // Record and blob are checked apart: cleaning up after a refused upload must not delete the blob
  // under the claimed hash, because the local file still uses it.
  EXPECT_TRUE(f.b->srv->Res()->Blobs().Exists(red.Hash));

  // Who may talk to the port: no certificate is refused in the handshake;
  // an untrusted one too; a disabled federate is answered 403.
  EXPECT_NE(f.curl(f.url("/Marti/sync/missionquery?hash=" + blue.Hash), nullptr).code, 0);
  const FedCert untrusted = serverCertOf(*f.stranger);
  EXPECT_NE(f.curl(f.url("/Marti/sync/missionquery?hash=" + blue.Hash), &untrusted).code, 0);
  // The entry at index 0 is alpha, put there by start(). Its certificate still passes the
  // handshake, so the refusal comes as an HTTP answer that the federate can read, and it takes
  // effect without a restart.
  change(*f.b, [&](Config& c) { c.federation.federates[0].disabled = true; });
  EXPECT_EQ(f.curl(f.url("/Marti/sync/missionquery?hash=" + blue.Hash), &fed).out,
            "403|federate not allowed");
  EXPECT_EQ(f.curl(f.url("/Marti/sync/content?hash=" + blue.Hash), &fed).out, "403|federate not allowed");
}

// Holds a port on every interface; -1 when it is taken already.
int holdPort(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0) return fd;
  ::close(fd);
  return -1;
}

// The same obstacle has two outcomes. A port number written in the configuration is a demand, so
// Start() fails; a number chosen by the rule is only an offer, so the server runs on and logs a
// warning.
TEST(FederationFilePort, BusyPortEndsTheStartOnlyWhenSet) {
  const int port = kelb::testing::FreePort();
  const int held = holdPort(port);
  ASSERT_GE(held, 0);
  const std::string root = kelb::testing::TempDir("kelb-busy");
  // All other ports are 0, which leaves the held port as the only number that can collide, so a
  // failed start can be put down to it.
  std::ofstream(fs::path(root) / "config.json") << fmt::format(
      R"({{"name": "busy", "address": "127.0.0.1", "mesh": {{"enabled": false}},
         "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": 0, "https": 0, "enroll": 0,
         "websocket": 0, "api": 0, "federation": 0}},
         "federation": {{"enabled": true, "httpsPort": {}}}}})",
      port);
  {
    // The inner scope destroys the server before its directory is removed below.
    auto s = Server::New(root);
    ASSERT_TRUE(s) << s.error().message();
    auto st = (*s)->Start();
    EXPECT_FALSE(st);
    (*s)->Stop();
  }
  ::close(held);
  fs::remove_all(root);

  // Automatic: the port the rule gives is busy, and the server runs with a
  // warning. Held here, once a server of another test that had it lets go.
  int auto8444 = -1;
  // The assignment sits inside the condition: holdPort is tried first and the clock is looked at
  // only after a failure, so there is at least one attempt. The loop ends with the port held or
  // after 120 seconds, and the assertion below tells which.
  for (auto end = std::chrono::steady_clock::now() + 120s;
       (auto8444 = holdPort(8444)) < 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  ASSERT_GE(auto8444, 0) << "port 8444 stayed taken";
  int fedPort = 0;
  // fedNode sets up a version 1 port and leaves httpsPort alone, so the automatic rule applies and
  // gives 8444, the port held above.
  auto n = fedNode("auto", fedPort);
  ASSERT_TRUE(n->srv);
  EXPECT_TRUE(
      n->logged("federation file transfer port unavailable; federated data packages over version 1 need it"))
      << n->logs();
  EXPECT_TRUE(n->logged("federation listening"));
  ::close(auto8444);
}

// ---- two servers

std::string announcement(const std::string& uid, const Resource& r, const std::string& senderUrl,
                         const std::string& dests = {}) {
  // A file announcement as a client sends it. The values are put in without XML escaping, so names
  // and addresses must not hold characters special to XML. dests is raw XML placed inside the
  // detail element, empty when the announcement names no receivers.
  return fmt::format(
      R"(<event version="2.0" uid="{}" type="b-f-t-r" how="h-e" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="0" lon="0" hae="0" ce="9999999" le="9999999"/><detail>)"
      R"(<fileshare filename="{}" senderUrl="{}" sizeInBytes="{}" sha256="{}" senderUid="ANDROID-A" )"
      R"(senderCallsign="alpha-one" name="{}"/>{}</detail></event>)",
      uid, r.Name, senderUrl, r.Size, r.Hash, r.Name, dests);
}

std::string senderUrlOf(const kelb::testing::Received& r) {
  return xmltree::AttrOf(r.ev.D("fileshare"), "senderUrl");
}

// One link, with alpha dialling bravo, takes announcements through each outcome in turn: pushed
// and rewritten, already held, refused for its size, not readable by the announcing client, and
// blocked by the filter. In all but the last case bravo's client still gets an announcement; what
// differs is the server that its senderUrl points to.
TEST(FederationPackages, Version1PushesTheFileAndRewritesTheAnnouncement) {
  int bPort = 0;
  const int bFile = kelb::testing::FreePort(), bHTTPS = kelb::testing::FreePort();
  auto b = fedNode("bravo", bPort, [&](Config& c) {
    c.federation.httpsPort = bFile;
    c.ports.https = bHTTPS;
    // The low limit lets a 2 MB file be refused further down, while the first package stays well
    // below it.
    c.limits.maxUploadMB = 1;
  });
  ASSERT_TRUE(b->srv);
  auto a = fedDialer("alpha", bPort, caPath(*b));
  ASSERT_TRUE(a->srv);
  // Bravo's file port, as its link entry tells.
  change(*a, [&](Config& c) { c.peers[0].filePort = bFile; });
  change(*b, [&](Config& c) { c.federation.trustedCAs = {caPath(*a)}; });
  ASSERT_TRUE(a->waitState("to-bravo", "connected", 15s)) << a->logs() << b->logs();
  // Alpha may count an attempt connected that bravo then refuses (until
  // bravo trusts it): the link is up once bravo holds it.
  ASSERT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 1; })) << b->logs();
  auto bc = b->client();
  auto ac = a->client();

  auto pkg = zip::buildZip({{"MANIFEST/manifest.xml", "<m/>"}, {"map.kml", std::string(200000, 'k')}});
  ASSERT_TRUE(pkg);
  Resource r = storePackageFile(*a, "pkg.zip", *pkg);
  const std::string aURL = a->srv->clientContentURL(r.Hash);
  const std::string bURL = fmt::format("https://127.0.0.1:{}/Marti/sync/content?hash={}", bHTTPS, r.Hash);
  ac->Send(announcement("ANN-1", r, aURL));
  auto got = bc->WaitFor([](const kelb::testing::Received& m) { return m.ev.UID == "ANN-1"; }, 15s);
  ASSERT_TRUE(got) << a->logs() << b->logs();
  // The address now leads to bravo's https port, so bravo's clients need no access to alpha to
  // fetch the file.
  EXPECT_EQ(senderUrlOf(*got), bURL);
  auto held = b->srv->Res()->Get(r.Hash);
  ASSERT_TRUE(held);
  EXPECT_EQ(*b->srv->Res()->Blobs().Read(r.Hash), *pkg);
  // The counter is the proof used below that repeats cause no further transfer; the address alone
  // would look the same after a second upload.
  EXPECT_EQ(a->srv->FederationPackages()->counts().uploads, 1u);

  // Repeats: bravo holds the file, so none of them uploads again.
  for (int i = 2; i <= 11; ++i) ac->Send(announcement(fmt::format("ANN-{}", i), r, aURL));
  auto last = bc->WaitFor([](const kelb::testing::Received& m) { return m.ev.UID == "ANN-11"; }, 15s);
  ASSERT_TRUE(last) << a->logs();
  EXPECT_EQ(senderUrlOf(*last), bURL);
  EXPECT_EQ(a->srv->FederationPackages()->counts().uploads, 1u);

  // Refused by bravo (too large for its limit): logged with the status
  // line, and the announcement goes on unchanged.
  std::string big(2 << 20, 'b');
  Resource large = storePackageFile(*a, "large.zip", big);
  ac->Send(announcement("ANN-BIG", large, a->srv->clientContentURL(large.Hash)));
  auto plain = bc->WaitFor([](const kelb::testing::Received& m) { return m.ev.UID == "ANN-BIG"; }, 20s);
  ASSERT_TRUE(plain) << a->logs();
  EXPECT_EQ(senderUrlOf(*plain), a->srv->clientContentURL(large.Hash));
  EXPECT_TRUE(a->logged("the federate refused the data package")) << a->logs();
  EXPECT_TRUE(a->logged("413")) << a->logs();
  EXPECT_FALSE(b->srv->Res()->Get(large.Hash));

  // A file of a group the announcing client cannot read stays here: the
  // announcement goes on alone, pointing at alpha.
  Resource secret = storePackageFile(*a, "secret.zip", std::string(1000, 's'), {}, {"Secret"});
  ac->Send(announcement("ANN-SECRET", secret, a->srv->clientContentURL(secret.Hash)));
  auto bare = bc->WaitFor([](const kelb::testing::Received& m) { return m.ev.UID == "ANN-SECRET"; }, 20s);
  ASSERT_TRUE(bare) << a->logs();
  EXPECT_EQ(senderUrlOf(*bare), a->srv->clientContentURL(secret.Hash));
  EXPECT_FALSE(b->srv->Res()->Get(secret.Hash));

  // Blocked by alpha's file filter: not sent to bravo at all.
  change(*a, [](Config& c) { c.federation.fileFilter.enabled = true; });
  Resource pref = storePackageFile(*a, "device.pref", "<preferences/>");
  ac->Send(announcement("ANN-PREF", pref, a->srv->clientContentURL(pref.Hash)));
  EXPECT_TRUE(a->logged("data package not federated: blocked by the file filter", 15s)) << a->logs();
  // An ordinary event sent after the blocked one serves as a marker. The wait accepts either of
  // the two, so if the announcement had been passed on first, its uid would show up here; this
  // avoids waiting out a timeout to show that nothing came.
  ac->Send(saEvent("A-AFTER", "alpha-after"));
  auto after = bc->WaitFor(
      [](const kelb::testing::Received& m) { return m.ev.UID == "A-AFTER" || m.ev.UID == "ANN-PREF"; }, 15s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ev.UID, "A-AFTER");
  EXPECT_FALSE(b->srv->Res()->Get(pref.Hash));
}

// Each server has a file port of its own number: a push goes to the
// federate's (the link entry's for a link dialled here, the federates
// entry's for one accepted), never to this server's own, and a push that
// finds nothing there is logged with the federate's name.
TEST(FederationPackages, Version1PushesGoToTheFederatesOwnFilePort) {
  int bPort = 0;
  // Four different numbers, so that a push to the wrong server or to the wrong kind of port cannot
  // succeed by chance.
  const int aFile = kelb::testing::FreePort(), bFile = kelb::testing::FreePort();
  const int aHTTPS = kelb::testing::FreePort(), bHTTPS = kelb::testing::FreePort();
  auto b = fedNode("bravo", bPort, [&](Config& c) {
    c.federation.httpsPort = bFile;
    c.ports.https = bHTTPS;
  });
  ASSERT_TRUE(b->srv);
  auto a = startNode("alpha", "", [&](Server& s) {
    s.SetFedTimings(fastFed());
    auto [c, st] = s.UpdateConfig([&](Config& c) {
      c.federation.enabled = true;
      c.federation.httpsPort = aFile;
      c.ports.https = aHTTPS;
      c.federation.trustedCAs = {caPath(*b)};
      PeerConfig p;
      p.name = "to-bravo";
      p.url = fmt::format("fed://127.0.0.1:{}", bPort);
      p.enabled = true;
      // This entry belongs to the link alpha dials and gives bravo's file port. Bravo's
      // counterpart is the filePort of its federate entry, set below once alpha runs and its
      // fingerprint is known.
      p.filePort = bFile;
      c.peers = {p};
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  });
  ASSERT_TRUE(a->srv);
  EXPECT_TRUE(a->logged(fmt::format("federation file transfer port listening port={}", aFile))) << a->logs();
  const std::string aFP = pki::HashHex(a->srv->PKI()->ServerLeaf());
  change(*b, [&](Config& c) {
    c.federation.trustedCAs = {caPath(*a)};
    FederateConfig f;
    f.id = colonFingerprint(aFP);
    f.filePort = aFile;
    c.federation.federates = {f};
  });
  ASSERT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 1; }, 15s)) << b->logs();
  ASSERT_TRUE(a->waitState("to-bravo", "connected", 15s)) << a->logs();
  auto ac = a->client();
  auto bc = b->client();

  // Alpha to bravo: the file lands on bravo, whose clients fetch it there.
  Resource toB = storePackageFile(*a, "to-bravo.zip", std::string(3000, 'b'));
  ac->Send(announcement("ANN-AB", toB, a->srv->clientContentURL(toB.Hash)));
  auto atB = bc->WaitFor([](const kelb::testing::Received& m) { return m.ev.UID == "ANN-AB"; }, 15s);
  ASSERT_TRUE(atB) << a->logs() << b->logs();
  EXPECT_EQ(senderUrlOf(*atB), b->srv->clientContentURL(toB.Hash));
  EXPECT_TRUE(b->srv->Res()->Get(toB.Hash));

  // Bravo to alpha over the link bravo accepted.
  Resource toA = storePackageFile(*b, "to-alpha.zip", std::string(3000, 'a'));
  bc->Send(announcement("ANN-BA", toA, b->srv->clientContentURL(toA.Hash)));
  auto atA = ac->WaitFor([](const kelb::testing::Received& m) { return m.ev.UID == "ANN-BA"; }, 15s);
  ASSERT_TRUE(atA) << a->logs() << b->logs();
  EXPECT_EQ(senderUrlOf(*atA), a->srv->clientContentURL(toA.Hash));
  EXPECT_TRUE(a->srv->Res()->Get(toA.Hash));

  // Nothing listens where the entry points: the announcement goes on as it
  // was, and bravo says which federate it could not reach.
  const int closed = kelb::testing::FreePort();
  // From here on bravo's entry points to a port where nobody listens, while alpha's real file port
  // stays open. A push that still arrived would have used another source for the number.
  change(*b, [&](Config& c) { c.federation.federates[0].filePort = closed; });
  Resource lost = storePackageFile(*b, "lost.zip", std::string(3000, 'l'));
  bc->Send(announcement("ANN-LOST", lost, b->srv->clientContentURL(lost.Hash)));
  auto plain = ac->WaitFor([](const kelb::testing::Received& m) { return m.ev.UID == "ANN-LOST"; }, 20s);
  ASSERT_TRUE(plain) << b->logs();
  EXPECT_EQ(senderUrlOf(*plain), b->srv->clientContentURL(lost.Hash));
  EXPECT_FALSE(a->srv->Res()->Get(lost.Hash));
  const std::string federate = b->srv->Federation().clients().at(0).c->Name;
  ASSERT_FALSE(federate.empty());
  std::string line;
  // The last matching line wins. It must hold both the federate's name and the closed port, so
  // that an operator can see which entry to correct.
  for (const auto& l : b->srv->Logs().Tail()) {
    if (l.find("could not send the data package to the federate") != std::string::npos) line = l;
  }
  EXPECT_NE(line.find(federate), std::string::npos) << line;
  EXPECT_NE(line.find(fmt::format("port={}", closed)), std::string::npos) << line;
}

// A server whose version 2 port listens.
std::unique_ptr<Node> v2HttpsNode(const std::string& name, int& port, int https) {
  port = kelb::testing::FreePort();
  return startNode(name, "", [&](Server& s) {
    auto [c, st] = s.UpdateConfig([&](Config& c) {
      c.federation.enabled = true;
      c.ports.federationV2 = port;
      c.ports.https = https;
      c.limits.maxMessageBytes = 8388608;
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  });
}

// Alpha sets no file port for this peer: over version 2 the bytes travel inside the message
// itself. The test follows one package from alpha's client to bravo's, then one too large for a
// message.
TEST(FederationPackages, Version2CarriesTheFileInsideARol) {
  int bPort = 0;
  const int bHTTPS = kelb::testing::FreePort();
  auto b = v2HttpsNode("bravo", bPort, bHTTPS);
  ASSERT_TRUE(b->srv);
  auto a = startNode("alpha", "", [&](Server& s) {
    auto [c, st] = s.UpdateConfig([&](Config& c) {
      c.federation.trustedCAs = {caPath(*b)};
      c.limits.maxMessageBytes = 8388608;
      PeerConfig p;
      p.name = "partner";
      p.url = fmt::format("fed2://127.0.0.1:{}", bPort);
      p.enabled = true;
      c.peers = {p};
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  });
  ASSERT_TRUE(a->srv);
  // Bravo can trust alpha only after alpha has started and has a CA file, so alpha's first
  // attempts may be refused; the wait below leaves time for a later one.
  change(*b, [&](Config& c) { c.federation.trustedCAs = {caPath(*a)}; });
  ASSERT_TRUE(a->waitState("partner", "connected", 15s)) << a->logs() << b->logs();
  auto bc = b->client();
  bc->Send(saEvent("B-1", "bravo-one"));
  auto ac = a->client();
  // B-1 must be known on alpha before it is named as a destination, so the test waits until
  // alpha's client has seen it.
  ASSERT_TRUE(sawUID(*ac, "B-1", 15s)) << a->logs();

  auto pkg = zip::buildZip({{"MANIFEST/manifest.xml", "<m/>"}, {"map.kml", "<kml/>"}});
  ASSERT_TRUE(pkg);
  Resource r = storePackageFile(*a, "pkg.zip", *pkg);
  ac->Send(announcement("ANN-V2", r, a->srv->clientContentURL(r.Hash),
                        R"(<marti><dest uid="B-1"/><dest callsign="nobody"/><dest mission="m1"/></marti>)"));
  auto got = bc->WaitFor(
      [&](const kelb::testing::Received& m) {
        // Matched by hash and not by uid: bravo builds a new event from the ROL with a uid of its
        // own, which is checked right after.
        return m.ev.Type == "b-f-t-r" && xmltree::AttrOf(m.ev.D("fileshare"), "sha256") == r.Hash;
      },
      15s);
  ASSERT_TRUE(got) << a->logs() << b->logs();
  EXPECT_NE(got->ev.UID, "ANN-V2");
  EXPECT_EQ(got->ev.How, "h-e");
  EXPECT_EQ(senderUrlOf(*got), b->srv->clientContentURL(r.Hash));
  const xmltree::Node* fs = got->ev.D("fileshare");
  EXPECT_EQ(xmltree::AttrOf(fs, "filename"), "pkg.zip");
  EXPECT_EQ(xmltree::AttrOf(fs, "senderCallsign"), "alpha-one");
  EXPECT_EQ(xmltree::AttrOf(fs, "sizeInBytes"), std::to_string(r.Size));
  auto held = b->srv->Res()->Get(r.Hash);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->UID, r.Hash);
  EXPECT_EQ(held->Tool, "public");
  EXPECT_EQ(held->Keywords, (std::vector<std::string>{"missionpackage"}));
  EXPECT_EQ(held->Submitter.rfind("federate:", 0), 0u);
  EXPECT_EQ(held->Expiration, kUploadExpiration);
  EXPECT_EQ(*b->srv->Res()->Blobs().Read(r.Hash), *pkg);
  EXPECT_TRUE(b->logged("federated data package announced")) << b->logs();
  // The announcement had three dest elements, but only two are counted: a uid and a callsign have
  // a place in the message, the mission does not.
  EXPECT_TRUE(b->logged("to=2")) << b->logs();

  // Too large for one ROL under the default limit: the plain announcement.
  std::string nine(9 << 20, 'n');
  Resource large = storePackageFile(*a, "large.zip", nine);
  ac->Send(announcement("ANN-9MB", large, a->srv->clientContentURL(large.Hash)));
  auto plain = bc->WaitFor([](const kelb::testing::Received& m) { return m.ev.UID == "ANN-9MB"; }, 15s);
  ASSERT_TRUE(plain) << a->logs();
  EXPECT_EQ(senderUrlOf(*plain), a->srv->clientContentURL(large.Hash));
  EXPECT_FALSE(b->srv->Res()->Get(large.Hash));
}

// Feeds package messages straight into bravo's handler instead of through a second server, which
// allows contents that a real sender would not produce, such as a wrong hash, a negative size or
// broken JSON.
TEST(FederationPackages, ReceivedPackageRolsAndTheirWarnings) {
  int bPort = 0;
  auto b = v2HttpsNode("bravo", bPort, kelb::testing::FreePort());
  ASSERT_TRUE(b->srv);
  change(*b, [](Config& c) {
    c.limits.maxUploadMB = 1;
    c.federation.fileFilter.enabled = true;
  });
  auto bc = b->client();
  FedPackages& pk = *b->srv->FederationPackages();
  auto id = std::make_shared<Identity>();
  ClientPtr fed = b->srv->Hub().NewClient("federation", "127.0.0.1:1", id);
  // This name ends up in the submitter of stored files: "fed-x" gives "federate:fed-x", checked
  // below.
  fed->Name = "fed-x";
  // The group handed to the handler decides who receives the published announcement; bravo's
  // client below gets it through this default group.
  const std::vector<std::string> groups{std::string(kDefaultAnonGroup)};
  auto blob = [](std::string data) {
    takproto::Blob x;
    x.Data = std::move(data);
    return std::vector<takproto::Blob>{x};
  };
  // Builds the JSON of an announcement. senderUid is also the carrier of the destinations: it
  // holds either plain text or, as further down, a JSON object written as a string. size is only
  // what the sender claims and is not tied to the payload.
  auto body = [](const std::string& hash, const std::string& name, const std::string& senderUid = "",
                 std::int64_t size = 5) {
    boost::json::object o{{"sha256", hash},   {"senderUid", senderUid}, {"name", name},
                          {"filename", name}, {"size", size},           {"senderCallsign", "x"}};
    return boost::json::serialize(o);
  };
  const std::string good = "a package body";
  const std::string goodHash = sha256Of(good);
  std::string upper = goodHash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    // Each case gives the JSON, the payload and the log line expected for it. A payload of 2 MB
    // with a limit of 1 MB is treated as if none had come. The last case is accepted although its
    // hash is in capitals, its senderUid is plain text and its size is -3.
    const char* what;
    std::string json;
    std::vector<takproto::Blob> payload;
    std::string log;
  } cases[] = {
      {"no payload",
       body(sha256Of("missing"), "m.zip"),
       {},
       "federated data package announced without its file"},
      {"over the upload limit", body(sha256Of(std::string(2 << 20, 'o')), "o.zip"),
       blob(std::string(2 << 20, 'o')), "federated data package announced without its file"},
      {"wrong hash", body(std::string(64, 'a'), "w.zip"), blob("other bytes"),
       "federated data package does not match its hash"},
      {"blocked", body(sha256Of("pref"), "x.pref"), blob("pref"),
       "federated data package blocked by the file filter"},
      {"hash in capitals", body(upper, "good.zip", "PLAIN-UID-TEXT", -3), blob(good),
       "federated data package announced"},
  };
  for (Case& c : cases) {
    pk.rolPackageAnnounce(fed, "announce", c.json, c.payload, groups);
    EXPECT_TRUE(b->logged(c.log)) << c.what << b->logs();
  }
  // Nothing may be stored from a mismatch, neither under the true hash of the bytes nor, in the
  // next check, under the hash that was claimed.
  EXPECT_FALSE(b->srv->Res()->Get(sha256Of("other bytes")));
  EXPECT_FALSE(b->srv->Res()->Get(std::string(64, 'a')));
  EXPECT_FALSE(b->srv->Res()->Get(sha256Of("pref")));
  auto stored = b->srv->Res()->Get(goodHash);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Submitter, "federate:fed-x");
  // The published announcement: no destinations from plain text, a negative
  // size as 0.
  auto got = bc->WaitFor(
      [&](const kelb::testing::Received& m) {
        return xmltree::AttrOf(m.ev.D("fileshare"), "sha256") == goodHash;
      },
      10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(xmltree::AttrOf(got->ev.D("fileshare"), "sizeInBytes"), "0");
  EXPECT_TRUE(got->ev.Dests().empty());
  // No marti element at all, not just an empty one, so the event carries no list of receivers that
  // could narrow it.
  EXPECT_EQ(got->ev.D("marti"), nullptr);

  // A held file is announced again without a payload; destinations are
  // capped at 1,000.
  boost::json::array uids;
  for (int i = 0; i < 20000; ++i) uids.emplace_back(fmt::format("uid-{}", i));
  boost::json::object dests{{"callsigns", boost::json::array{}}, {"uids", uids}};
  // The destinations are serialised twice: once into a string for senderUid and again as part of
  // the body. The empty payload is accepted because the hash is that of the file stored above, and
  // of the 20,000 uids 1,000 are kept.
  pk.rolPackageAnnounce(fed, "announce", body(goodHash, "good.zip", boost::json::serialize(dests)), {},
                        groups);
  EXPECT_TRUE(b->logged("to=1000")) << b->logs();
  // Other verbs and broken JSON: nothing.
  const std::size_t records = b->srv->Res()->All().size();
  pk.rolPackageAnnounce(fed, "delete", body(goodHash, "good.zip"), {}, groups);
  pk.rolPackageAnnounce(fed, "announce", "{not json", blob(good), groups);
  EXPECT_EQ(b->srv->Res()->All().size(), records);
}

}  // namespace
}  // namespace kelb::server::test
