// The user and group commands run as a person runs them: on a data
// directory with no server (the server object in process) and against a
// server started with `kelb-tak run`, where curl signs in as the changed
// users to show that passwords, disabling and groups took effect.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/manage_fixture.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ManageDir;
using testing::Ran;

// The tests compare this text whole with standard error, so any change to the command's usage
// needs the same change here. The literals are joined with nothing between them: the source splits
// add no line breaks, and the only newline is the one at the end. AccountsInProcess also expects
// it right after the message that refuses --out.
constexpr std::string_view kUserUsage =
    "usage: kelb-tak user list | show NAME | add NAME [--password PW] [--admin] [--groups G1,G2] [--callsign "
    "CS] "
    "[--team TEAM] [--role ROLE] | del NAME | passwd NAME [PW] | admin NAME on|off | disable NAME | enable "
    "NAME | "
    "groups NAME [--groups G1,G2] [--in G1,G2] [--out G1,G2] | revoke NAME | package NAME [FILE|FOLDER] "
    "[--type "
    "cert|enroll|tcp] [--host HOST] [--out-file FILE] | qr NAME [--host HOST]\n";
constexpr std::string_view kGroupUsage =
    "usage: kelb-tak group list | add NAME [--description TEXT] | del NAME\n";

// The expected error for a folder without data. The folder is put in exactly as it was given to
// --data, so the caller must pass the same spelling to both.
std::string noData(const std::string& dir) {
  return "kelb-tak: no KELB TAK data in " + dir +
         " yet; run 'kelb-tak setup' (or 'kelb-tak run') first, or pass --data DIR\n";
}

// curl -u USER:PW on GET /api/me of the running server: the HTTP status.
std::string signIn(const ManageDir& d, const std::string& user, const std::string& pw) {
  // curl drops the body and prints just the status code, so the result is three digits such as
  // "200" or "401", without a newline. With no answer from a server curl prints "000", so a failed
  // connection does not look like a refused password.
  auto r =
      testing::RunTool("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", user + ":" + pw,
                                         fmt::format("http://127.0.0.1:{}/api/me", d.http)});
  return r.out;
}

// A bare "user" or "group" prints its usage even where there is no data. With a subcommand, even
// an unknown one, the data folder is looked at first, so the same mistakes give status 1 and the
// no-data message before the folder has data, and status 2 with the usage afterwards.
TEST(UserCommand, UsageBeforeAndAfterOpening) {
  const std::string empty = testing::TempDir("kelb-manage");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"user"}, 2, std::string(kUserUsage)}, {{"group"}, 2, std::string(kGroupUsage)},
      {{"user", "del"}, 1, noData(empty)},    {{"user", "frob"}, 1, noData(empty)},
      {{"group", "frob"}, 1, noData(empty)},
  };
  for (const auto& c : cases) {
    // Copied because the table is const and the folder is appended. The size in the failure
    // message therefore counts two extra words: {"user", "del"} prints as "user 4".
    auto args = c.args;
    args.insert(args.end(), {"--data", empty});
    auto r = testing::RunBin(args);
    EXPECT_EQ(r.status, c.status) << args[0] << " " << args.size();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // None of the failed commands may have started a data folder as a side effect.
  EXPECT_FALSE(fs::exists(fs::path(empty) / "config.json"));
  fs::remove_all(empty);

  ManageDir d("", false);
  // The account has to exist before the loop: one of the wrong calls names it, and the check after
  // the loop reads its rights.
  ASSERT_EQ(d.run({"user", "add", "admin", "--admin", "--password", "admin-password-1"}).status, 0);
  // Each call is wrong in its own way: a missing name, an unknown subcommand, a value that means
  // neither on nor off, a group without a name, and a name that is present but empty.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"user", "del"},
                                             {"user", "frob", "bob"},
                                             {"user", "admin", "admin", "maybe"},
                                             {"group", "add"},
                                             {"user", "show", ""}}) {
    auto r = d.run(args);
    EXPECT_EQ(r.status, 2) << args[1];
    // The first word picks the usage that must be printed; only the "group add" row expects the
    // group text.
    EXPECT_EQ(r.err, args[0] == "user" ? kUserUsage : kGroupUsage) << args[1];
  }
  // The administrator kept its rights.
  auto show = d.run({"user", "show", "admin"});
  EXPECT_NE(show.out.find("  Admin        true\n"), std::string::npos) << show.out << show.err;
}

