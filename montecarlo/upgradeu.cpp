// (placeholder until implemented)
#include "montecarlo/updates.hpp"
#include "driver/error.hpp"

namespace pqmc {
void UpdateWork::reserve(int) { fail("not implemented"); }
void upgradeu(Blockc&, int, int&, const CMat&, CMat&, CMat&, UpdateWork&) { fail("not implemented"); }
}  // namespace pqmc
