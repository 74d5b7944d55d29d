// (placeholder until implemented)
#include "propagation/stabilize.hpp"
#include "driver/error.hpp"

namespace pqmc {
void ortho(CMat&, int) { fail("not implemented"); }
void calcgr(Blockc&, const CMat&, const CMat&, const CMat&) { fail("not implemented"); }
}  // namespace pqmc
