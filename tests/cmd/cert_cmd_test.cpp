// The certificate and onboarding commands run as a person runs them: the
// CA as openssl sees it, renewal, an imported CA (made by openssl) on a
// stopped data directory and under a running server, whose TLS port then
// shows a certificate of the imported CA, and the connection details and
// QR codes, whose one-time code signs a device in.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/manage_fixture.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ManageDir;
using testing::RunTool;

// Checks what the certificate and connect commands print and store against what openssl and curl
// report on their own. The helpers make CAs and read fingerprints with openssl, so the expected
// values do not come from the code under test. Each test has a data directory of its own and runs
// commands on it in sequence, and later steps build on the files that earlier ones left. Where a
// live server is needed, a RunningServer is started on the same directory and stopped again at the
// end.
const std::string kOpenSSL = "/usr/bin/openssl";

// openssl's SHA-256 fingerprint of a PEM certificate.
std::string fingerprintOf(const std::string& pem) {
  // The output has the form "label=AA:BB:..." with a newline, and the cut keeps what lies between
  // '=' and that newline. Output without '=' is returned whole, so that a failed openssl run shows
  // up in the comparison that uses it.
  auto r = RunTool(kOpenSSL, {"x509", "-noout", "-fingerprint", "-sha256", "-in", pem});
  const size_t eq = r.out.find('=');
  return eq == std::string::npos ? r.out : r.out.substr(eq + 1, r.out.find('\n') - eq - 1);
}

// A CA certificate and key made by openssl; a password encrypts the key.
void makeCA(const std::string& dir, const std::string& cn, const std::string& password) {
  // The subject is given as O, then CN. The info command prints it the other way round, which the
  // import test relies on.
  std::vector<std::string> args{"req",  "-x509",        "-newkey",          "rsa:2048", "-days",
                                "30",   "-subj",        "/O=Test/CN=" + cn, "-keyout",  dir + "/key.pem",
                                "-out", dir + "/ca.pem"};
  // One of the two options has to be there: with neither, openssl would ask for a pass phrase for
  // the new key.
  if (password.empty()) {
    args.push_back("-noenc");
  } else {
    args.insert(args.end(), {"-passout", "pass:" + password});
  }
  auto r = RunTool(kOpenSSL, args);
  // ASSERT needs a function that returns void, and it leaves only this helper, not the test that
  // called it.
  ASSERT_EQ(r.status, 0) << r.err;
}

std::vector<std::string> certInfo(const ManageDir& d) {
  // EXPECT, as ASSERT cannot be used in a function that returns a value. The lines come back even
  // after a failed run, so check their number before indexing them.
  auto r = d.run({"cert", "info"});
  EXPECT_EQ(r.status, 0) << r.err;
  return testing::Lines(r.out);
}

TEST(CertCommand, UsageBeforeOpening) {
  const std::string empty = testing::TempDir("kelb-manage");
  const std::string certUsage =
      "usage: kelb-tak cert info | renew | revoke SERIAL | import-ca CERT.pem KEY.pem [KEY-PASSWORD]\n";
  const std::string importUsage = "usage: kelb-tak import-ca CERT.pem KEY.pem [--password P]\n";
  // Each row lacks an argument or has an unknown verb. Misuse ends with status 2 and the usage
  // text alone, and "certs" gets the same text as "cert". Only the standalone import-ca has a
  // usage line of its own, hence the choice by args[0] below.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"cert"},
                                             {"cert", "frob"},
                                             {"cert", "revoke"},
                                             {"cert", "import-ca", "ONE.pem"},
                                             {"import-ca", "ONE.pem"},
                                             {"certs", "REVOKE"}}) {
    auto full = args;
    full.insert(full.end(), {"--data", empty});
    auto r = testing::RunBin(full);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.err, args[0] == "import-ca" ? importUsage : certUsage) << args.back();
  }
  // A well-formed command gets past the usage check and fails on the missing file instead: status
  // 1, with the path and the system's error text.
  auto info = testing::RunBin({"cert", "info", "--data", empty});
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.err, "kelb-tak: cannot read " + empty + "/certs/ca.pem: No such file or directory\n");
  fs::remove_all(empty);
}

