// One message between cluster nodes: a JSON object per WebSocket text
// message, keys in the order below, every key but "t" left out when empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "json/codec.hpp"

namespace kelb::server {

struct clusterMsg {
  std::string T;                  // "hello", "members", "kv", "here", "synced", "cot", "msub"
  std::string Node, Name, URL;    // hello (Name also: here, the callsign)
  std::vector<std::string> URLs;  // members
  std::string C, K;               // kv: collection and key
  json::Raw V;                    // kv: the record as a JSON value
  bool D = false;                 // kv: a deletion
  int64_t TS = 0;                 // kv: the change's version
  std::string X;                  // cot, msub: one event as XML
  std::vector<std::string> G;     // cot: group names
  bool E = false;                 // cot: to everyone
  std::string M, Except;          // msub: mission, subscriber left out
  std::string UID;                // here
  bool On = false;                // here: connected

  static constexpr auto fields() {
    using json::omitempty;
    return std::tuple{json::field("t", &clusterMsg::T),
                      json::field("node", &clusterMsg::Node, omitempty),
                      json::field("name", &clusterMsg::Name, omitempty),
                      json::field("url", &clusterMsg::URL, omitempty),
                      json::field("urls", &clusterMsg::URLs, omitempty),
                      json::field("c", &clusterMsg::C, omitempty),
                      json::field("k", &clusterMsg::K, omitempty),
                      json::field("v", &clusterMsg::V, omitempty),
                      json::field("d", &clusterMsg::D, omitempty),
                      json::field("ts", &clusterMsg::TS, omitempty),
                      json::field("x", &clusterMsg::X, omitempty),
                      json::field("g", &clusterMsg::G, omitempty),
                      json::field("e", &clusterMsg::E, omitempty),
                      json::field("m", &clusterMsg::M, omitempty),
                      json::field("ex", &clusterMsg::Except, omitempty),
                      json::field("uid", &clusterMsg::UID, omitempty),
                      json::field("on", &clusterMsg::On, omitempty)};
  }
};

// The message's text; empty when it cannot be written (a record that is
// not JSON).
std::string encodeClusterMsg(const clusterMsg& m);
// None for a text that is not a JSON object of this form or has no type.
std::optional<clusterMsg> decodeClusterMsg(std::string_view text);

inline constexpr std::string_view kClusterCodePrefix = "kelb-tak-cluster:";

// The join code and its parts.
struct clusterCode {
  std::string url, secret, ca, caKey, name;
  static constexpr auto fields() {
    return std::tuple{json::field("url", &clusterCode::url), json::field("secret", &clusterCode::secret),
                      json::field("ca", &clusterCode::ca), json::field("caKey", &clusterCode::caKey),
                      json::field("name", &clusterCode::name)};
  }
};
std::string encodeClusterCode(const clusterCode& c);
// The code with white space removed; the user's error text on failure.
Result<clusterCode> decodeClusterCode(std::string_view text);


}  // namespace kelb::server
