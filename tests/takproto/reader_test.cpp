/*
 * Exercises the Reader, which cuts one byte stream into XML elements and binary frames. Bytes
 * reach it in two ways: Next pulls them from a ByteSource, or the caller pushes them with Feed, or
 * WriteSpace and Commit, and drains with TryNext. Most tests script a source, collect messages
 * until an error, and compare a printed form of the list. They vary where the input is cut, how
 * large it may grow and how it ends. The last test covers the frame builders and the mesh parser
 * by themselves.
 */
#include "takproto/reader.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "takproto/frame.hpp"
#include "takproto/hex.hpp"
#include "takproto/source.hpp"

namespace kelb::takproto {
namespace {

using testing::Hex;
using testing::ScriptSource;
using testing::Unhex;

struct Got {
  std::vector<StreamMessage> msgs;
  Error err;
};

// Stops at the first error of any kind, a time-out included, so tests that expect to carry on
// after a time-out call Next themselves. The source must end in an error, or the loop would not
// finish.
Got readAll(Reader& r) {
  Got g;
  for (;;) {
    auto m = r.Next();
    if (!m) {
      g.err = m.error();
      return g;
    }
    g.msgs.push_back(std::move(*m));
  }
}

std::string frame(std::string_view body) {
  std::string b;
  return AppendStreamFrame(b, body);
}

// The P or X prefix records the message kind, so a frame delivered as XML fails even if its bytes
// match.
std::string describe(const std::vector<StreamMessage>& ms) {
  std::string s;
  for (const auto& m : ms) s += (m.proto ? "P[" + Hex(m.data) + "]" : "X[" + m.data + "]") + "\n";
  return s;
}

// A stream with every kind of thing the reader meets on a connection.
std::string mixedStream() {
  // The prolog and comment yield no message. The "->" inside the comment must not be taken for its
  // end, which is "-->".
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- hello -> world -->\n";
  // Looks like markup but isn't: a quoted ">", an end tag inside CDATA, one inside a comment and
  // one inside a processing instruction. Counting any of them would end the event early.
  s += "<event uid=\"a\" note='x > y'><detail><remarks>a &lt; b<![CDATA[</event> <x>]]></remarks>"
       "<!-- </detail> --><?pi </x> ?></detail></event>\n";
  s += frame("\x12\x08\x0A\x01\x61\x2A\x01\x75\x7A\x00");
  // With no element open, a stray end tag and loose text are skipped.
  s += "</event>\r\n  junk ";
  s += "<a/>";
  s += frame("");
  s += "<!DOCTYPE foo>";
  // The slash before the quote belongs to the value; only the one right before ">" closes the
  // element.
  s += "<b attr=\"/\"/>";
  s += "<a></c>";
  // A body of 300 bytes needs a two-byte length (AC 02), so the split test also cuts inside the
  // length.
  s += frame(std::string(300, 'z'));
  s += "<e x=\"1\"><f/><g></g></e>";
  return s;
}

std::vector<StreamMessage> wantMixed() {
  return {
      {false,
       "<event uid=\"a\" note='x > y'><detail><remarks>a &lt; b<![CDATA[</event> <x>]]></remarks>"
       "<!-- </detail> --><?pi </x> ?></detail></event>"},
      {true, "\x12\x08\x0A\x01\x61\x2A\x01\x75\x7A\x00"},
      {false, "<a/>"},
      {true, ""},
      {false, "<b attr=\"/\"/>"},
      {false, "<a></c>"},
      {true, std::string(300, 'z')},
      {false, "<e x=\"1\"><f/><g></g></e>"},
  };
}

TEST(Reader, SplitAtEveryBytePosition) {
  const std::string s = mixedStream();
  const std::string want = describe(wantMixed());
  // Both ends are included. At 0 and at s.size() one chunk is empty, so the source returns zero
  // bytes without an error, which the reader must not take for the end of the stream.
  for (size_t p = 0; p <= s.size(); ++p) {
    ScriptSource src;
    src.Add(s.substr(0, p));
    src.Timeout();  // a time-out at the split must not lose anything
    src.Add(s.substr(p));
    Reader r(src, 0);
    std::vector<StreamMessage> msgs;
    Error err;
    int timeouts = 0;
    for (;;) {
      auto m = r.Next();
      // A time-out, unlike other errors, is not remembered: calling Next again resumes with the
      // bytes already buffered.
      if (!m && m.error().Is(ErrTimeout)) {
        ++timeouts;
        continue;
      }
      if (!m) {
        err = m.error();
        break;
      }
      msgs.push_back(std::move(*m));
    }
    ASSERT_EQ(describe(msgs), want) << "split at " << p;
    EXPECT_EQ(timeouts, 1) << p;
    EXPECT_TRUE(err.Is(ErrEndOfStream)) << err.message();
  }
}

TEST(Reader, OneByteReadsAndPushFeeding) {
  const std::string s = mixedStream();
  const std::string want = describe(wantMixed());
  ScriptSource src;
  for (char c : s) src.Add(std::string(1, c));
  Reader r(src, 0);
  auto g = readAll(r);
  EXPECT_EQ(describe(g.msgs), want);

  // Push mode with random chunk sizes: Feed, then drain.
  std::mt19937 rng(7);
  // The fixed seed makes a failing round repeatable. Chunks are 1 to 40 bytes long.
  for (int round = 0; round < 50; ++round) {
    Reader p(0);
    std::vector<StreamMessage> msgs;
    std::string_view rest = s;
    while (!rest.empty()) {
      size_t k = std::min<size_t>(rest.size(), 1 + rng() % 40);
      std::string_view chunk = rest.substr(0, k);
      rest.remove_prefix(k);
      while (!chunk.empty()) {
        // Feed may accept only part of the chunk, so its count is removed and the rest offered
        // after draining.
        auto n = p.Feed(chunk);
        ASSERT_TRUE(n);
        chunk.remove_prefix(*n);
        for (;;) {
          auto m = p.TryNext();
          ASSERT_TRUE(m);
          // An empty optional means that more bytes are needed; it is not an error.
          if (!*m) break;
          msgs.push_back(std::move(**m));
        }
      }
    }
    EXPECT_EQ(describe(msgs), want);
  }
}

// Each case lists what is delivered before the final error; an unfinished tail is dropped. Depth
// is counted without comparing names: "<a><b></c><d/></e>" goes 1, 2, 1, stays at 1 for "<d/>",
// and ends at 0. At top level "<![CDATA[" has no special meaning and stops at the first ">", so
// the "<a/>" after it is a message.
TEST(Reader, EdgeCases) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // describe() form
    const ErrorId* err;
  } cases[] = {
      {"empty frame", Unhex("BF 00"), "P[]\n", &ErrEndOfStream},
      {"two events", "<a/>\n<b/>", "X[<a/>]\nX[<b/>]\n", &ErrEndOfStream},
      {"quoted gt", "<a x='>' y=\"'>\"></a>", "X[<a x='>' y=\"'>\"></a>]\n", &ErrEndOfStream},
      {"end tags counted", "<a><b></c><d/></e>x", "X[<a><b></c><d/></e>]\n", &ErrEndOfStream},
      {"end of input inside element", "<a/><b><c>", "X[<a/>]\n", &ErrEndOfStream},
      {"end of input inside frame", "<a/>" + Unhex("BF 05 01 02"), "X[<a/>]\n", &ErrEndOfStream},
      {"bf among garbage", "<a/>xx" + Unhex("BF 01 08") + "yy<b/>", "X[<a/>]\nP[08]\nX[<b/>]\n",
       &ErrEndOfStream},
      {"varint overflow", Unhex("BF FF FF FF FF FF FF FF FF FF 02 00"), "", &ErrVarintOverflow},
      {"ambiguous at end", "<a/><!-", "X[<a/>]\n", &ErrEndOfStream},
      {"comment opener needs dashes", "<!-- a --><!x><a/>", "X[<a/>]\n", &ErrEndOfStream},
      {"cdata at top level ends at gt", "<![CDATA[ x > <a/>]]><b/>", "X[<a/>]\nX[<b/>]\n", &ErrEndOfStream},
      {"stray end tags", "</event></x><a/>", "X[<a/>]\n", &ErrEndOfStream},
  };
  for (const auto& c : cases) {
    ScriptSource src;
    src.Add(c.in);
    Reader r(src, 0);
    auto g = readAll(r);
    EXPECT_EQ(describe(g.msgs), c.want) << c.name;
    EXPECT_TRUE(g.err.Is(*c.err)) << c.name << ": " << g.err.message();
    // The error sticks.
    auto again = r.Next();
    ASSERT_FALSE(again) << c.name;
    EXPECT_TRUE(again.error().Is(*c.err)) << c.name;
  }
}

