// Inbound port rules and the machine's firewall: ufw when it is active, else
// firewalld when it runs, else none.
//
//   auto rules = firewall::Normalize({{8089, 0, "tcp"}, {49160, 49200, "UDP"}});
//   firewall::Opened o = firewall::Open(rules);   // o.method "ufw", o.added: what it allowed now
//   ...
//   firewall::Close(o.added, o.method);           // removes exactly those again
//
// Open never touches a rule the firewall already allows (an administrator's
// own, say) and reports only what it added, so that a caller can record the
// rules the program owns and later remove only those. The tools run with one
// argument per list item, their output trimmed, under a time limit of 60
// seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelb::firewall {

// The comment every ufw rule of the program carries.
inline constexpr std::string_view kComment = "KELB TAK";

inline constexpr std::string_view kUfw = "ufw";
inline constexpr std::string_view kFirewalld = "firewalld";
inline constexpr std::string_view kNone = "none";

// One port or port range to open.
struct Rule {
  int64_t Port = 0;   // the first (or only) port; 1 to 65535 in a normalised list
  int64_t End = 0;    // the last port of a range; any value not above Port: a single port
  std::string Proto;  // "tcp" or "udp" (lower case in a normalised list)

  // The port alone, or Port, sep and End for a range.
  std::string Ports(std::string_view sep) const;
  // Ports("-"), "/", Proto: 8089/tcp, 49160-49200/udp.
  std::string String() const;
  bool operator==(const Rule&) const = default;
};

// The cleaned list: protocols in lower case; rules whose Port is not 1 to
// 65535, whose End is above 65535 or whose protocol is neither tcp nor udp
// dropped; End set to 0 where it is not above Port; repeats dropped; sorted
// tcp before udp, then by Port (then End).
std::vector<Rule> Normalize(std::vector<Rule> rules);

// Where the firewall tools are. The defaults are the real ones (found in the
// system folders, never through PATH); tests point them at stand-ins.
struct Machine {
  std::string ufw;          // empty: ufw from the system folders
  std::string firewallCmd;  // empty: firewall-cmd from the system folders
  std::chrono::milliseconds callLimit{60000};
};

// "ufw" when `ufw status` says "Status: active", else "firewalld" when
// `firewall-cmd --state` prints "running", else "none".
std::string Detect(const Machine& m = {});

struct Opened {
  std::string method;          // "ufw", "firewalld" or "none"; set also with an error
  std::vector<Rule> added;     // the rules this call allowed (normalised order)
  std::vector<Rule> present;   // the rules the firewall already allowed before the call
  std::optional<Error> error;  // the first failed add; the adds after it are not tried
};

// Allows every rule of the (normalised) list that the firewall does not
// allow yet: `ufw allow PORT/PROTO comment "KELB TAK"` (ranges as A:B), or
// `firewall-cmd --permanent --add-port=PORT/PROTO` (ranges as A-B) and, once
// something was added, `firewall-cmd --reload`. With no active firewall
// nothing runs and the method is "none".
Opened Open(const std::vector<Rule>& rules, const Machine& m = {});

struct Closed {
  std::string method;
  std::vector<Rule> left;      // rules whose removal failed
  std::optional<Error> error;  // the first failure
};

// Removes the given rules: `ufw delete allow PORT/PROTO`, or
// `firewall-cmd --permanent --remove-port=...` and `firewall-cmd --reload`.
// method names the firewall the rules were opened in; empty: the one
// Detect finds. A rule that is not there counts as removed.
Closed Close(const std::vector<Rule>& rules, std::string_view method = {}, const Machine& m = {});

struct Labelled {
  std::string method;
  std::vector<Rule> rules;  // the ufw rules that carry the comment "KELB TAK"
};

// The program's rules as the firewall itself marks them, for a removal
// without a record: ufw's rules with the comment "KELB TAK". firewalld keeps
// no mark, so with it the list is empty.
Labelled FindLabelled(const Machine& m = {});

}  // namespace kelb::firewall
