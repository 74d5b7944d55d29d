// Cell and state numbering, bond table, identity matrix and periodic wrapping of the lattice.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "common/fixture.hpp"
#include "model/lattice.hpp"

using namespace pqmc;
using namespace pqmc::testing;

namespace {

void make_lattice(Blockc& b, int nlx, int nly) {
  TinyParams p;
  p.nlx = nlx;
  p.nly = nly;
  make_state(b, p, false);
}

struct BondRow {
  int nlx, nly, cell, ix, iy;
  std::array<int, 4> row;  // l_bonds(cell, 0..3)
};

// Rows worked out by hand from the geometry: orbital-1 state of the cell, then the orbital-2
// states of the cell itself, of the neighbour along a1_p and of the neighbour along a2_p.
const BondRow rows[] = {
    {4, 3, 1, 1, 1, {1, 2, 8, 4}},     {4, 3, 4, 2, 1, {7, 8, 14, 10}},
    {4, 3, 3, 1, 3, {5, 6, 12, 2}},    {4, 3, 10, 4, 1, {19, 20, 2, 22}},
    {4, 3, 12, 4, 3, {23, 24, 6, 20}}, {3, 4, 4, 1, 4, {7, 8, 16, 2}},
    {3, 4, 9, 3, 1, {17, 18, 2, 20}},  {1, 1, 1, 1, 1, {1, 2, 2, 2}},
    {1, 3, 1, 1, 1, {1, 2, 2, 4}},     {1, 3, 2, 1, 2, {3, 4, 4, 6}},
    {1, 3, 3, 1, 3, {5, 6, 6, 2}},     {2, 1, 1, 1, 1, {1, 2, 4, 2}},
    {2, 1, 2, 2, 1, {3, 4, 2, 4}},
};

}  // namespace

TEST(Sli, BondRowsAndCellCoordinates) {
  for (const BondRow& c : rows) {
    SCOPED_TRACE(::testing::Message() << c.nlx << "x" << c.nly << " cell " << c.cell);
    Blockc b;
    make_lattice(b, c.nlx, c.nly);
    EXPECT_EQ(b.list(c.cell, 1), c.ix);
    EXPECT_EQ(b.list(c.cell, 2), c.iy);
    EXPECT_EQ(b.invlist(c.ix, c.iy), c.cell);
    for (int col = 0; col <= 3; ++col) EXPECT_EQ(b.l_bonds(c.cell, col), c.row[col]) << col;
  }
}

TEST(Sli, TablesAreMutuallyInverseWithOrbitalFastest) {
  for (auto [nlx, nly] : {std::array{4, 3}, std::array{1, 3}, std::array{2, 1}}) {
    SCOPED_TRACE(::testing::Message() << nlx << "x" << nly);
    Blockc b;
    make_lattice(b, nlx, nly);
    ASSERT_EQ(b.ndim, 2 * nlx * nly);
    for (int i = 1; i <= b.lq; ++i) {
      const int ix = b.list(i, 1), iy = b.list(i, 2);
      EXPECT_EQ(i, (ix - 1) * nly + iy);
      EXPECT_EQ(b.invlist(ix, iy), i);
      for (int orb = 1; orb <= 2; ++orb) {
        const int n = b.invnlist(ix, iy, orb, 1);
        EXPECT_EQ(n, 2 * (i - 1) + orb);
        EXPECT_EQ(b.nlist(n, 1), ix);
        EXPECT_EQ(b.nlist(n, 2), iy);
        EXPECT_EQ(b.nlist(n, 3), orb);
        EXPECT_EQ(b.nlist(n, 4), 1);
      }
    }
  }
}

