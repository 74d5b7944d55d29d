// The simulation state of one rank: parameters, sizes, lattice tables, fields, field constants,
// propagators, trial state, Green functions and acceptance statistics.
#pragma once

#include "core/array.hpp"

namespace pqmc {

// One copy per MPI rank, owned by the driver and handed to every stage by reference. Stages that
// only read it take it by const&. Arrays keep the index ranges of the formulas: 1-based, except
// the field-value tables (-2..2) and the bond table's columns (0..3).
struct Blockc {
  Blockc() = default;
  Blockc(const Blockc&) = delete;
  Blockc& operator=(const Blockc&) = delete;

  // --- run parameters (read by rank 0 from paramC_sets, broadcast at start-up) ---
  double beta = 0;       // projection length Theta
  int ltrot = 0;         // number of Trotter slices
  int ltrot_quench = 0;  // length in slices of each linear ramp of the Hubbard coupling
  int nwrap = 0;         // stabilisation interval in slices
  double rt1 = 0;        // hopping t
  double rhub1 = 0;      // Hubbard U at both ends of the projection
  double rhub2 = 0;      // Hubbard U at the centre
  double rj = 0;         // exchange J
  int nbin = 0;          // bins
  int nsweep = 0;        // sweeps per bin
  int ltau = 0;          // 1: time-displaced stage on
  int nlx = 0, nly = 0;  // unit cells along a1_p and a2_p
  int itwist = 0;        // choice of trial Hamiltonian
  double twistx = 0;     // amplitude of the random bond shifts (hopping and trial Hamiltonian)
  int n_sun = 0;         // N of SU(N): number of flavours
  int ne = 0;            // particles per flavour = columns of the trial state
  // --- options (lines "name = value" after the records; the defaults keep the plain run) ---
  int nwin = 0;  // equal-time samples at every boundary ltrot_me - nwin .. ltrot_me + nwin
  int rng = 0;   // Monte Carlo generator: 0 the congruential one (ranf), 1 the long-period one
  int order = 0;  // visiting order of the field updates: 0 site by site, then family by family;
                  // 1 fused (families 1 and 2 loop by loop, family 3 with the Hubbard fields)
  int sign = 0;   // 1: every sample carries the phase f = w^N/|w|^N of the model's own weight
  int stack = 1;  // the stack keeps the state of every stack-th stabilisation boundary (and the
                  // top one); the others are recomputed from the nearest kept one when needed
  int hop = 0;    // hopping products: 0 the dense exp(-+dtau T); 1 its series in the sparse T

  // --- derived sizes (allocate_blockc) ---
  double dtau = 0;      // beta / ltrot
  int ltrot_me = 0;     // measurement slice ltrot/2
  int ltrot_st = 0;     // last slice before the rising ramp
  int ltrot_en = 0;     // first slice after the falling ramp
  int lq = 0;           // unit cells nlx*nly
  int lfam = 0;         // bonds per family (= lq)
  int norb = 2;         // orbitals per cell
  int norb1 = 2;        // orbital count of the output stage
  int nspin = 1;
  int ndim = 0;         // single-particle states 2*lq
  int nfam = 3;         // bond families
  int nbond = 3;        // bonds per cell
  double zero = 1.0e-10;  // a coupling counts as present only above this

  // --- run-time scalars ---
  double rhub = 0;          // Hubbard coupling of the slice being processed (set by the sweeps)
  bool l_trot_hop = false;  // Trotter-split hopping: never in this program
  // Phase w/|w| of the one-flavour weight w = det(P^+ B...B P) prod_fields exp(-alpha eta c)
  // (c = ne/ndim, montecarlo/updates.hpp), with sign = 1 only: times the phase of every accepted
  // ratio (the updates), reset from the states at every stabilisation (the sweeps).
  cplx wphase = 1;

