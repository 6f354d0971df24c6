// The federation file filter: files that must not travel between servers
// (device preference files by default), by name or inside a zip archive.
#include <algorithm>

#include "base/utf8.hpp"
#include "server/federation/federation.hpp"
#include "zip/zip.hpp"

namespace kelb::server {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// From the last "." to the end, unless a path separator follows it.
std::string extensionOf(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return lower(name.substr(dot + 1));
}

std::vector<std::string> blockedExtensions(const FederationFileFilter& f) {
  std::vector<std::string> out;
  for (const std::string& e : f.extensions) {
    std::string_view v = e;
    if (v.starts_with('.')) v.remove_prefix(1);
    out.push_back(lower(v));
  }
  if (out.empty()) out.push_back("pref");
  return out;
}

bool listed(const std::vector<std::string>& exts, std::string_view name) {
  const std::string ext = extensionOf(name);
  return !ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end();
}

std::optional<std::vector<std::string>> namesOf(Result<zip::Reader> r) {
  if (!r) return std::nullopt;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < r->Count(); ++i) {
    auto st = r->Stat(i);
    if (!st) return std::nullopt;
    names.push_back(std::move(st->name));
  }
  return names;
}

bool blockedEntries(const std::vector<std::string>& exts,
                    const std::optional<std::vector<std::string>>& names) {
  if (!names) return false;
  return std::any_of(names->begin(), names->end(), [&](const std::string& n) { return listed(exts, n); });
}

}  // namespace

std::optional<std::vector<std::string>> zipEntryNames(std::string_view bytes) {
  return namesOf(zip::Reader::FromMemory(std::string(bytes)));
}

bool fileBlocked(const FederationFileFilter& f, std::string_view name, std::string_view bytes) {
  if (!f.enabled) return false;
  const std::vector<std::string> exts = blockedExtensions(f);
  return listed(exts, name) || blockedEntries(exts, zipEntryNames(bytes));
}

bool fileBlockedPath(const FederationFileFilter& f, std::string_view name, const std::string& path) {
  if (!f.enabled) return false;
  const std::vector<std::string> exts = blockedExtensions(f);
  return listed(exts, name) || blockedEntries(exts, namesOf(zip::Reader::FromFile(path)));
}

}  // namespace kelb::server
