// The restart marks of docs/configuration.md against the settings answer:
// changing one key alone says restartRequired exactly where the reference
// says "restart".
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>

#include "json/codec.hpp"
#include "server/frame/config_json.hpp"
#include "server/frame/config_reference.hpp"
#include "server/dashboard/settings.hpp"

namespace {

namespace bj = boost::json;

// The member a dotted path names, or null when a part is missing.
bj::value* restartRefAt(bj::value& root, const std::string& path) {
  // For "ports.https" the first round takes "ports", up to the dot at 5, and goes on from 6; the
  // second finds no dot, takes "https" and stops. The result points into root, so the caller can
  // change the member in place.
  bj::value* v = &root;
  size_t from = 0;
  while (from <= path.size()) {
    const size_t dot = path.find('.', from);
    const std::string part = path.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
    if (!v->is_object()) return nullptr;
    bj::object& o = v->as_object();
    // Checked first because operator[] would add a missing member as null.
    if (!o.contains(part)) return nullptr;
    v = &o[part];
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  return v;
}

// A different value of the same kind; false for kinds not changed here.
bool restartRefChange(const std::string& type, bj::value& v) {
  // A null or missing value counts as false, 0, 0.0, an empty string or an empty list, so such a
  // key still gets a real value: true, 1, 1.5, "x" or one entry.
  if (type == "boolean") {
    v = bj::value(!(v.is_bool() && v.as_bool()));
  } else if (type == "integer") {
    v = bj::value((v.is_int64() ? v.as_int64() : 0) + 1);
  } else if (type == "number") {
    v = bj::value((v.is_number() ? v.to_number<double>() : 0.0) + 1.5);
  } else if (type == "string") {
    v = bj::value(std::string(v.is_string() ? v.as_string().c_str() : "") + "x");
  } else if (type == "list of strings") {
    bj::array a = v.is_array() ? v.as_array() : bj::array{};
    a.push_back(bj::value("239.9.9.9:9999"));
    v = std::move(a);
  } else {
    return false;
  }
  return true;
}

// Each key is changed alone in a fresh copy of the default configuration, decoded, and compared
// with the base through restartRequired.
TEST(ConfigReference, RestartMarksMatchTheSettingsAnswer) {
  using namespace kelb::server;
  std::map<std::string_view, bool> restart;
  for (const ConfigKeyNote& n : ConfigKeyNotes()) restart[n.path] = n.restart;
  Config base = DefaultConfig();
  base.fill();
  auto text = kelb::json::Encode(base);
  ASSERT_TRUE(text);
  int checked = 0;
  for (const ConfigKeyInfo& k : ConfigKeys()) {
    // Such paths do not name one fixed member that restartRefAt could find.
    if (k.path.find('[') != std::string::npos || k.path.find('*') != std::string::npos) continue;
    bj::value root = bj::parse(*text);
    bj::value* v = restartRefAt(root, k.path);
    if (!v) {
      // Left out while empty: add it.
      const size_t dot = k.path.rfind('.');
      bj::value* parent = dot == std::string::npos ? &root : restartRefAt(root, k.path.substr(0, dot));
      if (!parent || !parent->is_object()) continue;
      v = &parent->as_object()[dot == std::string::npos ? k.path : k.path.substr(dot + 1)];
      *v = bj::parse(k.defaultValue.empty() ? "null" : k.defaultValue);
    }
    if (!restartRefChange(k.type, *v)) continue;
    // Decoding starts from a copy of the base, so the comparison sees the one changed key.
    Config changed = base;
    ASSERT_TRUE(kelb::json::Decode(bj::serialize(root), changed)) << k.path;
    ASSERT_FALSE(changed == base) << k.path << ": the change did not reach the configuration";
    // A key without a note reads as false from the map, that is, as needing no restart.
    EXPECT_EQ(restartRequired(base, changed), restart[k.path])
        << k.path << ": the settings answer and the note in src/server/frame/config_reference_notes.cpp differ";
    ++checked;
  }
  // Keys are skipped in three places above; the lower bound keeps the test from passing with
  // hardly any checked.
  EXPECT_GT(checked, 300);
}

}  // namespace
