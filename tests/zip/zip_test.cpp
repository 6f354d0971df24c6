// The zip writer and reader against the tools people open archives with:
// Python's zipfile, Info-ZIP's unzip and zipinfo.
#include "zip/zip.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "server/identity/proc.hpp"
#include "support/paths.hpp"

namespace kelb::zip {
namespace {

namespace fs = std::filesystem;
using server::testing::runCommand;
using server::testing::shellQuote;

// Each test gets an empty working directory and a fixed time zone, and both are undone afterwards.
// The tests write archives there, then hand their paths to outside tools and to the Reader.
class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once apart. Tests within one process reuse
    // the same path, which works because TearDown removes it.
    dir_ = fs::path(::testing::TempDir()) / ("kelb-zip-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // A zone far from UTC, so that a DOS time written in UTC instead of
    // local time shows; the child processes inherit it.
    const char* tz = std::getenv("TZ");
    // Copied into a string because setenv may invalidate the pointer getenv returned. An unset
    // variable is kept as nullopt, distinct from one set to empty, so TearDown can restore either
    // state.
    oldTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
  }
  void TearDown() override {
    if (oldTZ_) {
      ::setenv("TZ", oldTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    fs::remove_all(dir_);
  }
  std::string save(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a child process opens the path.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  static std::string python(const std::string& file) {
    auto r = runCommand(std::string(server::testing::kPython) + " " +
                        shellQuote(::kelb::testing::SourceDir() + "/tests/zip/zip_check.py") + " " + shellQuote(file));
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The output is still returned and compared by the caller.
    EXPECT_EQ(r.rc, 0) << r.out;
    return r.out;
  }
  fs::path dir_;
  std::optional<std::string> oldTZ_;
};

// The fixed seed makes the bytes the same on every run; each draw gives its low eight bits. Such
// data barely compresses, if at all.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The entries cover empty data, data that does not compress, a long run, a non-ASCII name and a
// repeated name, and all of them must come back in the order given.
TEST_F(ZipTest, EntriesInOrderDeflatedWithLocalTimesAndNothingElse) {
  std::vector<zipEntry> entries{
      {"MANIFEST/manifest.xml", "<MissionPackageManifest version=\"2\"/>"},
      {"certs/empty.pref", ""},
      {"certs/random.p12", randomBytes(100000, 1)},
      {"cert/caf\xC3\xA9 \xE2\x82\xAC.txt", std::string(50000, 'a')},
      {"certs/empty.pref", "the same name again"},
  };
  auto z = buildZip(entries);
  ASSERT_TRUE(z) << z.error().message();
  std::string file = save("layout.zip", *z);

  std::string want;
  // One line per entry in the form the script prints; the second entry gives
  // "certs/empty.pref|8|file|True|0|True". Even empty data is expected with method 8.
  for (const auto& e : entries) want += e.Name + "|8|file|True|" + std::to_string(e.Data.size()) + "|True\n";
  want += "comment=0\ntestzip=None\n";
  EXPECT_EQ(python(file), want);

  auto t = runCommand("unzip -tq " + shellQuote(file) + " 2>&1");
  EXPECT_EQ(t.rc, 0) << t.out;
  auto info = runCommand("zipinfo -v " + shellQuote(file) + " 2>&1");
  EXPECT_EQ(info.rc, 0) << info.out;
  EXPECT_NE(info.out.find("extended local header:                          yes"), std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("file system or operating system of origin:      Unix"), std::string::npos);
  EXPECT_EQ(info.out.find("The zipfile comment is"), std::string::npos) << info.out;

  auto r = Reader::FromMemory(*z);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Count(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto st = r->Stat(i);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->name, entries[i].Name);
    EXPECT_EQ(st->method, 8);
    // A UTC time stored as if local would read back five and a half hours old in this zone and
    // fail. The minute leaves room for the two-second steps of DOS times and for slow runs.
    EXPECT_LE(std::chrono::system_clock::now() - st->modified, std::chrono::minutes(1));
    // The limit is exactly the entry's size, so this also shows that the limit is inclusive, down
    // to zero for the empty entry.
    auto data = r->Read(i, entries[i].Data.size());
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(*data, entries[i].Data);
  }
  // Two entries have this name, at 1 and 4; the first one is found.
  EXPECT_EQ(r->Find("certs/empty.pref"), 1u);
  EXPECT_EQ(r->Find("nope"), std::nullopt);
}

TEST_F(ZipTest, StreamedToAFileWithUnknownSizesAndManyEntries) {
  std::string path = (dir_ / "big.zip").string();
  auto f = FileSink::Create(path);
  ASSERT_TRUE(f) << f.error().message();
  Writer w((*f)->sink());
  // An entry of unknown length written in pieces carries ZIP64 sizes.
  ASSERT_TRUE(w.Begin("db/users.jsonl", kUnknownSize));
  std::string whole;
  for (int i = 0; i < 40; ++i) {
    // Even pieces are runs of one letter and odd ones are random, so the stream keeps switching
    // between easy and hard data. Forty pieces of 100000 bytes give the 4000000 expected below.
    std::string piece = i % 2 ? randomBytes(100000, i) : std::string(100000, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(w.Write(piece));
    whole += piece;
  }
  ASSERT_TRUE(w.End());
  // More than 65535 entries need the ZIP64 end records.
  constexpr int kMany = 66000;
  for (int i = 0; i < kMany; ++i) ASSERT_TRUE(w.Add("n/" + std::to_string(i), std::to_string(i)));
  ASSERT_TRUE(w.Finish());
  // Closed before the size is checked and before other programs read the file.
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(fs::file_size(path), w.Offset());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  std::string out = python(path);
  EXPECT_TRUE(out.starts_with("db/users.jsonl|8|file|True|4000000|True\nn/0|8|file|True|1|True\n"))
      << out.substr(0, 300);
  EXPECT_TRUE(out.ends_with("n/65999|8|file|True|5|True\ncomment=0\ntestzip=None\n"));
  auto t = runCommand("unzip -tq " + shellQuote(path) + " 2>&1");
  EXPECT_EQ(t.rc, 0) << t.out;

  auto r = Reader::FromFile(path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Count(), kMany + 1u);
  auto data = r->Read(0, 1 << 30);
  ASSERT_TRUE(data);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(*data == whole);
  // The streamed entry takes index 0, so "n/i" sits at i + 1 and index 66000 holds "65999".
  EXPECT_EQ(r->Read(kMany, 10), std::to_string(kMany - 1));
}

TEST_F(ZipTest, IncompressibleDataCostsNoSearchAndTextAfterItStillShrinks) {
  const std::string random = randomBytes(2 << 20, 9);
  std::string text;
  while (text.size() < (2u << 20)) text += "<event uid=\"ANDROID-1\" type=\"a-f-G\"/>\n";
  auto z = buildZip({{"mixed", random + text}, {"random", random}});
  ASSERT_TRUE(z);
  auto r = Reader::FromMemory(*z);
  ASSERT_TRUE(r);
  auto mixed = r->Stat(0), stored = r->Stat(1);
  ASSERT_TRUE(mixed && stored);
  EXPECT_EQ(mixed->method, 8);
  EXPECT_LE(stored->compressedSize, random.size() + random.size() / 100) << "no more than the stored bytes";
  // Random bytes alone use up about the first term, so the text must shrink to under 60 percent of
  // its size. Text stored as it is would exceed the bound.
  EXPECT_LT(mixed->compressedSize, random.size() + (text.size() * 6) / 10)
      << "the level came back for the text";
  EXPECT_TRUE(r->Read(0, 8 << 20) == random + text);
  auto t = runCommand("unzip -tq " + shellQuote(save("mixed.zip", *z)) + " 2>&1");
  EXPECT_EQ(t.rc, 0) << t.out;
}

TEST_F(ZipTest, ReaderRefusesWhatPassesTheLimitOrIsDamaged) {
  auto z = buildZip({{"zeros", std::string(1 << 20, '\0')}, {"text", "hello"}});
  ASSERT_TRUE(z);
  auto r = Reader::FromMemory(*z);
  ASSERT_TRUE(r);
  // The limit counts uncompressed bytes: the zeros deflate to very little, yet their 1 MiB is
  // refused at 4096.
  auto big = r->Read(0, 4096);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrTooLarge));
  EXPECT_EQ(r->Read(1, 5), "hello");
  size_t pieces = 0;
  EXPECT_TRUE(r->ReadTo(0, 1 << 20, [&](std::string_view) {
    ++pieces;
    return Ok();
  }));
  EXPECT_GT(pieces, 1u) << "read in pieces, not whole";
  // An error from the callback ends the read and reaches the caller with its message unchanged.
  auto stop = r->ReadTo(0, 1 << 20, [](std::string_view) { return Status(Fail("disk full")); });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "disk full");