// On lattices with at least two cells in each direction every family pairs each orbital-1 state
// with a distinct orbital-2 state, so the two-site factors of a family commute; the three
// partners of an orbital-1 state are distinct (the honeycomb has coordination 3).
TEST(Sli, FamiliesArePerfectMatchingsOfTheTwoSublattices) {
  for (auto [nlx, nly] : {std::array{4, 3}, std::array{2, 2}, std::array{2, 5}}) {
    SCOPED_TRACE(::testing::Message() << nlx << "x" << nly);
    Blockc b;
    make_lattice(b, nlx, nly);
    std::vector<int> degree(b.ndim + 1, 0);
    for (int nf = 1; nf <= 3; ++nf) {
      std::vector<int> seen(b.ndim + 1, 0);
      for (int i = 1; i <= b.lq; ++i) {
        const int a = b.l_bonds(i, 0), c = b.l_bonds(i, nf);
        EXPECT_EQ(b.nlist(a, 3), 1);
        EXPECT_EQ(b.nlist(c, 3), 2);
        ++seen[a];
        ++seen[c];
        ++degree[c];
      }
      for (int n = 1; n <= b.ndim; ++n) EXPECT_EQ(seen[n], 1) << "family " << nf << " state " << n;
    }
    for (int i = 1; i <= b.lq; ++i) {
      EXPECT_NE(b.l_bonds(i, 1), b.l_bonds(i, 2));
      EXPECT_NE(b.l_bonds(i, 1), b.l_bonds(i, 3));
      EXPECT_NE(b.l_bonds(i, 2), b.l_bonds(i, 3));
      EXPECT_EQ(degree[2 * i], 3);
    }
  }
}

TEST(Lattice, ReciprocalVectorsAreDual) {
  Blockc b;
  make_lattice(b, 2, 2);
  const double tol = 8 * std::numeric_limits<double>::epsilon() * 2 * std::numbers::pi;
  auto dot = [](const double* u, const double* v) { return u[0] * v[0] + u[1] * v[1]; };
  EXPECT_NEAR(dot(b.a1_p, b.b1_p), 2 * std::numbers::pi, tol);
  EXPECT_NEAR(dot(b.a2_p, b.b2_p), 2 * std::numbers::pi, tol);
  EXPECT_NEAR(dot(b.a1_p, b.b2_p), 0.0, tol);
  EXPECT_NEAR(dot(b.a2_p, b.b1_p), 0.0, tol);
}

TEST(Wrap, NpbcxAndNpbcyOnANonSquareLattice) {
  Blockc b;
  make_lattice(b, 4, 3);
  struct Case {
    int n, x, y;  // argument, npbcx(n), npbcy(n)
  };
  const Case cases[] = {{0, 4, 3}, {1, 1, 1}, {3, 3, 3}, {4, 4, 1},  {5, 1, 2},
                        {-2, 2, 1}, {-3, 1, 0}, {6, 2, 3}, {8, 4, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(npbcx(b, c.n), c.x) << c.n;
    if (c.n >= 1 - b.nly && c.n <= 2 * b.nly) {
      EXPECT_EQ(npbcy(b, c.n), c.y) << c.n;
    }
  }
  // The whole defined range lands in 1..nlx and keeps the residue modulo nlx.
  for (int n = 1 - b.nlx; n <= 2 * b.nlx; ++n) {
    const int w = npbcx(b, n);
    EXPECT_TRUE(w >= 1 && w <= b.nlx) << n;
    EXPECT_EQ((w - n) % b.nlx, 0) << n;
  }
  for (int n = 1 - b.nly; n <= 2 * b.nly; ++n) {
    const int w = npbcy(b, n);
    EXPECT_TRUE(w >= 1 && w <= b.nly) << n;
    EXPECT_EQ((w - n) % b.nly, 0) << n;
  }
  // Zero displacement is cell lq.
  EXPECT_EQ(b.invlist(npbcx(b, 0), npbcy(b, 0)), b.lq);
}

TEST(Wrap, SingleCellDirection) {
  Blockc b;
  make_lattice(b, 1, 3);
  for (int n : {0, 1, 2}) EXPECT_EQ(npbcx(b, n), 1) << n;
}
