// (placeholder until implemented)
#include "driver/bins.hpp"
#include "driver/error.hpp"

namespace pqmc {
void run_bins(Blockc&, BlockObs&, Projector&, RunLog&) { fail("not implemented"); }
void run_program(RunLog&) { fail("not implemented"); }
}  // namespace pqmc
