// The random numbers of the Monte Carlo chain: the multiplicative congruential generator
// seed <- seed * 5^11 mod 2^31 (the default), the long-period generator LongRng (option rng = 1)
// and, for either, ranf (a uniform deviate) and nranf (an integer 1..n).
#pragma once

#include <cstdint>
#include <random>
#include <sstream>
#include <vector>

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

// Integer in 1..n from a deviate x in [0, 1).
inline int choice_of(double x, int n) {
  int k = static_cast<int>(((x * n) + 0.5) + 0.5);
  if (k < 1) k = 1;
  if (k > n) k = n;
  return k;
}

// Integer in 1..n from one draw of ranf.
inline int nranf(int& seed, int n) { return choice_of(ranf(seed), n); }

// Long-period generator: the 64-bit Mersenne twister of the standard library (cycle
// 2^19937 - 1), seeded from a rank's 32-bit seed. Its deviates are fixed here, not by the
// library's distributions: the upper 53 bits of a draw times 2^-53, so a draw is the same double
// with every standard library.
class LongRng {
 public:
  using Engine = std::mt19937_64;

  LongRng() = default;
  // The seed as an unsigned 32-bit number (a negative seed wraps), as the engine's one-word seed.
  explicit LongRng(int seed) : e_(static_cast<std::uint32_t>(seed)) {}

  double uniform() { return static_cast<double>(e_() >> 11) * 0x1p-53; }

  // The engine's state as the standard library writes it (operator<<), every unsigned 64-bit
  // number as two 32-bit words, the high word first: the form confout stores.
  std::vector<std::uint32_t> state() const {
    std::ostringstream os;
    os << e_;
    std::istringstream in(os.str());
    std::vector<std::uint32_t> w;
    for (std::uint64_t x; in >> x;) {
      w.push_back(static_cast<std::uint32_t>(x >> 32));
      w.push_back(static_cast<std::uint32_t>(x));
    }
    return w;
  }
  // Number of words state() has for this standard library.
  static std::size_t state_words() { return LongRng().state().size(); }
  // The inverse of state(); false (and the generator unchanged) when the words are not a state
  // of this standard library's engine.
  bool set_state(const std::vector<std::uint32_t>& w) {
    if (w.size() != state_words()) return false;
    std::ostringstream os;
    for (std::size_t i = 0; i < w.size(); i += 2)
      os << ((static_cast<std::uint64_t>(w[i]) << 32) | w[i + 1]) << ' ';
    // libstdc++ writes the state_size words and then the position in them; a position past
    // the words would be read unchecked.
    if (w.size() == 2 * (Engine::state_size + 1) &&
        (w[w.size() - 2] != 0 || w.back() > Engine::state_size))
      return false;
    std::istringstream in(os.str());
    Engine e;
    if (!(in >> e)) return false;
    e_ = e;
    return true;
  }

  bool operator==(const LongRng& o) const { return e_ == o.e_; }

 private:
  Engine e_;
};

inline double ranf(LongRng& g) { return g.uniform(); }
inline int nranf(LongRng& g, int n) { return choice_of(g.uniform(), n); }

}  // namespace pqmc
