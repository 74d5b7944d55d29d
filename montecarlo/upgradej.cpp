// (placeholder until implemented)
#include "montecarlo/updates.hpp"
#include "driver/error.hpp"

namespace pqmc {
void upgradej(Blockc&, int, int, int&, const CMat&, CMat&, CMat&, UpdateWork&) { fail("not implemented"); }
}  // namespace pqmc
