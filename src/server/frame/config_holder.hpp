// The configuration in force: readers take a shared snapshot that never
// changes; writers change a private copy, fill it, save it and swap it in.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "server/frame/config.hpp"

namespace kelb::server {

class ConfigHolder {
 public:
  using Snapshot = std::shared_ptr<const Config>;
  using Mutator = std::function<Status(Config&)>;

  ConfigHolder(std::string dataDir, Config initial)
      : dataDir_(std::move(dataDir)), cfg_(std::make_shared<const Config>(std::move(initial))) {}

  // The configuration in force; cheap, safe from any thread. (The lock is
  // held for one reference-count increment; std::atomic<std::shared_ptr>
  // of GCC 12 costs the same and is not understood by ThreadSanitizer.)
  Snapshot Get() const {
    std::lock_guard lock(readMu_);
    return cfg_;
  }

  // Runs mutate on a deep copy (validation belongs in the mutator), fills
  // the copy, saves config.json atomically and then swaps it in. Changes are
  // serialised; a failing mutator or save changes nothing and is returned.
  // The caller re-applies the live settings from the returned snapshot,
  // outside any lock.
  Result<Snapshot> Update(const Mutator& mutate);

  const std::string& dataDir() const { return dataDir_; }

 private:
  std::string dataDir_;
  std::mutex writeMu_;
  mutable std::mutex readMu_;
  Snapshot cfg_;
};

}  // namespace kelb::server
