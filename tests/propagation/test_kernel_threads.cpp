// The kernels' passes shared among OpenMP threads give the serial states bit for bit.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <string>

#include "common/fixture.hpp"
#include "model/hopping.hpp"
#include "propagation/blas.hpp"
#include "propagation/kernels.hpp"

extern "C" void openblas_set_num_threads(int);

using namespace pqmc;
using namespace pqmc::testing;

namespace {

// 16 x 16 cells (ndim = 512) and ne = 101: a state large enough for a team of three, with a
// width that leaves partial groups of columns and partial cache lines of rows in the shares.
class KernelThreads : public ::testing::Test {
 protected:
  static constexpr int ne = 101;
  static constexpr int team = 3;

  void SetUp() override {
    TinyParams p;
    p.nlx = p.nly = 16;
    p.ltrot = 2;
    p.ne = ne;
    make_state(b, p, /*model=*/false);
    random_fields(b, 20240611u);
    const int ndim = b.ndim;
    b.urt_tot = random_cmat(ndim, ndim, 7u);
    b.urtm1_tot = random_cmat(ndim, ndim, 8u);
    b.urt_re = DMat(ndim, ndim);
    b.urtm1_re = DMat(ndim, ndim);
    for (std::size_t k = 0; k < b.urt_tot.size(); ++k) {
      b.urt_re.data()[k] = b.urt_tot.data()[k].real();
      b.urtm1_re.data()[k] = b.urtm1_tot.data()[k].imag();
    }
    saved_ = omp_get_max_threads();
    saved_blas_ = openblas_get_num_threads();
    openblas_set_num_threads(1);  // a BLAS pool of its own would keep the kernels serial
  }
  void TearDown() override {
    omp_set_num_threads(saved_);
    openblas_set_num_threads(saved_blas_);
  }

  // A complex non-symmetric unitary bond rotation, or the model's real one.
  void rotation(bool complex_v) {
    if (complex_v) {
      const cplx a = std::polar(0.6, 0.3), c = std::polar(0.8, -1.1), ph = std::polar(1.0, 0.7);
      b.ur_k(1, 1) = a;
      b.ur_k(1, 2) = c;
      b.ur_k(2, 1) = -ph * std::conj(c);
      b.ur_k(2, 2) = ph * std::conj(a);
    } else {
      const double s = std::sqrt(0.5);
      b.ur_k(1, 1) = b.ur_k(1, 2) = b.ur_k(2, 1) = s;
      b.ur_k(2, 2) = -s;
    }
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j) b.urt_k(i, j) = std::conj(b.ur_k(j, i));
  }

  Blockc b;
  int saved_ = 1, saved_blas_ = 1;
};

bool same_bits(const CMat& x, const CMat& y) {
  return x.rows() == y.rows() && x.cols() == y.cols() &&
         std::memcmp(x.data(), y.data(), sizeof(cplx) * x.size()) == 0;
}

// A step on R (ndim x ne, `right`) or L (ne x ndim) once on one thread and once on `team`: it
// changes the state, and both give the same bits.
template <class Step>
void expect_serial_bits(Blockc& b, int ne, int team, bool right, Step&& step) {
  const CMat A0 = right ? random_cmat(b.ndim, ne, 11u) : random_cmat(ne, b.ndim, 13u);
  CMat serial = A0, shared = A0;
  HopWork w1, w3;
  omp_set_num_threads(1);
  step(b, serial, w1);
  omp_set_num_threads(team);
  step(b, shared, w3);
  EXPECT_FALSE(same_bits(serial, A0)) << "the step left the state alone";
  EXPECT_TRUE(same_bits(serial, shared));
}

}  // namespace

