// Golden vectors kept as fixtures in tests/data/takproto/vectors/: NAME.txt
// holds the message in protobuf text format (written by hand, first line
// "# <proto file> <message type>"), NAME.hex the bytes protoc encodes from it.
// The tests check our encoders against NAME.hex always, and, when protoc is
// installed, that protoc still encodes NAME.txt to NAME.hex and that protoc
// decodes our bytes to the same message. KELB_TAKPROTO_REGEN=1 rewrites the
// .hex files from protoc.
#pragma once

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "takproto/hex.hpp"
#include "support/paths.hpp"

namespace kelb::takproto::testing {

inline std::filesystem::path DataDir() {
  return std::filesystem::path(::kelb::testing::SourceDir()) / "tests/data/takproto";
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool HaveProtoc() {
  static const bool have = std::system("protoc --version >/dev/null 2>&1") == 0;
  return have;
}

// Runs protoc --encode or --decode on input; nullopt when protoc fails.
inline std::optional<std::string> Protoc(const std::string& mode, const std::string& proto,
                                         const std::string& type, const std::string& input) {
  char in[] = "/tmp/kelb-protoc-in-XXXXXX";
  char out[] = "/tmp/kelb-protoc-out-XXXXXX";
  int fi = mkstemp(in);
  int fo = mkstemp(out);
  if (fi < 0 || fo < 0) return std::nullopt;
  if (write(fi, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return std::nullopt;
  close(fi);
  close(fo);
  const std::string cmd = "protoc --proto_path='" + DataDir().string() + "' --" + mode + "=" + type + " '" +
                          (DataDir() / proto).string() + "' <" + in + " >" + out + " 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  std::string result = ReadFile(out);
  std::remove(in);
  std::remove(out);
  if (rc != 0) return std::nullopt;
  return result;
}

struct Vector {
  std::string name, proto, type, text, bytes;
};

// Loads NAME.txt and NAME.hex (regenerating the latter on request).
inline std::optional<Vector> LoadVector(const std::string& name) {
  Vector v;
  v.name = name;
  const auto dir = DataDir() / "vectors";
  v.text = ReadFile(dir / (name + ".txt"));
  if (v.text.rfind("# ", 0) != 0) return std::nullopt;
  std::istringstream head(v.text.substr(2, v.text.find('\n') - 2));
  head >> v.proto >> v.type;
  if (std::getenv("KELB_TAKPROTO_REGEN") != nullptr && HaveProtoc()) {
    auto enc = Protoc("encode", v.proto, v.type, v.text);
    if (!enc) return std::nullopt;
    std::ofstream(dir / (name + ".hex")) << HexLines(*enc);
  }
  v.bytes = Unhex(ReadFile(dir / (name + ".hex")));
  return v;
}

// With protoc installed: protoc encodes the hand-written text to the fixture
// bytes, and reads our encoding of the same message as that message.
inline void CheckWithProtoc(const Vector& v, const std::string& ours) {
  if (!HaveProtoc()) return;
  auto enc = Protoc("encode", v.proto, v.type, v.text);
  ASSERT_TRUE(enc) << v.name;
  EXPECT_EQ(Hex(*enc), Hex(v.bytes)) << v.name;
  auto fromOurs = Protoc("decode", v.proto, v.type, ours);
  auto fromText = Protoc("decode", v.proto, v.type, *enc);
  ASSERT_TRUE(fromOurs && fromText) << v.name;
  EXPECT_EQ(*fromOurs, *fromText) << v.name;
}

}  // namespace kelb::takproto::testing
