// Tests of the equal-time estimators: exact full-band limit, zero-displacement pairs, and a
// site-by-site reference evaluation on a random Green function.
#include <gtest/gtest.h>

#include <limits>

#include "common/fixture.hpp"
#include "measure/block_obs.hpp"
#include "measure/obser.hpp"

namespace pqmc {
namespace {

using testing::make_state;
using testing::TinyParams;

constexpr double eps = std::numeric_limits<double>::epsilon();

struct Lattice {
  int nlx, nly;
};

void setup(Blockc& b, BlockObs& o, Lattice L) {
  TinyParams p;
  p.nlx = L.nlx;
  p.nly = L.nly;
  make_state(b, p, /*model=*/false);
  allocate_obs(o, b.lq, b.norb, b.ltrot);
  init_obs(o);
}

// grupc(i,j) = delta_ij - grup(j,i), as the Green-function stage forms it.
void set_green(Blockc& b, const CMat& G) {
  b.grup = G;
  for (int j = 1; j <= b.ndim; ++j)
    for (int i = 1; i <= b.ndim; ++i) b.grupc(i, j) = (i == j ? 1.0 : 0.0) - G(j, i);
}

// Expected accumulators, evaluated site by site from the state numbering n = 2(cell-1) + orbital
// and cell = (ix-1) nly + iy, without the lattice tables.
struct Sample {
  Array<cplx, 3> den, spin, spinpm, onswave;
  double density = 0, double_ocupy = 0;
};

Sample reference(int nlx, int nly, const CMat& G) {
  const int lq = nlx * nly, ndim = 2 * lq;
  Sample s{Array<cplx, 3>(lq, 2, 2), Array<cplx, 3>(lq, 2, 2), Array<cplx, 3>(lq, 2, 2),
           Array<cplx, 3>(lq, 2, 2)};
  auto orb = [](int n) { return (n - 1) % 2 + 1; };
  auto ix = [&](int n) { return (n - 1) / 2 / nly + 1; };
  auto iy = [&](int n) { return (n - 1) / 2 % nly + 1; };
  auto sign = [&](int n) { return orb(n) == 1 ? -1.0 : 1.0; };
  auto C = [&](int i, int j) { return (i == j ? 1.0 : 0.0) - G(j, i); };
  auto Gt = [&](int i, int j) { return sign(i) * sign(j) * std::conj(G(i, j)); };
  auto Ct = [&](int i, int j) { return sign(i) * sign(j) * std::conj(C(i, j)); };
  for (int i = 1; i <= ndim; ++i) {
    s.density += (C(i, i) + Gt(i, i)).real() / ndim;
    s.double_ocupy += (Gt(i, i) * C(i, i)).real() / ndim;
  }
  for (int i = 1; i <= ndim; ++i)
    for (int j = 1; j <= ndim; ++j) {
      int dx = ((ix(i) - ix(j)) % nlx + nlx) % nlx, dy = ((iy(i) - iy(j)) % nly + nly) % nly;
      if (dx == 0) dx = nlx;
      if (dy == 0) dy = nly;
      const int r = (dx - 1) * nly + dy, a = orb(i), b = orb(j);
      const cplx Ai = C(i, i) + Gt(i, i), Aj = C(j, j) + Gt(j, j);
      const cplx Bi = C(i, i) - Gt(i, i), Bj = C(j, j) - Gt(j, j);
      const cplx exch = C(i, j) * G(i, j) + Ct(i, j) * Gt(i, j);
      s.den(r, a, b) += ((1.0 - Ai) * (1.0 - Aj) + exch) / double(lq);
      s.spin(r, a, b) += (Bi * Bj + exch) / double(lq);
      s.spinpm(r, a, b) += (C(i, j) * Ct(i, j) + G(i, j) * Gt(i, j)) / double(lq);
      s.onswave(r, a, b) += G(i, j) * Ct(i, j) / double(lq);
    }
  return s;
}

double max_diff(const Array<cplx, 3>& X, const Array<cplx, 3>& Y) {
  double d = 0;
  for (std::size_t n = 0; n < X.size(); ++n) d = std::max(d, std::abs(X.data()[n] - Y.data()[n]));
  return d;
}

// Full band (G = 0, C = 1): A = B = 1 on every site. Lattices with lq a power of two make every
// sum of lq terms 1/lq exact.
TEST(Obser, FullBandAddsExactValues) {
  for (Lattice L : {Lattice{4, 2}, Lattice{1, 4}, Lattice{2, 1}}) {
    SCOPED_TRACE(::testing::Message() << L.nlx << "x" << L.nly);
    Blockc b;
    BlockObs o;
    setup(b, o, L);
    set_green(b, CMat(b.ndim, b.ndim));
    obser(b, o);
    EXPECT_EQ(o.density, 1.0);
    EXPECT_EQ(o.double_ocupy, 0.0);
    for (int r = 1; r <= b.lq; ++r)
      for (int a = 1; a <= 2; ++a)
        for (int c = 1; c <= 2; ++c) {
          SCOPED_TRACE(::testing::Message() << "r=" << r << " a=" << a << " b=" << c);
          EXPECT_EQ(o.den(r, a, c), cplx(0, 0));
          EXPECT_EQ(o.spin(r, a, c), cplx(1, 0));
          EXPECT_EQ(o.spinpm(r, a, c), (r == b.lq && a == c) ? cplx(1, 0) : cplx(0, 0));
          EXPECT_EQ(o.onswave(r, a, c), cplx(0, 0));
        }
  }
}

// With a diagonal G only the pairs i = j carry a pair amplitude, and they belong to zero
// displacement, stored at cell lq = (nlx, nly).
TEST(Obser, EqualSitesLandAtZeroDisplacement) {
  Blockc b;
  BlockObs o;
  setup(b, o, {3, 2});
  const CMat R = testing::random_cmat(b.ndim, 1, 7);
  CMat G(b.ndim, b.ndim);
  for (int i = 1; i <= b.ndim; ++i) G(i, i) = R(i, 1);
  set_green(b, G);
  obser(b, o);
  for (int a = 1; a <= 2; ++a) {
    cplx expect(0, 0);  // mean over cells of G(i,i) conj(1 - G(i,i))
    for (int c = 1; c <= b.lq; ++c) {
      const cplx g = G(2 * (c - 1) + a, 2 * (c - 1) + a);
      expect += g * std::conj(1.0 - g) / double(b.lq);
    }
    EXPECT_LE(std::abs(o.onswave(b.lq, a, a) - expect), 16 * eps);
    EXPECT_GT(std::abs(o.onswave(b.lq, a, a)), 0.1);
  }
  for (int r = 1; r <= b.lq; ++r)
    for (int a = 1; a <= 2; ++a)
      for (int c = 1; c <= 2; ++c)
        if (r != b.lq || a != c) {
          EXPECT_EQ(o.onswave(r, a, c), cplx(0, 0)) << r << " " << a << " " << c;
          EXPECT_EQ(o.spinpm(r, a, c), cplx(0, 0)) << r << " " << a << " " << c;
        }
}

// A random G on a non-square lattice against the site-by-site reference; a second call adds a
// second sample on top of the first, and the work arrays keep nothing from the previous call.
TEST(Obser, RandomGreenFunctionMatchesReference) {
  for (Lattice L : {Lattice{2, 3}, Lattice{3, 1}}) {
    SCOPED_TRACE(::testing::Message() << L.nlx << "x" << L.nly);
    Blockc b;
    BlockObs o;
    setup(b, o, L);
    const CMat G1 = testing::random_cmat(b.ndim, b.ndim, 11);
    const CMat G2 = testing::random_cmat(b.ndim, b.ndim, 12);
    const Sample s1 = reference(L.nlx, L.nly, G1), s2 = reference(L.nlx, L.nly, G2);
    const double tol = 256 * eps;

    set_green(b, G1);
    obser(b, o);
    EXPECT_LE(max_diff(o.den, s1.den), tol);
    EXPECT_LE(max_diff(o.spin, s1.spin), tol);
    EXPECT_LE(max_diff(o.spinpm, s1.spinpm), tol);
    EXPECT_LE(max_diff(o.onswave, s1.onswave), tol);
    EXPECT_NEAR(o.density, 1.0, 8 * eps);  // Re[C(i,i) + conj G(i,i)] = 1 for any G
    EXPECT_NEAR(o.double_ocupy, s1.double_ocupy, 16 * eps);

    // The same G again: exactly twice up to the rounding of the running sums.
    const Array<cplx, 3> den1 = o.den, spin1 = o.spin, pm1 = o.spinpm, ons1 = o.onswave;
    const double dbl1 = o.double_ocupy;
    obser(b, o);
    auto twice = [](Array<cplx, 3> X) {
      for (std::size_t n = 0; n < X.size(); ++n) X.data()[n] *= 2.0;
      return X;
    };
    EXPECT_LE(max_diff(o.den, twice(den1)), tol);
    EXPECT_LE(max_diff(o.spin, twice(spin1)), tol);
    EXPECT_LE(max_diff(o.spinpm, twice(pm1)), tol);
    EXPECT_LE(max_diff(o.onswave, twice(ons1)), tol);
    EXPECT_NEAR(o.density, 2.0, 16 * eps);
    EXPECT_NEAR(o.double_ocupy, 2 * dbl1, 32 * eps);

    // A different G after a clearing: nothing of G1 survives in the work arrays.
    init_obs(o);
    set_green(b, G2);
    obser(b, o);
    EXPECT_LE(max_diff(o.den, s2.den), tol);
    EXPECT_LE(max_diff(o.spin, s2.spin), tol);
    EXPECT_LE(max_diff(o.spinpm, s2.spinpm), tol);
    EXPECT_LE(max_diff(o.onswave, s2.onswave), tol);
    EXPECT_NEAR(o.double_ocupy, s2.double_ocupy, 16 * eps);
  }
}

// init_obs clears whatever the previous bin left; the time-displaced arrays exist only on request.
TEST(ObservableStore, AllocateAndClear) {
  BlockObs o;
  allocate_obs(o, 6, 2, 8);
  EXPECT_FALSE(o.has_tau);
  EXPECT_EQ(o.den_tau.size(), 0u);
  EXPECT_EQ(o.gt.rows(), 12);
  EXPECT_EQ(o.spin.extent(0), 6);
  EXPECT_EQ(o.spin.extent(2), 2);
  for (Array<cplx, 3>* X : {&o.den, &o.spin, &o.spinpm, &o.onswave}) X->fill(cplx(1, 2));
  o.density = o.double_ocupy = 3;
  init_obs(o);
  for (Array<cplx, 3>* X : {&o.den, &o.spin, &o.spinpm, &o.onswave})
    for (std::size_t n = 0; n < X->size(); ++n) EXPECT_EQ(X->data()[n], cplx(0, 0));
  EXPECT_EQ(o.density, 0.0);
  EXPECT_EQ(o.double_ocupy, 0.0);

  allocate_obs_tau(o, 6, 2, 8);
  EXPECT_TRUE(o.has_tau);
  for (Array<cplx, 4>* X : {&o.den_tau, &o.spin_tau, &o.spinpm_tau, &o.green_tau}) {
    EXPECT_EQ(X->extent(0), 6);
    EXPECT_EQ(X->extent(3), 9);
    X->fill(cplx(1, 1));
  }
  init_obs_tau(o);
  for (Array<cplx, 4>* X : {&o.den_tau, &o.spin_tau, &o.spinpm_tau, &o.green_tau})
    for (std::size_t n = 0; n < X->size(); ++n) EXPECT_EQ(X->data()[n], cplx(0, 0));
}

}  // namespace
}  // namespace pqmc
