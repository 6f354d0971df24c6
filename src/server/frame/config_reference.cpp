// The generator of docs/configuration.md. The keys and their nesting come
// from the JSON description (config_json.hpp), the defaults from the
// configurations the program itself starts from; what a key means and
// whether a change waits for a restart is the table in
// config_reference_notes.cpp. Built into the generator and its test only.
#include "server/frame/config_reference.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "server/frame/config_json.hpp"

namespace kelb::server {
namespace cfgref {

template <class T>
struct Seq : std::false_type {};
template <class E>
struct Seq<List<E>> : std::true_type {
  using Elem = E;
};
template <class E, class A>
struct Seq<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct Dict : std::false_type {};
template <class V, class C, class A>
struct Dict<std::map<std::string, V, C, A>> : std::true_type {
  using Value = V;
};
template <class T>
struct Opt : std::false_type {};
template <class E>
struct Opt<std::optional<E>> : std::true_type {
  using Value = E;
};

// "string" to "strings", "list of strings" to "lists of strings".
std::string Plural(const std::string& t) {
  const size_t sp = t.find(' ');
  return sp == std::string::npos ? t + "s" : t.substr(0, sp) + "s" + t.substr(sp);
}

template <class M>
std::string TypeOf() {
  if constexpr (std::same_as<M, bool>) {
    return "boolean";
  } else if constexpr (json::detail::Integer<M>) {
    return "integer";
  } else if constexpr (std::floating_point<M>) {
    return "number";
  } else if constexpr (std::same_as<M, std::string>) {
    return "string";
  } else if constexpr (Seq<M>::value) {
    return "list of " + Plural(TypeOf<typename Seq<M>::Elem>());
  } else if constexpr (Dict<M>::value) {
    return "map of " + Plural(TypeOf<typename Dict<M>::Value>());
  } else if constexpr (Opt<M>::value) {
    return TypeOf<typename Opt<M>::Value>() + " or null";
  } else if constexpr (json::Described<M>) {
    return "object";
  } else {
    return "value";
  }
}

template <class Field, class M>
std::string JsonOf(const M& v) {
  std::string out;
  if constexpr (std::is_void_v<typename Field::CodecType>) {
    if (!json::EncodeTo(out, v)) return "?";
  } else {
    if (!Field::CodecType::Encode(out, v)) return "?";
  }
  return out;
}

// Walks one record. def2 is the default made a second time: a value that
// differs between the two is made at random.
template <class T>
void WalkRecord(const T& def, const T* def2, const T* fresh, const std::string& prefix,
                std::vector<ConfigKeyInfo>& out) {
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          using M = typename F::Type;
          const M& v = def.*(f.member);
          ConfigKeyInfo k;
          k.path = prefix + std::string(f.name);
          k.type = std::is_void_v<typename F::CodecType> ? TypeOf<M>() : "time (RFC 3339)";
          const bool record = json::Described<M> && std::is_void_v<typename F::CodecType>;
          if (!record) {
            k.defaultValue = JsonOf<F>(v);
            if (def2 && JsonOf<F>(def2->*(f.member)) != k.defaultValue) k.defaultValue = "(made at random)";
            if (fresh && k.defaultValue != "(made at random)") {
              std::string fv = JsonOf<F>(fresh->*(f.member));
              if (fv != k.defaultValue) k.freshValue = std::move(fv);
            }
          }
          out.push_back(k);
          if constexpr (json::Described<M> && std::is_void_v<typename F::CodecType>) {
            WalkRecord(v, def2 ? &(def2->*(f.member)) : nullptr, fresh ? &(fresh->*(f.member)) : nullptr,
                       k.path + ".", out);
          } else if constexpr (Seq<M>::value) {
            using E = typename Seq<M>::Elem;
            if constexpr (json::Described<E>) {
              const E e{};
              WalkRecord(e, static_cast<const E*>(nullptr), static_cast<const E*>(nullptr), k.path + "[].", out);
            }
          } else if constexpr (Dict<M>::value) {
            using V = typename Dict<M>::Value;
            if constexpr (json::Described<V>) {
              const V e{};
              WalkRecord(e, static_cast<const V*>(nullptr), static_cast<const V*>(nullptr), k.path + ".*.", out);
            }
          }
        };
        (one(field), ...);
      },
      json::detail::kFields<T>);
}

std::string Cell(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '|') out += "\\|";
    else out += c;
  }
  return out;
}

std::string Code(std::string_view s) {
  if (s.empty()) return {};
  if (s.starts_with('(')) return std::string(s);  // a remark, not a value
  // A value holding a backtick is fenced with two.
  const bool tick = s.find('`') != std::string_view::npos;
  return tick ? fmt::format("`` {} ``", Cell(s)) : fmt::format("`{}`", Cell(s));
}

}  // namespace cfgref

