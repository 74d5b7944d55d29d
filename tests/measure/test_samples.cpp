// Tests of the per-sample trace: each record against a fresh accumulator holding that sample
// alone, and the overlap of the orthonormalised states against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "common/fixture.hpp"
#include "measure/block_obs.hpp"
#include "measure/obser.hpp"
#include "measure/obser_sun.hpp"
#include "analysis/kekule.hpp"
#include "measure/samples.hpp"
#include "propagation/mymats.hpp"

namespace pqmc {
namespace {

using testing::adjoint;
using testing::make_state;
using testing::matmul;
using testing::random_cmat;
using testing::TinyParams;

void set_green(Blockc& b, const CMat& G) {
  b.grup = G;
  for (int j = 1; j <= b.ndim; ++j)
    for (int i = 1; i <= b.ndim; ++i) b.grupc(i, j) = (i == j ? 1.0 : 0.0) - G(j, i);
}

// log |det A| from the LU record of inv_c1 (mantissa times a power of ten).
double log_abs_det(const CMat& A) {
  CMat inv(A.rows(), A.cols());
  DetRecord d;
  inv_c1(A, inv, d);
  return std::log(std::abs(d[0])) + d[1].real() * std::log(10.0);
}

// Three samples in a row on a 3 x 3 lattice (K on the grid) and a 2 x 2 one (K off it): every
// record equals the values of a fresh store that holds that sample alone, evaluated here from
// the definitions (staggered sums of the spin correlations at 0 and dq, the Kekule combination of
// the 3 x 3 dimer matrix at K and K + dq and psi from cell coordinates, not the lattice tables).
TEST(SampleTrace, RecordsAreTheValuesOfEachSample) {
  for (int L : {3, 2}) {
    SCOPED_TRACE(::testing::Message() << "L = " << L);
    TinyParams tp;
    tp.nlx = tp.nly = L;
    Blockc b;
    make_state(b, tp);
    BlockObs o;
    allocate_obs(o, b.lq, b.norb, b.ltrot);
    init_obs(o);
    SampleWork w;
    allocate_samples(b, w);
    for (int s = 0; s < 3; ++s) {
      set_green(b, random_cmat(b.ndim, b.ndim, 30 + s));
      const CMat UR = random_cmat(b.ndim, b.ne, 40 + s), UL = random_cmat(b.ne, b.ndim, 50 + s);
      const SampleProbe before = sample_probe(b, o, w);
      obser(b, o);
      obser_sun(b, o, b.ltrot_me);
      trace_sample(b, o, before, UL, UR, w, 7 + s);

      BlockObs one;
      allocate_obs(one, b.lq, b.norb, b.ltrot);
      init_obs(one);
      obser(b, one);
      obser_sun(b, one, b.ltrot_me);
      ASSERT_EQ(o.samples.size(), std::size_t(sample_fields) * (s + 1));
      const double* rec = o.samples.data() + sample_fields * s;
      const double tol = 1e-13 * (s + 1);
      EXPECT_EQ(rec[s_nt], 7 + s);
      EXPECT_NEAR(rec[s_double], one.double_ocupy, tol);
      EXPECT_NEAR(rec[s_etot], one.ekin + one.ehub + one.eexch, tol * 10);
      // Staggered sums at Q = 0 and dq = b1/nlx + b2/nly from cell coordinates, phases in double
      // (the trace forms them as the files do, in single precision: 1e-6).
      auto staggered = [&](const Array<cplx, 3>& X, double fx, double fy) {
        double sum = 0;
        for (int r = 1; r <= b.lq; ++r) {
          const int x = (r - 1) / b.nly + 1, y = (r - 1) % b.nly + 1;
          const cplx e = std::polar(1.0, 2 * std::numbers::pi * (fx * x + fy * y));
          for (int a = 1; a <= 2; ++a)
            for (int c = 1; c <= 2; ++c) sum += (a == c ? 1.0 : -1.0) * (X(r, a, c) * e).real();
        }
        return sum / b.lq;
      };
      const double fq = 1e-6;
      EXPECT_NEAR(rec[s_afm], staggered(one.spin, 0, 0), tol);
      EXPECT_NEAR(rec[s_afm_dq], staggered(one.spin, 1.0 / L, 1.0 / L), fq);
      EXPECT_NEAR(rec[s_sun], staggered(one.sunspin, 0, 0), tol);
      EXPECT_NEAR(rec[s_sun_dq], staggered(one.sunspin, 1.0 / L, 1.0 / L), fq);
      EXPECT_NE(rec[s_afm_dq], rec[s_afm]);
      if (L % 3 == 0) {
        // v^+ S_D(Q) v with the Kekule vector v = (1, w^2, w)/sqrt 3, Q = K and K + dq.
        const cplx w3 = std::polar(1.0, 2 * std::numbers::pi / 3);
        const cplx v[3] = {1 / std::sqrt(3.0), w3 * w3 / std::sqrt(3.0), w3 / std::sqrt(3.0)};
        auto kekule = [&](double fx, double fy) {
          cplx sum = 0;
          for (int r = 1; r <= b.lq; ++r) {
            const int x = (r - 1) / b.nly + 1, y = (r - 1) % b.nly + 1;
            const cplx e = std::polar(1.0, 2 * std::numbers::pi * (fx * x + fy * y));
            for (int f = 1; f <= 3; ++f)
              for (int fp = 1; fp <= 3; ++fp) sum += std::conj(v[f - 1]) * one.bondcorr(r, f, fp) * e * v[fp - 1];
          }
          return sum.real();
        };
        EXPECT_NEAR(rec[s_vbs], kekule(2.0 / 3, 1.0 / 3), fq * (1 + std::abs(rec[s_vbs])));
        EXPECT_NEAR(rec[s_vbs_dq], kekule(2.0 / 3 + 1.0 / L, 1.0 / 3 + 1.0 / L),
                    fq * (1 + std::abs(rec[s_vbs_dq])));
        EXPECT_NE(rec[s_vbs], 0.0);
        // psi = (1/lq) sum_R sum_f w^(f-1) e^{i K.R} N Re <A_{f,R}>, the bonds from C itself.
        cplx psi = 0;
        for (int r = 1; r <= b.lq; ++r) {
          const int x = (r - 1) / b.nly + 1, y = (r - 1) % b.nly + 1;
          const cplx e = std::polar(1.0, 2 * std::numbers::pi * (2.0 * x + y) / 3);
          for (int f = 1; f <= 3; ++f) {
            const int a = b.l_bonds(r, 0), c = b.l_bonds(r, f);
            psi += std::pow(w3, f - 1) * e * static_cast<double>(b.n_sun) * (b.grupc(a, c) + b.grupc(c, a)).real();
          }
        }
        psi /= b.lq;
        EXPECT_NEAR(rec[s_psi_re], psi.real(), tol);
        EXPECT_NEAR(rec[s_psi_im], psi.imag(), tol);
      } else {
        for (int f : {s_vbs, s_vbs_dq, s_psi_re, s_psi_im}) EXPECT_EQ(rec[f], 0.0);
      }
      // |det(Q_L^+ Q_R)|^2 = |det(UL UR)|^2 / (det(UL UL^+) det(UR^+ UR)).
      const double gram = log_abs_det(matmul(UL, UR)) - 0.5 * log_abs_det(matmul(UL, adjoint(UL))) -
                          0.5 * log_abs_det(matmul(adjoint(UR), UR));
      EXPECT_NEAR(rec[s_logdet], gram, 1e-11);
    }
  }
}

// Kekule bond patterns imposed by hand on 3 x 3 and 6 x 6 lattices. The hexagon of cell R is
// A(R) B(R+a1) A(R+a1) B(R+a1+a2) A(R+a2) B(R+a2), and the hexagons fall into three classes
// c = (2 l1 + l2) mod 3, neighbours always of different classes. Bond (1, R) borders the
// hexagons of R - a1 and R - a2, bond (2, R) those of R and R - a2, bond (3, R) those of R and
// R - a1. Plaquette order on class c0: the bonds of the class-c0 hexagons strong (two per site);
// columnar order: the others (one per site, a dimer covering). With bond strengths 1 and 0 the
// sample's psi is N e^{i theta} with theta = 2 pi n/3 for the columnar patterns and pi/3 + 2 pi n/3
// for the plaquette ones, and the analysis of a run of such samples reads the pattern from
// <|psi|^3 cos 3 theta>/<|psi|^3> and puts the histogram's samples into the bin of that angle.
// S_VBS(K) - (lq/3) |psi|^2 is the exchange term, linear in N.
TEST(SampleTrace, KekulePatternsGiveTheirAngle) {
  for (int L : {3, 6}) {
    for (bool plaquette : {false, true}) {
      std::vector<double> re, im, w;
      std::vector<std::size_t> blk;
      for (int c0 = 0; c0 < 3; ++c0) {
        SCOPED_TRACE(::testing::Message() << "L = " << L << (plaquette ? " plaquette" : " columnar")
                                          << ", class " << c0);
        TinyParams tp;
        tp.nlx = tp.nly = L;
        Blockc b;
        make_state(b, tp);
        auto cls = [&](int x, int y) { return (((2 * x + y) % 3) + 3) % 3; };
        auto strong = [&](int x, int y, int f) {
          const int h1[3][2] = {{x - 1, y}, {x, y}, {x, y}}, h2[3][2] = {{x, y - 1}, {x, y - 1}, {x - 1, y}};
          const bool on = cls(h1[f - 1][0], h1[f - 1][1]) == c0 || cls(h2[f - 1][0], h2[f - 1][1]) == c0;
          return on == plaquette;
        };
        CMat C(b.ndim, b.ndim), G(b.ndim, b.ndim);
        for (int i = 1; i <= b.ndim; ++i) C(i, i) = 0.5;
        std::vector<int> per_site(static_cast<std::size_t>(b.ndim) + 1, 0);
        for (int r = 1; r <= b.lq; ++r)
          for (int f = 1; f <= 3; ++f) {
            if (!strong(b.list(r, 1), b.list(r, 2), f)) continue;
            const int a = b.l_bonds(r, 0), c = b.l_bonds(r, f);
            C(a, c) = C(c, a) = 0.5;  // <A_b> = C(a, c) + C(c, a) = 1 per flavour
            ++per_site[static_cast<std::size_t>(a)], ++per_site[static_cast<std::size_t>(c)];
          }
        for (int i = 1; i <= b.ndim; ++i) EXPECT_EQ(per_site[static_cast<std::size_t>(i)], plaquette ? 2 : 1) << i;
        for (int j = 1; j <= b.ndim; ++j)
          for (int i = 1; i <= b.ndim; ++i) G(i, j) = (i == j ? 1.0 : 0.0) - C(j, i);
        set_green(b, G);
        double exch_per_n = 0;
        for (int n : {2, 4}) {
          b.n_sun = n;
          BlockObs o;
          allocate_obs(o, b.lq, b.norb, b.ltrot);
          init_obs(o);
          SampleWork sw;
          allocate_samples(b, sw);
          const CMat UR = random_cmat(b.ndim, b.ne, 41), UL = random_cmat(b.ne, b.ndim, 51);
          const SampleProbe before = sample_probe(b, o, sw);
          obser(b, o);
          obser_sun(b, o, b.ltrot_me);
          trace_sample(b, o, before, UL, UR, sw, 1);
          const cplx psi(o.samples[s_psi_re], o.samples[s_psi_im]);
          EXPECT_NEAR(std::abs(psi), n, 1e-12);
          const double theta = std::arg(psi);
          EXPECT_NEAR(std::cos(3 * theta), plaquette ? -1.0 : 1.0, 1e-12);
          const double exch = (o.samples[s_vbs] - b.lq * std::norm(psi) / 3) / n;
          if (n == 4) {
            EXPECT_NEAR(exch, exch_per_n, 1e-5 * (1 + std::abs(exch)));
          }
          exch_per_n = exch;
          if (n == 2) {
            for (int k = 0; k < 5; ++k) {  // five samples of this pattern, one bin per class
              re.push_back(psi.real());
              im.push_back(psi.imag());
              blk.push_back(static_cast<std::size_t>(c0));
              w.push_back(c0 == 0 ? 1.0 : 0.5);
            }
          }
        }
      }
      const analysis::KekuleAngle k = analysis::kekule_angle(re, im, blk);
      EXPECT_TRUE(k.valid);
      EXPECT_NEAR(k.c3, plaquette ? -1.0 : 1.0, 1e-12);
      EXPECT_EQ(k.pattern, plaquette ? "plaquette" : "columnar");
      EXPECT_NEAR(k.mean_abs, 2.0, 1e-12);
      // 15 degree bins from -180: columnar angles 0, +-120 open bins 12, 4, 20; plaquette
      // angles 60, -60, 180 = -180 open bins 16, 8, 0.
      double total = 0;
      for (double h : k.hist) total += h;
      EXPECT_EQ(total, 15.0);
      for (std::size_t i : plaquette ? std::vector<std::size_t>{0, 8, 16} : std::vector<std::size_t>{4, 12, 20})
        EXPECT_EQ(k.hist[i] + (i > 0 ? k.hist[i - 1] : k.hist[23]), 5.0) << i;
      // A reweighted run counts each sample by Re f: the counts change, the moment does not.
      const analysis::KekuleAngle kw = analysis::kekule_angle(re, im, blk, w);
      EXPECT_NEAR(kw.c3, k.c3, 1e-12);
      double wtotal = 0;
      for (double h : kw.hist) wtotal += h;
      EXPECT_EQ(wtotal, 10.0);
    }
  }
}

// Two subspaces whose principal angles are known: Q_R orthonormal, the left state spanned by
// Q_R with its first column turned by theta towards a direction orthogonal to all of Q_R, then
// mixed by an invertible ne x ne matrix. log|det| = log cos(theta), also close to a zero of the
// overlap, where det(UL UR) itself is tiny.
TEST(SampleTrace, OverlapOfOrthonormalisedStates) {
  const int ndim = 12, ne = 5;
  CMat A = random_cmat(ndim, ne + 1, 3);
  CMat Q(ndim, ne + 1), V;
  CVec D;
  udv_c(A, Q, D, V, 0);  // Q: ne + 1 orthonormal columns
  CMat QR(ndim, ne), X = random_cmat(ne, ne, 4);
  for (int j = 1; j <= ne; ++j)
    for (int i = 1; i <= ndim; ++i) QR(i, j) = Q(i, j);
  SampleWork w;
  w.qr = CMat(ndim, ne);
  w.ql = CMat(ndim, ne);
  w.m = CMat(ne, ne);
  w.tau = CVec(ne);
  w.ipiv.assign(ne, 0);
  w.work.assign(64 * ndim, cplx(0, 0));
  for (double theta : {0.0, 0.7, 1.5, std::numbers::pi / 2 - 1e-7}) {
    SCOPED_TRACE(::testing::Message() << "theta = " << theta);
    CMat left = QR;
    for (int i = 1; i <= ndim; ++i) left(i, 1) = std::cos(theta) * Q(i, 1) + std::sin(theta) * Q(i, ne + 1);
    const CMat UL = matmul(X, adjoint(left));       // rows span the left subspace
    const CMat UR = matmul(QR, random_cmat(ne, ne, 5));  // columns span Q_R
    const double expect = std::log(std::cos(theta));
    EXPECT_NEAR(overlap_log_det(UL, UR, w), expect, 1e-12 * (1 + std::abs(expect)) + 1e-8 * (theta > 1.5));
    EXPECT_LE(overlap_log_det(UL, UR, w), 1e-13);
  }
}

}  // namespace
}  // namespace pqmc
