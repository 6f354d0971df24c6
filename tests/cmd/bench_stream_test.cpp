// The benchmark's stream splitter gives exactly the messages and errors of
// the TAK stream reader, whatever the mix of content and however the bytes
// are cut into reads, and finds the send-time marker where a search would.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/bench.hpp"
#include "cmd/bench_stream.hpp"
#include "takproto/frame.hpp"
#include "takproto/reader.hpp"

namespace kelb::cmd {
namespace {

// What one reader made of a stream. After a failure the messages that came before it stay, so two
// readers can be compared up to the point where they gave up.
struct Got {
  std::vector<std::pair<bool, std::string>> messages;
  bool failed = false;
  std::string error;
};

// Feeds the stream in reads of the given sizes (cycled).
Got viaBench(const std::string& bytes, const std::vector<size_t>& reads, int64_t max) {
  Got g;
  BenchStream s(max);
  size_t pos = 0, r = 0;
  auto take = [&](const BenchPiece& p) {
    g.messages.emplace_back(p.proto, std::string(p.data));
    // A marker left at kUnknown is not checked; any other must equal the offset of a plain search.
    // The search text includes the t attribute, so where a first __bench begins with x, the second
    // one is the match.
    if (!p.proto && p.marker != BenchPiece::kUnknown) {
      const size_t want = p.data.find("<__bench t=\"");
      EXPECT_EQ(p.marker, want == std::string_view::npos ? BenchPiece::kNone : want) << p.data;
    }
  };
  for (;;) {
    // Drains before testing for the end, so messages completed by the last read are still taken.
    // An unfinished message at the end is not reported.
    if (auto st = s.drain(take); !st) {
      g.failed = true;
      g.error = st.error().message();
      return g;
    }
    if (pos == bytes.size()) return g;
    auto space = s.space();
    if (!space) {
      g.failed = true;
      g.error = space.error().message();
      return g;
    }
    // The smallest of the wanted size, the free room and the bytes left. The list needs at least
    // one size above zero: an empty one would divide by zero, and zeros alone would never move
    // pos.
    const size_t n = std::min({reads[r++ % reads.size()], space->size(), bytes.size() - pos});
    std::copy_n(bytes.data() + pos, n, space->data());
    s.commit(n);
    pos += n;
  }
}

Got viaReader(const std::string& bytes, const std::vector<size_t>& reads, int64_t max) {
  Got g;
  takproto::Reader rd(max);
  size_t pos = 0, r = 0;
  for (;;) {
    for (;;) {
      // Three outcomes: an error, an empty optional when no whole message is left, or a message.
      auto m = rd.TryNext();
      if (!m) {
        g.failed = true;
        g.error = m.error().message();
        return g;
      }
      if (!*m) break;
      g.messages.emplace_back((*m)->proto, (*m)->data);
    }
    if (pos == bytes.size()) return g;
    auto space = rd.WriteSpace();
    if (!space) {
      g.failed = true;
      g.error = space.error().message();
      return g;
    }
    const size_t n = std::min({reads[r++ % reads.size()], space->size(), bytes.size() - pos});
    std::copy_n(bytes.data() + pos, n, space->data());
    rd.Commit(n);
    pos += n;
  }
}

std::string frame(std::string_view msg) {
  std::string f;
  takproto::AppendStreamFrame(f, msg);
  return f;
}

// The number goes into the uid, the callsign and the send time, so a lost or swapped message
// shows: 1 gives kelb-tak-bench-00001, BENCH-1 and a time ending in 1.
std::string position(int i) {
  return benchEvent(fmt::format("kelb-tak-bench-{:05d}", i), fmt::format("BENCH-{}", i),
                    1767225600000000000 + i, 38.9, -77.1);
}

TEST(BenchStream, SameMessagesAsTheStreamReader) {
  // Ordinary positions alternate with content that misleads a plain search: an end tag inside a
  // comment or CDATA, a nested event, a > inside an attribute, names that merely begin with event
  // or __bench, stray tags and framed messages.
  const std::vector<std::string> pieces = {
      position(1),
      "\r\n  ",
      position(2),
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" + position(3),
      "<event version=\"2.0\" uid=\"x\" type=\"t-x-c-t\"><point lat=\"0\" lon=\"0\"/><detail/></event>",
      "<event uid=\"self\"/>",
      "<event uid=\"a\"><detail><!-- </event> --><__bench t=\"5\"/></detail></event>",
      position(4),
      "<event uid=\"b\"><detail><![CDATA[</event>]]></detail></event >",
      "<event uid=\"c\"><detail><event uid=\"inner\"><detail/></event></detail></event>",
      "garbage that is no message",
      position(5),
      frame("\x12\x05hello __bench"),
      "<eventually/>",
      "</stray>",
      "<event uid=\"d\" note=\"a > b\"><detail><__bench x=\"1\" t=\"7\"/><__bench t=\"8\"/></detail></event>",
      "<event\tuid=\"tab\"><detail><__benchmark/></detail></event>",
      "<other>text</other>",
      position(6),
      frame(""),
      position(7),
  };
  std::string bytes;
  for (const auto& p : pieces) bytes += p;
  const std::vector<std::vector<size_t>> cuts = {{1},         {2},   {3},    {5, 11},  {7},
                                                 {13, 1, 64}, {100}, {4096}, {1 << 20}};
  const Got want = viaReader(bytes, {1 << 20}, 1 << 20);
  // Guards the comparisons below: two readers that both failed or found little would also agree.
  ASSERT_FALSE(want.failed);
  ASSERT_GE(want.messages.size(), 15u);
  for (const auto& c : cuts) {
    const std::string label = fmt::format("reads of {}", fmt::join(c, ","));
    const Got got = viaBench(bytes, c, 1 << 20);
    EXPECT_FALSE(got.failed) << label << ": " << got.error;
    EXPECT_EQ(got.messages, want.messages) << label;
    EXPECT_EQ(viaReader(bytes, c, 1 << 20).messages, want.messages) << label;
  }
}

TEST(BenchStream, RandomStreamsAndLimits) {
  // The fixed seed gives the same streams on each run, so the round printed with a failure can be
  // replayed.
  std::mt19937 rng(7);
  // Whole messages and what may stand between them, in any order.
  const std::vector<std::string> parts = {
      position(1),
      position(22),
      "<!-- c -->",
      " ",
      "\n",
      "<?pi x?>",
      "<event uid=\"e\"><detail><x/>text</detail></event>",
      "<event uid=\"s\"/>",
      "<event><detail><![CDATA[</event>]]></detail></event>",
      "<event><detail><event uid=\"n\"/></detail></event>",
      "<event n='a > b'><detail><!-- x --><__bench t=\"3\"/></detail></event>",
      "<a/>",
      "<a>text</a>",
      "</stray>",
      frame("\x12\x03"
            "abc"),
      frame(std::string(400, 'f')),
      "zz12345",
      "<__bench t=\"1\"/>"};
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    const int n = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) bytes += parts[rng() % parts.size()];
    bytes += position(9);  // a stream ends with a whole message
    const std::vector<size_t> cut = {1 + rng() % 9, 1 + rng() % 300};
    // A small limit makes some of these too large, in both readers alike.
    for (int64_t max : {int64_t(1) << 20, int64_t(300)}) {
      // The 400-byte frame is over the limit of 300, so a stream holding it must fail in both
      // readers, after the same messages and with the same text.
      const Got want = viaReader(bytes, cut, max);
      const Got got = viaBench(bytes, cut, max);
      EXPECT_EQ(got.messages, want.messages) << round << " " << max << " " << bytes;
      EXPECT_EQ(got.failed, want.failed) << round << " " << max << " " << bytes;
      EXPECT_EQ(got.error, want.error) << round << " " << max;
    }
  }
}

TEST(BenchStream, OversizeFramesAndElementsFail) {
  // 2042 bytes against a limit of 1000, while the position before it fits and must still be
  // delivered. viaBench records a failure of drain and of space alike, so the test does not depend
  // on which one notices.
  std::string big = "<event uid=\"big\"><detail>" + std::string(2000, 'x') + "</detail></event>";
  for (const std::string& bytes : {position(1) + big, position(1) + frame(std::string(2000, 'y'))}) {
    const Got got = viaBench(bytes, {512}, 1000);
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_TRUE(got.failed);
    EXPECT_EQ(got.error, "takproto: message exceeds size limit");
  }
}

}  // namespace
}  // namespace kelb::cmd
