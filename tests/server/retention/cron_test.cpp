// The schedule parser: names, the error texts, the due rule, and a year of
// minutes compared with croniter where both rules agree.
#include "server/frame/cron.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"

namespace kelb::server {
namespace {

TEST(CronNames, TableAndCase) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  for (const Case& c : std::initializer_list<Case>{{"SUN", 0},
                                                   {"MON", 1},
                                                   {"JAN", 1},
                                                   {"SAT", 6},
                                                   {"DEC", 12},
                                                   {"MAY", 5},
                                                   {"Sun", std::nullopt},  // the caller upper-cases
                                                   {"SUNDAY", std::nullopt},
                                                   {"5", std::nullopt},
                                                   {"", std::nullopt}}) {
    EXPECT_EQ(cronName(c.text), c.want) << c.text;
  }
  // In the parser any letter case is a name, and a name works in any field.
  for (const char* sun : {"sun", "Sun", "SUN", "0", "7"}) {
    auto f = parseCronField(sun, 0, 6);
    ASSERT_TRUE(f) << sun;
    EXPECT_EQ(f->vals.to_ullong(), 1u) << sun;
  }
  auto minute = parseCronField("MON", 0, 59);
  ASSERT_TRUE(minute);
  EXPECT_EQ(minute->vals.to_ullong(), 2u);
  auto mixed = parseCronField("MON-5", 0, 6);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->vals.to_ullong(), 0b111110u);
  EXPECT_FALSE(parseCronField("Sunday", 0, 6));
}

TEST(CronParse, ErrorsAndValidTexts) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: valid
  };
  const std::string fieldCount =
      "a schedule has 5 fields (minute hour day month weekday) or 6 with seconds first";
  const std::vector<Case> cases = {
      {"", nullptr},
      {"   ", nullptr},
      {" - ", nullptr},
      {"*/15 * * * *", nullptr},
      {"0 0 * * * *", nullptr},
      {"x 0 * * * *", nullptr},  // the seconds field is never read
      {"0 2 * * mon-fri", nullptr},
      {"0 0 1 * MON", nullptr},
      {"0 2 * * 0-7", nullptr},
      {"0 30 2 * jan-mar MON,fri", nullptr},
      {"60 * * * *", "\"60\" is out of range 0-59"},
      {"* 24 * * *", "\"24\" is out of range 0-23"},
      {"* * 0 * *", "\"0\" is out of range 1-31"},
      {"* * * 13 *", "\"13\" is out of range 1-12"},
      {"* * * * 8", "\"8\" is out of range 0-6"},
      {"* * * * 7/2", "\"7\" is out of range 0-6"},
      {"5-3 * * * *", "\"5-3\" is out of range 0-59"},
      {"*/0 * * * *", "bad step in \"*/0\""},
      {"*/-1 * * * *", "bad step in \"*/-1\""},
      {"*/x * * * *", "bad step in \"*/x\""},
      {"*/99999999999999999999 * * * *", "bad step in \"*/99999999999999999999\""},
      {"a-b * * * *", "bad range \"a-b\""},
      {"-5 * * * *", "bad range \"-5\""},
      {"1- * * * *", "bad range \"1-\""},
      {"x * * * *", "bad value \"x\""},
      {"1,,2 * * * *", "bad value \"\""},
      {"99999999999999999999 * * * *", "bad value \"99999999999999999999\""},
      {"\x01 * * * *", "bad value \"\\x01\""},
      {"\"q\" * * * *", "bad value \"\\\"q\\\"\""},
      {"@hourly", fieldCount.c_str()},
      {"* * *", fieldCount.c_str()},
      {"0 0 * * * * *", fieldCount.c_str()},
      {std::string(4096, ',') + " * * * *", "bad value \"\""},
  };
  for (const Case& c : cases) {
    auto st = validSchedule(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.text << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().message(), c.error) << c.text;
    }
  }
}

std::tm at(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  std::time_t tt = timegm(&t);
  std::tm out{};
  gmtime_r(&tt, &out);  // fills in the weekday
  return out;
}

