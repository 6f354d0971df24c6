// The independent tools the Meshtastic tests compare against: protoc with
// the tests' schema subset (mesh_subset.proto), protoc --decode_raw, openssl
// enc and the published schema through node. Each works on files in a
// folder of the test program's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "server/identity/proc.hpp"
#include "support/paths.hpp"

namespace kelb::meshtastic::testing {

using server::testing::runCommand;
using server::testing::shellQuote;

inline const std::string kProtoDir = ::kelb::testing::SourceDir() + "/tests/meshtastic";

// A folder of this test program's own, removed when the program ends.
inline const std::filesystem::path& WorkDir() {
  struct Dir {
    std::filesystem::path path;
    Dir() {
      std::string t = (std::filesystem::temp_directory_path() / "kelb-mesh-XXXXXX").string();
      if (::mkdtemp(t.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
      path = t;
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

inline std::filesystem::path WriteFile(const std::string& name, std::string_view data) {
  const auto p = WorkDir() / name;
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
  return p;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes protoc encodes from the text-format message of type (a message
// of mesh_subset.proto, "Position" ...).
inline std::string ProtocEncode(std::string_view type, std::string_view text) {
  const auto in = WriteFile("encode.txt", text);
  auto r = runCommand("protoc --encode=meshtastic." + std::string(type) + " -I " + shellQuote(kProtoDir) +
                      " " + shellQuote(kProtoDir + "/mesh_subset.proto") + " < " + shellQuote(in.string()));
  EXPECT_EQ(r.rc, 0) << "protoc --encode " << type << ": " << text;
  return r.out;
}

// protoc's reading of bytes without any schema.
inline std::string ProtocDecodeRaw(std::string_view bytes) {
  const auto in = WriteFile("decode.bin", bytes);
  auto r = runCommand("protoc --decode_raw < " + shellQuote(in.string()));
  EXPECT_EQ(r.rc, 0) << "protoc --decode_raw";
  return r.out;
}

}  // namespace kelb::meshtastic::testing