// Quoted ">" and the other quote end no tag, wherever they fall against the
// blocks the tag is searched in, with the tag whole in one read or cut in two.
TEST(Reader, QuotesAtEveryAlignment) {
  for (size_t pad = 0; pad < 40; ++pad) {
    const std::string tag = "<a" + std::string(pad, ' ') + " v='" + std::string(pad, '>') + "\"' w=\"" +
                            std::string(pad % 7, 'x') + "'>\"" + std::string(pad, ' ') + "/>";
    const std::string want = describe({{false, tag}, {false, "<b/>"}});
    // A cut at 0 delivers the tag whole, half its size usually falls inside it among the quotes or
    // padding, and size minus 1 holds back only the closing ">".
    for (size_t cut : {size_t{0}, tag.size() / 2, tag.size() - 1}) {
      ScriptSource src;
      src.Add(tag.substr(0, cut));
      src.Add(tag.substr(cut) + "<b/>");
      Reader r(src, 0);
      auto g = readAll(r);
      ASSERT_EQ(describe(g.msgs), want) << pad << " " << cut;
    }
  }
}

// The limit of 16 is inclusive and covers the whole element, tags too: 3 + 9 + 4 = 16 passes. For
// a frame it covers the body alone, so 16 bytes pass despite the two header bytes. Comments and
// declarations never become messages, yet they are limited as well while open.
TEST(Reader, SizeLimit) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  } cases[] = {
      {"element of 16 fits", "<a>012345678</a>", "X[<a>012345678</a>]\n"},
      {"element of 17", "<a>0123456789</a>", ""},
      {"open element", "<a>" + std::string(20, 'x'), ""},
      {"open comment", "<!--" + std::string(20, 'x'), ""},
      {"open declaration", "<?" + std::string(20, 'x'), ""},
      {"frame of 16 fits", frame(std::string(16, 'q')), "P[" + Hex(std::string(16, 'q')) + "]\n"},
      {"frame of 17", frame(std::string(17, 'q')), ""},
  };
  for (const auto& c : cases) {
    ScriptSource src;
    src.Add(c.in);
    Reader r(src, 16);
    auto g = readAll(r);
    EXPECT_EQ(describe(g.msgs), c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(g.err.Is(ErrTooLarge)) << c.name << ": " << g.err.message();
    }
    // The buffer may exceed the limit by 64 bytes at most, whatever the input.
    EXPECT_LE(r.capacity(), 16u + 64);
  }
}

