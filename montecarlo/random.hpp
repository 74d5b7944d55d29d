// Multiplicative congruential generator seed <- seed * 5^11 mod 2^31 and its integer variant.
#pragma once

#include <cstdint>

namespace pqmc {

// Uniform deviate in [0, 1); advances the caller's 32-bit seed. A seed of 0 stays 0.
inline double ranf(int& seed) {
  // Wrap-around product in unsigned arithmetic (signed overflow is undefined), then clear the
  // sign bit: equal to adding 2^31 with wrap-around when the product is negative.
  std::uint32_t p = static_cast<std::uint32_t>(seed) * 48828125u;
  p &= 0x7fffffffu;
  seed = static_cast<int>(p);
  return static_cast<double>(p) * 4.656612873077393e-10;
}

// Length of the cycle ranf walks from `seed`: modulo 2^31 the seed is 2^k u with u odd, and the
// multiplier is 5 modulo 8, so the cycle has 2^(29 - k) draws (2^29 for an odd seed); 0 when the
// seed is 0 modulo 2^31 (every draw is 0).
inline long long ranf_period(int seed) {
  const std::uint32_t s = static_cast<std::uint32_t>(seed) & 0x7fffffffu;
  if (s == 0) return 0;
  int k = 0;
  while (((s >> k) & 1u) == 0) ++k;
  return k >= 29 ? 1 : 1LL << (29 - k);
}

// Integer in 1..n from one draw of ranf.
inline int nranf(int& seed, int n) {
  double x = ranf(seed);
  int k = static_cast<int>(((x * n) + 0.5) + 0.5);
  if (k < 1) k = 1;
  if (k > n) k = n;
  return k;
}

}  // namespace pqmc
