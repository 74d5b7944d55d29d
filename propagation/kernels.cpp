// (placeholder until implemented)
#include "propagation/kernels.hpp"
#include "driver/error.hpp"

namespace pqmc {
void mmuur(const Blockc&, CMat&, int, int, int) { fail("not implemented"); }
void mmuurm1(const Blockc&, CMat&, int, int, int) { fail("not implemented"); }
void mmuul(const Blockc&, CMat&, int, int, int) { fail("not implemented"); }
void mmuulm1(const Blockc&, CMat&, int, int, int) { fail("not implemented"); }
void mmthr(const Blockc&, CMat&, HopWork&) { fail("not implemented"); }
void mmthrm1(const Blockc&, CMat&, HopWork&) { fail("not implemented"); }
void mmthl(const Blockc&, CMat&, HopWork&) { fail("not implemented"); }
void mmthlm1(const Blockc&, CMat&, HopWork&) { fail("not implemented"); }
}  // namespace pqmc
