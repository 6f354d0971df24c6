/*
 * Looks up entries of the constant collection table, builds their paths below the data directory
 * and picks the next numeric key.
 */
#include "store/catalog.hpp"

#include <charconv>
#include <limits>

namespace kelb::store {

const CatalogEntry* FindCatalogEntry(std::string_view name) {
  for (const auto& e : catalog::kAll) {
    // Points into the constant table, so it stays valid for the whole run.
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::string CatalogPath(const std::string& dataDir, const CatalogEntry& e) {
  return dataDir + "/" + std::string(e.file);
}

Status MakeCatalogBlobs(const std::string& dataDir, const CatalogEntry& e) {
  if (e.blobs.empty()) return Ok();
  return FileSystem::Default().MkdirAll(dataDir + "/" + std::string(e.blobs), 0755);
}

// Keys "3", "+7" and "x" give 8; negative keys never raise max above 0.
int64_t NextID(const std::vector<std::string>& keys) {
  int64_t max = 0;
  for (const auto& k : keys) {
    std::string_view s = k;
    if (s.starts_with('+')) s.remove_prefix(1);  // a sign is part of a decimal integer
    int64_t v;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || r.ec != std::errc{} || r.ptr != s.data() + s.size()) continue;
    // Rejects "+-5", whose rest would parse.
    if (s.starts_with('-') && k.starts_with('+')) continue;
    // The largest int64_t is skipped because adding 1 would overflow.
    if (v > max && v < std::numeric_limits<int64_t>::max()) max = v;
  }
  return max + 1;
}

}  // namespace kelb::store
