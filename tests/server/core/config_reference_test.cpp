// docs/configuration.md against the configuration the code describes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "server/frame/config_reference.hpp"
#include "support/paths.hpp"

namespace {

constexpr const char* kRegenerate =
    "regenerate it from the checkout with `make config-reference` "
    "(build/config-reference > docs/configuration.md)";

// Returns an empty string when the file cannot be opened. Binary mode leaves line endings as they
// are, which the exact comparison further down depends on.
std::string ReadReferenceFile() {
  std::ifstream in(::kelb::testing::SourceDir() + "/docs/configuration.md", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The keys named in the first cell of the tables: "| `key` | ...".
std::set<std::string> KeysOfReferenceFile(const std::string& text) {
  std::set<std::string> keys;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `")) continue;
    // The search starts at 3, just past the opening backtick. For "| `ports.tls` |" the closing
    // one is at 12, so the key is the 9 characters from 3.
    const size_t end = line.find('`', 3);
    if (end != std::string::npos) keys.insert(line.substr(3, end - 3));
  }
  return keys;
}

TEST(ConfigReference, EveryKeyHasANoteAndEveryNoteAKey) {
  for (const std::string& p : kelb::server::ConfigReferenceProblems()) ADD_FAILURE() << p;
}

TEST(ConfigReference, DocumentNamesExactlyTheKeysOfTheCode) {
  const std::string text = ReadReferenceFile();
  // Stops here, because with no text every key of the code would be reported as undocumented.
  ASSERT_FALSE(text.empty()) << "docs/configuration.md is missing; " << kRegenerate;
  const std::set<std::string> documented = KeysOfReferenceFile(text);
  std::set<std::string> code;
  for (const auto& k : kelb::server::ConfigKeys()) code.insert(k.path);
  // Two passes, one in each direction, so that both a key without documentation and a documented
  // key without code are reported by name.
  for (const std::string& k : code) {
    if (!documented.contains(k))
      ADD_FAILURE() << "config.json key " << k << " is not in docs/configuration.md; " << kRegenerate;
  }
  for (const std::string& k : documented) {
    if (!code.contains(k))
      ADD_FAILURE() << "docs/configuration.md names " << k << ", which the configuration no longer has; "
                    << kRegenerate;
  }
}

TEST(ConfigReference, CommittedFileIsWhatTheGeneratorPrints) {
  // A plain comparison keeps the two whole documents out of the failure output; the test above
  // already names keys that differ.
  EXPECT_TRUE(ReadReferenceFile() == kelb::server::RenderConfigReference())
      << "docs/configuration.md differs from what the code describes; " << kRegenerate;
}

TEST(ConfigReference, DefaultsComeFromTheCode) {
  // Indexed by path for the lookups below. A path that does not exist yields a blank entry from
  // operator[], so it shows up as a wrong value.
  std::map<std::string, kelb::server::ConfigKeyInfo> byPath;
  for (const auto& k : kelb::server::ConfigKeys()) byPath.emplace(k.path, k);
  ASSERT_TRUE(byPath.contains("ports.tls"));
  EXPECT_EQ(byPath["ports.tls"].defaultValue, "8089");
  EXPECT_EQ(byPath["ports.tcp"].freshValue, "0");
  EXPECT_EQ(byPath["mesh.enabled"].defaultValue, "true");
  EXPECT_EQ(byPath["mesh.enabled"].freshValue, "false");
  // A fixed text stands in for the random id; a real one would make the generated document differ
  // on each run.
  EXPECT_EQ(byPath["nodeId"].defaultValue, "(made at random)");
  EXPECT_EQ(byPath["ports"].type, "object");
  EXPECT_EQ(byPath["ports"].defaultValue, "");
  // Entries of lists and maps: their own keys, with the defaults of a new entry.
  EXPECT_EQ(byPath["peers"].type, "list of objects");
  // "[]" in a path stands for an entry of the list before it, and can occur more than once, as in
  // the tokens of a hub node.
  EXPECT_EQ(byPath["peers[].url"].type, "string");
  EXPECT_EQ(byPath["federation.federates[].groupMap"].type, "map of lists of strings");
  EXPECT_EQ(byPath["federationHub.nodes[].tokens[].created"].type, "time (RFC 3339)");
  // A default string is shown with its quotes, which tells an empty string from an object, whose
  // default is left blank.
  EXPECT_EQ(byPath["meshtastic.channels[].key"].defaultValue, "\"\"");
}

}  // namespace
