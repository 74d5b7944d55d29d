// Exact Fock-space reference of the projected, Trotterised t-U-J model: fixed-number bases per
// flavour, the slice exponentials applied exactly to state vectors, and the expectations.
#include "common/fock_ed.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "model/hopping.hpp"
#include "propagation/blas.hpp"
#include "propagation/mymats.hpp"

namespace pqmc::testing {
namespace {

using Bits = std::uint32_t;
constexpr int max_sites = 30;
constexpr std::size_t max_states = std::size_t(1) << 24;  // 256 MB per complex state vector
constexpr double max_flavour_dim = 4096;  // the dense hopping exponential of one flavour: 256 MB

// A basis state of one flavour is |s> = c+_{p1} c+_{p2} ... |0> with p1 < p2 < ..., and the
// flavours follow each other in the same way (flavour 1 leftmost). Every operator used here either
// conserves the particle number of each flavour or acts on flavour 1, so only the sign of c_i or
// c+_i inside one flavour's string is ever needed: (-1)^(occupied states below i).
inline double fsign(Bits s, int i) {
  return (std::popcount(s & ((Bits(1) << i) - 1)) & 1) ? -1.0 : 1.0;
}
inline bool occupied(Bits s, int i) { return ((s >> i) & 1u) != 0; }

// Determinant of a k x k column-major matrix (overwritten) by LU with partial pivoting.
cplx small_det(std::vector<cplx>& a, int k) {
  cplx det = 1;
  for (int c = 0; c < k; ++c) {
    int piv = c;
    for (int r = c + 1; r < k; ++r)
      if (std::abs(a[r + k * c]) > std::abs(a[piv + k * c])) piv = r;
    if (a[piv + k * c] == cplx(0)) return 0;
    if (piv != c) {
      for (int j = 0; j < k; ++j) std::swap(a[c + k * j], a[piv + k * j]);
      det = -det;
    }
    const cplx d = a[c + k * c];
    det *= d;
    for (int r = c + 1; r < k; ++r) {
      const cplx f = a[r + k * c] / d;
      for (int j = c + 1; j < k; ++j) a[r + k * j] -= f * a[c + k * j];
    }
  }
  return det;
}

// Bit strings with npart of nsite states occupied, in increasing numeric (= colex) order.
class Basis {
 public:
  Basis(int nsite, int npart) : npart_(npart), binom_((nsite + 1) * (npart + 2), 0) {
    for (int n = 0; n <= nsite; ++n) {
      binom(n, 0) = 1;
      for (int k = 1; k <= npart + 1 && k <= n; ++k)
        binom(n, k) = binom(n - 1, k - 1) + (k <= n - 1 ? binom(n - 1, k) : 0);
    }
    if (npart == 0) {
      conf_.push_back(0);
      return;
    }
    const Bits end = Bits(1) << nsite;
    for (Bits s = (Bits(1) << npart) - 1; s < end;) {
      conf_.push_back(s);
      const Bits c = s & (~s + 1), r = s + c;  // next string with the same popcount (Gosper)
      s = (((r ^ s) >> 2) / c) | r;
    }
  }
  int dim() const { return static_cast<int>(conf_.size()); }
  Bits operator[](int k) const { return conf_[k]; }
  // Colex rank: the sum of C(p_m, m) over the m-th lowest occupied state p_m, m = 1..npart.
  int rank(Bits s) const {
    long long r = 0;
    for (int m = 1; s != 0; ++m, s &= s - 1) r += binom(std::countr_zero(s), m);
    return static_cast<int>(r);
  }

 private:
  long long& binom(int n, int k) { return binom_[n * (npart_ + 2) + k]; }
  long long binom(int n, int k) const { return binom_[n * (npart_ + 2) + k]; }
  int npart_;
  std::vector<long long> binom_;
  std::vector<Bits> conf_;
};

// Amplitude move of a one-body operator: out[to] += sign * in[from].
struct Move {
  int from, to;
  double sign;
};

// The operators of one flavour on its fixed-number basis.
struct FlavourOps {
  FlavourOps(int nsite, int npart) : basis(nsite, npart) {}
  Basis basis;
  CMat hop;                             // exp(-dtau T): hop(m, n) = det E[occ(m), occ(n)]
  std::vector<std::vector<Move>> bond;  // c+_a c_c + c+_c c_a for every bond
};

// Input checks, exp(-dtau T), the bond list and the per-particle-number flavour operators.
class Engine {
 public:
  explicit Engine(const EdInput& in);
  const FlavourOps& ops(int npart);