TEST(CertCommand, InfoRenewAndImportOnAStoppedServer) {
  ManageDir d("", false);
  const std::string ca = d.dir + "/certs/ca.pem";
  // Opening the data makes the CA; the server certificate waits for a start.
  ASSERT_EQ(d.run({"user", "list"}).status, 0);
  // Without server.pem, info prints four lines instead of six. The removal does not mind if the
  // file is not there.
  fs::remove(d.dir + "/certs/server.pem");
  auto four = certInfo(d);
  ASSERT_EQ(four.size(), 4u) << fmt::format("{}", fmt::join(four, "\n"));
  // regex_match has to cover the whole line. The optional group lets other name parts stand before
  // the CN.
  EXPECT_TRUE(std::regex_match(four[0], std::regex("  CA             (.+,)?CN=.+"))) << four[0];
  EXPECT_EQ(four[1], "  Fingerprint    " + fingerprintOf(ca));
  EXPECT_TRUE(std::regex_match(four[2], std::regex("  Valid until    \\d{4}-\\d\\d-\\d\\d"))) << four[2];
  EXPECT_EQ(four[3], "  CA file        " + ca);
  // "show" is a second word for "info".
  EXPECT_EQ(d.run({"cert", "show"}).out, d.run({"cert", "info"}).out);

  // Renewing works without an old server certificate: it makes the file removed above, and info
  // grows from four lines to six.
  auto renew = d.run({"cert", "renew"});
  EXPECT_EQ(renew.out, "Server certificate renewed.\n") << renew.err;
  auto six = certInfo(d);
  ASSERT_EQ(six.size(), 6u);
  EXPECT_TRUE(std::regex_match(six[4], std::regex("  Server cert    valid until \\d{4}-\\d\\d-\\d\\d")))
      << six[4];
  EXPECT_TRUE(six[5].starts_with("  Server names   ")) << six[5];
  // DNS names, then addresses.
  EXPECT_TRUE(six[5].starts_with("  Server names   localhost, ")) << six[5];
  // The leading comma shows that the address is not the first entry, so it comes after a name.
  EXPECT_NE(six[5].find(", 127.0.0.1"), std::string::npos) << six[5];

  // Another CA, its key encrypted; a key that does not match replaces
  // nothing and prints nothing.
  const std::string work = testing::TempDir("kelb-manage-ca"), other = testing::TempDir("kelb-manage-ca");
  makeCA(work, "Imported Test CA", "key-secret-1");
  makeCA(other, "Other CA", "");
  const std::string caBefore = testing::ReadAll(ca);
  // In order: the key of another CA, a wrong key password, a wrong --password next to the right
  // third argument, and a certificate file that does not exist. The third row would succeed if the
  // argument won over the option.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"cert", "import-ca", work + "/ca.pem", other + "/key.pem"},
           {"cert", "import-ca", work + "/ca.pem", work + "/key.pem", "wrong-secret"},
           {"import-ca", work + "/ca.pem", work + "/key.pem", "key-secret-1", "--password", "wrong"},
           {"import-ca", other + "/nothing.pem", other + "/key.pem"}}) {
    auto r = d.run(args);
    EXPECT_EQ(r.status, 1) << args[2];
    EXPECT_EQ(r.out, "") << args[2];
    EXPECT_TRUE(r.err.starts_with("kelb-tak: ")) << r.err;
    // Compared after every attempt, so that a refused import that still wrote the file is caught
    // at its own row.
    EXPECT_EQ(testing::ReadAll(ca), caBefore);
  }
  // The option wins over the third argument; "-" reads it from standard input.
  const std::string in = testing::InputFile(work, "pw", "key-secret-1\n");
  // The third argument is wrong on purpose, so success means that the password came from standard
  // input. The file ends in a newline, which therefore does not count as part of the password.
  auto imported = d.run({"import-ca", work + "/ca.pem", work + "/key.pem", "wrong", "--password", "-"}, in);
  ASSERT_EQ(imported.status, 0) << imported.err;
  const std::string fp = fingerprintOf(work + "/ca.pem");
  EXPECT_EQ(imported.out,
            "Imported CA Imported Test CA (" + fp +
                ").\nCertificates issued by the previous CA are no longer trusted; devices need new "
                "connection packages.\n");
  auto after = certInfo(d);
  // The import drops the server certificate, which the previous CA had issued, so info is back to
  // four lines until a new one is made.
  ASSERT_EQ(after.size(), 4u) << "the old server certificate is gone";
  // Made as /O=Test/CN=Imported Test CA and printed with the last part first.
  EXPECT_EQ(after[0], "  CA             CN=Imported Test CA,O=Test");
  EXPECT_EQ(after[1], "  Fingerprint    " + fp);

  // An imported CA can be replaced by another import, here with an unencrypted key and no
  // password.
  auto again = d.run({"cert", "import-ca", other + "/ca.pem", other + "/key.pem"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(certInfo(d)[1], "  Fingerprint    " + fingerprintOf(other + "/ca.pem"));

  // The temporary stream truncates the file and closes it at the end of this statement, so the
  // text is on disk before the next command reads it.
  std::ofstream(ca) << "not a certificate\n";
  auto broken = d.run({"cert", "info"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "kelb-tak: ca.pem is not a valid certificate\n");
  fs::remove_all(work);
  fs::remove_all(other);
}

TEST(CertCommand, ImportUnderARunningServerRestartsItOnTheNewCA) {
  ManageDir d;
  // Declared after d and so destroyed before it: the server object goes first, then the directory
  // it works on.
  testing::RunningServer srv(d);
  ASSERT_TRUE(srv.up) << srv.proc().out << srv.proc().err;
  const std::string work = testing::TempDir("kelb-manage-ca");
  makeCA(work, "Second Test CA", "");
  auto r = d.run({"cert", "import-ca", work + "/ca.pem", work + "/key.pem"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared with an import on a stopped server, the message has one more line at its end, about
  // the restart.
  EXPECT_TRUE(
      r.out.ends_with("devices need new connection packages.\nThe server is restarting with the new CA.\n"))
      << r.out;
  // Kept outside the lambda so that a timeout can print the last attempt.
  testing::Ran seen{};
  // The command returns while the restart is still under way. Until it is done the port may be
  // closed or still show the old certificate, so the check is repeated for up to 30 seconds.
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        // Only the new CA is given to openssl, so a certificate from the old one fails
        // verification. Both texts are needed: the name shows which CA it is, and code 0 that the
        // chain verifies.
        seen = RunTool(kOpenSSL, {"s_client", "-connect", fmt::format("127.0.0.1:{}", d.tls), "-CAfile",
                                  work + "/ca.pem", "-verify_return_error"});
        return seen.out.find("Second Test CA") != std::string::npos &&
               seen.out.find("Verify return code: 0 (ok)") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << seen.out << seen.err;
  // The process must still end cleanly after having restarted on the new CA.
  EXPECT_EQ(srv.stop(), 0);
  fs::remove_all(work);
}

// The connect lines without "Other names", which lists the machine's own
// addresses when it has more than one; such a line names two or more.
std::string withoutOtherNames(const std::string& out) {
  const std::string label = "  Other names    ";
  const size_t at = out.find(label);
  if (at == std::string::npos) return out;
  const size_t end = out.find('\n', at);
  EXPECT_NE(out.substr(at, end - at).find(", "), std::string::npos) << out.substr(at, end - at);
  // Cuts the line together with its newline, so its neighbours join up. In "A\n  Other names    a,
  // b\nC\n" at is 2 and end is 23, which leaves "A\n" and "C\n".
  return out.substr(0, at) + out.substr(end + 1);
}

TEST(ConnectCommand, DetailsAndCodesInProcess) {
  ManageDir d("\"allowAnonymous\": false,");
  auto c = d.run({"connect"});
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string fp = fingerprintOf(d.dir + "/certs/ca.pem");
  // The text stops before the truststore password, whose value is not compared. No TCP line stands
  // between Address and SSL, as allowAnonymous is false; the last test sets it to true and finds
  // one.
  const std::string head = fmt::format(
      "  Server         Manage Test\n"
      "  Address        127.0.0.1\n"
      "  SSL            127.0.0.1:{}:ssl   (ATAK, WinTAK, iTAK, TAK Aware with certificates)\n"
      "  Enrollment     https://127.0.0.1:{}   (sign in with a user name and password to get a certificate)\n"
      "  WebSocket      ws://127.0.0.1:{}/\n"
      "  CA             {}\n"
      "  Truststore pw  ",
      d.tls, d.enroll, d.ws, fp);
  EXPECT_TRUE(withoutOtherNames(c.out).starts_with(head)) << c.out;
  EXPECT_NE(c.out.find("\n\n  iTAK quick connect:\n\n"), std::string::npos);
  EXPECT_NE(c.out.find(fmt::format("    Manage Test,127.0.0.1,{},SSL\n", d.tls)), std::string::npos) << c.out;
  EXPECT_TRUE(c.out.ends_with("\n\n  For an ATAK enrollment QR code run: kelb-tak qr USER\n")) << c.out;

  // An IPv6 host needs brackets in a URL, where a port follows it, but stands bare on the Address
  // line.
  auto v6 = d.run({"connect", "--host", "2001:db8::1"});
  EXPECT_NE(v6.out.find(fmt::format("  WebSocket      ws://[2001:db8::1]:{}/\n", d.ws)), std::string::npos)
      << v6.out;
  EXPECT_NE(v6.out.find("  Address        2001:db8::1\n"), std::string::npos) << v6.out;

  auto qr = d.run({"qr"});
  ASSERT_EQ(qr.status, 0) << qr.err;
  EXPECT_TRUE(qr.out.starts_with("\n  iTAK quick connect for 127.0.0.1:\n\n")) << qr.out;
  EXPECT_TRUE(qr.out.ends_with("\n  For an ATAK enrollment QR code for a user run: kelb-tak qr USER\n"));

  ASSERT_EQ(d.run({"user", "add", "bob", "--password", "bob-password-1"}).status, 0);
  // With a user, the same details are followed by that user's enrollment code in place of the iTAK
  // one.
  auto codes = d.run({"connect", "--user", "bob"});
  ASSERT_EQ(codes.status, 0) << codes.err;
  EXPECT_TRUE(withoutOtherNames(codes.out).starts_with(head)) << codes.out;
  EXPECT_NE(codes.out.find("to enroll bob:\n\n"), std::string::npos) << codes.out;
  EXPECT_EQ(codes.out.find("iTAK quick connect"), std::string::npos);
  // A code is made only for an existing user; an unknown name is a failure with status 1, not a
  // usage error.
  auto nobody = d.run({"qr", "nobody"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_TRUE(nobody.err.starts_with("kelb-tak: ")) << nobody.err;
}

TEST(ConnectCommand, AgainstARunningServerTheCodeSignsInTheDevice) {
  ManageDir d("\"allowAnonymous\": true,");
  testing::RunningServer srv(d);
  ASSERT_TRUE(srv.up) << srv.proc().out << srv.proc().err;
  auto c = d.run({"connect"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find(fmt::format("  TCP            127.0.0.1:{}:tcp   (unencrypted)\n", d.tcp)),
            std::string::npos)
      << c.out;
  ASSERT_EQ(d.run({"user", "add", "bob", "--password", "bob-password-1"}).status, 0);
  auto qr = d.run({"qr", "bob"});
  ASSERT_EQ(qr.status, 0) << qr.err;
  std::smatch m;
  // The code is taken from the printed text, as a person would read it, and runs up to the end of
  // the line.
  ASSERT_TRUE(std::regex_search(qr.out, m, std::regex("sign in as bob with the one-time code (\\S+)\n")))
      << qr.out;
  // The one-time code stands where the password would, and bob's real password is not sent. With
  // --cacert, curl also checks the server's certificate against the CA in the data directory. The
  // body is thrown away, so the output is just the HTTP status.
  auto enrolled =
      RunTool("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                d.dir + "/certs/ca.pem", "-u", "bob:" + std::string(m[1]),
                                fmt::format("https://127.0.0.1:{}/Marti/api/tls/config", d.enroll)});
  EXPECT_EQ(enrolled.out, "200") << enrolled.err;
  // The same request with only the code changed: the 401 shows that the 200 above was due to the
  // code.
  auto wrong = RunTool("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                         d.dir + "/certs/ca.pem", "-u", "bob:not-the-code",
                                         fmt::format("https://127.0.0.1:{}/Marti/api/tls/config", d.enroll)});
  EXPECT_EQ(wrong.out, "401");
  EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
}  // namespace kelb::cmd