  // A changed byte in the compressed data of "text" fails its CRC check.
  std::string bad = *z;
  auto at = bad.rfind("text");  // the name in the central directory
  auto local = bad.find("text");
  ASSERT_NE(local, at);
  // Moves past the four letters of the name and ten bytes more. XOR with a nonzero value is
  // certain to change the byte. The directory is untouched, so opening still succeeds and only
  // Read fails.
  bad[local + 4 + 9 + 1] ^= 0x55;
  auto damaged = Reader::FromMemory(bad);
  ASSERT_TRUE(damaged);
  EXPECT_FALSE(damaged->Read(1, 100));

  EXPECT_FALSE(Reader::FromMemory(z->substr(0, z->size() - 10)));
  EXPECT_FALSE(Reader::FromMemory("not a zip"));
  EXPECT_FALSE(Reader::FromFile((dir_ / "missing.zip").string()));
}

TEST_F(ZipTest, CentralNamesAgreeWithTheReader) {
  std::vector<std::string> archives;
  archives.push_back(*buildZip({{"MANIFEST/manifest.xml", "<m/>"}, {"prefs/device.pref", "p"}, {"a b/ü.txt", ""}}));
  // Info-ZIP's own, with an archive comment after the end record.
  const std::string in = (dir_ / "in").string();
  fs::create_directories(in + "/sub");
  std::ofstream(in + "/one.txt") << "one";
  std::ofstream(in + "/sub/two.pref") << "two";
  const std::string made = (dir_ / "made.zip").string();
  // Changing directory first keeps the stored names relative. The -z option takes the comment from
  // standard input, and the archive is written outside the directory being packed, so it does not
  // include itself.
  auto r = runCommand("cd " + shellQuote(in) + " && echo 'a comment' | zip -q -z -r " + shellQuote(made) + " .");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::ifstream f(made, std::ios::binary);
  archives.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  // More entries than the classic end record counts: ZIP64 end records.
  std::string many;
  {
    Writer w([&](std::string_view b) {
      many.append(b);
      return Ok();
    });
    for (int i = 0; i < 66000; ++i) ASSERT_TRUE(w.Add("e" + std::to_string(i), ""));
    ASSERT_TRUE(w.Finish());
  }
  archives.push_back(many);
  for (size_t i = 0; i < archives.size(); ++i) {
    auto reader = Reader::FromMemory(archives[i]);
    ASSERT_TRUE(reader) << i;
    auto want = reader->Names();
    ASSERT_TRUE(want) << i;
    auto got = CentralNames(archives[i], 100000);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, *want) << i;
    // A cap one below the number of names makes the call fail instead of returning a shortened
    // list.
    EXPECT_FALSE(CentralNames(archives[i], want->size() - 1)) << i;
  }
  EXPECT_EQ(CentralNames(archives[0], 3)->at(2), "a b/ü.txt");
  // What is not a whole plain archive is left to the reader.
  const std::string& z = archives[0];
  // In order: empty, not an archive, last byte cut, bytes in front, the 22-byte end record
  // removed, and a byte after the end.
  for (const std::string& bad : {std::string(), std::string("not a zip"), z.substr(0, z.size() - 1),
                                 "junk" + z, z.substr(0, z.size() - 22), z + "x"})
    EXPECT_FALSE(CentralNames(bad, 100)) << bad.size();
}

