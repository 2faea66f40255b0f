/*
 * Checks the oracle layer. Observe asks each oracle in a list once. It keeps claims of 1 to 256
 * bytes as attestations under the oracle's name, and turns failures and bad sizes into errors
 * prefixed with that name, without stopping at them. The clock oracle must give UTC text to the
 * second whatever TZ says. The chance oracle must give sixteen differing bytes per call. Default
 * must give a fresh clock-then-chance pair on each call. Giving and Failing build Func oracles
 * that count their calls through an optional counter.
 */
#include "oracle/oracle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

namespace vask::oracle {
namespace {

// Builds an oracle that returns the same claim on every call; when calls is given, each
// observation increments it, so a test can see how often Observe asked.
std::shared_ptr<Oracle> Giving(std::string name, Bytes claim, int* calls = nullptr) {
  return std::make_shared<Func>(std::move(name), [claim, calls]() -> Result<Bytes> {
    if (calls != nullptr) ++*calls;
    return claim;
  });
}

// One sentinel shared by every Failing oracle, so a test can check with Is that an error still
// carries it after Observe has prefixed the oracle's name.
const Error errBoom = Error::Sentinel("boom");

std::shared_ptr<Oracle> Failing(std::string name, int* calls = nullptr) {
  return std::make_shared<Func>(std::move(name), [calls]() -> Result<Bytes> {
    if (calls != nullptr) ++*calls;
    return Fail(errBoom);
  });
}

TEST(Observe, EmptyList) {
  Observations o = Observe({});
  EXPECT_TRUE(o.Attest.empty());
  EXPECT_TRUE(o.Errors.empty());
}

TEST(Observe, ClaimSizes) {
  struct Case {
    std::size_t size;
    std::string err;  // empty: attested
  };
  // Sizes 1 and 256 bracket the accepted range; 257 and 0 fall just outside it and come back as an
  // error naming the oracle and the size.
  const Case cases[] = {
      {1, ""},
      {256, ""},
      {257, "oracle big: bad claim size (257)"},
      {0, "oracle big: bad claim size (0)"},
  };
  for (const Case& c : cases) {
    Observations o = Observe({Giving("big", Bytes(c.size, 7))});
    if (c.err.empty()) {
      ASSERT_EQ(o.Attest.size(), 1u) << c.size;
      EXPECT_EQ(o.Attest[0], (event::Attestation{"big", Bytes(c.size, 7)}));
      EXPECT_TRUE(o.Errors.empty());
    } else {
      EXPECT_TRUE(o.Attest.empty()) << c.size;
      ASSERT_EQ(o.Errors.size(), 1u) << c.size;
      EXPECT_EQ(o.Errors[0].Text(), c.err);
    }
  }
}

TEST(Observe, FailureBetweenGoodOnesStopsNothing) {
  int calls[4] = {};
  // Failures sit between and after good oracles; the good ones are still attested, and
  // attestations and errors each keep the list's order.
  Observations o = Observe({Giving("one", {1}, &calls[0]), Failing("bad", &calls[1]),
                            Giving("two", {2}, &calls[2]), Failing("worse", &calls[3])});
  ASSERT_EQ(o.Attest.size(), 2u);
  EXPECT_EQ(o.Attest[0], (event::Attestation{"one", {1}}));
  EXPECT_EQ(o.Attest[1], (event::Attestation{"two", {2}}));
  ASSERT_EQ(o.Errors.size(), 2u);
  EXPECT_EQ(o.Errors[0].Text(), "oracle bad: boom");
  EXPECT_EQ(o.Errors[1].Text(), "oracle worse: boom");
  EXPECT_TRUE(Is(o.Errors[0], errBoom));
  for (int c : calls) EXPECT_EQ(c, 1);  // each asked exactly once
}

TEST(Clock, Text) {
  struct Case {
    std::time_t t;
    std::string want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1740821400, "2025-03-01T09:30:00Z"},
      {951868799, "2000-02-29T23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClockText(c.t), c.want);
}

TEST(Clock, IsUtcToTheSecondWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // tzset makes the C library take up the changed TZ before the clock is read.
  setenv("TZ", "<+0330>-3:30", 1);  // a POSIX zone, needs no zone database
  tzset();
  // The clock the oracle reads: time() may read a coarser one that lags it across a second.
  auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  std::time_t before = now();
  Func c = Clock();
  auto claim = c.Observe();
  std::time_t after = now();
  std::string epoch = ClockText(0);
  // The old zone is restored before any assertion, so a failing check cannot leave the test zone
  // in place for later tests.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(claim);
  EXPECT_EQ(c.Name(), "clock");
  EXPECT_EQ(epoch, "1970-01-01T00:00:00Z");
  std::string text = AsString(*claim);
  EXPECT_EQ(text.size(), 20u);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << text;
  // The observation may fall in either second if the clock ticks over between the two readings.
  EXPECT_TRUE(text == ClockText(before) || text == ClockText(after)) << text;
}

TEST(Chance, SixteenFreshBytes) {
  Func c = Chance();
  EXPECT_EQ(c.Name(), "chance");
  auto a = c.Observe();
  auto b = c.Observe();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  // Two draws of sixteen random bytes coming out equal would be vanishingly rare, so inequality is
  // a fair check of freshness.
  EXPECT_NE(*a, *b);
}

TEST(Default, ClockThenChanceFreshEachCall) {
  Oracles a = Default();
  Oracles b = Default();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]->Name(), "clock");
  EXPECT_EQ(a[1]->Name(), "chance");
  // Distinct pointers show that Default builds new oracles on each call rather than handing out
  // one shared set.
  EXPECT_NE(a[0].get(), b[0].get());

  Observations o = Observe(a);
  EXPECT_TRUE(o.Errors.empty());
  ASSERT_EQ(o.Attest.size(), 2u);
  EXPECT_EQ(o.Attest[0].Oracle, "clock");
  EXPECT_EQ(o.Attest[1].Oracle, "chance");
  // Two observations in the same second differ in chance.
  Observations p = Observe(b);
  ASSERT_EQ(p.Attest.size(), 2u);
  EXPECT_NE(o.Attest[1].Claim, p.Attest[1].Claim);
}

}  // namespace
}  // namespace vask::oracle