  const EdInput& in;
  int ltrot = 0;
  DMat E;                                  // exp(-dtau T)
  std::vector<std::pair<int, int>> bonds;  // 0-based, families one after the other
  int fam_begin[4] = {0, 0, 0, 0};         // bonds of family f: fam_begin[f] .. fam_begin[f+1]-1
  // exp(lambda A_b^2) = 1 + sum_{p=1..N} dpoly[p] A_b^(2p), lambda = dtau J / (4N)
  std::vector<double> dpoly;

 private:
  std::map<int, std::unique_ptr<FlavourOps>> cache_;
};

Engine::Engine(const EdInput& in_) : in(in_) {
  const int n = in.nsite, N = in.n_sun;
  if (N < 1 || N > 4) fail("fock_ed: n_sun = " + std::to_string(N) + " not supported (1..4)");
  if (n < 1 || n > max_sites)
    fail("fock_ed: nsite = " + std::to_string(n) + " outside 1.." + std::to_string(max_sites));
  if (in.ne < 0 || in.ne > n)
    fail("fock_ed: ne = " + std::to_string(in.ne) + " outside 0..nsite = " + std::to_string(n));
  if (in.T.rows() != n || in.T.cols() != n) fail("fock_ed: T is not nsite x nsite");
  if (in.P.rows() != n || in.P.cols() != in.ne) fail("fock_ed: P is not nsite x ne");
  if (in.U.empty()) fail("fock_ed: U is empty (no slices)");
  if (!std::isfinite(in.dtau) || !std::isfinite(in.rj)) fail("fock_ed: dtau or rj not finite");
  ltrot = static_cast<int>(in.U.size());
  double tmax = 0;
  for (std::size_t k = 0; k < in.T.size(); ++k) tmax = std::max(tmax, std::abs(in.T.data()[k]));
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i < j; ++i)
      if (std::abs(in.T(i, j) - in.T(j, i)) > 1e-13 * tmax)
        fail("fock_ed: T is not symmetric at (" + std::to_string(i) + "," + std::to_string(j) +
             ")");

  // Bonds of one family must be disjoint: then the family exponential is the product of the
  // commuting bond exponentials.
  for (int f = 0; f < 3; ++f) {
    fam_begin[f] = static_cast<int>(bonds.size());
    std::vector<int> used(n, 0);
    for (const auto& [a, c] : in.fam[f]) {
      if (a < 1 || a > n || c < 1 || c > n || a == c)
        fail("fock_ed: bond (" + std::to_string(a) + "," + std::to_string(c) + ") of family " +
             std::to_string(f + 1) + " is not a pair of distinct sites in 1..nsite");
      if (used[a - 1]++ || used[c - 1]++)
        fail("fock_ed: bonds of family " + std::to_string(f + 1) + " share a site");
      bonds.emplace_back(a - 1, c - 1);
    }
  }
  fam_begin[3] = static_cast<int>(bonds.size());

  // E = U diag(exp(-dtau w)) U^+ from T = U diag(w) U^+
  CMat Tc(n, n), Uv(n, n), scaled(n, n), Ec(n, n);
  DVec w(n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) Tc(i, j) = in.T(i, j);
  diag_i(Tc, Uv, w);
  for (int m = 1; m <= n; ++m)
    for (int i = 1; i <= n; ++i) scaled(i, m) = Uv(i, m) * std::exp(-in.dtau * w(m));
  // Ec <- (U diag(e)) U^+
  blas::gemm('N', 'C', n, n, n, 1.0, scaled.data(), scaled.ld(), Uv.data(), Uv.ld(), 0.0,
             Ec.data(), Ec.ld());
  E = DMat(n, n);
  for (std::size_t k = 0; k < E.size(); ++k) E.data()[k] = Ec.data()[k].real();

