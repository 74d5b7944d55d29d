// (placeholder until implemented)
#include "measure/block_obs.hpp"
#include "driver/error.hpp"

namespace pqmc {
void allocate_obs(BlockObs&, int, int, int) { fail("not implemented"); }
void allocate_obs_tau(BlockObs&, int, int, int) { fail("not implemented"); }
void init_obs(BlockObs&) { fail("not implemented"); }
void init_obs_tau(BlockObs&) { fail("not implemented"); }
}  // namespace pqmc