std::vector<ConfigKeyInfo> ConfigKeys() {
  Config def = DefaultConfig();
  def.fill();
  Config def2 = DefaultConfig();
  def2.fill();
  Config fresh = FreshConfig();
  fresh.fill();
  fresh.nodeId = def.nodeId;
  fresh.meshtastic.nodeNum = def.meshtastic.nodeNum;
  std::vector<ConfigKeyInfo> out;
  cfgref::WalkRecord(def, &def2, &fresh, "", out);
  return out;
}

std::vector<std::string> ConfigReferenceProblems() {
  std::vector<std::string> problems;
  std::set<std::string, std::less<>> keys;
  for (const ConfigKeyInfo& k : ConfigKeys()) keys.insert(k.path);
  std::set<std::string_view> noted;
  for (const ConfigKeyNote& n : ConfigKeyNotes()) {
    if (!noted.insert(n.path).second) problems.push_back(fmt::format("{}: noted twice", n.path));
    if (!keys.contains(n.path)) problems.push_back(fmt::format("{}: noted but not a key of the configuration", n.path));
    if (n.meaning.empty()) problems.push_back(fmt::format("{}: no meaning", n.path));
  }
  for (const std::string& k : keys) {
    if (!noted.contains(k)) problems.push_back(fmt::format("{}: a key of the configuration without a note", k));
  }
  return problems;
}

std::string RenderConfigReference() {
  std::map<std::string_view, const ConfigKeyNote*> notes;
  for (const ConfigKeyNote& n : ConfigKeyNotes()) notes.emplace(n.path, &n);
  std::string out;
  out +=
      "# Configuration reference\n\n"
      "Every key of `config.json` in the data directory. This page is generated from the program's own\n"
      "description of the configuration; do not edit it by hand. After a change to the configuration or to\n"
      "the notes in `src/server/frame/config_reference_notes.cpp`, regenerate it with `make config-reference`\n"
      "(which runs `build/config-reference > docs/configuration.md`); the test `ConfigReference.*` fails\n"
      "while it differs.\n\n"
      "- **Default** is the value a key takes when it is missing from `config.json`. A hand-written file\n"
      "  therefore keeps every listener and service whose default is on (the multicast mesh, the video\n"
      "  server, voice, the call relay) unless it turns them off.\n"
      "- **New installation** is the value written into the `config.json` that the first start creates,\n"
      "  where it differs from the default (only the encrypted ports and the WebSocket port listen there,\n"
      "  and nothing is anonymous).\n"
      "- **Restart**: \"yes\" when a change, through `PUT /api/settings`, `kelb-tak config` or an edit of the\n"
      "  file, takes effect only after the server restarts (the settings answer says `restartRequired`).\n"
      "  Other keys apply at once.\n"
      "- `name[]` stands for each entry of the list `name`, `name.*` for each member of the map `name`.\n"
      "  The defaults of keys under `[]` and `*` are those of a new entry.\n"
      "- A port of 0 turns its listener off.\n";
  // One table per top-level section in file order; the top-level values
  // together in the first, "General".
  std::vector<std::string> order{""};  // "General" first
  std::map<std::string, std::string> tables;
  for (const ConfigKeyInfo& k : ConfigKeys()) {
    const size_t cut = k.path.find_first_of(".[");
    const bool nested = cut != std::string::npos;
    const bool section = !nested && (k.type == "object" || k.type == "list of objects" ||
                                     k.type == "map of objects");
    const std::string top = nested ? k.path.substr(0, cut) : section ? k.path : std::string();
    if (!top.empty() && !tables.contains(top)) order.push_back(top);
    const auto it = notes.find(k.path);
    const ConfigKeyNote* n = it == notes.end() ? nullptr : it->second;
    tables[top] += fmt::format("| `{}` | {} | {} | {} | {} | {} |\n", k.path, k.type,
                               cfgref::Code(k.defaultValue), cfgref::Code(k.freshValue),
                               n && n->restart ? "yes" : "",
                               n ? cfgref::Cell(n->meaning) : std::string("**not described**"));
  }
  for (const std::string& top : order) {
    if (!tables.contains(top)) continue;
    out += fmt::format("\n## {}\n\n", top.empty() ? std::string("General") : "`" + top + "`");
    out += "| key | type | default | new installation | restart | meaning |\n";
    out += "|---|---|---|---|---|---|\n";
    out += tables[top];
  }
  return out;
}

}  // namespace kelb::server
