// The lean stack (option stack = K): the states of the boundaries it does not keep, recomputed
// from the nearest kept one, give the chain of the full stack.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "common/fixture.hpp"
#include "driver/startup.hpp"
#include "driver/sweeps.hpp"
#include "measure/block_obs.hpp"

using namespace pqmc;
using namespace pqmc::testing;

namespace {

struct Chain {
  std::vector<int> fields;
  std::vector<double> values;  // the bin sums of the energies, bonds and double occupancy
  double stab_max = 0;
};

Chain run(const std::string& options, int sweeps) {
  // 7 boundaries (ltrot 14, nwrap 2): a lean stack of 2 or 3 keeps the top one apart.
  const std::string paramc =
      "1.4 14 2 2 1.0 2.0 3.0 0.7\n1 1 0 0\n2 2 1 0.01 2 4\nnwin = 2\n" + options;
  ScratchDir dir("stack");
  write_file("confin", "0\n");
  write_file("seeds", "4711\n");
  RunState s;
  RunLog log;
  SetupOptions opt;
  opt.params = paramc;
  setup_run(s, log, opt);
  for (int k = 0; k < sweeps; ++k) sweep(s.b, s.o, s.p);
  Chain c;
  for (std::size_t k = 0; k < s.b.nsigl_u.size(); ++k) c.fields.push_back(s.b.nsigl_u.data()[k]);
  for (std::size_t k = 0; k < s.b.nsigl_k.size(); ++k) c.fields.push_back(s.b.nsigl_k.data()[k]);
  c.values = {s.o.ekin, s.o.ehub, s.o.eexch, s.o.bond(1), s.o.bond(2), s.o.bond(3),
              s.o.double_ocupy};
  c.stab_max = s.p.acc.max_run;
  return c;
}

TEST(Stack, LeanStackFollowsTheChainOfTheFullStack) {
  for (const char* order : {"", "order = 1\n"}) {
    const Chain full = run(order, 6);
    for (int k : {2, 3, 7}) {
      SCOPED_TRACE(std::string(order) + "stack = " + std::to_string(k));
      const Chain lean = run(std::string(order) + "stack = " + std::to_string(k) + "\n", 6);
      EXPECT_EQ(lean.fields, full.fields);
      ASSERT_EQ(lean.values.size(), full.values.size());
      for (std::size_t q = 0; q < full.values.size(); ++q)
        EXPECT_NEAR(lean.values[q], full.values[q], 1e-10 * (1 + std::abs(full.values[q])));
      EXPECT_LT(lean.stab_max, 1e-8);
    }
  }
}

}  // namespace
