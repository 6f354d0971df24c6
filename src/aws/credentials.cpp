/*
 * Finds AWS credentials, and the region, for a caller with a deadline. Provider::Get returns
 * static keys if set, then the cached ones while they are valid, and otherwise tries the
 * environment, the shared file, the container endpoint and the instance metadata service until one
 * yields a key and a secret. The network sources share fetch, which turns the time left into a
 * request limit, and decodeRole, which reads their JSON. The cache is guarded by a mutex held
 * during the whole lookup, so concurrent callers wait for one search instead of each starting
 * their own.
 */
#include "aws/credentials.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "json/time.hpp"

namespace kelb::aws {

namespace {

using namespace std::chrono_literals;

// A line may hold exactly this many bytes; one more before the line break ends the parsing.
constexpr size_t kLineLimit = 64 * 1024;
constexpr size_t kReplyLimit = 64 * 1024;
constexpr size_t kTokenLimit = 4096;
constexpr auto kMetadataTime = 3s;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Never null: an unset variable and an empty one look alike. The pointer refers to the environment
// itself, so copy the text if it has to outlast a change there.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The time left before the deadline as a request's limit.
Result<std::chrono::milliseconds> remaining(Deadline d) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - std::chrono::steady_clock::now());
  // The cast rounds down, so less than one millisecond left already counts as none.
  if (left <= 0ms) return Fail("aws: the time for the request is up");
  return left;
}

// The member of that name, else the first whose name matches without
// regard to case.
const boost::json::value* member(const boost::json::object& o, std::string_view name) {
  if (auto it = o.find(name); it != o.end()) return &it->value();
  std::string want = lower(name);
  for (const auto& kv : o) {
    if (lower(kv.key()) == want) return &kv.value();
  }
  return nullptr;
}

// The reply of the container endpoint and the instance metadata service.
Result<Credentials> decodeRole(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Failf("aws: credential reply is not JSON: {}", ec.message());
  // A JSON null passes as empty credentials, not as an error; Get then treats it as a miss.
  if (v.is_null()) return Credentials{};
  if (!v.is_object()) return Fail("aws: credential reply is not an object");
  const auto& o = v.get_object();
  Credentials c;
  auto text_of = [&](std::string_view name, std::string& out) -> Status {
    const boost::json::value* m = member(o, name);
    // An absent or null member leaves the field empty. Only a value of another type, such as a
    // number, is an error.
    if (!m || m->is_null()) return Ok();
    if (!m->is_string()) return Failf("aws: credential reply member {} is not a text", name);
    out = std::string(m->get_string());
    return Ok();
  };
  std::string expiration;
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"AccessKeyId", &c.AccessKeyID},
                             {"SecretAccessKey", &c.SecretAccessKey},
                             {"Token", &c.SessionToken},
                             {"Expiration", &expiration}}) {
    if (auto st = text_of(name, *field); !st) return std::unexpected(st.error());
  }
  // Without an expiration Expires keeps its zero value, which Valid reads as keys that do not
  // expire.
  if (!expiration.empty()) {
    auto t = json::ParseRFC3339(expiration);
    if (!t) return Failf("aws: credential expiration {}: {}", expiration, t.error().message());
    c.Expires = Time(std::chrono::seconds(t->unix_seconds)) +
                std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(t->nanos));
  }
  return c;
}

bool loopbackOrAgent(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: {
      // to_uint puts the first octet highest: A9 FE AA 02 is 169.254.170.2.
      auto a = u.host_ipv4_address();
      // 169.254.170.2: the ECS task credential address; 169.254.170.23: EKS Pod Identity.
      return a.is_loopback() || a.to_uint() == 0xA9FEAA02u || a.to_uint() == 0xA9FEAA17u;
    }
    case boost::urls::host_type::ipv6: {
      auto a = u.host_ipv6_address();
      if (a.is_loopback()) return true;
      // fd00:ec2::23, the IPv6 address of the EKS Pod Identity agent.
      auto b = a.to_bytes();
      const std::array<unsigned char, 16> eks{0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x23};
      return std::equal(b.begin(), b.end(), eks.begin());
    }
    default:
      return lower(u.encoded_host()) == "localhost";
  }
}

}  // namespace

// Keys count as expired a minute early, so that they do not run out while a request is under way.
// With expiry at 12:01:00 they are valid at 11:59:59 but no longer at 12:00:00.
bool Credentials::Valid(Time now) const {
  if (AccessKeyID.empty() || SecretAccessKey.empty()) return false;
  return Expires == Time{} || now + 60s < Expires;
}

// The order of names is their precedence. A value of blanks alone counts as unset, and the next
// name is tried.
std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string_view v = TrimSpace(env(n));
    if (!v.empty()) return std::string(v);
  }
  return {};
}

