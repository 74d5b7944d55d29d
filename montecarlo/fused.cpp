// The fused visiting order: families 1 and 2 loop by loop, family 3 with the Hubbard fields bond
// by bond, one field at a time or in blocks whose ratios come from one small matrix g.
#include "montecarlo/fused.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/error.hpp"
#include "montecarlo/fastupdate.hpp"
#include "propagation/blas.hpp"
#include "propagation/kernels.hpp"

namespace pqmc {

int fused_pair_block(int ne, int block) {
  // One at a time where the default order's updates go one at a time (update_block).
  if (block > 0 || update_block(ne, 0, /*bonds=*/true) <= 1) return update_block(ne, block, true);
  // Measured on one core (bench/, L = 12 and 24): the Hubbard proposals double a block's
  // accepted changes, so blocks smaller than those of upgradej pay at moderate ne.
  return ne < 64 ? 4 : ne < 256 ? 6 : 16;
}

int fused_group(int ne, int rows, int group) {
  if (group > 0) return group;
  // Measured on one core (bench/, L = 12 to 36): a group's G0 and C_G^-1 V_G T0 cost 8 ne ng per
  // row and per accepted rank, more than the wider products win while ULRINV stays in the cache;
  // from ne ~ 1000 (ULRINV of 16 MB and more) the passes over it count, and groups of about 64
  // rows paid (L = 36: 4.54 -> 4.39 Z per slice-pass with the pairs in twos, the loops of 72 rows
  // alone).
  if (ne < 1024) return 1;
  return std::max(1, 64 / rows);
}

FusedLoops fused_loops(const Blockc& b) {
  const int lq = b.lfam, ndim = b.ndim;
  const auto bad = [](const std::string& what) {
    fail("fused update order: the bond table " + what +
         "; families 1 and 2 do not form closed loops");
  };
  // family 2 backwards: orbital-2 site -> its bond
  std::vector<int> inv2(static_cast<std::size_t>(ndim) + 1, 0);
  for (int q = 1; q <= lq; ++q) {
    const int t = b.l_bonds(q, 2);
    if (t < 1 || t > ndim || inv2[t] != 0) bad("pairs a site twice in family 2");
    inv2[t] = q;
  }
  FusedLoops L;
  std::vector<char> cell_seen(static_cast<std::size_t>(lq) + 1, 0),
      site_seen(static_cast<std::size_t>(ndim) + 1, 0);
  L.first.push_back(0);
  for (int q0 = 1; q0 <= lq; ++q0) {
    if (cell_seen[q0]) continue;
    const int base = L.first.back();
    int q = q0, m = 0;
    do {
      cell_seen[q] = 1;
      const int s = b.l_bonds(q, 0), t = b.l_bonds(q, 1);
      for (int site : {s, t}) {
        if (site < 1 || site > ndim || site_seen[site]) bad("visits a site twice");
        site_seen[site] = 1;
      }
      L.sites.push_back(s);
      L.sites.push_back(t);
      L.bond1.push_back(q);
      const int next = inv2[t];  // the family-2 bond that reaches t
      if (next == 0) bad("leaves a site without its family-2 bond");
      L.bond2.push_back(next);
      ++m;
      q = next;
      if (q != q0 && cell_seen[q]) bad("closes a loop away from its start");
    } while (q != q0);
    for (int j = 0; j < m; ++j) L.pos2.push_back((2 * j + 2) % (2 * m));
    L.first.push_back(base + 2 * m);
  }
  if (static_cast<int>(L.sites.size()) != ndim) bad("leaves sites out");
  return L;
}

namespace {

// Complex products written out: the arithmetic of std::complex for finite values, without the
// NaN recovery branch that keeps the compiler from vectorising the small loops of a block.
inline cplx mul(cplx a, cplx b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline cplx mul(cplx a, double b) { return {a.real() * b, a.imag() * b}; }

// The 2 x 2 pieces of a bond step as they act on a bond's pair: rows of UR by `r` (new x =
// r11 x + r12 y, new y = r21 x + r22 y), columns of UL from the right by `c` (new column 1 =
// c11 col 1 + c21 col 2, new column 2 = c12 col 1 + c22 col 2), so that UL UR is kept; the
// kernels' bond steps (propagation/kernels.cpp) in this form.
struct PairOp {
  Mat2 r, c;
};

Mat2 diag_times(double d1, double d2, const Mat2& m) {
  return {d1 * m.a11, d1 * m.a12, d2 * m.a21, d2 * m.a22};
}
Mat2 times_diag(const Mat2& m, double d1, double d2) {
  return {m.a11 * d1, m.a12 * d2, m.a21 * d1, m.a22 * d2};
}

// The bond and Hubbard pieces of the two directions for every field value l = -2..2 (index
// l + 2; l = 0 unused). Upward the states take a piece on (R <- piece R, L <- L piece^-1),
// downward they give it back (R <- piece^-1 R, L <- L piece).
struct Pieces {
  PairOp in[5], out[5];  // bond_in, bond_out of the pass's direction
  cplx hub_r[5], hub_c[5];
  Pieces(const Blockc& b, SweepDir dir) {
    const Mat2 V{b.ur_k(1, 1), b.ur_k(1, 2), b.ur_k(2, 1), b.ur_k(2, 2)};
    const Mat2 W{b.urt_k(1, 1), b.urt_k(1, 2), b.urt_k(2, 1), b.urt_k(2, 2)};
    for (int l = -2; l <= 2; ++l) {
      const int k = l + 2;
      const double p = l == 0 ? 1.0 : b.xsigp2(l), m = l == 0 ? 1.0 : b.xsigm2(l);
      const double ip = l == 0 ? 1.0 : 1.0 / b.xsigp2(l), im = l == 0 ? 1.0 : 1.0 / b.xsigm2(l);
      const cplx x = l == 0 ? cplx(1, 0) : b.xsigma_u(l);
      const cplx ix = l == 0 ? cplx(1, 0) : cplx(1, 0) / b.xsigma_u(l);
      if (dir == SweepDir::up) {
        in[k] = {diag_times(p, m, W), times_diag(V, ip, im)};  // R <- D W R, L <- L V D^-1
        out[k] = {V, W};                                       // R <- V R,   L <- L W
        hub_r[k] = x;
        hub_c[k] = ix;
      } else {
        in[k] = {W, V};                                         // R <- W R,        L <- L V
        out[k] = {times_diag(V, ip, im), diag_times(p, m, W)};  // R <- V D^-1 R,   L <- L D W
        hub_r[k] = ix;
        hub_c[k] = x;
      }
    }
  }
};

// One field at a time on the whole states: the pieces rotate rows of UR and columns of UL, and
// every accepted change enters ULRINV at once (FastUpdate without blocks).
class OneByOne {
 public:
  OneByOne(CMat& UL, CMat& UR, CMat& ULRINV, FastUpdateWork& w)
      : UL_(UL), UR_(UR), fu_(UL, UR, ULRINV, w, 0) {}
  void gather(const int*, int) {}
  void begin_group(int, const int*, int) {}
  void begin(int, int) {}
  void flush() {}
  void flush_group() {}
  void pair_op(int, int, int i1, int i2, const PairOp& op) {
    const Mat2& r = op.r;
    const Mat2& c = op.c;
    const std::ptrdiff_t ld = UR_.ld();
    cplx* x = UR_.data() + (i1 - 1);
    cplx* y = UR_.data() + (i2 - 1);
    for (int n = 0; n < UR_.cols(); ++n) {
      const std::ptrdiff_t o = n * ld;
      const cplx a = x[o], e = y[o];
      x[o] = r.a11 * a + r.a12 * e;
      y[o] = r.a21 * a + r.a22 * e;
    }
    cplx* u = UL_.ptr(1, i1);
    cplx* v = UL_.ptr(1, i2);
    for (int m = 0; m < UL_.rows(); ++m) {
      const cplx a = u[m], e = v[m];
      u[m] = c.a11 * a + c.a21 * e;
      v[m] = c.a12 * a + c.a22 * e;
    }
  }
  void diag_op(int, int i, cplx r, cplx c) {
    const std::ptrdiff_t ld = UR_.ld();
    cplx* x = UR_.data() + (i - 1);
    for (int n = 0; n < UR_.cols(); ++n) x[n * ld] *= r;
    cplx* u = UL_.ptr(1, i);
    for (int m = 0; m < UL_.rows(); ++m) u[m] *= c;
  }
  cplx try_pair(int, int, int i1, int i2, double e, double f) { return fu_.try_bond(i1, i2, e, f); }
  void accept_pair() { fu_.accept_bond(); }
  cplx try_site(int, int i, cplx delta) { return fu_.try_site(i, delta); }
  void accept_site() { fu_.accept_site(); }

 private:
  CMat& UL_;
  CMat& UR_;
  FastUpdate fu_;
};

// A block of n rows S of UR (columns of UL). With UR0, UL0 the states at the block start, the
// pieces and accepted changes so far have made UR(S,:) = K UR0(S,:) and UL(:,S) = UL0(:,S) N;
// g = UR(S,:) ULRINV UL(:,S) is kept current with ULRINV that of the block start:
//   a piece:            g <- M g M^-1 (K <- M K, N <- N M^-1), UL UR unchanged;
//   accepted change of rows p by 1 + X (X = diag(E, F) on a bond's pair, delta on a site):
//                       g <- (1 + X)[g - g(:,p) A^-1 X g(p,:)], A = 1 + X g(p,p), K(p,:) <- (1 + X)
//                       K(p,:),
//   and UL UR gains UL0(:,S) N(:,p) X K(p,:) UR0(S,:).
// The sum of those rank-one and rank-two terms is U V = N K - 1, with U, V the recorded factors
// while they have fewer than n columns, else U = 1, V = N K - 1.
//
// Blocks come in groups of consecutive blocks on disjoint rows S_G (a pass visits every row
// once, and the state matrices are not touched: the caller applies the pieces to them after the
// pass). The group's rows are known at its start, so T0 = UR0(S_G,:) ULRINV_0 and
// G = T0 UL0(:,S_G) are single wide products. A block takes its g from G; at its end, G is
// brought past the block's changes by Woodbury on the rows of the later blocks,
//   G <- G - G(:,S) U C^-1 V G(S,:),  C = 1 + V g0 U  (g0 = g at the block start),
// and the group ends with one Woodbury product of rank M = sum of the blocks' ranks,
//   ULRINV <- ULRINV_0 - ULRINV_0 UL0(:,S_G) U_G C_G^-1 V_G T0,  C_G = 1 + V_G G0 U_G,
// U_G, V_G the blocks' factors side by side (block diagonal), G0 = G at the group start.
class Block {
 public:
  Block(const CMat& UL, const CMat& UR, CMat& ULRINV, FusedWork& w, int nmax, int gmax)
      : UL_(UL), UR_(UR), ULRINV_(ULRINV), w_(w), ne_(ULRINV.rows()) {
    reserve(nmax, gmax, UR.rows());
  }

  // The rows of UR in the pass's order: urp(p, :) = UR(order[p], :), one pass over UR (the
  // groups' rows gathered one group at a time would load every cache line of UR several times).
  void gather(const int* order, int count) {
    cplx* urp = w_.urp.data();
    const int ld = w_.urp.ld();
    for (int c = 0; c < ne_; ++c) {
      const cplx* col = UR_.ptr(1, c + 1) - 1;
      cplx* out = urp + static_cast<std::ptrdiff_t>(c) * ld;
      for (int p = 0; p < count; ++p) out[p] = col[order[p]];
    }
  }

  // The group of rows sites[0 .. ng - 1], at position `at` of the pass's order: T0, G0 and G.
  void begin_group(int at, const int* sites, int ng) {
    ng_ = ng;
    nb_ = 0;
    m_ = 0;
    g_live_ = false;
    const int ne = ne_;
    const cplx* urs = w_.urp.data() + at;
    cplx* uls = w_.uls.data();
    const int ldu = w_.urp.ld(), ldl = w_.uls.ld();
    // ULS = UL(:, S_G)
    for (int p = 0; p < ng; ++p)
      std::copy_n(UL_.ptr(1, sites[p]), ne, uls + static_cast<std::ptrdiff_t>(p) * ldl);
    // T0 = UR(S_G, :) ULRINV, G0 = T0 ULS
    gemm_shared('N', 'N', ng, ne, ne, cplx(1, 0), urs, ldu, ULRINV_.data(), ULRINV_.ld(),
                cplx(0, 0), w_.t.data(), w_.t.ld());
    blas::gemm('N', 'N', ng, ng, ne, cplx(1, 0), w_.t.data(), w_.t.ld(), uls, ldl, cplx(0, 0),
               w_.gg0.data(), w_.gg0.ld());
  }

  // The block of n rows at position off of the group.
  void begin(int off, int n) {
    off_ = off;
    n_ = n;
    r_ = 0;
    const int ld = w_.g.ld();
    // G0 until a block with changes is done, then the G brought past it
    const CMat& G = g_live_ ? w_.gg : w_.gg0;
    for (int j = 0; j < n; ++j) {
      const cplx* src = G.data() + off + static_cast<std::ptrdiff_t>(off + j) * G.ld();
      std::copy_n(src, n, w_.g.ptr(1, j + 1));
      std::copy_n(src, n, w_.g0.ptr(1, j + 1));
      for (int i = 0; i < n; ++i) {
        const cplx d = i == j ? cplx(1, 0) : cplx(0, 0);
        w_.kr.data()[i + static_cast<std::ptrdiff_t>(j) * ld] = d;
        w_.nc.data()[i + static_cast<std::ptrdiff_t>(j) * ld] = d;
      }
    }
  }

  void pair_op(int a, int b, int, int, const PairOp& op) {
    rows2(w_.g.data(), a, b, op.r);
    rows2(w_.kr.data(), a, b, op.r);
    cols2(w_.g.data(), a, b, op.c);
    cols2(w_.nc.data(), a, b, op.c);
  }

  void diag_op(int a, int, cplx r, cplx c) {
    const int n = n_, ld = w_.g.ld();
    cplx* g = w_.g.data();
    cplx* k = w_.kr.data();
    cplx* nn = w_.nc.data();
    for (int j = 0; j < n; ++j) {
      cplx& x = g[a + static_cast<std::ptrdiff_t>(j) * ld];
      cplx& y = k[a + static_cast<std::ptrdiff_t>(j) * ld];
      x = mul(x, r);
      y = mul(y, r);
    }
    for (int i = 0; i < n; ++i) {
      cplx& x = g[i + static_cast<std::ptrdiff_t>(a) * ld];
      cplx& y = nn[i + static_cast<std::ptrdiff_t>(a) * ld];
      x = mul(x, c);
      y = mul(y, c);
    }
  }

  cplx try_pair(int a, int b, int, int, double e, double f) {
    a_ = a;
    b_ = b;
    e_ = e;
    f_ = f;
    A_ = {cplx(1, 0) + e * at(a, a), e * at(a, b), f * at(b, a), cplx(1, 0) + f * at(b, b)};
    det_ = det2(A_);
    return det_;
  }

  void accept_pair() {
    const int n = n_, ld = w_.g.ld(), a = a_, b = b_;
    const double e = e_, f = f_;
    record(a, e);
    record(b, f);
    // g <- g - g(:, p) H with H = A^-1 diag(E, F) g(p, :), then rows p times 1 + E, 1 + F
    const Mat2 q = inverse2(A_, det_, e, f);
    cplx* g = w_.g.data();
    cplx* cp = w_.col2.data();
    cplx* h = w_.row2.data();
    std::copy_n(g + static_cast<std::ptrdiff_t>(a) * ld, n, cp);
    std::copy_n(g + static_cast<std::ptrdiff_t>(b) * ld, n, cp + n);
    for (int j = 0; j < n; ++j) {
      const cplx g1 = at(a, j), g2 = at(b, j);
      h[2 * j] = mul(q.a11, g1) + mul(q.a12, g2);
      h[2 * j + 1] = mul(q.a21, g1) + mul(q.a22, g2);
    }
    // Written out: at a block's size (n of 12 to 48) a BLAS call per accepted change costs
    // more than the 2 n^2 products themselves.
    const cplx* c1 = cp;
    const cplx* c2 = cp + n;
    for (int j = 0; j < n; ++j) {
      cplx* gj = g + static_cast<std::ptrdiff_t>(j) * ld;
      const cplx h1 = h[2 * j], h2 = h[2 * j + 1];
      for (int i = 0; i < n; ++i) gj[i] -= mul(c1[i], h1) + mul(c2[i], h2);
    }
    scale_row(g, a, 1.0 + e);
    scale_row(g, b, 1.0 + f);
    scale_row(w_.kr.data(), a, 1.0 + e);
    scale_row(w_.kr.data(), b, 1.0 + f);
  }

  cplx try_site(int a, int, cplx delta) {
    a_ = a;
    delta_ = delta;
    d_ = cplx(1, 0) + delta * at(a, a);
    return d_;
  }

  void accept_site() {
    const int n = n_, ld = w_.g.ld(), a = a_;
    const cplx delta = delta_;
    record(a, delta);
    // g <- g - g(:, a) (delta / D) g(a, :), then row a times 1 + delta
    cplx* g = w_.g.data();
    cplx* cp = w_.col2.data();
    cplx* h = w_.row2.data();
    std::copy_n(g + static_cast<std::ptrdiff_t>(a) * ld, n, cp);
    const cplx s = delta / d_;
    for (int j = 0; j < n; ++j) h[j] = mul(s, at(a, j));
    for (int j = 0; j < n; ++j) {
      cplx* gj = g + static_cast<std::ptrdiff_t>(j) * ld;
      const cplx hj = h[j];
      for (int i = 0; i < n; ++i) gj[i] -= mul(cp[i], hj);
    }
    scale_row(g, a, cplx(1, 0) + delta);
    scale_row(w_.kr.data(), a, cplx(1, 0) + delta);
  }

  // End of a block: its factors join the group's, and G is brought past its changes on the rows
  // of the later blocks.
  void flush() {
    const int n = n_, off = off_, ld = w_.g.ld();
    const bool full = r_ >= n;
    const int m = full ? n : r_;
    w_.blk[nb_++] = {off, n, m_, m, full};
    if (m == 0) return;
    // V_G(M:M+m, S) = V (N K - 1 when full), U_G(S, M:M+m) = U (1 when full, not stored)
    cplx* vg = w_.vg.data() + m_ + static_cast<std::ptrdiff_t>(off) * w_.vg.ld();
    const int ldvg = w_.vg.ld();
    if (full) {
      blas::gemm('N', 'N', n, n, n, cplx(1, 0), w_.nc.data(), ld, w_.kr.data(), ld, cplx(0, 0), vg,
                 ldvg);
      for (int i = 0; i < n; ++i) vg[i + static_cast<std::ptrdiff_t>(i) * ldvg] -= cplx(1, 0);
    } else {
      for (int j = 0; j < n; ++j)
        std::copy_n(w_.vb.ptr(1, j + 1), m, vg + static_cast<std::ptrdiff_t>(j) * ldvg);
      for (int j = 0; j < m; ++j)
        std::copy_n(w_.ub.ptr(1, j + 1), n, w_.ug.ptr(off + 1, m_ + j + 1));
    }
    const cplx* ub = w_.ug.ptr(off + 1, m_ + 1);
    const int ldub = w_.ug.ld();
    m_ += m;
    const int e = off + n, rest = ng_ - e;
    if (rest == 0) return;
    // the first block with changes starts G from G0 (only the later blocks' rows matter)
    CMat& G = w_.gg;
    const CMat& Gs = g_live_ ? w_.gg : w_.gg0;
    if (!g_live_)
      for (int j = e; j < ng_; ++j)
        std::copy_n(w_.gg0.ptr(e + 1, j + 1), rest, G.ptr(e + 1, j + 1));
    g_live_ = true;
    const int ldg = G.ld();
    // C = 1 + V g0 U (m x m)
    const cplx* gu = w_.g0.data();
    int ldgu = ld;
    if (!full) {
      blas::gemm('N', 'N', n, m, n, cplx(1, 0), w_.g0.data(), ld, ub, ldub, cplx(0, 0),
                 w_.gu.data(), w_.gu.ld());
      gu = w_.gu.data();
      ldgu = w_.gu.ld();
    }
    cplx* ck = w_.ck.data();
    const int ldc = w_.ck.ld();
    blas::gemm('N', 'N', m, m, n, cplx(1, 0), vg, ldvg, gu, ldgu, cplx(0, 0), ck, ldc);
    for (int i = 0; i < m; ++i) ck[i + static_cast<std::ptrdiff_t>(i) * ldc] += cplx(1, 0);
    lu(ck, ldc, m);
    // X = C^-1 V G(S, e:) (m x rest)
    const cplx* gs = Gs.ptr(off + 1, e + 1);
    const int ldgs = Gs.ld();
    cplx* x = w_.xa.data();
    const int ldx = w_.xa.ld();
    blas::gemm('N', 'N', m, rest, n, cplx(1, 0), vg, ldvg, gs, ldgs, cplx(0, 0), x, ldx);
    solve(ck, ldc, m, x, ldx, rest);
    // G(e:, e:) <- G(e:, e:) - G(e:, S) U X
    const cplx* gc = Gs.ptr(e + 1, off + 1);
    int ldgc = ldgs;
    if (!full) {
      blas::gemm('N', 'N', rest, m, n, cplx(1, 0), gc, ldgc, ub, ldub, cplx(0, 0), w_.gu.data(),
                 w_.gu.ld());
      gc = w_.gu.data();
      ldgc = w_.gu.ld();
    }
    blas::gemm('N', 'N', rest, rest, m, cplx(-1, 0), gc, ldgc, x, ldx, cplx(1, 0),
               G.ptr(e + 1, e + 1), ldg);
  }

  // End of a group: ULRINV <- ULRINV - Y Z, Y = ULRINV ULS U_G, Z = C_G^-1 V_G T0.
  void flush_group() {
    const int M = m_, ne = ne_, ng = ng_;
    if (M == 0) return;
    cplx* wk = w_.wk.data();
    cplx* gu = w_.gu.data();
    const int ldw = w_.wk.ld(), ldgu = w_.gu.ld(), ldl = w_.uls.ld(), ldg = w_.gg0.ld();
    // W = ULS U_G (ne x M), GU = G0 U_G (ng x M), block by block
    for (int k = 0; k < nb_; ++k) {
      const auto [off, n, c, m, full] = w_.blk[k];
      if (m == 0) continue;
      const cplx* ulsk = w_.uls.data() + static_cast<std::ptrdiff_t>(off) * ldl;
      const cplx* g0k = w_.gg0.data() + static_cast<std::ptrdiff_t>(off) * ldg;
      if (full) {
        for (int j = 0; j < n; ++j) {
          std::copy_n(ulsk + static_cast<std::ptrdiff_t>(j) * ldl, ne,
                      wk + static_cast<std::ptrdiff_t>(c + j) * ldw);
          std::copy_n(g0k + static_cast<std::ptrdiff_t>(j) * ldg, ng,
                      gu + static_cast<std::ptrdiff_t>(c + j) * ldgu);
        }
      } else {
        const cplx* u = w_.ug.ptr(off + 1, c + 1);
        blas::gemm('N', 'N', ne, m, n, cplx(1, 0), ulsk, ldl, u, w_.ug.ld(), cplx(0, 0),
                   wk + static_cast<std::ptrdiff_t>(c) * ldw, ldw);
        blas::gemm('N', 'N', ng, m, n, cplx(1, 0), g0k, ldg, u, w_.ug.ld(), cplx(0, 0),
                   gu + static_cast<std::ptrdiff_t>(c) * ldgu, ldgu);
      }
    }
    // Y^T = W^T ULRINV^T (M x ne): M rows run faster than M columns
    gemm_shared('T', 'T', M, ne, ne, cplx(1, 0), wk, ldw, ULRINV_.data(), ULRINV_.ld(), cplx(0, 0),
                w_.yk.data(), w_.yk.ld());
    // C_G = 1 + V_G GU (M x M), block rows of V_G
    cplx* ck = w_.ck.data();
    const int ldc = w_.ck.ld(), ldvg = w_.vg.ld();
    for (int k = 0; k < nb_; ++k) {
      const auto [off, n, c, m, full] = w_.blk[k];
      blas::gemm('N', 'N', m, M, n, cplx(1, 0), w_.vg.ptr(c + 1, off + 1), ldvg, gu + off, ldgu,
                 cplx(0, 0), ck + c, ldc);
    }
    for (int i = 0; i < M; ++i) ck[i + static_cast<std::ptrdiff_t>(i) * ldc] += cplx(1, 0);
    lu(ck, ldc, M);
    // X = C_G^-1 V_G (M x ng), Z = X T0 (M x ne)
    cplx* x = w_.xa.data();
    const int ldx = w_.xa.ld();
    for (int j = 0; j < ng; ++j)
      std::copy_n(w_.vg.ptr(1, j + 1), M, x + static_cast<std::ptrdiff_t>(j) * ldx);
    solve(ck, ldc, M, x, ldx, ng);
    cplx* z = w_.urs.data();
    const int ldz = w_.urs.ld();
    gemm_shared('N', 'N', M, ne, ng, cplx(1, 0), x, ldx, w_.t.data(), w_.t.ld(), cplx(0, 0), z, ldz);
    // ULRINV <- ULRINV - Y Z
    gemm_shared('T', 'N', ne, ne, M, cplx(-1, 0), w_.yk.data(), w_.yk.ld(), z, ldz, cplx(1, 0),
                ULRINV_.data(), ULRINV_.ld());
    // V_G back to zero outside the blocks for the next group
    for (int j = 0; j < ng; ++j) std::fill_n(w_.vg.ptr(1, j + 1), M, cplx(0, 0));
  }

 private:
  cplx at(int i, int j) const {
    return w_.g.data()[i + static_cast<std::ptrdiff_t>(j) * w_.g.ld()];
  }

  template <class S>
  void scale_row(cplx* m, int a, S s) {
    const int ld = w_.g.ld();
    for (int j = 0; j < n_; ++j) {
      cplx& x = m[a + static_cast<std::ptrdiff_t>(j) * ld];
      x = mul(x, s);
    }
  }
  void rows2(cplx* m, int a, int b, const Mat2& r) {
    const int ld = w_.g.ld();
    for (int j = 0; j < n_; ++j) {
      cplx& x = m[a + static_cast<std::ptrdiff_t>(j) * ld];
      cplx& y = m[b + static_cast<std::ptrdiff_t>(j) * ld];
      const cplx u = x, v = y;
      x = mul(r.a11, u) + mul(r.a12, v);
      y = mul(r.a21, u) + mul(r.a22, v);
    }
  }
  void cols2(cplx* m, int a, int b, const Mat2& c) {
    const int ld = w_.g.ld();
    cplx* x = m + static_cast<std::ptrdiff_t>(a) * ld;
    cplx* y = m + static_cast<std::ptrdiff_t>(b) * ld;
    for (int i = 0; i < n_; ++i) {
      const cplx u = x[i], v = y[i];
      x[i] = mul(u, c.a11) + mul(v, c.a21);
      y[i] = mul(u, c.a12) + mul(v, c.a22);
    }
  }
  // The accepted change of row a by 1 + s: U gains N(:, a), V gains s K(a, :).
  template <class S>
  void record(int a, S s) {
    const int n = n_, ld = w_.g.ld();
    std::copy_n(w_.nc.data() + static_cast<std::ptrdiff_t>(a) * ld, n,
                w_.ub.data() + static_cast<std::ptrdiff_t>(r_) * w_.ub.ld());
    cplx* v = w_.vb.data() + r_;
    const int ldv = w_.vb.ld();
    const cplx* k = w_.kr.data() + a;
    for (int j = 0; j < n; ++j)
      v[static_cast<std::ptrdiff_t>(j) * ldv] = mul(k[static_cast<std::ptrdiff_t>(j) * ld], s);
    ++r_;
  }

  // C <- its LU factors (pivots in ipiv)
  void lu(cplx* c, int ldc, int m) {
    int info = 0, mm = m, lc = ldc;
    zgetrf_(&mm, &mm, c, &lc, w_.ipiv.data(), &info);
    if (info != 0)
      fail_numeric("UPGRADE: singular block matrix of accepted changes (info = " +
                   std::to_string(info) + ")");
  }
  // X <- C^-1 X for the m x nrhs X, C factored by lu
  void solve(const cplx* c, int ldc, int m, cplx* x, int ldx, int nrhs) {
    if (nrhs == 0) return;
    int info = 0, mm = m, lc = ldc, nr = nrhs, lx = ldx;
    const char t = 'N';
    zgetrs_(&t, &mm, &nr, c, &lc, w_.ipiv.data(), x, &lx, &info, 1);
  }

  void reserve(int nmax, int gmax, int rmax) {
    const int ne = ne_;
    if (w_.g.rows() >= nmax && w_.gg.rows() >= gmax && w_.t.cols() == ne && w_.urp.rows() == rmax)
      return;
    const bool same = w_.t.cols() == ne;
    nmax = std::max(nmax, same ? w_.g.rows() : 0);
    gmax = std::max(gmax, same ? w_.gg.rows() : 0);
    w_.urs = CMat(gmax, ne);
    if (w_.urp.rows() != rmax || w_.urp.cols() != ne) w_.urp = CMat(rmax, ne);
    w_.t = CMat(gmax, ne);
    w_.uls = CMat(ne, gmax);
    for (CMat* p : {&w_.g, &w_.g0, &w_.kr, &w_.nc}) *p = CMat(nmax, nmax);
    for (CMat* p : {&w_.gg0, &w_.gg, &w_.ug, &w_.vg, &w_.ck, &w_.gu, &w_.xa}) *p = CMat(gmax, gmax);
    w_.ub = CMat(nmax, 2 * nmax);
    w_.vb = CMat(2 * nmax, nmax);
    w_.wk = CMat(ne, gmax);
    w_.yk = CMat(gmax, ne);
    w_.col2.assign(2 * static_cast<std::size_t>(nmax), cplx(0, 0));
    w_.row2.assign(2 * static_cast<std::size_t>(nmax), cplx(0, 0));
    w_.ipiv.assign(static_cast<std::size_t>(gmax), 0);
    w_.blk.assign(static_cast<std::size_t>(gmax), FusedWork::GroupBlock{});
  }

  const CMat& UL_;
  const CMat& UR_;
  CMat& ULRINV_;
  FusedWork& w_;
  int ne_;
  int ng_ = 0, nb_ = 0, m_ = 0;  // group: rows, blocks so far, rank of their changes
  bool g_live_ = false;          // G differs from G0 (a block with changes is done)
  int off_ = 0, n_ = 0, r_ = 0;  // block: position in the group, rows, recorded changes
  // the proposal tried last
  int a_ = 0, b_ = 0;
  double e_ = 0, f_ = 0;
  Mat2 A_{};
  cplx det_, delta_, d_;
};

// Proposals with their two draws each, as upgradeu and upgradej make them.
template <class Rng>
struct Proposer {
  Blockc& b;
  Rng& rng;
  int nt;
  bool reject_all;

  template <class B>
  bool bond(B& be, int a, int c, int bond, int nf, int& count) {
    const int k = nranf(rng, 3);
    int& field = b.nsigl_k(bond, nf, nt);
    const int sigma = field;
    const cplx det = be.try_pair(a, c, b.l_bonds(bond, 0), b.l_bonds(bond, nf), b.dellp2(sigma, k),
                                 b.dellm2(sigma, k));
    const double p = weight_j(b, det, sigma, k);
    const double draw = ranf(rng);
    if (!(draw < p) || reject_all) return false;
    be.accept_pair();
    track_phase(b, det);
    field = b.nflipl(sigma, k);
    ++count;
    return true;
  }

  template <class B>
  bool site(B& be, int a, int i, int& count) {
    const int kp = nranf(rng, 3);
    int& field = b.nsigl_u(i, nt);
    const int sigma = field;
    const cplx d = be.try_site(a, i, b.delta_u(sigma, kp));
    const double p = weight_u(b, d, sigma, kp);
    const double draw = ranf(rng);
    if (!(draw < p) || reject_all) return false;
    be.accept_site();
    track_phase_u(b, d, sigma, kp);
    field = b.nflipl(sigma, kp);
    ++count;
    return true;
  }
};

// Rows a block of loops aims at: those of update_block's bond blocks (whole loops, at least one).
int block_rows(const Blockc& b, const UpdateWork& w) {
  return 2 * update_block(b.ne, w.block, /*bonds=*/true);
}
bool one_by_one(const Blockc& b, const UpdateWork& w) {
  return b.ne == 0 || fused_pair_block(b.ne, w.block) <= 1;
}

// The loops [k0, k1) are one block: consecutive whole loops up to `rows` rows (at least one).
int loops_end(const FusedLoops& L, int k0, int rows) {
  int k1 = k0 + 1;
  while (k1 < L.count() && L.first[k1 + 1] - L.first[k0] <= rows) ++k1;
  return k1;
}

// The loops [k0, kg) are one group: `group` consecutive blocks (fewer at the end).
int group_end(const FusedLoops& L, int k0, int rows, int group) {
  int kg = k0;
  for (int j = 0; j < group && kg < L.count(); ++j) kg = loops_end(L, kg, rows);
  return kg;
}

template <class B, class Rng>
void loops_pass(const FusedLoops& L, const Pieces& pc, SweepDir dir, Proposer<Rng>& pr, B& be,
                int rows, int group, int (&count)[2]) {
  Blockc& b = pr.b;
  const int nt = pr.nt;
  be.gather(L.sites.data(), L.first[L.count()]);
  for (int kg0 = 0; kg0 < L.count();) {
    const int kg = group_end(L, kg0, rows, group);
    be.begin_group(L.first[kg0], L.sites.data() + L.first[kg0], L.first[kg] - L.first[kg0]);
    for (int k0 = kg0; k0 < kg;) {
      const int k1 = loops_end(L, k0, rows);
      const int o0 = L.first[k0];
      be.begin(o0 - L.first[kg0], L.first[k1] - o0);
      for (int k = k0; k < k1; ++k) {
        const int o = L.first[k] - o0, m = (L.first[k + 1] - L.first[k]) / 2, jb = L.first[k] / 2;
        for (int step = 0; step < 2; ++step) {
          const int nf = (dir == SweepDir::up) == (step == 0) ? 1 : 2;
          // bond j of the family on the loop: its cell and its pair's positions in the block
          const auto bond_at = [&](int j, int& q, int& a, int& c) {
            if (nf == 1) {
              q = L.bond1[jb + j];
              a = o + 2 * j;
            } else {
              q = L.bond2[jb + j];
              a = o + L.pos2[jb + j];
            }
            c = o + 2 * j + 1;
          };
          int q, a, c;
          for (int j = 0; j < m; ++j) {
            bond_at(j, q, a, c);
            be.pair_op(a, c, b.l_bonds(q, 0), b.l_bonds(q, nf), pc.in[b.nsigl_k(q, nf, nt) + 2]);
          }
          for (int j = 0; j < m; ++j) {
            bond_at(j, q, a, c);
            pr.bond(be, a, c, q, nf, count[nf - 1]);
          }
          for (int j = 0; j < m; ++j) {
            bond_at(j, q, a, c);
            be.pair_op(a, c, b.l_bonds(q, 0), b.l_bonds(q, nf), pc.out[b.nsigl_k(q, nf, nt) + 2]);
          }
        }
      }
      be.flush();
      k0 = k1;
    }
    be.flush_group();
    kg0 = kg;
  }
}

template <class B, class Rng>
void pairs_pass(const Pieces& pc, SweepDir dir, bool hub, Proposer<Rng>& pr, B& be, int kb,
                int group, std::vector<int>& rows, int& count_j, int& count_u) {
  Blockc& b = pr.b;
  const int nt = pr.nt, lfam = b.lfam, nf = 3;
  for (int q = 1; q <= lfam; ++q) {
    rows[2 * q - 2] = b.l_bonds(q, 0);
    rows[2 * q - 1] = b.l_bonds(q, nf);
  }
  be.gather(rows.data(), 2 * lfam);
  for (int qg = 1; qg <= lfam; qg += kb * group) {
    const int ngb = std::min(kb * group, lfam - qg + 1), at = 2 * (qg - 1);
    be.begin_group(at, rows.data() + at, 2 * ngb);
    for (int q0 = qg; q0 < qg + ngb; q0 += kb) {
      const int nb = std::min(kb, qg + ngb - q0);
      const int o = 2 * (q0 - qg);
      be.begin(o, 2 * nb);
      const int* rb = rows.data() + at + o;
      for (int p = 0; p < nb; ++p) {
        const int q = q0 + p, a = 2 * p, c = 2 * p + 1;
        const int i1 = rb[a], i2 = rb[c];
        const auto hubbard = [&] {
          be.diag_op(a, i1, pc.hub_r[b.nsigl_u(i1, nt) + 2], pc.hub_c[b.nsigl_u(i1, nt) + 2]);
          be.diag_op(c, i2, pc.hub_r[b.nsigl_u(i2, nt) + 2], pc.hub_c[b.nsigl_u(i2, nt) + 2]);
        };
        if (dir == SweepDir::down && hub) {
          pr.site(be, a, i1, count_u);
          pr.site(be, c, i2, count_u);
          hubbard();
        }
        be.pair_op(a, c, i1, i2, pc.in[b.nsigl_k(q, nf, nt) + 2]);
        pr.bond(be, a, c, q, nf, count_j);
        be.pair_op(a, c, i1, i2, pc.out[b.nsigl_k(q, nf, nt) + 2]);
        if (dir == SweepDir::up && hub) {
          hubbard();
          pr.site(be, a, i1, count_u);
          pr.site(be, c, i2, count_u);
        }
      }
      be.flush();
    }
    be.flush_group();
  }
}

void count_family(Blockc& b, int count) {
  b.obs(29) += cplx(static_cast<double>(count) / b.lfam, 0);
  b.obs(30) += cplx(1, 0);
}

void done(FusedWork& fw) {
  if (fw.on_updates_done) fw.on_updates_done();
}

}  // namespace

double fused_group_rows2(const Blockc& b, int block, int group, bool loops) {
  UpdateWork w;
  w.block = block;
  if (one_by_one(b, w)) return 0;
  double s = 0;
  if (loops) {
    const FusedLoops L = fused_loops(b);
    const int rows = block_rows(b, w);
    const int g = fused_group(b.ne, L.first[loops_end(L, 0, rows)], group);
    for (int k0 = 0; k0 < L.count();) {
      const int kg = group_end(L, k0, rows, g);
      const double ng = L.first[kg] - L.first[k0];
      s += ng * ng;
      k0 = kg;
    }
  } else {
    const int kb = std::min(fused_pair_block(b.ne, block), b.lfam);
    const int g = fused_group(b.ne, 2 * kb, group);
    for (int q = 1; q <= b.lfam; q += kb * g) {
      const double ng = 2.0 * std::min(kb * g, b.lfam - q + 1);
      s += ng * ng;
    }
  }
  return s;
}

template <class Rng>
void upgrade_loops(Blockc& b, int nt, SweepDir dir, Rng& rng, CMat& UL, CMat& UR, CMat& ULRINV,
                   UpdateWork& w, FusedWork& fw) {
  if (fw.loops_for[0] != b.nlx || fw.loops_for[1] != b.nly) {
    fw.loops = fused_loops(b);
    fw.loops_for[0] = b.nlx;
    fw.loops_for[1] = b.nly;
  }
  const FusedLoops& L = fw.loops;
  const Pieces pc(b, dir);
  Proposer<Rng> pr{b, rng, nt, w.reject_all};
  int count[2] = {0, 0};
  const int lfam = b.lfam;
  if (one_by_one(b, w)) {
    OneByOne be(UL, UR, ULRINV, w);
    loops_pass(L, pc, dir, pr, be, 0, 1, count);
    done(fw);
  } else {
    // the fields as the states carry them on the side the pass leaves unchanged
    fw.old_k.resize(2 * static_cast<std::size_t>(lfam));
    std::copy_n(b.nsigl_k.ptr(1, 1, nt), lfam, fw.old_k.data());
    std::copy_n(b.nsigl_k.ptr(1, 2, nt), lfam, fw.old_k.data() + lfam);
    const int rows = block_rows(b, w);
    int nmax = 0, gmax = 0;
    for (int k0 = 0; k0 < L.count();) {
      const int k1 = loops_end(L, k0, rows);
      nmax = std::max(nmax, L.first[k1] - L.first[k0]);
      k0 = k1;
    }
    const int group = fused_group(b.ne, nmax, fw.group);
    for (int k0 = 0; k0 < L.count();) {
      const int kg = group_end(L, k0, rows, group);
      gmax = std::max(gmax, L.first[kg] - L.first[k0]);
      k0 = kg;
    }
    Block be(UL, UR, ULRINV, fw, nmax, gmax);
    loops_pass(L, pc, dir, pr, be, rows, group, count);
    done(fw);
    const int* old[2] = {fw.old_k.data(), fw.old_k.data() + lfam};
    if (dir == SweepDir::up) {  // R <- F2 F1 R with the new fields, L <- L F1^-1 F2^-1 with the old
      for (int nf = 1; nf <= 2; ++nf) {
        mmuur(b, UR, nf, nt, KernelStep::bond_in);
        mmuur(b, UR, nf, nt, KernelStep::bond_out);
        mmuulm1_fields(b, UL, nf, old[nf - 1], KernelStep::bond_in);
        mmuulm1_fields(b, UL, nf, old[nf - 1], KernelStep::bond_out);
      }
    } else {  // R <- F1^-1 F2^-1 R with the old fields, L <- L F2 F1 with the new
      for (int nf = 2; nf >= 1; --nf) {
        mmuurm1_fields(b, UR, nf, old[nf - 1], KernelStep::bond_in);
        mmuurm1_fields(b, UR, nf, old[nf - 1], KernelStep::bond_out);
        mmuul(b, UL, nf, nt, KernelStep::bond_in);
        mmuul(b, UL, nf, nt, KernelStep::bond_out);
      }
    }
  }
  if (dir == SweepDir::up) {
    count_family(b, count[0]);
    count_family(b, count[1]);
  } else {
    count_family(b, count[1]);
    count_family(b, count[0]);
  }
}

template <class Rng>
void upgrade_pairs(Blockc& b, int nt, SweepDir dir, Rng& rng, CMat& UL, CMat& UR, CMat& ULRINV,
                   UpdateWork& w, FusedWork& fw) {
  const Pieces pc(b, dir);
  Proposer<Rng> pr{b, rng, nt, w.reject_all};
  const bool hub = std::abs(b.rhub) > b.zero;
  const int lfam = b.lfam, ndim = b.ndim;
  int count_j = 0, count_u = 0;
  if (one_by_one(b, w)) {
    fw.rows.resize(2 * static_cast<std::size_t>(lfam));
    OneByOne be(UL, UR, ULRINV, w);
    pairs_pass(pc, dir, hub, pr, be, 1, 1, fw.rows, count_j, count_u);
    done(fw);
  } else {
    fw.old_k.resize(static_cast<std::size_t>(lfam));
    std::copy_n(b.nsigl_k.ptr(1, 3, nt), lfam, fw.old_k.data());
    if (hub) {
      fw.old_u.resize(static_cast<std::size_t>(ndim));
      std::copy_n(b.nsigl_u.ptr(1, nt), ndim, fw.old_u.data());
    }
    const int kb = std::min(fused_pair_block(b.ne, w.block), lfam);
    const int group = fused_group(b.ne, 2 * kb, fw.group);
    const int gb = std::min(kb * group, lfam);
    fw.rows.resize(2 * static_cast<std::size_t>(lfam));
    Block be(UL, UR, ULRINV, fw, 2 * kb, 2 * gb);
    pairs_pass(pc, dir, hub, pr, be, kb, group, fw.rows, count_j, count_u);
    done(fw);
    const int* old3 = fw.old_k.data();
    if (dir ==
        SweepDir::up) {  // R <- D_U F3 R with the new fields, L <- L F3^-1 D_U^-1 with the old
      mmuur(b, UR, 3, nt, KernelStep::bond_in);
      mmuur(b, UR, 3, nt, KernelStep::bond_out);
      mmuulm1_fields(b, UL, 3, old3, KernelStep::bond_in);
      mmuulm1_fields(b, UL, 3, old3, KernelStep::bond_out);
      if (hub) {
        mmuur(b, UR, 1, nt, KernelStep::hubbard);
        mmuulm1_fields(b, UL, 1, fw.old_u.data(), KernelStep::hubbard);
      }
    } else {  // R <- F3^-1 D_U^-1 R with the old fields, L <- L D_U F3 with the new
      if (hub) {
        mmuurm1_fields(b, UR, 1, fw.old_u.data(), KernelStep::hubbard);
        mmuul(b, UL, 1, nt, KernelStep::hubbard);
      }
      mmuurm1_fields(b, UR, 3, old3, KernelStep::bond_in);
      mmuurm1_fields(b, UR, 3, old3, KernelStep::bond_out);
      mmuul(b, UL, 3, nt, KernelStep::bond_in);
      mmuul(b, UL, 3, nt, KernelStep::bond_out);
    }
  }
  count_family(b, count_j);
  if (hub) {
    b.obs(27) += cplx(static_cast<double>(count_u) / ndim, 0);
    b.obs(28) += cplx(1, 0);
  }
}

template void upgrade_loops<int>(Blockc&, int, SweepDir, int&, CMat&, CMat&, CMat&, UpdateWork&,
                                 FusedWork&);
template void upgrade_loops<LongRng>(Blockc&, int, SweepDir, LongRng&, CMat&, CMat&, CMat&,
                                     UpdateWork&, FusedWork&);
template void upgrade_pairs<int>(Blockc&, int, SweepDir, int&, CMat&, CMat&, CMat&, UpdateWork&,
                                 FusedWork&);
template void upgrade_pairs<LongRng>(Blockc&, int, SweepDir, LongRng&, CMat&, CMat&, CMat&,
                                     UpdateWork&, FusedWork&);

}  // namespace pqmc