TEST(Reader, FrameLengthRefusedBeforeBody) {
  // Only the header arrives, then the source would block (time-out): the
  // reader must refuse at once, not wait for or buffer the body.
  ScriptSource src;
  src.Add(Unhex("BF 80 80 80 80 01"));  // 2^28 bytes announced
  src.Timeout();
  Reader r(src, 1 << 20);
  auto m = r.Next();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ErrTooLarge));
  // One read shows that the refusal came from the header, before the scripted time-out was
  // reached.
  EXPECT_EQ(src.reads, 1);
  EXPECT_LE(r.capacity(), 65536u);
  // A length varint that is cut off waits for the rest.
  ScriptSource src2;
  src2.Add(Unhex("BF 80"));
  src2.Timeout();
  src2.Add(Unhex("01"));
  src2.Add(std::string(128, 'b'));
  // The length is split between reads: 80 carries seven zero bits and a continuation mark, and 01
  // then adds 1 * 128.
  Reader r2(src2, 0);
  auto t = r2.Next();
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrTimeout));
  auto f = r2.Next();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->proto);
  EXPECT_EQ(f->data, std::string(128, 'b'));
}

TEST(Reader, ErrorComesAfterBufferedMessagesAndSticks) {
  ScriptSource src;
  // The unfinished "<c" never becomes a message, but the two elements before it must come out
  // ahead of the source's error.
  src.Add("<a/><b/><c");
  src.final = Error("tls: connection reset");
  Reader r(src, 0);
  auto g = readAll(r);
  EXPECT_EQ(describe(g.msgs), "X[<a/>]\nX[<b/>]\n");
  EXPECT_EQ(g.err.message(), "tls: connection reset");
  const int reads = src.reads;
  auto again = r.Next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "tls: connection reset");
  EXPECT_EQ(src.reads, reads);  // remembered, not read again
}

