// (placeholder until implemented)
#include "driver/sweeps.hpp"
#include "driver/error.hpp"

namespace pqmc {
void allocate_projector(const Blockc&, Projector&) { fail("not implemented"); }
double hubbard_coupling(const Blockc&, int) { fail("not implemented"); }
void model_setup(Blockc&, Projector&, RunLog&) { fail("not implemented"); }
void initial_propagation(Blockc&, Projector&) { fail("not implemented"); }
void downward_pass(Blockc&, BlockObs&, Projector&) { fail("not implemented"); }
void upward_pass(Blockc&, BlockObs&, Projector&) { fail("not implemented"); }
}  // namespace pqmc
