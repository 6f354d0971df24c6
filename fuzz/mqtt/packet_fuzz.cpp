// Whatever a peer sends to the broker or the client: the stream is cut into
// packets under a size limit exactly as readPacket cuts it (the same header
// decoder), and every body goes through the CONNECT, PUBLISH, SUBSCRIBE and
// UNSUBSCRIBE parsers. Nothing crashes, reads past a body or allocates past
// the limit; a PUBLISH that parses is rebuilt to the same fields; the header
// decoder gives the same answer on any longer prefix once it has one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/packet.hpp"

using namespace kelb::mqtt;

namespace {

// Matching as the rule reads: split both at "/" and walk the levels.
bool referenceMatch(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) return false;
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
      std::size_t slash = s.find('/', start);
      out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) return out;
      start = slash + 1;
    }
  };
  auto f = split(filter), t = split(topic);
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == "#") return true;
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return f.size() == t.size();
}

void inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return;
  if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) std::abort();
}

void bodies(uint8_t type, uint8_t flags, const std::string& body) {
  std::string_view b = body;
  if (auto c = ParseConnect(b)) {
    for (auto v : {c->Protocol, c->ClientID, c->User, c->Password}) inside(v, b);
  }
  if (auto p = ParsePublish(flags, b)) {
    inside(p->Topic, b);
    inside(p->Payload, b);
    if (p->QoS < 3) {
      std::string again = publishPacket(p->Topic, p->Payload, p->QoS, p->ID);
      std::size_t used = 0;
      auto q = SplitPacket(again, kMaxRemaining, &used);
      if (!q || !*q || used != again.size()) std::abort();
      auto back = ParsePublish((*q)->Flags, (*q)->Body);
      if (!back || back->Topic != p->Topic || back->Payload != p->Payload || back->QoS != p->QoS ||
          (p->QoS > 0 && back->ID != p->ID)) {
        std::abort();
      }
    }
    if (ValidTopic(p->Topic) && (p->Topic.find('+') != std::string_view::npos)) std::abort();
  }
  if (auto s = ParseSubscribe(b)) {
    if (s->Filters.empty()) std::abort();
    for (auto f : s->Filters) {
      inside(f, b);
      if (validFilter(f)) (void)Match(f, "msh/2/e/LongFast/!a1b2c3d4");
    }
  }
  auto u = ParseUnsubscribe(b);
  for (auto f : u.Filters) {
    inside(f, b);
    (void)Match(f, f);
  }
  (void)type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the limit, so that both sides of it are reached.
  const std::size_t limit = static_cast<std::size_t>(data[0]) * 16;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view rest = in;
  while (!rest.empty()) {
    auto h = ScanHeader(rest, limit);
    // A longer prefix never changes a decided header.
    for (std::size_t n = 1; n <= rest.size() && n <= 5; ++n) {
      auto early = ScanHeader(rest.substr(0, n), limit);
      if (early && *early && (!h || !*h || (*early)->Length != (*h)->Length)) std::abort();
      if (!early && (h || h.error().message() != early.error().message())) std::abort();
    }
    std::size_t used = 0;
    auto p = SplitPacket(rest, limit, &used);
    if (!p || !*p) break;
    if ((*p)->Body.size() > limit || used > rest.size() || used < 2) std::abort();
    bodies((*p)->Type, (*p)->Flags, (*p)->Body);
    rest.remove_prefix(used);
  }
  // The one-pass matcher agrees with the level-splitting rule.
  std::string_view whole = in;
  std::size_t cut = whole.find('\n');
  if (cut != std::string_view::npos) {
    std::string_view f = whole.substr(0, cut), t = whole.substr(cut + 1);
    if (Match(f, t) != referenceMatch(f, t)) std::abort();
  }
  // Every topic rule answer stays consistent with matching.
  if (validFilter(in) && ValidTopic(in) && !Match(in, in)) std::abort();
  return 0;
}