// The steps build on each other and cannot be reordered freely. The list and the first show expect
// no certificates, so they come before the packages; the packages issue the certificate whose
// serial is revoked later; and the final delete reports 0 certificates because the revoke ran
// before it.
TEST(UserCommand, AccountsInProcess) {
  ManageDir d;  // no listener opens; packages need the TLS port on
  auto add = d.run({"user", "add", "bob", "--groups", "A,B", "--callsign", "Bravo", "--team", "Cyan",
                    "--role", "Medic", "--host", "tak.example.org"});
  ASSERT_EQ(add.status, 0) << add.err;
  std::smatch m;
  // Without --password a password is generated and printed: four groups of four characters from
  // a-z and 0-9 joined by dashes, 19 characters in all. The ^ ties the match to the start of the
  // output, while regex_search leaves the codes that follow free.
  ASSERT_TRUE(std::regex_search(
      add.out, m,
      std::regex("^User bob created\\.\nPassword: ([a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{4})\n"
                 "Connect a device: kelb-tak qr bob   or   kelb-tak user package bob\n\n"
                 "\n  ATAK / WinTAK: scan with ATAK \\(Settings > Network > Servers > Add > "
                 "Scan QR\\) to enroll bob:\n\n")))
      << add.out;
  EXPECT_NE(add.out.find("\n  iTAK: scan, then sign in as bob with the one-time code "), std::string::npos);
  EXPECT_NE(add.out.find("tak.example.org"), std::string::npos) << "the host reaches the codes";
  // The $ makes the expiry line the last thing printed. Only its form is checked, since the time
  // depends on when the test runs.
  EXPECT_TRUE(std::regex_search(
      add.out, std::regex("\n  The code enrolls one device until \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\\.\n$")))
      << add.out;

  // A typed password is not echoed; "-" reads it from standard input.
  const std::string in = testing::InputFile(d.dir, "pw.txt", "carol-password-1\r\nsecond line\n");
  // The input has a CR LF line end and a second line, so the reader meets both. Signing in with a
  // password read this way is checked in AgainstARunningServer.
  auto carol = d.run({"user", "add", "Carol", "--password", "-", "--admin"}, in);
  ASSERT_EQ(carol.status, 0) << carol.err;
  // The two lines must follow each other directly: for a given password there is no "Password:"
  // line between them, unlike for bob above.
  EXPECT_TRUE(carol.out.starts_with("User Carol created.\nConnect a device: kelb-tak qr Carol")) << carol.out;
  EXPECT_EQ(carol.out.find("carol-password-1"), std::string::npos);
  auto dup = d.run({"user", "add", "bob", "--password", "x"});
  EXPECT_EQ(dup.status, 1);
  EXPECT_TRUE(dup.err.starts_with("kelb-tak: ")) << dup.err;

  // Different groups in each direction make the list print "in:A out:B", where bob's equal lists
  // print as plain "A,B".
  ASSERT_EQ(d.run({"user", "groups", "Carol", "--in", "A", "--out", "B"}).status, 0);
  ASSERT_EQ(d.run({"user", "disable", "Carol"}).out, "User Carol disabled.\n");
  // Typed in upper case on purpose: the subcommand is accepted that way too.
  auto list = d.run({"user", "LIST"});
  ASSERT_EQ(list.status, 0) << list.err;
  auto rows = testing::Lines(list.out);
  ASSERT_EQ(rows.size(), 3u) << list.out;
  // bob was added first, yet Carol leads: in byte order an upper-case "C" comes before a
  // lower-case "b". The disabled mark shares the ROLE column, which is as wide as its longest
  // cell.
  EXPECT_EQ(list.out,
            "NAME   ROLE              GROUPS      CERTS  ONLINE  LAST SIGN-IN\n"
            "Carol  admin (disabled)  in:A out:B  0      0       never\n"
            "bob    user              A,B         0      0       never\n");
  // The columns line up under the header.
  for (const char* col : {"GROUPS", "CERTS", "ONLINE", "LAST SIGN-IN"}) {
    // The header gives the offset at which each cell must begin: a character there and a space
    // just before it. GROUPS starts at offset 25, after 7 characters for NAME and 18 for ROLE, so
    // every row needs a space at 24 and text at 25.
    const size_t at = rows[0].find(col);
    for (size_t i = 1; i < rows.size(); ++i) {
      EXPECT_NE(rows[i][at], ' ') << col << " row " << i << ": " << list.out;
      EXPECT_EQ(rows[i][at - 1], ' ') << col << " row " << i;
    }
  }

  auto show = d.run({"user", "show", "bob"});
  ASSERT_EQ(show.status, 0) << show.err;
  // Compared whole, so no certificate line may appear yet; one shows up only after the packages
  // below.
  EXPECT_EQ(show.out,
            "  Name         bob\n  Admin        false\n  Disabled     false\n  Callsign     Bravo\n"
            "  Receives     A, B\n  Sends        A, B\n  Online       0\n  Last login   never\n");

  // Groups: no option changes nothing; an empty list empties both.
  EXPECT_EQ(d.run({"user", "groups", "bob"}).out, "bob receives from: A, B\nbob sends to:     A, B\n");
  EXPECT_EQ(d.run({"user", "groups", "bob", "--groups", ""}).out,
            "bob receives from: -\nbob sends to:     -\n");
  // --groups gives both directions and --out then replaces the sending one, so bob receives from a
  // but sends to b.
  EXPECT_EQ(d.run({"user", "groups", "bob", "--groups", "a", "--out", "b"}).out,
            "bob receives from: a\nbob sends to:     b\n");

  // With no value after the name, the command grants the rights.
  auto admin = d.run({"user", "admin", "bob"});
  EXPECT_EQ(admin.out, "bob administrator access: true\n") << admin.err;
  // "NO" works as off, so the value may be another word than the on|off of the usage, and in upper
  // case.
  EXPECT_EQ(d.run({"user", "admin", "bob", "NO"}).out, "bob administrator access: false\n");
  EXPECT_EQ(d.run({"user", "enable", "Carol"}).out, "User Carol enabled.\n");

  auto pw = d.run({"user", "passwd", "bob"});
  EXPECT_TRUE(std::regex_match(pw.out, std::regex("New password for bob: [a-z0-9]{4}(-[a-z0-9]{4}){3}\n")))
      << pw.out;
  EXPECT_EQ(d.run({"user", "passwd", "bob", "long-enough-pw"}).out, "Password for bob changed.\n");
  auto shortPw = d.run({"user", "passwd", "bob", "x"});
  // Status 1, not 2: the command line is well formed and it is the value that is refused.
  EXPECT_EQ(shortPw.status, 1);

  // Connection packages: a file argument, --out-file and a folder; --out,
  // the groups option, is refused with the working form before anything
  // is asked of the server or written.
  const std::string work = testing::TempDir("kelb-manage-work");
  // The file is given once as a plain argument and once with --out-file, and "pkg" stands in for
  // "package". In both rows the path has to stay the last word, because the loop takes it from
  // args.back().
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"user", "package", "bob", work + "/x.zip"},
                                             {"user", "pkg", "bob", "--out-file", work + "/y.zip"}}) {
    auto r = d.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = args.back();
    EXPECT_TRUE(std::regex_match(r.out, std::regex("Saved " + file + " \\(\\d+ bytes\\)\n"))) << r.out;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the permission bits. The package holds a .p12 file, which carries a private
    // key, so only the owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto listing = testing::RunTool("/usr/bin/unzip", {"-l", file});
    EXPECT_EQ(listing.status, 0) << listing.out;
    EXPECT_NE(listing.out.find(".p12"), std::string::npos) << listing.out;
  }
  // Given a folder, the command picks the file name itself. This is the third file in the count
  // below.
  auto intoFolder = d.run({"user", "package", "bob", work, "--type", "tcp"});
  ASSERT_EQ(intoFolder.status, 0) << intoFolder.err;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"user", "package", "bob", "--out", "z.zip"},
                                             {"user", "pkg", "bob", "--out=z.zip", "--type", "tcp"}}) {
    auto out = d.run(args, "", work);
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(
        out.err,
        "kelb-tak user: --out sets the groups a user receives from; save the package with --out-file FILE "
        "(or give FILE after the user name)\n" +
            std::string(kUserUsage));
    EXPECT_EQ(out.out, "");
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(work)) names.push_back(e.path().filename().string());
  // A directory is read in no fixed order; sorting keeps the failure message the same from run to
  // run.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u) << fmt::format("{}", fmt::join(names, " "));
  // A refused package writes nothing.
  auto refused = d.run({"user", "package", "nobody", work + "/n.zip"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(fs::exists(fs::path(work) / "n.zip"));
  // Counting the entries again also catches a leftover under some other name, which the check for
  // n.zip alone would miss.
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 3);
  fs::remove_all(work);

  auto qr = d.run({"user", "qr", "bob"});
  EXPECT_EQ(qr.status, 0) << qr.err;
  EXPECT_NE(qr.out.find("sign in as bob with the one-time code"), std::string::npos);

  // The bob certificate of the packages shows in show and list, and goes
  // with revoke.
  auto withCert = d.run({"user", "show", "bob"});
  EXPECT_TRUE(std::regex_search(withCert.out,
                                std::regex("\n  Certificate  [0-9a-f]+  valid until \\d{4}-\\d\\d-\\d\\d\n")))
      << withCert.out;
  // cert revoke takes only a serial this server issued; a mistyped one is
  // an error, the real one (typed in upper case) is revoked.
  std::smatch serial;
  // The match keeps iterators into withCert.out, not a copy of the text, so withCert must stay
  // alive and unchanged until the serial is copied out below.
  ASSERT_TRUE(std::regex_search(withCert.out, serial, std::regex("Certificate  ([0-9a-f]+)  valid")));
  auto typo = d.run({"cert", "revoke", "deadbeef"});
  EXPECT_EQ(typo.status, 1) << typo.out;
  EXPECT_EQ(typo.err, "kelb-tak: no certificate with serial \"deadbeef\" was issued by this server\n");
  EXPECT_EQ(typo.out, "");
  std::string upper = serial[1].str();
  // toupper is defined only for values an unsigned char can hold, hence the inner cast. Digits
  // stay as they are: "0a3f" becomes "0A3F".
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto real = d.run({"cert", "revoke", upper});
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(real.out, "Certificate revoked.\n");
  auto revoke = d.run({"user", "revoke", "bob"});
  EXPECT_EQ(revoke.status, 0) << revoke.err;
  // The number is left open but may not be zero, even though one certificate was already revoked
  // by its serial.
  EXPECT_TRUE(std::regex_match(revoke.out, std::regex("Certificates of bob revoked: [1-9]\\d*\n")))
      << revoke.out;
  EXPECT_NE(d.run({"user", "show", "bob"}).out.find("  revoked\n"), std::string::npos);

  // Names go as one path segment, in the case typed.
  for (std::string odd : {"a/b", "a%2Fb", "a b", "BOB"}) {
    auto r = d.run({"user", "del", odd});
    EXPECT_EQ(r.status, 1) << odd << ": " << r.out;
    EXPECT_EQ(r.err, "kelb-tak: no such user\n") << odd;
  }
  // ".." cannot be one segment for the server, which redirects it: no
  // success is reported.
  for (std::string sub : {"del", "disable"}) {
    auto r = d.run({"user", sub, ".."});
    EXPECT_EQ(r.status, 1) << sub;
    EXPECT_EQ(r.out, "") << sub;
  }
  auto del = d.run({"user", "del", "bob"});
  // The count is 0 because the revoke above already dealt with the certificates. In
  // AgainstARunningServer, where no revoke comes first, the same line reports 1.
  EXPECT_EQ(del.out, "User bob deleted (0 certificate(s) revoked).\n") << del.err;
  EXPECT_EQ(d.run({"user", "show", "bob"}).err, "kelb-tak: no such user\n");
}

