// Sizes and allocation of the simulation state.
#include "core/blockc.hpp"

namespace pqmc {

// Derives the sizes from the parameters already in b, then allocates the arrays from those sizes,
// so the parameters and complex_hop must be set before the call. Each allocation zero-fills, so a
// repeated call would wipe the lattice tables and fields.
void allocate_blockc(Blockc& b) {
  b.dtau = b.beta / b.ltrot;
  b.ltrot_me = b.ltrot / 2;
  b.ltrot_st = b.ltrot / 2 - b.ltrot_quench;
  b.ltrot_en = b.ltrot / 2 + b.ltrot_quench + 1;
  b.lq = b.nlx * b.nly;
  b.lfam = b.lq;
  b.norb = 2;
  b.norb1 = 2;
  b.nspin = 1;
  b.ndim = 2 * b.lq;
  b.nfam = 3;
  b.nbond = 3;
  b.zero = 1.0e-10;

  b.a1_p[0] = 1.0;
  b.a1_p[1] = 0.0;
  b.a2_p[0] = 0.5;
  b.a2_p[1] = 0.8660254037844386;
  // The reciprocal vectors satisfy a_i . b_j = 2 pi delta_ij, so changing either pair requires
  // recomputing the other.
  b.b1_p[0] = 6.283185307179586;
  b.b1_p[1] = -3.6275987284684357;
  b.b2_p[0] = 0.0;
  b.b2_p[1] = 7.255197456936871;

  b.l_bonds.resize({Range{1, b.lq}, Range{0, 3}});
  b.list = Array<int, 2>(b.lq, 2);
  b.invlist = Array<int, 2>(b.nlx, b.nly);
  b.nlist = Array<int, 2>(b.ndim, 4);
  b.invnlist = Array<int, 4>(b.nlx, b.nly, b.norb, b.nspin);
  b.nsigl_k = Array<int, 3>(b.lq, b.nfam, b.ltrot);
  b.nsigl_u = Array<int, 2>(b.ndim, b.ltrot);
  b.proj = CMat(b.ndim, b.ne);
  if (b.complex_hop) {
    b.urt_tot = CMat(b.ndim, b.ndim);
    b.urtm1_tot = CMat(b.ndim, b.ndim);
  }
  b.grup = CMat(b.ndim, b.ndim);
  b.grupc = CMat(b.ndim, b.ndim);

  const Range l{-2, 2}, k{1, 3};
  b.etal.resize({l});
  b.gaml.resize({l});
  b.xsigp2.resize({l});
  b.xsigm2.resize({l});
  b.xsigma_u.resize({l});
  b.nflipl.resize({l, k});
  b.dellp2.resize({l, k});
  b.dellm2.resize({l, k});
  b.dgaml.resize({l, k});
  b.delta_u.resize({l, k});
  b.deta_u.resize({l, k});
  b.ur_k = CMat(2, 2);
  b.urt_k = CMat(2, 2);

  b.obs = Array<cplx, 1>(30);
}

}  // namespace pqmc
