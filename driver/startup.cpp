// Parameter file, parameter checks, broadcast and the run-log header.
#include "driver/startup.hpp"

#include <mpi.h>

#include "core/error.hpp"
#include "core/freeformat.hpp"

namespace pqmc {

void read_paramc(std::istream& in, const std::string& file_name, Blockc& b, int& ntdm) {
  FreeFormatReader r(in, file_name);
  r.begin_record("record 1");
  b.beta = r.get_real("beta");
  b.ltrot = r.get_int("ltrot");
  b.ltrot_quench = r.get_int("ltrot_quench");
  b.nwrap = r.get_int("nwrap");
  b.rt1 = r.get_real("rt1");
  b.rhub1 = r.get_real("rhub1");
  b.rhub2 = r.get_real("rhub2");
  b.rj = r.get_real("rj");
  r.end_record();
  r.begin_record("record 2");
  b.nbin = r.get_int("nbin");
  b.nsweep = r.get_int("nsweep");
  b.ltau = r.get_int("ltau");
  ntdm = r.get_int("ntdm");
  r.end_record();
  r.begin_record("record 3");
  b.nlx = r.get_int("nlx");
  b.nly = r.get_int("nly");
  b.itwist = r.get_int("itwist");
  b.twistx = r.get_real("twistx");
  b.n_sun = r.get_int("n_sun");
  b.ne = r.get_int("ne");
  r.end_record();
}

void check_params(const Blockc& b, int ntdm) {
  auto rule = [](bool ok, const std::string& name, long long value, const std::string& text) {
    if (!ok) fail("paramC_sets: " + name + " = " + std::to_string(value) + ": " + text);
  };
  rule(b.nlx >= 1, "nlx", b.nlx, "must be at least 1");
  rule(b.nly >= 1, "nly", b.nly, "must be at least 1");
  rule(b.nwrap >= 1, "nwrap", b.nwrap, "must be at least 1");
  rule(b.n_sun >= 1, "n_sun", b.n_sun, "must be at least 1");
  rule(b.ne >= 1, "ne", b.ne, "must be at least 1");
  rule(b.ltrot >= 2, "ltrot", b.ltrot, "must be at least 2");
  rule(b.ltrot % b.nwrap == 0, "ltrot", b.ltrot,
       "must be a multiple of nwrap = " + std::to_string(b.nwrap));
  const long long ndim = 2LL * b.nlx * b.nly;
  rule(b.ne <= ndim - 1, "ne", b.ne,
       "must be at most ndim - 1 = " + std::to_string(ndim - 1) + " (ndim = 2 nlx nly)");
  if (!(b.rj >= 0)) fail("paramC_sets: rj = " + fmt_real(b.rj) + ": must not be negative");
  rule(b.nbin >= 0, "nbin", b.nbin, "must not be negative");
  rule(b.nsweep >= 1, "nsweep", b.nsweep, "must be at least 1");
  // The time-displaced window tau0..tau0 + ntdm must fit into the projection.
  if (b.ltau == 1) {
    rule(ntdm >= 0, "ntdm", ntdm, "must not be negative");
    rule(ntdm <= b.ltrot, "ntdm", ntdm, "must be at most ltrot = " + std::to_string(b.ltrot));
  }
}

void broadcast_params(Blockc& b, int& ntdm) {
  for (double* x : {&b.beta, &b.rj, &b.rhub1, &b.rhub2, &b.rt1, &b.twistx})
    MPI_Bcast(x, 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  for (int* n : {&b.itwist, &b.nlx, &b.nly, &b.ne, &b.ltrot, &b.ltrot_quench, &b.nwrap, &b.n_sun,
                 &b.nbin, &b.nsweep, &b.ltau, &ntdm})
    MPI_Bcast(n, 1, MPI_INT, 0, MPI_COMM_WORLD);
}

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

}  // namespace pqmc
