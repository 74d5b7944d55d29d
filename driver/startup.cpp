// Parameter file, parameter checks, broadcast and the run-log header.
#include "driver/startup.hpp"

#include <mpi.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include "core/durable.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/params.hpp"
#include "core/world.hpp"
#include "checkpoint/recovery.hpp"
#include "montecarlo/config.hpp"
#include "propagation/blas_info.hpp"

namespace pqmc {

void read_paramc(std::istream& in, const std::string& file_name, Blockc& b, int& ntdm) {
  read_params_into(in, file_name, b, ntdm);
}

// Walks param_rules in table order and reports the first rule that fails, with the parameter's
// value, so a second mistake shows only once the first is corrected. setup_run calls it on rank 0
// alone, before the broadcast.
void check_params(const Blockc& b, int ntdm) {
  for (const ParamRule& r : param_rules)
    if (!r.ok(b, ntdm))
      fail(std::string(paramc_file) + ": " + r.name + " = " +
           param_value_text(r.name, b, ntdm) + ": " + r.text(b, ntdm));
}

// Collective: all ranks must call it, and the sends must match in order and type. Rank 0's values
// overwrite those of the others. Fields outside these lists, such as dtau or lq, are not sent.
void broadcast_params(Blockc& b, int& ntdm) {
  // 6 doubles and 12 ints make the 18; the options travel in their own loop. The assertion notices
  // a changed table size, but not a parameter whose type changed.
  static_assert(param_table.size() == 18, "every parameter of the table is broadcast here");
  for (double* x : {&b.beta, &b.rj, &b.rhub1, &b.rhub2, &b.rt1, &b.twistx})
    MPI_Bcast(x, 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  for (int* n : {&b.itwist, &b.nlx, &b.nly, &b.ne, &b.ltrot, &b.ltrot_quench, &b.nwrap, &b.n_sun,
                 &b.nbin, &b.nsweep, &b.ltau, &ntdm})
    MPI_Bcast(n, 1, MPI_INT, 0, MPI_COMM_WORLD);
  // Then the options, in table order.
  for (const OptionSpec& o : option_table) MPI_Bcast(&(b.*o.field), 1, MPI_INT, 0, MPI_COMM_WORLD);
}

// Prints b as it stands, including dtau, ltrot_me, nfam and lfam, which broadcast_params does not
// send; they must be set before the call.
void write_header(RunLog& log, const Blockc& b, int ntdm, int nproc) {
  log.line("=========================");
  log.line("SU(N) t-U-J, Projector ");
  log.line("Linear lenght    :", b.nlx, b.nly);
  log.line("N: SU(N)         :", b.n_sun);
  log.line("Particle #       :", b.ne);
  log.line("Hopping t        :", b.rt1);
  log.line("Twist            :", b.itwist, b.twistx);
  log.line("J                :", b.rj);
  log.line("Hubbard          :", b.rhub1, b.rhub2);
  log.line("Theta            :", b.beta);
  log.line("Trotter number   :", b.ltrot);
  log.line("Quench number   :", b.ltrot_quench);
  log.line("=>Dtau           :", b.dtau);
  log.line("N_Ortho          :", b.nwrap);
  log.line("# Bins           :", b.nbin);
  log.line("# Sweeps/Bin     :", b.nsweep);
  log.line("Measuring on the ", b.ltrot_me, "  slice");
  // Options away from their defaults, one line each (a plain run has none).
  for (const OptionSpec& o : option_table)
    if (b.*o.field != o.default_value)
      log.line(std::string("Option ") + o.name + " = " + std::to_string(b.*o.field) + " :", o.meaning);
  if (b.ltau == 1) {
    log.line("TAU_max            :", ntdm * b.dtau);
    log.line("Effective proj.    :", 0.0);
  }
  log.line("# of families    :", b.nfam);
  log.line("Length of fam.   :", b.lfam);
  log.line("Twist in x-direction phi/phi_0 : ", b.twistx);
  log.line(b.l_trot_hop ? " Trotter decomposition for hopping"
                        : " No Trotter decomposition for hopping");
  log.line("# Nodes         :", nproc);
}

namespace {
// The fused visiting order's copy of UR in its pass order (FusedWork::urp, ndim x ne), made at
// its first call: counted from the parameters in the plan and in the count alike.
double fused_copy_bytes(const Blockc& b) {
  const bool fused = b.order == 1 && b.rj > b.zero;
  return fused ? sizeof(cplx) * 2.0 * b.nlx * b.nly * b.ne : 0.0;
}
}  // namespace

double planned_array_bytes(const Blockc& b) {
  // The arrays array_bytes counts, sized from the parameters as the allocations size them.
  const double c = sizeof(cplx), lq = static_cast<double>(b.nlx) * b.nly, ndim = 2 * lq,
               ne = b.ne, ltrot = b.ltrot, norb2 = 4, nfam = 3;
  const bool tau = b.ltau == 1;
  // the complex propagators if kept, Green functions and the observable store's two; the
  // trial state P
  double bytes = c * (b.complex_hop ? 6 : 4) * ndim * ndim + c * ndim * ne;
  bytes += c * (2 * ndim * ne + ne * ne);              // UR, UL, ULRINV
  if (b.hop == 0) bytes += c * ndim * ne;              // the dense products' buffer
  bytes += c * (2 * ndim * ne + ne * ne);              // the sample trace's Q_R, Q_L, Q_L^+ Q_R
  bytes += fused_copy_bytes(b);
  if (tau) bytes += c * (2 * ndim * ne + ne * ne);     // UR_1, UL_1, ULRINV_1
  // the real propagators (the series products need none)
  if (b.hop == 0 || b.complex_hop) bytes += 2.0 * sizeof(double) * ndim * ndim;
  // UST: one slot per kept boundary; a lean stack adds its segment buffer
  const double nb = b.ltrot / b.nwrap, k = b.stack;
  bytes += c * ndim * ne * (k <= 1 ? nb : std::floor(nb / k) + (std::fmod(nb, k) != 0 ? 1 : 0));
  if (k > 1) bytes += c * ndim * ne * (k - 1);
  bytes += sizeof(int) * (ndim * ltrot + lq * nfam * ltrot);        // fields
  bytes += c * 4 * lq * norb2 * (1 + (tau ? ltrot + 1 : 0));        // equal-time, tau stores
  // sign = 1: one sample's store before it is weighted, with its two work matrices
  if (b.sign == 1) bytes += c * (2 * ndim * ndim + 4 * lq * norb2 * (1 + (tau ? ltrot + 1 : 0)));
  return bytes;
}

double array_bytes(const RunState& s) {
  const Blockc& b = s.b;
  const BlockObs& o = s.o;
  const Projector& p = s.p;
  const double c = sizeof(cplx);
  double bytes = 0;
  for (const CMat* m : {&b.urt_tot, &b.urtm1_tot, &b.proj, &b.grup, &b.grupc, &o.gt,
                        &o.ct, &p.UR, &p.UL, &p.ULRINV, &p.UL_1, &p.UR_1, &p.ULRINV_1,
                        &p.one.gt, &p.one.ct, &p.swork.qr, &p.swork.ql, &p.swork.m})
    bytes += c * static_cast<double>(m->size());
  bytes += sizeof(double) * static_cast<double>(b.urt_re.size() + b.urtm1_re.size());
  bytes += c * static_cast<double>(p.UST.size());
  for (const CMat& m : p.UBUF) bytes += c * static_cast<double>(m.size());
  bytes += c * static_cast<double>(p.hop.buf.size());
  bytes += fused_copy_bytes(b);
  bytes += sizeof(int) * static_cast<double>(b.nsigl_u.size() + b.nsigl_k.size());
  bytes += c * static_cast<double>(o.den.size() * 4 + o.den_tau.size() * 4);
  bytes += c * static_cast<double>(p.one.den.size() * 4 + p.one.den_tau.size() * 4);
  return bytes;
}

// Reads "key value unit" triples and converts KiB to bytes. A line without a unit puts the triples
// out of step and ends the loop, but MemAvailable stands near the top, before such lines. A
// missing file or key gives -1.
double mem_available_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  double kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib * 1024.0;
  return -1;
}

double memory_share(double avail, int on_node) {
  return avail < 0 ? std::numeric_limits<double>::max() : avail / std::max(on_node, 1);
}

std::string memory_refusal(const Blockc& b, double need, double share, int ranks) {
  if (share == std::numeric_limits<double>::max() || need <= share) return "";
  const auto mib = [](double bytes) { return bytes / (1024.0 * 1024.0); };
  char text[512];
  std::snprintf(text, sizeof text,
                "%s: the arrays of this run need about %.1f MiB per rank (nlx = %d, nly = %d, "
                "ne = %d, ltrot = %d), more than the %.1f MiB of memory available to a rank "
                "(MemAvailable of /proc/meminfo over the %d rank(s) on its node); nothing was "
                "allocated. Use a smaller lattice or ltrot, or fewer ranks per node.",
                paramc_file, mib(need), b.nlx, b.nly, b.ne, b.ltrot, mib(share), ranks);
  return text;
}

namespace {

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// Collective: refuses a plan whose arrays do not fit into the memory a rank can have, before
// anything is allocated. A rank's share is MemAvailable of its node over the ranks on the node;
// the smallest share of any node counts. Without /proc/meminfo there is no check.
void check_memory(const Blockc& b) {
  MPI_Comm node;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
  int on_node = 1;
  MPI_Comm_size(node, &on_node);
  MPI_Comm_free(&node);
  struct {
    double share;
    int ranks;
  } mine{memory_share(mem_available_bytes(), on_node), on_node}, least{};
  MPI_Allreduce(&mine, &least, 1, MPI_DOUBLE_INT, MPI_MINLOC, MPI_COMM_WORLD);
  const std::string refusal = memory_refusal(b, planned_array_bytes(b), least.share, least.ranks);
  if (!refusal.empty()) fail_collective(refusal);
}

}  // namespace

void require_confin() {
  errno = 0;
  std::ifstream in(confin_file);
  if (in) return;
  const int err = errno;
  fail(std::string("cannot open ") + confin_file +
       (err != 0 ? " (" + std::string(std::strerror(err)) + ")" : std::string()) +
       ": the configuration to start from. For a random start from the seeds (one per rank) in " +
       seeds_file + ", make a confin holding the line 0:  echo 0 > " + confin_file);
}

void setup_run(RunState& s, RunLog& log, const SetupOptions& opt) {
  const int rank = world_rank(), nproc = world_size();
  Blockc& b = s.b;
  // The log is held in memory until the start is accepted: a start refused (or failing) before
  // leaves the log of the run the directory holds as it was. In a directory that holds no run,
  // a failed start still leaves its log, with the error (main.cpp: RunLog::settle).
  std::string chain_start;  // rank 0: how the chain of this run starts, if it begins one
  if (rank == 0 && opt.log_file)
    log.open_held(*opt.log_file, file_exists(journal_file) || !unjournaled_output().empty());
  on_root_for_all([&] {
    try {
      if (opt.params) {
        std::istringstream in(*opt.params);
        read_paramc(in, paramc_file, b, s.ntdm);
      } else {
        std::ifstream in(paramc_file);
        if (!in)
          fail(std::string("cannot open ") + paramc_file +
               " (the parameter file in the working directory)");
        read_paramc(in, paramc_file, b, s.ntdm);
      }
      check_params(b, s.ntdm);
    } catch (const Error&) {
      log.mark_due();  // a parameter error is recorded in the log
      throw;
    }
    if (opt.configuration) require_confin();
    if (opt.configuration) chain_start = chain_start_text(nproc, b.rng == 1);
    if (opt.journal)
      opt.journal->start(b.nbin, nproc, result_files(b.ltau, b.sign == 1),
                         digest_of_file(confin_file), physics_params(b, s.ntdm), std::cerr,
                         chain_start);
  });
  b.l_trot_hop = false;
  b.complex_hop = opt.complex_hop;
  broadcast_params(b, s.ntdm);
  check_memory(b);
  if (rank == 0) log.mark_due();

  allocate_blockc(b);
  allocate_obs(s.o, b.lq, b.norb, b.ltrot);
  if (b.ltau == 1) allocate_obs_tau(s.o, b.lq, b.norb, b.ltrot);
  s.o.weighted = b.sign == 1;
  allocate_projector(b, s.p, s.ntdm);
  write_header(log, b, s.ntdm, nproc);
  if (b.ltau == 1 && s.ntdm % b.nwrap != 0)
    fail_collective("NTDM is not a multiple of NOFRE\n" + std::string(paramc_file) +
                    ": ntdm = " + std::to_string(s.ntdm) + ": must be a multiple of nwrap = " +
                    std::to_string(b.nwrap));
  // The BLAS and the kernels it chose for this processor: a slow fallback shows here.
  log.line("BLAS             :", blas_identity());
  if (opt.journal)
    for (const std::string& n : opt.journal->log_notes()) log.line(n);

  if (opt.progress && rank == 0) {
    std::fprintf(stderr, "pqmc: %d rank(s), about %.1f MiB of arrays per rank\n", nproc,
                 mib(array_bytes(s)));
    std::fflush(stderr);
  }

  // The chain's draws so far, for the stream check, and from here on counted by the journal.
  ChainDraws chain;
  if (opt.journal) {
    opt.journal->count_draws(draws_per_sweep(b), b.nsweep,
                             chain_start.rfind("seeds", 0) == 0 ? start_draws(b) : 0);
    const RunJournal::Draws d = opt.journal->draws_before();
    if (d.known) chain = ChainDraws{d.sweeps, d.draws};
  }
  model_setup(b, s.p, log, opt.configuration, chain, &s.o.gt);
  // Every refusal of the start is behind: the log replaces that of an earlier run.
  if (rank == 0) log.commit();
  if (opt.configuration && opt.propagate) initial_propagation(b, s.p);
}

}  // namespace pqmc