  // A_b has the integer spectrum -N..N, so exp(lambda A_b^2) is the polynomial of degree N in
  // x = A_b^2 that interpolates exp(lambda x) at x = 0, 1, 4, ..., N^2 (exact, no truncation):
  // 1 + sum_{k>=1} expm1(lambda k^2) l_k(x), l_k the Lagrange basis (l_k(0) = 0 for k >= 1).
  const double lambda = in.dtau * in.rj / (4.0 * N);
  dpoly.assign(N + 1, 0.0);
  for (int k = 1; k <= N; ++k) {
    std::vector<double> poly{1.0};  // monomial coefficients of l_k
    for (int j = 0; j <= N; ++j) {
      if (j == k) continue;
      const double xj = j * j, den = k * k - xj;
      std::vector<double> next(poly.size() + 1, 0.0);
      for (std::size_t p = 0; p < poly.size(); ++p) {
        next[p + 1] += poly[p] / den;
        next[p] -= poly[p] * xj / den;
      }
      poly = next;
    }
    const double g = std::expm1(lambda * k * k);
    for (int p = 1; p <= N; ++p) dpoly[p] += g * poly[p];
  }
}

const FlavourOps& Engine::ops(int npart) {
  auto& slot = cache_[npart];
  if (slot) return *slot;
  const int n = in.nsite;
  double count = 1;  // C(n, npart)
  for (int k = 1; k <= npart; ++k) count = count * (n - npart + k) / k;
  if (count > max_flavour_dim)
    fail("fock_ed: " + std::to_string(npart) + " particles on " + std::to_string(n) +
         " states give more than " + std::to_string(max_flavour_dim) + " strings per flavour");
  slot = std::make_unique<FlavourOps>(n, npart);
  FlavourOps& fo = *slot;
  const Basis& B = fo.basis;
  const int D = B.dim();

  // exp(-dtau H_T) maps c+_{n1}...c+_{nk}|0> to (E c+)_{n1}...(E c+)_{nk}|0>, whose component
  // on |m> is the minor det E[m, n].
  fo.hop = CMat(D, D);
  std::vector<int> rows(npart), cols(npart);
  std::vector<cplx> a(static_cast<std::size_t>(npart) * npart);
  const auto sites = [](Bits s, std::vector<int>& out) {
    for (int k = 0; s != 0; s &= s - 1) out[k++] = std::countr_zero(s);
  };
  for (int ic = 0; ic < D; ++ic) {
    sites(B[ic], cols);
    for (int ir = 0; ir < D; ++ir) {
      sites(B[ir], rows);
      for (int c = 0; c < npart; ++c)
        for (int r = 0; r < npart; ++r) a[r + npart * c] = E(rows[r] + 1, cols[c] + 1);
      fo.hop(ir + 1, ic + 1) = small_det(a, npart);
    }
  }

  fo.bond.resize(bonds.size());
  for (std::size_t b = 0; b < bonds.size(); ++b) {
    const auto [ia, ic] = bonds[b];
    for (int k = 0; k < D; ++k) {
      const Bits s = B[k];
      if (occupied(s, ia) == occupied(s, ic)) continue;
      // c+_to c_from |s>, the one hop this string allows on the bond
      const int from = occupied(s, ia) ? ia : ic, to = from == ia ? ic : ia;
      const Bits s1 = s ^ (Bits(1) << from);
      const double sign = fsign(s, from) * fsign(s1, to);
      fo.bond[b].push_back({k, B.rank(s1 | (Bits(1) << to)), sign});
    }
  }
  return fo;
}

// nbatch state vectors of one sector (fixed particle number per flavour), flavour 1 fastest and
// the batch index slowest, with the slice propagators acting on all of them.
class Propagator {
 public:
  Propagator(Engine& e, const std::vector<int>& counts, int nbatch);
  void slice(int nt, bool adjoint);  // x <- B(nt) x, or B(nt)^+ x
  double norm() const;               // of the first state of the batch
  void scale(double f);
  void set_trial() { set_slater(e_.in.P); }  // the Slater determinant of in.P
  // every state of the batch = the Slater determinant of the columns of P in every flavour
  void set_slater(const CMat& P);
  // out = A_b in on the whole batch; out = c+_{i,f} c_{j,f} in on one state (0-based f, i, j)
  void apply_a(int b, const cplx* in, cplx* out) const;
  void apply_e(int f, int i, int j, const cplx* in, cplx* out) const;

  std::vector<cplx> x;
  std::vector<const FlavourOps*> fl;
  std::size_t size = 1;  // length of one state

 private:
  void hop(int f);
  void bond_exp(int b);
  void hubbard(double u);

