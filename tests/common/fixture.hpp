// Shared test fixtures: tiny lattices built through the real set-up path, random matrices and
// fields, comparisons, and a scratch working directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/blockc.hpp"

namespace pqmc::testing {

struct TinyParams {
  int nlx = 2, nly = 2;
  int ltrot = 8, ltrot_quench = 0, nwrap = 4;
  double beta = 1.0, rt1 = 1.0, rhub1 = 4.0, rhub2 = 4.0, rj = 0.5;
  int nbin = 1, nsweep = 1, ltau = 0;
  int itwist = 1;
  double twistx = 0.01;
  int n_sun = 2;
  int ne = -1;  // -1: half filling, ne = lq
};

// allocate_blockc, sli, rhub = rhub1 and salph; with `model` also sthop and sproj (no log).
void make_state(Blockc& b, const TinyParams& p, bool model = true);
// Fills nsigl_u and nsigl_k with values drawn uniformly from {-2, -1, 1, 2}.
void random_fields(Blockc& b, unsigned seed);
// Deterministic complex matrix with entries in the unit square (a non-trivial phase each).
CMat random_cmat(int m, int n, unsigned seed);
// Dense helpers used by reference computations in tests.
CMat matmul(const CMat& A, const CMat& B);
CMat adjoint(const CMat& A);
CMat identity_matrix(int n);  // the n x n identity
double max_abs_diff(const CMat& A, const CMat& B);
double max_abs(const CMat& A);
// Slice propagator B(nt) = D_U F_3 F_2 F_1 exp(-dtau T) built densely from the fields and the
// field constants of the ramp's U(nt) (sets rhub and the constants), and the equal-time Green
// function 1 - R (L R)^-1 L at boundary tau from these dense slices.
CMat dense_slice(Blockc& b, int nt);
CMat dense_green(Blockc& b, int tau);

// Creates a fresh directory and makes it the working directory until destruction.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_, old_;
};

// The same for every rank of MPI_COMM_WORLD (collective): rank 0 creates the directory and
// broadcasts its name; all ranks work in it; rank 0 removes it after a barrier.
class SharedScratchDir {
 public:
  explicit SharedScratchDir(const std::string& tag);
  ~SharedScratchDir();
  SharedScratchDir(const SharedScratchDir&) = delete;
  SharedScratchDir& operator=(const SharedScratchDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_, old_;
};

// "env -u NAME ... " prefix for a shell command that removes this process's MPI variables: a
// test that runs as an MPI process can start mpirun with it as a user's shell would.
std::string clean_env();

// Whole file as text / as lines (empty when missing); writes a text file.
std::string read_file(const std::filesystem::path& p);
std::vector<std::string> read_lines(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

}  // namespace pqmc::testing
