/*
 * Checks that an exception ending a task is logged, runs that task's closer and goes no further.
 * Guard wraps a whole task, while Recover is called from inside a catch block. A fake logger
 * stores its lines so the tests can inspect message and attributes.
 */
#include "safe/guard.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

struct FakeAttr {
  std::string_view key;
  std::string value;
};

struct FakeLogger {
  struct Line {
    std::string msg;
    std::map<std::string, std::string> attrs;
  };
  std::vector<Line> lines;
  // Copies keys and values into owned strings, because the list and the text its keys view may be
  // gone after the call. A repeated key keeps its last value.
  void Error(std::string_view msg, std::initializer_list<FakeAttr> attrs) {
    Line l{std::string(msg), {}};
    for (const auto& a : attrs) l.attrs[std::string(a.key)] = a.value;
    lines.push_back(std::move(l));
  }
};

TEST(GuardTest, FailureIsLoggedWithStackAndClosesOnlyThatTask) {
  FakeLogger log;
  int closed = 0;
  bool ok = kelb::safe::Guard(
      &log, "federation connection", [] { throw std::runtime_error("index out of range"); },
      [&] { ++closed; });
  EXPECT_FALSE(ok);
  EXPECT_EQ(closed, 1);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].msg, "federation connection panic");
  EXPECT_EQ(log.lines[0].attrs["err"], "index out of range");
  const std::string& stack = log.lines[0].attrs["stack"];
  EXPECT_FALSE(stack.empty());
  EXPECT_NE(stack.find('\n'), std::string::npos) << stack;

  // The program and the next task go on.
  bool next = kelb::safe::Guard(
      &log, "federation connection", [] {}, [&] { ++closed; });
  EXPECT_TRUE(next);
  // Still 1 from the failure before: a task that ends normally does not run its closer.
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST(GuardTest, RecoverInsideHandlerOfAnotherThread) {
  FakeLogger log;
  bool closed = false;
  std::thread t([&] {
    try {
      // An int has no what() text, so the log names the type instead. The exception being handled
      // belongs to its own thread, so Recover must run on the thread that caught it.
      throw 42;
    } catch (...) {
      kelb::safe::Recover(&log, "TURN packet", [&] { closed = true; });
    }
  });
  t.join();
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].msg, "TURN packet panic");
  EXPECT_EQ(log.lines[0].attrs["err"], "exception of type int");
  EXPECT_TRUE(closed);
}

// With no exception being handled there is nothing to report, so neither the log nor the closer is
// touched.
TEST(GuardTest, RecoverOutsideHandlerDoesNothing) {
  FakeLogger log;
  bool closed = false;
  kelb::safe::Recover(&log, "voice connection", [&] { closed = true; });
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(closed);
}

TEST(GuardTest, WithoutLoggerStillCloses) {
  bool closed = false;
  try {
    throw std::logic_error("bad");
  } catch (...) {
    kelb::safe::Recover(nullptr, "MQTT client", [&] { closed = true; });
  }
  EXPECT_TRUE(closed);
  try {
    throw std::logic_error("bad");
  } catch (...) {
    // Both the logger and the closer are absent here; the check is that the call returns without
    // throwing.
    kelb::safe::Recover(static_cast<FakeLogger*>(nullptr), "MQTT client");
  }
}

}  // namespace
