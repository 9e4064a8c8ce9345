// The pool of held connections: a token's share, the master's reserve, the ceiling, the one
// holder of requests without a valid token, and places given back when their request ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/held_connections.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

constexpr const char* kMaster = "pool-master";

class HeldPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZANU_API_TOKEN", kMaster, 1);
    home_.initDatabase();
    for (const char* t : {"tok-a", "tok-b", "tok-c"}) {
      ASSERT_TRUE(db()->run("INSERT INTO tokens (token, perms, note) VALUES (?, 'termd_read', 'test')", {std::string(t)}));
    }
    saved_ = heldConnectionLimits();
    setHeldConnectionLimits({.ceiling = 6, .perToken = 2, .masterReserve = 2});
  }
  void TearDown() override {
    setHeldConnectionLimits(saved_);
    ::unsetenv("ZANU_API_TOKEN");
  }
  test::TempHome home_;
  HeldConnectionLimits saved_;
};

struct Take {
  std::string token;
  HeldRefusal want;
};

TEST_F(HeldPool, SharesReserveAndCeiling) {
  using R = HeldRefusal;
  const struct {
    const char* name;
    std::vector<Take> takes;  // in order, every granted place kept to the end of the case
  } cases[] = {
      {"a token stops at its share, others go on",
       {{"tok-a", R::None}, {"tok-a", R::None}, {"tok-a", R::TokenShare}, {"tok-b", R::None}}},
      {"lesser tokens leave the reserve; the master fills it, then the ceiling holds",
       {{"tok-a", R::None}, {"tok-a", R::None}, {"tok-b", R::None}, {"tok-b", R::None}, {"tok-c", R::Full},
        {kMaster, R::None}, {kMaster, R::None}, {kMaster, R::Full}}},
      {"the master has no share of its own",
       {{kMaster, R::None}, {kMaster, R::None}, {kMaster, R::None}, {kMaster, R::None}, {"tok-a", R::None},
        {"tok-a", R::None}, {"tok-b", R::Full}}},
      {"requests without a valid token are one holder",
       {{"", R::None}, {"not-a-token", R::None}, {"other-bad", R::TokenShare}, {"tok-a", R::None}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HeldPlace> kept;
    for (size_t i = 0; i < c.takes.size(); ++i) {
      HeldRefusal why = HeldRefusal::None;
      HeldPlace p = takeHeldPlace(c.takes[i].token, &why);
      EXPECT_EQ(why, c.takes[i].want) << "take " << i << " by " << c.takes[i].token;
      EXPECT_EQ(p != nullptr, c.takes[i].want == R::None) << "take " << i;
      if (p) kept.push_back(std::move(p));
    }
    EXPECT_EQ(heldConnectionsOpen(), kept.size());
  }
  EXPECT_EQ(heldConnectionsOpen(), 0u);
}

TEST_F(HeldPool, PlaceComesBackWhenItsLastHolderLetsGo) {
  HeldPlace first = takeHeldPlace("tok-a");
  HeldPlace second = takeHeldPlace("tok-a");
  ASSERT_TRUE(first && second);
  ASSERT_FALSE(takeHeldPlace("tok-a"));
  HeldPlace copy = first;  // a request copied keeps its place
  first.reset();
  EXPECT_FALSE(takeHeldPlace("tok-a"));
  copy.reset();
  HeldPlace again = takeHeldPlace("tok-a");
  EXPECT_TRUE(again);
  EXPECT_EQ(heldConnectionsOpen(), 2u);
}

TEST(HeldConnectionLimits, LeaveMostConnectionsToShortRequests) {
  for (size_t cap : {16u, 100u, 768u, 1792u, 20000u, 1u << 20}) {
    SCOPED_TRACE(cap);
    HeldConnectionLimits l = heldConnectionLimitsFor(cap);
    // Held requests may cost a few descriptors each; most of the cap stays for the rest.
    EXPECT_LE(l.ceiling, std::max<size_t>(8, cap / 4));
    EXPECT_LE(l.ceiling, 1024u);  // and a few threads each: their count stays bounded
    EXPECT_GE(l.perToken, 1u);
    EXPECT_GE(l.masterReserve, 1u);
    // One lesser token's share fits beside the master's reserve.
    EXPECT_LE(l.perToken + l.masterReserve, l.ceiling);
  }
}

}  // namespace
}  // namespace zanu
