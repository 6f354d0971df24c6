/*
 * Turns the recorded routes into an OpenAPI document and writes JSON values as YAML. Operations
 * are first gathered in nested sorted maps, then moved into a JSON object, which keeps insertion
 * order; paths and methods therefore come out sorted however the routes were registered. The YAML
 * side is a recursive walk that appends to one string and passes the indentation down.
 */
#include "server/http/openapi.hpp"

#include <map>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

namespace kelb::server {

namespace bjson = boost::json;

namespace {

const char* accessName(Access a) {
  switch (a) {
    case Access::Client:
      return "client";
    case Access::User:
      return "user";
    case Access::Admin:
      return "admin";
    default:
      // Null makes openAPIDocument leave x-access out of the operation.
      return nullptr;
  }
}

// "/a/{x}/{$}" -> "/a/{x}/", "/a/{rest...}" -> "/a/{rest}".
std::string openAPIPath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p.substr(i).starts_with("{$}")) {
      // With the loop's own step this passes the three characters of "{$}"; the wildcard case
      // below passes four and puts the brace back.
      i += 2;
      continue;
    }
    if (p.substr(i).starts_with("...}")) {
      out.push_back('}');
      i += 3;
      continue;
    }
    out.push_back(p[i]);
  }
  return out;
}

// The area is the first fixed segment after "api": "/api/users/{id}" gives "users", "/api/{x}"
// gives "api", "/login" gives "login", and "/{x}" or "/" gives "root".
std::string tagOf(std::string_view path) {
  std::vector<std::string_view> segs;
  std::string_view p = path;
  while (!p.empty()) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    size_t slash = p.find('/');
    std::string_view s = p.substr(0, slash);
    if (!s.empty()) segs.push_back(s);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash);
  }
  if (segs.empty() || segs[0].starts_with('{')) return "root";
  if (segs[0] == "api" && segs.size() > 1 && !segs[1].starts_with('{')) return std::string(segs[1]);
  return std::string(segs[0]);
}

// What a handler registered for any method is handed: every method an
// operation can be described under.
constexpr std::string_view kEveryMethod[] = {"get",     "put",  "post",  "delete",
                                             "options", "head", "patch", "trace"};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void yaml(std::string& out, const bjson::value& v, int indent, bool inList);

void yamlScalar(std::string& out, const bjson::value& v) {
  if (v.is_string()) {
    out += bjson::serialize(v);  // a JSON string is a valid double-quoted YAML scalar
  } else if (v.is_null()) {
    out += "null";
  } else {
    out += bjson::serialize(v);
  }
}

bool emptyContainer(const bjson::value& v) {
  return (v.is_object() && v.get_object().empty()) || (v.is_array() && v.get_array().empty());
}

// Writes v as a block whose lines start at column indent and end with a line feed. With inList
// set, the caller has already written "- ", so the first key goes on that line without padding.
void yaml(std::string& out, const bjson::value& v, int indent, bool inList) {
  std::string pad(static_cast<size_t>(indent), ' ');
  if (v.is_object()) {
    bool first = true;
    for (const auto& kv : v.get_object()) {
      if (!(first && inList)) out += pad;
      first = false;
      out += bjson::serialize(bjson::value(kv.key()));
      out += ":";
      const auto& child = kv.value();
      // An empty container has to be written inline: the recursion would print nothing for it, and
      // the bare key would read as null.
      if (emptyContainer(child)) {
        out += child.is_object() ? " {}\n" : " []\n";
      } else if (child.is_object()) {
        out += "\n";
        yaml(out, child, indent + 2, false);
      } else if (child.is_array()) {
        out += "\n";
        // The dashes stay in the key's own column, which YAML allows, so the indent does not grow
        // here: {"a":[1]} becomes "a": with "- 1" below it.
        yaml(out, child, indent, false);
      } else {
        out += " ";
        yamlScalar(out, child);
        out += "\n";
      }
    }
  } else if (v.is_array()) {
    for (const auto& item : v.get_array()) {
      out += pad;
      out += "- ";
      if (emptyContainer(item)) {
        out += item.is_object() ? "{}\n" : "[]\n";
      } else if (item.is_object()) {
        // Two more columns are the width of "- ", so the second and later keys line up with the
        // first.
        yaml(out, item, indent + 2, true);
      } else if (item.is_array()) {
        out += "\n";
        yaml(out, item, indent + 2, false);
      } else {
        yamlScalar(out, item);
        out += "\n";
      }
    }
  } else {
    // Reached just for a scalar at the root, since both branches above write their scalars
    // themselves.
    out += pad;
    yamlScalar(out, v);
    out += "\n";
  }
}

}  // namespace

bjson::object openAPIDocument(const std::vector<RouteDoc>& docs, std::string_view version) {
  // path -> method -> operation, both in ascending order
  std::map<std::string, std::map<std::string, bjson::object>> paths;
  for (const auto& d : docs) {
    bjson::object op;
    bjson::array tags;
    tags.emplace_back(tagOf(d.path));
    op["tags"] = std::move(tags);
    op["summary"] = d.summary.empty() ? (d.method.empty() ? d.path : d.method + " " + d.path) : d.summary;
    if (!d.name.empty()) op["operationId"] = d.name;
    if (!d.params.empty()) {
      bjson::array ps;
      for (const auto& n : d.params) {
        bjson::object p;
        p["name"] = n;
        p["in"] = "path";
        p["required"] = true;
        bjson::object schema;
        schema["type"] = "string";
        p["schema"] = std::move(schema);
        ps.emplace_back(std::move(p));
      }
      op["parameters"] = std::move(ps);
    }
    bjson::object ok;
    ok["description"] = "OK";
    bjson::object responses;
    responses["200"] = std::move(ok);
    op["responses"] = std::move(responses);
    if (const char* a = accessName(d.level)) op["x-access"] = a;
    // Patterns that differ in their markers alone share an entry: "/a/{$}" and "/a/" both land on
    // "/a/".
    auto& item = paths[openAPIPath(d.path)];
    if (!d.method.empty()) {
      // Assignment replaces what is there, while try_emplace below keeps it. A route that names
      // its method thus wins over one registered for several, in either order of registration.
      item[lower(d.method)] = std::move(op);
    } else if (!d.methods.empty()) {
      // op is copied here, not moved, because each further method needs it again.
      for (const auto& m : d.methods) item.try_emplace(lower(m), op);
    } else {
      for (std::string_view m : kEveryMethod) item.try_emplace(std::string(m), op);
    }
  }
  bjson::object doc;
  doc["openapi"] = "3.1.0";
  bjson::object info;
  info["title"] = "KELB TAK API";
  info["version"] = version;
  doc["info"] = std::move(info);
  bjson::object ps;
  for (auto& [path, methods] : paths) {
    bjson::object item;
    for (auto& [m, op] : methods) item[m] = std::move(op);
    ps[path] = std::move(item);
  }
  doc["paths"] = std::move(ps);
  return doc;
}

std::string toYAML(const bjson::value& v) {
  std::string out;
  yaml(out, v, 0, false);
  return out;
}

}  // namespace kelb::server