TEST(GroupCommand, AddListDelete) {
  ManageDir d("", false);
  auto none = d.run({"group", "list"});
  ASSERT_EQ(none.status, 0) << none.err;
  // The listing before any change is the base for the row count, so the test does not depend on
  // which groups a new data folder starts with.
  const auto before = testing::Lines(none.out);
  auto add = d.run({"group", "add", "Red", "--description", "Red team"});
  EXPECT_EQ(add.out, "Group Red created. Add users with: kelb-tak user groups USER --groups Red\n")
      << add.err;
  // "new", "ls" and "rm" are used here as other words for add, list and del.
  ASSERT_EQ(d.run({"group", "new", "blue"}).status, 0);
  ASSERT_EQ(d.run({"user", "add", "ann", "--groups", "Red", "--password", "ann-password-1"}).status, 0);
  auto list = d.run({"group", "ls"});
  auto rows = testing::Lines(list.out);
  ASSERT_EQ(rows.size(), before.size() + 2) << list.out;
  EXPECT_TRUE(rows[0].starts_with("NAME")) << list.out;
  // ann is the one member of Red, hence the 1; blue has no members and no description, which
  // prints as "-".
  EXPECT_NE(list.out.find("\nRed       1        Red team\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\nblue      0        -\n"), std::string::npos) << list.out;
  // Red still has ann as a member, and that does not stop the delete. Deleting it a second time
  // fails.
  EXPECT_EQ(d.run({"group", "del", "Red"}).out, "Group Red deleted.\n");
  EXPECT_EQ(d.run({"group", "del", "Red"}).status, 1);
  EXPECT_EQ(d.run({"group", "rm", "a/b"}).err, "kelb-tak: no such group\n");
}

