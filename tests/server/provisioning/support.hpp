// Archives and files of the provisioning tests, read with the tools a person
// would use on them: Python's zipfile, unzip, xmllint, openssl and keytool.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/identity/proc.hpp"
#include "zip/zip.hpp"
#include "support/paths.hpp"

namespace kelb::server::testing {

inline std::string saveFile(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

// The entry names in archive order, read from the archive by Python, after
// checking what every archive of the server must be: deflated files with
// their local time, no directories, no comment, every CRC right, and
// unzip -t and zipinfo -v content with it.
inline std::vector<std::string> checkedEntries(const std::filesystem::path& dir, const std::string& archive) {
  std::string file = saveFile(dir / "check.zip", archive);
  auto r = runCommand(std::string(kPython) + " " + shellQuote(::kelb::testing::SourceDir() + "/tests/zip/zip_check.py") +
                      " " + shellQuote(file));
  EXPECT_EQ(r.rc, 0) << r.out;
  std::vector<std::string> names;
  std::string_view out = r.out;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    if (line == "comment=0" || line == "testzip=None") continue;
    size_t bar = line.find('|');
    EXPECT_NE(bar, std::string_view::npos) << line;
    names.emplace_back(line.substr(0, bar));
    EXPECT_TRUE(line.substr(bar).starts_with("|8|file|True|")) << line;
    EXPECT_TRUE(line.ends_with("|True")) << line;
  }
  EXPECT_NE(r.out.find("comment=0\ntestzip=None\n"), std::string::npos) << r.out;
  auto t = runCommand("unzip -tq " + shellQuote(file) + " 2>&1");
  EXPECT_EQ(t.rc, 0) << t.out;
  auto info = runCommand("zipinfo -v " + shellQuote(file) + " 2>&1");
  EXPECT_EQ(info.rc, 0) << info.out;
  return names;
}

inline std::string entry(const std::string& archive, std::string_view name) {
  auto r = zip::Reader::FromMemory(archive);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return {};
  auto i = r->Find(name);
  EXPECT_TRUE(i) << "no entry " << name;
  if (!i) return {};
  auto data = r->Read(*i, 1 << 26);
  EXPECT_TRUE(data);
  return data ? *data : std::string();
}

// Each text is pure ASCII and well-formed XML (one xmllint for all).
inline void expectWellFormedASCII(const std::filesystem::path& dir, const std::vector<std::string>& xmls) {
  std::string files;
  for (size_t i = 0; i < xmls.size(); ++i) {
    for (unsigned char c : xmls[i]) {
      EXPECT_LT(c, 0x80) << "not pure ASCII";
      if (c >= 0x80) break;
    }
    files += " " + shellQuote(saveFile(dir / ("check" + std::to_string(i) + ".xml"), xmls[i]));
  }
  auto r = runCommand("xmllint --noout" + files + " 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
}
inline void expectWellFormedASCII(const std::filesystem::path& dir, const std::string& xml) {
  expectWellFormedASCII(dir, std::vector<std::string>{xml});
}

}  // namespace kelb::server::testing
