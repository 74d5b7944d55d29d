// The fused visiting order of the field updates (option order = 1): two update calls per slice
// instead of four, each with one product T = UR(S,:) ULRINV per group of blocks of rows.
//
// Families 1 and 2 together cover the lattice with disjoint closed loops (each site has one bond
// of either family), and family 3 with the Hubbard fields cover it with disjoint pairs. The
// pieces of a slice's propagator that act on one loop (F2 F1 restricted to it), or on one pair
// (D_U F3 restricted to it), touch only the loop's or the pair's rows, so all proposals of a loop,
// or of a block of pairs, can be weighed from one small matrix g = UR(S,:) ULRINV UL(:,S): a
// propagator piece M acting on the rows S turns g into M g M^-1 and leaves ULRINV alone, and an
// accepted proposal changes g by a rank-one or rank-two correction. The accepted changes enter
// ULRINV once per group of blocks (Woodbury). Every proposal is still a single-field Metropolis
// step with its exact ratio; only the order of the proposals differs from the default order, so the
// chain samples the same distribution with another assignment of the random stream.
//
// Order within a slice (every field of the slice is proposed once, two draws each):
//   upward pass:   loop by loop: the loop's family-1 bonds, then its family-2 bonds;
//                  then bond by bond of family 3: the bond, then the Hubbard fields of its two
//                  sites (orbital-1 site first);
//   downward pass: bond by bond of family 3: the Hubbard fields of its two sites, then the bond;
//                  then loop by loop: the loop's family-2 bonds, then its family-1 bonds.
// Loops are taken in the order of their first cell, bonds along the loop (FusedLoops), bonds of
// family 3 in their order. The order does not depend on the block size: one field at a time
// (UpdateWork::block = 1, and automatically for ne < 24) and any block size make the same
// proposals and decisions from the same draws.
#pragma once

#include <functional>
#include <vector>

#include "core/blockc.hpp"
#include "montecarlo/random.hpp"
#include "montecarlo/updates.hpp"

namespace pqmc {

enum class SweepDir { up, down };

// The loops of families 1 and 2. Loop k holds the sites sites[first[k] .. first[k + 1] - 1] in
// walk order: orbital-1 site s_0, its family-1 partner t_0, the orbital-1 site s_1 whose family-2
// bond reaches t_0, its family-1 partner t_1, ... The loop's j-th bond of family 1 joins positions
// (2j, 2j + 1), its j-th bond of family 2 positions (2j + 2 mod n, 2j + 1); `bond1[first[k]/2 + j]`
// and `bond2[...]` are the bonds (cells), `pos2[...]` the position of the family-2 bond's
// orbital-1 site. On a lattice one cell long the loop is a single pair with both bonds.
struct FusedLoops {
  std::vector<int> first, sites, bond1, bond2, pos2;
  int count() const { return static_cast<int>(first.size()) - 1; }
};
// Throws pqmc::Error when the bond table does not pair every site once per family.
FusedLoops fused_loops(const Blockc& b);

// Bonds of family 3 per block of upgrade_pairs for ne particles: `block` itself when it is
// positive, else chosen from ne (1, one at a time, below ne = 24). upgrade_loops takes whole
// loops per block, as many as fit in the rows of two of update_block's bond blocks (at least one).
int fused_pair_block(int ne, int block);
// Blocks of `rows` rows per group (the blocks whose rows share the wide products T0 and G0):
// `group` itself when it is positive, else chosen from ne and rows.
int fused_group(int ne, int rows, int group);

// The sum over the groups of a call (family 3 with the Hubbard fields, or the loops) of their rows
// squared: the size of the products G0 = T0 UL(:,S_G) and C_G^-1 V_G T0 (the benchmark's flop
// count); 0 when the call goes one field at a time.
double fused_group_rows2(const Blockc& b, int block, int group, bool loops);

// Work of the fused updates, grown on first use and then reused.
struct FusedWork {
  FusedLoops loops;           // built on first use, for the lattice of loops_for
  int loops_for[2] = {0, 0};  // nlx, nly
  int group = 0;              // blocks per group (0: fused_group's choice)
  // urp: the rows of UR in the pass's order (ndim x ne). Groups of rows S_G: gathered columns, T0
  // and G at the group start (gg0) and brought past the group's finished blocks (gg), the blocks'
  // factors side by side (ug, vg), and the work of the flushes. Blocks of n rows: g and its start
  // value, the propagator pieces applied to the rows (K) and to the columns (N) since the block
  // start, the factors of the accepted changes (ub n x 2n, vb 2n x n).
  CMat urp, urs, t, uls, gg0, gg, ug, vg, xa, wk, yk, ck, gu;
  CMat g, g0, kr, nc, ub, vb;
  std::vector<cplx> col2, row2;
  std::vector<int> ipiv, rows;
  // A finished block of the group: its first row in the group, its rows, its first column in
  // the group's factors and its rank m; `full`: U = 1 and V = N K - 1 (U not stored).
  struct GroupBlock {
    int off, rows, col, rank;
    bool full;
  };
  std::vector<GroupBlock> blk;
  std::vector<int> old_u, old_k;  // fields of the slice before the pass (blocked path)
  // Called when the proposals of a pass are done, before its propagator pieces are applied to
  // the whole states (the benchmark's stopwatch); may be empty.
  std::function<void()> on_updates_done;
};

// Families 1 and 2 of slice nt. Upward: on entry UR, UL stand just after the hopping piece, on
// return after F2 F1 (the kernels' bond steps with the fields as updated for UR and as they were
// for UL). Downward: on entry after F3 and D_U have been taken off, on return after F2 F1 have.
// obs(29) += accepted fraction and obs(30) += 1 per family.
template <class Rng>
void upgrade_loops(Blockc& b, int nt, SweepDir dir, Rng& rng, CMat& UL, CMat& UR, CMat& ULRINV,
                   UpdateWork& w, FusedWork& fw);
// Family 3 with the Hubbard fields of slice nt (the Hubbard part only when |rhub| > zero).
// Upward: from just after F2 F1 to after D_U F3; downward: from the slice boundary to before F3.
// obs(29), obs(30) for family 3 and obs(27), obs(28) for the Hubbard fields as upgradej and
// upgradeu count them.
template <class Rng>
void upgrade_pairs(Blockc& b, int nt, SweepDir dir, Rng& rng, CMat& UL, CMat& UR, CMat& ULRINV,
                   UpdateWork& w, FusedWork& fw);

extern template void upgrade_loops<int>(Blockc&, int, SweepDir, int&, CMat&, CMat&, CMat&,
                                        UpdateWork&, FusedWork&);
extern template void upgrade_loops<LongRng>(Blockc&, int, SweepDir, LongRng&, CMat&, CMat&, CMat&,
                                            UpdateWork&, FusedWork&);
extern template void upgrade_pairs<int>(Blockc&, int, SweepDir, int&, CMat&, CMat&, CMat&,
                                        UpdateWork&, FusedWork&);
extern template void upgrade_pairs<LongRng>(Blockc&, int, SweepDir, LongRng&, CMat&, CMat&, CMat&,
                                            UpdateWork&, FusedWork&);

}  // namespace pqmc
