// Parameter file, parameter checks, broadcast and the run-log header.
#include "driver/startup.hpp"

#include <mpi.h>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/params.hpp"

namespace pqmc {

void read_paramc(std::istream& in, const std::string& file_name, Blockc& b, int& ntdm) {
  read_param_fields(in, file_name, [&](const ParamSpec& f, double v) {
    if (f.real_field)
      b.*f.real_field = v;
    else
      (f.int_field ? b.*f.int_field : ntdm) = static_cast<int>(v);
  });
}

void check_params(const Blockc& b, int ntdm) {
  for (const ParamRule& r : param_rules)
    if (!r.ok(b, ntdm))
      fail(std::string(paramc_file) + ": " + r.name + " = " +
           param_value_text(param_spec(r.name), b, ntdm) + ": " + r.text(b, ntdm));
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
