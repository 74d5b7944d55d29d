// Time-displaced measurement: fixed fields against dense slice products, tau = 0 against the
// equal-time estimators, the free limit, the result files and log, ltau off, and a short run
// against the exact Fock-space projection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "common/fixture.hpp"
#include "common/fock_ed.hpp"
#include "driver/bins.hpp"
#include "driver/startup.hpp"
#include "driver/sweeps.hpp"
#include "measure/block_obs.hpp"
#include "measure/dyn.hpp"
#include "measure/obser.hpp"
#include "measure/output.hpp"
#include "model/hopping.hpp"
#include "model/lattice.hpp"
#include "model/salph.hpp"
#include "propagation/mymats.hpp"
#include "propagation/stabilize.hpp"

using namespace pqmc;
using namespace pqmc::testing;
namespace fs = std::filesystem;

namespace {

struct RunSpec {
  double beta = 1.0;
  int ltrot = 8, quench = 0, nwrap = 2;
  double u1 = 4.0, u2 = 4.0, rj = 0.5;
  int nbin = 1, nsweep = 1, ltau = 1, ntdm = 4;
  int nlx = 2, nly = 2;
  double twistx = 0.1;
  int ne = 4;
};

std::string params(const RunSpec& r) {
  std::ostringstream os;
  os.precision(17);
  os << r.beta << ' ' << r.ltrot << ' ' << r.quench << ' ' << r.nwrap << " 1.0 " << r.u1 << ' '
     << r.u2 << ' ' << r.rj << '\n'
     << r.nbin << ' ' << r.nsweep << ' ' << r.ltau << ' ' << r.ntdm << '\n'
     << r.nlx << ' ' << r.nly << " 1 " << r.twistx << " 2 " << r.ne << '\n';
  return os.str();
}

void write_inputs(const RunSpec& r) {
  write_file("paramC_sets", params(r));
  write_file("confin", "0\n");
  write_file("seeds", "98765\n99991\n");
}

// Start-up, model set-up and initial propagation in this process, without bins.
struct Chain : RunState {
  RunLog log;
  explicit Chain(const RunSpec& r) {
    write_inputs(r);
    SetupOptions opt;
    opt.params = params(r);
    setup_run(*this, log, opt);
  }
};
CMat identity(int n) {
  CMat I(n, n);
  for (int i = 1; i <= n; ++i) I(i, i) = 1.0;
  return I;
}

CMat minus(const CMat& A, const CMat& B) {
  CMat C = A;
  for (std::size_t k = 0; k < C.size(); ++k) C.data()[k] -= B.data()[k];
  return C;
}

CMat inverse(const CMat& A) {
  CMat Ai(A.rows(), A.rows());
  DetRecord det;
  inv_c1(A, Ai, det);
  return Ai;
}

double scale_of(const CMat& A) { return std::max(1.0, max_abs(A)); }

struct TauStore {
  Array<cplx, 4> den, spin, spinpm, green;
  TauStore(const Blockc& b, int nslice)
      : den(b.lq, b.norb, b.norb, nslice), spin(den), spinpm(den), green(den) {}
};

// The estimators from D(i,j), E(i,j) and the equal-time G at tau1 (G1) and tau0 (G0), summed
// over the pairs in site order with the displacement from the state's cell coordinates.
void reference_pairs(const Blockc& b, const CMat& D, const CMat& E, const CMat& G1, const CMat& G0,
                     int t, TauStore& ref) {
  auto s = [&](int i) { return b.nlist(i, 3) == 1 ? -1.0 : 1.0; };
  auto Af = [](const CMat& G, int i) { return 1.0 - G(i, i) + std::conj(G(i, i)); };
  auto Bf = [](const CMat& G, int i) { return 1.0 - G(i, i) - std::conj(G(i, i)); };
  for (int i = 1; i <= b.ndim; ++i)
    for (int j = 1; j <= b.ndim; ++j) {
      const int a = b.nlist(i, 3), c = b.nlist(j, 3);
      const int r = b.invlist(npbcx(b, b.nlist(i, 1) - b.nlist(j, 1)),
                              npbcy(b, b.nlist(i, 2) - b.nlist(j, 2)));
      const cplx Dt = s(i) * s(j) * std::conj(E(i, j)), Et = s(i) * s(j) * std::conj(D(i, j));
      const cplx mix = E(i, j) * D(i, j) + Et * Dt;
      ref.den(r, a, c, t) += ((1.0 - Af(G1, i)) * (1.0 - Af(G0, j)) + mix) / double(b.lq);
      ref.spin(r, a, c, t) += (Bf(G1, i) * Bf(G0, j) + mix) / double(b.lq);
      ref.spinpm(r, a, c, t) += (E(i, j) * Dt + D(i, j) * Et) / double(b.lq);
      ref.green(r, a, c, t) += D(i, j) / double(b.lq);
    }
}

double max_diff(const Array<cplx, 4>& X, const Array<cplx, 4>& Y, int nslice) {
  double d = 0;
  for (int t = 1; t <= nslice; ++t)
    for (int c = 1; c <= X.extent(2); ++c)
      for (int a = 1; a <= X.extent(1); ++a)
        for (int r = 1; r <= X.extent(0); ++r)
          d = std::max(d, std::abs(X(r, a, c, t) - Y(r, a, c, t)));
  return d;
}

CMat transpose(const CMat& A) {
  CMat T(A.cols(), A.rows());
  for (int j = 1; j <= A.cols(); ++j)
    for (int i = 1; i <= A.rows(); ++i) T(j, i) = A(i, j);
  return T;
}

}  // namespace