TEST(CronMatch, Table) {
  struct Case {
    const char* text;
    std::tm when;
    bool due;
  };
  // 2026-03-01 is a Sunday, 2026-03-02 a Monday.
  const std::vector<Case> cases = {
      {"*/15 * * * *", at(2026, 3, 2, 10, 0), true},
      {"*/15 * * * *", at(2026, 3, 2, 10, 45), true},
      {"*/15 * * * *", at(2026, 3, 2, 10, 46), false},
      {"5/20 * * * *", at(2026, 3, 2, 10, 25), true},
      {"5/20 * * * *", at(2026, 3, 2, 10, 45), true},
      {"5/20 * * * *", at(2026, 3, 2, 10, 35), false},
      {"5/1 * * * *", at(2026, 3, 2, 10, 5), true},
      {"5/1 * * * *", at(2026, 3, 2, 10, 6), false},
      {"0 0 * * * *", at(2026, 3, 2, 7, 0), true},
      {"0 0 * * * *", at(2026, 3, 2, 7, 1), false},
      {"0 2 * * 7", at(2026, 3, 1, 2, 0), true},
      {"0 2 * * SUN", at(2026, 3, 1, 2, 0), true},
      {"0 2 * * SUN", at(2026, 3, 2, 2, 0), false},
      {"0 2 * * 5-7", at(2026, 2, 27, 2, 0), true},  // Friday
      {"0 2 * * 5-7", at(2026, 3, 1, 2, 0), true},   // Sunday
      {"0 2 * * 5-7", at(2026, 3, 2, 2, 0), false},  // Monday
      {"0 2 * * mon-fri", at(2026, 3, 2, 2, 0), true},
      {"0 2 * * mon-fri", at(2026, 3, 1, 2, 0), false},
      // Both day fields restricted: either one will do.
      {"0 0 1 * MON", at(2026, 4, 1, 0, 0), true},   // the 1st, a Wednesday
      {"0 0 1 * MON", at(2026, 3, 2, 0, 0), true},   // a Monday
      {"0 0 1 * MON", at(2026, 3, 3, 0, 0), false},  // neither
      {"0 0 1 * *", at(2026, 3, 2, 0, 0), false},
      {"0 0 * * MON", at(2026, 4, 1, 0, 0), false},
      // 0-7 covers every day but counts as restricted: with the 15th it is
      // either one, so every day matches; "?" leaves only the 15th.
      {"0 0 15 * 0-7", at(2026, 3, 3, 0, 0), true},
      {"0 0 15 * ?", at(2026, 3, 3, 0, 0), false},
      {"0 0 * jul *", at(2026, 7, 9, 0, 0), true},
      {"0 0 * jul *", at(2026, 8, 9, 0, 0), false},
  };
  for (const Case& c : cases) {
    auto spec = parseCron(c.text);
    ASSERT_TRUE(spec) << c.text;
    EXPECT_EQ(spec->matches(c.when), c.due) << c.text << " at " << std::asctime(&c.when);
  }
  // Off, unreadable and blank schedules are never due.
  for (const char* off : {"", "-", "  ", "60 * * * *", "bad"}) {
    EXPECT_FALSE(scheduleDue(off, std::chrono::system_clock::now())) << off;
  }
}

// The loop passes its tick time; the schedule reads it in the server's
// local time zone, daylight-saving days included.
TEST(CronMatch, LocalTimeOfTheServer) {
  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  auto utc = [](int y, int mo, int d, int h, int mi) {
    std::tm t = at(y, mo, d, h, mi);
    return std::chrono::system_clock::from_time_t(timegm(&t));
  };
  struct Case {
    const char* text;
    std::chrono::system_clock::time_point when;
    bool due;
  };
  const std::vector<Case> cases = {
      {"0 2 * * *", utc(2026, 1, 15, 1, 0), true},  // winter: UTC+1
      {"0 2 * * *", utc(2026, 1, 15, 2, 0), false},
      {"0 2 * * *", utc(2026, 7, 15, 0, 0), true},     // summer: UTC+2
      {"30 3 * * *", utc(2026, 3, 29, 1, 30), true},   // the spring switch: 01:30 UTC is 03:30 CEST
      {"30 2 * * *", utc(2026, 3, 29, 0, 30), false},  // 02:30 does not exist that night
      {"30 2 * * *", utc(2026, 3, 29, 1, 30), false},
      {"30 2 * * *", utc(2026, 10, 25, 0, 30), true},  // autumn: 02:30 comes twice
      {"30 2 * * *", utc(2026, 10, 25, 1, 30), true},
      {"0 0 * * SUN", utc(2026, 2, 28, 23, 0), true},  // Saturday in UTC, Sunday in Berlin
  };
  for (const Case& c : cases) {
    auto spec = parseCron(c.text);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->matches(c.when), c.due)
        << c.text << " at " << std::chrono::system_clock::to_time_t(c.when);
    EXPECT_EQ(scheduleDue(c.text, c.when), c.due) << c.text;
  }
  if (before) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// A year of minutes against croniter's next-run times, in UTC, for texts