  Engine& e_;
  int N_, nbatch_;
  std::vector<std::size_t> inner_, outer_;  // product of the dims before / after flavour f
  std::vector<int> q_;                      // sum_i (2 n_i - N)^2 of every basis state
  std::vector<double> fac_;                 // Hubbard factor of each value of q
  std::vector<cplx> y_, t_, cur_;
};

Propagator::Propagator(Engine& e, const std::vector<int>& counts, int nbatch)
    : e_(e), N_(static_cast<int>(counts.size())), nbatch_(nbatch) {
  for (int f = 0; f < N_; ++f) {
    fl.push_back(&e.ops(counts[f]));
    size *= static_cast<std::size_t>(fl[f]->basis.dim());
    if (size > max_states) fail("fock_ed: sector has more than 2^24 states");
  }
  for (int f = 0; f < N_; ++f) {
    inner_.push_back(f == 0 ? 1 : inner_[f - 1] * fl[f - 1]->basis.dim());
    outer_.push_back(size / (inner_[f] * fl[f]->basis.dim()) * nbatch);
  }
  const int n = e.in.nsite;
  q_.assign(size, 0);
  std::vector<int> nocc(n);
  for (std::size_t k = 0; k < size; ++k) {
    std::fill(nocc.begin(), nocc.end(), 0);
    std::size_t r = k;
    for (int f = 0; f < N_; ++f) {
      const int D = fl[f]->basis.dim();
      const Bits s = fl[f]->basis[static_cast<int>(r % D)];
      r /= D;
      for (int i = 0; i < n; ++i) nocc[i] += occupied(s, i);
    }
    for (int i = 0; i < n; ++i) q_[k] += (2 * nocc[i] - N_) * (2 * nocc[i] - N_);
  }
  fac_.assign(static_cast<std::size_t>(n) * N_ * N_ + 1, 0.0);
  const std::size_t len = size * nbatch;
  x.assign(len, 0.0);
  y_.assign(len, 0.0);
  t_.assign(len, 0.0);
  cur_.assign(len, 0.0);
}

void Propagator::hop(int f) {
  const int D = fl[f]->basis.dim();
  const cplx* M = fl[f]->hop.data();
  const std::size_t in = inner_[f], out = outer_[f];
  if (in == 1) {
    // y(s, o) = sum_n M(s, n) x(n, o)
    blas::gemm('N', 'N', D, static_cast<int>(out), D, 1.0, M, D, x.data(), D, 0.0, y_.data(), D);
  } else {
    for (std::size_t o = 0; o < out; ++o) {
      const std::size_t off = o * in * D;
      // y_o(k, s) = sum_n x_o(k, n) M(s, n)
      blas::gemm('N', 'T', static_cast<int>(in), D, D, 1.0, x.data() + off, static_cast<int>(in),
                 M, D, 0.0, y_.data() + off, static_cast<int>(in));
    }
  }
  x.swap(y_);
}

void Propagator::apply_a(int b, const cplx* in, cplx* out) const {
  std::fill(out, out + x.size(), cplx(0));
  for (int f = 0; f < N_; ++f) {
    const std::size_t inn = inner_[f], blk = inn * fl[f]->basis.dim();
    const std::vector<Move>& moves = fl[f]->bond[b];
    for (std::size_t o = 0; o < outer_[f]; ++o) {
      const cplx* src = in + o * blk;
      cplx* dst = out + o * blk;
      for (const Move& m : moves)
        for (std::size_t k = 0; k < inn; ++k) dst[m.to * inn + k] += m.sign * src[m.from * inn + k];
    }
  }
}

void Propagator::apply_e(int f, int i, int j, const cplx* in, cplx* out) const {
  std::fill(out, out + size, cplx(0));
  const Basis& B = fl[f]->basis;
  const std::size_t inn = inner_[f], blk = inn * B.dim(), nout = size / blk;
  for (int k = 0; k < B.dim(); ++k) {
    const Bits s = B[k];
    if (!occupied(s, j)) continue;
    const Bits s1 = s ^ (Bits(1) << j);
    if (occupied(s1, i)) continue;
    const std::size_t to = B.rank(s1 | (Bits(1) << i));
    const double sign = fsign(s, j) * fsign(s1, i);
    for (std::size_t o = 0; o < nout; ++o)
      for (std::size_t r = 0; r < inn; ++r)
        out[o * blk + to * inn + r] += sign * in[o * blk + k * inn + r];
  }
}

void Propagator::bond_exp(int b) {
  // x <- x + sum_p dpoly[p] A^(2p) x
  cur_ = x;
  for (int p = 1; p <= N_; ++p) {
    apply_a(b, cur_.data(), t_.data());
    apply_a(b, t_.data(), cur_.data());
    const double d = e_.dpoly[p];
    for (std::size_t k = 0; k < x.size(); ++k) x[k] += d * cur_[k];
  }
}

void Propagator::hubbard(double u) {
  if (u == 0) return;
  // exp(-dtau (U/N) sum_i (n_i - N/2)^2) = exp(-dtau U q / (4N))
  for (std::size_t q = 0; q < fac_.size(); ++q)
    fac_[q] = std::exp(-e_.in.dtau * u * static_cast<double>(q) / (4.0 * N_));
  for (int j = 0; j < nbatch_; ++j) {
    cplx* v = x.data() + j * size;
    for (std::size_t k = 0; k < size; ++k) v[k] *= fac_[q_[k]];
  }
}

void Propagator::slice(int nt, bool adjoint) {
  const double u = e_.in.U[nt - 1];
  const bool j_on = e_.in.rj != 0;
  // B(nt) = D_U J_3 J_2 J_1 exp(-dtau H_T); every factor is Hermitian, so B^+ reverses them.
  if (!adjoint) {
    for (int f = 0; f < N_; ++f) hop(f);
    for (int fam = 0; fam < 3 && j_on; ++fam)
      for (int b = e_.fam_begin[fam]; b < e_.fam_begin[fam + 1]; ++b) bond_exp(b);
    hubbard(u);
  } else {
    hubbard(u);
    for (int fam = 2; fam >= 0 && j_on; --fam)
      for (int b = e_.fam_begin[fam]; b < e_.fam_begin[fam + 1]; ++b) bond_exp(b);
    for (int f = 0; f < N_; ++f) hop(f);
  }
}

double Propagator::norm() const {
  double s = 0;
  for (std::size_t k = 0; k < size; ++k) s += std::norm(x[k]);
  return std::sqrt(s);
}

void Propagator::scale(double f) {
  for (cplx& v : x) v *= f;
}

void Propagator::set_slater(const CMat& P) {
  const EdInput& in = e_.in;
  const int ne = in.ne;
  if (P.rows() != in.nsite || P.cols() != ne) fail("fock_ed: Slater orbitals are not nsite x ne");
  std::vector<std::vector<cplx>> phi(N_);
  std::vector<cplx> a(static_cast<std::size_t>(ne) * ne);
  for (int f = 0; f < N_; ++f) {
    const Basis& B = fl[f]->basis;
    if (B.dim() == 0 || std::popcount(B[0]) != ne) fail("fock_ed: trial state needs ne per flavour");
    // amplitude of |s> in prod_k (sum_i P_ik c+_i) |0> is det P[occ(s), :]
    for (int k = 0; k < B.dim(); ++k) {
      int r = 0;
      for (int i = 0; i < in.nsite; ++i)
        if (occupied(B[k], i)) {
          for (int c = 0; c < ne; ++c) a[r + ne * c] = P(i + 1, c + 1);
          ++r;
        }
      phi[f].push_back(small_det(a, ne));
    }
  }
  for (std::size_t k = 0; k < size; ++k) {
    std::size_t r = k;
    cplx amp = 1;
    for (int f = 0; f < N_; ++f) {
      const std::size_t D = phi[f].size();
      amp *= phi[f][r % D];
      r /= D;
    }
    for (int j = 0; j < nbatch_; ++j) x[j * size + k] = amp;
  }
}

// to.x(state jt) = c+_{i,1} from.x(state jf), i 0-based; `to` has one more flavour-1 particle.
void add_particle(const Propagator& from, int jf, Propagator& to, int jt, int i) {
  const Basis& B0 = from.fl[0]->basis;
  const Basis& B1 = to.fl[0]->basis;
  const std::size_t D0 = B0.dim(), D1 = B1.dim(), rest = from.size / D0;
  const cplx* src = from.x.data() + jf * from.size;
  cplx* dst = to.x.data() + jt * to.size;
  std::fill(dst, dst + to.size, cplx(0));
  for (std::size_t k = 0; k < D0; ++k) {
    const Bits s = B0[static_cast<int>(k)];
    if (occupied(s, i)) continue;
    const std::size_t k1 = B1.rank(s | (Bits(1) << i));
    const double sign = fsign(s, i);
    for (std::size_t r = 0; r < rest; ++r) dst[k1 + D1 * r] = sign * src[k + D0 * r];
  }
}

void check_tau(const char* who, int tau, int ltrot) {
  if (tau < 0 || tau > ltrot)
    fail(std::string(who) + ": boundary " + std::to_string(tau) + " outside 0..ltrot = " +
         std::to_string(ltrot));
}

cplx overlap(const Propagator& L, const Propagator& R) {
  cplx s = 0;
  for (std::size_t k = 0; k < R.size; ++k) s += std::conj(L.x[k]) * R.x[k];
  if (std::abs(s) == 0) fail_numeric("fock_ed: <L|R> = 0, the trial state is orthogonal");
  return s;
}

// The operators of EdSunObs between the states L and R of one sector (one state each).
EdSunObs sun_observables(const Engine& e, const Propagator& L, const Propagator& R) {
  const EdInput& in = e.in;
  const int n = in.nsite, N = in.n_sun, nb = static_cast<int>(e.bonds.size());
  const std::size_t S = R.size;
  const cplx ovl = overlap(L, R);
  const auto braket = [&](const cplx* l, const cplx* r) {
    cplx s = 0;
    for (std::size_t k = 0; k < S; ++k) s += std::conj(l[k]) * r[k];
    return s / ovl;
  };
  EdSunObs res;
  std::vector<cplx> u(S);

  for (int f = 0; f < N; ++f)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        if (in.T(i + 1, j + 1) != 0) {
          R.apply_e(f, i, j, R.x.data(), u.data());
          res.ht += in.T(i + 1, j + 1) * braket(L.x.data(), u.data());
        }

  // Diagonal parts from the weights conj(L) R / <L|R> of the basis states: (n_i - N/2)^2 and
  // the terms a = b of S^a_b(i) S^b_a(j), (n_ia - n_i/N)(n_ja - n_j/N).
  res.spin = CMat(n, n);
  std::vector<int> m(static_cast<std::size_t>(N) * n), ntot(n);
  for (std::size_t k = 0; k < S; ++k) {
    const cplx w = std::conj(L.x[k]) * R.x[k] / ovl;
    if (w == cplx(0)) continue;
    std::size_t r = k;
    std::fill(ntot.begin(), ntot.end(), 0);
    for (int f = 0; f < N; ++f) {
      const Basis& B = R.fl[f]->basis;
      const Bits s = B[static_cast<int>(r % B.dim())];
      r /= B.dim();
      for (int i = 0; i < n; ++i) {
        m[f * n + i] = occupied(s, i);
        ntot[i] += m[f * n + i];
      }
    }
    for (int i = 0; i < n; ++i) res.nsq += w * (ntot[i] - 0.5 * N) * (ntot[i] - 0.5 * N);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        double d = 0;
        for (int a = 0; a < N; ++a)
          d += (m[a * n + i] - double(ntot[i]) / N) * (m[a * n + j] - double(ntot[j]) / N);
        res.spin(i + 1, j + 1) += w * d;
      }
  }
  // Terms a != b: c+_ia c_ib c+_jb c_ja = (c+_ia c_ja)(delta_ij - c+_jb c_ib), and
  // <L| c+_ia c_ja X> = <c+_ja c_ia L | X>.
  std::vector<std::vector<cplx>> X(N, std::vector<cplx>(S)), Y = X;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      for (int f = 0; f < N; ++f) {
        R.apply_e(f, j, i, R.x.data(), X[f].data());
        L.apply_e(f, j, i, L.x.data(), Y[f].data());
      }
      cplx s = 0;
      for (int a = 0; a < N; ++a)
        for (int c = 0; c < N; ++c)
          if (a != c) s -= braket(Y[a].data(), X[c].data());
      if (i == j)
        for (int a = 0; a < N; ++a) s += (N - 1.0) * braket(L.x.data(), X[a].data());
      res.spin(i + 1, j + 1) += s;
    }

  // <A_b> and <L| A_b A_b' |R> = <A_b L | A_b' R> (A_b is Hermitian).
  std::vector<std::vector<cplx>> V(nb, std::vector<cplx>(S)), W = V;
  for (int b = 0; b < nb; ++b) {
    R.apply_a(b, R.x.data(), V[b].data());
    L.apply_a(b, L.x.data(), W[b].data());
  }
  res.bond = CVec(nb);
  res.bond2 = CMat(nb, nb);
  for (int b = 0; b < nb; ++b) {
    res.bond(b + 1) = braket(L.x.data(), V[b].data());
    for (int c = 0; c < nb; ++c) res.bond2(b + 1, c + 1) = braket(W[b].data(), V[c].data());
  }
  return res;
}

