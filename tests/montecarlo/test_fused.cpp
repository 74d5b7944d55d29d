// The fused order's blocks taken in groups (wide products per group, one Woodbury product per
// group) against one field at a time: the same decisions and, to rounding, the same states.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "common/fixture.hpp"
#include "driver/sweeps.hpp"
#include "measure/block_obs.hpp"
#include "montecarlo/fused.hpp"
#include "propagation/blas.hpp"
#include "propagation/kernels.hpp"

extern "C" void openblas_set_num_threads(int);

using namespace pqmc;
using namespace pqmc::testing;

namespace {

double rel_diff(const CMat& A, const CMat& B) {
  return max_abs_diff(A, B) / std::max(max_abs(B), std::numeric_limits<double>::min());
}

struct Chain {
  Blockc b;
  BlockObs o;
  Projector p;
};

struct GroupCase {
  const char* name;
  int nlx, nly, ne;  // ne = -1: half filling
  double rhub, rj;
  int n_sun;
  int block, group;    // sites or bonds per block (1: one at a time), blocks per group
  bool stuck = false;  // generator stuck at 0: every proposal with P > 0 accepted
};

void build(Chain& s, const GroupCase& c, int block) {
  TinyParams tp;
  tp.nlx = c.nlx;
  tp.nly = c.nly;
  tp.ne = c.ne;
  tp.ltrot = 4;
  tp.nwrap = 4;
  tp.beta = 0.4;
  tp.rhub1 = tp.rhub2 = c.rhub;
  tp.rj = c.rj;
  tp.n_sun = c.n_sun;
  make_state(s.b, tp, /*model=*/true);
  random_fields(s.b, 313u + static_cast<unsigned>(c.nlx * 10 + c.nly));
  allocate_obs(s.o, s.b.lq, s.b.norb, s.b.ltrot);
  allocate_projector(s.b, s.p);
  s.b.order = 1;
  s.p.iseed = c.stuck ? 0 : 5501;
  s.p.upd.block = block;
  s.p.fused.group = c.group;
  initial_propagation(s.b, s.p);
}

// Last groups shorter than the others (3x3: 5 blocks of pairs, 3 loops), a group holding the
// whole pass, loops of one cell (single pairs with both bonds), few particles, N = 3, the Hubbard
// part off, and a stuck generator, under which every block's changes fill its rows (at the usual
// acceptance many blocks of two bonds have none, and the group's G must skip them).
const GroupCase kCases[] = {
    {"3x3, U = 4, J = 1, pairs of 2, groups of 3", 3, 3, -1, 4.0, 1.0, 2, 2, 3},
    {"3x3, U = 4, J = 1, pairs of 2, groups of 2", 3, 3, -1, 4.0, 1.0, 2, 2, 2},
    {"4x3, U off, J = 2, N = 3, groups of 2", 4, 3, -1, 0.0, 2.0, 3, 3, 2},
    {"2x3, U = -4, J = 0.7, ne = 4, one group", 2, 3, 4, -4.0, 0.7, 2, 2, 64},
    {"1x3, U = 4, J = 1, loops of one cell, groups of 2", 1, 3, -1, 4.0, 1.0, 2, 2, 2},
    {"3x3, stuck generator, groups of 2", 3, 3, -1, 2.0, 0.5, 2, 2, 2, true},
};

TEST(FusedGroups, FollowTheOneAtATimeChain) {
  for (const GroupCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Chain ref, grp;
    build(ref, c, 1);
    build(grp, c, c.block);
    for (int k = 1; k <= 3; ++k) {
      SCOPED_TRACE("sweep " + std::to_string(k));
      sweep(ref.b, ref.o, ref.p);
      sweep(grp.b, grp.o, grp.p);
      ASSERT_TRUE(grp.b.nsigl_u == ref.b.nsigl_u);
      ASSERT_TRUE(grp.b.nsigl_k == ref.b.nsigl_k);
      EXPECT_EQ(grp.p.iseed, ref.p.iseed);
      EXPECT_TRUE(grp.b.obs == ref.b.obs);
      EXPECT_LT(rel_diff(grp.p.UR, ref.p.UR), 1e-10);
      EXPECT_LT(rel_diff(grp.p.ULRINV, ref.p.ULRINV), 1e-10);
      EXPECT_LT(rel_diff(grp.b.grup, ref.b.grup), 1e-10);
      EXPECT_NEAR(grp.o.double_ocupy, ref.o.double_ocupy, 1e-10 * std::abs(ref.o.double_ocupy));
    }
    EXPECT_GT(ref.b.obs(29).real(), 0);  // bonds moved
    if (c.rhub != 0) {
      EXPECT_GT(ref.b.obs(27).real(), 0);
    }
  }
}

// A sweep with the groups' products shared among three threads (16 x 16 cells, ne = 256: a
// block of pairs is a product large enough for them) against the same sweep on one thread. With
// the BLAS held to one thread every product has the one-thread bits; a BLAS on OpenMP threads
// the unshared products with the team and may round them otherwise, so there only to 1e-12.
TEST(FusedGroups, SharedProductsKeepTheOneThreadChain) {
  const GroupCase c = {"16x16, U = 4, J = 1", 16, 16, -1, 4.0, 1.0, 2, 0, 0};
  const int team = 3, saved = omp_get_max_threads(), saved_blas = openblas_get_num_threads();
  openblas_set_num_threads(1);  // a BLAS pool of its own would keep the products to itself
  omp_set_num_threads(1);
  Chain one, three;
  build(one, c, c.block);
  build(three, c, c.block);
  sweep(one.b, one.o, one.p);
  omp_set_num_threads(team);
  const int ne = one.p.ULRINV.rows(), rows = 2 * fused_pair_block(ne, 0);
  ASSERT_EQ(product_team(static_cast<double>(rows) * ne * ne), team)
      << "a block's rows times ULRINV are too small for the threads to share";
  sweep(three.b, three.o, three.p);
  omp_set_num_threads(saved);
  openblas_set_num_threads(saved_blas);
  ASSERT_TRUE(three.b.nsigl_u == one.b.nsigl_u);
  ASSERT_TRUE(three.b.nsigl_k == one.b.nsigl_k);
  EXPECT_GT(one.b.obs(29).real(), 0);
  const CMat& a = three.p.ULRINV;
  const CMat& r = one.p.ULRINV;
  if (openblas_get_parallel() == 2) {
    EXPECT_LT(rel_diff(a, r), 1e-12);
    EXPECT_LT(rel_diff(three.p.UR, one.p.UR), 1e-12);
  } else {
    EXPECT_EQ(std::memcmp(a.data(), r.data(), sizeof(cplx) * a.size()), 0);
    EXPECT_EQ(std::memcmp(three.p.UR.data(), one.p.UR.data(), sizeof(cplx) * one.p.UR.size()), 0);
  }
}

}  // namespace
