// Tests of the congruential generator ranf (seed <- seed * 5^11 mod 2^31) and of nranf.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "montecarlo/random.hpp"

namespace {

constexpr std::int64_t two31 = std::int64_t{1} << 31;

// (a * b) mod 2^31 in the non-negative sense, for any signed 32-bit a (two's complement wrap
// modulo 2^32 followed by clearing the sign bit is the same as reducing modulo 2^31).
std::int64_t mulmod31(std::int64_t a, std::int64_t b) {
  std::int64_t p = ((a % two31) * (b % two31)) % two31;
  return p < 0 ? p + two31 : p;
}

std::int64_t pow5_mod31(int e) {
  std::int64_t r = 1;
  for (int i = 0; i < e; ++i) r = mulmod31(r, 5);
  return r;
}

// The seed whose next draw leaves the state p: p * (5^11)^-1 mod 2^31 (5^11 is odd, so it has
// an inverse modulo a power of two; Newton's iteration x <- x (2 - a x) doubles the valid bits).
int seed_before(std::int64_t p) {
  std::uint64_t a = 48828125u, x = 1;
  for (int i = 0; i < 6; ++i) x = x * (2 - a * x);
  std::uint64_t s = (static_cast<std::uint64_t>(p) * x) & 0x7fffffffu;
  return static_cast<int>(s);
}

TEST(Ranf, SeedOneGivesThePowersOfFive) {
  int seed = 1;
  for (int k = 1; k <= 4; ++k) {
    const double x = pqmc::ranf(seed);
    const std::int64_t expect = pow5_mod31(11 * k);
    EXPECT_EQ(seed, expect) << "draw " << k;
    // seed * 2^-31 is exact in double, so the result must match to the last bit.
    EXPECT_EQ(x, std::ldexp(static_cast<double>(expect), -31)) << "draw " << k;
  }
  EXPECT_EQ(pow5_mod31(11), 48828125);
}

TEST(Ranf, AnySeedMapsToSeedTimesMultiplierMod2To31) {
  // Negative seeds, products that wrap past 2^32, and the extremes of the 32-bit range.
  const int seeds[] = {-7,
                       -1,
                       2,
                       123456789,
                       -987654321,
                       std::numeric_limits<int>::max(),
                       std::numeric_limits<int>::min(),
                       1 << 30};
  for (int s0 : seeds) {
    int seed = s0;
    const double x = pqmc::ranf(seed);
    const std::int64_t expect = mulmod31(s0, 48828125);
    EXPECT_EQ(seed, expect) << "from " << s0;
    EXPECT_EQ(x, std::ldexp(static_cast<double>(expect), -31)) << "from " << s0;
    EXPECT_GE(x, 0.0);
    EXPECT_LT(x, 1.0);
  }
  // -7 * 48828125 = -341796875 does not wrap; adding 2^31 gives the new seed.
  int seed = -7;
  pqmc::ranf(seed);
  EXPECT_EQ(seed, 2147483648LL - 341796875LL);
}

TEST(Ranf, ZeroSeedStaysZero) {
  int seed = 0;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(pqmc::ranf(seed), 0.0);
    EXPECT_EQ(seed, 0);
  }
  EXPECT_EQ(pqmc::nranf(seed, 3), 1);
  EXPECT_EQ(seed, 0);
}

TEST(Nranf, BoundariesOfTheThreeChoices) {
  // States p just below and at or above n*p/2^31 = 1 and 2, reached from a seed in one draw.
  struct Case {
    std::int64_t p;
    int n, k;
  };
  const Case cases[] = {
      {1, 3, 1},          {715827882, 3, 1},      // x = 0.33333333302 < 1/3
      {715827883, 3, 2},                          // x = 0.33333333349 > 1/3
      {1431655765, 3, 2},                         // x < 2/3
      {1431655766, 3, 3},                         // x > 2/3
      {two31 - 1, 3, 3},  {(1 << 30) - 1, 2, 1},  // just below 1/2
      {1 << 30, 2, 2},                            // exactly 1/2
      {two31 - 1, 1, 1},  {two31 - 1, 7, 7},
  };
  for (const Case& c : cases) {
    int seed = seed_before(c.p);
    int probe = seed;
    pqmc::ranf(probe);
    ASSERT_EQ(probe, c.p) << "seed search for p = " << c.p;
    EXPECT_EQ(pqmc::nranf(seed, c.n), c.k) << "p = " << c.p << ", n = " << c.n;
    EXPECT_EQ(seed, c.p) << "nranf must consume exactly one draw";
  }
}

TEST(Nranf, ChoicesAreEvenlyUsed) {
  // 3000 consecutive draws: each of 1..3 about a third of the time (loose, 5 sigma).
  int seed = 4711, count[4] = {0, 0, 0, 0};
  for (int i = 0; i < 3000; ++i) ++count[pqmc::nranf(seed, 3)];
  for (int k = 1; k <= 3; ++k) EXPECT_NEAR(count[k], 1000, 130) << "choice " << k;
}

}  // namespace

// The cycle length ranf_period gives, walked out for seeds with a factor 2^k (short cycles), and
// the closed form for the rest: 2^29 for odd seeds, 2^(29 - k) in general, 0 for 0 mod 2^31.
TEST(Ranf, PeriodOfTheStreamFromItsSeed) {
  for (int seed : {256 * 12345, 512 * 7, -(1 << 9) * 3}) {
    int s = seed;
    const int start = static_cast<int>(static_cast<unsigned>(seed) & 0x7fffffffu);
    long long n = 0;
    do {
      pqmc::ranf(s);
      ++n;
    } while (s != start && n <= (1LL << 22));
    EXPECT_EQ(n, pqmc::ranf_period(seed)) << seed;
  }
  EXPECT_EQ(pqmc::ranf_period(1), 1LL << 29);
  EXPECT_EQ(pqmc::ranf_period(1000020), 1LL << 27);  // 4 x odd
  EXPECT_EQ(pqmc::ranf_period(0), 0);
  EXPECT_EQ(pqmc::ranf_period(std::numeric_limits<int>::min()), 0);  // 2^31: 0 modulo 2^31
}
