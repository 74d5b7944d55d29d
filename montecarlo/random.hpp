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

// Integer in 1..n from one draw of ranf.
inline int nranf(int& seed, int n) {
  double x = ranf(seed);
  int k = static_cast<int>(((x * n) + 0.5) + 0.5);
  if (k < 1) k = 1;
  if (k > n) k = n;
  return k;
}

}  // namespace pqmc