// With every proposal rejected the fields stay fixed, and one sweep's sample must be the dense
// products: D = B(tau1, tau0) G(tau0), E^T = (1 - G(tau0)) B(tau1, tau0)^-1, and the estimators.
TEST(Dyn, FixedFieldsMatchDenseSliceProducts) {
  struct Case {
    const char* what;
    RunSpec run;
    int tau0;
  };
  std::vector<Case> cases;
  {
    RunSpec r;  // ramp up to the centre and back, J, half filling, window of four stabilisations
    r.beta = 1.6, r.ltrot = 16, r.quench = 4, r.nwrap = 2, r.u1 = 2, r.u2 = 5, r.rj = 0.6;
    r.nlx = 3, r.nly = 2, r.ne = 6, r.ntdm = 8;
    cases.push_back({"ramp, J, half filling", r, 4});
    r.beta = 1.2, r.ltrot = 12, r.quench = 3, r.nwrap = 3, r.u1 = -1, r.u2 = 3, r.rj = 0.7;
    r.ne = 5, r.ntdm = 9;  // off half filling, attractive ends: partners differ from D and E
    cases.push_back({"attractive ramp, off half filling, tau0 = 0", r, 0});
    r.beta = 1.0, r.ltrot = 10, r.quench = 0, r.nwrap = 2, r.u1 = r.u2 = -2, r.rj = 0.4;
    r.nlx = 2, r.nly = 2, r.ne = 3, r.ntdm = 10;
    cases.push_back({"window over the whole projection, U < 0", r, 0});
    r.beta = 1.0, r.ltrot = 8, r.nwrap = 4, r.u1 = r.u2 = 3, r.rj = 0.3;
    r.nlx = 2, r.nly = 3, r.ne = 6, r.ntdm = 0;
    cases.push_back({"window of one slice", r, 4});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScratchDir dir("dyn_fixed");
    Chain c(k.run);
    Blockc& b = c.b;
    random_fields(b, 31);
    initial_propagation(b, c.p);
    c.p.upd.reject_all = true;
    const auto fields_u = b.nsigl_u;
    const auto fields_k = b.nsigl_k;
    std::vector<CMat> Ds, Es;
    c.p.dwork.on_slice = [&](int tau, const CMat& D, const CMat& E) {
      EXPECT_EQ(tau, static_cast<int>(Ds.size()));
      Ds.push_back(D);
      Es.push_back(E);
    };
    init_obs_tau(c.o);
    c.p.nobst = 0;
    sweep(b, c.o, c.p);
    const int ntdm = k.run.ntdm, tau0 = c.p.dwork.tau0;
    EXPECT_EQ(tau0, k.tau0);
    EXPECT_EQ(c.p.nobst, 1);
    ASSERT_EQ(Ds.size(), static_cast<std::size_t>(ntdm + 1));
    EXPECT_TRUE(b.nsigl_u == fields_u);
    EXPECT_TRUE(b.nsigl_k == fields_k);
    if (ntdm >= k.run.nwrap) {
      EXPECT_GT(c.p.dyn_max, 0.0);
      EXPECT_LT(c.p.dyn_max, 1e-10);
      EXPECT_LE(c.p.dyn_mean, c.p.dyn_max);
    } else {
      EXPECT_EQ(c.p.dyn_max, 0.0);
      EXPECT_EQ(c.p.dyn_mean, 0.0);
    }

    // tau = 0 is the equal-time sample at tau0, bit for bit.
    BlockObs eq;
    allocate_obs(eq, b.lq, b.norb, b.ltrot);
    init_obs(eq);
    calcgr(b, c.p.UL_1, c.p.UR_1, c.p.ULRINV_1);
    obser(b, eq);
    int differ = 0;
    for (int bb = 1; bb <= b.norb; ++bb)
      for (int a = 1; a <= b.norb; ++a)
        for (int r = 1; r <= b.lq; ++r)
          differ += (c.o.den_tau(r, a, bb, 1) != eq.den(r, a, bb)) +
                    (c.o.spin_tau(r, a, bb, 1) != eq.spin(r, a, bb)) +
                    (c.o.spinpm_tau(r, a, bb, 1) != eq.spinpm(r, a, bb));
    EXPECT_EQ(differ, 0);

    const CMat G0 = dense_green(b, tau0);
    CMat Bp = identity(b.ndim), Bi = identity(b.ndim);
    TauStore ref(b, ntdm + 1);
    double worst_d = 0, worst_e = 0;
    for (int tau = 0; tau <= ntdm; ++tau) {
      if (tau > 0) {
        const CMat S = dense_slice(b, tau0 + tau);
        Bp = matmul(S, Bp);
        Bi = matmul(Bi, inverse(S));
      }
      const CMat D = matmul(Bp, G0);
      const CMat Et = matmul(minus(identity(b.ndim), G0), Bi);
      worst_d = std::max(worst_d, max_abs_diff(Ds[tau], D) / scale_of(D));
      worst_e = std::max(worst_e, max_abs_diff(Es[tau], transpose(Et)) / scale_of(Et));
      reference_pairs(b, D, transpose(Et), dense_green(b, tau0 + tau), G0, tau + 1, ref);
    }
    EXPECT_LT(worst_d, 1e-10);
    EXPECT_LT(worst_e, 1e-10);
    for (auto [X, Y] :
         {std::pair{&c.o.green_tau, &ref.green}, std::pair{&c.o.den_tau, &ref.den},
          std::pair{&c.o.spin_tau, &ref.spin}, std::pair{&c.o.spinpm_tau, &ref.spinpm}}) {
      Array<cplx, 4> zero = *Y;
      zero.fill(0);
      const double scale = std::max(1.0, max_diff(*Y, zero, ntdm + 1));
      EXPECT_LT(max_diff(*X, *Y, ntdm + 1), 1e-10 * scale);
    }
    // Nothing beyond the window is touched.
    for (std::size_t n = static_cast<std::size_t>(b.lq * 4 * (ntdm + 1)); n < c.o.green_tau.size();
         ++n)
      EXPECT_EQ(c.o.green_tau.data()[n], cplx(0, 0));
  }
}

