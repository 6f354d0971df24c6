/*
 * Exercises a blob store that files bytes under the SHA-256 of their content. Content goes in
 * through a source that is called until it returns 0, or as a string, and comes back by hash as a
 * path, a size, a whole string or a range. The tests open a store in a temporary folder of their
 * own and check both the answers and the files on disk. Put and PutBytes store in one step; Stage
 * followed by Commit splits the write, so that the usage figure can be seen between the two.
 * Leftover .upload- files in the root reveal a write that did not clean up.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "helpers.hpp"
#include "store/blobs.hpp"

namespace kelb::store {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The digests of no bytes at all and of "abc". Comparing them with the returned hashes pins the
// algorithm and the lower-case hex form.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::unique_ptr<Blobs> openBlobs(const std::string& dir) {
  auto b = Blobs::Open(dir);
  EXPECT_TRUE(b) << b.error().message();
  return std::move(*b);
}

// A source of n bytes of 'x' that counts what was read from it.
Source counted(int64_t n, int64_t& read) {
  // The caller's counter is also the source's position, so it must outlive the source and be set
  // to 0 before the next use. With n = 1000 and 960 already read, a request for 64 bytes gets 40,
  // and the one after it gets 0, the end.
  return [n, &read](char* buf, size_t want) -> Result<size_t> {
    const auto k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), n - read));
    std::memset(buf, 'x', k);
    read += static_cast<int64_t>(k);
    return k;
  };
}

// Looks in the root itself and does not descend into the folders that hold the blobs. The iterator
// throws when the folder is missing, so dir must exist.
std::vector<std::string> uploads(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".upload-")) out.push_back(e.path());
  }
  return out;
}

TEST(Blobs, HashesAndPaths) {
  TempDir dir;
  auto b = openBlobs(dir / "files");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "files"));
  EXPECT_TRUE(ValidHash(kAbcHash));
  std::string upper(kAbcHash);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(ValidHash(upper));
  // Path folds the case although ValidHash refuses upper case: the folder is the first two digits,
  // ba, and the file name is the whole hash in lower case.
  EXPECT_EQ(b->Path(upper), dir / "files/ba/" + std::string(kAbcHash));
  ASSERT_EQ(b->PutBytes("abc").value(), kAbcHash);
  EXPECT_TRUE(b->Exists(upper));
  EXPECT_EQ(b->Size(kAbcHash), 3);
  EXPECT_EQ(ReadFile(b->Path(kAbcHash)), "abc");
  EXPECT_EQ(testing::Mode(b->Path(kAbcHash)), 0600u);

  // One digit short, one too many, a letter past f, and a two-byte UTF-8 letter at the end. The
  // last two are 64 bytes long, so a check of the length alone would let them through.
  const std::string bad[] = {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                             std::string(62, 'a') + "\xc3\xa9"};
  for (const auto& h : bad) {
    EXPECT_EQ(b->Path(h), "");
    EXPECT_TRUE(b->OpenBlob(h).error().Is(ErrNotFound));
    EXPECT_TRUE(b->Read(h).error().Is(ErrNotFound));
    EXPECT_FALSE(b->Exists(h));
    EXPECT_EQ(b->Size(h), -1);
    EXPECT_TRUE(b->Delete(h));
  }
  // A well-formed hash that was not stored gives the same error as a malformed one.
  EXPECT_TRUE(b->Read(kEmptyHash).error().Is(ErrNotFound));
  EXPECT_EQ(b->Read(kEmptyHash).error().message(), "store: not found");
}

TEST(Blobs, SizeLimit) {
  TempDir dir;
  auto b = openBlobs(dir.path());
  int64_t read = 0;
  // The limit is inclusive: 1000 bytes pass a limit of 1000.
  auto ok = b->Put(counted(1000, read), 1000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size, 1000);
  EXPECT_EQ(b->Size(ok->hash), 1000);

  read = 0;
  auto big = b->Put(counted(1 << 20, read), 1000);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "store: file larger than 1000 bytes");
  EXPECT_EQ(read, 1001);  // read no further than the limit and one byte
  EXPECT_TRUE(uploads(dir.path()).empty());
  EXPECT_EQ(b->GetUsage().files, 1);

  // Zero and negative limits both mean no limit. The second round stores the same 300000 bytes
  // again and must report the full size too.
  for (int64_t limit : {0, -5}) {
    read = 0;
    auto any = b->Put(counted(300000, read), limit);
    ASSERT_TRUE(any);
    EXPECT_EQ(any->size, 300000);
  }
  read = 0;
  auto empty = b->Put(counted(0, read), 10);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->hash, kEmptyHash);
  EXPECT_EQ(empty->size, 0);
}

TEST(Blobs, StoringAgainLeavesTheBlobUntouched) {
  TempDir dir;
  auto b = openBlobs(dir.path());
  ASSERT_TRUE(b->PutBytes("abc"));
  const std::string path = b->Path(kAbcHash);
  // An old modification time is set by hand; a Put that rewrote or replaced the file would move it
  // away from 1000000000.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  int64_t read = 0;
  // The content is known to be a repeat once the source has been read to its end, so the result
  // must carry hash and size as for a new blob, and no upload may stay behind.
  auto again = b->Put(
      [&](char* buf, size_t n) -> Result<size_t> {
        if (read > 0) return size_t{0};
        std::memcpy(buf, "abc", 3);
        read = 3;
        return size_t{3};
      },
      0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hash, kAbcHash);
  EXPECT_EQ(again->size, 3);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_TRUE(uploads(dir.path()).empty());
}

TEST(Blobs, FailuresLeaveNothingBehind) {
  TempDir dir;
  auto b = openBlobs(dir / "files");
  auto failing =
      b->Put([](char*, size_t) -> Result<size_t> { return std::unexpected(Error("source broke")); }, 0);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "source broke");
  EXPECT_TRUE(uploads(dir / "files").empty());

  // With the root gone under an open store the upload file cannot be made. The error names that
  // file, and the root is not made again.
  std::filesystem::remove_all(dir / "files");
  auto gone = b->PutBytes("abc");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find(".upload-"), std::string::npos) << gone.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir / "files"));
}

TEST(Blobs, DeleteAndUsage) {
  TempDir dir;
  const std::string root = dir / "files";
  WriteFile(root + "/.upload-left-by-a-crash", "partial");
  // What lies in the folder at the first count: blobs only, by their names.
  WriteFile(root + "/AB/" + std::string(64, 'A'), "upper case names do not count");
  // The one entry that counts: 64 lower-case hex digits make a valid name, and the folder around
  // it need not match the first two. Its 7 bytes are the starting figure.
  WriteFile(root + "/elsewhere/" + std::string(64, 'c'), "1234567");
  // A directory is no blob, even with a valid hash as its name.
  std::filesystem::create_directories(root + "/" + std::string(64, 'd'));
  auto b = openBlobs(root);
  EXPECT_TRUE(uploads(root).empty());  // removed at opening
  auto u = b->GetUsage();
  EXPECT_EQ(u.files, 1);
  EXPECT_EQ(u.bytes, 7);

  // From then on every change moves the figure at once; storing the same
  // bytes again or deleting twice counts once.
  ASSERT_TRUE(b->PutBytes("abc"));
  ASSERT_TRUE(b->PutBytes("abc"));
  ASSERT_TRUE(b->PutBytes(""));
  u = b->GetUsage();
  EXPECT_EQ(u.files, 3);
  EXPECT_EQ(u.bytes, 3 + 0 + 7);
  auto staged = b->Stage(
      [done = false](char* buf, size_t n) mutable -> Result<size_t> {
        if (done || n < 4) return size_t{0};
        done = true;
        std::memcpy(buf, "four", 4);
        return size_t{4};
      },
      0);
  ASSERT_TRUE(staged);
  EXPECT_EQ(b->GetUsage().files, 3) << "a staged blob is not stored yet";
  ASSERT_TRUE(b->Commit(*staged));
  EXPECT_EQ(b->GetUsage().bytes, 3 + 0 + 7 + 4);

  ASSERT_TRUE(b->Delete(kAbcHash));
  ASSERT_TRUE(b->Delete(kAbcHash));
  EXPECT_FALSE(b->Exists(kAbcHash));
  // The second Delete succeeds but takes nothing off: 4 files less one are 3, and 14 bytes less
  // the 3 of "abc" are 11.
  u = b->GetUsage();
  EXPECT_EQ(u.files, 3);
  EXPECT_EQ(u.bytes, 0 + 7 + 4);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/ba"));
  auto missing = openBlobs(dir / "nothing-here");
  // A root that vanished after opening counts as empty.
  std::filesystem::remove_all(dir / "nothing-here");
  EXPECT_EQ(missing->GetUsage().files, 0);
}

TEST(Blobs, OpenReadsRanges) {
  TempDir dir;
  auto b = openBlobs(dir.path());
  std::string data(100000, '\0');
  // The pattern repeats after 256 bytes, so a read from a wrong offset shows unless it is off by a
  // multiple of 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  auto hash = b->PutBytes(data);
  ASSERT_TRUE(hash);
  auto r = b->OpenBlob(*hash);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Size(), 100000);
  // A range is clipped at the end of the blob: 10 of the 100 bytes asked for remain. Starting
  // exactly at the end gives an empty text, not an error.
  EXPECT_EQ(r->ReadRange(99990, 100).value(), data.substr(99990));
  EXPECT_EQ(r->ReadRange(100000, 5).value(), "");
  EXPECT_EQ(r->ReadRange(5, 10).value(), data.substr(5, 10));
  ASSERT_TRUE(r->Seek(50000));
  char buf[16];
  ASSERT_EQ(r->Read(buf, 16).value(), 16u);
  EXPECT_EQ(std::string(buf, 16), data.substr(50000, 16));
  EXPECT_EQ(b->Read(*hash).value(), data);
}

TEST(Blobs, PutAndDeleteOfOneHashAreSerialised) {
  TempDir dir;
  auto b = openBlobs(dir.path());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Threads 0 and 2 store, threads 1 and 3 store and then delete, all on one hash. A blob may
    // vanish right after a put found it, and the calls must succeed all the same.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          if (!b->PutBytes("same bytes")) failures++;
        } else if (!b->Delete(b->PutBytes("same bytes").value_or(""))) {
          failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(uploads(dir.path()).empty());
}

}  // namespace
}  // namespace kelb::store
