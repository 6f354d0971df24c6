/*
 * Runs the revocation checker against lists and OCSP answers that the openssl command line makes
 * from a throwaway PKI directory. The fixture issues alice and bob and enters alice as revoked and
 * bob as valid in openssl's index.txt. Tests turn that index into a list file or serve it from a
 * responder process, apply Settings to a Checker, and look at the verdict, its message, the log
 * lines or the JSON report. Order matters: a list or responder reflects the index as it stood when
 * it was made, so revocations have to come first.
 */
#include "revocation/checker.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cmd/proc.hpp"
#include "pki/files.hpp"
#include "pki/issue.hpp"
#include "pki/pki.hpp"
#include "revocation/report_json.hpp"

// POSIX leaves this declaration to the program. The spawned shell gets this environment, and with
// it the PATH that finds openssl.
extern char** environ;

namespace kelb::revocation {
namespace {

using namespace std::chrono_literals;

// Folds stderr into the returned text so a failing assertion can print it. status receives the
// wait status from pclose, not the exit code (exit 1 normally reads as 256), so compare it only
// with 0; it is -1 when popen fails.
std::string shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = f ? ::pclose(f) : -1;
  if (status) *status = rc;
  return out;
}

// A file that does not exist reads as an empty string, which startResponder relies on while its
// log has yet to appear.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The openssl tool's `ca` and `ocsp` commands over the PKI's own authority.
class Revocation : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelb-rev-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto r = pki::OpenPKI(dir, {}, {.address = "127.0.0.1"});
    ASSERT_TRUE(r) << r.error().message();
    pki = *r;
    ca = pki->CA().Cert;
    // openssl ca refuses to run without its database file, but an empty one will do.
    std::ofstream(dir / "index.txt").close();
    // A hexadecimal counter that each -gencrl uses and then increments: the first list is number
    // 01, the next 02.
    std::ofstream(dir / "crlnumber") << "01\n";
    std::ofstream(dir / "ca.cnf") << "[ ca ]\ndefault_ca = own\n[ own ]\n"
                                  << "database = " << (dir / "index.txt").string() << "\n"
                                  << "certificate = " << (dir / "certs/ca.pem").string() << "\n"
                                  << "private_key = " << (dir / "certs/ca.key").string() << "\n"
                                  << "crlnumber = " << (dir / "crlnumber").string() << "\n"
                                  << "default_md = sha256\ndefault_crl_days = 30\n";
    alice = issue("alice");
    bob = issue("bob");
    // Both commands add an index line for a certificate that openssl did not issue through this
    // index: alice as revoked, bob as valid. Without bob's line the responder would answer
    // "unknown" for him instead of "good".
    ca_("-revoke " + pem(alice));
    ca_("-valid " + pem(bob));
  }

  // googletest calls this even when SetUp stopped at a failed assertion. The responder goes first
  // because it works from files in dir, and the error_code overload keeps a failed removal from
  // throwing.
  void TearDown() override {
    stopResponder();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Leaves the certificate in dir under its common name, where pem() looks for it, so reusing a
  // name overwrites the earlier file. The openssl index is not touched; a caller has to use ca_
  // for that.
  pki::Certificate issue(const std::string& cn) {
    auto p = pki->NewClientP12(cn, 0);
    EXPECT_TRUE(p);
    EXPECT_TRUE(pki::WriteFileAtomic(dir / (cn + ".pem"), p->cert.PEM(), 0644));
    return p->cert;
  }

  std::string pem(const pki::Certificate& c) { return (dir / (c.CommonName() + ".pem")).string(); }

  // -batch stops openssl from waiting for a confirmation. A failed ASSERT here returns from this
  // helper only; the calling test is marked failed but carries on.
  void ca_(const std::string& args) {
    int status = 0;
    std::string out = shell("openssl ca -batch -config " + (dir / "ca.cnf").string() + " " + args, &status);
    ASSERT_EQ(status, 0) << out;
  }

  void gencrl(const std::string& file, const std::string& extra = "") {
    ca_("-gencrl " + extra + " -out " + (dir / file).string());
  }

  // Starts `openssl ocsp` on port (0: one it picks itself) and returns its URL.
  std::string startResponder(int port = 0) {
    std::string log = (dir / "ocsp.log").string();
    // exec makes openssl take over the shell's process, so the pid kept in responder is openssl's
    // own and SIGTERM reaches it directly.
    std::string cmd = "exec openssl ocsp -port " + std::to_string(port) + " -index " +
                      (dir / "index.txt").string() + " -CA " + (dir / "certs/ca.pem").string() +
                      " -rsigner " + (dir / "certs/ca.pem").string() + " -rkey " +
                      (dir / "certs/ca.key").string() + " -ignore_err > " + log + " 2>&1";
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    if (posix_spawn(&responder, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      return "";
    std::regex accept("ACCEPT [^ ]*:([0-9]+)");
    // 100 tries 50 ms apart give openssl about five seconds; after that the empty string reports
    // failure.
    for (int i = 0; i < 100; ++i) {
      std::smatch m;
      std::string text = slurp(log);
      if (std::regex_search(text, m, accept)) return "http://127.0.0.1:" + m[1].str();
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  // Safe to repeat, since responder returns to 0 once the process is reaped. The guard matters
  // because kill with pid 0 would signal the test's whole process group.
  void stopResponder() {
    if (responder <= 0) return;
    ::kill(responder, SIGTERM);
    ::waitpid(responder, nullptr, 0);
    responder = 0;
  }

  // Leaf first, then its issuer. It fits only certificates issued by the fixture's authority.
  Chain chainOf(const pki::Certificate& c) { return {c, ca}; }

  Status check(Checker& k, const pki::Certificate& c, std::chrono::milliseconds budget = 5s) {
    return k.Check({chainOf(c)}, std::chrono::steady_clock::now() + budget);
  }

  // Keeps each log call as one line, "message key=value ...". The logger holds a pointer to this
  // object, so declare it before the Checker that uses it. count matches prefixes, so a message is
  // found whatever fields follow it.
  struct Lines {
    std::vector<std::string> lines;
    pki::Logger logger() {
      return [this](pki::LogLevel, std::string_view msg, std::span<const pki::LogField> f) {
        std::string line(msg);
        for (const auto& kv : f) line += " " + kv.key + "=" + kv.value;
        lines.push_back(line);
      };
    }
    size_t count(std::string_view what) const {
      size_t n = 0;
      for (const auto& l : lines) n += l.starts_with(what);
      return n;
    }
  };

  std::filesystem::path dir;
  std::shared_ptr<pki::PKI> pki;
  pki::Certificate ca, alice, bob;
  pid_t responder = 0;
};

TEST_F(Revocation, CRLFilesInPEMAndDER) {
  gencrl("crl.pem");
  shell("openssl crl -in " + (dir / "crl.pem").string() + " -outform DER -out " + (dir / "crl.der").string());
  // One round reads PEM through a relative name, the other DER through an absolute path, so both
  // encodings and both ways of naming a file are covered.
  for (std::string file : {std::string("crl.pem"), (dir / "crl.der").string()}) {
    Lines log;
    Checker k(dir, log.logger());
    EXPECT_FALSE(k.Enabled());
    EXPECT_TRUE(k.RevocationErr({chainOf(alice)})) << "off: nothing is checked";
    k.Apply({.crlFiles = {file}});
    EXPECT_TRUE(k.Enabled());
    auto s = k.RevocationErr({chainOf(alice)});
    ASSERT_FALSE(s) << file;
    EXPECT_EQ(s.error().message(),
              "revocation: certificate " + pki::SerialHex(alice) + " (alice) is revoked");
    // One line for the one refusal so far; the pass while checking was off logged no rejection.
    EXPECT_EQ(log.count("certificate rejected by revocation check"), 1u);
    EXPECT_TRUE(k.RevocationErr({chainOf(bob)})) << file;
    // A revoked certificate is refused in whichever chain it appears.
    EXPECT_FALSE(k.RevocationErr({chainOf(bob), chainOf(alice)}));
    auto crls = k.CRLs();
    ASSERT_EQ(crls.size(), 1u);
    EXPECT_TRUE(crls[0].loaded);
    EXPECT_EQ(crls[0].revoked, 1u);
    EXPECT_EQ(crls[0].issuer, ca.Subject());
  }
}

TEST_F(Revocation, AReplacedCRLFileTakesEffectWithoutReconfiguring) {
  gencrl("crl.pem");
  Checker k(dir);
  k.Apply({.crlFiles = {"crl.pem"}});
  EXPECT_TRUE(check(k, bob));
  ca_("-revoke " + pem(bob));
  gencrl("crl.new");
  // The rename swaps in the finished list in one step, so a half-written file is never visible.
  // Apply is not called again: the next check has to notice the change itself.
  std::filesystem::rename(dir / "crl.new", dir / "crl.pem");
  EXPECT_FALSE(check(k, bob));
  EXPECT_EQ(k.CRLs()[0].revoked, 2u);
}

TEST_F(Revocation, StrictRefusesWhatNoListCovers) {
  // The list was valid for one day in January 2000, so it is long out of date, yet it still names
  // alice.
  gencrl("stale.pem", "-crl_lastupdate 20000101000000Z -crl_nextupdate 20000102000000Z");
  // An authority without any list.
  auto otherKey = *pki::GenerateRSAKey(2048);
  // With no issuer given and the same key in both places, this authority signs itself, and no list
  // from the fixture's CA speaks for it.
  auto other = *pki::IssueCert({.commonName = "other", .days = 5, .isCA = true}, otherKey, {}, otherKey);
  auto leaf =
      *pki::IssueCert({.commonName = "carol", .days = 5, .clientAuth = true}, otherKey, other, otherKey);
  for (bool strict : {false, true}) {
    Checker k(dir);
    k.Apply({.crlFiles = {"stale.pem"}, .strict = strict});
    // A stale list still proves revocation, but no longer that a certificate is good.
    EXPECT_FALSE(check(k, alice)) << strict;
    auto b = check(k, bob);
    EXPECT_EQ(bool(b), !strict);
    if (!b) {
      EXPECT_NE(b.error().message().find("out of date"), std::string::npos) << b.error().message();
    }
    // Calls Check directly because check() would append the fixture's CA to the chain instead of
    // other.
    auto c = k.Check({{leaf, other}}, std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(bool(c), !strict);
  }
}

// A port claimed for this process, for URLs that must be known before the
// responder starts.
int freePort() {
  return kelb::testing::FreePort();
}

TEST_F(Revocation, OCSPResponder) {
  // dave's certificate names the responder itself; the tool reads its index once, so
  // everything is in the index before it starts.
  int port = freePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
  shell("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=dave -keyout " +
        (dir / "dave.key").string() + " -out " + (dir / "dave.csr").string());
  std::ofstream(dir / "aia.ext") << "authorityInfoAccess = OCSP;URI:" << url << "\n";
  // The fixed serial lets the expected message below be spelled out as "7a11 (dave)".
  shell("openssl x509 -req -in " + (dir / "dave.csr").string() + " -CA " + (dir / "certs/ca.pem").string() +
        " -CAkey " + (dir / "certs/ca.key").string() + " -set_serial 0x7a11 -days 2 -extfile " +
        (dir / "aia.ext").string() + " -out " + (dir / "dave.pem").string());
  auto dave = pki::ParseCertPEM(slurp(dir / "dave.pem"));
  ASSERT_TRUE(dave);
  ca_("-revoke " + (dir / "dave.pem").string());
  auto stranger = issue("stranger");  // issued but in no index: the responder does not know it
  // The responder must get exactly the port asked for, because dave's certificate already carries
  // that URL.
  ASSERT_EQ(startResponder(port), url) << slurp(dir / "ocsp.log");

  Checker k(dir);
  k.Apply({.ocsp = true, .ocspResponder = url});
  EXPECT_TRUE(k.Enabled());
  auto a = check(k, alice);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().message().find("is revoked"), std::string::npos) << a.error().message();
  auto b = check(k, bob);
  EXPECT_TRUE(b) << b.error().message();
  // An "unknown" answer passes here and is refused once strict is applied below.
  EXPECT_TRUE(check(k, stranger));
  k.Apply({.ocsp = true, .ocspResponder = url, .strict = true});
  auto s = check(k, stranger);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("does not know"), std::string::npos) << s.error().message();

  // No responder is configured, so the URL can come only from the certificate: dave has one, bob
  // does not.
  Checker fromCert(dir);
  fromCert.Apply({.ocsp = true, .strict = true});
  auto d = check(fromCert, dave->front());
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("7a11 (dave) is revoked"), std::string::npos) << d.error().message();
  // Without a responder of its own or configured, strict refuses.
  auto noURL = check(fromCert, bob);
  ASSERT_FALSE(noURL);
  EXPECT_NE(noURL.error().message().find("no OCSP responder"), std::string::npos) << noURL.error().message();
}

TEST_F(Revocation, UnreachableOrSilentResponder) {
  // A listener that accepts and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the kernel picks a free port; getsockname then reads it back for
  // the URL.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  std::string closed = "http://127.0.0.1:" + std::to_string(freePort()) + "/";
  for (const auto& url : {silent, closed}) {
    for (bool strict : {false, true}) {
      Checker k(dir);
      k.Apply({.ocsp = true, .ocspResponder = url, .strict = strict});
      auto start = std::chrono::steady_clock::now();
      // The 700 ms budget has to cut off the silent responder. The 3 s limit below leaves room for
      // a slow machine yet still catches a check that ignores its deadline.
      auto s = check(k, bob, 700ms);
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(bool(s), !strict) << url;
      EXPECT_LT(took, 3s) << url;
    }
  }
  ::close(fd);
}

TEST_F(Revocation, ApplyReconfiguresOnlyOnChange) {
  gencrl("crl.pem");
  Lines log;
  Checker k(dir, log.logger());
  Settings s{.crlFiles = {"crl.pem", "missing.pem"}};
  k.Apply(s);
  EXPECT_EQ(log.count("loaded certificate revocation list"), 1u);
  EXPECT_EQ(log.count("could not read certificate revocation list"), 1u);
  k.Apply(s);
  // Equal settings cause no reload, so the total stays at one loaded and one unreadable list.
  EXPECT_EQ(log.lines.size(), 2u);
  s.strict = true;
  k.Apply(s);
  // Changing strict alone reads the lists again, taking the count from 1 to 2.
  EXPECT_EQ(log.count("loaded certificate revocation list"), 2u);
  EXPECT_TRUE(k.Current().strict);
}

TEST_F(Revocation, ValidRevocationMessages) {
  gencrl("crl.pem");
  std::ofstream(dir / "junk.pem") << "not a list";
  struct Case {
    Settings s;
    std::string want;  // empty: valid
  } cases[] = {
      {{.crlFiles = {"crl.pem"}, .ocsp = true, .ocspResponder = "https://ocsp.example.org/path"}, ""},
      {{.ocspResponder = "HTTP://127.0.0.1:8080"}, ""},
      {{.ocspResponder = "ftp://ocsp.example.org"}, "the OCSP responder must be an http or https URL"},
      {{.ocspResponder = "http://"}, "the OCSP responder must be an http or https URL"},
      {{.ocspResponder = "ocsp.example.org"}, "the OCSP responder must be an http or https URL"},
      {{.crlFiles = {"missing.pem"}},
       "certificate revocation list missing.pem could not be read: no such file or directory"},
      {{.crlFiles = {"crl.pem", "junk.pem"}}, "certificate revocation list junk.pem could not be parsed: "},
  };
  // want is compared as a prefix, so the junk.pem case ends at the colon and leaves the parser's
  // own wording open.
  for (const auto& c : cases) {
    auto r = ValidRevocation(c.s, dir);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.want;
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    }
  }
}

TEST_F(Revocation, Report) {
  gencrl("crl.pem");
  Settings s{.crlFiles = {"crl.pem", "missing.pem"}, .ocsp = true, .ocspResponder = "http://127.0.0.1:1"};
  // With no checker the list states are an empty array, even though the settings name two files.
  auto none = ToJSON(ReportFor(s, nullptr));
  EXPECT_EQ(boost::json::serialize(none["crls"]), "[]");
  EXPECT_EQ(boost::json::serialize(ToJSON(ReportFor({}, nullptr))["crlFiles"]), "[]");

  Checker k(dir);
  k.Apply(s);
  auto o = ToJSON(ReportFor(s, &k));
  EXPECT_EQ(boost::json::serialize(o["crlFiles"]), R"(["crl.pem","missing.pem"])");
  EXPECT_EQ(o["ocsp"], true);
  EXPECT_EQ(o["ocspResponder"], "http://127.0.0.1:1");
  EXPECT_EQ(o["strict"], false);
  auto& crls = o["crls"].as_array();
  // One entry per configured file, in the order given, whether or not it could be loaded.
  ASSERT_EQ(crls.size(), 2u);
  auto& good = crls[0].as_object();
  EXPECT_EQ(good["file"], "crl.pem");
  EXPECT_EQ(good["loaded"], true);
  EXPECT_EQ(good["revoked"], 1);
  EXPECT_EQ(good["issuer"].as_string(), ca.Subject());
  EXPECT_TRUE(std::regex_match(std::string(good["nextUpdate"].as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_TRUE(good.contains("thisUpdate"));
  auto& bad = crls[1].as_object();
  EXPECT_EQ(bad["loaded"], false);
  EXPECT_EQ(bad["revoked"], 0);
  // Absence is tested with contains because operator[] on a Boost.JSON object would insert a null
  // under the missing key.
  EXPECT_FALSE(bad.contains("issuer"));
  EXPECT_FALSE(bad.contains("nextUpdate"));
}

}  // namespace
}  // namespace kelb::revocation
