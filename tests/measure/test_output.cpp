// Tests of the bin reduction and the result files: momentum geometry of the writers, record
// layout, normalisation, rank averaging (alone and under mpirun), appending and empty bins.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <mpi.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <set>
#include <sstream>

#include "common/fixture.hpp"
#include "core/error.hpp"
#include "core/runlog.hpp"
#include "measure/block_obs.hpp"
#include "measure/output.hpp"
#include "measure/samples.hpp"

namespace pqmc {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::read_lines;
using testing::ScratchDir;

int rank() {
  int r = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}

int nranks() {
  int p = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &p);
  return p;
}

// One working directory for all ranks: rank 0 creates it and broadcasts its path, so a file that
// another rank wrote by mistake would show up next to rank 0's.
class SharedDir {
 public:
  SharedDir() : old_(fs::current_path()) {
    std::string path;
    if (rank() == 0) {
      dir_ = std::make_unique<ScratchDir>("output");
      path = dir_->path().string();
    }
    int len = static_cast<int>(path.size());
    MPI_Bcast(&len, 1, MPI_INT, 0, MPI_COMM_WORLD);
    path.resize(static_cast<std::size_t>(len));
    MPI_Bcast(path.data(), len, MPI_CHAR, 0, MPI_COMM_WORLD);
    if (rank() != 0) fs::current_path(path);
  }
  ~SharedDir() {
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank() != 0) fs::current_path(old_);
    MPI_Barrier(MPI_COMM_WORLD);
    dir_.reset();
  }
  SharedDir(const SharedDir&) = delete;
  SharedDir& operator=(const SharedDir&) = delete;

 private:
  fs::path old_;
  std::unique_ptr<ScratchDir> dir_;
};

cplx parse_cplx(const std::string& s) {
  double re = 0, im = 0;
  EXPECT_EQ(std::sscanf(s.c_str(), "(%lf,%lf)", &re, &im), 2) << "not a complex record: " << s;
  return {re, im};
}

std::pair<double, double> parse_pair(const std::string& s) {
  double u = 0, v = 0;
  EXPECT_EQ(std::sscanf(s.c_str(), "%lf %lf", &u, &v), 2) << "not a pair record: " << s;
  return {u, v};
}

std::set<std::string> files_here() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::current_path())) names.insert(e.path().filename());
  return names;
}

// Deterministic data, identical on every rank. Dyadic values k/1024 keep every product with a
// power of two and every sum of up to three equal values exact.
template <class A>
void fill(A& X, unsigned seed, bool dyadic) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> k(-4096, 4096);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t n = 0; n < X.size(); ++n)
    X.data()[n] = dyadic ? cplx(k(gen) / 1024.0, k(gen) / 1024.0) : cplx(u(gen), u(gen));
}

// The rank mean of P equal values y as IEEE arithmetic gives it (for P <= 3 every summation order
// gives the same sum). It equals y for P = 1 and 2, but not always for P = 3.
double equal_rank_mean(double y) {
  double s = y;
  for (int p = 1; p < nranks(); ++p) s += y;
  return s / nranks();
}
cplx equal_rank_mean(cplx y) { return {equal_rank_mean(y.real()), equal_rank_mean(y.imag())}; }

// Cell k = (ix-1) nly + iy, evaluated without the lattice tables.
int cell_x(const Blockc& b, int k) { return (k - 1) / b.nly + 1; }
int cell_y(const Blockc& b, int k) { return (k - 1) % b.nly + 1; }

// Phase of grid momentum k at displacement r from a_i . b_j = 2 pi delta_ij, in double.
double grid_phase(const Blockc& b, int k, int r) {
  return 2 * std::numbers::pi *
         (double(cell_x(b, k) - 1) * cell_x(b, r) / b.nlx + double(cell_y(b, k) - 1) * cell_y(b, r) / b.nly);
}

