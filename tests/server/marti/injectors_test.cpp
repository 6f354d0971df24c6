// The injection rules on the store itself: which elements end up in an
// event's detail and where, which events are left alone, and the table kept
// in step with the collection.
#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "cot/event.hpp"
#include "server/hub/message.hpp"
#include "server/marti/injectors.hpp"

namespace kelb::server::test {
namespace {

namespace fs = std::filesystem;

class InjectorStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kelb::testing::TempDir("kelb-inject");
    auto inj = Injectors::OpenInjectors(dir_);
    ASSERT_TRUE(inj) << inj.error().message();
    inj_ = std::move(*inj);
  }
  void TearDown() override {
    if (inj_) (void)inj_->Close();
    fs::remove_all(dir_);
  }
  void add(const std::string& uid, const std::string& frag) {
    ASSERT_TRUE(inj_->Put({injectorID(uid, frag), uid, frag}));
  }
  // The names of the detail's children after injection, with each one's
  // first attribute value.
  std::vector<std::string> after(const std::string& xml) {
    auto ev = cot::Parse(xml);
    EXPECT_TRUE(ev) << xml;
    MessagePtr m = NewMessage(std::move(*ev), nullptr, GroupMask{});
    inj_->applyInjectors(*m);
    std::vector<std::string> out;
    for (const auto& c : m->Event.Detail().Children) {
      out.push_back(c.Name + (c.Attrs.empty() ? "" : "=" + c.Attrs[0].Value));
    }
    return out;
  }
  static std::string event(const std::string& uid, const std::string& detail) {
    return R"(<event version="2.0" uid=")" + uid +
           R"(" type="a-f-G" how="m-g" time="2026-01-01T00:00:00Z" start="2026-01-01T00:00:00Z" )"
           R"(stale="2099-01-01T00:00:00Z"><point lat="1" lon="1"/><detail>)" +
           detail + "</detail></event>";
  }

  std::string dir_;
  std::shared_ptr<Injectors> inj_;
};

TEST_F(InjectorStore, ElementsReplaceTheirNamesAtTheEndOfTheDetail) {
  const std::string own =
      R"(<contact callsign="A"/><__group name="Cyan"/><takv v="1"/><__group name="Blue"/>)";
  EXPECT_EQ(after(event("U-1", own)),
            (std::vector<std::string>{"contact=A", "__group=Cyan", "takv=1", "__group=Blue"}))
      << "nothing to inject yet";
  add("U-1", R"(<__group name="Red"/>)");
  EXPECT_EQ(after(event("U-1", own)), (std::vector<std::string>{"contact=A", "takv=1", "__group=Red"}));
  // Two of one name in one fragment: the second; two injectors: the one
  // whose fragment sorts last.
  add("U-2", R"(<a v="1"/> text <a v="2"/><b v="3"/>)");
  add("U-2", R"(<c v="4"/>)");
  add("U-2", R"(<a v="0"/><d v="5"/>)");
  EXPECT_EQ(after(event("U-2", R"(<b v="x"/><keep v="k"/>)")),
            (std::vector<std::string>{"keep=k", "d=5", "a=2", "b=3", "c=4"}));
  // Letter case of the UID, an empty detail, other UIDs.
  EXPECT_EQ(after(event("u-1", own)).size(), 4u);
  EXPECT_EQ(after(event("U-1", "")), (std::vector<std::string>{"__group=Red"}));
  EXPECT_EQ(after(event("U-3", own)).size(), 4u);
  // Text alone carries no element; a record that does not parse is skipped.
  add("U-4", "only text");
  add("U-4", "<broken>");
  EXPECT_EQ(after(event("U-4", "<x/>")), (std::vector<std::string>{"x"}));

  // The table follows removals.
  ASSERT_TRUE(inj_->Delete(injectorID("U-1", R"(<__group name="Red"/>)")));
  EXPECT_EQ(after(event("U-1", own)).size(), 4u);
  auto list = inj_->injectorsFor("U-2");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].toInject, R"(<a v="0"/><d v="5"/>)");
  EXPECT_EQ(inj_->injectorsFor("").size(), 5u);
}

TEST_F(InjectorStore, IdsAndFragments) {
  EXPECT_EQ(injectorID("U", "<a/>"), injectorID("U", "<a/>"));
  EXPECT_NE(injectorID("U", "<a/>"), injectorID("U<", "a/>"));
  EXPECT_EQ(injectorID("U", "<a/>").size(), 24u);
  EXPECT_EQ(injectorID("U", "<a/>").find_first_not_of("0123456789abcdef"), std::string::npos);
  auto two = parseFragment(R"(<a x="1"><b/></a>between<c/>)");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Children.size(), 1u);
  EXPECT_FALSE(parseFragment("<a>"));
  EXPECT_FALSE(parseFragment("</x><y>"));
  // The wrapper is one level of the parser's 128.
  std::string deep;
  for (int i = 0; i < 127; ++i) deep += "<d>";
  for (int i = 0; i < 127; ++i) deep += "</d>";
  EXPECT_TRUE(parseFragment(deep));
  EXPECT_FALSE(parseFragment("<d>" + deep + "</d>"));
}

}  // namespace
}  // namespace kelb::server::test