// Every kernel step on R (ndim x ne) and L (ne x ndim), with both bond rotations, once on one
// thread and once on three: the same bits. The hopping products take part through the split
// and merge of the parts around their real products.
TEST_F(KernelThreads, EveryStepGivesTheSerialBits) {
  const int* fam2 = b.nsigl_k.ptr(1, 2, 2);  // slice 2's fields in a _fields variant
  const int* hub2 = b.nsigl_u.ptr(1, 2);
  using Step = std::function<void(Blockc&, CMat&, HopWork&)>;
  const auto on_slice = [](auto k, int nf, KernelStep s) {
    return Step([=](Blockc& bb, CMat& A, HopWork&) { k(bb, A, nf, 1, s); });
  };
  const auto on_fields = [](auto k, int nf, const int* f, KernelStep s) {
    return Step([=](Blockc& bb, CMat& A, HopWork&) { k(bb, A, nf, f, s); });
  };
  const auto hop = [](auto k) { return Step([=](Blockc& bb, CMat& A, HopWork& w) { k(bb, A, w); }); };
  const struct {
    const char* name;
    bool right;  // on R, else on L
    Step step;
    bool blas = false;  // a BLAS product inside
  } cases[] = {
      {"mmuur bond_in", true, on_slice(mmuur, 1, KernelStep::bond_in)},
      {"mmuur bond_out", true, on_slice(mmuur, 2, KernelStep::bond_out)},
      {"mmuur hubbard", true, on_slice(mmuur, 0, KernelStep::hubbard)},
      {"mmuurm1 bond_in", true, on_slice(mmuurm1, 3, KernelStep::bond_in)},
      {"mmuurm1 bond_out", true, on_slice(mmuurm1, 1, KernelStep::bond_out)},
      {"mmuurm1 hubbard", true, on_slice(mmuurm1, 0, KernelStep::hubbard)},
      {"mmuul bond_in", false, on_slice(mmuul, 2, KernelStep::bond_in)},
      {"mmuul bond_out", false, on_slice(mmuul, 3, KernelStep::bond_out)},
      {"mmuul hubbard", false, on_slice(mmuul, 0, KernelStep::hubbard)},
      {"mmuulm1 bond_in", false, on_slice(mmuulm1, 1, KernelStep::bond_in)},
      {"mmuulm1 bond_out", false, on_slice(mmuulm1, 2, KernelStep::bond_out)},
      {"mmuulm1 hubbard", false, on_slice(mmuulm1, 0, KernelStep::hubbard)},
      {"mmuur_fields bond_in", true, on_fields(mmuur_fields, 2, fam2, KernelStep::bond_in)},
      {"mmuurm1_fields hubbard", true, on_fields(mmuurm1_fields, 0, hub2, KernelStep::hubbard)},
      {"mmuul_fields bond_out", false, on_fields(mmuul_fields, 2, fam2, KernelStep::bond_out)},
      {"mmuulm1_fields hubbard", false, on_fields(mmuulm1_fields, 0, hub2, KernelStep::hubbard)},
      {"mmthr", true, hop(mmthr), true},
      {"mmthrm1", true, hop(mmthrm1), true},
      {"mmthl", false, hop(mmthl), true},
      {"mmthlm1", false, hop(mmthlm1), true},
  };
  omp_set_num_threads(team);
  ASSERT_EQ(kernel_team(static_cast<std::size_t>(b.ndim) * ne), team)
      << "the state is too small for the threads to share the passes";
  for (bool complex_v : {true, false}) {
    rotation(complex_v);
    for (const auto& c : cases) {
      // A BLAS on OpenMP threads its products with the same team, and its sums may then round
      // otherwise: only the kernels' own passes are compared there.
      if (c.blas && openblas_get_parallel() == 2) continue;
      SCOPED_TRACE(std::string(c.name) + (complex_v ? ", complex V" : ", real V"));
      expect_serial_bits(b, ne, team, c.right, c.step);
    }
  }
  // Beside a BLAS that spins threads of its own between calls the kernels stay serial.
  if (openblas_get_parallel() == 1) {
    openblas_set_num_threads(team);
    EXPECT_EQ(kernel_team(static_cast<std::size_t>(b.ndim) * ne), 1);
  }
}

namespace {

// The fused updates' narrow products (rows of a state times ULRINV, the rows of Y^T, the
// low-rank update of ULRINV) with the columns of C shared among three threads: the unshared
// call's bits. Widths that leave a short last share; ld > rows to catch offset slips.
TEST_F(KernelThreads, SharedProductsGiveTheUnsharedBits) {
  const struct {
    const char* name;
    char ta, tb;
    int m, n, k;
    cplx beta;
  } cases[] = {
      {"T = UR(S,:) ULRINV", 'N', 'N', 24, 203, 203, cplx(0, 0)},
      {"Y^T = W^T ULRINV^T", 'T', 'T', 20, 203, 203, cplx(0, 0)},
      {"ULRINV - Y Z", 'T', 'N', 203, 203, 20, cplx(1, 0)},
  };
  const cplx alpha(-0.7, 0.2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int ar = c.ta == 'N' ? c.m : c.k, ac = c.ta == 'N' ? c.k : c.m;
    const int br = c.tb == 'N' ? c.k : c.n, bc = c.tb == 'N' ? c.n : c.k;
    const CMat A = random_cmat(ar + 3, ac, 21u), B = random_cmat(br + 5, bc, 22u);
    const CMat C0 = random_cmat(c.m + 2, c.n, 23u);
    CMat serial = C0, shared = C0;
    omp_set_num_threads(1);
    blas::gemm(c.ta, c.tb, c.m, c.n, c.k, alpha, A.data(), A.ld(), B.data(), B.ld(), c.beta,
               serial.data(), serial.ld());
    omp_set_num_threads(team);
    ASSERT_EQ(product_team(static_cast<double>(c.m) * c.n * c.k), team)
        << "the product is too small for the threads to share it";
    gemm_shared(c.ta, c.tb, c.m, c.n, c.k, alpha, A.data(), A.ld(), B.data(), B.ld(), c.beta,
                shared.data(), shared.ld());
    EXPECT_FALSE(same_bits(serial, C0)) << "the product left C alone";
    EXPECT_TRUE(same_bits(serial, shared));
  }
  // Beside a BLAS that spins threads of its own the product is left to those threads.
  if (openblas_get_parallel() == 1) {
    openblas_set_num_threads(team);
    EXPECT_EQ(product_team(1e12), 1);
  }
}

}  // namespace

// The series hopping products (hop = 1) share their tiles among the threads: the same bits on
// one thread and on three.
TEST_F(KernelThreads, SeriesHoppingGivesTheSerialBits) {
  b.hop = 1;
  sthop(b);
  const struct {
    const char* name;
    bool right;
    void (*k)(const Blockc&, CMat&, HopWork&);
  } cases[] = {{"mmthr", true, mmthr},
               {"mmthrm1", true, mmthrm1},
               {"mmthl", false, mmthl},
               {"mmthlm1", false, mmthlm1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_serial_bits(b, ne, team, c.right, c.k);
  }
}