// A 3 x 2 lattice (non-square, so swapped directions show) with the time-displaced arrays on.
class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TinyParams p;
    p.nlx = 3;
    p.nly = 2;
    p.ltau = 1;
    testing::make_state(b, p, /*model=*/false);
    allocate_obs(o, b.lq, b.norb, b.ltrot);
    allocate_obs_tau(o, b.lq, b.norb, b.ltrot);
    init_obs(o);
    init_obs_tau(o);
  }
  void fill_equal_time(unsigned seed, bool dyadic) {
    fill(o.den, seed, dyadic);
    fill(o.spin, seed + 1, dyadic);
    fill(o.spinpm, seed + 2, dyadic);
    fill(o.onswave, seed + 3, dyadic);
    o.density = dyadic ? 1.25 : 0.7;
    o.double_ocupy = dyadic ? 0.375 : 0.1;
  }
  void fill_tau(unsigned seed, bool dyadic) {
    fill(o.den_tau, seed, dyadic);
    fill(o.spin_tau, seed + 1, dyadic);
    fill(o.spinpm_tau, seed + 2, dyadic);
    fill(o.green_tau, seed + 3, dyadic);
  }
  int block_len() const { return b.lq * (1 + b.norb * b.norb); }  // realspace, time-displaced

  Blockc b;
  BlockObs o;
};

// ---------------------------------------------------------------------------------------------
// Writers (no communication: every rank runs them in a directory of its own).

TEST_F(Output, FourierTransGeometryAndLayout) {
  ScratchDir dir("writers");
  fill(o.spin, 5, false);
  fourier_trans(b, o.spin, "spin_tot");
  const auto lines = read_lines("spin_tot");
  ASSERT_EQ(lines.size(), std::size_t(2 * b.lq));
  EXPECT_EQ(lines[0], "0.0 0.0");
  cplx plain(0, 0);
  for (int r = 1; r <= b.lq; ++r) plain += o.spin(r, 1, 1);
  EXPECT_EQ(parse_cplx(lines[1]), plain / double(b.lq));  // phase factors exactly 1 at k = 1
  for (int k = 1; k <= b.lq; ++k) {
    SCOPED_TRACE(::testing::Message() << "grid point " << k);
    const double fx = double(cell_x(b, k) - 1) / b.nlx, fy = double(cell_y(b, k) - 1) / b.nly;
    const auto [kx, ky] = parse_pair(lines[std::size_t(2 * k - 2)]);
    EXPECT_NEAR(kx, fx * b.b1_p[0] + fy * b.b2_p[0], 1e-15 * 16);
    EXPECT_NEAR(ky, fx * b.b1_p[1] + fy * b.b2_p[1], 1e-15 * 16);
    cplx expect(0, 0);
    for (int r = 1; r <= b.lq; ++r) expect += o.spin(r, 1, 1) * std::polar(1.0, grid_phase(b, k, r));
    EXPECT_LE(std::abs(parse_cplx(lines[std::size_t(2 * k - 1)]) - expect / double(b.lq)), 2e-5);
  }
}

TEST_F(Output, StructureFactorMatchesGridAndShift) {
  ScratchDir dir("writers");
  fill(o.spin, 9, false);
  fourier_trans(b, o.spin, "spin_tot");
  const float s1 = float(parse_cplx(read_lines("spin_tot").at(1)).real());
  struct Case {
    int a, c;
  };
  for (Case p : {Case{1, 1}, Case{1, 2}, Case{2, 1}, Case{2, 2}}) {
    SCOPED_TRACE(::testing::Message() << "orbitals " << p.a << p.c);
    structurefactor(b, o.spin, "q0", 0.0, 0.0, p.a, p.c);
    structurefactor(b, o.spin, "dq", 1.0 / b.nlx, 1.0 / b.nly, p.a, p.c);
    double sum0 = 0, sumq = 0;
    for (int r = 1; r <= b.lq; ++r) {
      sum0 += o.spin(r, p.a, p.c).real();
      // Shift (1/nlx, 1/nly): the grid point one step from zero along both directions.
      const double ph = 2 * std::numbers::pi * (double(cell_x(b, r)) / b.nlx + double(cell_y(b, r)) / b.nly);
      sumq += (o.spin(r, p.a, p.c) * std::polar(1.0, ph)).real();
    }
    const auto q0 = read_lines("q0"), dq = read_lines("dq");
    ASSERT_EQ(q0.size(), dq.size());
    const float v0 = std::stof(q0.back()), vq = std::stof(dq.back());
    EXPECT_EQ(v0, float(sum0 / b.lq));
    EXPECT_NEAR(vq, sumq / b.lq, 2e-5);
    if (p.a == 1 && p.c == 1) {
      EXPECT_EQ(v0, s1);
    }
  }
  EXPECT_EQ(read_lines("q0").size(), 4u);  // one record per call
}