// U = J = 0: D(tau) = exp(-tau dtau T) G(tau0) and E^T = (1 - G(tau0)) exp(+tau dtau T), with the
// exponentials from the eigen-decomposition of T.
TEST(Dyn, FreeLimitIsTheHoppingExponential) {
  ScratchDir dir("dyn_free");
  RunSpec r;
  r.beta = 2.4, r.ltrot = 24, r.nwrap = 3, r.u1 = r.u2 = 0, r.rj = 0;
  r.nlx = 3, r.nly = 2, r.ne = 6, r.ntdm = 12, r.twistx = 0.2;
  Chain c(r);
  Blockc& b = c.b;
  std::vector<CMat> Ds, Es;
  c.p.dwork.on_slice = [&](int, const CMat& D, const CMat& E) {
    Ds.push_back(D);
    Es.push_back(E);
  };
  init_obs_tau(c.o);
  sweep(b, c.o, c.p);
  ASSERT_EQ(Ds.size(), 13u);
  const int tau0 = c.p.dwork.tau0;
  EXPECT_EQ(tau0, 6);

  CMat T(b.ndim, b.ndim), V(b.ndim, b.ndim);
  DVec w(b.ndim);
  seth(b, T);
  diag_i(T, V, w);
  auto expo = [&](double x) {  // exp(-x T) = V diag(exp(-x w)) V^+
    CMat Vd = V;
    for (int m = 1; m <= b.ndim; ++m)
      for (int i = 1; i <= b.ndim; ++i) Vd(i, m) *= std::exp(-x * w(m));
    return matmul(Vd, adjoint(V));
  };
  CMat P(b.ndim, b.ne);
  for (int j = 1; j <= b.ne; ++j)
    for (int i = 1; i <= b.ndim; ++i) P(i, j) = b.proj(i, j);
  const CMat R = matmul(expo(tau0 * b.dtau), P);
  const CMat L = matmul(adjoint(P), expo((b.ltrot - tau0) * b.dtau));
  const CMat G0 = minus(identity(b.ndim), matmul(matmul(R, inverse(matmul(L, R))), L));
  for (int tau = 0; tau <= 12; ++tau) {
    const CMat D = matmul(expo(tau * b.dtau), G0);
    const CMat Et = matmul(minus(identity(b.ndim), G0), expo(-tau * b.dtau));
    EXPECT_LT(max_abs_diff(Ds[tau], D), 1e-12 * scale_of(D)) << tau;
    EXPECT_LT(max_abs_diff(Es[tau], transpose(Et)), 1e-12 * scale_of(Et)) << tau;
  }
}