double hubbard_ramp(const Blockc& b, int nt) {
  if (nt <= b.ltrot_me) {
    if (nt <= b.ltrot_st) return b.rhub1;
    return b.rhub1 +
           ((b.rhub2 - b.rhub1) * static_cast<double>(nt - b.ltrot_st)) /
               static_cast<double>(b.ltrot_quench);
  }
  if (nt >= b.ltrot_en) return b.rhub1;
  return b.rhub1 + ((b.rhub2 - b.rhub1) * static_cast<double>(b.ltrot_en - nt)) /
                       static_cast<double>(b.ltrot_quench);
}

}  // namespace

EdInput ed_input_from_state(const Blockc& b) {
  EdInput in;
  in.nsite = b.ndim;
  in.n_sun = b.n_sun;
  in.ne = b.ne;
  in.rj = b.rj;
  in.dtau = b.dtau;
  CMat Tc(b.ndim, b.ndim);
  seth(b, Tc);
  in.T = DMat(b.ndim, b.ndim);
  for (std::size_t k = 0; k < Tc.size(); ++k) in.T.data()[k] = Tc.data()[k].real();
  for (int f = 1; f <= 3; ++f)
    for (int i = 1; i <= b.lq; ++i) in.fam[f - 1].emplace_back(b.l_bonds(i, 0), b.l_bonds(i, f));
  for (int nt = 1; nt <= b.ltrot; ++nt) in.U.push_back(hubbard_ramp(b, nt));
  double pmax = 0;
  in.P = CMat(b.ndim, b.ne);
  for (int c = 1; c <= b.ne; ++c)
    for (int i = 1; i <= b.ndim; ++i) {
      in.P(i, c) = b.proj(i, c);
      pmax = std::max(pmax, std::abs(b.proj(i, c)));
    }
  if (b.ne > 0 && pmax == 0) fail("ed_input_from_state: proj is zero (sproj has not run)");
  return in;
}

