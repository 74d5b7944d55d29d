// The gaps of a free (U = J = 0) run against the levels of the finite lattice.
//
// At U = J = 0 the fields do not couple, every bin is the same and the propagation is exact:
// G(tau) = exp(-tau T) G(0). With plain hopping (itwist = 2, twistx = 0: no bond shifts, no
// staggered potential) T is diagonal in k: T(k) = -t [[0, f(k)], [f(k)*, 0]] with
// f(k) = 1 + exp(i k.a1) + exp(i k.a2), levels -+t |f(k)|. At half filling on 4 x 4 cells every
// lower level is filled and every upper one empty (min |f| = 1 > 0: a closed shell), so
// tr G(k, tau) = exp(-t |f(k)| tau): the decay rate at k is the distance t |f(k)| of the empty
// level from the Fermi level (zero, by particle-hole symmetry). The staggered spin at Q = 0
// (tau_z in the orbitals) takes the lower level at k to the upper one with amplitude one, so
// S(Q = 0, tau) / S(Q = 0, 0) = (1/lq) sum_k exp(-2 t |f(k)| tau), and the spin gap is
// 2 t min |f(k)|, approached slowly because the pairs at 2 sqrt(5) and 6 weigh in.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <complex>
#include <cstdlib>

#include "study/gaps.hpp"
#include "analysis/resultfiles.hpp"
#include "common/fixture.hpp"

namespace pqmc::analysis {
namespace {

double level(const Vec2& k) {
  const auto phase = [&](const std::array<double, 2>& a) {
    return std::exp(std::complex<double>(0, k[0] * a[0] + k[1] * a[1]));
  };
  return std::abs(1.0 + phase(Lattice::a1) + phase(Lattice::a2));
}

TEST(GapsOfAFreeRun, MatchTheLevelsOfTheHoppingMatrix) {
  pqmc::testing::ScratchDir dir("gaps-free");
  pqmc::testing::write_file("paramC_sets",
                            "4.0 40 0 10 1.0 0.0 0.0 0.0\n2 2 1 20\n4 4 2 0.0 2 16\n");
  pqmc::testing::write_file("confin", "0\n");
  pqmc::testing::write_file("seeds", "12345\n");
  const std::string cmd = pqmc::testing::clean_env() + "timeout 60 " + PQMC_MPIRUN +
                          " --oversubscribe -np 1 " + PQMC_BIN + " >stdout.txt 2>stderr.txt";
  const int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << cmd;

  const GapReport g = gap_report(".", 0, std::nullopt);
  ASSERT_TRUE(g.errors.empty()) << g.errors[0];
  ASSERT_EQ(g.single_particle.size(), 16u);
  EXPECT_EQ(g.bins, 2u);
  EXPECT_DOUBLE_EQ(g.dtau, 0.1);
  double smallest = 1e9;
  for (const MomentumGap& m : g.single_particle) {
    const double e = level(m.k);
    smallest = std::min(smallest, e);
    // To 1e-5: the effective gaps of k and -k drift apart by a few 1e-6 over the window.
    EXPECT_NEAR(m.fit.gap, e, 1e-5 * e) << m.fraction[0] << " " << m.fraction[1];
    // tr G(k, 0) is the one empty level at k, per cell: 1/lq.
    EXPECT_NEAR(m.fit.c[0], 1.0 / 16, 1e-12);
  }
  ASSERT_TRUE(g.smallest);
  EXPECT_NEAR(g.single_particle[*g.smallest].fit.gap, smallest, 1e-5);
  EXPECT_NEAR(smallest, 1.0, 1e-12);
  EXPECT_FALSE(g.dirac);  // K is not on a 4 x 4 grid

  ASSERT_TRUE(g.spin);
  const GapFit& s = *g.spin;
  for (std::size_t t = 0; t < s.tau.size(); ++t) {
    double expect = 0;
    for (const MomentumGap& m : g.single_particle) expect += std::exp(-2 * level(m.k) * s.tau[t]);
    EXPECT_NEAR(s.c[t] / s.c[0], expect / 16, 1e-9) << s.tau[t];
  }
  for (std::size_t t = 0; t + 1 < s.eff.size(); ++t) EXPECT_GT(s.eff[t], s.eff[t + 1]);
  EXPECT_GT(s.gap, 2 * smallest);
  EXPECT_LT(s.gap, 2 * smallest + 0.03);
}

}  // namespace
}  // namespace pqmc::analysis