// A source that returns bytes and an error in the same read.
class BytesThenError : public ByteSource {
 public:
  bool done = false;
  ReadResult Read(std::span<char> out) override {
    if (done) return {0, Error(ErrEndOfStream)};
    done = true;
    // Relies on the reader offering at least four bytes of space.
    std::memcpy(out.data(), "<a/>", 4);
    return {4, Error(ErrEndOfStream)};
  }
};

TEST(Reader, BytesWithErrorAreUsedFirst) {
  BytesThenError src;
  Reader r(src, 0);
  auto g = readAll(r);
  EXPECT_EQ(describe(g.msgs), "X[<a/>]\n");
  EXPECT_TRUE(g.err.Is(ErrEndOfStream));
}

TEST(Reader, FullBufferIsCompactedBeforeRefusing) {
  // The second element (100 bytes, the limit) starts at byte 70 of a buffer
  // that is full at its 164-byte cap: it still fits once moved to the front.
  std::string a = "<a>" + std::string(70 - 7, 'x') + "</a>";
  std::string b = "<b>" + std::string(100 - 7, 'y') + "</b>";
  ASSERT_EQ(a.size(), 70u);
  ASSERT_EQ(b.size(), 100u);
  ScriptSource src;
  // Of the 170 bytes sent, 164 fit. Once the first 70 are consumed, b has 94 bytes buffered and 6
  // to come, with no space behind it until it is moved.
  src.Add(a + b);
  Reader r(src, 100);
  auto g = readAll(r);
  EXPECT_EQ(describe(g.msgs), "X[" + a + "]\nX[" + b + "]\n");
  EXPECT_TRUE(g.err.Is(ErrEndOfStream)) << g.err.message();
}