EdEqualTime ed_equal_time(const EdInput& in, int tau) {
  Engine e(in);
  check_tau("ed_equal_time", tau, e.ltrot);
  const int n = in.nsite, N = in.n_sun;
  const std::vector<int> counts(N, in.ne);
  Propagator R(e, counts, 1), L(e, counts, 1);
  R.set_trial();
  L.set_trial();
  for (int nt = 1; nt <= tau; ++nt) {
    R.slice(nt, false);
    R.scale(1.0 / R.norm());
  }
  for (int nt = e.ltrot; nt > tau; --nt) {
    L.slice(nt, true);
    L.scale(1.0 / L.norm());
  }
  const cplx ovl = overlap(L, R);

  // Reduced overlap of flavour 1: W(s, s') = sum_rest R(s, rest) conj(L(s', rest)), so that
  // <L|c+_i c_j|R> = sum_s sign W(s, c+_i c_j s).
  const Basis& B = R.fl[0]->basis;
  const int D = B.dim();
  const int rest = static_cast<int>(R.size / D);
  CMat W(D, D);
  // W <- R L^+  (R, L as D x rest)
  blas::gemm('N', 'C', D, D, rest, 1.0, R.x.data(), D, L.x.data(), D, 0.0, W.data(), D);
  CMat cdc(n, n);  // cdc(i, j) = <c+_i c_j>
  for (int k = 0; k < D; ++k) {
    const Bits s = B[k];
    for (int j = 0; j < n; ++j) {
      if (!occupied(s, j)) continue;
      const Bits s1 = s ^ (Bits(1) << j);
      const double sj = fsign(s, j);
      for (int i = 0; i < n; ++i) {
        if (occupied(s1, i)) continue;
        const int k1 = B.rank(s1 | (Bits(1) << i));
        cdc(i + 1, j + 1) += sj * fsign(s1, i) * W(k + 1, k1 + 1);
      }
    }
  }
  EdEqualTime res;
  res.green = CMat(n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) res.green(i, j) = (i == j ? 1.0 : 0.0) - cdc(j, i) / ovl;

  res.szsz = DMat(n, n);
  if (N == 1) {
    res.double_occ = std::numeric_limits<double>::quiet_NaN();
    res.szsz.fill(std::numeric_limits<double>::quiet_NaN());
    return res;
  }
  // Weights of the diagonal observables, summed over the flavours beyond 2.
  const Basis& B2 = R.fl[1]->basis;
  const std::size_t D12 = static_cast<std::size_t>(D) * B2.dim();
  std::vector<cplx> w(D12, 0.0);
  for (std::size_t k = 0; k < R.size; ++k) w[k % D12] += std::conj(L.x[k]) * R.x[k] / ovl;
  cplx dbl = 0;
  CMat zz(n, n);
  std::vector<int> m(n);
  for (std::size_t k = 0; k < D12; ++k) {
    const Bits s1 = B[static_cast<int>(k % D)], s2 = B2[static_cast<int>(k / D)];
    dbl += w[k] * static_cast<double>(std::popcount(s1 & s2));
    for (int i = 0; i < n; ++i) m[i] = int(occupied(s1, i)) - int(occupied(s2, i));
    for (int j = 0; j < n; ++j)
      if (m[j])
        for (int i = 0; i < n; ++i)
          if (m[i]) zz(i + 1, j + 1) += w[k] * static_cast<double>(m[i] * m[j]);
  }
  res.double_occ = dbl.real() / n;
  res.imag_max = std::abs(dbl.imag()) / n;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      res.szsz(i, j) = zz(i, j).real();
      res.imag_max = std::max(res.imag_max, std::abs(zz(i, j).imag()));
    }
  return res;
}

