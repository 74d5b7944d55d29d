// The fast paths against the reference paths: real hopping products against the complex ones,
// blocked field updates against the one-at-a-time updates, and whole sweeps and runs with both.
#include <gtest/gtest.h>

#include <limits>

#include "common/fixture.hpp"
#include "propagation/kernels.hpp"

using namespace pqmc;
using namespace pqmc::testing;

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

}  // namespace

// With a real, non-symmetric propagator (so that a transposed operand shows) the real products
// equal the complex ones on states of several widths, and a later, narrower state reuses the
// buffers. The complex reference is taken from a copy of E with zero imaginary parts.
TEST(RealPropagator, ProductsEqualTheComplexProducts) {
  Blockc b;
  TinyParams tp;
  tp.nlx = 2;
  tp.nly = 3;
  make_state(b, tp, /*model=*/false);
  const int ndim = b.ndim;
  const CMat Ec = random_cmat(ndim, ndim, 3u), Fc = random_cmat(ndim, ndim, 4u);
  b.urt_re = DMat(ndim, ndim);
  b.urtm1_re = DMat(ndim, ndim);
  for (std::size_t k = 0; k < Ec.size(); ++k) {
    b.urt_re.data()[k] = Ec.data()[k].real();
    b.urtm1_re.data()[k] = Fc.data()[k].real();
    b.urt_tot.data()[k] = Ec.data()[k].real();
    b.urtm1_tot.data()[k] = Fc.data()[k].real();
  }

  using Hop = void (*)(const Blockc&, CMat&, HopWork&);
  struct Case {
    const char* name;
    Hop k;
    bool right;  // A has ndim rows (R) or ndim columns (L)
  };
  const Case cases[] = {{"mmthr", mmthr, true},
                        {"mmthrm1", mmthrm1, true},
                        {"mmthl", mmthl, false},
                        {"mmthlm1", mmthlm1, false}};
  HopWork fast, ref;
  ref.complex_product = true;
  for (int width : {7, 5, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width));
      const CMat A0 = c.right ? random_cmat(ndim, width, 10u + width)
                              : random_cmat(width, ndim, 20u + width);
      CMat A = A0, B = A0;
      c.k(b, A, fast);
      c.k(b, B, ref);
      // the reference against the dense product, so that neither path can be the wrong one
      const CMat& E = (c.k == mmthr || c.k == mmthl) ? b.urt_tot : b.urtm1_tot;
      const CMat dense = c.right ? matmul(E, A0) : matmul(A0, E);
      const double scale = max_abs(dense) * ndim;
      EXPECT_LE(max_abs_diff(B, dense), 4 * eps * scale);
      EXPECT_LE(max_abs_diff(A, dense), 4 * eps * scale);
    }
    if (width == 7) {
      const double* r = fast.rbuf.data();
      const cplx* z = fast.buf.data();
      for (const Case& c : cases) {  // narrower states must not reallocate
        CMat A = c.right ? random_cmat(ndim, 2, 1u) : random_cmat(2, ndim, 1u);
        c.k(b, A, fast);
      }
      EXPECT_EQ(fast.rbuf.data(), r);
      EXPECT_EQ(fast.buf.data(), z);
    }
  }
  // Without real copies (a propagator set only in complex form) the kernels use the complex one.
  b.urt_re = DMat();
  CMat A = random_cmat(ndim, 3, 5u);
  const CMat A0 = A;
  for (std::size_t k = 0; k < Ec.size(); ++k) b.urt_tot.data()[k] = Ec.data()[k];
  mmthr(b, A, fast);
  const CMat dense = matmul(b.urt_tot, A0);
  EXPECT_LE(max_abs_diff(A, dense), 4 * eps * max_abs(dense) * ndim);
}
