/*
 * Finds the machine's own addresses through the socket API and checks or formats host strings.
 * PrimaryIP asks the kernel which source address it would pick for a few outside targets, and
 * falls back to LocalIPs when no probe yields a usable one. The sockaddr helpers feed both paths,
 * filtering candidates before text turns them into strings. HostForURL and CheckHost work on text
 * alone; CheckHost refuses brackets, so a host is checked before HostForURL adds them. No state is
 * kept between calls, so each call sees the current interfaces and routes.
 */
#include "server/frame/config_net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kelb::server {
namespace {

bool loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

bool unspecified(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == 0;
  if (sa->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&a);
  }
  // An unknown family counts as unspecified, so outboundVia drops it instead of returning text it
  // cannot format.
  return true;
}

bool linkLocal(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 16) == 0xA9FE;  // 169.254.0.0/16
  }
  if (sa->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return IN6_IS_ADDR_LINKLOCAL(&a);
  }
  return false;
}

std::string text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// The local address of a UDP socket "connected" to addr: a UDP connect sends
// no packet, it only picks the route.
std::string outboundVia(const char* addr, int family) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(53);
    if (::inet_pton(AF_INET, addr, &s->sin_addr) != 1) return {};
    len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(53);
    if (::inet_pton(AF_INET6, addr, &s->sin6_addr) != 1) return {};
    len = sizeof(sockaddr_in6);
  }
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string out;
  // Fails when there is no route for this family; out then stays empty and PrimaryIP moves to the
  // next probe.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
      auto* sa = reinterpret_cast<sockaddr*>(&local);
      if (!loopback(sa) && !unspecified(sa)) out = text(sa);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string PrimaryIP() {
  static const struct {
    const char* addr;
    int family;
  } probes[] = {{"8.8.8.8", AF_INET}, {"1.1.1.1", AF_INET}, {"2001:4860:4860::8888", AF_INET6}};
  for (const auto& p : probes) {
    std::string ip = outboundVia(p.addr, p.family);
    if (!ip.empty()) return ip;
  }
  auto ips = LocalIPs();
  if (!ips.empty()) return ips.front();
  return "127.0.0.1";
}

std::vector<std::string> LocalIPs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address with a null ifa_addr, which must be skipped
    // before the family is read.
    if (i->ifa_addr == nullptr) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const sockaddr* sa = i->ifa_addr;
    if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) continue;
    if (linkLocal(sa) || loopback(sa)) continue;
    out.push_back(text(sa));
  }
  ::freeifaddrs(list);
  std::stable_partition(out.begin(), out.end(),
                        [](const std::string& s) { return s.find('.') != std::string::npos; });
  return out;
}

std::string HostForURL(std::string_view host) {
  // A host already in brackets is left as it is, so applying this twice adds no second pair.
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return "[" + std::string(host) + "]";
  return std::string(host);
}

Status CheckHost(std::string_view host) {
  // The extra byte leaves room for a trailing dot; the limit of 253 is checked again once that dot
  // is gone.
  if (host.empty() || host.size() > 253 + 1) return Fail(ErrBadHost);
  std::string h(host);
  in6_addr a6{};
  if (h.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return Ok();
    return Fail(ErrBadHost);
  }
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  // A lone "." is empty by now and fails here.
  if (name.empty() || name.size() > 253) return Fail(ErrBadHost);
  std::string_view last;
  // Takes one label per round. In "a..b" the second label is empty and fails; without a further
  // dot, substr takes the whole rest and the loop ends after checking it.
  for (std::string_view rest = name;;) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return Fail(ErrBadHost);
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return Fail(ErrBadHost);
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // No top-level domain is all digits: such a name is an IPv4 address or nothing.
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    in_addr a4{};
    if (inet_pton(AF_INET, std::string(name).c_str(), &a4) != 1) return Fail(ErrBadHost);
  }
  return Ok();
}

}  // namespace kelb::server