EdSunObs ed_sun_equal_time(const EdInput& in, int tau) {
  Engine e(in);
  check_tau("ed_sun_equal_time", tau, e.ltrot);
  const std::vector<int> counts(in.n_sun, in.ne);
  Propagator R(e, counts, 1), L(e, counts, 1);
  R.set_trial();
  L.set_trial();
  for (int nt = 1; nt <= tau; ++nt) {
    R.slice(nt, false);
    R.scale(1.0 / R.norm());
  }
  for (int nt = e.ltrot; nt > tau; --nt) {
    L.slice(nt, true);
    L.scale(1.0 / L.norm());
  }
  return sun_observables(e, L, R);
}

EdSunObs ed_sun_slater(const EdInput& in, const CMat& PL, const CMat& PR) {
  if (PL.rows() != in.ne || PL.cols() != in.nsite || PR.rows() != in.nsite || PR.cols() != in.ne)
    fail("ed_sun_slater: PL is not ne x nsite or PR not nsite x ne");
  EdInput shape = in;  // the engine's checks want a trial state and at least one slice
  shape.P = PR;
  if (shape.U.empty()) shape.U = {0.0};
  Engine e(shape);
  const std::vector<int> counts(in.n_sun, in.ne);
  Propagator R(e, counts, 1), L(e, counts, 1);
  R.set_slater(PR);
  CMat PLdag(in.nsite, in.ne);
  for (int c = 1; c <= in.ne; ++c)
    for (int i = 1; i <= in.nsite; ++i) PLdag(i, c) = std::conj(PL(c, i));
  L.set_slater(PLdag);
  return sun_observables(e, L, R);
}

