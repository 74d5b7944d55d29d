// Model set-up, the initial stabilised propagation and the downward and upward passes.
#include "driver/sweeps.hpp"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/params.hpp"
#include "core/runlog.hpp"
#include "core/world.hpp"
#include "measure/obser.hpp"
#include "measure/obser_sun.hpp"
#include "model/hopping.hpp"
#include "model/lattice.hpp"
#include "model/salph.hpp"
#include "model/trial.hpp"
#include "montecarlo/config.hpp"
#include "montecarlo/random.hpp"
#include "propagation/mymats.hpp"
#include "propagation/stabilize.hpp"

namespace pqmc {

namespace {

int boundaries(const Blockc& b) { return b.ltrot / b.nwrap; }
// Boundary n is kept on the stack: every one by default, else the multiples of K and the top.
bool kept(const Blockc& b, int n) { return b.stack == 1 || n % b.stack == 0 || n == boundaries(b); }

// Kept boundary n as an ndim x ne block (column-major, contiguous): slot n by default.
cplx* stack_entry(const Blockc& b, Projector& p, int n) {
  const int slot = b.stack == 1 || n % b.stack == 0 ? n / b.stack : n / b.stack + 1;
  return p.UST.ptr(1, 1, slot);
}

void copy_in(cplx* to, const CMat& R) { std::memcpy(to, R.data(), R.size() * sizeof(cplx)); }
void copy_out(CMat& R, const cplx* from) { std::memcpy(R.data(), from, R.size() * sizeof(cplx)); }
// to(j, i) = L(i, j) (ndim x ne) and back: plain transposes.
void copy_in_left(cplx* to, const CMat& L) {
  const int ne = L.rows(), ndim = L.cols();
  transpose(ne, ndim, L.data(), L.ld(), to, ndim);
}
void copy_out_left(CMat& L, const cplx* from) {
  const int ne = L.rows(), ndim = L.cols();
  transpose(ndim, ne, from, ndim, L.data(), L.ld());
}

void set_slice_coupling(Blockc& b, int nt);
bool hubbard_on(const Blockc& b);
bool j_on(const Blockc& b);

// The lean stack's segment around boundary n (not kept): the kept boundaries lo < n < hi.
void segment(const Blockc& b, int n, int& lo, int& hi) {
  lo = (n / b.stack) * b.stack;
  hi = std::min(lo + b.stack, boundaries(b));
}

// The left state's orthonormalisation works on its transpose in grupc, free between the
// measurements (calcgr fills it anew for each): no ndim x ne matrix of its own.
cplx* left_work(Blockc& b) { return b.grupc.data(); }

// Slot k (1..K-1) of the lean stack's buffer, shaped for a right state (ndim x ne) or a left
// one (ne x ndim); a change of shape keeps the storage.
CMat& buffer_slot(const Blockc& b, Projector& p, int k, bool right) {
  CMat& s = p.UBUF[static_cast<std::size_t>(k - 1)];
  const int rows = right ? b.ndim : b.ne, cols = right ? b.ne : b.ndim;
  if (s.rows() != rows || s.cols() != cols) s.resize({Range{1, rows}, Range{1, cols}});
  return s;
}

// The right states of boundaries lo + 1 .. hi - 1, propagated from the kept one at lo (the
// trial state at 0) with the fields as they stand, orthonormalised at every boundary as the
// initial propagation does; then the coupling of slice `nt` again.
void recompute_right(Blockc& b, Projector& p, int lo, int hi, int nt) {
  CMat* R = &buffer_slot(b, p, 1, true);
  if (lo == 0) {
    for (int j = 1; j <= b.ne; ++j)
      for (int i = 1; i <= b.ndim; ++i) (*R)(i, j) = b.proj(i, j);
  } else {
    copy_out(*R, stack_entry(b, p, lo));
  }
  for (int t = lo * b.nwrap + 1; t <= (hi - 1) * b.nwrap; ++t) {
    set_slice_coupling(b, t);
    mmthr(b, *R, p.hop);
    if (j_on(b))
      for (int nf = 1; nf <= b.nfam; ++nf) {
        mmuur(b, *R, nf, t, KernelStep::bond_in);
        mmuur(b, *R, nf, t, KernelStep::bond_out);
      }
    if (hubbard_on(b)) mmuur(b, *R, 1, t, KernelStep::hubbard);
    if (t % b.nwrap == 0) {
      ortho(*R, p.NCON);
      const int k = t / b.nwrap - lo;  // the slot of this boundary
      if (k < hi - 1 - lo) {
        CMat& next = buffer_slot(b, p, k + 1, true);
        copy_out(next, R->data());
        R = &next;
      }
    }
  }
  p.buf_lo = lo, p.buf_hi = hi, p.buf_right = true;
  set_slice_coupling(b, nt);
}

// The left states of boundaries hi - 1 .. lo + 1, propagated from the kept one at hi down, as
// the downward pass propagates the left state; then the coupling of slice `nt` again.
void recompute_left(Blockc& b, Projector& p, int lo, int hi, int nt) {
  CMat* L = &buffer_slot(b, p, hi - 1 - lo, false);
  copy_out_left(*L, stack_entry(b, p, hi));
  for (int t = hi * b.nwrap; t >= (lo + 1) * b.nwrap + 1; --t) {
    set_slice_coupling(b, t);
    if (hubbard_on(b)) mmuul(b, *L, 1, t, KernelStep::hubbard);
    if (j_on(b))
      for (int nf = b.nfam; nf >= 1; --nf) {
        mmuul(b, *L, nf, t, KernelStep::bond_in);
        mmuul(b, *L, nf, t, KernelStep::bond_out);
      }
    mmthl(b, *L, p.hop);
    if ((t - 1) % b.nwrap == 0) {
      ortho(*L, p.NCON, left_work(b));
      const int k = (t - 1) / b.nwrap - lo;
      if (k > 1) {
        CMat& next = buffer_slot(b, p, k - 1, false);
        copy_out(next, L->data());
        L = &next;
      }
    }
  }
  p.buf_lo = lo, p.buf_hi = hi, p.buf_right = false;
  set_slice_coupling(b, nt);
}

// The buffered state of boundary n (not kept), the buffer filled first when it holds another
// segment (or states of the other side). nt: the slice whose coupling stays set.
const CMat& buffered(Blockc& b, Projector& p, int n, bool right, int nt) {
  int lo = 0, hi = 0;
  segment(b, n, lo, hi);
  if (p.buf_lo != lo || p.buf_hi != hi || p.buf_right != right) {
    if (right)
      recompute_right(b, p, lo, hi, nt);
    else
      recompute_left(b, p, lo, hi, nt);
  }
  return p.UBUF[static_cast<std::size_t>(n - lo - 1)];
}

// The states of a boundary that is not kept are not stored: they are recomputed when needed.
void push_right(const Blockc& b, Projector& p, int n) {  // UST(:, :, n) = UR
  if (kept(b, n)) copy_in(stack_entry(b, p, n), p.UR);
}
void pop_right(Blockc& b, Projector& p, int n, int nt) {  // UR = UST(:, :, n)
  copy_out(p.UR, kept(b, n) ? stack_entry(b, p, n) : buffered(b, p, n, true, nt).data());
}
void push_left(const Blockc& b, Projector& p, int n) {  // UST(j, i, n) = UL(i, j)
  if (kept(b, n)) copy_in_left(stack_entry(b, p, n), p.UL);
}
void pop_left(Blockc& b, Projector& p, int n, int nt) {  // UL(i, j) = UST(j, i, n)
  if (kept(b, n))
    copy_out_left(p.UL, stack_entry(b, p, n));
  else
    copy_out(p.UL, buffered(b, p, n, false, nt).data());  // the buffer holds UL's own layout
}

// ULRINV = (UL UR)^-1 from scratch, in place
void fresh_inverse(Projector& p) {
  mmult_c(p.ULRINV, p.UL, p.UR);
  inv_c1(p.ULRINV, p.DET1);
}

// With sign = 1, after a fresh inverse: the tracked phase against the one from the states, the
// difference (of the phase of w^N) recorded, and the tracked phase reset so that the rounding of
// the accepted ratios does not accumulate. `start`: no tracked phase to compare yet.
void refresh_phase(Blockc& b, Projector& p, bool start = false) {
  if (b.sign != 1) return;
  const cplx w = weight_phase(b, p.DET1);
  if (!start) {
    const double d =
        std::abs(std::arg(std::polar(1.0, b.n_sun * std::arg(b.wphase * std::conj(w)))));
    if (!(d <= p.phase_max) && !std::isnan(p.phase_max)) p.phase_max = d;  // a NaN wins, and stays
  }
  b.wphase = w;
}

// Rows S of G from the current state (the formula of calcgr, propagation/stabilize.hpp).
void green_rows(Projector& p, CMat& g) {
  StabAccuracy& a = p.acc;
  pqmc::green_rows(p.UL, p.UR, p.ULRINV, a.rows, a.urs, a.t, g);
}

// Before a stabilisation: G from the propagated state.
void accuracy_before(Projector& p) { green_rows(p, p.acc.g0); }

// After it: the change of G, recorded; a change above StabAccuracy::stop (or not finite) stops
// the run (require_accurate).
void accuracy_after(const Blockc& b, Projector& p, int nt) {
  StabAccuracy& a = p.acc;
  green_rows(p, a.g1);
  const double d = accuracy_change(a.g0, a.g1);
  require_accurate(d, b, nt, b.ltau == 1 ? p.dwork.ntdm : 0);
  a.max_run = std::max(a.max_run, d);
  a.max_bin = std::max(a.max_bin, d);
  a.sum += d;
  ++a.count;
  a.sum_bin += d;
  ++a.count_bin;
}

// Debug builds only: after the updates of a slice, the in-place ULRINV must still be the inverse
// of UL UR. A drift above 1e-8 (relative) points at an update fault or an ill-conditioned state.
void check_inverse([[maybe_unused]] const Projector& p, [[maybe_unused]] int nt,
                   [[maybe_unused]] const char* where) {
#ifndef NDEBUG
  CMat lr(p.ULRINV.rows(), p.ULRINV.cols()), inv(p.ULRINV.rows(), p.ULRINV.cols());
  mmult_c(lr, p.UL, p.UR);
  DetRecord det;
  inv_c1(lr, inv, det);
  double diff = 0, scale = 0;
  for (std::size_t k = 0; k < inv.size(); ++k) {
    diff = std::max(diff, std::abs(inv.data()[k] - p.ULRINV.data()[k]));
    scale = std::max(scale, std::abs(inv.data()[k]));
  }
  if (diff > 1e-8 * scale)
    std::fprintf(stderr, "pqmc (debug): (UL UR)^-1 drifted by %.3g (relative) after %s, slice %d\n",
                 diff / scale, where, nt);
#endif
}

void trial_right(const Blockc& b, Projector& p) {  // UR = P
  for (int j = 1; j <= b.ne; ++j)
    for (int i = 1; i <= b.ndim; ++i) p.UR(i, j) = b.proj(i, j);
}
void trial_left(const Blockc& b, Projector& p) {  // UL = P^+
  for (int j = 1; j <= b.ndim; ++j)
    for (int i = 1; i <= b.ne; ++i) p.UL(i, j) = std::conj(b.proj(j, i));
}

void set_slice_coupling(Blockc& b, int nt) {
  b.rhub = hubbard_coupling(b, nt);
  salph(b);
}

// The update `f` with this rank's generator: the seed of ranf, or LongRng with rng = 1.
template <class F>
void with_rng(const Blockc& b, Projector& p, F&& f) {
  if (b.rng == 1)
    f(p.lrng);
  else
    f(p.iseed);
}

bool hubbard_on(const Blockc& b) { return std::abs(b.rhub) > b.zero; }
bool j_on(const Blockc& b) { return b.rj > b.zero; }
// The fused visiting order applies when there are bonds to fuse; without J the Hubbard pass is
// the same in both orders.
bool fused(const Blockc& b) { return b.order == 1 && j_on(b); }

void mark(Projector& p, PassHook::Stage s) {
  if (p.hook) p.hook->stage(s);
}
void mark_interval(Projector& p) {
  if (p.hook) p.hook->interval();
}

// Equal-time sample at boundary nt: at ltrot_me, and with the option nwin at every boundary of
// the window around it.
bool measures_at(const Blockc& b, int nt) { return std::abs(nt - b.ltrot_me) <= b.nwin; }

void measure(Blockc& b, BlockObs& o, Projector& p, int nt) {
  calcgr(b, p.UL, p.UR, p.ULRINV);
  const SampleProbe before = sample_probe(b, o, p.swork);
  if (o.weighted) {
    // The sample by itself, then f times it into the bin sums.
    init_obs(p.one);
    obser(b, p.one);
    obser_sun(b, p.one, nt);
    o.f = sample_factor(b);
    add_weighted(o, p.one, o.f);
  } else {
    obser(b, o);
    obser_sun(b, o, nt);
  }
  trace_sample(b, o, before, p.UL, p.UR, p.swork, nt);
  ++p.nobs;
  mark(p, PassHook::meas);
}

// Time-displaced sample at boundary tau0 of the upward pass, on copies of the projector state:
// the chain goes on exactly as without it.
void measure_tau(Blockc& b, BlockObs& o, Projector& p) {
  p.UL_1 = p.UL;
  p.UR_1 = p.UR;
  p.ULRINV_1 = p.ULRINV;
  if (o.weighted) {
    init_obs_tau(p.one);
    dyn(b, p.one, p.UST, p.UL_1, p.UR_1, p.ULRINV_1, p.dwork, p.dyn_mean, p.dyn_max);
    add_weighted_tau(o, p.one, sample_factor(b));
  } else {
    dyn(b, o, p.UST, p.UL_1, p.UR_1, p.ULRINV_1, p.dwork, p.dyn_mean, p.dyn_max);
  }
  ++p.nobst;
}

// One call of the fused order: the loops of families 1 and 2, or family 3 with the Hubbard
// fields; the proposals are timed as the J or the Hubbard update, the propagator pieces the
// call applies afterwards as the interaction kernels.
void fused_call(Blockc& b, Projector& p, int nt, SweepDir dir, bool loops) {
  p.fused_stage = loops ? PassHook::upd_j : PassHook::upd_u;
  with_rng(b, p, [&](auto& g) {
    if (loops)
      upgrade_loops(b, nt, dir, g, p.UL, p.UR, p.ULRINV, p.upd, p.fused);
    else
      upgrade_pairs(b, nt, dir, g, p.UL, p.UR, p.ULRINV, p.upd, p.fused);
  });
  check_inverse(p, nt,
                loops ? "the fused update of families 1 and 2"
                      : "the fused update of family 3 and the Hubbard fields");
  mark(p, PassHook::inter);
}

// Rank 0: a configuration written by a chain of the other visiting order starts a chain of this
// run's order from its fields (a continuation of a journal's chain keeps the order: the journal
// refuses the change), said on standard error and in the log.
void note_order(const Blockc& b, int stored, RunLog& log) {
  if (stored < 0 || stored == b.order) return;
  const auto name = [](int o) {
    return o == 1 ? std::string("the fused visiting order (order = 1)")
                  : "the visiting order order = " + std::to_string(o);
  };
  const std::string n = std::string("Note: ") + confin_file + " was written by a chain with " +
                        (stored == 0 ? std::string("the default visiting order") : name(stored)) +
                        "; this run proposes in " +
                        (b.order == 0 ? std::string("the default order") : name(b.order)) +
                        " from its fields on.";
  log.tell(n);
}

}  // namespace

int stack_slots(const Blockc& b) {
  const int nb = b.ltrot / b.nwrap;
  return b.stack <= 1 ? nb : nb / b.stack + (nb % b.stack != 0 ? 1 : 0);
}

double accuracy_change(const CMat& before, const CMat& after) {
  double d = 0;
  for (std::size_t k = 0; k < after.size(); ++k) {
    const double x = std::abs(after.data()[k] - before.data()[k]);
    if (std::isnan(x)) return x;  // a NaN wins: no later element may replace it
    if (x > d) d = x;
  }
  return d;
}

int smaller_nwrap(const Blockc& b, int ntdm) {
  for (int n = b.nwrap / 2; n >= 1; --n) {
    if (b.ltrot % n != 0) continue;
    if (b.ltau == 1 && (ntdm % n != 0 || tau_window_start(b.ltrot, ntdm, n) !=
                                             tau_window_start(b.ltrot, ntdm, b.nwrap)))
      continue;
    return n;
  }
  return 0;
}

void require_accurate(double d, const Blockc& b, int nt, int ntdm) {
  if (d <= StabAccuracy::stop) return;  // a NaN fails it
  const int n = smaller_nwrap(b, ntdm);
  const std::string which =
      n > 0 ? "nwrap = " + std::to_string(n) + " (a divisor of ltrot = " + std::to_string(b.ltrot) +
                  (b.ltau == 1 ? " and of ntdm that keeps the time-displaced window" : "") + ")"
            : "a smaller nwrap";
  fail("numerical instability: the Green function changed by " + fmt_short(d) +
       " at the stabilisation of slice " + std::to_string(nt) + " (above " +
       fmt_short(StabAccuracy::stop) + "): the propagation over nwrap = " +
       std::to_string(b.nwrap) + " slices is not accurate; lower nwrap. The run stops; the " +
       "result files hold the bins completed before this one. To go on in this directory, set " +
       which + " in record 1 of " + paramc_file + " (its 4th number), run pqmc-resume and " +
       "start pqmc again: the chain continues from its last complete bin (a run that completed " +
       "no bin starts anew); nwrap may change in a continuation.");
}

long long draws_per_sweep(const Blockc& b) {
  // Two draws per proposal: per slice and pass every site when U is on, every bond when J is.
  long long n = 0;
  for (int nt = 1; nt <= b.ltrot; ++nt) {
    if (std::abs(hubbard_coupling(b, nt)) > b.zero) n += 2LL * b.ndim;
    if (b.rj > b.zero) n += 2LL * b.nfam * b.lq;
  }
  return 2 * n;
}

long long start_draws(const Blockc& b) {
  return static_cast<long long>(b.ltrot) * (static_cast<long long>(b.lq) * b.nfam + b.ndim);
}

namespace {

// The warning of a run that continues a chain which drew `before.draws` numbers in
// `before.sweeps` sweeps; empty while the chain stays within 1 % of the cycle.
std::string chain_stream_warning(const Blockc& b, const SeedSource& s, long long period,
                                 long long per_sweep, const ChainDraws& before) {
  const long long sweeps = static_cast<long long>(b.nbin) * b.nsweep;
  const double total = static_cast<double>(before.draws) +
                       static_cast<double>(sweeps) * static_cast<double>(per_sweep);
  if (total <= 0.01 * static_cast<double>(period)) return "";
  // Sweep k of the chain draws its numbers from start + (k - 1) per_sweep on; draw `period`
  // of the chain is its first again.
  const long long start = std::max(0LL, before.draws - before.sweeps * per_sweep);
  const long long at = period > start ? (period - start) / per_sweep + 1 : 1;
  const std::string where =
      at > before.sweeps ? "sweep " + std::to_string(at) + " of the chain (sweep " +
                               std::to_string(at - before.sweeps) + " of this run" +
                               (at - before.sweeps > sweeps ? ", beyond the " +
                                                                  std::to_string(sweeps) +
                                                                  " sweeps it plans)"
                                                            : ")")
                         : "sweep " + std::to_string(at) + " of the chain, before this run";
  return "Warning: rank " + std::to_string(s.rank) + " (seed " + std::to_string(s.seed) + ", " +
         s.file + " line " + std::to_string(s.line) + "): its random stream repeats after " +
         std::to_string(period) + " draws, which the chain it continues reaches in " + where +
         "; the chain drew " + std::to_string(before.draws) + " numbers in its " +
         std::to_string(before.sweeps) + " sweeps before this run, and with the " +
         std::to_string(sweeps) + (sweeps == 1 ? " sweep" : " sweeps") + " this run plans it " +
         "draws " + fmt_short(total) + " (" +
         fmt_short(100.0 * total / static_cast<double>(period)) +
         " % of the cycle; more than 1 % brings bins that are no longer independent). " +
         "Odd seeds have the longest stream (2^29 draws); for longer chains start a new chain " +
         "with fresh seeds, or with the long-period generator (the line 'rng = 1' after the " +
         "records of paramC_sets).";
}

}  // namespace

void check_streams(const Blockc& b, const std::vector<SeedSource>& seeds, RunLog& log,
                   const ChainDraws& before) {
  if (b.rng == 1) return;
  const long long per_sweep = draws_per_sweep(b);
  if (per_sweep == 0) return;
  const double planned = static_cast<double>(b.nbin) * b.nsweep * static_cast<double>(per_sweep);
  for (const SeedSource& s : seeds) {
    const long long period = ranf_period(s.seed);
    if (before.sweeps > 0) {
      if (period <= 0) continue;
      const std::string w = chain_stream_warning(b, s, period, per_sweep, before);
      if (!w.empty()) log.tell(w);
      continue;
    }
    if (period <= 0 || planned <= 0.01 * static_cast<double>(period)) continue;
    const std::string w =
        "Warning: rank " + std::to_string(s.rank) + " (seed " + std::to_string(s.seed) + ", " +
        s.file + " line " + std::to_string(s.line) + "): its random stream repeats after " +
        std::to_string(period) + " draws, in sweep " + std::to_string(period / per_sweep + 1) +
        " counted from the start of this run; this run plans " +
        std::to_string(static_cast<long long>(b.nbin) * b.nsweep) + " sweeps, " +
        fmt_short(planned) + " draws (" + fmt_short(100.0 * planned / static_cast<double>(period)) +
        " % of the cycle; more than 1 % brings bins that are no longer independent). " +
        "Odd seeds have the longest stream (2^29 draws); for longer runs take fewer sweeps per " +
        "run with fresh seeds, or start a new chain with the long-period generator (the line " +
        "'rng = 1' after the records of paramC_sets).";
    log.tell(w);
  }
}

void check_flavours(const Blockc& b, RunLog& log) {
  if (b.n_sun % 2 == 0 || b.sign == 1 || world_rank() != 0) return;
  bool hubbard = false;
  for (int nt = 1; nt <= b.ltrot; ++nt)
    hubbard = hubbard || std::abs(hubbard_coupling(b, nt)) > b.zero;
  if (!hubbard) return;
  const std::string w =
      "Warning: N = " + std::to_string(b.n_sun) + " flavours is odd and the Hubbard coupling " +
      "is on: the weight of a configuration, w^N with w the overlap of one flavour, can then be " +
      "negative (the sign problem of an odd number of flavours), and the sweeps sample |w|^N " +
      "without its sign. The Hubbard estimates are biased (on 2 x 1 cells with N = 3, U = 3, " +
      "J = 0.5, beta = 2 the Hubbard energy comes out 10 % below the exact projection; with " +
      "U = 0 the same cluster meets it). The line 'sign = 1' after the records of paramC_sets " +
      "carries the sign (file reweight; pqmc-analyze forms the ratios).";
  log.tell(w);
}

void check_trial(const Blockc& b, double degen, RunLog& log) {
  if (world_rank() != 0 || b.ne < 1) return;
  // <A_b> = 2 Re <c+_a c_c> of the trial determinant, <c+_a c_c> = sum_m P(c, m) conj(P(a, m)).
  double mean[3] = {0, 0, 0};
  for (int f = 1; f <= 3; ++f) {
    for (int r = 1; r <= b.lq; ++r) {
      const int a = b.l_bonds(r, 0), c = b.l_bonds(r, f);
      cplx z = 0;
      for (int m = 1; m <= b.ne; ++m) z += b.proj(c, m) * std::conj(b.proj(a, m));
      mean[f - 1] += 2.0 * z.real() / b.lq;
    }
  }
  const double lo = std::min({mean[0], mean[1], mean[2]}), hi = std::max({mean[0], mean[1], mean[2]});
  const double scale = std::max(std::abs(lo), std::abs(hi));
  // Only a gap the projection cannot resolve makes the choice a problem: with a clear gap, bond
  // means that differ come from the bond shifts of the model itself.
  if (!(degen * b.beta < 1.0)) return;
  bool repulsive = false;
  for (int nt = 1; nt <= b.ltrot; ++nt) repulsive = repulsive || hubbard_coupling(b, nt) > b.zero;
  std::string w =
      "Warning: the trial state is a choice among nearly degenerate states: its gap at the Fermi "
      "level (Degen) is " + fmt_short(degen) + ", below 1/Theta = " + fmt_short(1.0 / b.beta) +
      ", so the projection does not undo the choice. Its bond means of the three families are " +
      fmt_short(mean[0]) + ", " + fmt_short(mean[1]) + ", " + fmt_short(mean[2]) +
      (hi - lo > trial_bond_tolerance * scale
           ? " (they differ by more than " + fmt_short(100 * trial_bond_tolerance) +
                 " %: the lattice symmetry is broken). "
           : ". ");
  if (b.itwist == 2)
    w += "Raise twistx (the staggered potential) to open the gap.";
  else if (repulsive)
    w += "Bond and dimer correlations can then show an order the trial state chose. itwist = 2 "
         "(a staggered potential +-twistx) keeps the three families equivalent, but with the "
         "Hubbard coupling positive it makes the weight complex: use it together with the line "
         "'sign = 1' after the records of paramC_sets.";
  else
    w += "Bond and dimer correlations can then show an order the trial state chose. itwist = 2 "
         "(a staggered potential +-twistx, say twistx = 0.1) keeps the three families "
         "equivalent and, without a positive Hubbard coupling, the weight real.";
  log.tell(w);
}

void check_weight(const Blockc& b, RunLog& log) {
  if (b.sign == 1 || world_rank() != 0) return;
  bool repulsive = false;
  for (int nt = 1; nt <= b.ltrot; ++nt) repulsive = repulsive || hubbard_coupling(b, nt) > b.zero;
  if (!repulsive) return;
  const bool doped = b.ne != b.lq, staggered = b.itwist == 2;
  if (!doped && !staggered) return;
  const std::string why =
      doped ? "ne = " + std::to_string(b.ne) + " particles per flavour is not half filling (ne = " +
                  std::to_string(b.lq) + ")"
            : "the trial state of itwist = 2 (a staggered potential) breaks the particle-hole "
              "symmetry that makes it real";
  const std::string what =
      doped ? "half of the flavours with " + std::to_string(b.ne) + " particles and half with " +
                  std::to_string(b.ndim - b.ne) +
                  " (ndim - ne), the particle-hole partners, so the density file shows 1 whatever "
                  "ne is and the energies belong to that mixture"
            : "half of the flavours in the projection of the trial state with +" +
                  fmt_short(b.twistx) + " on the staggered potential and half with -" +
                  fmt_short(b.twistx) +
                  ", so the N-flavour two-body estimates (ehub, eexch, etot, the bond and SU(N) "
                  "spin correlations) describe neither (the kinetic energy, a one-body quantity, "
                  "is the same for both)";
  const std::string w =
      "Warning: the Hubbard coupling is positive and " + why + ": the weight w of one flavour " +
      "is then complex, and the sweeps sample |w|^N, which is " + what + ". To sample the " +
      "model itself, add the line 'sign = 1' after the records of paramC_sets: every sample " +
      "then carries the phase of w^N (file reweight), and pqmc-analyze forms the ratios.";
  log.tell(w);
}

cplx weight_phase(const Blockc& b, const DetRecord& det) {
  const cplx m = det[0];
  double theta = std::arg(m);
  // prod exp(-alpha eta c), c = ne/ndim (montecarlo/updates.hpp), with alpha = i sqrt(dtau U / N)
  // for U > 0; a real alpha (U < 0) adds no phase.
  const double c = 0.5 + hubbard_phase_shift(b);
  for (int nt = 1; nt <= b.ltrot; ++nt) {
    const double u = hubbard_coupling(b, nt);
    if (!(std::abs(u) > b.zero) || u < 0) continue;
    const double a = std::sqrt(b.dtau * u / b.n_sun);
    double eta = 0;
    for (int i = 1; i <= b.ndim; ++i) eta += b.etal(b.nsigl_u(i, nt));
    theta -= c * a * eta;
  }
  return std::polar(1.0, theta);
}

cplx sample_factor(const Blockc& b) {
  return std::polar(1.0, b.n_sun * std::arg(b.wphase));
}

void allocate_projector(const Blockc& b, Projector& p, int ntdm) {
  p.UR = CMat(b.ndim, b.ne);
  p.UL = CMat(b.ne, b.ndim);
  p.ULRINV = CMat(b.ne, b.ne);
  p.UST = Array<cplx, 3>(b.ndim, b.ne, stack_slots(b));
  if (b.stack > 1) {
    p.UBUF.clear();
    for (int k = 1; k < b.stack; ++k) p.UBUF.emplace_back(b.ndim, b.ne);
  }
  p.buf_lo = p.buf_hi = 0;
  if (b.ltau == 1) {
    p.UL_1 = CMat(b.ne, b.ndim);
    p.UR_1 = CMat(b.ndim, b.ne);
    p.ULRINV_1 = CMat(b.ne, b.ne);
    allocate_dyn(b, ntdm, hubbard_coupling, p.dwork);
  }
  allocate_samples(b, p.swork);
  if (b.sign == 1) {
    allocate_obs(p.one, b.lq, b.norb, b.ltrot);
    if (b.ltau == 1) allocate_obs_tau(p.one, b.lq, b.norb, b.ltrot);
    p.one.weighted = true;
  }
  // the dense hopping products' buffer (the series work in place)
  if (b.hop == 0) p.hop.buf.resize(static_cast<std::size_t>(b.ndim) * b.ne);
  p.upd.reserve(b.ne);
  p.fused.on_updates_done = [&p] { mark(p, p.fused_stage); };
  const int k = std::min(b.ndim, 16);
  p.acc = StabAccuracy{};
  for (int m = 0; m < k; ++m) p.acc.rows.push_back(1 + (m * b.ndim) / k);
  p.acc.urs = CMat(k, b.ne);
  p.acc.t = CMat(k, b.ne);
  p.acc.g0 = CMat(k, b.ndim);
  p.acc.g1 = CMat(k, b.ndim);
}

void model_setup(Blockc& b, Projector& p, RunLog& log, bool read_configuration,
                 const ChainDraws& chain, CMat* work) {
  sli(b);
  sample_phases(b, p.swork);  // the trace's e^{i Q.R} need the cell positions of list
  b.rhub = b.rhub1;
  salph(b);
  double degen = 0, en = 0;
  // P alone is kept; the Green-function arrays, free until the first calcgr, are the work.
  sproj(b, degen, en, log, b.ne, &b.grup);
  sthop(b, b.grup, b.grupc, work);
  log.line("Trial: Degen, En:  ", degen, en);
  check_trial(b, degen, log);
  if (read_configuration) {
    std::vector<SeedSource> seeds;
    int order = -1;
    if (b.rng == 1)
      inconfc(b, p.lrng, &seeds, &order);
    else
      inconfc(b, p.iseed, &seeds, &order);
    check_streams(b, seeds, log, chain);
    note_order(b, order, log);
    check_flavours(b, log);
    check_weight(b, log);
  }
  p.t_start = MPI_Wtime();
}

void initial_propagation(Blockc& b, Projector& p) {
  p.buf_lo = p.buf_hi = 0;  // the lean stack's segment belongs to fields that may have changed
  trial_right(b, p);
  for (int nt = 1; nt <= b.ltrot; ++nt) {
    set_slice_coupling(b, nt);
    mmthr(b, p.UR, p.hop);
    if (j_on(b))
      for (int nf = 1; nf <= b.nfam; ++nf) {
        mmuur(b, p.UR, nf, nt, KernelStep::bond_in);
        mmuur(b, p.UR, nf, nt, KernelStep::bond_out);
      }
    if (hubbard_on(b)) mmuur(b, p.UR, 1, nt, KernelStep::hubbard);
    if (nt % b.nwrap == 0) {
      ortho(p.UR, p.NCON);
      push_right(b, p, nt / b.nwrap);
    }
  }
  trial_left(b, p);
  fresh_inverse(p);
  refresh_phase(b, p, /*start=*/true);
}

void downward_pass(Blockc& b, BlockObs& o, Projector& p) {
  // UR holds the right state at boundary ltrot (from the upward pass or the initial propagation)
  p.buf_lo = p.buf_hi = 0;
  trial_left(b, p);
  mark(p, PassHook::stab);
  for (int nt = b.ltrot; nt >= 1; --nt) {
    if (nt % b.nwrap == 0) mark_interval(p);
    set_slice_coupling(b, nt);
    mark(p, PassHook::other);
    if (nt % b.nwrap == 0) {
      const int n = nt / b.nwrap;
      accuracy_before(p);
      pop_right(b, p, n, nt);
      if (nt != b.ltrot) ortho(p.UL, p.NCON, left_work(b));
      fresh_inverse(p);
      refresh_phase(b, p);
      accuracy_after(b, p, nt);
      push_left(b, p, n);
      mark(p, PassHook::stab);
    }
    if (fused(b)) {
      // The boundary's sample comes first: the fused calls leave the states off the boundary.
      if (measures_at(b, nt)) measure(b, o, p, nt);
      fused_call(b, p, nt, SweepDir::down, false);
      fused_call(b, p, nt, SweepDir::down, true);
      mmthl(b, p.UL, p.hop);
      mmthrm1(b, p.UR, p.hop);
      mark(p, PassHook::hop);
      continue;
    }
    if (hubbard_on(b)) {
      with_rng(b, p, [&](auto& g) { upgradeu(b, nt, g, p.UL, p.UR, p.ULRINV, p.upd); });
      check_inverse(p, nt, "the Hubbard update");
      mark(p, PassHook::upd_u);
    }
    if (measures_at(b, nt)) measure(b, o, p, nt);
    if (hubbard_on(b)) {
      mmuul(b, p.UL, 1, nt, KernelStep::hubbard);
      mmuurm1(b, p.UR, 1, nt, KernelStep::hubbard);
      mark(p, PassHook::inter);
    }
    if (j_on(b))
      for (int nf = b.nfam; nf >= 1; --nf) {
        mmuul(b, p.UL, nf, nt, KernelStep::bond_in);
        mmuurm1(b, p.UR, nf, nt, KernelStep::bond_in);
        mark(p, PassHook::inter);
        with_rng(b, p, [&](auto& g) { upgradej(b, nt, nf, g, p.UL, p.UR, p.ULRINV, p.upd); });
        check_inverse(p, nt, "the J update");
        mark(p, PassHook::upd_j);
        mmuul(b, p.UL, nf, nt, KernelStep::bond_out);
        mmuurm1(b, p.UR, nf, nt, KernelStep::bond_out);
        mark(p, PassHook::inter);
      }
    mmthl(b, p.UL, p.hop);
    mmthrm1(b, p.UR, p.hop);
    mark(p, PassHook::hop);
  }
  accuracy_before(p);
  trial_right(b, p);
  ortho(p.UL, p.NCON, left_work(b));
  fresh_inverse(p);
  refresh_phase(b, p);
  accuracy_after(b, p, 0);
  mark(p, PassHook::stab);
  mark_interval(p);
}

void upward_pass(Blockc& b, BlockObs& o, Projector& p) {
  p.buf_lo = p.buf_hi = 0;
  const bool tau_on = b.ltau == 1;
  if (tau_on && p.dwork.tau0 == 0) measure_tau(b, o, p);
  for (int nt = 1; nt <= b.ltrot; ++nt) {
    set_slice_coupling(b, nt);
    mark(p, PassHook::other);
    mmthr(b, p.UR, p.hop);
    mmthlm1(b, p.UL, p.hop);
    mark(p, PassHook::hop);
    if (fused(b)) {
      fused_call(b, p, nt, SweepDir::up, true);
      fused_call(b, p, nt, SweepDir::up, false);
    } else if (j_on(b))
      for (int nf = 1; nf <= b.nfam; ++nf) {
        mmuur(b, p.UR, nf, nt, KernelStep::bond_in);
        mmuulm1(b, p.UL, nf, nt, KernelStep::bond_in);
        mark(p, PassHook::inter);
        with_rng(b, p, [&](auto& g) { upgradej(b, nt, nf, g, p.UL, p.UR, p.ULRINV, p.upd); });
        check_inverse(p, nt, "the J update");
        mark(p, PassHook::upd_j);
        mmuur(b, p.UR, nf, nt, KernelStep::bond_out);
        mmuulm1(b, p.UL, nf, nt, KernelStep::bond_out);
        mark(p, PassHook::inter);
      }
    if (hubbard_on(b) && !fused(b)) {
      mmuur(b, p.UR, 1, nt, KernelStep::hubbard);
      mmuulm1(b, p.UL, 1, nt, KernelStep::hubbard);
      mark(p, PassHook::inter);
      with_rng(b, p, [&](auto& g) { upgradeu(b, nt, g, p.UL, p.UR, p.ULRINV, p.upd); });
      check_inverse(p, nt, "the Hubbard update");
      mark(p, PassHook::upd_u);
    }
    if (measures_at(b, nt)) measure(b, o, p, nt);
    if (nt % b.nwrap == 0) {
      const int n = nt / b.nwrap;
      accuracy_before(p);
      pop_left(b, p, n, nt);
      ortho(p.UR, p.NCON);
      fresh_inverse(p);
      refresh_phase(b, p);
      accuracy_after(b, p, nt);
      push_right(b, p, n);
      mark(p, PassHook::stab);
      if (tau_on && nt == p.dwork.tau0) measure_tau(b, o, p);
      mark_interval(p);
    }
  }
}

}  // namespace pqmc
