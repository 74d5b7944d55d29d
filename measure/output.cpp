// (placeholder until implemented)
#include "measure/output.hpp"
#include "driver/error.hpp"

namespace pqmc {
void preq(const Blockc&, BlockObs&, int, int, RunLog&) { fail("not implemented"); }
void prtau(const Blockc&, BlockObs&, int, RunLog&) { fail("not implemented"); }
void fourier_trans(const Blockc&, const Array<cplx, 3>&, const std::string&) { fail("not implemented"); }
void orderparameter(double, const std::string&) { fail("not implemented"); }
void structurefactor(const Blockc&, const Array<cplx, 3>&, const std::string&, double, double, int, int) { fail("not implemented"); }
void realspace(const Blockc&, const Array<cplx, 3>&, const std::string&) { fail("not implemented"); }
void fourier_trans_tau(const Blockc&, const Array<cplx, 4>&, const std::string&) { fail("not implemented"); }
}  // namespace pqmc