TEST_F(ZipTest, WriterMisuseAndSinkFailures) {
  std::string out;
  Writer w([&](std::string_view b) {
    out.append(b);
    return Ok();
  });
  EXPECT_EQ(w.Write("x").error().message(), "zip: no entry is open");
  EXPECT_EQ(w.Begin("", 0).error().message(), "zip: empty entry name");
  // A zip header holds the name length in 16 bits, so 65535 is the longest that fits.
  EXPECT_FALSE(w.Begin(std::string(65536, 'n'), 0));
  // The refused calls above leave the writer usable, unlike a sink failure, which sticks.
  ASSERT_TRUE(w.Begin("a", 1));
  EXPECT_EQ(w.Begin("b", 1).error().message(), "zip: an entry is still open");
  EXPECT_EQ(w.Finish().error().message(), "zip: an entry is still open");
  ASSERT_TRUE(w.Write("a"));
  ASSERT_TRUE(w.End());
  ASSERT_TRUE(w.Finish());
  EXPECT_FALSE(w.Add("c", "c"));

  int calls = 0;
  Writer broken([&](std::string_view) -> Status {
    // Three calls succeed and the fourth fails, which lets the first entry through and breaks
    // within the second.
    if (++calls > 3) return Fail("no space left");
    return Ok();
  });
  ASSERT_TRUE(broken.Add("one", "1"));
  auto st = broken.Add("two", "2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no space left");
  // The failure sticks: nothing is written after it.
  EXPECT_EQ(broken.Finish().error().message(), "no space left");
  // Still four, so Finish returned the kept error without calling the sink again.
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace kelb::zip