// Against a running server: the control token, and curl signing in as the
// users the commands changed.
TEST(UserCommand, AgainstARunningServer) {
  ManageDir d;
  // The server is built from d, so d is declared first; C++ destroys the two in reverse order, so
  // d outlives it.
  testing::RunningServer srv(d);
  ASSERT_TRUE(srv.up) << srv.proc().out << srv.proc().err;
  auto add = d.run({"user", "add", "bob", "--password", "bob-password-1", "--groups", "A"});
  ASSERT_EQ(add.status, 0) << add.err;
  // Shows that the account works before anything changes, so a later 401 comes from the change
  // itself.
  EXPECT_EQ(signIn(d, "bob", "bob-password-1"), "200");

  auto pw = d.run({"user", "passwd", "bob"});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(pw.out, m, std::regex("New password for bob: (\\S+)\n"))) << pw.out << pw.err;
  const std::string generated = m[1];
  // The old password has to fail and the new one work at once, with no restart of the server in
  // between.
  EXPECT_EQ(signIn(d, "bob", "bob-password-1"), "401");
  EXPECT_EQ(signIn(d, "bob", generated), "200");
  const std::string in = testing::InputFile(d.dir, "pw.txt", "typed-on-stdin-1\n");
  EXPECT_EQ(d.run({"user", "passwd", "bob", "-"}, in).out, "Password for bob changed.\n");
  // The password is sent here without the newline that ended the piped line, so this passes only
  // if the line end was cut off.
  EXPECT_EQ(signIn(d, "bob", "typed-on-stdin-1"), "200");

  EXPECT_EQ(d.run({"user", "disable", "bob"}).out, "User bob disabled.\n");
  // The exact code for a disabled user is left open. The sign-in after enabling proves that the
  // server was still answering.
  EXPECT_NE(signIn(d, "bob", "typed-on-stdin-1"), "200");
  EXPECT_EQ(d.run({"user", "enable", "bob"}).out, "User bob enabled.\n");
  EXPECT_EQ(signIn(d, "bob", "typed-on-stdin-1"), "200");

  // The groups as the server now sees them for bob's own sign-in.
  ASSERT_EQ(d.run({"user", "groups", "bob", "--in", "Red", "--out", "Blue"}).status, 0);
  auto me = testing::RunTool("/usr/bin/curl", {"-s", "-u", "bob:typed-on-stdin-1",
                                               fmt::format("http://127.0.0.1:{}/api/me", d.http)});
  EXPECT_NE(me.out.find("Red"), std::string::npos) << me.out;
  EXPECT_NE(me.out.find("Blue"), std::string::npos) << me.out;

  // A package with a certificate comes over TLS even though the control
  // connection is plain HTTP.
  const std::string work = testing::TempDir("kelb-manage-work");
  auto pkg = d.run({"user", "package", "bob", work + "/bob.zip"});
  ASSERT_EQ(pkg.status, 0) << pkg.err;
  EXPECT_EQ(testing::RunTool("/usr/bin/unzip", {"-l", work + "/bob.zip"}).status, 0);
  fs::remove_all(work);

  auto list = d.run({"user", "list"});
  // The 1 under CERTS comes from the package just made. The sign-ins with curl fill LAST SIGN-IN
  // but do not count as ONLINE. Only "20", the start of the year, is compared, as the rest changes
  // with the clock.
  EXPECT_NE(list.out.find("\nbob    user   in:Red out:Blue  1      0       20"), std::string::npos)
      << list.out;

  auto del = d.run({"user", "del", "bob"});
  EXPECT_EQ(del.out, "User bob deleted (1 certificate(s) revoked).\n") << del.err;
  // A deleted user gets the same 401 as a wrong password.
  EXPECT_EQ(signIn(d, "bob", "typed-on-stdin-1"), "401");
  EXPECT_EQ(d.run({"user", "del", "a/b"}).err, "kelb-tak: no such user\n");
  EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
}  // namespace kelb::cmd
