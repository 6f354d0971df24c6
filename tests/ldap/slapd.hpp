// A real OpenLDAP server for tests: slapd from Debian, configured in a
// temporary folder with a test schema, a seed directory, groups kept by the
// memberof overlay and TLS certificates made with openssl; listening on free
// loopback ports and ended by its pid. For the management API it also runs
// the password policy overlay and lets the service account write the people
// and group subtrees.
//
//   auto d = Slapd::Start({});
//   if (!d.ok()) GTEST_SKIP() << d.why();
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/proc.hpp"

// Runs a private directory server for the length of a test. Startup writes certificates,
// configuration and seed entries into a temporary folder, loads the seed while no server runs,
// then spawns slapd and adds the groups over the network. A step that fails records a reason, so
// callers look at ok() before they use the server. The query helpers run the LDAP command line
// tools through the shell, which gives tests an answer that does not come from the client under
// test.
extern char** environ;

namespace kelb::ldap::test {

inline constexpr const char* kSuffix = "dc=example,dc=test";
inline constexpr const char* kRootDN = "cn=root,dc=example,dc=test";
inline constexpr const char* kRootPW = "root-secret";
inline constexpr const char* kServiceDN = "cn=svc,dc=example,dc=test";
inline constexpr const char* kServicePW = "svc-secret";

struct SlapdOptions {
  bool tls = true;  // without: StartTLS is refused
  // The password policy overlay with a default policy that honours
  // pwdAccountLockedTime, write (manage) rights for the service account on
  // ou=people and ou=groups, and no size limit on its searches.
  bool manage = false;
  // Without the schema of takUser (and the seed without its values).
  bool takSchema = true;
};

// Owns the child process and its folder, which is why it cannot be copied: a second destructor
// would signal the same pid and delete the same files.
class Slapd {
 public:
  Slapd() = default;
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;
  ~Slapd() { stop(); }

  static std::unique_ptr<Slapd> Start(SlapdOptions o) {
    auto d = std::make_unique<Slapd>();
    d->start(o);
    return d;
  }

  // A running process is not enough: if adding the groups fails, pid_ stays positive while why_ is
  // set, and this is false.
  bool ok() const { return pid_ > 0 && why_.empty(); }
  const std::string& why() const { return why_; }
  std::string url() const { return fmt::format("ldap://127.0.0.1:{}", port_); }
  std::string ldapsURL() const { return fmt::format("ldaps://127.0.0.1:{}", tlsPort_); }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  const std::string& dir() const { return dir_; }

