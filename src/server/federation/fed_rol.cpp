/*
 * Splits a ROL program into verb, noun and body, and finds the mission a command concerns.
 * rolMissionOf runs parseROL first and decodes the body as JSON only for the two nouns that can
 * carry a mission.
 */
#include "server/federation/fed_rol.hpp"

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "server/hub/text.hpp"

namespace kelb::server {

namespace {

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The next word of s from pos on, pos moved past it.
std::string_view word(std::string_view s, size_t& pos) {
  while (pos < s.size() && space(s[pos])) ++pos;
  const size_t from = pos;
  while (pos < s.size() && !space(s[pos])) ++pos;
  return s.substr(from, pos - from);
}

}  // namespace

ROLCommand parseROL(std::string_view program) {
  std::string_view text = utf8::TrimSpace(program);
  if (text.ends_with(';')) text = utf8::TrimSpace(text.substr(0, text.size() - 1));
  ROLCommand c;
  std::string_view head = text;
  // The cut character stays in the body's part, so Create Mission {"name":"a"}; gives verb
  // "create", noun "mission" and body {"name":"a"}. Without a cut the body stays empty.
  if (const size_t cut = text.find_first_of("{\n"); cut != std::string_view::npos) {
    head = text.substr(0, cut);
    c.body = std::string(utf8::TrimSpace(text.substr(cut)));
  }
  size_t pos = 0;
  c.verb = LowerASCII(word(head, pos));
  c.noun = LowerASCII(word(head, pos));
  return c;
}

std::string rolMissionOf(std::string_view program) {
  const ROLCommand c = parseROL(program);
  if (c.noun != "mission" && c.noun != "data_feed") return {};
  auto v = json::Parse(c.body);
  if (!v || !v->is_object()) return {};
  // "missionName" wins; when it is absent, not a string or empty, "name" is tried.
  for (const char* key : {"missionName", "name"}) {
    const auto* f = v->as_object().if_contains(key);
    if (f && f->is_string() && !f->as_string().empty()) return std::string(f->as_string());
  }
  return {};
}

}  // namespace kelb::server
