// Monte Carlo against an exact Fock-space projection of the same Trotterised model: 2 x 2
// cells, SU(2), half filling, a Hubbard ramp and a J term.
//
// The couplings are kept moderate on purpose: where the overlap <L|R> of a configuration can
// come close to zero, estimators quadratic in G have heavy-tailed distributions (the infinite
// variance of projective auxiliary-field estimators). At U/t = 4 on this cluster a few samples
// of order -10 then carry the mean, and error bars over bins of typical length understate the
// spread, so a three-sigma comparison there would fail in a sizeable fraction of seeds.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <sstream>

#include "common/fixture.hpp"
#include "common/fock_ed.hpp"
#include "driver/startup.hpp"
#include "driver/sweeps.hpp"
#include "measure/block_obs.hpp"

using namespace pqmc;
using namespace pqmc::testing;

namespace {

struct Estimate {
  double mean = 0, err = 0;
};

Estimate over_bins(const std::vector<double>& v) {
  Estimate e;
  for (double x : v) e.mean += x / v.size();
  double var = 0;
  for (double x : v) var += (x - e.mean) * (x - e.mean) / (v.size() - 1);
  e.err = std::sqrt(var / v.size());
  return e;
}

// The run in the visiting order `options` selects (none: the default order).
void match_exact_projection(const std::string& options, const std::string& seeds) {
  // beta ltrot quench nwrap t U1 U2 J / nbin nsweep ltau ntdm / nlx nly itwist twistx N ne
  const std::string paramc = "3.0 30 3 10 1.0 1.0 2.0 0.3\n1 1 0 0\n2 2 1 0.01 2 4\n" + options;
  SharedScratchDir dir("physics");
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (rank == 0) {
    write_file("confin", "0\n");
    write_file("seeds", seeds);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  RunState run;
  RunLog log;
  SetupOptions opt;
  opt.params = paramc;
  setup_run(run, log, opt);
  Blockc& b = run.b;
  BlockObs& o = run.o;
  Projector& p = run.p;

  const EdEqualTime ed = ed_equal_time(ed_input_from_state(b), b.ltrot_me);
  double afm_ed = 0;  // zz structure factor of orbital pair (1,1) at Q = 0
  for (int i = 1; i <= b.ndim; i += 2)
    for (int j = 1; j <= b.ndim; j += 2) afm_ed += ed.szsz(i, j) / (b.lq * b.lq);

  for (int k = 0; k < 20; ++k) sweep(b, o, p);  // warm-up from random fields
  std::vector<double> dbl, afm;
  for (int bin = 0; bin < 32; ++bin) {
    init_obs(o);
    p.nobs = 0;
    for (int k = 0; k < 150; ++k) sweep(b, o, p);
    dbl.push_back(o.double_ocupy / p.nobs);
    cplx s = 0;
    for (int r = 1; r <= b.lq; ++r) s += o.spin(r, 1, 1);
    afm.push_back(s.real() / b.lq / p.nobs);
  }
  const Estimate d = over_bins(dbl), a = over_bins(afm);
  EXPECT_NEAR(d.mean, ed.double_occ, 3 * d.err) << "QMC " << d.mean << " +- " << d.err;
  EXPECT_NEAR(a.mean, afm_ed, 3 * a.err) << "QMC " << a.mean << " +- " << a.err;
  // The comparison must be sharp enough to mean something: errors well below the effect of U.
  EXPECT_LT(d.err, 0.003);
  EXPECT_LT(a.err, 0.003);
  EXPECT_LT(ed.double_occ, 0.21);  // suppressed from 0.25 by the interaction
}

}  // namespace

TEST(Physics, DoubleOccupancyAndSpinStructureFactorMatchExactProjection) {
  match_exact_projection("", "4711\n4713\n4717\n4721\n");
}

// The fused visiting order samples the same distribution.
TEST(Physics, FusedOrderMatchesExactProjection) {
  match_exact_projection("order = 1\n", "4723\n4729\n4733\n4751\n");
}

// So do the hopping products as series in the sparse T, here with the fused order.
TEST(Physics, SeriesHoppingMatchesExactProjection) {
  match_exact_projection("order = 1\nhop = 1\n", "4759\n4783\n4787\n4789\n");
}

// Both visiting orders on a lattice too large for the exact projection (4 x 4 cells, N = 4, the
// blocked updates): the bin means of the energies and the bond means agree within four combined
// errors. N = 4 keeps the two-body estimators' variance finite.
TEST(Physics, FusedAndDefaultOrdersAgreeOnALargerLattice) {
  // beta ltrot quench nwrap t U1 U2 J / nbin nsweep ltau ntdm / nlx nly itwist twistx N ne
  const std::string paramc = "1.5 15 0 5 1.0 3.0 3.0 0.5\n1 1 0 0\n4 4 1 0.01 4 16\n";
  std::vector<Estimate> est[2];
  for (int order = 0; order <= 1; ++order) {
    SharedScratchDir dir(order == 0 ? "orders_default" : "orders_fused");
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0) {
      write_file("confin", "0\n");
      write_file("seeds", order == 0 ? "8191\n" : "131071\n");
    }
    MPI_Barrier(MPI_COMM_WORLD);
    RunState run;
    RunLog log;
    SetupOptions opt;
    opt.params = paramc + (order == 1 ? "order = 1\n" : "");
    setup_run(run, log, opt);
    Blockc& b = run.b;
    ASSERT_EQ(b.order, order);
    run.p.upd.block = 4;  // blocks, as a production lattice has them
    for (int k = 0; k < 20; ++k) sweep(b, run.o, run.p);
    std::vector<std::vector<double>> bins(6);
    for (int bin = 0; bin < 24; ++bin) {
      init_obs(run.o);
      run.p.nobs = 0;
      for (int k = 0; k < 40; ++k) sweep(b, run.o, run.p);
      const double n = run.p.nobs;
      const double v[6] = {run.o.ekin / n,    run.o.ehub / n,    run.o.eexch / n,
                           run.o.bond(1) / n, run.o.bond(2) / n, run.o.bond(3) / n};
      for (int m = 0; m < 6; ++m) bins[m].push_back(v[m]);
    }
    for (const auto& x : bins) est[order].push_back(over_bins(x));
  }
  for (int m = 0; m < 6; ++m) {
    const Estimate &a = est[0][m], &f = est[1][m];
    const double err = std::sqrt(a.err * a.err + f.err * f.err);
    EXPECT_NEAR(f.mean, a.mean, 4 * err) << "quantity " << m << ": default " << a.mean << " +- "
                                         << a.err << ", fused " << f.mean << " +- " << f.err;
    EXPECT_LT(err, 0.01) << "quantity " << m;
  }
}