TEST(Reader, LargeElementInSmallReads) {
  // 8 MiB minus a little: a long attribute value, a long CDATA section, a
  // comment and plain text, all cut by 1 KiB reads; scanning must stay linear
  // (each cut-off construct resumes where its search stopped).
  std::string e = "<event big=\"" + std::string(3 << 20, 'v') + "\"><detail><![CDATA[" +
                  std::string(2 << 20, 'c') + "]]><!--" + std::string(1 << 20, '-') + "-->" +
                  std::string((2 << 20) - 200, 't') + "</detail></event>";
  ASSERT_LE(e.size(), size_t{8} << 20);
  ScriptSource src;
  src.Add(e + "<after/>");
  class Chunked : public ByteSource {
   public:
    explicit Chunked(ByteSource& s) : s_(s) {}
    ReadResult Read(std::span<char> out) override {
      // Shortens only the space offered; ScriptSource keeps its offset within the step, so no
      // bytes are lost between reads.
      return s_.Read(out.first(std::min<size_t>(out.size(), 1024)));
    }
    ByteSource& s_;
  } chunked(src);
  Reader r(chunked, 0);
  auto g = readAll(r);
  ASSERT_EQ(g.msgs.size(), 2u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of nearly 8 MiB.
  EXPECT_TRUE(g.msgs[0].data == e);
  EXPECT_EQ(g.msgs[1].data, "<after/>");
  EXPECT_LE(r.capacity(), (size_t{8} << 20) + 64);
}

TEST(Reader, WriteSpaceAndCommit) {
  Reader r(32);
  const std::string in = frame("hello") + "<a/>";
  size_t off = 0;
  std::vector<StreamMessage> msgs;
  while (off < in.size()) {
    auto space = r.WriteSpace();
    ASSERT_TRUE(space);
    // At most three bytes go in per round, so the third round completes the frame and also brings
    // the "<a" of the next element, which must stay buffered.
    const size_t n = std::min<size_t>({space->size(), in.size() - off, 3});
    std::memcpy(space->data(), in.data() + off, n);
    // Commit comes after the copy, since it tells the reader how many bytes of the space now hold
    // input.
    r.Commit(n);
    off += n;
    while (auto m = r.TryNext()) {
      ASSERT_TRUE(m);
      if (!*m) break;
      msgs.push_back(std::move(**m));
    }
  }
  EXPECT_EQ(describe(msgs), "P[" + Hex("hello") + "]\nX[<a/>]\n");
  // Without a source, Next reports the end of the stream.
  auto m = r.Next();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ErrEndOfStream));
  // A buffer full at its cap with nothing complete refuses more bytes.
  Reader full(8);
  // The limit of 8 plus 64 gives the cap of 72, so 72 of the 103 bytes are taken and the count
  // tells the caller so.
  auto fed = full.Feed("<a>" + std::string(100, 'x'));
  ASSERT_TRUE(fed);
  EXPECT_EQ(*fed, 72u);
  auto no = full.Feed("x");
  ASSERT_FALSE(no);
  EXPECT_TRUE(no.error().Is(ErrTooLarge));
  auto tn = full.TryNext();
  ASSERT_FALSE(tn);
  EXPECT_TRUE(tn.error().Is(ErrTooLarge));
}

TEST(Frames, StreamAndMesh) {
  const std::string msg(300, 'm');
  std::string b = "pre";
  AppendStreamFrame(b, msg);
  // The frame is appended behind what the string already holds. The length AC 02 is 44 + 2 * 128 =
  // 300.
  EXPECT_EQ(Hex(b.substr(0, 6)), "70 72 65 BF AC 02");
  EXPECT_EQ(b.substr(6), msg);
  // A mesh frame has a fixed three-byte header and no length; the message is whatever follows.
  EXPECT_EQ(MeshFrame("ab"), Unhex("BF 01 BF 61 62"));
  EXPECT_EQ(MeshFrame(msg).size(), 303u);

  // A missing want means that ParseMesh must refuse the input. A header with nothing after it is
  // still valid and gives an empty message. The varint between the BF bytes may be 1 or 129 (81
  // 01) but not 0.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {Unhex("BF 01 BF 61 62"), "ab"},
      {Unhex("BF 01 BF"), ""},
      {Unhex("BF 81 01 BF 7A"), "z"},
      {Unhex("BF 00 BF 7A"), std::nullopt},
      {Unhex("BF 01 00 7A"), std::nullopt},
      {Unhex("BF 01"), std::nullopt},
      {Unhex("BF 81 01"), std::nullopt},
      {Unhex("BE 01 BF"), std::nullopt},
      {Unhex("BF FF FF FF FF FF FF FF FF FF 02 BF"), std::nullopt},
      {"<event/>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseMesh(c.in);
    // Presence is compared first and ends the test on a mismatch, so c.want is dereferenced below
    // only when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << Hex(c.in);
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace kelb::takproto