  // Runs a shell command; its exit status.
  static int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
  // Applies LDIF as the root DN (ldapmodify -a): 0 on success.
  int modify(const std::string& ldif) const {
    // The file is overwritten by each call, so calls on one server must not overlap. The temporary
    // stream closes at the end of its statement, before ldapmodify reads the file.
    std::string f = dir_ + "/change.ldif";
    std::ofstream(f) << ldif;
    return sh(fmt::format("ldapmodify -x -H {} -D '{}' -w '{}' -a -f {} >/dev/null 2>&1", url(), kRootDN,
                          kRootPW, f));
  }
  // The values of one attribute of an entry, read by the root DN (base64
  // values decoded by ldapsearch's -o ldif-wrap=no -LLL are left as given).
  std::vector<std::string> values(const std::string& dn, const std::string& attr) const {
    std::string out = dir_ + "/values.out";
    // The arguments stand in single quotes for the shell, so they must not contain one. Unwrapped
    // output keeps a long value on one line for the loop below.
    sh(
        fmt::format("ldapsearch -x -LLL -o ldif-wrap=no -H {} -D '{}' -w '{}' -s base -b '{}' "
                    "'(objectClass=*)' '{}' > {} 2>&1",
                    url(), kRootDN, kRootPW, dn, attr, out));
    std::ifstream in(out);
    std::vector<std::string> vals;
    // LDIF writes a plain value after one colon and a base64 one after two. The space in the first
    // prefix keeps them apart: "mail: " does not match a line that starts with "mail:: ".
    const std::string plain = attr + ": ", coded = attr + ":: ";
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(plain)) vals.push_back(line.substr(plain.size()));
      if (line.starts_with(coded)) vals.push_back(decode64(line.substr(coded.size())));
    }
    return vals;
  }
  // ldapwhoami's exit status for a simple bind (49: invalid credentials).
  int whoami(const std::string& dn, const std::string& pw) const {
    // std::system gives a wait status and not the exit code, so it is unpacked here; -1 stands for
    // a shell that did not exit normally.
    int st = sh(fmt::format("ldapwhoami -x -H {} -D '{}' -w '{}' >/dev/null 2>&1", url(), dn, pw));
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // The DNs ldapsearch finds for a filter under the suffix, sorted.
  std::vector<std::string> search(const std::string& filter) const {
    std::string out = dir_ + "/search.out";
    sh(fmt::format("ldapsearch -x -LLL -o ldif-wrap=no -H {} -b '{}' '{}' dn > {} 2>&1", url(), kSuffix,
                   filter, out));
    std::ifstream in(out);
    std::vector<std::string> dns;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("dn: ")) dns.push_back(line.substr(4));
    }
    std::sort(dns.begin(), dns.end());
    return dns;
  }

 private:
  void fail(std::string why) {
    if (why_.empty()) why_ = std::move(why);
  }

  // The order matters: the configuration names the certificates, slapadd needs the configuration
  // and the seed, and it must finish before slapd opens the same database.
  void start(const SlapdOptions& o) {
    if (!std::filesystem::exists("/usr/sbin/slapd") || !std::filesystem::exists("/usr/bin/ldapmodify")) {
      return fail("slapd or ldap-utils is not installed (scripts/setup installs them)");
    }
    if (std::filesystem::exists("/sys/kernel/security/apparmor/profiles")) {
      std::ifstream prof("/sys/kernel/security/apparmor/profiles");
      std::string all((std::istreambuf_iterator<char>(prof)), std::istreambuf_iterator<char>());
      if (all.find("slapd (enforce)") != std::string::npos) {
        return fail("AppArmor enforces a slapd profile that keeps slapd out of temporary folders");
      }
    }
    dir_ = kelb::testing::TempDir("kelb-slapd");
    std::filesystem::create_directories(dir_ + "/db");
    if (o.tls && !makeCerts()) return fail("openssl could not make the test certificates");
    writeConfig(o);
    if (sh(fmt::format("slapadd -f {0}/slapd.conf -l {0}/seed.ldif >{0}/slapadd.log 2>&1", dir_)) != 0) {
      return fail("slapadd failed: see " + dir_ + "/slapadd.log");
    }
    // Another process can take a free port before slapd binds it, so up to five attempts are made,
    // each with new ports.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = kelb::testing::FreePort();
      tlsPort_ = kelb::testing::FreePort();
      std::string listen = o.tls ? fmt::format("ldap://127.0.0.1:{}/ ldaps://127.0.0.1:{}/", port_, tlsPort_)
                                 : fmt::format("ldap://127.0.0.1:{}/", port_);
      // Giving -d keeps slapd in the foreground; otherwise it would detach and pid_ would name a
      // process that has already ended.
      spawn({"/usr/sbin/slapd", "-f", dir_ + "/slapd.conf", "-h", listen, "-d", "0"});
      // waitReady clears pid_ itself when the process ended. After a timeout the process still
      // runs and has to be stopped, or the loop would take it for a success.
      if (pid_ > 0 && !waitReady()) {
        stopProcess();
      }
    }
    if (pid_ <= 0) return fail("slapd did not start: see " + dir_ + "/slapd.log");
    // The groups are added through the running server so that the memberof overlay sees the
    // changes and fills in memberOf. The cycle comes second because it modifies a group the first
    // call creates.
    if (modify(groupsLDIF()) != 0 || modify(cycleLDIF()) != 0) fail("the test groups could not be added");
  }

  // Collects six bits per character and emits a byte once eight are there. For YQ==, Y is 24 and Q
  // is 16, so acc is 24 * 64 + 16 = 1552 with 12 bits; shifting out the lower 4 gives 97, the
  // letter a. Padding and other characters outside the alphabet are skipped, and leftover bits are
  // dropped.
  static std::string decode64(const std::string& s) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
      size_t v = kAlphabet.find(c);
      if (v == std::string_view::npos) continue;
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((acc >> bits) & 0xff));
      }
    }
    return out;
  }

  // Makes a CA, then a server key with a signing request, then the certificate signed by that CA.
  // The first command to fail ends the && chain and gives a nonzero status.
  bool makeCerts() {
    std::string d = dir_;
    // The address is the one name in subjectAltName, so a client that connects to localhost fails
    // the name check even with the right CA.
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    return sh(fmt::format(
               "cd {0} && openssl req -x509 {1} -keyout ca.key -out ca.pem -days 2 -subj "
               "'/CN=kelb test LDAP CA' -addext basicConstraints=critical,CA:TRUE "
               "-addext keyUsage=critical,keyCertSign,cRLSign >certs.log 2>&1 && "
               "openssl req {1} -keyout server.key -out server.csr -subj /CN=127.0.0.1 >>certs.log 2>&1 && "
               "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
               "-extfile ext.cnf -out server.pem >>certs.log 2>&1 && chmod 644 server.key",
               d, key)) == 0;
  }

  // Writes the schema files, slapd.conf and seed.ldif, so it has to run before slapadd. The tak
  // schema file is written in either case, but slapd.conf includes it only when takSchema is set.
  void writeConfig(const SlapdOptions& o) {
    std::ofstream(dir_ + "/tak.schema") <<
        R"(attributetype ( 1.3.6.1.4.1.32473.1.1.1 NAME 'takCallSign' EQUALITY caseIgnoreMatch
  SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.1.2 NAME 'takColor' EQUALITY caseIgnoreMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.1.3 NAME 'takRole' EQUALITY caseIgnoreMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.32473.1.2.1 NAME 'takUser' SUP top AUXILIARY
  MAY ( takCallSign $ takColor $ takRole ) )
)";
    // Active Directory's account flags, so that slapd can hold them.
    std::ofstream(dir_ + "/ad.schema") <<
        R"(attributetype ( 1.3.6.1.4.1.32473.1.1.4 NAME 'userAccountControl' EQUALITY integerMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.32473.1.2.2 NAME 'adAccount' SUP top AUXILIARY MAY userAccountControl )
)";
    std::string tls;
    if (o.tls) {
      tls = fmt::format(
          "TLSCACertificateFile {0}/ca.pem\nTLSCertificateFile {0}/server.pem\n"
          "TLSCertificateKeyFile {0}/server.key\n",
          dir_);
    }
    std::string ppolicy = std::filesystem::exists("/usr/lib/ldap/ppolicy.so") ? "moduleload ppolicy\n" : "";
    // slapd uses the first access rule that matches, so the password rule stands before the
    // general one. Anonymous needs auth on userPassword for a simple bind to be checked. The root
    // DN is not bound by these rules.
    std::string acl =
        "access to attrs=userPassword by self read by anonymous auth by * none\naccess to * by * read\n";
    std::string overlays;
    if (o.manage) {
      const std::string svc = fmt::format("dn.exact=\"{}\"", kServiceDN);
      // The people rule for userPassword has to precede the general password rule, or the service
      // account could not manage passwords there.
      acl = fmt::format(
          "limits {1} size=unlimited\n"
          "access to dn.subtree=\"ou=people,{0}\" attrs=userPassword by {1} manage by self read "
          "by anonymous auth by * none\n"
          "access to attrs=userPassword by self read by anonymous auth by * none\n"
          "access to dn.subtree=\"ou=people,{0}\" by {1} manage by * read\n"
          "access to dn.subtree=\"ou=groups,{0}\" by {1} manage by * read\n"
          "access to * by * read\n",
          kSuffix, svc);
      overlays = fmt::format("overlay ppolicy\nppolicy_default \"cn=default,ou=policies,{}\"\n", kSuffix);
    }
    // The access rules and overlays come after the database line because they belong to that
    // database, and the modules are loaded before the overlays that use them.
    std::ofstream(dir_ + "/slapd.conf") << fmt::format(
        R"(include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
{6}include {0}/ad.schema
pidfile {0}/slapd.pid
argsfile {0}/slapd.args
modulepath /usr/lib/ldap
moduleload back_mdb
moduleload memberof
{1}{2}
database mdb
suffix "{3}"
rootdn "{4}"
rootpw {5}
directory {0}/db
# A test directory need not survive a crash: no sync at every write.
dbnosync
maxsize 67108864
index objectClass eq
index uid eq
index member eq
{7}overlay memberof
memberof-group-oc groupOfNames
memberof-member-ad member
memberof-memberof-ad memberOf
{8})",
        dir_, ppolicy, tls, kSuffix, kRootDN, kRootPW,
        o.takSchema ? fmt::format("include {}/tak.schema\n", dir_) : std::string(), acl, overlays);
    std::ofstream(dir_ + "/seed.ldif") << seedLDIF(o);
  }

  // rdn is written as DN text and uid as the bare value, so they differ for names that need
  // escaping: uid=a\,b against a,b. Lines in extra must end with a newline, as the blank line
  // after them ends the record.
  static std::string person(const std::string& rdn, const std::string& uid, const std::string& pw,
                            const std::string& extra = "", bool tak = true) {
    return fmt::format(
        "dn: {0},ou=people,{1}\nobjectClass: inetOrgPerson\n{5}uid: {2}\ncn: {2}\nsn: "
        "{2}\n"
        "userPassword: {3}\n{4}\n",
        rdn, kSuffix, uid, pw, extra, tak ? "objectClass: takUser\n" : "");
  }

  static std::string seedLDIF(const SlapdOptions& o) {
    std::string s = fmt::format(
        "dn: {0}\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: example\n\n"
        "dn: ou=people,{0}\nobjectClass: organizationalUnit\nou: people\n\n"
        "dn: ou=groups,{0}\nobjectClass: organizationalUnit\nou: groups\n\n"
        "dn: ou=other,{0}\nobjectClass: organizationalUnit\nou: other\n\n"
        "dn: {1}\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\ncn: svc\n"
        "userPassword: {2}\n\n",
        kSuffix, kServiceDN, kServicePW);
    if (o.manage) {
      // This DN has to match the ppolicy_default line of the configuration.
      s += fmt::format(
          "dn: ou=policies,{0}\nobjectClass: organizationalUnit\nou: policies\n\n"
          "dn: cn=default,ou=policies,{0}\nobjectClass: pwdPolicy\nobjectClass: device\ncn: default\n"
          "pwdAttribute: userPassword\npwdLockout: TRUE\n\n",
          kSuffix);
    }
    // The tak schema defines these attributes, so they are left out together with the object class
    // when it is not loaded.
    const std::string tak = "takCallSign:: ICBBbHBoYSAg\ntakColor: Cyan\ntakRole: Team Lead\n";
    s += person("uid=alice", "alice", "alice-pw", "mail: alice@example.test\n" + (o.takSchema ? tak : ""),
                o.takSchema);
    s += person("uid=bob", "bob", "bob-pw", "mail: bob@example.test\n", o.takSchema);
    // carol and dave share an employeeNumber so that a filter on it finds two entries.
    s += person("uid=carol", "carol", "carol-pw", "employeeNumber: twin\n", o.takSchema);
    s += person("uid=dave", "dave", "dave-pw", "employeeNumber: twin\n", o.takSchema);
    s += person("uid=a*", "a*", "star-pw", "", o.takSchema);
    s += person("uid=a\\,b", "a,b", "comma-pw", "", o.takSchema);
    s += person("uid=p(x)", "p(x)", "paren-pw", "", o.takSchema);
    return s;
  }

  // members are DNs without the suffix. The list must not be empty, since groupOfNames requires a
  // member.
  static std::string group(const std::string& cn, const std::string& ou,
                           const std::vector<std::string>& members) {
    std::string s =
        fmt::format("dn: cn={},ou={},{}\nobjectClass: groupOfNames\ncn: {}\n", cn, ou, kSuffix, cn);
    for (const auto& m : members) s += fmt::format("member: {},{}\n", m, kSuffix);
    return s + "\n";
  }

  // alice is a direct member of five groups, among them A, which is in B, which is in C. The
  // groups spelled admins and Admins sit under different parents and have different members.
  static std::string groupsLDIF() {
    const std::string alice = "uid=alice,ou=people", bob = "uid=bob,ou=people";
    return group("TAK_Ops_READ", "groups", {alice}) + group("TAK_Intel", "groups", {alice}) +
           group("admins", "groups", {alice}) + group("Ops/West", "groups", {alice}) +
           group("Viewers", "groups", {bob}) + group("Admins", "other", {bob}) +
           group("parens", "groups", {"uid=p(x),ou=people"}) + group("A", "groups", {alice}) +
           group("B", "groups", {"cn=A,ou=groups"}) + group("C", "groups", {"cn=B,ou=groups"});
  }

  // Closes the cycle A in B in C in A, once all three exist.
  static std::string cycleLDIF() {
    // ldapmodify -a treats a record without a changetype as an add, so the modify has to be
    // spelled out.
    return fmt::format(
        "dn: cn=A,ou=groups,{0}\nchangetype: modify\nadd: member\nmember: cn=C,ou=groups,{0}\n", kSuffix);
  }

  void spawn(std::vector<std::string> args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir_ + "/slapd.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Actions run in order: stdout has to be open on the log before stderr is made a copy of it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed posix_spawn leaves the pid unspecified, so it is reset to the value that means no
    // process.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }

  bool waitReady() {
    for (int i = 0; i < 100; ++i) {
      int st = 0;
      // waitpid also reaps the child, after which its pid may be reused; clearing pid_ keeps
      // stopProcess from signalling a stranger.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;  // ended: most likely the port was taken meanwhile
        return false;
      }
      if (sh(fmt::format("ldapwhoami -x -H {} >/dev/null 2>&1", url())) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Asks with SIGTERM so that slapd can close its database, waits about 5 seconds (100 times 50
  // ms), then uses SIGKILL and waits for the end, so no zombie stays behind.
  void stopProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 public:
  // The process ends before its folder goes, as it still uses the files there. Calling this again
  // does nothing, because pid_ and dir_ are cleared. KELB_KEEP_SLAPD keeps the folder whatever its
  // value, even an empty one.
  void stop() {
    stopProcess();
    if (!dir_.empty() && std::getenv("KELB_KEEP_SLAPD") == nullptr) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

 private:
  std::string dir_;
  std::string why_;
  pid_t pid_ = -1;
  int port_ = 0, tlsPort_ = 0;
};

}  // namespace kelb::ldap::test