// A whole run with ltau = 1 against the same run with ltau = 0: the equal-time files and the
// configuration are identical; the eight time-displaced files hold one window per bin; the log
// has the dynamics figures, 0 when the window has no re-stabilisation.
TEST(Dyn, ProgramFilesAndLogAndNothingElseChanges) {
  ScratchDir top("dyn_program");
  auto run_in = [&](const std::string& sub, const RunSpec& r) {
    const fs::path d = top.path() / sub;
    fs::create_directories(d);
    fs::current_path(d);
    write_inputs(r);
    RunLog log;
    run_program(log);
    fs::current_path(top.path());
    return d;
  };
  RunSpec r;
  r.ltrot = 12, r.nwrap = 2, r.quench = 2, r.u1 = 2, r.u2 = 4, r.rj = 0.5;
  r.nlx = 3, r.nly = 2, r.ne = 6, r.nbin = 2, r.nsweep = 3, r.ntdm = 6;
  const fs::path on = run_in("on", r);
  RunSpec off = r;
  off.ltau = 0;
  const fs::path plain = run_in("off", off);
  RunSpec empty = r;
  empty.ntdm = 0;
  const fs::path one = run_in("one", empty);

  const int lq = 6, block = lq * (1 + 4);
  for (const auto& f : result_files(0)) EXPECT_EQ(read_file(on / f), read_file(plain / f)) << f;
  EXPECT_EQ(read_file(on / "confout"), read_file(plain / "confout"));
  for (const char* f : tau_files) {
    EXPECT_EQ(read_lines(on / f).size(), std::size_t(2 * block)) << f;
    EXPECT_EQ(read_lines(one / f).size(), std::size_t(2 * block)) << f;
    EXPECT_FALSE(fs::exists(plain / f)) << f;
  }
  for (const char* f : tau_all_files) {
    const auto lines = read_lines(on / f);
    EXPECT_EQ(lines.size(), std::size_t(2 * (r.ntdm + 1) * block)) << f;
    EXPECT_EQ(read_lines(one / f).size(), std::size_t(2 * block)) << f;
    EXPECT_FALSE(fs::exists(plain / f)) << f;
    // Slice t = 1 of each bin's window is that bin's "_tot" block.
    const auto tot =
        read_lines(on / (std::string(f).substr(0, std::string(f).size() - 4) + "_tot"));
    for (int bin = 0; bin < 2; ++bin)
      for (int k = 0; k < block; ++k)
        EXPECT_EQ(lines[std::size_t(bin * (r.ntdm + 1) * block + k)],
                  tot[std::size_t(bin * block + k)]);
  }

  auto dynamics = [](const fs::path& d, double& mean, double& max) {
    int seen = 0;
    for (const auto& l : read_lines(d / "info"))
      if (l.rfind("  Dynamics Mean,Max: ", 0) == 0) {
        ++seen;
        EXPECT_EQ(std::sscanf(l.c_str() + 21, "%lf %lf", &mean, &max), 2) << l;
      }
    return seen;
  };
  double mean = -1, max = -1;
  EXPECT_EQ(dynamics(on, mean, max), 1);
  EXPECT_GT(mean, 0.0);
  EXPECT_LE(mean, max);
  EXPECT_LT(max, 1e-10);
  EXPECT_EQ(dynamics(one, mean, max), 1);
  EXPECT_EQ(mean, 0.0);
  EXPECT_EQ(max, 0.0);
  EXPECT_EQ(dynamics(plain, mean, max), 0);
}

