/*
 * Turns pattern texts into the segments and endings the routing tree is built from, and splits or
 * cleans request paths. Literals of a pattern and segments of a path are decoded by the same
 * helper, after the split at "/", so registration and lookup compare like with like and an escaped
 * slash stays inside its segment. Cleaning is apart from matching: splitPath resolves no dot
 * segments, so a caller that wants them resolved runs cleanPath first.
 */
#include "server/http/router.hpp"

#include <cctype>

#include "server/http/request.hpp"

namespace kelb::server {

namespace {

// A digit may not come first: "a1" passes, "1a" fails. The cast matters because std::isalpha is
// undefined for negative char values.
bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok = std::isalpha(c) || c == '_' || (i > 0 && std::isdigit(c));
    if (!ok) return false;
  }
  return true;
}

// Case is kept and the router compares methods exactly, so a pattern written with "get" does not
// answer a GET request.
bool validMethod(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

// A bad escape falls back to the raw text, so decoding never makes a pattern or a path fail.
std::string decodeSegment(std::string_view seg) {
  auto d = unescapePath(seg);
  return d ? std::move(*d) : std::string(seg);
}

}  // namespace

// The rest name goes last because Parse accepts it only as the final segment.
std::vector<std::string> Pattern::valueNames() const {
  std::vector<std::string> out;
  for (const auto& s : segments) {
    if (s.kind == Kind::Value) out.push_back(s.text);
  }
  if (end == End::Rest) out.push_back(restName);
  return out;
}

// Stops at the first mistake. "GET /a/{b}/{c...}" gives the literal "a", the value "b", end Rest
// and restName "c": a final marker is kept in end, not in segments.
Result<Pattern> Pattern::Parse(std::string_view text) {
  Pattern p;
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  size_t sp = t.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    std::string_view m = t.substr(0, sp);
    if (!validMethod(m)) return Failf("http: bad method in pattern {:?}", std::string(text));
    p.method = std::string(m);
    t.remove_prefix(sp);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  }
  if (t.empty() || t.front() != '/')
    return Failf("http: pattern {:?} does not begin with /", std::string(text));
  p.path = std::string(t);
  std::string_view rest = t.substr(1);
  // A trailing slash leaves an empty last part: "/a/" splits into "a" and "", which becomes a
  // subtree below "a". "/" alone gives one empty part, hence a subtree without segments that
  // covers every path.
  std::vector<std::string_view> parts;
  while (true) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto bad = [&](std::string_view why) { return Failf("http: pattern {:?}: {}", std::string(text), why); };
  std::vector<std::string> seen;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view seg = parts[i];
    bool last = i + 1 == parts.size();
    if (seg.empty()) {
      if (!last) return bad("empty segment");
      p.end = End::Subtree;
      break;
    }
    if (seg.front() != '{') {
      if (seg.find_first_of("{}") != std::string_view::npos) return bad("braces inside a segment");
      p.segments.push_back({Kind::Literal, decodeSegment(seg)});
      continue;
    }
    // This also refuses a lone "{", so the subtraction of 2 below cannot wrap around.
    if (seg.back() != '}') return bad("unclosed brace");
    std::string_view inner = seg.substr(1, seg.size() - 2);
    // Must come before the name check, which would refuse "$".
    if (inner == "$") {
      if (!last) return bad("{$} not at the end");
      p.end = End::Slash;
      break;
    }
    bool multi = inner.ends_with("...");
    if (multi) inner.remove_suffix(3);
    // Also catches "{}", "{...}" and "{a}{b}", whose inner text is "a}{b".
    if (!validName(inner)) return bad("bad value name");
    for (const auto& n : seen) {
      if (n == inner) return bad("duplicate value name");
    }
    seen.emplace_back(inner);
    if (multi) {
      if (!last) return bad("{name...} not at the end");
      p.end = End::Rest;
      p.restName = std::string(inner);
      break;
    }
    p.segments.push_back({Kind::Value, std::string(inner)});
  }
  p.text_ = p.method.empty() ? p.path : p.method + " " + p.path;
  return p;
}

// The result has at least one element: "/" and the empty path both give one empty segment, and
// "/a/b/" gives "a", "b" and "". The lookup tells "/a/" from "/a" by that last empty segment.
std::vector<std::string> splitPath(std::string_view escapedPath) {
  std::string_view p = escapedPath;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::vector<std::string> out;
  out.reserve(8);
  while (true) {
    size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    if (seg.find('%') == std::string_view::npos) {
      out.emplace_back(seg);
    } else {
      out.push_back(decodeSegment(seg));
    }
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// Segments are judged by their decoded form but put back as they were sent. "/a/./b/../c" keeps
// "a", drops ".", adds and removes "b", then adds "c", giving "/a/c".
std::optional<std::string> cleanPath(std::string_view escapedPath) {
  std::string_view p = escapedPath;
  if (p.empty() || p.front() != '/') return std::string("/") + std::string(p);
  // Nearly every path is clean; only these can hold an empty, "." or ".." segment.
  if (p.find("//") == std::string_view::npos && p.find("/.") == std::string_view::npos &&
      p.find("%2e") == std::string_view::npos && p.find("%2E") == std::string_view::npos)
    return std::nullopt;
  p.remove_prefix(1);
  std::vector<std::string_view> raw;
  while (true) {
    size_t slash = p.find('/');
    raw.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  bool dirty = false;
  std::vector<std::string_view> kept;
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string d = decodeSegment(raw[i]);
    bool last = i + 1 == raw.size();
    // An empty last segment is just the trailing slash, so it does not make the path dirty.
    if (d.empty()) {
      if (!last) dirty = true;
      continue;
    }
    if (d == ".") {
      dirty = true;
      continue;
    }
    if (d == "..") {
      dirty = true;
      // With nothing left to remove, ".." is dropped, so the result never climbs above "/".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    // The raw text is kept so that an escaped slash does not turn into a separator in the result.
    kept.push_back(raw[i]);
  }
  if (!dirty) return std::nullopt;
  std::string out = "/";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  // A final dot segment names a directory, so "/a/b/.." becomes "/a/". The root already ends in
  // its slash and gets no second one.
  std::string lastDecoded = decodeSegment(raw.back());
  bool trailing = lastDecoded.empty() || lastDecoded == "." || lastDecoded == "..";
  if (trailing && out != "/") out.push_back('/');
  return out;
}

}  // namespace kelb::server
