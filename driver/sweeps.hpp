// Projector sweeps: model set-up, the initial stabilised propagation, downward and upward passes.
#pragma once

#include <array>
#include <vector>

#include "core/blockc.hpp"
#include "core/runlog.hpp"
#include "measure/block_obs.hpp"
#include "measure/dyn.hpp"
#include "measure/samples.hpp"
#include "model/salph.hpp"
#include "montecarlo/config.hpp"
#include "montecarlo/fused.hpp"
#include "montecarlo/updates.hpp"
#include "propagation/kernels.hpp"
#include "propagation/mymats.hpp"

namespace pqmc {

// Told when each stage of a pass ends (the benchmark's stopwatch); no effect on the chain.
struct PassHook {
  enum Stage { other, hop, inter, upd_u, upd_j, stab, meas };
  virtual ~PassHook() = default;
  virtual void stage(Stage s) = 0;  // stage s has just ended
  virtual void interval() = 0;      // a stabilisation interval ends
};

// Accuracy of the propagation between stabilisations, with its work arrays.
struct StabAccuracy {
  std::vector<int> rows;  // the rows of G compared (about 16, spread over the lattice)
  CMat urs, t, g0, g1;    // rows x ne, rows x ne, rows x ndim, rows x ndim
  double max_run = 0;     // largest change over the run
  double max_bin = 0;     // largest change in the current bin
  double sum_bin = 0;     // sum and count in the current bin
  long count_bin = 0;
  double sum = 0;         // sum over the stabilisations of the run
  long count = 0;
  // Changes above `warn` call for a smaller nwrap; above `stop` (or not finite) the run stops.
  static constexpr double warn = 1e-6, stop = 1e-2;
};

// The driver's matrices and counters, allocated once at start-up.
struct Projector {
  Projector() = default;
  Projector(const Projector&) = delete;
  Projector& operator=(const Projector&) = delete;

  CMat UR;              // ndim x ne right state at the current boundary
  CMat UL;              // ne x ndim left state
  CMat ULRINV;          // (UL UR)^-1, kept current by propagation and updates
  Array<cplx, 3> UST;   // ndim x ne x stack_slots(b): stack of stabilised states
  // Lean stack (option stack = K > 1): the states of the boundaries between two kept ones,
  // recomputed from the lower kept right state (downward pass) or the upper kept left state
  // (upward pass) when the first of them is needed; each is propagated in its own slot, which
  // then starts the next, so no other work state is needed.
  std::vector<CMat> UBUF;      // K - 1 slots: ndim x ne right states or ne x ndim left states
  int buf_lo = 0, buf_hi = 0;  // kept boundaries around the states UBUF holds (none: equal)
  bool buf_right = true;       // UBUF holds right states (true) or left states
  DetRecord DET1{};     // determinant record of the inversion (unused)
  int NCON = 0;         // accuracy check of the orthonormalisation: off
  int iseed = 0;        // this rank's generator state (rng = 0)
  LongRng lrng;         // this rank's long-period generator (rng = 1)
  int nobs = 0;         // equal-time measurements in the current bin
  int nobst = 0;        // time-displaced measurements in the current bin
  CMat UL_1, UR_1, ULRINV_1;  // copies for the time-displaced measurement (ltau = 1)
  double dyn_mean = 0, dyn_max = 0;  // figures of the time-displaced measurement
  DynWork dwork;        // window and scratch of the time-displaced measurement (ltau = 1)
  SampleWork swork;     // scratch of the per-sample trace
  HopWork hop;          // product buffer of the hopping kernels
  UpdateWork upd;       // scratch of the field updates
  FusedWork fused;      // scratch of the fused visiting order (order = 1)
  PassHook::Stage fused_stage = PassHook::other;  // the stage a fused call's proposals end
  BlockObs one;         // one sample's estimators before they are weighted (sign = 1)
  double phase_max = 0;  // largest |phase of w^N tracked - recomputed| at a stabilisation
  double t_start = 0;   // wall clock at the end of the model set-up (seconds)
  PassHook* hook = nullptr;  // benchmark stopwatch, or none

