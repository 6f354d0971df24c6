// Small helpers shared by the route files of this folder.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "server/http/request.hpp"
#include "server/identity/mail.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

inline void writeObject(Response& w, int status, boost::json::object o) {
  writeJSON(w, status, boost::json::value(std::move(o)));
}

// The text of a JSON body member; "" when absent or not a text.
inline std::string textOf(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto* m = v.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

// A code as typed: surrounding white space and inner spaces dropped.
inline std::string typedCode(std::string_view code) {
  std::string out;
  for (char c : utf8::TrimSpace(code)) {
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace kelb::server