  // --- lattice geometry (vectors set by allocate_blockc, tables by sli) ---
  double a1_p[2] = {0, 0}, a2_p[2] = {0, 0};  // primitive vectors
  double b1_p[2] = {0, 0}, b2_p[2] = {0, 0};  // reciprocal vectors
  Array<int, 2> list;      // (1..lq, 1..2): cell -> (ix, iy)
  Array<int, 2> invlist;   // (1..nlx, 1..nly): (ix, iy) -> cell
  Array<int, 2> nlist;     // (1..ndim, 1..4): state -> ix, iy, orbital, spin
  Array<int, 4> invnlist;  // (1..nlx, 1..nly, 1..norb, 1..nspin) -> state
  Array<int, 2> l_bonds;   // (1..lq, 0..3): orbital-1 state of a cell and its three partners

  // --- field configuration (inconfc/outconfc; changed only by the updates) ---
  Array<int, 2> nsigl_u;  // (1..ndim, 1..ltrot): Hubbard fields, values -2,-1,1,2
  Array<int, 3> nsigl_k;  // (1..lq, 1..nfam, 1..ltrot): J fields per bond of a family

  // --- field constants (salph; index l = -2..2, k = 1..3; l = 0 unused and 0) ---
  Array<double, 1> etal;      // eta(l)
  Array<double, 1> gaml;      // gamma(l)
  Array<double, 1> xsigp2;    // exp(+a_J eta(l))
  Array<double, 1> xsigm2;    // exp(-a_J eta(l)), copied from xsigp2(-l)
  Array<cplx, 1> xsigma_u;    // exp(alpha eta(l))
  Array<int, 2> nflipl;       // k-th alternative of value l
  Array<double, 2> dellp2;    // xsigp2(l')/xsigp2(l) - 1
  Array<double, 2> dellm2;    // xsigm2(l')/xsigm2(l) - 1
  Array<double, 2> dgaml;     // gamma(l')/gamma(l)
  Array<cplx, 2> delta_u;     // xsigma_u(l')/xsigma_u(l) - 1
  Array<cplx, 2> deta_u;      // exp(-alpha eta(l')/2) / exp(-alpha eta(l)/2)
  CMat ur_k, urt_k;           // 2x2 bond rotation and its adjoint

  // --- propagators and trial state (sthop, sproj) ---
  // The complex exp(-+dtau T) are kept only for the complex reference product (HopWork::
  // complex_product); a run uses the real copies, and without them saves two ndim x ndim arrays.
  bool complex_hop = true;
  CMat urt_tot;    // exp(-dtau T), empty unless complex_hop
  CMat urtm1_tot;  // exp(+dtau T), empty unless complex_hop
  DMat urt_re;     // real exp(-dtau T) (T is real symmetric), for the fast hopping products
  DMat urtm1_re;   // real exp(+dtau T)
  CMat proj;       // trial eigenvectors in columns, ascending: ndim x ne, P (sproj may keep all)
  // Non-zero elements T(i, j), i <= j, of the propagated hopping matrix (sthop), for the energy.
  Array<int, 2> tpair;   // (1..npair, 1..2): i, j
  Array<double, 1> tval; // (1..npair): T(i, j)
  // T by sites, for the series products (hop = 1): site i (0-based) has the neighbours
  // hop_nb[hop_deg i + k] with T(i, nb) = hop_t[hop_deg i + k], k < hop_deg, the missing ones
  // padded with i itself and 0. exp(s T) is taken as hop_steps steps of the series
  // sum_{k <= hop_terms} (s T / hop_steps)^k / k!.
  int hop_deg = 0, hop_terms = 0, hop_steps = 0;
  std::vector<int> hop_nb;
  std::vector<double> hop_t;

  // --- Green functions at the measurement point (calcgr) ---
  // Before the first calcgr, the model set-up's two ndim x ndim work matrices (sproj, sthop).
  CMat grup;   // G(i,j) = <c_i c_j^+>
  CMat grupc;  // delta_ij - G(j,i) = <c_i^+ c_j>

  // --- Monte Carlo statistics of the bin ---
  Array<cplx, 1> obs;  // (1..30): 27/28 Hubbard update, 29/30 J update (fraction sum, calls)
};

// Sets the derived sizes and lattice vectors from the broadcast parameters and allocates every
// array of the state (zero-filled) once.
void allocate_blockc(Blockc& b);

}  // namespace pqmc