std::string sharedFile() {
  if (const char* p = env("AWS_SHARED_CREDENTIALS_FILE"); *p) return p;
  std::string home = env("HOME");
  if (home.empty()) {
    // HOME may be unset, for example in a service, so the password database is asked next. An
    // empty result means that no home is known.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) return {};
  return home + "/.aws/credentials";
}

// Just the word true counts, in any letter case; a value of 1 leaves the metadata service enabled.
bool metadataDisabled() {
  return lower(env("AWS_EC2_METADATA_DISABLED")) == "true";
}

// https may go to any host, while plain http, which would show the authorization token on the
// wire, is limited to loopback and the agent addresses. A relative URL or one without a host is
// refused.
bool containerHostAllowed(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return false;
  std::string scheme = lower(u->scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  return loopbackOrAgent(*u);
}

Result<Credentials> ParseSharedCredentials(std::istream& in, std::string_view profile) {
  std::string section, line;
  // An empty profile therefore selects the keys above the first section line; fromSharedFile never
  // passes one, as it falls back to "default".
  bool inSection = profile.empty();  // before the first section line the name is empty
  Credentials c;
  // Reading byte by byte from the buffer lets the limit apply while the line grows; getline would
  // first store a line of any length.
  std::streambuf* sb = in.rdbuf();
  for (bool more = sb != nullptr; more;) {
    line.clear();
    bool tooLong = false;
    for (;;) {
      int ch = sb->sbumpc();
      if (ch == std::char_traits<char>::eof()) {
        // The line read so far is still handled below, so a last line without a line break counts.
        more = false;
        break;
      }
      if (ch == '\n') break;
      if (line.size() == kLineLimit) {
        tooLong = true;
        break;
      }
      line.push_back(static_cast<char>(ch));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (tooLong) break;  // as if the file ended before this line
    std::string_view l = TrimSpace(line);
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[' && l.back() == ']') {
      while (!l.empty() && (l.front() == '[' || l.front() == ']')) l.remove_prefix(1);
      while (!l.empty() && (l.back() == '[' || l.back() == ']')) l.remove_suffix(1);
      // "[profile dev]" and "[dev]" both name the section dev.
      if (l.starts_with("profile ")) l.remove_prefix(8);
      section = std::string(TrimSpace(l));
      inSection = section == profile;
      continue;
    }
    if (!inSection) continue;
    // Splits at the first equals sign, so later ones stay in the value: "key = ab=c" gives "ab=c".
    // A key that occurs again in the profile replaces the earlier value.
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = lower(TrimSpace(l.substr(0, eq)));
    std::string value(TrimSpace(l.substr(eq + 1)));
    if (key == "aws_access_key_id") {
      c.AccessKeyID = std::move(value);
    } else if (key == "aws_secret_access_key") {
      c.SecretAccessKey = std::move(value);
    } else if (key == "aws_session_token") {
      c.SessionToken = std::move(value);
    }
  }
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) return Fail("profile not found");
  return c;
}

Result<Credentials> Provider::Get(Deadline deadline) {
  // Static keys are returned without taking the lock and without an expiry check.
  if (!Static.AccessKeyID.empty() && !Static.SecretAccessKey.empty()) return Static;
  std::lock_guard lk(mu_);
  if (current_.Valid(Now())) return current_;
  using Source = Result<Credentials> (*)(const Provider&, Deadline);
  // The order here is the precedence. The lambdas capture nothing, so they convert to plain
  // function pointers, and being written inside a member function they may call the private
  // sources.
  const Source sources[] = {
      [](const Provider& p, Deadline) { return p.fromEnv(); },
      [](const Provider& p, Deadline) { return p.fromSharedFile(); },
      [](const Provider& p, Deadline d) { return p.fromECS(d); },
      [](const Provider& p, Deadline d) { return p.fromIMDS(d); },
  };
  for (Source s : sources) {
    auto c = s(*this, deadline);
    // Keys without a secret would only be refused by AWS later, with a
    // message that does not say why: such a source is a miss as well.
    if (!c || c->AccessKeyID.empty() || c->SecretAccessKey.empty()) continue;
    // The cache is replaced only by a source that succeeded. Keys from the environment or the file
    // carry no expiry, so once cached they are kept and later changes there go unseen.
    current_ = std::move(*c);
    return current_;
  }
  return Fail(ErrNoCredentials);
}

Result<Credentials> Provider::fromEnv() const {
  Credentials c;
  c.AccessKeyID = firstEnv({"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY"});
  c.SecretAccessKey = firstEnv({"AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY"});
  // Both halves are required, while a session token is optional because long-term keys have none.
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) return Fail("not in the environment");
  c.SessionToken = env("AWS_SESSION_TOKEN");
  return c;
}

