/*
 * Fixes the exact bytes of a log record and the rules for which records get written. The format
 * functions are called directly with a constant time, so whole lines can be compared. The logger
 * tests go through a sink instead, either one that captures each write or a real LogBuffer, and
 * cover levels, bound attributes and the switch to JSON. That switch is process-wide state, so a
 * test that turns it on has to turn it off again.
 */
#include "server/frame/log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "safe/guard.hpp"
#include "server/frame/log_buffer.hpp"

using namespace kelb::server;
using namespace std::chrono;

namespace {

// 2026-12-14 12:00:05 UTC
const system_clock::time_point kT = system_clock::time_point(seconds(1797249605));

// Stores one entry per Write call, so the size of writes counts records only as long as the logger
// hands over each record in a single call.
struct Capture : LogSink {
  std::vector<std::string> writes;
  void Write(std::string_view b) override { writes.emplace_back(b); }
};

TEST(LogLineTest, TextLineFormat) {
  LogAttr attrs[] = {{"uid", "ANDROID-1"}, {"count", 3}};
  EXPECT_EQ(FormatTextLine(Level::Info, kT, "client connected", {}, attrs),
            "2026-12-14 12:00:05 INFO  client connected uid=ANDROID-1 count=3\n");
  // Line breaks in the message become spaces, while a value containing a space is put in quotes.
  LogAttr cs[] = {{"callsign", "Alpha 1"}};
  EXPECT_EQ(FormatTextLine(Level::Warn, kT, "two\nlines\rhere", {}, cs),
            "2026-12-14 12:00:05 WARN  two lines here callsign=\"Alpha 1\"\n");
}

TEST(LogLineTest, LevelNames) {
  struct Case {
    int level;
    const char* want;
  } cases[] = {{-8, "DEBUG"}, {-4, "DEBUG"}, {-1, "DEBUG"}, {0, "INFO "}, {2, "INFO "},
               {4, "WARN "},  {7, "WARN "},  {8, "ERROR"},  {12, "ERROR"}};
  // Levels between the named ones take the name below them: -1 is still DEBUG, 2 is INFO and 7 is
  // WARN. The name starts at column 20, after 19 characters of time and a space, and is padded to
  // five.
  for (const auto& c : cases) {
    std::string line = FormatTextLine(static_cast<Level>(c.level), kT, "m", {}, {});
    EXPECT_EQ(line.substr(20, 5), c.want) << c.level;
  }
}

TEST(LogLineTest, QuoteValue) {
  // A backslash alone does not cause quoting, but inside a value quoted for another reason it is
  // doubled. Valid UTF-8 stays readable, except for a direction override, which is escaped. The
  // NUL case passes its length because a plain literal would end at the NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      // A carriage return is quoted and escaped, so no value can forge a line.
      {"evil\r2026-12-14 12:00:05 INFO  forged", "\"evil\\r2026-12-14 12:00:05 INFO  forged\""},
      {"x\rz", "\"x\\rz\""},
      {"bell\a here", "\"bell\\x07 here\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"caf\xc3\xa9 au lait", "\"caf\xc3\xa9 au lait\""},
      {"rtl \xe2\x80\xae x", "\"rtl \\u202e x\""},
      {"back\\ slash", "\"back\\\\ slash\""},
      // A control byte alone (a terminal escape, NUL) quotes the value too.
      {"esc\x1b[31mred", "\"esc\\x1b[31mred\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteValue(c.in), c.want) << c.in;
}

TEST(LogLineTest, ValueTextForms) {
  kelb::Error err("store: empty key");
  // Durations use the units that fit: 1500 ms prints as 1.5s, and 62 minutes 3 seconds as 1h2m3s.
  // A whole double loses its fraction, and the largest uint64_t must not pass through a signed
  // type.
  LogAttr attrs[] = {{"d", milliseconds(1500)},
                     {"short", microseconds(2250)},
                     {"long", minutes(62) + seconds(3)},
                     {"zero", nanoseconds(0)},
                     {"ns", nanoseconds(150)},
                     {"ok", true},
                     {"rate", 2.5},
                     {"whole", 20.0},
                     {"big", uint64_t{18446744073709551615ULL}},
                     {"neg", -7},
                     {"err", err},
                     {"at", kT + milliseconds(123)}};
  EXPECT_EQ(
      FormatTextLine(Level::Info, kT, "m", {}, attrs),
      "2026-12-14 12:00:05 INFO  m d=1.5s short=2.25ms long=1h2m3s zero=0s ns=150ns ok=true rate=2.5 "
      "whole=20 big=18446744073709551615 neg=-7 err=\"store: empty key\" at=2026-12-14T12:00:05.123Z\n");
}

TEST(LogLineTest, JSONLine) {
  EXPECT_EQ(FormatJSONLine(Level::Info, kT, "hello", {}, {}),
            "{\"level\":\"info\",\"msg\":\"hello\",\"time\":\"2026-12-14T12:00:05Z\"}\n");
  kelb::Error err("boom <x>");
  // Keys come out sorted and the last duplicate wins, so count is 4 and the msg attribute replaces
  // the message itself. The time keeps only the fraction digits it needs: 123400000 ns becomes
  // .1234.
  LogAttr attrs[] = {{"err", err}, {"count", 3}, {"count", 4}, {"msg", "replaced"}, {"ok", false}};
  EXPECT_EQ(FormatJSONLine(Level::Error, kT + nanoseconds(123400000), "original", {}, attrs),
            "{\"count\":4,\"err\":\"boom <x>\",\"level\":\"error\",\"msg\":\"replaced\",\"ok\":false,"
            "\"time\":\"2026-12-14T12:00:05.1234Z\"}\n");
  LogAttr ctl[] = {{"text", "a\nb\x01\xff"}};
  EXPECT_EQ(FormatJSONLine(Level::Debug, kT, "m", {}, ctl),
            "{\"level\":\"debug\",\"msg\":\"m\",\"text\":\"a\\nb\\u0001\\ufffd\",\"time\":\"2026-12-14T12:00:"
            "05Z\"}\n");
}

TEST(LoggerTest, LevelCheckAndBoundAttributes) {
  auto sink = std::make_shared<Capture>();
  Logger log = NewLogger(sink, Level::Info);
  log.Debug("hidden", {{"k", 1}});
  EXPECT_TRUE(sink->writes.empty());
  EXPECT_FALSE(log.Enabled(Level::Debug));

  // Bound attributes precede those of the call in a text line; the JSON record below sorts both
  // kinds together, so n comes before remote.
  Logger conn = log.With({{"remote", std::string("10.0.0.1:5000")}});
  conn.Info("connected", {{"uid", "A"}});
  ASSERT_EQ(sink->writes.size(), 1u);
  EXPECT_NE(sink->writes[0].find(" INFO  connected remote=10.0.0.1:5000 uid=A\n"), std::string::npos)
      << sink->writes[0];

  // The level is shared by every logger derived from one root.
  conn.SetLevel(ParseLevel("DEBUG"));
  log.Debug("shown");
  EXPECT_EQ(sink->writes.size(), 2u);

  SetJSONLogs(true);
  conn.Warn("json", {{"n", 1}});
  // Must be reset before the test ends, or later tests that expect text lines would get JSON.
  SetJSONLogs(false);
  ASSERT_EQ(sink->writes.size(), 3u);
  // rfind with position 0 matches only at the start, which leaves out the current time at the end
  // of the record.
  EXPECT_EQ(
      sink->writes[2].rfind("{\"level\":\"warn\",\"msg\":\"json\",\"n\":1,\"remote\":\"10.0.0.1:5000\",", 0),
      0u)
      << sink->writes[2];

  // A logger without a sink can be called freely: it drops the record and reports even Error as
  // disabled.
  Logger none;
  none.Error("discarded");
  EXPECT_FALSE(none.Enabled(Level::Error));
}

TEST(LoggerTest, ParseLevel) {
  EXPECT_EQ(ParseLevel("debug"), Level::Debug);
  EXPECT_EQ(ParseLevel("Warning"), Level::Warn);
  EXPECT_EQ(ParseLevel("warn"), Level::Warn);
  EXPECT_EQ(ParseLevel("ERROR"), Level::Error);
  // Unknown and empty names fall back to Info instead of failing.
  EXPECT_EQ(ParseLevel("verbose"), Level::Info);
  EXPECT_EQ(ParseLevel(""), Level::Info);
}

TEST(LoggerTest, GuardedTaskFailureIsLoggedAtError) {
  auto buf = std::make_shared<LogBuffer>();
  Logger log = NewLogger(buf);
  bool closed = false;
  // The exception must not escape Guard: it becomes one error record carrying the given name, and
  // the closing callback has run by the time Guard returns.
  kelb::safe::Guard(
      &log, "federation connection", [] { throw std::runtime_error("nil map"); }, [&] { closed = true; });
  EXPECT_TRUE(closed);
  auto lines = buf->Tail();
  ASSERT_FALSE(lines.empty());
  const std::string& first = lines.front();
  EXPECT_NE(first.find(" ERROR federation connection panic err=\"nil map\" stack=\""), std::string::npos)
      << first;
  // The stack's line breaks are escaped: the record stays one line.
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_NE(first.find("\\n"), std::string::npos);
}

}  // namespace