// both rules read alike. Known differences, left out: croniter reads the
// sixth field as seconds at the end rather than at the front, takes
// "5/20" as a step from 5 only in some versions, and accepts names only in
// the month and weekday fields.
TEST(CronMatch, AgreesWithCroniterOverAYear) {
  if (::access("/usr/lib/python3/dist-packages/croniter", F_OK) != 0)
    GTEST_FAIL() << "python3-croniter missing";
  const std::vector<std::string> texts = {
      "*/15 * * * *",     "0 * * * *",       "30 2 * * *",   "0 2 * * 0",   "0 2 * * 7",
      "0 2 * * 5-7",      "0 2 * * mon-fri", "0 0 1 * *",    "0 0 1 * MON", "0 0 1,15 * *",
      "0 12 * jan,jul *", "10-20/5 8 * * *", "0 0 30 1,3 *", "0 0 31 * *",  "0 9-17/2 * * 1-5",
      "0 0 13 * 5",       "45 23 * dec *",
  };
  const std::string tmp = kelb::testing::TempDir("kelb-cron");
  const std::string script = tmp + "/next.py";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "import sys, datetime\n"
        "from croniter import croniter\n"
        "start = datetime.datetime(2026, 1, 1, 0, 0) - datetime.timedelta(minutes=1)\n"
        "end = datetime.datetime(2027, 1, 1, 0, 0)\n"
        "for text in sys.argv[1:]:\n"
        "    it = croniter(text, start)\n"
        "    out = []\n"
        "    while True:\n"
        "        t = it.get_next(datetime.datetime)\n"
        "        if t >= end: break\n"
        "        out.append(str(int((t - datetime.datetime(1970, 1, 1)).total_seconds()) // 60))\n"
        "    print(' '.join(out))\n",
        f);
    std::fclose(f);
  }
  std::vector<std::string> args{script};
  std::vector<std::string> used;
  for (const auto& t : texts) {
    args.push_back(t);
    used.push_back(t);
  }
  kelb::testing::Proc p("/usr/bin/python3", args);
  ASSERT_EQ(p.Wait(std::chrono::seconds(120)), 0) << p.err;
  std::vector<std::set<int64_t>> want;
  size_t pos = 0;
  while (pos < p.out.size()) {
    size_t nl = p.out.find('\n', pos);
    std::string line = p.out.substr(pos, nl - pos);
    std::set<int64_t> s;
    for (size_t i = 0; i < line.size();) {
      size_t sp = line.find(' ', i);
      if (sp == std::string::npos) sp = line.size();
      if (sp > i) s.insert(std::stoll(line.substr(i, sp - i)));
      i = sp + 1;
    }
    want.push_back(std::move(s));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  ASSERT_EQ(want.size(), used.size()) << p.out;
  std::tm first = at(2026, 1, 1, 0, 0);
  const int64_t from = timegm(&first) / 60;
  for (size_t i = 0; i < used.size(); ++i) {
    auto spec = parseCron(used[i]);
    ASSERT_TRUE(spec) << used[i];
    std::set<int64_t> got;
    for (int64_t m = from; m < from + 365 * 1440; ++m) {
      std::time_t tt = m * 60;
      std::tm t{};
      gmtime_r(&tt, &t);
      if (spec->matches(t)) got.insert(m);
    }
    EXPECT_FALSE(got.empty()) << used[i];
    EXPECT_EQ(got, want[i]) << used[i];
  }
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace kelb::server
