// Trial Hamiltonian and the trial Slater determinant of its ne lowest eigenstates.
#include "model/trial.hpp"

#include <algorithm>
#include <cassert>

#include "montecarlo/random.hpp"
#include "propagation/mymats.hpp"

namespace pqmc {

void sethproj(const Blockc& b, CMat& H) {
  assert(H.rows() == b.ndim && H.cols() == b.ndim);
  H.fill(cplx(0, 0));
  // Same private stream and draw order as seth, so itwist = 1 reproduces the hopping matrix bit
  // for bit and P is the free ground state of the propagated hopping.
  int seed = 3958195;
  for (int i = 1; i <= b.lq; ++i)
    for (int nb = 1; nb <= b.nbond; ++nb) {
      const int a = b.l_bonds(i, 0), c = b.l_bonds(i, nb);
      const double r = ranf(seed);
      const cplx z = b.itwist == 1 ? cplx(-b.rt1 + (r - 0.5) * b.twistx, 0) : cplx(-b.rt1, 0);
      H(a, c) = z;
      H(c, a) = std::conj(z);
    }

  // Staggered potential (-1)^o twistx: -twistx on orbital 1, +twistx on orbital 2.
  if (b.itwist == 2)
    for (int i = 1; i <= b.lq; ++i)
      for (int o = 1; o <= b.norb; ++o) {
        const int s = b.invnlist(b.list(i, 1), b.list(i, 2), o, 1);
        H(s, s) += cplx(o % 2 == 0 ? b.twistx : -b.twistx, 0);
      }
}

void sproj(Blockc& b, double& degen, double& en, RunLog& log, int columns, CMat* work) {
  const int n = b.ndim, keep = columns < 0 ? n : std::min(columns, n);
  CMat own;
  CMat& H = work != nullptr ? *work : (own = CMat(n, n));
  DVec w(n);
  sethproj(b, H);
  diag_i(H, w);  // H <- its eigenvectors
  // The first `keep` columns are contiguous in H.
  if (b.proj.rows() != n || b.proj.cols() != keep) b.proj = CMat(n, keep);
  std::copy_n(H.data(), static_cast<std::size_t>(n) * keep, b.proj.data());

  double sum = 0;
  for (int m = 1; m <= b.ne; ++m) sum += w(m);
  en = b.n_sun * sum;
  // Gap at the Fermi level; with every level filled there is none above.
  degen = (b.ne >= 1 && b.ne < b.ndim) ? w(b.ne + 1) - w(b.ne) : 0.0;
  log.line("Degen: ", degen);
}

}  // namespace pqmc
