// (placeholder until implemented)
#include "model/trial.hpp"
#include "driver/error.hpp"

namespace pqmc {
void sethproj(const Blockc&, CMat&) { fail("not implemented"); }
void sproj(Blockc&, double&, double&, RunLog&) { fail("not implemented"); }
}  // namespace pqmc
