// A small file system of a test's own, for what a full disk does: a tmpfs
// of a given size, or an ext4 image on a loop device where a block file
// system matters, mounted on a new folder (the tests run as root). It is
// unmounted and removed when it goes, also when the test fails.
//
//   auto disk = kelb::testing::SmallDisk::Tmpfs(40 << 20);
//   ASSERT_TRUE(disk) << disk.error().message();
//   std::string data = (*disk)->path() + "/data";
//   ASSERT_TRUE((*disk)->FillTo(0));   // nothing left
//   (*disk)->Free();                   // the room is back
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace kelb::testing {

class SmallDisk {
 public:
  static Result<std::unique_ptr<SmallDisk>> Tmpfs(std::uint64_t bytes);
  // mkfs.ext4 on an image file of bytes (no blocks kept for root), mounted
  // through a loop device.
  static Result<std::unique_ptr<SmallDisk>> Loop(std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // The mounted folder.
  const std::string& path() const { return dir_; }
  // What a writer may still put there.
  std::uint64_t FreeBytes() const;
  std::uint64_t TotalBytes() const;

  // Writes filler files into the folder until at most bytes are free; with
  // 0, until a write is refused, so that not even the end of a page is
  // left. Each call adds a filler; the bytes written.
  Result<std::uint64_t> FillTo(std::uint64_t bytes);
  // Removes every filler.
  void Free();

 private:
  SmallDisk() = default;
  std::string dir_;    // the mount point
  std::string image_;  // the loop variant's image file
  int fillers_ = 0;
};

}  // namespace kelb::testing
