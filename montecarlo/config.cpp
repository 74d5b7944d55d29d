// (placeholder until implemented)
#include "montecarlo/config.hpp"
#include "driver/error.hpp"

namespace pqmc {
void inconfc(Blockc&, int&) { fail("not implemented"); }
void outconfc(Blockc&, int&) { fail("not implemented"); }
}  // namespace pqmc
