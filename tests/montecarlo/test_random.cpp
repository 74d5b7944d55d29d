// Tests of the congruential generator ranf (seed <- seed * 5^11 mod 2^31), of nranf, and of the
// long-period generator LongRng of the option rng = 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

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

// The long-period generator (rng = 1): the standard's engine, deviates fixed by our mapping.
namespace {

using pqmc::LongRng;

// The standard fixes the 10000th output of a default-seeded std::mt19937_64 (seed 5489); a
// deviate is its upper 53 bits times 2^-53, exact in double.
TEST(LongRng, DeviatesAreTheUpper53BitsOfTheStandardEngine) {
  LongRng g(5489);
  double x = 0;
  for (int i = 0; i < 10000; ++i) x = g.uniform();
  EXPECT_EQ(x, std::ldexp(static_cast<double>(9981545732273789042ULL >> 11), -53));
  // A negative seed is its unsigned 32-bit pattern; distinct seeds give distinct streams.
  LongRng neg(-1), wrapped(0), one(1);
  std::mt19937_64 e(4294967295u);
  EXPECT_EQ(neg.uniform(), std::ldexp(static_cast<double>(e() >> 11), -53));
  EXPECT_NE(wrapped.uniform(), one.uniform());
}

// 10^5 draws: in [0, 1), mean 1/2 and a flat histogram of 100 bins (chi-square with 99 degrees
// of freedom, mean 99 and standard deviation 14: bounds at about 5 sigma), products of
// neighbours with mean 1/4; nranf's three choices a third each, from exactly one draw each.
TEST(LongRng, DrawsAreUniformAndTheThreeChoicesEven) {
  constexpr int n = 100000, bins = 100;
  LongRng g(4711);
  std::vector<int> hist(bins, 0);
  double sum = 0, lag = 0, prev = 0.5;
  for (int i = 0; i < n; ++i) {
    const double x = pqmc::ranf(g);
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
    sum += x;
    lag += x * prev;
    prev = x;
    ++hist[static_cast<int>(x * bins)];
  }
  EXPECT_NEAR(sum / n, 0.5, 5 * std::sqrt(1.0 / 12 / n));
  EXPECT_NEAR(lag / n, 0.25, 5 * std::sqrt(13.0 / 144 / n));  // neighbours share a factor
  double chi2 = 0;
  for (int h : hist) chi2 += (h - n / bins) * (h - n / bins) / static_cast<double>(n / bins);
  EXPECT_GT(chi2, 40);
  EXPECT_LT(chi2, 170);

  int count[4] = {0, 0, 0, 0};
  LongRng h(815), copy = h;
  for (int i = 0; i < n; ++i) {
    const int k = pqmc::nranf(h, 3);
    ASSERT_EQ(k, pqmc::choice_of(copy.uniform(), 3)) << "draw " << i;
    ++count[k];
  }
  EXPECT_TRUE(h == copy);
  for (int k = 1; k <= 3; ++k) EXPECT_NEAR(count[k], n / 3.0, 5 * std::sqrt(n * 2.0 / 9)) << k;
}

// The state words restore the stream exactly where it was; words that are no state of the
// engine are refused and leave the generator as it was.
TEST(LongRng, StateWordsRestoreTheStream) {
  LongRng g(20240611);
  for (int i = 0; i < 1000; ++i) g.uniform();
  const std::vector<std::uint32_t> w = g.state();
  EXPECT_EQ(w.size(), LongRng::state_words());
  EXPECT_EQ(w.size() % 2, 0u);
  LongRng r;
  ASSERT_TRUE(r.set_state(w));
  EXPECT_TRUE(r == g);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(r.uniform(), g.uniform()) << "draw " << i;

  const LongRng before = r;
  std::vector<std::uint32_t> short_w(w.begin(), w.end() - 2);
  EXPECT_FALSE(r.set_state(short_w));
  std::vector<std::uint32_t> past = w;
  past.back() = 100000;  // with libstdc++ the last number is the position in the state
  if (w.size() == 2 * (std::mt19937_64::state_size + 1)) {
    EXPECT_FALSE(r.set_state(past));
  }
  EXPECT_TRUE(r == before);
}

}  // namespace