// The phase Q.R is rounded to single precision before its cosine and sine are taken, which moves
// the written digits: one displacement r carries X(r) = lq z, so the record is the real part of
// z e^{i Q.R(r)} alone. In double precision these would read 0.5, about -5e-16 and -0.425779283.
TEST_F(Output, StructureFactorPhaseInSinglePrecision) {
  ScratchDir dir("writers");
  struct Case {
    double fx, fy;
    int r;
    cplx z;
    const char* text;
  };
  const Case cases[] = {
      {1.0 / 3, 0.5, 1, {1, 0}, "0.499999911"},      // Q.R = 5 pi / 3: cos 1/2 in exact arithmetic
      {1.0 / 3, 0.5, 6, {0, -1}, "3.49691106e-07"},  // Q.R = 4 pi: the sine is float(4 pi) - 4 pi
      {0.37, 0.21, 5, {1, 0}, "-0.425778896"},       // off the grid
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "r " << c.r << " fx " << c.fx << " fy " << c.fy);
    init_obs(o);
    o.spin(c.r, 1, 2) = c.z * double(b.lq);
    std::remove("sf");
    structurefactor(b, o.spin, "sf", c.fx, c.fy, 1, 2);
    EXPECT_EQ(read_file("sf"), std::string(c.text) + "\n");
  }
}

TEST_F(Output, RealspaceAndOrderParameterRecords) {
  ScratchDir dir("writers");
  fill(o.spinpm, 3, false);
  realspace(b, o.spinpm, "afmpmreal");
  orderparameter(0.1, "density");
  orderparameter(-3.0, "density");
  const auto lines = read_lines("afmpmreal");
  ASSERT_EQ(lines.size(), std::size_t(block_len()));
  for (int r = 1; r <= b.lq; ++r) {
    const std::size_t at = std::size_t((r - 1) * 5);
    EXPECT_EQ(lines[at], std::to_string(cell_x(b, r)) + " " + std::to_string(cell_y(b, r)));
    EXPECT_EQ(parse_cplx(lines[at + 1]), o.spinpm(r, 1, 1));
    EXPECT_EQ(parse_cplx(lines[at + 2]), o.spinpm(r, 1, 2));
    EXPECT_EQ(parse_cplx(lines[at + 3]), o.spinpm(r, 2, 1));
    EXPECT_EQ(parse_cplx(lines[at + 4]), o.spinpm(r, 2, 2));
  }
  EXPECT_EQ(lines[std::size_t((b.lq - 1) * 5)], "3 2");  // zero displacement at (nlx, nly)
  const auto d = read_lines("density");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(std::stod(d[0]), 0.1);
  EXPECT_EQ(std::stod(d[1]), -3.0);
}

TEST_F(Output, FourierTransTauEveryOrbitalPairOfSliceOne) {
  ScratchDir dir("writers");
  fill(o.green_tau, 21, false);
  fourier_trans_tau(b, o.green_tau, "gtau_tot");
  const auto lines = read_lines("gtau_tot");
  ASSERT_EQ(lines.size(), std::size_t(block_len()));
  for (int k = 1; k <= b.lq; ++k) {
    SCOPED_TRACE(::testing::Message() << "grid point " << k);
    const std::size_t at = std::size_t((k - 1) * 5);
    const double fx = double(cell_x(b, k) - 1) / b.nlx, fy = double(cell_y(b, k) - 1) / b.nly;
    const auto [kx, ky] = parse_pair(lines[at]);
    EXPECT_NEAR(kx, fx * b.b1_p[0] + fy * b.b2_p[0], 1e-15 * 16);
    EXPECT_NEAR(ky, fx * b.b1_p[1] + fy * b.b2_p[1], 1e-15 * 16);
    int n = 1;
    for (int a = 1; a <= 2; ++a)
      for (int c = 1; c <= 2; ++c, ++n) {
        cplx expect(0, 0), plain(0, 0);
        for (int r = 1; r <= b.lq; ++r) {
          expect += o.green_tau(r, a, c, 1) * std::polar(1.0, grid_phase(b, k, r));
          plain += o.green_tau(r, a, c, 1);
        }
        const cplx got = parse_cplx(lines[at + std::size_t(n)]);
        EXPECT_LE(std::abs(got - expect / double(b.lq)), 2e-5) << "orbitals " << a << c;
        if (k == 1) {
          EXPECT_EQ(got, plain / double(b.lq)) << "orbitals " << a << c;
        }
      }
  }
}