CMat ed_green_tau(const EdInput& in, int tau0, int tau1) {
  Engine e(in);
  check_tau("ed_green_tau", tau0, e.ltrot);
  check_tau("ed_green_tau", tau1, e.ltrot);
  if (tau1 < tau0) fail("ed_green_tau: tau1 < tau0");
  if (in.ne >= in.nsite) fail("ed_green_tau: ne = nsite leaves no room for c+");
  const int n = in.nsite, N = in.n_sun;
  std::vector<int> counts(N, in.ne), counts1 = counts;
  counts1[0] += 1;
  Propagator R(e, counts, 1), L(e, counts, 1);
  R.set_trial();
  L.set_trial();
  for (int nt = 1; nt <= tau0; ++nt) {
    R.slice(nt, false);
    R.scale(1.0 / R.norm());
  }
  for (int nt = e.ltrot; nt > tau1; --nt) {
    L.slice(nt, true);
    L.scale(1.0 / L.norm());
  }
  // X_j = B(tau1, tau0) c+_j |R(tau0)>, scaled together with R so that <L|R> stays the norm.
  Propagator X(e, counts1, n);
  for (int j = 0; j < n; ++j) add_particle(R, 0, X, j, j);
  for (int nt = tau0 + 1; nt <= tau1; ++nt) {
    R.slice(nt, false);
    X.slice(nt, false);
    const double f = 1.0 / R.norm();
    R.scale(f);
    X.scale(f);
  }
  const cplx ovl = overlap(L, R);
  Propagator Y(e, counts1, n);  // Y_i = c+_i |L(tau1)>
  for (int i = 0; i < n; ++i) add_particle(L, 0, Y, i, i);
  CMat G(n, n);
  const int len = static_cast<int>(X.size);
  // G(i, j) = <Y_i|X_j> = sum_k conj(Y(k, i)) X(k, j)
  blas::gemm('C', 'N', n, n, len, 1.0 / ovl, Y.x.data(), len, X.x.data(), len, 0.0, G.data(), n);
  return G;
}

}  // namespace pqmc::testing