// Monte Carlo against the exact projection: <c_i(tau) c_j^+> on 2 x 2 cells, SU(2), half
// filling, U = 4 and a small J, within three standard errors over the bins.
TEST(Dyn, GreenFunctionMatchesExactProjection) {
  ScratchDir dir("dyn_physics");
  RunSpec r;
  r.beta = 2.0, r.ltrot = 20, r.nwrap = 5, r.u1 = r.u2 = 4.0, r.rj = 0.3;
  r.nlx = 2, r.nly = 2, r.ne = 4, r.ntdm = 10, r.twistx = 0.01;
  Chain c(r);
  Blockc& b = c.b;
  const int tau0 = c.p.dwork.tau0;
  ASSERT_EQ(tau0, 5);
  const EdInput in = ed_input_from_state(b);

  // Checked: local (r = lq, orbitals 1 1) and intra-cell bond (orbitals 1 2) at a few tau.
  struct Point {
    int r, a, bb, tau;
    double exact = 0;
  };
  std::vector<Point> pts = {{4, 1, 1, 2}, {4, 1, 1, 6}, {4, 1, 1, 10}, {4, 1, 2, 1}, {4, 1, 2, 5}};
  for (Point& p : pts) {
    const CMat G = ed_green_tau(in, tau0, tau0 + p.tau);
    TauStore one(b, 1);
    CMat zero(b.ndim, b.ndim);
    reference_pairs(b, G, zero, zero, zero, 1, one);
    p.exact = one.green(p.r, p.a, p.bb, 1).real();
  }

  for (int k = 0; k < 20; ++k) sweep(b, c.o, c.p);  // warm-up from random fields
  const int nbins = 100;
  std::vector<std::vector<double>> per_bin(pts.size());
  for (int bin = 0; bin < nbins; ++bin) {
    init_obs_tau(c.o);
    c.p.nobst = 0;
    for (int k = 0; k < 100; ++k) sweep(b, c.o, c.p);
    ASSERT_EQ(c.p.nobst, 100);  // one sample per sweep
    for (std::size_t m = 0; m < pts.size(); ++m) {
      const Point& p = pts[m];
      per_bin[m].push_back(c.o.green_tau(p.r, p.a, p.bb, p.tau + 1).real() / c.p.nobst);
    }
  }
  for (std::size_t m = 0; m < pts.size(); ++m) {
    double mean = 0, var = 0;
    for (double x : per_bin[m]) mean += x / nbins;
    for (double x : per_bin[m]) var += (x - mean) * (x - mean) / (nbins - 1);
    const double err = std::sqrt(var / nbins);
    const Point& p = pts[m];
    EXPECT_NEAR(mean, p.exact, 3 * err) << "r " << p.r << " orbitals " << p.a << p.bb << " tau "
                                        << p.tau << ": QMC " << mean << " +- " << err;
    // Sharp enough to mean something: one slice shifts these values by tens of errors.
    EXPECT_LT(err, 0.02 * std::abs(p.exact) + 1e-3);
  }
}
