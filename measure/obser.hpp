// Equal-time measurement: one sample of every equal-time observable from grup and grupc.
#pragma once

#include "core/blockc.hpp"
#include "measure/block_obs.hpp"

namespace pqmc {

void obser(const Blockc& b, BlockObs& o);  // adds one sample to den, spin, spinpm, onswave, ...

}  // namespace pqmc