  // Stabilisation accuracy: at every stabilisation, the largest change of G(i, j) over a fixed
  // set of rows i (all j) between the propagated state and the freshly stabilised one.
  StabAccuracy acc;
};

// Stack slots of the stabilisation boundaries 1..ltrot/nwrap: every one, or with stack = K the
// multiples of K and the top one.
int stack_slots(const Blockc& b);

// The change of G at a stabilisation: the largest element-wise |after - before| over the rows
// compared; a NaN anywhere wins.
double accuracy_change(const CMat& before, const CMat& after);
// Stops the run (pqmc::Error naming slice `nt` and nwrap) when the change `d` is above
// StabAccuracy::stop or not finite: the propagation over nwrap slices has lost the state, and the
// run stops before it writes numbers it should not trust. The message says how to go on: the
// largest nwrap of at most half the present one that divides ltrot (with ltau = 1 also the window
// length `ntdm`, keeping the window's start), set in paramC_sets, then pqmc-resume and pqmc.
int smaller_nwrap(const Blockc& b, int ntdm);
void require_accurate(double d, const Blockc& b, int nt, int ntdm = 0);

// Random numbers one sweep draws (two per proposal of every site and bond of every slice).
long long draws_per_sweep(const Blockc& b);
// Random numbers the random fields of a start from seeds draw.
long long start_draws(const Blockc& b);
// What a chain drew before this run (checkpoint/run_journal.hpp): its sweeps, and its draws per
// rank with those of its start. sweeps 0: this run begins the chain, or its count is not known.
struct ChainDraws {
  long long sweeps = 0, draws = 0;
};
// Rank 0: a warning on standard error and in the log for every rank whose planned draws exceed
// 1 % of its stream's cycle (montecarlo/random.hpp), naming the sweep at which it repeats. None
// with rng = 1, whose cycle (2^19937 - 1) no run comes near. A run that continues a chain counts
// the draws of the whole chain, `before` and planned, and names the sweep of the chain (and of
// this run) where the chain's stream comes back to its start.
void check_streams(const Blockc& b, const std::vector<SeedSource>& seeds, RunLog& log,
                   const ChainDraws& before = {});

// Rank 0: a warning on standard error and in the log when the number of flavours is odd and the
// Hubbard coupling is on anywhere in the projection: the weight w^N of a configuration (w the
// overlap of one flavour) can then be negative, and the sweeps sample |w|^N without its sign, so
// the estimates are biased (measured against the exact projection; none found for even N).
// None with sign = 1, which carries the sign.
void check_flavours(const Blockc& b, RunLog& log);

// Rank 0: a warning on standard error and in the log when the trial state is a choice the
// projection does not undo: its gap at the Fermi level `degen` below 1/Theta, as on lattices with
// the Dirac points on the momentum grid with itwist = 1. It names the trial state's bond means of
// the three families, and says when they differ by more than trial_bond_tolerance (relative).
inline constexpr double trial_bond_tolerance = 0.01;
void check_trial(const Blockc& b, double degen, RunLog& log);

// Rank 0: a warning on standard error and in the log when the Hubbard coupling is positive on
// some slice and the one-flavour weight w can be complex there: away from half filling, or with
// a trial state that breaks the particle-hole symmetry (itwist = 2). |w|^N then samples another
// ensemble. None with sign = 1, which carries the phase.
void check_weight(const Blockc& b, RunLog& log);

// The phase of the one-flavour weight from the states: that of det(UL UR) (the orthonormalised
// states keep it: the factors ortho drops have positive determinants), times the scalar phases
// of the Hubbard fields, prod exp(-alpha eta(sigma) c) over the slices with the coupling on
// (c = ne/ndim, montecarlo/updates.hpp).
// `det` is the determinant record of the last inversion of UL UR.
cplx weight_phase(const Blockc& b, const DetRecord& det);
// The factor f = (w/|w|)^N of a sample, from the tracked phase.
cplx sample_factor(const Blockc& b);

// With ltau = 1 also the copies UL_1, UR_1, ULRINV_1 and the work of a window of ntdm slices.
void allocate_projector(const Blockc& b, Projector& p, int ntdm = 0);
// Lattice, field constants, trial state, propagators, the configuration (unless the caller sets
// the fields itself), clock.
// `chain`: what the chain drew before this run, for the stream check. `work`: an ndim x ndim
// matrix free until the first measurement, for the propagators when their complex forms are
// not kept (else a temporary is made).
void model_setup(Blockc& b, Projector& p, RunLog& log, bool read_configuration = true,
                 const ChainDraws& chain = {}, CMat* work = nullptr);
void initial_propagation(Blockc& b, Projector& p);       // UR to boundary ltrot, UST filled
void downward_pass(Blockc& b, BlockObs& o, Projector& p);
// With ltau = 1 it takes one time-displaced sample per pass, at the window start tau0.
void upward_pass(Blockc& b, BlockObs& o, Projector& p);
inline void sweep(Blockc& b, BlockObs& o, Projector& p) {
  downward_pass(b, o, p);
  upward_pass(b, o, p);
}

}  // namespace pqmc
