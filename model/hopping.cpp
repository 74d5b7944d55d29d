// (placeholder until implemented)
#include "model/hopping.hpp"
#include "driver/error.hpp"

namespace pqmc {
void seth(const Blockc&, CMat&) { fail("not implemented"); }
void sthop(Blockc&) { fail("not implemented"); }
}  // namespace pqmc
