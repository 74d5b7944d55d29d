// Shared test fixtures.
#include "common/fixture.hpp"

#include <mpi.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "core/runlog.hpp"
#include "driver/sweeps.hpp"
#include "model/hopping.hpp"
#include "model/lattice.hpp"
#include "model/salph.hpp"
#include "model/trial.hpp"
#include "propagation/mymats.hpp"

namespace pqmc::testing {

// The fields are copied into b first because allocate_blockc, sli and salph get nothing but b as
// their argument.
void make_state(Blockc& b, const TinyParams& p, bool model) {
  b.nlx = p.nlx;
  b.nly = p.nly;
  b.ltrot = p.ltrot;
  b.ltrot_quench = p.ltrot_quench;
  b.nwrap = p.nwrap;
  b.beta = p.beta;
  b.rt1 = p.rt1;
  b.rhub1 = p.rhub1;
  b.rhub2 = p.rhub2;
  b.rj = p.rj;
  b.nbin = p.nbin;
  b.nsweep = p.nsweep;
  b.ltau = p.ltau;
  b.itwist = p.itwist;
  b.twistx = p.twistx;
  b.n_sun = p.n_sun;
  // Only a negative ne asks for half filling: the default 2 x 2 lattice then gets ne = 4, while ne
  // = 0 is kept as given.
  b.ne = p.ne >= 0 ? p.ne : p.nlx * p.nly;
  allocate_blockc(b);
  sli(b);
  b.rhub = b.rhub1;
  salph(b);
  if (model) {
    RunLog quiet;
    double degen = 0, en = 0;
    sproj(b, degen, en, quiet);
    sthop(b);
  }
}

void random_fields(Blockc& b, unsigned seed) {
  std::mt19937 gen(seed);
  static constexpr int values[4] = {-2, -1, 1, 2};
  std::uniform_int_distribution<int> pick(0, 3);
  // One generator feeds both arrays in turn, so the values in nsigl_k depend on the size of
  // nsigl_u as well as on the seed.
  for (std::size_t n = 0; n < b.nsigl_u.size(); ++n) b.nsigl_u.data()[n] = values[pick(gen)];
  for (std::size_t n = 0; n < b.nsigl_k.size(); ++n) b.nsigl_k.data()[n] = values[pick(gen)];
}

CMat random_cmat(int m, int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  CMat A(m, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= m; ++i) A(i, j) = cplx(u(gen), u(gen));
  return A;
}

CMat matmul(const CMat& A, const CMat& B) {
  CMat C(A.rows(), B.cols());
  // Accumulates into C, which relies on a new CMat starting at zero. A.cols() must equal B.rows();
  // this is not checked.
  for (int j = 1; j <= B.cols(); ++j)
    for (int k = 1; k <= A.cols(); ++k)
      for (int i = 1; i <= A.rows(); ++i) C(i, j) += A(i, k) * B(k, j);
  return C;
}

CMat identity_matrix(int n) {
  CMat I(n, n);
  for (int i = 1; i <= n; ++i) I(i, i) = 1.0;
  return I;
}

CMat adjoint(const CMat& A) {
  CMat B(A.cols(), A.rows());
  for (int j = 1; j <= A.cols(); ++j)
    for (int i = 1; i <= A.rows(); ++i) B(j, i) = std::conj(A(i, j));
  return B;
}

double max_abs_diff(const CMat& A, const CMat& B) {
  // A shape mismatch returns a huge difference, so a tolerance check on the result fails and the
  // loop below never reads past the smaller matrix.
  if (A.rows() != B.rows() || A.cols() != B.cols()) return 1e300;
  double d = 0;
  for (std::size_t n = 0; n < A.size(); ++n) d = std::max(d, std::abs(A.data()[n] - B.data()[n]));
  return d;
}

double max_abs(const CMat& A) {
  double d = 0;
  for (std::size_t n = 0; n < A.size(); ++n) d = std::max(d, std::abs(A.data()[n]));
  return d;
}

CMat dense_slice(Blockc& b, int nt) {
  // salph reads the coupling from b.rhub, so it must be set first. Both stay at slice nt on
  // return.
  b.rhub = hubbard_coupling(b, nt);
  salph(b);
  // A run's set-up keeps only the real propagator (Blockc::complex_hop).
  CMat B = b.urt_tot;
  if (B.size() == 0) {
    B = CMat(b.ndim, b.ndim);
    for (std::size_t k = 0; k < B.size(); ++k) B.data()[k] = b.urt_re.data()[k];
  }
  if (b.rj > b.zero)
    for (int nf = 1; nf <= b.nfam; ++nf) {
      // Starts from the identity and assigns a 2 x 2 block per bond: a bond on sites 1 and 2 sets
      // F(1,1), F(1,2), F(2,1) and F(2,2). Assignment instead of accumulation is right only while
      // the bonds of a family share no site.
      CMat F = identity_matrix(b.ndim);
      for (int c = 1; c <= b.lfam; ++c) {
        const int I = b.l_bonds(c, 0), J = b.l_bonds(c, nf), l = b.nsigl_k(c, nf, nt);
        const double d[2] = {b.xsigp2(l), b.xsigm2(l)};
        const int s[2] = {I, J};
        for (int x = 0; x < 2; ++x)
          for (int y = 0; y < 2; ++y) {
            cplx f = 0;
            for (int m = 0; m < 2; ++m) f += b.ur_k(x + 1, m + 1) * d[m] * b.urt_k(m + 1, y + 1);
            F(s[x], s[y]) = f;
          }
      }
      // Multiplying from the left makes family 1 act first, right after the hopping factor.
      B = matmul(F, B);
    }
  // The field factor is diagonal and stands leftmost, so it scales row i by the field at site i.
  if (std::abs(b.rhub) > b.zero)
    for (int j = 1; j <= b.ndim; ++j)
      for (int i = 1; i <= b.ndim; ++i) B(i, j) *= b.xsigma_u(b.nsigl_u(i, nt));
  return B;
}

CMat dense_green(Blockc& b, int tau) {
  CMat P(b.ndim, b.ne);
  for (int j = 1; j <= b.ne; ++j)
    for (int i = 1; i <= b.ndim; ++i) P(i, j) = b.proj(i, j);
  CMat R = P, L = adjoint(P);
  // With ltrot = 8 and tau = 3, R becomes B(3) B(2) B(1) P and L becomes P^+ B(8) ... B(4). The
  // second loop counts down because each new factor goes on the right of L. At tau = 0, R stays P;
  // at tau = ltrot, L stays P^+.
  for (int nt = 1; nt <= tau; ++nt) R = matmul(dense_slice(b, nt), R);
  for (int nt = b.ltrot; nt > tau; --nt) L = matmul(L, dense_slice(b, nt));
  CMat LR = matmul(L, R), LRinv(b.ne, b.ne);
  DetRecord det;
  inv_c1(LR, LRinv, det);
  CMat G = matmul(matmul(R, LRinv), L);
  for (int j = 1; j <= b.ndim; ++j)
    for (int i = 1; i <= b.ndim; ++i) G(i, j) = (i == j ? 1.0 : 0.0) - G(i, j);
  return G;
}

ScratchDir::ScratchDir(const std::string& tag) {
  old_ = std::filesystem::current_path();
  std::string templ = (std::filesystem::temp_directory_path() / ("pqmc-" + tag + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = buf.data();
  std::filesystem::current_path(dir_);
}

ScratchDir::~ScratchDir() {
  // The error_code overloads keep filesystem errors from throwing out of the destructor. The old
  // directory is restored before the scratch one is removed.
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
  std::filesystem::remove_all(dir_, ec);
}

SharedScratchDir::SharedScratchDir(const std::string& tag) {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  old_ = std::filesystem::current_path();
  // A fixed size lets every rank pass the same count to MPI_Bcast without knowing the name's
  // length.
  std::vector<char> buf(4096, '\0');
  if (rank == 0) {
    std::string templ =
        (std::filesystem::temp_directory_path() / ("pqmc-" + tag + "-XXXXXX")).string();
    std::copy(templ.begin(), templ.end(), buf.begin());
    // Failure travels as an empty name, so all ranks throw together; throwing here would leave the
    // others waiting in the broadcast.
    if (!mkdtemp(buf.data())) buf[0] = '\0';
  }
  MPI_Bcast(buf.data(), static_cast<int>(buf.size()), MPI_CHAR, 0, MPI_COMM_WORLD);
  if (buf[0] == '\0') throw std::runtime_error("mkdtemp failed");
  dir_ = buf.data();
  std::filesystem::current_path(dir_);
}

SharedScratchDir::~SharedScratchDir() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
  // Waits until every rank has left the directory before rank 0 deletes it.
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0) std::filesystem::remove_all(dir_, ec);
}

std::string clean_env() {
  std::string unset = "env";
  for (char** e = environ; *e; ++e) {
    const std::string var(*e);
    const std::string name = var.substr(0, var.find('='));
    const bool mpi = name.rfind("OMPI_", 0) == 0 || name.rfind("PMIX_", 0) == 0 ||
                     name.rfind("PRTE_", 0) == 0 || name.rfind("OPAL_", 0) == 0;
    // rfind(prefix, 0) == 0 tests for a leading prefix. Variables starting with
    // OMPI_ALLOW_RUN_AS_ROOT are kept, so that permission still reaches the child mpirun.
    if (mpi && name.rfind("OMPI_ALLOW_RUN_AS_ROOT", 0) != 0) unset += " -u " + name;
  }
  return unset + " ";
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  // Blank lines are kept and a last line without a newline still counts: "a\n\nb" gives "a", ""
  // and "b".
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  // Replaces existing content; the stream closes on return, so the text can be read back at once.
  std::ofstream out(p);
  out << text;
}

}  // namespace pqmc::testing
