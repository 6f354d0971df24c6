/*
 * Runs an HTTP frame on loopback sockets for tests and talks to it as a client. A Harness is
 * built, its fields are set, start() copies them into the frame and launches the io threads, and
 * listen() then opens ports that url(), curl(), rawExchange() and streamSignIn() reach. Sign-in
 * questions go to FakeIdentities, whose maps are guarded by one mutex because tests and server
 * threads share them. TLS listeners use testTls(), which draws on the certificates that
 * Certs::get() generates on first use.
 */
#include "support.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "server/identity/limiter.hpp"

namespace kelb::server::test {

namespace net = boost::asio;

Config testConfig() {
  Config c;
  c.allowAnonymous = false;
  c.ports = Ports{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return c;
}

IdentityPtr FakeIdentities::make(std::string name, std::string via, bool admin, bool anon) {
  auto id = std::make_shared<Identity>();
  id->Name = std::move(name);
  id->Via = std::move(via);
  id->Admin = admin;
  id->Anon = anon;
  return id;
}

// A common name that is not in users still yields an identity, just never an admin one. The zeroed
// buffer makes a missing name read as empty, which is refused. Calling make() under the lock is
// fine because it does not take mu, which is not recursive.
Result<IdentityPtr> FakeIdentities::certIdentity(x509_st* cert) {
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
  if (cn[0] == 0) return Fail("certificate has no common name");
  std::lock_guard lk(mu);
  auto it = users.find(cn);
  return make(cn, "cert", it != users.end() && it->second.admin);
}

bool FakeIdentities::certWrites(x509_st* cert) {
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
  std::lock_guard lk(mu);
  return users.find(cn) == users.end();
}

Result<IdentityPtr> FakeIdentities::checkPassword(std::string_view address, std::string_view user,
                                                  std::string_view password) {
  // Counted before the blocked check, so refused attempts count too. The counter is atomic and
  // needs no lock.
  ++passwordChecks;
  std::lock_guard lk(mu);
  lastPasswordAddress = std::string(address);
  // Comes before the password comparison: a blocked address is refused even with the right
  // password.
  if (blocked.count(std::string(address))) return Fail(std::string(kTooManyAttempts));
  auto it = users.find(std::string(user));
  if (it == users.end() || it->second.password != password) return Fail("invalid user name or password");
  return make(it->first, "password", it->second.admin);
}

Result<IdentityPtr> FakeIdentities::checkToken(std::string_view address, std::string_view secret) {
  std::lock_guard lk(mu);
  if (blocked.count(std::string(address))) return Fail(std::string(kTooManyAttempts));
  auto it = tokens.find(std::string(secret));
  if (it == tokens.end()) return Fail("invalid token");
  // The subscript adds a default, non-admin entry when the token's user is not in users yet, so
  // this lookup can change the map and needs mu.
  return make(it->second, "token", users[it->second].admin);
}

std::optional<Session> FakeIdentities::sessionFor(std::string_view id) {
  std::lock_guard lk(mu);
  auto it = sessions.find(std::string(id));
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

Result<IdentityPtr> FakeIdentities::identityFor(std::string_view user, std::string_view via) {
  std::lock_guard lk(mu);
  auto it = users.find(std::string(user));
  if (it == users.end()) return Fail("no such user");
  return make(it->first, std::string(via), it->second.admin);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelb-http-XXXXXX").string();
  // mkdtemp overwrites the X's in place, hence the writable local string. On failure it returns
  // null and path stays empty, which the destructor tests before removing anything.
  char* p = mkdtemp(tmpl.data());
  path = p ? p : "";
}
TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of a
  // destructor.
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

// Only records its arguments. No thread runs until start(), which leaves room to set tls, timeouts
// and the revocation hooks first.
Harness::Harness(int ioThreads, std::string dir) : dataDir(std::move(dir)) {
  threadsToStart = ioThreads;
}

Harness::~Harness() {
  // The order matters: the frame stops and goes away while the io threads still run, then
  // io.stop() makes run() return despite the work guards, and only then can the joins finish. A
  // std::thread destroyed while joinable would end the process.
  if (frame) frame->Stop();
  frame.reset();
  io.stop();
  for (auto& t : threads) t.join();
  pool.join();
}

void Harness::start(std::shared_ptr<RouteTable> t) {
  table = std::move(t);
  HttpFrameDeps d;
  d.io = &io;
  d.blocking = &pool;
  d.log = NewLogger(logs, Level::Debug);
  // Read afresh at each call, so setSettings() also works on a running frame. The other fields are
  // copied here, and changing them after start() has no effect on it.
  d.config = [this] { return std::atomic_load(&settings); };
  d.identities = source ? source : &ids;
  d.tls = tls;
  d.dataDir = dataDir;
  d.headerTimeout = headerTimeout;
  d.ioTimeout = ioTimeout;
  d.revokedSerial = revokedSerial;
  d.revocationOn = revocationOn;
  d.revocationCheck = revocationCheck;
  d.lingerLimit = lingerLimit;
  d.lingerTotal = lingerTotal;
  d.lingerIdle = lingerIdle;
  frame = std::make_unique<HttpFrame>(std::move(d));
  // Adds to the caller's own table, not a copy, before the frame is given it.
  frame->addFrameRoutes(*table);
  frame->setRoutes(table);
  for (int i = 0; i < threadsToStart; ++i) {
    threads.emplace_back([this] {
      // Without a guard, run() would return as soon as the context had nothing to do, perhaps
      // before the first listener opens.
      auto guard = net::make_work_guard(io);
      io.run();
    });
  }
}

// Needs start() first, since it uses frame. Port 0 lets the system choose a free port; the one
// returned is what url() expects. Failure throws, which fails the test at once.
int Harness::listen(const std::string& name, TlsMode mode) {
  ListenerSpec s;
  s.name = name;
  s.host = "127.0.0.1";
  s.port = 0;
  s.tls = mode;
  auto r = frame->listen(s);
  if (!r) throw std::runtime_error(r.error().message());
  return *r;
}

std::string Harness::url(int port, std::string_view path, bool tls) const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + std::string(path);
}

namespace {

// Inside single quotes the shell leaves everything alone but the single quote itself, so that one
// closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
std::string quoteArg(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out += "'";
  return out;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which a plain char above 127 may be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int run(const std::string& cmd, std::string* out) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  std::array<char, 65536> buf;
  size_t n;
  // Drains the pipe even when out is null, so a talkative command never blocks on a full pipe
  // before pclose waits for it.
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) {
    if (out) out->append(buf.data(), n);
  }
  int st = pclose(f);
  // A command ended by a signal gives -1, the same as a failed popen.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

CurlResult curl(const std::vector<std::string>& args) {
  // The limit only catches a hang: a large upload on a busy machine takes
  // its time. A test that wants a shorter one passes its own --max-time.
  std::string cmd = "curl -s -i --max-time 120";
  for (const auto& a : args) cmd += " " + quoteArg(a);
  cmd += " 2>/dev/null";
  std::string out;
  CurlResult r;
  r.exitCode = run(cmd, &out);
  // Skip interim and earlier responses: parse the last header block.
  size_t pos = 0;
  // Stops at the first final response. For a 100 followed by a 200, the first pass sets status 100
  // and sees HTTP/ next, so it goes round again; the second sets 200 and breaks. With two URLs,
  // the whole second answer therefore stays in body, where tests search for it.
  while (true) {
    size_t end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    std::string head = out.substr(pos, end - pos);
    if (!head.starts_with("HTTP/")) break;
    r.headers.clear();
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    // "HTTP/1.1 200 OK" is cut after its first space to "200 OK", and atoi stops at the blank:
    // 200.
    r.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers[lower(line.substr(0, colon))] = v;
    }
    pos = end + 4;
    if (r.status < 200 && out.compare(pos, 5, "HTTP/") == 0) continue;
    break;
  }
  // If no header block was found, pos is still 0: status stays 0 and body holds whatever curl
  // printed.
  r.body = out.substr(pos);
  return r;
}

const Certs& Certs::get() {
  // Initialization of a local static is thread-safe, which matters as certCallback() also comes
  // here from server threads. The static TempDir inside keeps the files until the process exits.
  static Certs c =
      [] {
        Certs c;
        static TempDir dir;
        c.dir = dir.path;
        std::string d = c.dir;
        std::ofstream(d + "/srv.ext")
            << "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n";
        std::ofstream(d + "/cli.ext") << "extendedKeyUsage=clientAuth\n";
        std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // The CA comes first because it signs the srv and alice requests. The last certificate is
        // self-signed, so it does not chain to that CA.
        std::string script = "cd " + d +
                             " && "
                             "openssl req -x509 " +
                             ec +
                             " -keyout ca.key -out ca.crt -days 2 -subj /CN=TestCA && "
                             "openssl req " +
                             ec +
                             " -keyout srv.key -out srv.csr -subj /CN=localhost && "
                             "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out "
                             "srv.crt -days 2 -extfile srv.ext && "
                             "openssl req " +
                             ec +
                             " -keyout alice.key -out alice.csr -subj /CN=alice && "
                             "openssl x509 -req -in alice.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out "
                             "alice.crt -days 2 -extfile cli.ext && "
                             "openssl req -x509 " +
                             ec + " -keyout other.key -out other.crt -days 2 -subj /CN=mallory";
        std::string out;
        // The parentheses make the redirection cover the whole chain, not just its last command.
        if (run("(" + script + ") >/dev/null 2>&1", &out) != 0) throw std::runtime_error("openssl failed");
        c.caCert = d + "/ca.crt";
        c.serverCert = d + "/srv.crt";
        c.serverKey = d + "/srv.key";
        c.aliceCert = d + "/alice.crt";
        c.aliceKey = d + "/alice.key";
        c.otherCert = d + "/other.crt";
        c.otherKey = d + "/other.key";
        return c;
      }();
  return c;
}

namespace {
// arg: the handshake counter, or null.
int certCallback(SSL* ssl, void* arg) {
  if (auto* count = static_cast<std::atomic<int>*>(arg)) ++*count;
  const Certs& c = Certs::get();
  // Returning 0 from this callback aborts the handshake, 1 lets it go on. The counter has already
  // gone up by then, so failed loads count as well.
  if (SSL_use_certificate_file(ssl, c.serverCert.c_str(), SSL_FILETYPE_PEM) != 1) return 0;
  if (SSL_use_PrivateKey_file(ssl, c.serverKey.c_str(), SSL_FILETYPE_PEM) != 1) return 0;
  return 1;
}
}  // namespace

// The counter is held by raw pointer and must outlive every handshake of the listeners set up with
// it.
TlsSetup testTls(std::atomic<int>* handshakes) {
  return [handshakes](ssl_ctx_st* ctx, TlsMode mode) -> Status {
    SSL_CTX_set_cert_cb(ctx, certCallback, handshakes);
    if (mode == TlsMode::ClientOptional || mode == TlsMode::ClientRequired) {
      if (SSL_CTX_load_verify_locations(ctx, Certs::get().caCert.c_str(), nullptr) != 1)
        return Fail("cannot load test CA");
    }
    return Ok();
  };
}

std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  net::io_context io;
  net::ip::tcp::socket s(io);
  s.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  net::write(s, net::buffer(bytes));
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  // Switched only after the blocking write has sent everything. From here a silent peer gives
  // would_block, and the loop can look at the deadline about every 5 ms.
  s.non_blocking(true);
  std::array<char, 65536> buf;
  while (std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    size_t n = s.read_some(net::buffer(buf), ec);
    if (ec == net::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // End of stream and errors both end the loop; the bytes read so far are returned, just as on a
    // timeout.
    if (ec) break;
    out.append(buf.data(), n);
  }
  return out;
}

bool streamSignIn(int port, const std::string& user, const std::string& password) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool admitted = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Both values go into the XML unescaped, so they must not contain quotes, ampersands or angle
    // brackets.
    const std::string auth =
        fmt::format(R"(<auth><cot username="{}" password="{}" uid="S-1"/></auth>)", user, password);
    ::send(fd, auth.data(), auth.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // The 5 seconds apply to each wait, not to the whole exchange: every chunk received starts
    // them again.
    while (!admitted && ::poll(&p, 1, 5000) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      // Searches all that has arrived, so a marker split over two reads, such as "t-x-ta" and
      // "kp-v", is still found.
      admitted = got.find("t-x-takp-v") != std::string::npos;
    }
  }
  ::close(fd);
  return admitted;
}

}  // namespace kelb::server::test
