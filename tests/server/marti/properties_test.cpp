// The property store on its own: the bounds every caller runs into, the
// text of JSON values, and the sequence counters under contention.
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "server/marti/properties.hpp"

namespace kelb::server::test {
namespace {

namespace fs = std::filesystem;

class PropertyStore : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kelb::testing::TempDir("kelb-props"); }
  void TearDown() override {
    if (props_) (void)props_->Close();
    fs::remove_all(dir_);
  }
  // Writes records straight into the collection's file, faster than a
  // durable write each, then opens the store over it.
  void seed(const std::vector<UIDProps>& recs) {
    fs::create_directories(fs::path(dir_) / "db");
    std::ofstream out(fs::path(dir_) / "db" / "properties.jsonl", std::ios::binary);
    for (const UIDProps& r : recs) {
      std::string line = "{\"k\":";
      json::AppendString(line, r.uid);
      line += ",\"v\":" + *json::Encode(r) + "}\n";
      out << line;
    }
  }
  void open() {
    auto p = Properties::openProps(dir_);
    ASSERT_TRUE(p) << p.error().message();
    props_ = std::move(*p);
  }
  static UIDProps record(std::string uid, size_t keys, size_t valuesPerKey, size_t valueBytes = 1) {
    UIDProps r{std::move(uid), {}};
    for (size_t k = 0; k < keys; ++k) {
      auto& list = r.props["k" + std::to_string(k)];
      for (size_t v = 0; v < valuesPerKey; ++v) {
        std::string value = std::to_string(v);
        value.resize(std::max(valueBytes, value.size()), 'x');
        list.push_back(value);
      }
    }
    return r;
  }

  std::string dir_;
  std::shared_ptr<Properties> props_;
};

TEST_F(PropertyStore, EveryBoundRefusesGrowthOnly) {
  std::vector<UIDProps> recs{record("keys", kMaxPropKeys, 1), record("values", 1, kMaxPropValues),
                             // 127 values of 8 KiB: the next one passes 1 MiB.
                             record("big", 1, 127, kMaxPropValueBytes)};
  seed(recs);
  open();
  auto tooMany = [](const Status& st) { return !st && st.error().Is(ErrTooManyProps); };
  EXPECT_TRUE(tooMany(props_->Add("keys", "another", "v")));
  EXPECT_TRUE(props_->Add("keys", "k5", "second value")) << "an existing key may still grow";
  EXPECT_TRUE(tooMany(props_->Add("values", "k0", "one more")));
  EXPECT_TRUE(props_->Add("values", "k0", "7")) << "a value already there is no growth";
  EXPECT_TRUE(props_->Add("values", "new", "v"));
  EXPECT_TRUE(tooMany(props_->Add("big", "k0", std::string(kMaxPropValueBytes, 'y'))));
  EXPECT_TRUE(props_->Add("big", "k0", std::string(7000, 'y')));
  // Nothing refused was written.
  EXPECT_EQ(props_->Get("keys")->props.size(), kMaxPropKeys);
  EXPECT_EQ(props_->Get("values")->props["k0"].size(), kMaxPropValues);
}

TEST_F(PropertyStore, TheCollectionHoldsABoundedNumberOfUIDs) {
  std::vector<UIDProps> recs;
  recs.reserve(kMaxPropUIDs);
  for (int64_t i = 0; i < kMaxPropUIDs; ++i) recs.push_back(UIDProps{"u" + std::to_string(i), {}});
  seed(recs);
  open();
  Status st = props_->Add("one-too-many", "k", "v");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "too many properties");
  EXPECT_TRUE(props_->Add("u7", "k", "v")) << "known UIDs keep working";
  ASSERT_TRUE(props_->RemoveAll("u8"));
  EXPECT_TRUE(props_->Add("one-too-many", "k", "v")) << "a freed place can be taken";
}

TEST_F(PropertyStore, RemovingKeysKeepsTheRecord) {
  open();
  ASSERT_TRUE(props_->Add("U", "a", "1"));
  ASSERT_TRUE(props_->Add("U", "a", "1"));
  ASSERT_TRUE(props_->Add("U", "a", "2"));
  EXPECT_EQ(props_->Get("U")->props["a"], (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(props_->RemoveKey("U", "a"));
  ASSERT_TRUE(props_->Get("U"));
  EXPECT_TRUE(props_->Get("U")->props.empty());
  ASSERT_TRUE(props_->RemoveKey("nobody", "a"));
  EXPECT_EQ(props_->UIDs(), std::vector<std::string>{"U"});
  ASSERT_TRUE(props_->RemoveAll("U"));
  EXPECT_TRUE(props_->UIDs().empty());
}

TEST(PropertyText, JSONValues) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"("plain <text>")", "plain <text>"},
      {"5", "5"},
      {"5.50", "5.5"},
      {"-0.000001", "-0.000001"},
      {"1e21", "1e+21"},
      {"12345678901234567890", "12345678901234567168"},  // through double precision
      {"true", "true"},
      {"null", "null"},
      {R"({"b":1,"a":"<&>"})", R"({"a":"\u003c\u0026\u003e","b":1})"},
      {R"([1,"x",{"z":[],"y":{}}])", R"([1,"x",{"y":{},"z":[]}])"},
  };
  for (const Case& c : cases) {
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(jsonString(*v), c.text) << c.json;
  }
}

TEST(SyncSequences, ConcurrentCallersGetDistinctNumbers) {
  Sequences seq;
  EXPECT_EQ(seq.next("other"), 1);
  std::vector<std::vector<int64_t>> got(8);
  std::vector<std::thread> threads;
  for (auto& mine : got) {
    threads.emplace_back([&seq, &mine] {
      for (int i = 0; i < 1000; ++i) mine.push_back(*seq.next("k"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& mine : got) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 8000);
  EXPECT_EQ(seq.next("other"), 2);
  for (size_t i = 2; i < kMaxSequenceKeys; ++i) ASSERT_TRUE(seq.next("key" + std::to_string(i)));
  EXPECT_FALSE(seq.next("one-too-many"));
  EXPECT_EQ(seq.next("k"), 8001) << "known keys keep counting";
}

}  // namespace
}  // namespace kelb::server::test