TEST_F(Output, WritersAppendAndReportWriteErrors) {
  ScratchDir dir("writers");
  testing::write_file("den_tot", "earlier run\n");
  fill(o.den, 1, false);
  fourier_trans(b, o.den, "den_tot");
  const std::string first = read_file("den_tot");
  fill(o.den, 2, false);
  fourier_trans(b, o.den, "den_tot");
  const auto lines = read_lines("den_tot");
  ASSERT_EQ(lines.size(), std::size_t(1 + 4 * b.lq));
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_EQ(read_file("den_tot").substr(0, first.size()), first);
  EXPECT_NE(lines[2], lines[2 + std::size_t(2 * b.lq)]);  // the second block holds the new data

  fs::create_directory("spin_tot");  // cannot be opened as a file
  try {
    fourier_trans(b, o.den, "spin_tot");
    ADD_FAILURE() << "no error for an unwritable result file";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("spin_tot"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(std::string("(") + std::strerror(EISDIR) + ")"),
              std::string::npos)
        << e.what();
  }
  if (fs::exists("/dev/full")) {  // opens, but every write fails
    try {
      realspace(b, o.den, "/dev/full");
      ADD_FAILURE() << "no error for a failed write";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
      // The system error is named, as in the other disk messages.
      EXPECT_NE(std::string(e.what()).find("error while writing result file /dev/full (" +
                                           std::string(std::strerror(ENOSPC)) + ")"),
                std::string::npos)
          << e.what();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Bin reduction (collective: every rank runs these tests in the same order).

const char* const equal_time_files[] = {
    "den_tot",       "spin_tot",      "spinpm_tot",    "onsite_tot",    "density",
    "double",        "AFMzz11",       "AFMzz12",       "AFMzz21",       "AFMzz22",
    "AFMzz11deltaq", "AFMzz12deltaq", "AFMzz21deltaq", "AFMzz22deltaq", "AFMpm11",
    "AFMpm12",       "AFMpm21",       "AFMpm22",       "AFMpm11deltaq", "AFMpm12deltaq",
    "AFMpm21deltaq", "AFMpm22deltaq", "spairm2",       "spairm3",       "cdw2",
    "cdw3",          "afmzzreal",     "afmpmreal"};
// Then the estimators over all N flavours.
const char* const sun_files[] = {"ekin",  "ehub",  "eexch",    "etot",     "bond1",       "bond2",
                                 "bond3", "bond_tot", "bondreal", "sunspin_tot", "sunspinreal"};
// Then the per-sample records.
const char* const trace_files[] = {"samples"};

TEST_F(Output, PreqNormalisesAndAveragesOverRanks) {
  SharedDir dir;
  fill_equal_time(40, false);
  const Array<cplx, 3> spin0 = o.spin, spinpm0 = o.spinpm;
  RunLog log;
  std::ostringstream os;
  if (rank() == 0) log.attach(os);
  const int n = 3;
  preq(b, o, n, 1, log);

  const double rn = 1.0 / n;
  if (rank() != 0) {
    for (const Array<cplx, 3>* X : {&o.den, &o.spin, &o.spinpm, &o.onswave})
      for (std::size_t k = 0; k < X->size(); ++k) EXPECT_EQ(X->data()[k], cplx(0, 0));
    EXPECT_EQ(o.density, 0.0);
    EXPECT_EQ(o.double_ocupy, 0.0);
    return;
  }
  EXPECT_EQ(os.str(), "");
  std::vector<std::string> expect_list(std::begin(equal_time_files), std::end(equal_time_files));
  expect_list.insert(expect_list.end(), std::begin(sun_files), std::end(sun_files));
  expect_list.insert(expect_list.end(), std::begin(trace_files), std::end(trace_files));
  EXPECT_EQ(files_here(), std::set<std::string>(expect_list.begin(), expect_list.end()));
  EXPECT_EQ(result_files(0), expect_list);
  for (const ResultFile& f : result_file_table) {
    if (std::find(std::begin(sun_files), std::end(sun_files), std::string(f.name)) ==
        std::end(sun_files))
      continue;
    const std::size_t lines = f.kind == ResultKind::scalar ? 1u : std::size_t(b.lq * (1 + f.values));
    EXPECT_EQ(read_lines(f.name).size(), lines) << f.name;
  }
  for (const char* f : equal_time_files) {
    const std::string name = f;
    const std::size_t len = read_lines(name).size();
    if (name.ends_with("_tot"))
      EXPECT_EQ(len, std::size_t(2 * b.lq)) << name;
    else if (name.ends_with("real"))
      EXPECT_EQ(len, std::size_t(block_len())) << name;
    else
      EXPECT_EQ(len, 1u) << name;
  }

  // The written values are the accumulators times 1/n (averaged over equal ranks).
  const auto zz = read_lines("afmzzreal"), pm = read_lines("afmpmreal");
  for (int r = 1; r <= b.lq; ++r)
    for (int a = 1; a <= 2; ++a)
      for (int c = 1; c <= 2; ++c) {
        const std::size_t at = std::size_t((r - 1) * 5 + (a - 1) * 2 + c);
        EXPECT_EQ(parse_cplx(zz[at]), equal_rank_mean(spin0(r, a, c) * rn));
        EXPECT_EQ(parse_cplx(pm[at]), equal_rank_mean(spinpm0(r, a, c) * rn));
        EXPECT_EQ(o.spin(r, a, c), equal_rank_mean(spin0(r, a, c) * rn));
      }
  EXPECT_EQ(std::stod(read_lines("density").at(0)), equal_rank_mean(0.7 * rn));
  EXPECT_EQ(std::stod(read_lines("double").at(0)), equal_rank_mean(0.1 * rn));

  // Grid point 1 is zero momentum and the plain sum over r divided by lq; AFMzz11 is its real
  // part in single precision.
  const auto st = read_lines("spin_tot");
  EXPECT_EQ(st.at(0), "0.0 0.0");
  cplx plain(0, 0);
  for (int r = 1; r <= b.lq; ++r) plain += o.spin(r, 1, 1);
  EXPECT_EQ(parse_cplx(st.at(1)), plain / double(b.lq));
  EXPECT_EQ(std::stof(read_lines("AFMzz11").at(0)), float(parse_cplx(st.at(1)).real()));
}

// Rank averaging of equal accumulators must not change a bit: the files equal those that the
// writers produce from one rank's normalised accumulators. (Dyadic data: the sum of three equal
// doubles divided by three is not always the double itself.)
TEST_F(Output, PreqFilesBitIdenticalToSingleRank) {
  SharedDir dir;
  fill_equal_time(60, true);
  BlockObs ref;
  allocate_obs(ref, b.lq, b.norb, b.ltrot);
  for (auto [from, to] : {std::pair{&o.den, &ref.den}, std::pair{&o.spin, &ref.spin},
                          std::pair{&o.spinpm, &ref.spinpm}, std::pair{&o.onswave, &ref.onswave}}) {
    *to = *from;
    for (std::size_t k = 0; k < to->size(); ++k) to->data()[k] *= 0.25;
  }
  ref.density = o.density * 0.25;
  ref.double_ocupy = o.double_ocupy * 0.25;
  RunLog log;
  preq(b, o, 4, 1, log);
  if (rank() != 0) return;

  std::map<std::string, std::string> expect;
  {
    ScratchDir refdir("reference");
    const double dx = 1.0 / b.nlx, dy = 1.0 / b.nly;
    fourier_trans(b, ref.den, "den_tot");
    fourier_trans(b, ref.spin, "spin_tot");
    fourier_trans(b, ref.spinpm, "spinpm_tot");
    fourier_trans(b, ref.onswave, "onsite_tot");
    orderparameter(ref.density, "density");
    orderparameter(ref.double_ocupy, "double");
    for (auto [X, stem] : {std::pair{&ref.spin, "AFMzz"}, std::pair{&ref.spinpm, "AFMpm"}})
      for (int a = 1; a <= 2; ++a)
        for (int c = 1; c <= 2; ++c) {
          const std::string ab = std::to_string(a) + std::to_string(c);
          structurefactor(b, *X, stem + ab, 0, 0, a, c);
          structurefactor(b, *X, stem + ab + "deltaq", dx, dy, a, c);
        }
    structurefactor(b, ref.onswave, "spairm2", 0, 0, 1, 1);
    structurefactor(b, ref.onswave, "spairm3", dx, dy, 1, 1);
    structurefactor(b, ref.den, "cdw2", 0, 0, 1, 1);
    structurefactor(b, ref.den, "cdw3", dx, dy, 1, 1);
    realspace(b, ref.spin, "afmzzreal");
    realspace(b, ref.spinpm, "afmpmreal");
    for (const char* f : equal_time_files) expect[f] = read_file(f);
  }
  for (const char* f : equal_time_files) {
    EXPECT_FALSE(expect[f].empty()) << f;
    EXPECT_EQ(read_file(f), expect[f]) << f;
  }
}

TEST_F(Output, PreqTwoBinsAppendInOrder) {
  SharedDir dir;
  RunLog log;
  fill_equal_time(80, true);
  preq(b, o, 2, 1, log);
  std::map<std::string, std::string> bin1;
  if (rank() == 0)
    for (const char* f : equal_time_files) bin1[f] = read_file(f);
  init_obs(o);
  fill_equal_time(90, true);
  o.density = 0.5;
  const Array<cplx, 3> spin2 = o.spin;
  preq(b, o, 2, 2, log);
  if (rank() != 0) return;

  for (const char* f : equal_time_files) {
    const std::string all = read_file(f);
    ASSERT_GT(all.size(), bin1[f].size()) << f;
    EXPECT_EQ(all.substr(0, bin1[f].size()), bin1[f]) << f;
  }
  const auto d = read_lines("density");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(std::stod(d[0]), 1.25 / 2);
  EXPECT_EQ(std::stod(d[1]), 0.5 / 2);
  const auto zz = read_lines("afmzzreal");
  ASSERT_EQ(zz.size(), std::size_t(2 * block_len()));
  EXPECT_EQ(parse_cplx(zz[std::size_t(block_len() + 1)]), spin2(1, 1, 1) / 2.0);
  EXPECT_EQ(read_lines("spin_tot").size(), std::size_t(4 * b.lq));
}

// Every rank's records of the bin land in rank 0's file in rank order, after the record count,
// each as "rank nt" and the traced values at full precision; the records of the next bin follow.
TEST_F(Output, PreqGathersSampleRecordsInRankOrder) {
  SharedDir dir;
  RunLog log;
  auto records = [&](int bin) {
    o.samples.clear();
    for (int k = 0; k <= rank(); ++k) {  // rank r contributes r + 1 records
      o.samples.push_back(10 * bin + k);
      for (int f = 1; f < sample_fields; ++f) o.samples.push_back(rank() + k / 8.0 + f * 1e-17 + 1.0 / 3);
    }
  };
  fill_equal_time(70, true);
  records(1);
  preq(b, o, 2, 1, log);
  fill_equal_time(71, true);
  records(2);
  preq(b, o, 2, 2, log);
  if (rank() != 0) return;
  const auto lines = read_lines("samples");
  const int per_bin = nranks() * (nranks() + 1) / 2;
  ASSERT_EQ(lines.size(), std::size_t(2 * (1 + per_bin)));
  std::size_t at = 0;
  for (int bin = 1; bin <= 2; ++bin) {
    EXPECT_EQ(lines[at++], std::to_string(per_bin));
    for (int r = 0; r < nranks(); ++r)
      for (int k = 0; k <= r; ++k) {
        std::istringstream in(lines[at++]);
        int rr = -1, nt = -1;
        in >> rr >> nt;
        EXPECT_EQ(rr, r);
        EXPECT_EQ(nt, 10 * bin + k);
        for (int f = 1; f < sample_fields; ++f) {
          std::string x;
          in >> x;
          EXPECT_EQ(std::stod(x), r + k / 8.0 + f * 1e-17 + 1.0 / 3) << lines[at - 1];
        }
        EXPECT_TRUE(in.eof() || (in >> std::ws).eof());
      }
  }
}

// No measurements: no 0/0 anywhere, no file, one log line; the reductions still run, so the next
// bin's collectives pair up and its results are right.
TEST_F(Output, PreqEmptyBinWritesNothingAndLogs) {
  SharedDir dir;
  RunLog log;
  std::ostringstream os;
  if (rank() == 0) log.attach(os);
  preq(b, o, 0, 7, log);
  if (rank() == 0) {
    EXPECT_TRUE(files_here().empty());
    EXPECT_EQ(os.str(), " Bin without measurements, no results written: bin 7\n");
  }
  for (const Array<cplx, 3>* X : {&o.den, &o.spin, &o.spinpm, &o.onswave})
    for (std::size_t k = 0; k < X->size(); ++k) EXPECT_EQ(X->data()[k], cplx(0, 0));

  init_obs(o);
  fill_equal_time(100, true);
  const Array<cplx, 3> spin = o.spin;
  preq(b, o, 4, 8, log);
  if (rank() != 0) return;
  EXPECT_EQ(os.str(), " Bin without measurements, no results written: bin 7\n");
  const auto zz = read_lines("afmzzreal");
  ASSERT_EQ(zz.size(), std::size_t(block_len()));
  EXPECT_EQ(parse_cplx(zz[1]), spin(1, 1, 1) / 4.0);
  EXPECT_EQ(std::stod(read_lines("density").at(0)), 1.25 / 4);
}

// A value that is not finite stops the bin on rank 0 before its first file is written.
TEST_F(Output, PreqRefusesNonFiniteValuesBeforeWritingAnything) {
  SharedDir dir;
  RunLog log;
  for (int which = 0; which < 2; ++which) {
    init_obs(o);
    fill_equal_time(100, true);
    if (which == 0)
      o.spin(2, 1, 2) = cplx(0, std::numeric_limits<double>::quiet_NaN());
    else
      o.ekin = std::numeric_limits<double>::infinity();
    std::string msg;
    try {
      preq(b, o, 4, 3, log);
    } catch (const Error& e) {
      msg = e.what();
    }
    if (rank() != 0) continue;
    EXPECT_NE(msg.find("numerical failure: the equal-time"), std::string::npos) << msg;
    EXPECT_NE(msg.find("of bin 3"), std::string::npos) << msg;
    EXPECT_TRUE(files_here().empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Time-displaced output.

TEST_F(Output, PrtauAveragesTheWindowAndWritesEightFiles) {
  SharedDir dir;
  const int ntdm = 2;  // slices 1..3 of the ltrot + 1 = 9 take part
  fill_tau(120, true);
  BlockObs ref;  // one rank's accumulators, normalised by hand
  allocate_obs_tau(ref, b.lq, b.norb, b.ltrot);
  for (auto [from, to] :
       {std::pair{&o.den_tau, &ref.den_tau}, std::pair{&o.spin_tau, &ref.spin_tau},
        std::pair{&o.spinpm_tau, &ref.spinpm_tau}, std::pair{&o.green_tau, &ref.green_tau}}) {
    *to = *from;
    for (std::size_t k = 0; k < to->size(); ++k) to->data()[k] *= 0.5;
  }
  RunLog log;
  std::ostringstream os;
  if (rank() == 0) log.attach(os);
  prtau(b, o, 2, log, ntdm);

  // Slices beyond the window are only normalised; the window's slices are the rank average on
  // rank 0 and zero elsewhere.
  for (int t = 1; t <= b.ltrot + 1; ++t)
    for (int c = 1; c <= 2; ++c)
      for (int a = 1; a <= 2; ++a)
        for (int r = 1; r <= b.lq; ++r) {
          const bool reduced = t <= ntdm + 1 && rank() != 0;
          EXPECT_EQ(o.green_tau(r, a, c, t), reduced ? cplx(0, 0) : ref.green_tau(r, a, c, t))
              << r << a << c << t;
          EXPECT_EQ(o.den_tau(r, a, c, t), reduced ? cplx(0, 0) : ref.den_tau(r, a, c, t));
        }
  if (rank() != 0) return;
  EXPECT_EQ(os.str(), "");
  std::set<std::string> names(tau_files.begin(), tau_files.end());
  names.insert(tau_all_files.begin(), tau_all_files.end());
  EXPECT_EQ(files_here(), names);
  const auto all = result_files(1);
  EXPECT_EQ(std::vector<std::string>(all.end() - 8, all.end()),
            std::vector<std::string>({"dentau_tot", "spintau_tot", "spinpmtau_tot", "gtau_tot",
                                      "dentau_all", "spintau_all", "spinpmtau_all", "gtau_all"}));

  // "_tot": the block of slice 1; "_all": the blocks of slices 1, 2, 3 one after the other.
  std::map<std::string, std::string> expect;
  {
    ScratchDir refdir("reference");
    const Array<cplx, 4>* src[4] = {&ref.den_tau, &ref.spin_tau, &ref.spinpm_tau, &ref.green_tau};
    for (int k = 0; k < 4; ++k) {
      fourier_trans_tau(b, *src[k], tau_files[k]);
      for (int t = 1; t <= ntdm + 1; ++t) {
        Array<cplx, 4> shifted = *src[k];  // slice t moved to slice 1
        for (int c = 1; c <= 2; ++c)
          for (int a = 1; a <= 2; ++a)
            for (int r = 1; r <= b.lq; ++r) shifted(r, a, c, 1) = (*src[k])(r, a, c, t);
        fourier_trans_tau(b, shifted, tau_all_files[k]);
      }
    }
    for (const auto& f : names) expect[f] = read_file(f);
  }
  for (const char* f : tau_files) {
    EXPECT_EQ(read_lines(f).size(), std::size_t(block_len())) << f;
    EXPECT_EQ(read_file(f), expect[f]) << f;
  }
  for (const char* f : tau_all_files) {
    EXPECT_EQ(read_lines(f).size(), std::size_t((ntdm + 1) * block_len())) << f;
    EXPECT_EQ(read_file(f), expect[f]) << f;
  }
  // Grid point 1 of gtau_tot, orbital pair (1,2): the plain sum of slice 1 over r, over lq.
  cplx plain(0, 0);
  for (int r = 1; r <= b.lq; ++r) plain += ref.green_tau(r, 1, 2, 1);
  EXPECT_EQ(parse_cplx(read_lines("gtau_tot").at(2)), plain / double(b.lq));
}

// With no time-displaced measurement in the bin nothing is written and nothing is logged, and
// the four reductions still pair up with the next call's.
TEST_F(Output, PrtauWithoutMeasurementsWritesNothing) {
  SharedDir dir;
  RunLog log;
  std::ostringstream os;
  if (rank() == 0) log.attach(os);
  prtau(b, o, 0, log);
  if (rank() == 0) {
    EXPECT_TRUE(files_here().empty());
    EXPECT_EQ(os.str(), "");
  }
  fill_tau(140, true);
  const Array<cplx, 4> spin0 = o.spin_tau;
  prtau(b, o, 1, log);
  if (rank() != 0) return;
  EXPECT_EQ(os.str(), "");
  const auto lines = read_lines("spintau_tot");
  ASSERT_EQ(lines.size(), std::size_t(block_len()));
  cplx plain(0, 0);
  for (int r = 1; r <= b.lq; ++r) plain += spin0(r, 2, 2, 1);
  EXPECT_EQ(parse_cplx(lines[4]), plain / double(b.lq));
}

}  // namespace
}  // namespace pqmc