Result<Credentials> Provider::fromSharedFile() const {
  std::string path = sharedFile();
  std::ifstream in(path, std::ios::binary);
  if (path.empty() || !in)
    return Failf("cannot open {}", path.empty() ? "the shared credentials file" : path);
  std::string profile = firstEnv({"AWS_PROFILE", "AWS_DEFAULT_PROFILE"});
  return ParseSharedCredentials(in, profile.empty() ? "default" : profile);
}

Result<Credentials> Provider::fromECS(Deadline deadline) const {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // The relative form wins when both variables are set. The host check and the authorization token
  // apply to the full form only.
  if (const char* rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); *rel) {
    url = ContainerBase + rel;
  } else if (const char* full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI"); *full) {
    if (!containerHostAllowed(full)) return Fail(ErrContainerHost);
    url = full;
    if (const char* tok = env("AWS_CONTAINER_AUTHORIZATION_TOKEN"); *tok)
      headers.emplace_back("Authorization", tok);
  } else {
    return Fail("not in a container with a task role");
  }
  return getJSON(deadline, url, std::move(headers));
}

// The limit is worked out anew for each request, so several in a row share one deadline rather
// than getting the full time each. Any status but 200 is a failure.
Result<std::string> Provider::fetch(Deadline deadline, Request r) const {
  if (!Client) return Fail("aws: no HTTP client");
  auto left = remaining(deadline);
  if (!left) return std::unexpected(left.error());
  r.timeout = *left;
  // Every address of these sources is link-local or loopback.
  r.noProxy = true;
  auto reply = Client(r);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return Fail(reply->statusLine);
  return std::move(reply->body);
}

Result<Credentials> Provider::getJSON(Deadline deadline, const std::string& url,
                                      std::vector<std::pair<std::string, std::string>> headers) const {
  Request r;
  r.url = url;
  r.headers = std::move(headers);
  r.maxBody = kReplyLimit;
  auto body = fetch(deadline, std::move(r));
  if (!body) return std::unexpected(body.error());
  return decodeRole(*body);
}

// The token is requested afresh for every lookup and lasts 21600 seconds, six hours. If this fails
// the callers give up; they do not try without a token. Trimming keeps a trailing line break out
// of the header it is sent in.
Result<std::string> Provider::imdsToken(Deadline deadline) const {
  Request r;
  r.method = "PUT";
  r.url = MetadataBase + "/latest/api/token";
  r.headers.emplace_back("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "21600");
  r.maxBody = kTokenLimit;
  auto body = fetch(deadline, std::move(r));
  if (!body) return std::unexpected(body.error());
  return std::string(TrimSpace(*body));
}

Result<std::string> Provider::imdsGet(Deadline deadline, const std::string& token,
                                      std::string_view path) const {
  Request r;
  r.url = MetadataBase;
  r.url += path;
  r.headers.emplace_back("X-Aws-Ec2-Metadata-Token", token);
  r.maxBody = kReplyLimit;
  return fetch(deadline, std::move(r));
}

Result<Credentials> Provider::fromIMDS(Deadline deadline) const {
  if (metadataDisabled()) return Fail("instance metadata is disabled");
  // Outside EC2 nothing may answer, so the three requests together get at most 3 s: a deadline 10
  // s away is cut to 3 s, one 1 s away stays.
  deadline = std::min(deadline, std::chrono::steady_clock::now() + kMetadataTime);
  auto token = imdsToken(deadline);
  if (!token) return std::unexpected(token.error());
  constexpr std::string_view kRoles = "/latest/meta-data/iam/security-credentials/";
  auto roles = imdsGet(deadline, *token, kRoles);
  if (!roles) return std::unexpected(roles.error());
  // The listing has one role per line and the first is used: "app\nother" gives app, whose name
  // completes the path of the second read.
  std::string_view first(*roles);
  first = TrimSpace(first.substr(0, first.find('\n')));
  if (first.empty()) return Fail("the instance has no role");
  auto text = imdsGet(deadline, *token, std::string(kRoles) + std::string(first));
  if (!text) return std::unexpected(text.error());
  return decodeRole(*text);
}

// Every failure gives an empty string, so the caller cannot tell a disabled service from one that
// did not answer. Nothing is cached: without the variables, each call asks the metadata service
// again.
std::string Provider::Region(Deadline deadline) const {
  if (std::string r = firstEnv({"AWS_REGION", "AWS_DEFAULT_REGION"}); !r.empty()) return r;
  if (metadataDisabled() || !Client) return {};
  deadline = std::min(deadline, std::chrono::steady_clock::now() + kMetadataTime);
  auto token = imdsToken(deadline);
  if (!token) return {};
  auto text = imdsGet(deadline, *token, "/latest/meta-data/placement/region");
  if (!text) return {};
  return std::string(TrimSpace(*text));
}

}  // namespace kelb::aws
