// (placeholder until implemented)
#include "measure/obser.hpp"
#include "driver/error.hpp"

namespace pqmc {
void obser(const Blockc&, BlockObs&) { fail("not implemented"); }
}  // namespace pqmc
