// The federation file filter: files that must not travel between servers
// (device preference files by default), by name or inside a zip archive.
#include <algorithm>
#include <fstream>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "server/federation/federation.hpp"
#include "zip/zip.hpp"

namespace kelb::server {

namespace {

// From the last "." to the end, unless a path separator follows it.
std::string extensionOf(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return ascii::Lower(name.substr(dot + 1));
}

std::vector<std::string> blockedExtensions(const FederationFileFilter& f) {
  std::vector<std::string> out;
  for (const std::string& e : f.extensions) {
    std::string_view v = e;
    if (v.starts_with('.')) v.remove_prefix(1);
    out.push_back(ascii::Lower(v));
  }
  if (out.empty()) out.push_back("pref");
  return out;
}

bool listed(const std::vector<std::string>& exts, std::string_view name) {
  const std::string ext = extensionOf(name);
  return !ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end();
}

// An archive's listing: none when the bytes are no zip archive at all;
// unreadable when they look like one but libzip cannot list them, or hold
// more entries than kMaxZipEntries (a listing must stay bounded work).
struct Listing {
  bool archive = false;
  bool readable = true;
  std::vector<std::string> names;
};

// The local file header or the end record of an empty archive.
bool looksLikeZip(std::string_view head) {
  return head.starts_with(std::string_view("PK\x03\x04", 4)) ||
         head.starts_with(std::string_view("PK\x05\x06", 4));
}

Listing listingOf(Result<zip::Reader> r, bool looksZip) {
  Listing out;
  if (!r) {
    out.archive = looksZip;
    out.readable = !looksZip;
    return out;
  }
  out.archive = true;
  if (r->Count() > kMaxZipEntries) {
    out.readable = false;
    return out;
  }
  auto names = r->Names();
  if (!names) {
    out.readable = false;
    return out;
  }
  out.names = std::move(*names);
  return out;
}

bool blockedListing(const std::vector<std::string>& exts, const Listing& l) {
  if (!l.readable) return true;
  return std::any_of(l.names.begin(), l.names.end(), [&](const std::string& n) { return listed(exts, n); });
}

std::string fileHead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char buf[4] = {};
  in.read(buf, sizeof buf);
  return std::string(buf, static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
}

}  // namespace

std::optional<std::vector<std::string>> zipEntryNames(std::string_view bytes) {
  if (auto names = zip::CentralNames(bytes, kMaxZipEntries)) return names;
  Listing l = listingOf(zip::Reader::FromBytes(bytes), looksLikeZip(bytes));
  if (!l.archive || !l.readable) return std::nullopt;
  return std::move(l.names);
}

std::optional<std::vector<std::string>> zipEntryNamesPath(const std::string& path) {
  Listing l = listingOf(zip::Reader::FromFile(path), looksLikeZip(fileHead(path)));
  if (!l.archive || !l.readable) return std::nullopt;
  return std::move(l.names);
}

bool fileBlocked(const FederationFileFilter& f, std::string_view name, std::string_view bytes) {
  if (!f.enabled) return false;
  const std::vector<std::string> exts = blockedExtensions(f);
  if (listed(exts, name)) return true;
  if (auto names = zip::CentralNames(bytes, kMaxZipEntries))
    return blockedListing(exts, Listing{true, true, std::move(*names)});
  return blockedListing(exts, listingOf(zip::Reader::FromBytes(bytes), looksLikeZip(bytes)));
}

bool fileBlockedPath(const FederationFileFilter& f, std::string_view name, const std::string& path) {
  if (!f.enabled) return false;
  const std::vector<std::string> exts = blockedExtensions(f);
  if (listed(exts, name)) return true;
  // libzip reads the central directory from the file: the archive is never
  // loaded whole.
  return blockedListing(exts, listingOf(zip::Reader::FromFile(path), looksLikeZip(fileHead(path))));
}

}  // namespace kelb::server
