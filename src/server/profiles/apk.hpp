// The identity of an Android package (APK) read from its compiled
// manifest: Android's binary XML, read with every offset and length checked
// against the data, so that a damaged or hostile file gives empty values
// and never a read outside it.
//
//   apkDetails d = apkInfo(blobs.Path(hash));
//   if (d.Package.empty()) ...   // not an APK, or no package name
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelb::server {

// Five texts of the manifest, each empty when not found.
struct apkDetails {
  std::string Package;      // manifest/@package
  std::string VersionName;  // manifest/@versionName
  std::string VersionCode;  // manifest/@versionCode
  std::string MinSDK;       // uses-sdk/@minSdkVersion
  std::string Label;        // application/@label when it is a plain string
};

// Of AndroidManifest.xml at most this much is read.
inline constexpr uint64_t kMaxManifestBytes = 8u << 20;
// A string pool announcing more strings than this ends the parse.
inline constexpr uint32_t kMaxAXMLStrings = 100000;

// The details of the APK at path; empty ones when it is no zip archive, has
// no AndroidManifest.xml or the manifest cannot be read.
apkDetails apkInfo(const std::string& path);
// Fills d from a binary XML document; what cannot be read stays as it is.
void parseAXML(std::string_view data, apkDetails& d);
// The string of a pool at pos (UTF-8 or UTF-16, decoded to UTF-8); empty
// when it does not fit in data.
std::string readAXMLString(std::string_view data, size_t pos, bool utf8);

}  // namespace kelb::server
