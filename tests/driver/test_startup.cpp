// Parameter file, checks, broadcast and the run-log header.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/blockc.hpp"
#include "core/error.hpp"
#include "core/runlog.hpp"
#include "driver/startup.hpp"

using namespace pqmc;

namespace {

// Feeds parameter texts held in memory through the reading, checking, allocation and header
// stages, comparing the resulting fields, error messages and log lines with exact expected values.
// Two further tests compare the parameters after an MPI broadcast with a local parse, and the
// planned memory with what the arrays take. A Blockc and a separate ntdm carry the parameters from
// stage to stage: reading fills them, and the derived sizes are looked at only after
// allocate_blockc. The broadcast test calls MPI directly, so MPI must be initialised before the
// tests start.
const char* kParams =
    "1.5 9 2 3 1.0 4.0 6.0D0 0.25 ! projection\n"
    "10, 20, 1, 3\n"
    "4 3\n"
    "1 1.0E-2\n"
    " 2 6\n";

// The name passed to read_paramc is only a label here, since the text comes from a string stream;
// it returns as the prefix of the expected error messages.
void read_text(const std::string& text, Blockc& b, int& ntdm) {
  std::istringstream in(text);
  read_paramc(in, "paramC_sets", b, ntdm);
}

// Returns the message of the first stage that throws, or an empty string when the text is both
// read and accepted. Only Error is caught, so another exception type fails the test instead of
// passing for a message.
std::string error_of(const std::string& text) {
  Blockc b;
  int ntdm = 0;
  try {
    read_text(text, b, ntdm);
    check_params(b, ntdm);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// A second parameter text whose header values all differ from each other (and ltau = 1), so a
// value written under the wrong label shows.
const char* kDistinct =
    "2.5 12 1 4 0.5 -1.0 3.0 0.75\n"
    "7 11 1 5\n"
    "5 2 0 0.2 8 9\n";

// The ltau argument replaces the value read from the text, so one text serves for runs with and
// without the time-displaced stage. allocate_blockc comes before write_header because the header
// prints derived values such as dtau.
std::vector<std::string> header_lines(const char* text, int ltau, int nproc) {
  Blockc b;
  int ntdm = 0;
  read_text(text, b, ntdm);
  b.ltau = ltau;
  allocate_blockc(b);
  std::ostringstream os;
  RunLog log;
  log.attach(os);
  write_header(log, b, ntdm, nproc);
  std::vector<std::string> lines;
  std::istringstream is(os.str());
  for (std::string l; std::getline(is, l);) lines.push_back(l);
  return lines;
}

// Line by line, so a failure names the line.
void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  EXPECT_EQ(got.size(), want.size());
  // A size mismatch above does not stop the function, so the loop ends at the shorter list and
  // never indexes past either one.
  for (std::size_t k = 0; k < std::min(got.size(), want.size()); ++k)
    EXPECT_EQ(got[k], want[k]) << "header line " << k + 1;
}

}  // namespace

TEST(Params, RecordsSplitOverLinesWithCommasAndDExponents) {
  Blockc b;
  // Starts at a value the text does not contain, so the 3 expected below can only come from the
  // reader.
  int ntdm = -1;
  read_text(kParams, b, ntdm);
  EXPECT_EQ(b.beta, 1.5);
  EXPECT_EQ(b.ltrot, 9);
  EXPECT_EQ(b.ltrot_quench, 2);
  EXPECT_EQ(b.nwrap, 3);
  // Written as 6.0D0 in the text: the Fortran D exponent must be read like an E.
  EXPECT_EQ(b.rhub2, 6.0);
  EXPECT_EQ(b.rj, 0.25);
  EXPECT_EQ(b.nbin, 10);
  EXPECT_EQ(b.nsweep, 20);
  EXPECT_EQ(b.ltau, 1);
  EXPECT_EQ(ntdm, 3);
  EXPECT_EQ(b.nlx, 4);
  EXPECT_EQ(b.nly, 3);
  EXPECT_EQ(b.itwist, 1);
  EXPECT_EQ(b.twistx, 0.01);
  EXPECT_EQ(b.n_sun, 2);
  EXPECT_EQ(b.ne, 6);
}

TEST(Params, DerivedValues) {
  Blockc b;
  int ntdm = 0;
  read_text(kParams, b, ntdm);
  allocate_blockc(b);
  EXPECT_EQ(b.dtau, 1.5 / 9);
  // Integer half of the 9 slices: 9 / 2 = 4.
  EXPECT_EQ(b.ltrot_me, 4);
  EXPECT_EQ(b.ltrot_st, 2);
  EXPECT_EQ(b.ltrot_en, 7);
  EXPECT_EQ(b.lq, 12);
  // Two orbitals per cell: 2 * 4 * 3 = 24.
  EXPECT_EQ(b.ndim, 24);
  EXPECT_EQ(b.nsigl_u.extent(0), 24);
  EXPECT_EQ(b.nsigl_u.extent(1), 9);
  EXPECT_EQ(b.nsigl_k.extent(0), 12);
  EXPECT_EQ(b.nsigl_k.extent(1), 3);
  EXPECT_EQ(b.invnlist.size(), 24u);
  // Dimensions are counted from 0, so this is the second index of l_bonds, which runs from 0 to 3
  // instead of starting at 1.
  EXPECT_EQ(b.l_bonds.lbound(1), 0);
  EXPECT_EQ(b.l_bonds.ubound(1), 3);
  EXPECT_EQ(b.grup.rows(), 24);
}

TEST(Params, BadInputNamesFileRecordFieldAndRule) {
  struct Case {
    std::string text, message;
  };
  const std::string r2 = "1 1 0 1\n", r3 = "2 2 1 0.01 2 4\n";
  const std::vector<Case> cases = {
      {"1.0 8 0 4 1 4 4\n0x1 1 0 1\n", "paramC_sets: record 1, line 2: field rj: '0x1' is not a real number"},
      {"1.0 8 0 4 1 4 4", "paramC_sets: record 1: field rj missing (end of file after line 1)"},
      {"1.0 8.5 0 4 1 4 4 0\n" + r2 + r3,
       "paramC_sets: record 1, line 1: field ltrot: '8.5' is not an integer"},
      {"1.0 8 0 4 1 4 4 0\n1 x 0 1\n" + r3,
       "paramC_sets: record 2, line 2: field nsweep: 'x' is not an integer"},
      {"1.0 8 0 0 1 4 4 0\n" + r2 + r3, "paramC_sets: nwrap = 0: must be at least 1"},
      {"1.0 8 0 3 1 4 4 0\n" + r2 + r3, "paramC_sets: ltrot = 8: must be a multiple of nwrap = 3"},
      {"1.0 1 0 1 1 4 4 0\n" + r2 + r3, "paramC_sets: ltrot = 1: must be at least 2"},
      {"1.0 8 0 4 1 4 4 -0.5\n" + r2 + r3, "paramC_sets: rj = -0.5: must not be negative"},
      {"1.0 8 0 4 1 4 4 0\n-1 1 0 1\n" + r3, "paramC_sets: nbin = -1: must not be negative"},
      {"1.0 8 0 4 1 4 4 0\n1 0 0 1\n" + r3, "paramC_sets: nsweep = 0: must be at least 1"},
      {"1.0 8 0 4 1 4 4 0\n" + r2 + "0 2 1 0.01 2 4\n", "paramC_sets: nlx = 0: must be at least 1"},
      {"1.0 8 0 4 1 4 4 0\n" + r2 + "2 2 1 0.01 0 4\n",
       "paramC_sets: n_sun = 0: must be at least 1"},
      {"1.0 8 0 4 1 4 4 0\n" + r2 + "2 2 1 0.01 2 8\n",
       "paramC_sets: ne = 8: must be at most ndim - 1 = 7 (ndim = 2 nlx nly)"},
      {"1.0 8 0 4 1 4 4 0\n" + r2 + "2 2 1 0.01 2 0\n", "paramC_sets: ne = 0: must be at least 1"},
      {"1.0 8 0 4 1 4 4 0\n1 1 1 -4\n" + r3, "paramC_sets: ntdm = -4: must not be negative"},
      {"1.0 8 0 4 1 4 4 0\n1 1 1 12\n" + r3, "paramC_sets: ntdm = 12: must be at most ltrot = 8"},
      {"0 8 0 4 1 4 4 0\n" + r2 + r3, "paramC_sets: beta = 0.0: must be positive"},
      {"-2D0 8 0 4 1 4 4 0\n" + r2 + r3, "paramC_sets: beta = -2.0: must be positive"},
      {"1.0 8 0 4 1 4 4 0\n1 1 1 8\n" + r3, ""},   // the window may span the projection
      {"1.0 8 0 4 1 4 4 0\n1 1 0 12\n" + r3, ""},  // ntdm unused without ltau = 1
      {"1.0 8 0 4 1 4 4 0\n" + r2 + r3, ""},
      {"1.0 8 0 4 1 4 4 0\n" + r2 + r3 + "sign = 2\n",
       "paramC_sets: sign = 2: must be 0 (no reweighting) or 1 (every sample carries the phase of "
       "its weight)"},
      {"1.0 8 0 2 1 4 4 0\n" + r2 + r3 + "stack = 5\n",
       "paramC_sets: stack = 5: must be at least 1 and at most ltrot/nwrap = 4 (the number of "
       "stabilisation boundaries)"},
      {"1.0 8 0 2 1 4 4 0\n" + r2 + r3 + "stack = 0\n",
       "paramC_sets: stack = 0: must be at least 1 and at most ltrot/nwrap = 4 (the number of "
       "stabilisation boundaries)"},
      {"1.0 8 0 2 1 4 4 0\n1 1 1 2\n" + r3 + "stack = 2\n",
       "paramC_sets: stack = 2: must be 1 with ltau = 1 (the time-displaced measurement reads every "
       "stored state of its window)"},
      {"1.0 8 0 2 1 4 4 0\n" + r2 + r3 + "stack = 4\n", ""},
      {"1.0 8 0 2 1 4 4 0\n" + r2 + r3 + "hop = 2\n",
       "paramC_sets: hop = 2: must be 0 (the dense hopping product) or 1 (the series in the sparse "
       "hopping matrix)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// Every line of the header as the run log shows it: the labels with their blanks, then the values.
TEST(Header, LabelsExactlyAndTimeDisplacedLinesOnlyWithLtau1) {
  // Slice 4 is 9 / 2 in integers, and TAU_max is ntdm * dtau = 3 * 1.5 / 9 = 0.5.
  const std::vector<std::string> on = {
      " =========================",
      " SU(N) t-U-J, Projector ",
      " Linear lenght    : 4 3",
      " N: SU(N)         : 2",
      " Particle #       : 6",
      " Hopping t        : 1.0",
      " Twist            : 1 0.01",
      " J                : 0.25",
      " Hubbard          : 4.0 6.0",
      " Theta            : 1.5",
      " Trotter number   : 9",
      " Quench number   : 2",
      " =>Dtau           : 0.16666666666666666",
      " N_Ortho          : 3",
      " # Bins           : 10",
      " # Sweeps/Bin     : 20",
      " Measuring on the  4   slice",
      " TAU_max            : 0.5",
      " Effective proj.    : 0.0",
      " # of families    : 3",
      " Length of fam.   : 12",
      " Twist in x-direction phi/phi_0 :  0.01",
      "  No Trotter decomposition for hopping",
      " # Nodes         : 3",
  };
  // The erase below works by position, so a changed list length must stop the test first.
  ASSERT_EQ(on.size(), 24u);
  expect_lines(header_lines(kParams, 1, 3), on);
  // Without the time-displaced stage the TAU_max and Effective proj. lines are left out.
  std::vector<std::string> off = on;
  // Removes indices 17 and 18, the TAU_max and Effective proj. lines; the end iterator is
  // exclusive.
  off.erase(off.begin() + 17, off.begin() + 19);
  expect_lines(header_lines(kParams, 0, 3), off);
  // The two lines depend on ltau being exactly 1, not merely nonzero.
  expect_lines(header_lines(kParams, 2, 3), off);

  // Here TAU_max is 5 * 2.5 / 12 = 1.0416666666666667 and the family length 5 * 2 = 10. The twist
  // 0.2 appears as 0.20000000000000001 because reals are shown with up to 17 significant digits.
  const std::vector<std::string> distinct = {
      " =========================",
      " SU(N) t-U-J, Projector ",
      " Linear lenght    : 5 2",
      " N: SU(N)         : 8",
      " Particle #       : 9",
      " Hopping t        : 0.5",
      " Twist            : 0 0.20000000000000001",
      " J                : 0.75",
      " Hubbard          : -1.0 3.0",
      " Theta            : 2.5",
      " Trotter number   : 12",
      " Quench number   : 1",
      " =>Dtau           : 0.20833333333333334",
      " N_Ortho          : 4",
      " # Bins           : 7",
      " # Sweeps/Bin     : 11",
      " Measuring on the  6   slice",
      " TAU_max            : 1.0416666666666667",
      " Effective proj.    : 0.0",
      " # of families    : 3",
      " Length of fam.   : 10",
      " Twist in x-direction phi/phi_0 :  0.20000000000000001",
      "  No Trotter decomposition for hopping",
      " # Nodes         : 2",
  };
  expect_lines(header_lines(kDistinct, 1, 2), distinct);
}

// Ranks other than 0 enter the broadcast with a default Blockc and ntdm = -7, then compare with a
// reference they parse themselves. With a single process only rank 0's own values are compared, so
// the transfer is exercised only with two or more ranks.
TEST(Broadcast, EveryRankHoldsRankZerosParameters) {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  Blockc b;
  int ntdm = -7;
  if (rank == 0) read_text(kParams, b, ntdm);
  broadcast_params(b, ntdm);
  Blockc ref;
  int ref_ntdm = 0;
  read_text(kParams, ref, ref_ntdm);
  EXPECT_EQ(ntdm, ref_ntdm);
  // The first entry spells out std::pair to fix the element type for the braced ones after it.
  // Reals and integers need separate loops because one list holds one pair type.
  for (auto [x, y] : {std::pair{b.beta, ref.beta}, {b.rj, ref.rj}, {b.rhub1, ref.rhub1},
                      {b.rhub2, ref.rhub2}, {b.rt1, ref.rt1}, {b.twistx, ref.twistx}})
    EXPECT_EQ(x, y);
  for (auto [m, n] :
       {std::pair{b.itwist, ref.itwist}, {b.nlx, ref.nlx}, {b.nly, ref.nly}, {b.ne, ref.ne},
        {b.ltrot, ref.ltrot}, {b.ltrot_quench, ref.ltrot_quench}, {b.nwrap, ref.nwrap},
        {b.n_sun, ref.n_sun}, {b.nbin, ref.nbin}, {b.nsweep, ref.nsweep}, {b.ltau, ref.ltau}})
    EXPECT_EQ(m, n);
}

TEST(Memory, PlanFromTheParametersIsWhatTheArraysTake) {
  // The plan is checked before allocation, the arrays measured after it: the two must agree,
  // or the check refuses runs that fit (or lets through runs that do not).
  struct Case {
    std::string text;
  };
  const std::vector<Case> cases = {
      {"1.0 8 0 4 1 4 4 0.5\n1 1 0 0\n2 2 1 0.01 2 4\n"},
      {"1.0 12 2 3 1 4 4 0.5\n1 1 1 6\n3 2 1 0.01 2 5\n"},   // time-displaced arrays
      {"2.0 10 0 5 1 4 4 0\n1 1 1 10\n1 3 2 0.2 3 2\n"},
      {"1.0 12 2 3 1 4 4 0.5\n1 1 1 6\n3 2 1 0.01 2 5\nsign = 1\n"},  // one sample's store
      {"1.4 14 0 2 1 4 4 0.5\n1 1 0 0\n3 2 1 0.01 2 5\nstack = 3\n"},  // lean stack, 7 boundaries
      {"1.0 8 0 4 1 4 4 0.5\n1 1 0 0\n2 2 1 0.01 2 4\norder = 1\n"},  // the fused order's copy of UR
      // the series products: no dense propagators and no product buffer, time-displaced too
      {"1.0 12 2 3 1 4 4 0.5\n1 1 1 6\n3 2 1 0.01 2 5\nhop = 1\n"},
  };
  for (const auto& c : cases) {
    RunState s;
    RunLog log;
    SetupOptions opt;
    opt.params = c.text;
    opt.configuration = false;
    setup_run(s, log, opt);
    EXPECT_EQ(planned_array_bytes(s.b), array_bytes(s)) << c.text;
    EXPECT_GT(array_bytes(s), 0.0);
  }
  EXPECT_GT(mem_available_bytes(), 0.0);  // Linux: /proc/meminfo holds MemAvailable
}

// The refusal before allocation: a rank's share is the node's available memory over the ranks
// on that node; a plan that needs more than the share is refused, one that fits it is not, and
// without a figure for the available memory nothing is refused.
TEST(Memory, APlanBeyondTheShareOfARankIsRefused) {
  Blockc b;
  b.nlx = b.nly = 2;
  b.ne = 4;
  b.ltrot = 8;
  const double gib = 1024.0 * 1024.0 * 1024.0;
  struct Case {
    double need, available;  // bytes
    int on_node;
    bool refused;
  };
  const std::vector<Case> cases = {
      {1 * gib, 4 * gib, 1, false}, {1 * gib, 4 * gib, 4, false},  // exactly the share fits
      {1 * gib, 4 * gib, 5, true},  {5 * gib, 4 * gib, 1, true},
      {0.9 * gib, 4 * gib, 4, false}, {1.1 * gib, 4 * gib, 4, true},
      {1e30, -1, 8, false},  // MemAvailable not known: no check
  };
  for (const auto& c : cases) {
    const std::string why = std::to_string(c.need / gib) + " GiB of " +
                            std::to_string(c.available / gib) + " GiB over " +
                            std::to_string(c.on_node) + " ranks";
    const std::string refusal =
        memory_refusal(b, c.need, memory_share(c.available, c.on_node), c.on_node);
    EXPECT_EQ(!refusal.empty(), c.refused) << why << ": " << refusal;
    if (c.refused) {
      EXPECT_NE(refusal.find("MiB of memory available to a rank"), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("over the " + std::to_string(c.on_node) + " rank(s) on its node"),
                std::string::npos)
          << refusal;
    }
  }
}

// The stabilisation check stops the run on a change above the threshold or one that is not
// finite: a NaN anywhere in the rows compared must not pass as a small change.
TEST(Stabilisation, ChangeAboveTheThresholdOrNotFiniteStopsTheRun) {
  const double nan = std::numeric_limits<double>::quiet_NaN(),
               inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;  // put into the rows after the stabilisation at `at`
    int at;        // element (1-based, column-major), 0: none
    bool stops;
  };
  const std::vector<Case> cases = {
      {0, 0, false},       {1e-9, 5, false},  {StabAccuracy::stop, 1, false},
      {0.02, 12, true},    {nan, 1, true},    {nan, 7, true},
      {nan, 12, true},     {inf, 3, true},    {-inf, 12, true},
  };
  Blockc b;
  b.nwrap = 10;
  for (const auto& c : cases) {
    CMat before(3, 4), after(3, 4);
    for (std::size_t k = 0; k < before.size(); ++k) before.data()[k] = after.data()[k] = cplx(0, 0.5);
    if (c.at > 0) after.data()[c.at - 1] = cplx(c.value, 0.5);
    const double d = accuracy_change(before, after);
    const std::string what = std::to_string(c.value) + " at " + std::to_string(c.at);
    bool stopped = false;
    try {
      require_accurate(d, b, 40);
    } catch (const Error& e) {
      stopped = true;
      EXPECT_NE(std::string(e.what()).find("at the stabilisation of slice 40"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(stopped, c.stops) << what << ": change " << d;
  }
}

// The stop says which nwrap to take: the largest of at most half the present one that divides
// ltrot, with ltau = 1 also ntdm, and keeps the start of the time-displaced window.
TEST(Stabilisation, TheStopNamesAnNwrapTheRunAccepts) {
  struct Case {
    int ltrot, nwrap, ltau, ntdm, expected;
  };
  const std::vector<Case> cases = {
      {400, 200, 0, 0, 100}, {400, 40, 0, 0, 20}, {30, 10, 0, 0, 5}, {7, 7, 0, 0, 1},
      {1, 1, 0, 0, 0},       {20, 4, 1, 4, 2},    {8, 4, 1, 2, 0},  // every divisor moves tau0
  };
  for (const auto& c : cases) {
    Blockc b;
    b.ltrot = c.ltrot;
    b.nwrap = c.nwrap;
    b.ltau = c.ltau;
    const int n = smaller_nwrap(b, c.ntdm);
    EXPECT_EQ(n, c.expected) << c.ltrot << " / " << c.nwrap;
    try {
      require_accurate(1.0, b, c.nwrap, c.ntdm);
      ADD_FAILURE() << "no stop";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(n > 0 ? "set nwrap = " + std::to_string(n) : "set a smaller nwrap"),
                std::string::npos)
          << what;
      EXPECT_NE(what.find("run pqmc-resume and start pqmc again"), std::string::npos) << what;
    }
  }
}
